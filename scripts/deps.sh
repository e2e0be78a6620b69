#!/usr/bin/env bash
# deps.sh -- installs the Debian packages that the named lists ask for (build, test, demo, bench,
# package, aarch64).
# SPDX-License-Identifier: MIT
# Usage: scripts/deps.sh LIST...   (lists are scripts/packages-LIST.txt, one package a line; a
#                                    package of another machine is written NAME:ARCH)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

wanted=()
for list in "$@"; do
  file="$here/packages-$list.txt"
  [[ -f "$file" ]] || { echo "deps.sh: no package list $file" >&2; exit 2; }
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    wanted+=("$pkg")
  done <"$file"
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A package of another machine (zlib1g-dev:arm64) needs that machine added to dpkg's list before
# apt fetches the package lists; adding one that is there already changes nothing.
native="$(dpkg --print-architecture)"
for pkg in "${missing[@]}"; do
  arch="${pkg##*:}"
  if [[ "$pkg" == *:* && "$arch" != "$native" ]] &&
     ! dpkg --print-foreign-architectures | grep -qxF "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
done
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
