#!/usr/bin/env bash
# test.sh -- installs what the tests need, builds and runs every test, then once more under
# AddressSanitizer and UndefinedBehaviorSanitizer.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build test

for preset in dev asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$(nproc)"
done
scripts/fuzz.sh 60
echo "== all tests passed"
