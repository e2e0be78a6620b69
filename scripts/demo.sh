#!/usr/bin/env bash
# demo.sh -- the main job: installs what is missing, builds, packs the sample bundle into a
# launcher file and runs it in a sandbox folder with a HOME of its own, on a private desktop
# session (its own X display, session bus, gvfs metadata daemon, nautilus and a notification
# daemon), so that a trial never touches the real desktop. Then it starts a second copy where a
# file is in the way, to show the notice of a failed launch next to the successful one. Prints
# where everything went and how to look at it.
# SPDX-License-Identifier: MIT
# Usage: scripts/demo.sh [--keep]   (--keep leaves the private session running to look at)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
keep=0
[[ "${1:-}" == "--keep" ]] && keep=1
scripts/deps.sh build demo

cmake --preset release >/dev/null
cmake --build --preset release
launcher="$root/build/release/sample/corvexia-sample.run"

# Under /tmp and short: the bus socket's path must stay below 108 bytes.
sandbox="$(mktemp -d /tmp/corvexia-demo.XXXXXX)"
home="$sandbox/home"
desktop="$home/Desktop"
bundle="$sandbox/apps/corvexiaclientsos"
mkdir -p "$desktop" "$home/.config" "$sandbox/apps" "$sandbox/run" "$sandbox/bus-services"
chmod 700 "$sandbox/run"
printf 'XDG_DESKTOP_DIR="$HOME/Desktop"\n' >"$home/.config/user-dirs.dirs"
printf '[Default Applications]\ninode/directory=org.gnome.Nautilus.desktop\n' \
  >"$home/.config/mimeapps.list"
cp "$launcher" "$sandbox/apps/"

# Every process of the private session carries this variable; the daemons that the bus starts
# are not our children, so they are found through /proc and ended by PID.
marker="CORVEXIA_DEMO_SESSION=$sandbox"
session_pids() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ" | grep -qxF "$marker" && echo "${p#/proc/}"; } 2>/dev/null
  done
  return 0
}
stop_session() {
  local pids
  pids="$(session_pids)"
  [[ -n "$pids" ]] && kill $pids 2>/dev/null
  return 0
}
if [[ $keep -eq 0 ]]; then trap stop_session EXIT; fi

session_env=(
  env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$home" "XDG_CONFIG_HOME=$home/.config"
  "XDG_DATA_HOME=$home/.local/share" "XDG_CACHE_HOME=$home/.cache"
  "XDG_RUNTIME_DIR=$sandbox/run" "DBUS_SESSION_BUS_ADDRESS=unix:path=$sandbox/run/bus"
  "XDG_CURRENT_DESKTOP=GNOME" "LANG=C.UTF-8" "$marker"
  # No accessibility bus: nautilus would wait on one before it shows the folder's content.
  "NO_AT_BRIDGE=1" "GTK_A11Y=none"
)

# A display of our own: Xvfb picks a free number and writes it when it is ready.
exec 3< <("${session_env[@]}" Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp \
  2>"$sandbox/xvfb.log")
read -r -t 20 display <&3 || { echo "demo: Xvfb did not start, see $sandbox/xvfb.log" >&2; exit 1; }
session_env+=("DISPLAY=:$display")

