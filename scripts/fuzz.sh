#!/usr/bin/env bash
# fuzz.sh -- builds the libFuzzer targets of the tar readers, of the payload's reader and of the
# checker behind mklauncher verify, and runs each for a bounded time under AddressSanitizer and
# UndefinedBehaviorSanitizer; fails on any finding.
# SPDX-License-Identifier: MIT
# Usage: scripts/fuzz.sh [SECONDS]   (each target runs SECONDS, 60 by default)
#
# The seed corpus is made here by the real tools (GNU tar in its formats, bsdtar, Python's
# tarfile) from a small tree with the kinds of entry the readers meet; the blocked reader's by
# mklauncher from a small bundle, in pieces of several sizes, and by tar czf; the checker's are
# both. A finding leaves its input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/deps.sh build test

echo "== fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target untar_buffer_fuzz untar_file_fuzz blocked_gunzip_fuzz \
  payload_check_fuzz
# The packer and the bare image as shipped make the blocked seeds (the sanitizers change the
# image's sections); test.sh has built them already.
cmake --preset dev >/dev/null
cmake --build --preset dev --target mklauncher launcher_image >/dev/null

# In memory where /dev/shm is a tmpfs: the targets create and remove files on every input. The
# targets make their own folders below UNTAR_FUZZ_DIR, so that whatever a finding leaves behind
# goes with the rest.
shm=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && shm=/dev/shm
work="$(mktemp -d "$shm/untar_fuzz_XXXXXX")"
trap 'rm -rf "$work"' EXIT
export UNTAR_FUZZ_DIR="$work"

# A small tree: folders, files across block boundaries, an empty file, a link, a long name.
tree="$work/tree"
mkdir -p "$tree/corvexiaclientsos/bin" "$tree/corvexiaclientsos/log"
head -c 600 /dev/zero | tr '\0' 'x' >"$tree/corvexiaclientsos/bin/client"
printf 'read me\n' >"$tree/corvexiaclientsos/README"
: >"$tree/corvexiaclientsos/empty"
ln -s README "$tree/corvexiaclientsos/link"
long="$tree/corvexiaclientsos/$(printf 'n%.0s' $(seq 1 110))"
printf 'long\n' >"$long"

seeds="$work/seeds"
mkdir "$seeds"
for format in v7 oldgnu gnu ustar posix; do
  # -b 1: two end blocks and no fill, as untar_buffer wants them.
  tar --format="$format" -b 1 -C "$tree" -cf "$seeds/gnu-$format.tar" ./corvexiaclientsos 2>/dev/null || true
done
tar --format=gnu -C "$tree" -cf "$seeds/gnu-record.tar" ./corvexiaclientsos/README
# Single entries: a mutation at the very start of the input then hits a header.
tar --format=ustar -b 1 -C "$tree/corvexiaclientsos" -cf "$seeds/one-file.tar" README
tar --format=ustar -b 1 -C "$tree/corvexiaclientsos" -cf "$seeds/one-folder.tar" --no-recursion log
tar --format=ustar -b 1 -C "$tree/corvexiaclientsos" -cf "$seeds/one-link.tar" link
bsdtar -b 1 -C "$tree" -cf "$seeds/bsdtar.tar" ./corvexiaclientsos
bsdtar --format=pax -b 1 -C "$tree" -cf "$seeds/bsdtar-pax.tar" ./corvexiaclientsos
# Sparse files, in every form that stores them: pax 0.0, 0.1 and 1.0, and GNU's old "S" with an
# extension block (more than four segments). Holes found block by block keep the seeds small.
sparse="$work/sparse"
mkdir "$sparse"
python3 -c 'import sys
with open(sys.argv[1], "wb") as f:
    for i in range(6):
        f.seek(i * 2048 + 512); f.write(b"s" * 100)
    f.truncate(6 * 2048 + 1024)' "$sparse/holes"
for version in 0.0 0.1 1.0; do
  tar --format=posix -S --sparse-version="$version" --hole-detection=raw -b 1 -C "$sparse" \
    -cf "$seeds/sparse-$version.tar" holes
done
tar --format=gnu -S --hole-detection=raw -b 1 -C "$sparse" -cf "$seeds/sparse-gnu.tar" holes
python3 - "$tree" "$seeds" <<'EOF'
import os, sys, tarfile
tree, seeds = sys.argv[1], sys.argv[2]
tarfile.RECORDSIZE = 512
for name in ("PAX_FORMAT", "GNU_FORMAT"):
    with tarfile.open(os.path.join(seeds, "python-" + name.lower() + ".tar"), "w",
                      format=getattr(tarfile, name)) as t:
        t.add(os.path.join(tree, "corvexiaclientsos"), arcname="./corvexiaclientsos")
EOF
echo "== fuzz: $(find "$seeds" -type f | wc -l) seed archives"

# Blocked payloads: a bundle the packer takes, packed in pieces of 1, 2 and 4 KiB and whole, the
# payload cut from the end of each launcher file; and a single gzip member for the zlib path.
bundle="$work/bundle/corvexiaclientsos"
mkdir -p "$bundle/bin" "$bundle/res/icon" "$bundle/log"
printf '[Desktop Entry]\nType=Application\nName=Client\nExec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n' \
  >"$bundle/corvexia.desktop"
printf '#!/bin/sh\necho client\n' >"$bundle/bin/corvexiaclientsos"
printf '#!/bin/sh\necho companion\n' >"$bundle/bin/corvexiaclient_desktop"
chmod 755 "$bundle/bin/"*
head -c 3000 /dev/urandom >"$bundle/res/icon/corvexia_client.png"
seq 1 1500 >"$bundle/README"
image="build/dev/launcher/corvexia-launcher-image"
image_size=$(stat -c %s "$image")
blocked_seeds="$work/blocked-seeds"
mkdir "$blocked_seeds"
for kib in 1 2 4 512; do
  build/dev/packaging/mklauncher --quiet -b "$kib" "$image" "$bundle" "$work/packed.run"
  tail -c +$((image_size + 1)) "$work/packed.run" >"$blocked_seeds/mklauncher-$kib.tar.gz"
done
tar -C "$work/bundle" -czf "$blocked_seeds/tar-czf.tar.gz" ./corvexiaclientsos
echo "== fuzz: $(find "$blocked_seeds" -type f | wc -l) seed payloads"

mkdir -p build/fuzz/artifacts
status=0
for target in untar_buffer_fuzz untar_file_fuzz blocked_gunzip_fuzz payload_check_fuzz; do
  echo "== fuzz: $target for ${seconds}s"
  corpus="$work/corpus-$target"
  mkdir "$corpus"
  log="build/fuzz/$target.log"
  dict=tests/fuzz/tar.dict target_seeds="$seeds"
  if [[ "$target" == blocked_gunzip_fuzz ]]; then
    dict=tests/fuzz/blocked.dict target_seeds="$blocked_seeds"
  elif [[ "$target" == payload_check_fuzz ]]; then
    # Payloads of every form, and tars taken as they are.
    target_seeds="$work/payload-seeds"
    mkdir -p "$target_seeds"
    cp "$seeds"/* "$blocked_seeds"/* "$target_seeds"/
  fi
  if build/fuzz/tests/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=16384 -dict="$dict" -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/"$target"- \
       "$corpus" "$target_seeds" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "   ${runs:-?} inputs, no finding"
  else
    tail -n 40 "$log"
    echo "fuzz.sh: $target found a problem (log $log, input in build/fuzz/artifacts/)" >&2
    status=1
  fi
done
exit "$status"
