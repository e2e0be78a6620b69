#!/usr/bin/env bash
# test.sh -- installs what the tests need, builds and runs every test, then once more under
# AddressSanitizer and UndefinedBehaviorSanitizer; then checks the installed package and the
# Debian package (scripts/package.sh) and runs the fuzz targets a while.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build test package

for preset in dev asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$(nproc)"
done
# The shipped build installed into a prefix, the downstream project against it, the Debian
# package and its lintian check.
scripts/package.sh
scripts/fuzz.sh 60
echo "== all tests passed"
