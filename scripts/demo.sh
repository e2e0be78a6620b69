#!/usr/bin/env bash
# demo.sh -- the main job: installs what is missing, builds, packs the sample bundle into a
# launcher file and runs it in a sandbox folder with a HOME of its own, so that a trial never
# touches the real desktop. Prints where everything went.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
scripts/deps.sh build demo

cmake --preset release >/dev/null
cmake --build --preset release
launcher="$root/build/release/sample/corvexia-sample.run"

sandbox="$(mktemp -d /tmp/corvexia-demo.XXXXXX)"
mkdir -p "$sandbox/home/Desktop" "$sandbox/home/.config" "$sandbox/apps"
printf 'XDG_DESKTOP_DIR="$HOME/Desktop"\n' >"$sandbox/home/.config/user-dirs.dirs"
cp "$launcher" "$sandbox/apps/"

echo "== running $sandbox/apps/$(basename "$launcher")"
status=0
env -i PATH="$PATH" HOME="$sandbox/home" XDG_CONFIG_HOME="$sandbox/home/.config" \
  "$sandbox/apps/$(basename "$launcher")" || status=$?
echo "== launcher exit status: $status"
echo "launcher file:  $launcher"
echo "sandbox:        $sandbox"
echo "bundle:         $sandbox/apps/corvexiaclientsos"
echo "desktop entry:  $sandbox/home/Desktop/corvexia.desktop"
exit "$status"
