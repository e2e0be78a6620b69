#!/usr/bin/env bash
# package.sh -- builds the shipped configuration with the launcher images for every machine (the
# "dist" preset: this machine's and aarch64's), installs it into a prefix, builds and tests the
# downstream project (tests/downstream) against that prefix, then makes the Debian package and
# checks it with lintian, the downstream project against its files, and that its mklauncher,
# unpacked anywhere, packs a bundle of each machine's programs with that machine's image. Then
# the same package once more as a distribution would configure it, with the prefix /usr (and so
# the multiarch library folder lib/x86_64-linux-gnu). The package is left in
# build/dist/packages/.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build package aarch64

work="$PWD/build/package"
prefix="$work/prefix"
downstream="$work/downstream"
rm -rf "$work"
mkdir -p "$work"

# Two bundles whose programs are built for x86-64 and for aarch64 (never run here); the
# packer must take the image of their machine by itself.
bundles="$work/bundles"
printf 'int main(void) { return 0; }\n' >"$work/program.c"
for machine in x86-64 aarch64; do
  compiler=gcc
  [[ "$machine" == aarch64 ]] && compiler=aarch64-linux-gnu-gcc
  bundle="$bundles/$machine/corvexiaclientsos"
  mkdir -p "$bundle/bin" "$bundle/res/icon"
  cp tests/downstream/bundle/corvexia.desktop "$bundle/"
  cp tests/downstream/bundle/res/icon/corvexia_client.png "$bundle/res/icon/"
  "$compiler" -o "$bundle/bin/corvexiaclientsos" "$work/program.c"
  cp "$bundle/bin/corvexiaclientsos" "$bundle/bin/corvexiaclient_desktop"
done

# The unpacked or installed tree below $1 packs each bundle with no image named: the launcher
# file holds that machine's image from the same tree, byte for byte but for the 8 bytes of the
# payload's length record.
check_images() {
  local root="$1" machine image out verified
  for machine in x86-64 aarch64; do
    image="$(find "$root" -path "*/corvexia-launcher/$machine/corvexia-launcher-image")"
    [[ -n "$image" ]] || { echo "package.sh: no image for $machine below $root" >&2; return 1; }
    out="$work/check-$machine.run"
    "$root/bin/mklauncher" --quiet "$bundles/$machine/corvexiaclientsos" "$out"
    verified="$("$root/bin/mklauncher" verify "$out")"
    grep -q ": good launcher file: $machine image " <<<"$verified" || {
      echo "package.sh: $out is not a launcher file for $machine: $verified" >&2
      return 1
    }
    if [[ "$(cmp -l -n "$(stat -c %s "$image")" "$image" "$out" | wc -l)" -gt 8 ]]; then
      echo "package.sh: $out does not begin with $image" >&2
      return 1
    fi
    echo "   $machine bundle: packed with $image"
  done
}

# Makes the Debian package from build/dist, checks it with lintian and unpacks it into $1.
make_package() {
  rm -rf build/dist/packages
  (cd build/dist && cpack -G DEB >/dev/null)
  deb=$(echo build/dist/packages/*.deb)
  dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Section\|Depends\|Suggests\):/  \1:/p'
  dpkg-deb --contents "$deb" | grep -o 'usr/lib/.*corvexia-launcher-image' | sed 's/^/  /'
  # lintian refuses to be quiet about running as root; the result is what counts.
  lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
  rm -rf "$1"
  dpkg-deb --extract "$deb" "$1"
}

echo "== package: build the dist preset (the release build and the aarch64 image)"
cmake --preset dist -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build --preset dist

echo "== package: install into $prefix"
cmake --install build/dist --prefix "$prefix" >/dev/null
check_images "$prefix"

echo "== package: the downstream project against the installed package"
cmake -S tests/downstream -B "$downstream" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$downstream"
ctest --test-dir "$downstream" --output-on-failure

echo "== package: the Debian package"
make_package "$work/deb"
check_images "$work/deb/usr"

echo "== package: the downstream project against the package's files (stripped, under usr/)"
cmake -S tests/downstream -B "$downstream-deb" -G Ninja -DCMAKE_PREFIX_PATH="$work/deb/usr" >/dev/null
cmake --build "$downstream-deb" >/dev/null
# The components cases depend on the config file alone, which the first run has tried.
ctest --test-dir "$downstream-deb" --output-on-failure --exclude-regex "^components_"

echo "== package: the Debian package of a build for the prefix /usr"
cmake --preset dist -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build --preset dist >/dev/null
make_package "$work/deb-usr"
check_images "$work/deb-usr/usr"
echo "== package: $deb is lintian-clean and works"
