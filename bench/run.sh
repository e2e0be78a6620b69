#!/usr/bin/env bash
# run.sh -- the benchmark: makes its own bundles, packs them, and times the launch against the
# tools users would pick instead, on the same payload, side by side in one run. Writes
# bench/results.md and bench/results.png. Never fails on a time: the figures are for reading.
# SPDX-License-Identifier: MIT
#
# Usage: bench/run.sh [--quick] [--before BUILD_DIR] [--again BUNDLE...]
#   --quick   a trial: the sample and 60 MB bundles only, fewer runs, results under bench/work/
#   --again   runs only these bundles again (sample, 60mb, headers, tiny, 1gib), keeping the
#             other bundles' figures of the last run
#   --before  the build folder of an earlier commit (its launcher/corvexia-launcher-image and
#             packaging/mklauncher): its launch of each bundle over itself is timed beside this
#             one's
#
# Generated data lives under bench/work/ (kept between runs, so that the bundles are made once)
# and in a scratch folder under /tmp that goes at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
umask 022
export LC_ALL=C

usage() { echo "usage: bench/run.sh [--quick] [--before BUILD_DIR] [--again BUNDLE...]" >&2; exit 2; }
quick=0
before=""
again=()
while (($# > 0)); do
  case "$1" in
    --quick) quick=1 ;;
    --again)
      shift
      while (($# > 0)) && [[ "$1" != --* ]]; do again+=("$1"); shift; done
      ((${#again[@]} > 0)) || usage
      continue
      ;;
    --before) [[ $# -ge 2 ]] || usage; before="$(cd "$2" && pwd)"; shift ;;
    *) usage ;;
  esac
  shift
done
if [[ -n "$before" ]]; then
  before_image="$before/launcher/corvexia-launcher-image"
  before_mklauncher="$before/packaging/mklauncher"
  [[ -x "$before_image" && -x "$before_mklauncher" ]] ||
    { echo "run.sh: no launcher image and mklauncher under $before" >&2; exit 2; }
  before_commit="$(git -C "$before" rev-parse --short HEAD)"
fi

scripts/deps.sh build bench
echo "== build (preset bench)"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

build="$root/build/bench"
image="$build/launcher/corvexia-launcher-image"
mklauncher="$build/packaging/mklauncher"
gen="$build/bench/bench_gen"
attach="$build/bench/bench_attach"
inflate="$build/bench/bench_inflate"
blocked_inflate="$build/bench/bench_blocked_inflate"
stage="$build/bench/bench_stage"
tmp_peak="$build/bench/bench_tmp_peak"
sample="$build/sample/corvexiaclientsos"
# The workers the gzip stage decodes a blocked payload on, here: one per core, capped.
workers="$("$stage" workers)"

work="$root/bench/work"
results="$work/results"
if [[ $quick -eq 1 ]]; then
  out_md="$work/results.md"
  out_png="$work/results.png"
else
  out_md="$root/bench/results.md"
  out_png="$root/bench/results.png"
fi
if ((${#again[@]} == 0)); then rm -rf "$results"; fi
mkdir -p "$work" "$results"

# The stage files lie in /tmp, where a launch puts its temporary archive (and the gzip stage alone
# its ".tar").
scratch="$(mktemp -d /tmp/corvexia-bench.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

# A HOME of its own for every launch, and stand-ins for the desktop's tools, so that the desktop
# takes no part: the launch still starts them, but they do nothing.
sandbox="$work/sandbox"
rm -rf "$sandbox"
mkdir -p "$sandbox/home/Desktop" "$sandbox/home/.config" "$sandbox/stubs"
# shellcheck disable=SC2016 # $HOME is for the reader of the file, as xdg-user-dirs writes it
printf 'XDG_DESKTOP_DIR="$HOME/Desktop"\n' >"$sandbox/home/.config/user-dirs.dirs"
for tool in gio xdg-open update-desktop-database; do
  printf '#!/bin/sh\nexit 0\n' >"$sandbox/stubs/$tool"
  chmod 755 "$sandbox/stubs/$tool"
done
# The menu entry goes below this HOME too, whatever XDG_DATA_HOME the caller has; the locks of
# overlapping launches in a runtime folder of its own, where launch_lock finds them.
mkdir -m 700 "$sandbox/run"
export HOME="$sandbox/home" XDG_CONFIG_HOME="$sandbox/home/.config"
export XDG_DATA_HOME="$sandbox/home/.local/share" XDG_RUNTIME_DIR="$sandbox/run"
export PATH="$sandbox/stubs:$PATH"

# launch_wait FILE: a shell command line that waits until no launch of the launcher file FILE
# holds its lock: the lock file in the runtime folder, named after the file's device and inode
# ("corvexia-launch/<st_dev>-<st_ino>.lock"), and, for an earlier build, the file itself.
# shellcheck disable=SC2016 # expanded by the shell of the prepare step
launch_wait() {
  printf 'flock %s true && l=%s/corvexia-launch/$(stat -L -c %%d-%%i %s).lock && ' \
    "$1" "$XDG_RUNTIME_DIR" "$1"
  printf '{ [ ! -e "$l" ] || flock "$l" true; }'
}

# ---- bundles ------------------------------------------------------------------------------------
# Each is made once and kept; the stamp names what made it, so that a changed recipe makes it
# anew.
recipe_version=4

# ~20 MB of real programs and libraries: the regular ELF files of the system's library folder,
# in name order, up to that total.
copy_elf_files() {
  local dest="$1" limit=20000000 total=0 file size
  mkdir -p "$dest"
  while IFS= read -r file; do
    [[ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" == '177ELF' ]] || continue
    size=$(stat -c %s "$file")
    ((size <= 4000000)) || continue # no one library takes most of it
    cp "$file" "$dest/"
    total=$((total + size))
    ((total < limit)) || break
  done < <(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name 'lib*.so*' | sort)
}

# ~50 small text files in nested folders.
make_text_files() {
  local bundle="$1" i=0 folder seed
  for folder in scripts/core scripts/ui/panels etc/conf.d res/skin/themes/dark \
    res/skin/themes/light docs/manual/en docs/manual/de res/lang/en res/lang/de res/lang/fr; do
    mkdir -p "$bundle/$folder"
    for n in 1 2 3 4 5; do
      i=$((i + 1))
      seed=$((1000 + i))
      "$gen" text $((1024 + (i * 2749) % 15360)) "$seed" "$bundle/$folder/file-$n.txt"
    done
  done
}

# make_bundle NAME FOLDER: the sample bundle as the build assembles it, plus what NAME adds.
make_bundle() {
  local name="$1" dir="$2" bundle="$2/corvexiaclientsos"
  local stamp="$dir/stamp"
  local want
  want="recipe $recipe_version; sample $(find "$sample" -type f -printf '%s ' | cksum)"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then return 0; fi
  echo "== bundle $name: making it"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -a "$sample" "$bundle"
  if [[ "$name" == tiny ]]; then
    # Nothing but many tiny files, as a translation or icon-theme tree holds them: 50,000 files
    # of a few dozen bytes in 250 folders, where all the cost is per file.
    python3 -c '
import os, sys
for d in range(250):
    folder = os.path.join(sys.argv[1], "tiny", "d%03d" % d)
    os.makedirs(folder)
    for f in range(200):
        with open(os.path.join(folder, "f%03d.txt" % f), "w") as out:
            out.write(("file %d %d\n" % (d, f)) * 3)
' "$bundle"
  fi
  if [[ "$name" != sample && "$name" != tiny ]]; then
    # The font the client ships is its one large file; gzip halves it.
    "$gen" data 34144656 1 "$bundle/res/font/wqy-zenhei.ttc"
    copy_elf_files "$bundle/lib"
    make_text_files "$bundle"
  fi
  if [[ "$name" == headers ]]; then
    # Many small files in deep folders, as an include or node_modules tree holds them: the
    # system's C and C++ headers (about 8,700 files, 136 MB on a Debian machine with the build
    # packages). Absolute links are stored as what they point to; relative ones that lead out of
    # the tree (into /usr/lib) point nowhere in the copy and go.
    cp -a /usr/include "$bundle/include"
    find "$bundle/include" -type l -lname '/*' -print0 |
      while IFS= read -r -d '' link; do cp --remove-destination -L "$link" "$link.copy" &&
        mv "$link.copy" "$link"; done
    find "$bundle/include" -xtype l -delete
  fi
  if [[ "$name" == 1gib ]]; then
    mkdir -p "$bundle/res/data"
    for i in $(seq -w 1 15); do
      "$gen" data 67108864 "$((100 + 10#$i))" "$bundle/res/data/pack-$i.bin"
    done
  fi
  echo "$want" >"$stamp"
}

# prepare_payload FOLDER: the launcher file as the packaging tool makes it (its blocked payload
# also kept alone), and the tar it holds compressed once more by gzip -6 without name and time,
# as tar czf would: those bytes go to the other tools and behind a second launcher file, which
# takes the zlib path.
prepare_payload() {
  local dir="$1"
  "$mklauncher" --quiet "$image" "$dir/corvexiaclientsos" "$dir/mklauncher.run"
  local image_size payload_size
  image_size=$(stat -c %s "$image")
  payload_size=$(($(stat -c %s "$dir/mklauncher.run") - image_size))
  tail -c "$payload_size" "$dir/mklauncher.run" >"$dir/payload.blocked.tar.gz"
  gzip -dc "$dir/payload.blocked.tar.gz" >"$dir/bundle.tar"
  gzip -6 -n -c "$dir/bundle.tar" >"$dir/payload.tar.gz"
  mkdir -p "$dir/launch" "$dir/launch-zlib" "$dir/out"
  cp "$dir/mklauncher.run" "$dir/launch/corvexia.run"
  "$attach" "$image" "$dir/payload.tar.gz" "$dir/launch-zlib/corvexia.run"
  "$attach" "$stage" "$dir/payload.blocked.tar.gz" "$dir/stage.run"
  if [[ -n "$before" ]]; then
    mkdir -p "$dir/launch-before"
    "$before_mklauncher" --quiet "$before_image" "$dir/corvexiaclientsos" \
      "$dir/launch-before/corvexia.run"
  fi
}

# prepare_one_percent FOLDER: the next version of the bundle, in which 1% of its files (every
# hundredth, by name, and at least one; never the files the launch needs) have new bytes of the
# same size, packed as launch-1pct/v2.run beside the first version's launcher file, v1.run.
prepare_one_percent() {
  local dir="$1" v2="$dir/v2/corvexiaclientsos" i count
  rm -rf "$dir/v2" "$dir/launch-1pct"
  mkdir -p "$dir/v2" "$dir/launch-1pct"
  cp -a "$dir/corvexiaclientsos" "$v2"
  local files=()
  mapfile -t files < <(cd "$v2" && find . -type f ! -name corvexia.desktop ! -path './bin/*' \
    ! -name corvexia_client.png | LC_ALL=C sort)
  count=$(((${#files[@]} + 99) / 100))
  for ((i = 0; i < count; i++)); do
    "$gen" data "$(stat -c %s "$v2/${files[i * 100]}")" $((7000 + i)) "$v2/${files[i * 100]}"
  done
  printf 'files_changed_1pct\t%s of %s\n' "$count" "${#files[@]}" >>"$results/$(basename "$dir").sizes"
  "$mklauncher" --quiet "$image" "$v2" "$dir/launch-1pct/v2.run"
  cp "$dir/mklauncher.run" "$dir/launch-1pct/v1.run"
}

# ---- the commands compared ----------------------------------------------------------------------
# Each tool unpacks into a folder of its own; its prepare step wipes what the last run left.
# Filled by set_unpack_commands: names, commands and prepare steps, in the same order.
names=()
commands=()
prepares=()
# The prepare step's write-back: of the file system that the bench writes on alone (syncfs), so
# that a mount elsewhere that does not answer (a drive of another program's, a hung FUSE mount)
# cannot stall the run, as a whole-machine sync would.
settle="sync -f $work"

# add NAME COMMAND WIPE: WIPE is what the prepare step removes (may be empty). The prepare step
# also writes out what earlier commands left dirty in the page cache, so that no command pays
# for the write-back of another's output.
add() {
  names+=("$1")
  commands+=("$2")
  if [[ -n "$3" ]]; then prepares+=("sh -c 'rm -rf $3 && $settle'"); else prepares+=("$settle"); fi
}

# add_prepared NAME COMMAND PREPARE: a command whose prepare step does more than a wipe (a shell
# command line without single quotes); it ends with the same write-back.
add_prepared() {
  names+=("$1")
  commands+=("$2")
  prepares+=("sh -c '$3 && $settle'")
}

# add_launch NAME COMMAND LAUNCHER WIPE: a launch of the launcher file LAUNCHER. Its prepare step
# first waits until no process holds the file's lock, so that no timed launch waits for what the
# last one left running a moment longer (a desktop step's command, between its fork and exec).
add_launch() {
  add_prepared "$1" "$2" "$(launch_wait "$3") && rm -rf $4"
}

# in_small_tmp COMMAND: COMMAND as it runs where /tmp is a tmpfs of 64 MiB, in a mount namespace
# of its own: the launch finds no room for the payload's copy in /tmp.
in_small_tmp() { printf "unshare -m sh -c 'mount -t tmpfs -o size=64m tmpfs /tmp && exec %s'" "$1"; }

# on_two_cores COMMAND: COMMAND as it runs where the process may use two cores only (the first
# two), as on a small machine: the launch decodes on as many workers as it may use cores.
on_two_cores() { printf "taskset -c 0,1 %s" "$1"; }

set_unpack_commands() {
  local dir="$1" out="$1/out"
  names=() commands=() prepares=()
  mkdir -p "$out/tar" "$out/bsdtar" "$out/cp" "$out/stage" "$out/stream"
  cp "$dir/payload.tar.gz" "$scratch/stage.tar.gz"
  cp "$dir/payload.blocked.tar.gz" "$scratch/stage-blocked.tar.gz"
  cp "$dir/bundle.tar" "$scratch/in.tar"
  add_launch "launcher" "$dir/launch/corvexia.run" "$dir/launch/corvexia.run" \
    "$dir/launch/corvexiaclientsos $HOME/Desktop/corvexia.desktop"
  add_launch "launcher, gzip -6 payload" "$dir/launch-zlib/corvexia.run" \
    "$dir/launch-zlib/corvexia.run" \
    "$dir/launch-zlib/corvexiaclientsos $HOME/Desktop/corvexia.desktop"
  add_launch "launcher, /tmp a 64 MiB tmpfs" "$(in_small_tmp "$dir/launch/corvexia.run")" \
    "$dir/launch/corvexia.run" "$dir/launch/corvexiaclientsos $HOME/Desktop/corvexia.desktop"
  add_launch "launcher, 2 cores" "$(on_two_cores "$dir/launch/corvexia.run")" \
    "$dir/launch/corvexia.run" "$dir/launch/corvexiaclientsos $HOME/Desktop/corvexia.desktop"
  add_launch "launcher, /tmp a 64 MiB tmpfs, 2 cores" \
    "$(on_two_cores "$(in_small_tmp "$dir/launch/corvexia.run")")" \
    "$dir/launch/corvexia.run" "$dir/launch/corvexiaclientsos $HOME/Desktop/corvexia.desktop"
  add "tar xzf" "tar xzf $dir/payload.tar.gz -C $out/tar" "$out/tar/corvexiaclientsos"
  add "bsdtar xzf" "bsdtar xzf $dir/payload.tar.gz -C $out/bsdtar" \
    "$out/bsdtar/corvexiaclientsos"
  add "gzip -dc" "gzip -dc $dir/payload.tar.gz" ""
  add "zlib inflate" "$inflate $dir/payload.tar.gz" ""
  add "libdeflate, all cores" "$blocked_inflate $dir/payload.blocked.tar.gz $workers" ""
  add "libdeflate, one core" "$blocked_inflate $dir/payload.blocked.tar.gz 1" ""
  add "cp -a" "cp -a $dir/corvexiaclientsos $out/cp/" "$out/cp/corvexiaclientsos"
  add "stage: copy-out" "$dir/stage.run copyout $scratch/copy.tar.gz" "$scratch/copy.tar.gz"
  add "floor: cp" "cp $dir/payload.blocked.tar.gz $scratch/cp.tar.gz" "$scratch/cp.tar.gz"
  add "stage: gzip" "$stage gunzip $scratch/stage-blocked.tar.gz" "$scratch/stage-blocked.tar"
  add "stage: gzip, zlib path" "$stage gunzip $scratch/stage.tar.gz" "$scratch/stage.tar"
  add "stage: tar" "$stage untar $scratch/in.tar $out/stage/" "$out/stage/corvexiaclientsos"
  # The launch's unpacking removes the archive it read: the prepare step puts it back.
  add_prepared "stage: streamed (gzip into tar)" \
    "$stage stream $scratch/stream.tar.gz $out/stream/" \
    "rm -rf $out/stream/corvexiaclientsos && cp $dir/payload.blocked.tar.gz $scratch/stream.tar.gz"
  add "floor: unshare, tmpfs mount" "$(in_small_tmp true)" ""
}

set_pack_commands() {
  local dir="$1" out="$1/out/pack"
  names=() commands=() prepares=()
  mkdir -p "$out"
  local bundle="$dir/corvexiaclientsos"
  add "mklauncher" "$mklauncher --quiet $image $bundle $out/mk.run" "$out/mk.run"
  add "mklauncher -j 1" "$mklauncher --quiet -j 1 $image $bundle $out/mk1.run" \
    "$out/mk1.run"
  add "tar czf" "tar czf $out/tar.tgz -C $dir corvexiaclientsos" "$out/tar.tgz"
  add "tar cf - | pigz -6" "sh -c 'tar cf - -C $dir corvexiaclientsos | pigz -6 >$out/pigz.tgz'" \
    "$out/pigz.tgz"
}

# run_hyperfine JSON WARMUP RUNS: times the commands set above, in one hyperfine run.
run_hyperfine() {
  local json="$1" warmup="$2" runs="$3" args=() i
  args=(-N --style basic --warmup "$warmup" --runs "$runs" --export-json "$json")
  for i in "${!names[@]}"; do args+=(--prepare "${prepares[$i]}"); done
  for i in "${!names[@]}"; do args+=(-n "${names[$i]}"); done
  hyperfine "${args[@]}" "${commands[@]}" >"$json.log" 2>&1 || {
    echo "run.sh: hyperfine failed, see $json.log" >&2
    tail -20 "$json.log" >&2
    exit 1
  }
}

# run_once COMMAND: runs a command line of the table once, output dropped.
run_once() { sh -c "$1" >/dev/null; }

# check_outputs FOLDER: each tool's unpacked bundle equals the bundle (the launcher's template
# is filled in, so it is checked apart, and the launch keeps its own folder, .corvexia-launcher,
# with the record of what it installed). Each output goes again once checked.
check_outputs() {
  local dir="$1" i out tmp_before left
  for i in "${!names[@]}"; do
    case "${names[$i]}" in
      launcher) out="$dir/launch" ;;
      "launcher, gzip -6 payload") out="$dir/launch-zlib" ;;
      "tar xzf") out="$dir/out/tar" ;;
      "bsdtar xzf") out="$dir/out/bsdtar" ;;
      "launcher, /tmp a 64 MiB tmpfs" | "launcher, 2 cores" | \
        "launcher, /tmp a 64 MiB tmpfs, 2 cores") out="$dir/launch" ;;
      "stage: streamed (gzip into tar)") out="$dir/out/stream" ;;
      "cp -a") out="$dir/out/cp" ;;
      "stage: tar") out="$dir/out/stage" ;;
      *) continue ;;
    esac
    run_once "${prepares[$i]}"
    tmp_before="$(compgen -G "/tmp/corvexialite_*" || true)"
    run_once "${commands[$i]}"
    diff -r -x corvexia.desktop -x .corvexia-launcher "$dir/corvexiaclientsos" \
      "$out/corvexiaclientsos" >/dev/null ||
      { echo "run.sh: ${names[$i]}: $out/corvexiaclientsos differs from the bundle" >&2; exit 1; }
    if [[ "${names[$i]}" == launcher* ]]; then
      grep -q "^Exec=$out/corvexiaclientsos/bin/corvexiaclientsos" \
        "$out/corvexiaclientsos/corvexia.desktop" ||
        { echo "run.sh: the launch did not fill in the desktop entry" >&2; exit 1; }
      # Only what this launch left: a name that was there before, one that a running launch
      # holds locked, or one of another size than this launch's copy (whole, or emptied for want
      # of room) is another program's, on a busy machine.
      for left in /tmp/corvexialite_*; do
        [[ -e "$left" ]] || continue
        grep -qxF "$left" <<<"$tmp_before" && continue
        flock -n "$left" true 2>/dev/null || continue
        case "$(stat -c %s "$left")" in
          0 | "$(stat -c %s "$dir/payload.blocked.tar.gz")" | "$(stat -c %s "$dir/payload.tar.gz")") ;;
          *) continue ;;
        esac
        echo "run.sh: a launch left $left in /tmp" >&2
        exit 1
      done
    fi
    run_once "${prepares[$i]}"
  done
}

# clean_outputs: removes what the last runs of the commands left.
clean_outputs() {
  local i
  for i in "${!names[@]}"; do run_once "${prepares[$i]}"; done
}

# measure_tmp_peak FOLDER FILE: the most of /tmp each launch of the packer's payload fills, read
# from a tmpfs of its own: one of ample size (the machine's /tmp, where others write too, would
# blur it) and one of 64 MiB, where a payload larger than that is read in place.
measure_tmp_peak() {
  local dir="$1" file="$2" mib
  : >"$file"
  for mib in 8192 64; do
    sh -c "$(launch_wait "$dir/launch/corvexia.run")"
    rm -rf "$dir/launch/corvexiaclientsos" "$HOME/Desktop/corvexia.desktop"
    $settle
    printf '%s\t%s\n' "$mib" "$("$tmp_peak" "$mib" "$dir/launch/corvexia.run")" >>"$file"
  done
  rm -rf "$dir/launch/corvexiaclientsos" "$HOME/Desktop/corvexia.desktop"
}

# set_update_commands FOLDER: launches over the bundle that the same launcher file unpacked
# before (an ordinary relaunch: the new tree goes in over the earlier one), of this build and of
# the --before build, and tar xzf over its own earlier output. The prepare step keeps the tree.
set_update_commands() {
  local dir="$1"
  names=() commands=() prepares=()
  mkdir -p "$dir/out/tar"
  add_prepared "launcher, update over itself" "$dir/launch/corvexia.run" \
    "$(launch_wait "$dir/launch/corvexia.run")"
  if [[ -n "$before" ]]; then
    add_prepared "launcher $before_commit (before), update over itself" \
      "$dir/launch-before/corvexia.run" "$(launch_wait "$dir/launch-before/corvexia.run")"
  fi
  # The next version over the first, whose launch goes in before each run (not timed).
  if [[ -f "$dir/launch-1pct/v2.run" ]]; then
    add_prepared "launcher, update with 1% of the files changed" "$dir/launch-1pct/v2.run" \
      "$(launch_wait "$dir/launch-1pct/v2.run") && $dir/launch-1pct/v1.run >/dev/null && $(launch_wait "$dir/launch-1pct/v1.run")"
  fi
  add "tar xzf over its output" "tar xzf $dir/payload.tar.gz -C $dir/out/tar" ""
}

# check_updates FOLDER: after the updates, each tree is still the bundle, and no staging folder
# is left beside it.
check_updates() {
  local dir="$1" out
  for out in "$dir/launch" "$dir/out/tar" ${before:+"$dir/launch-before"}; do
    diff -r -x corvexia.desktop -x .corvexia-launcher "$dir/corvexiaclientsos" \
      "$out/corvexiaclientsos" >/dev/null ||
      { echo "run.sh: an update left $out/corvexiaclientsos other than the bundle" >&2; exit 1; }
    if compgen -G "$out/.corvexia-unpack-*" >/dev/null; then
      echo "run.sh: an update left a staging folder in $out" >&2
      exit 1
    fi
  done
  if [[ -d "$dir/launch-1pct/corvexiaclientsos" ]]; then
    diff -r -x corvexia.desktop -x .corvexia-launcher "$dir/v2/corvexiaclientsos" \
      "$dir/launch-1pct/corvexiaclientsos" >/dev/null ||
      { echo "run.sh: the 1% update left other than the next version" >&2; exit 1; }
  fi
  rm -rf "$dir/launch/corvexiaclientsos" "$dir/out/tar/corvexiaclientsos" \
    "$dir/launch-before/corvexiaclientsos" "$dir/launch-1pct/corvexiaclientsos" \
    "$HOME/Desktop/corvexia.desktop"
}

# measure_rss FOLDER FILE: peak resident memory (KiB, GNU time) of each command, after its
# prepare step. For tar xzf it is the largest of the processes it waits for; for the launch in a
# small /tmp, of unshare, sh and the launcher that one process becomes in turn.
measure_rss() {
  local dir="$1" file="$2" i words
  : >"$file"
  for i in "${!names[@]}"; do
    run_once "${prepares[$i]}"
    # The command's words as hyperfine splits them: quoted words stay whole.
    eval "words=(${commands[$i]})"
    /usr/bin/time -f %M -o "$scratch/rss" "${words[@]}" >/dev/null
    printf '%s\t%s\n' "${names[$i]}" "$(cat "$scratch/rss")" >>"$file"
  done
}

# profile_launch FOLDER: where the time of a launch goes. perf samples the CPU clock with call
# graphs where the machine allows it (kernel time included, attributed to the calls that spent
# it); otherwise callgrind counts instructions (user space only). The launcher image is the one
# with its symbols kept, with the same payload.
profile_launch() {
  local dir="$1" i
  "$attach" "$build/bench/bench_launcher" "$dir/payload.blocked.tar.gz" "$dir/launch/profile.run"
  if perf record -q -e cpu-clock -o "$scratch/perf.probe" true >/dev/null 2>&1; then
    for i in 1 2 3 4 5; do
      rm -rf "$dir/launch/corvexiaclientsos" "$HOME/Desktop/corvexia.desktop"
      perf record -q -e cpu-clock -F 4000 --call-graph dwarf,16384 -o "$scratch/perf.data" \
        "$dir/launch/profile.run" >/dev/null 2>&1
      perf report -i "$scratch/perf.data" --children --sort sym --stdio -g none 2>/dev/null \
        >"$results/profile.perf.$i"
      perf report -i "$scratch/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null \
        >"$results/profile.perf-dso.$i"
    done
  else
    rm -rf "$dir/launch/corvexiaclientsos" "$HOME/Desktop/corvexia.desktop"
    valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind.out" \
      "$dir/launch/profile.run" >/dev/null 2>&1
    callgrind_annotate --inclusive=yes "$scratch/callgrind.out" >"$results/profile.callgrind.1"
  fi
  rm -rf "$dir/launch/corvexiaclientsos" "$HOME/Desktop/corvexia.desktop" "$dir/launch/profile.run"
}

# piece_sizes FOLDER NAME: the packer's piece size against the launch (time, peak memory), the
# packing and the payload's size, for pieces of 256 KiB to 4 MiB.
piece_sizes() {
  local dir="$1" name="$2" kib image_size
  image_size=$(stat -c %s "$image")
  names=() commands=() prepares=()
  : >"$results/$name.pieces.sizes"
  for kib in 256 512 768 1024 2048 4096; do
    mkdir -p "$dir/launch-b$kib"
    "$mklauncher" --quiet -b "$kib" "$image" "$dir/corvexiaclientsos" \
      "$dir/launch-b$kib/corvexia.run"
    printf '%s\t%s\n' "$kib" "$(($(stat -c %s "$dir/launch-b$kib/corvexia.run") - image_size))" \
      >>"$results/$name.pieces.sizes"
    add_launch "launcher -b $kib" "$dir/launch-b$kib/corvexia.run" "$dir/launch-b$kib/corvexia.run" \
      "$dir/launch-b$kib/corvexiaclientsos $HOME/Desktop/corvexia.desktop"
  done
  mkdir -p "$dir/out/tar"
  add "tar xzf" "tar xzf $dir/payload.tar.gz -C $dir/out/tar" "$dir/out/tar/corvexiaclientsos"
  run_hyperfine "$results/$name.pieces.json" 1 5
  measure_rss "$dir" "$results/$name.pieces.rss"
  clean_outputs
  names=() commands=() prepares=()
  mkdir -p "$dir/out/pack"
  for kib in 256 512 768 1024 2048 4096; do
    add "mklauncher -b $kib" \
      "$mklauncher --quiet -b $kib $image $dir/corvexiaclientsos $dir/out/pack/b.run" \
      "$dir/out/pack/b.run"
  done
  add "tar czf" "tar czf $dir/out/pack/tar.tgz -C $dir corvexiaclientsos" "$dir/out/pack/tar.tgz"
  run_hyperfine "$results/$name.piecepack.json" 1 3
  clean_outputs
  for kib in 256 512 768 1024 2048 4096; do rm -rf "$dir/launch-b$kib"; done
}

# quiet_machine: waits up to two minutes for the load average to fall below one, so that the
# timings start on a machine that is not busy with something else; goes on regardless.
quiet_machine() {
  local waited=0
  while (($(cut -d. -f1 /proc/loadavg) >= 1 && waited < 120)); do
    sleep 10
    waited=$((waited + 10))
  done
}

load() { cut -d' ' -f1 /proc/loadavg; }

# ---- the runs -----------------------------------------------------------------------------------
if [[ $quick -eq 1 ]]; then
  bundles=(sample 60mb headers tiny)
else
  bundles=(sample 60mb headers tiny 1gib)
  # The 1 GiB bundle, its payloads and the tools' outputs take about 12 GB at once.
  free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
  if [[ ! -d "$work/bundles/1gib" ]] && ((free_kib < 14 * 1024 * 1024)); then
    echo "run.sh: less than 14 GB free under $work: the 1 GiB bundle is left out" >&2
    bundles=(sample 60mb headers tiny)
  fi
fi

if ((${#again[@]} > 0)); then bundles=("${again[@]}"); fi

for name in "${bundles[@]}"; do
  dir="$work/bundles/$name"
  make_bundle "$name" "$dir"
  echo "== bundle $name: packing the payloads"
  prepare_payload "$dir"
  {
    printf 'bundle_bytes\t%s\n' "$(du -sb --apparent-size "$dir/corvexiaclientsos" | cut -f1)"
    printf 'bundle_files\t%s\n' "$(find "$dir/corvexiaclientsos" -type f | wc -l)"
    printf 'bundle_folders\t%s\n' "$(find "$dir/corvexiaclientsos" -type d | wc -l)"
    printf 'elf_files\t%s\n' "$(find "$dir/corvexiaclientsos/lib" -type f 2>/dev/null | wc -l)"
    printf 'elf_bytes\t%s\n' "$(du -sb --apparent-size "$dir/corvexiaclientsos/lib" | cut -f1)"
    printf 'tar_bytes\t%s\n' "$(stat -c %s "$dir/bundle.tar")"
    printf 'payload_gzip6\t%s\n' "$(stat -c %s "$dir/payload.tar.gz")"
    printf 'payload_gzip9\t%s\n' "$(gzip -9 -n -c "$dir/bundle.tar" | wc -c)"
    printf 'payload_pigz6\t%s\n' "$(pigz -6 -n -c "$dir/bundle.tar" | wc -c)"
    printf 'payload_mklauncher\t%s\n' \
      "$(($(stat -c %s "$dir/mklauncher.run") - $(stat -c %s "$image")))"
  } >"$results/$name.sizes"

  set_unpack_commands "$dir"
  echo "== bundle $name: checking that every tool unpacks the same bundle"
  check_outputs "$dir"
  case "$name" in
    sample) rounds=1 warmup=3 runs=20 ;;
    60mb | headers | tiny) rounds=3 warmup=1 runs=5 ;;
    1gib) rounds=2 warmup=1 runs=3 ;;
  esac
  [[ $quick -eq 1 ]] && runs=$(((runs + 1) / 2))
  [[ $quick -eq 1 ]] || quiet_machine
  printf 'load_start\t%s\n' "$(load)" >>"$results/$name.sizes"
  # Several rounds of every command in turn, so that a busy moment of the machine falls on all
  # tools alike rather than on the one that happened to run then.
  for round in $(seq 1 "$rounds"); do
    echo "== bundle $name: unpacking, round $round of $rounds"
    run_hyperfine "$results/$name.unpack.$round.json" "$warmup" "$runs"
    clean_outputs
  done
  if [[ "$name" != sample ]]; then
    echo "== bundle $name: peak memory"
    measure_rss "$dir" "$results/$name.rss"
    clean_outputs
  fi
  echo "== bundle $name: peak use of /tmp"
  measure_tmp_peak "$dir" "$results/$name.tmp"

  echo "== bundle $name: updates over the earlier bundle"
  [[ "$name" == sample ]] || prepare_one_percent "$dir"
  set_update_commands "$dir"
  # The first launch of each installs; the timed ones go in over what it left.
  for i in "${!names[@]}"; do run_once "${prepares[$i]}" && run_once "${commands[$i]}"; done
  case "$name" in
    sample) warmup=1 runs=10 ;;
    60mb | headers | tiny) warmup=1 runs=5 ;;
    1gib) warmup=1 runs=3 ;;
  esac
  [[ $quick -eq 1 ]] || quiet_machine
  printf 'load_update\t%s\n' "$(load)" >>"$results/$name.sizes"
  run_hyperfine "$results/$name.update.json" "$warmup" "$runs"
  check_updates "$dir"
  printf 'load_end\t%s\n' "$(load)" >>"$results/$name.sizes"
  if [[ "$name" == 60mb ]]; then
    echo "== bundle $name: profile of the launch"
    profile_launch "$dir"
    echo "== bundle $name: piece sizes"
    piece_sizes "$dir" "$name"
  fi

  set_pack_commands "$dir"
  case "$name" in
    sample) warmup=3 runs=20 ;;
    60mb | headers | tiny) warmup=1 runs=5 ;;
    1gib) warmup=0 runs=2 ;;
  esac
  echo "== bundle $name: packing"
  run_hyperfine "$results/$name.pack.json" "$warmup" "$runs"
  rm -rf "$dir/out" "$dir/launch/corvexiaclientsos" "$dir/launch-before" "${scratch:?}"/*
done

# ---- the machine --------------------------------------------------------------------------------
{
  printf 'cpu\t%s\n' "$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  printf 'cores\t%s\n' "$(nproc)"
  printf 'workers of the gzip stage (blocked payload)\t%s\n' "$workers"
  printf 'memory\t%s\n' "$(free -h | awk '/^Mem:/ {print $2}')"
  printf 'kernel\t%s\n' "$(uname -r)"
  # shellcheck disable=SC1091 # the system's own file
  printf 'os\t%s\n' "$(. /etc/os-release && echo "$PRETTY_NAME")"
  fs_type() { df -T "$1" | awk 'NR == 2 {print $2}'; }
  printf 'filesystem\t%s under bench/work, %s under /tmp\n' "$(fs_type "$work")" "$(fs_type /tmp)"
  printf 'load average at the end\t%s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  # What one system call costs here: the copy-out's fallback loop makes two per 4096 bytes.
  start=$(date +%s%N)
  dd if=/dev/zero of=/dev/null bs=1 count=200000 status=none
  printf 'system call (dd bs=1: one read and one write a byte)\t%s ns\n' \
    "$((($(date +%s%N) - start) / 400000))"
  printf 'compiler\t%s\n' "$(g++ --version | head -1)"
  for pkg in zlib1g-dev libdeflate-dev libc6 tar libarchive-tools gzip pigz coreutils hyperfine \
    util-linux gnuplot-nox; do
    printf 'version %s\t%s\n' "$pkg" "$(dpkg-query -W -f='${Version}' "$pkg")"
  done
  changes=""
  git diff --quiet HEAD -- . ':!bench/results.*' || changes=" (with changes)"
  printf 'commit\t%s%s\n' "$(git rev-parse --short HEAD)" "$changes"
  [[ -z "$before" ]] || printf 'commit of the "before" rows\t%s\n' "$before_commit"
} >"$results/machine"

echo "== report"
python3 bench/report.py "$results" "$out_md" "$results/plot" "$(basename "$out_png")"
gnuplot -e "data='$results/plot'; output='$out_png'" bench/plot.gp
echo "== done: $out_md and $out_png"
