#!/usr/bin/env bash
# test.sh -- installs what the tests need, checks the sources' format, builds with warnings as
# errors, runs clang-tidy and every test, then once more under AddressSanitizer and
# UndefinedBehaviorSanitizer; builds the launcher image for aarch64 and runs its launch tests
# under qemu-aarch64; then checks the installed package and the Debian package
# (scripts/package.sh) and runs the fuzz targets a while.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build test package aarch64

# The sources as .clang-format lays them out (the presets below also make every warning of our
# own targets an error: WARNINGS_AS_ERRORS).
echo "== format"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -- '*.c' '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror
else
  find . -path ./build -prune -o \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run -Werror
fi

for preset in dev asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [[ "$preset" == dev ]]; then
    # Every C and C++ source of the build (not the assembly that takes in the bundle's own
    # program), with the checks of .clang-tidy; any finding fails the run.
    echo "== dev: clang-tidy"
    tidy_log=build/dev/clang-tidy.log
    if ! run-clang-tidy -p build/dev -j "$(nproc)" -quiet '\.(c|cc)$' >"$tidy_log" 2>&1 ||
       grep -qE '(warning|error):' "$tidy_log"; then
      grep -E '(warning|error):' "$tidy_log" || tail -20 "$tidy_log"
      exit 1
    fi
  fi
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
