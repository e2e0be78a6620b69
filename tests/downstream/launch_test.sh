#!/bin/sh
# launch_test.sh LAUNCHER -- runs a launcher file as a user would start it, in a sandbox: a home
# folder of its own with a desktop, and stand-ins for gio and xdg-open first on PATH, so that the
# real desktop is never touched. Passes when the launch succeeds silently, the bundle lies beside
# the launcher file with its desktop entry filled in and copied onto the desktop, and the
# unpacked client runs from there.
# SPDX-License-Identifier: MIT
set -eu
launcher=$1

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
root=$(cd "$root" && pwd -P)  # the launcher names its folder by its real path
home=$root/home
mkdir -p "$home/Desktop" "$home/.config" "$root/stubs" "$root/apps"
printf 'XDG_DESKTOP_DIR="$HOME/Desktop"\n' >"$home/.config/user-dirs.dirs"
for tool in gio xdg-open; do
  printf '#!/bin/sh\nexit 0\n' >"$root/stubs/$tool"
  chmod 755 "$root/stubs/$tool"
done
cp "$launcher" "$root/apps/client.run"

fail() {
  echo "launch_test: $*" >&2
  exit 1
}

status=0
output=$(cd "$home" && env -i HOME="$home" XDG_CONFIG_HOME="$home/.config" \
  PATH="$root/stubs:/usr/bin:/bin" "$root/apps/client.run" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the launch ended with status $status: $output"
[ -z "$output" ] || fail "the launch printed: $output"

bundle=$root/apps/corvexiaclientsos
for file in corvexiaclientsos corvexiaclient_desktop; do
  [ -x "$bundle/bin/$file" ] || fail "no executable $bundle/bin/$file"
done
for entry in "$bundle/corvexia.desktop" "$home/Desktop/corvexia.desktop"; do
  grep -qx "Exec=$bundle/bin/corvexiaclientsos" "$entry" || fail "$entry: no Exec line for the client"
  grep -qx "Icon=$bundle/res/icon/corvexia_client.png" "$entry" || fail "$entry: no Icon line"
done

client=$("$bundle/bin/corvexiaclientsos") || fail "the unpacked client failed: $client"
[ "$client" = "client ok: $bundle/bin/" ] || fail "the unpacked client said: $client"
echo "launch_test: unpacked into $bundle; the client runs there"