# The session bus starts the system's session services (gvfs, nautilus) but not the file
# indexer, which would crawl the sandbox at the cost of time and CPU while nothing needs it.
for service in /usr/share/dbus-1/services/*.service; do
  [[ "$service" == *Tracker* ]] || ln -s "$service" "$sandbox/bus-services/"
done
cat >"$sandbox/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$sandbox/run/bus</listen>
  <servicedir>$sandbox/bus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
exec 4< <("${session_env[@]}" dbus-daemon --config-file="$sandbox/bus.conf" --nofork \
  --print-address=1 2>"$sandbox/session.log")
read -r -t 20 _ <&4 || { echo "demo: no session bus, see $sandbox/session.log" >&2; exit 1; }
# Services that the bus starts on demand (nautilus, the notification daemon) get the bus's
# environment, which must name the display.
"${session_env[@]}" dbus-update-activation-environment DISPLAY XDG_CURRENT_DESKTOP

# The notification daemon on the private display, and a log of every notice sent on the bus.
"${session_env[@]}" dunst >"$sandbox/dunst.log" 2>&1 &
"${session_env[@]}" dbus-monitor --session \
  "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$sandbox/notices.log" 2>&1 &

echo "== running $sandbox/apps/$(basename "$launcher") on the private display :$display"
status=0
(cd "$home" && "${session_env[@]}" "$sandbox/apps/$(basename "$launcher")") || status=$?
echo "== launcher exit status: $status"

# The trust marks are set in the background; give them a moment.
trust() { "${session_env[@]}" gio info -a metadata::trusted "$1" 2>&1 | grep -o 'trusted: .*' || echo "not trusted"; }
for _ in $(seq 50); do
  [[ "$(trust "$desktop/corvexia.desktop")" == "trusted: true" ]] && break
  sleep 0.2
done

# The menu entry: GIO's lookup by desktop id (what GNOME Shell's search and application grid use)
# finds the client and starts it, and the client writes its start into the bundle's log.
menu_entry="$home/.local/share/applications/corvexia.desktop"
menu_started="no"
if "${session_env[@]}" gtk-launch corvexia >"$sandbox/gtk-launch.log" 2>&1; then
  for _ in $(seq 50); do
    grep -q 'corvexiaclientsos started' "$bundle/log/client.log" 2>/dev/null && menu_started="yes" && break
    sleep 0.2
  done
fi

# nautilus opens the bundle folder in a window titled with the folder's name.
screenshot="$sandbox/bundle-folder.png"
window=""
for _ in $(seq 120); do
  window="$("${session_env[@]}" xdotool search --name '^corvexiaclientsos$' 2>/dev/null | head -1)" && [[ -n "$window" ]] && break
  sleep 0.5
done
if [[ -n "$window" ]]; then
  # The window fills in its content after it appears, with a spinner while it loads: the picture
  # is taken once two screenshots a second apart are the same (at most 30 s).
  for _ in $(seq 30); do
    sleep 1
    "${session_env[@]}" import -window root "$sandbox/next.png"
    if [[ -f "$screenshot" ]] && compare -metric AE "$screenshot" "$sandbox/next.png" null: 2>/dev/null; then
      break
    fi
    mv "$sandbox/next.png" "$screenshot"
  done
  rm -f "$sandbox/next.png"
else
  screenshot="(no nautilus window appeared within 60 s; see $sandbox/session.log)"
fi

# A second copy of the launcher file in a folder where a file has the bundle folder's name: the
# launch fails, prints its lines as always and puts one notice on the desktop.
blocked="$sandbox/blocked"
mkdir -p "$blocked"
cp "$launcher" "$blocked/"
echo "a file where the bundle folder would go" >"$blocked/corvexiaclientsos"
echo "== running $blocked/$(basename "$launcher"), where a file is in the way"
failed_status=0
(cd "$home" && "${session_env[@]}" "$blocked/$(basename "$launcher")") || failed_status=$?
echo "== launcher exit status: $failed_status"
notice="$sandbox/failed-launch-notice.png"
for _ in $(seq 50); do
  grep -q 'member=Notify' "$sandbox/notices.log" 2>/dev/null && break
  sleep 0.2
done
sleep 1  # the daemon draws the notice once the call has gone through
"${session_env[@]}" import -window root "$notice"
notice_text="$({ grep -A5 'member=Notify' "$sandbox/notices.log" || true; } |
  sed -n 's/^ *string "\(.*\)"$/\1/p' | tail -2)"

echo "launcher file:      $launcher"
echo "sandbox:            $sandbox"
echo "bundle:             $bundle"
echo "desktop entry:      $desktop/corvexia.desktop"
echo "  $(grep -m1 '^Exec=' "$desktop/corvexia.desktop" 2>/dev/null || echo '(none)')"
echo "  $(trust "$desktop/corvexia.desktop") (the copy in the bundle: $(trust "$bundle/corvexia.desktop"))"
echo "  mode $(stat -c %a "$desktop/corvexia.desktop" 2>/dev/null || echo '-')"
echo "menu entry:         $menu_entry"
echo "  $(grep -m1 '^TryExec=' "$menu_entry" 2>/dev/null || echo '(none)'), mode $(stat -c %a "$menu_entry" 2>/dev/null || echo '-')"
echo "  the client started from the menu (gtk-launch corvexia): $menu_started"
echo "bundle folder opened in nautilus on the private display; screenshot: $screenshot"
echo "failed launch (a file in the way in $blocked): exit status $failed_status, one notice:"
echo "${notice_text:-(no notice was logged; see $sandbox/notices.log)}" | sed 's/^/  /'
echo "  screenshot of the display with the notice and the opened folder: $notice"
echo
echo "To see them: open the two screenshots above in any image viewer; every notice sent on the"
echo "private bus is logged in $sandbox/notices.log. The trust mark is kept in"
echo "$home/.local/share/gvfs-metadata; to read it again later:"
echo "  env -i HOME='$home' XDG_DATA_HOME='$home/.local/share' PATH=/usr/bin:/bin \\"
echo "    dbus-run-session -- gio info -a metadata::trusted '$desktop/corvexia.desktop' 2>/dev/null"
if [[ $keep -eq 1 ]]; then
  echo "The private session is still running (--keep): display :$display, bus $sandbox/run/bus."
  echo "  look:  DISPLAY=:$display import -window root /tmp/now.png"
  echo "  notices shown so far:  env DBUS_SESSION_BUS_ADDRESS=unix:path=$sandbox/run/bus dunstctl history"
  echo "  stop:  kill $(session_pids | tr '\n' ' ')"
fi
exit "$status"
