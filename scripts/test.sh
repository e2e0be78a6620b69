#!/usr/bin/env bash
# test.sh -- installs what the tests need, builds and runs every test, then once more under
# AddressSanitizer and UndefinedBehaviorSanitizer; builds the launcher image for aarch64 and runs
# its launch tests under qemu-aarch64; then checks the installed package and the Debian package
# (scripts/package.sh) and runs the fuzz targets a while.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build test package aarch64

for preset in dev asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$(nproc)"
done
# The image, the packer and the sample bundle built for aarch64; the whole launches of that
# image, run under the emulator, and the packer's tests.
echo "== aarch64: build"
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64
echo "== aarch64: test under qemu-aarch64"
ctest --preset aarch64 -j "$(nproc)"
# The shipped build installed into a prefix, the downstream project against it, the Debian
# package and its lintian check.
scripts/package.sh
scripts/fuzz.sh 60
echo "== all tests passed"
