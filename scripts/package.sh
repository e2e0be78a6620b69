#!/usr/bin/env bash
# package.sh -- builds the shipped configuration, installs it into a prefix, builds and tests the
# downstream project (tests/downstream) against that prefix, then makes the Debian package and
# checks it with lintian. The package is left in build/release/packages/.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build package

work="$PWD/build/package"
prefix="$work/prefix"
downstream="$work/downstream"
rm -rf "$work"

echo "== package: build the release preset"
cmake --preset release >/dev/null
cmake --build --preset release

echo "== package: install into $prefix"
cmake --install build/release --prefix "$prefix" >/dev/null

echo "== package: the downstream project against the installed package"
cmake -S tests/downstream -B "$downstream" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$downstream"
ctest --test-dir "$downstream" --output-on-failure

echo "== package: the Debian package"
rm -rf build/release/packages
(cd build/release && cpack -G DEB)
deb=$(echo build/release/packages/*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Section\|Depends\|Suggests\):/  \1:/p'
# lintian refuses to be quiet about running as root; the result is what counts.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)

echo "== package: the downstream project against the package's files (stripped, under usr/)"
dpkg-deb --extract "$deb" "$work/deb"
cmake -S tests/downstream -B "$downstream-deb" -G Ninja -DCMAKE_PREFIX_PATH="$work/deb/usr" >/dev/null
cmake --build "$downstream-deb" >/dev/null
# The components cases depend on the config file alone, which the first run has tried.
ctest --test-dir "$downstream-deb" --output-on-failure --exclude-regex "^components_"
echo "== package: $deb is lintian-clean and works"
