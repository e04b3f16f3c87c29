#!/usr/bin/env bash
# The application's menus on a desktop without a tray (Xvfb with openbox), used as a screen
# reader's user does (AT-SPI), with the real application:
#  - window-menu: the main window's "Main menu" button opens the application menu (Settings…, Quit,
#    with their keys); its last item, Quit, ends the application with status 0;
#  - update-check: a copy of the application beside an update.conf whose feed nothing answers:
#    "Check for Updates…" in the window's menu tells why the check failed and what to do; with a
#    feed server that never answers, the window says at once that the check is under way;
#  - panel-menu: with the main window closed, a right click on the floating panel opens the tray's
#    menu (Quit last); Quit ends the application with status 0;
#  - tray-takes-menu: a tray that comes while it runs takes the menu from the floating panel (its
#    button goes); when the tray goes, the panel, come up again, shows its menu button;
#  - quit-while-recording: while a recording runs, Quit from the window's menu, then from the
#    panel's own menu button, stops and saves the recording and the application keeps running; Quit
#    again (the panel's right click) ends it with status 0. Needs the sound server of
#    scripts/with-services.
# On a private session bus with a keyring of its own. Run by scripts/with-display.
#   app_menus_test.sh <application> [folder for the pictures of the windows and menus]
set -euo pipefail
app=$1
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon secret-tool xprop wmctrl
need_python pyatspi

scratch_session -- "$@"
fail_shows_lines=all
players=()
listener=""
tray=""
cleanup() {
  [ -z "$tray" ] || kill "$tray" 2>/dev/null || true
  [ -z "$listener" ] || kill "$listener" 2>/dev/null || true
  [ ${#players[@]} = 0 ] || kill "${players[@]}" 2>/dev/null || true
}
# A keyring of its own, holding the recordings' key: a recording is sealed as it is saved.
unlock_keyring
store_recording_key
drive() { # step... — through AT-SPI, in the running application
  /usr/bin/python3 "$here/drive_window.py" "$pid" "$@" >"$scratch/drive" 2>&1 ||
    fail "$(cat "$scratch/drive")"
}
# Someone listens to the focus before the application starts, so that it tells from its start
# (a menu it opens is heard by its items taking the focus).
/usr/bin/python3 "$here/drive_window.py" --listen >"$scratch/listener" 2>&1 &
listener=$!
wait_for grep -q '^listening' "$scratch/listener" || fail "no listener: $(cat "$scratch/listener")"
# With a folder for pictures, a menu waits to be saved before its item is chosen.
picture() { # name
  [ -z "$shots" ] || echo "file:$shots/$1.png"
}
launch() { # [program]
  local args=()
  [ -z "$shots" ] || args+=("--screenshot-windows=$shots")
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_FONT_DPI=96 QT_SCALE_FACTOR=1 \
    "${1:-$app}" "${args[@]}" >"$scratch/log" 2>&1 &
  pid=$!
  wait_for window_of "$pid" || fail "no main window"
}
ended_with() { # status — the application ends by itself with it
  local deadline=$((SECONDS + 30)) status=0
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "still running 30 s after Quit"
    sleep 0.1
  done
  wait "$pid" || status=$?
  pid=""
  [ "$status" = "$1" ] || fail "exit status $status after Quit"
}
panel_id() { # the floating panel's window
  local id
  for id in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    [ "$(xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/^[^"]*"\(.*\)"$/\1/p')" = \
      "Floating recorder" ] && { echo "$id"; return 0; }
  done
  return 1
}
no_main_window() { ! window_of "$pid"; }
close_main_window() { # the floating panel takes its place
  wmctrl -F -c "Brindlecast Vezare"
  wait_for panel_id || fail "no floating panel after closing the main window"
}
# The screen reader reads the keys as Qt writes them.
window_menu="Settings…	Ctrl+,|-|Quit Brindlecast Vezare	Ctrl+Q"
tray_menu="Open full view|Open floating view|-|Recordings…|-|Quit Brindlecast Vezare"

# window-menu: the window's menu.
launch
drive "press:Main menu" "menu:$window_menu" $(picture application-menu) \
  "choose:Quit Brindlecast Vezare"
ended_with 0
echo "quit from the main window's menu: ok"

# update-check: the application reads update.conf beside its executable, so a copy of it gets one
# whose feed is a loopback port nothing listens on.
mkdir -p "$scratch/updating"
cp "$app" "$scratch/updating/brindlecast-vezare"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'SUFeedURL=http://127.0.0.1:%s/feed.json\nSUPublicEDKey=%s\n' "$port" \
  "$(head -c 32 /dev/zero | base64)" >"$scratch/updating/update.conf"
launch "$scratch/updating/brindlecast-vezare"
drive "press:Main menu" "choose:Check for Updates…" "shows:Couldn’t check for updates" \
  "shows:The update server 127.0.0.1 couldn’t be reached. Check that this computer is online, then try again." \
  "press:OK" "press:Main menu" "choose:Quit Brindlecast Vezare"
ended_with 0
echo "a check for updates whose feed cannot be reached says so: ok"

# update-check-under-way: a feed server that takes the request and never answers (it holds each
# connection until it is killed). The window says at once that the check is under way, and no
# longer once it has ended.
/usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
held = []
while True: held.append(s.accept()[0])' >"$scratch/silent-port" &
silent=$!
players+=("$silent")
wait_for test -s "$scratch/silent-port" || fail "no silent feed server"
printf 'SUFeedURL=http://127.0.0.1:%s/feed.json\nSUPublicEDKey=%s\n' "$(cat "$scratch/silent-port")" \
  "$(head -c 32 /dev/zero | base64)" >"$scratch/updating/update.conf"
launch "$scratch/updating/brindlecast-vezare"
drive "press:Main menu" "choose:Check for Updates…"
BV_DRIVE_DEADLINE_S=5 /usr/bin/python3 "$here/drive_window.py" "$pid" \
  "shows:Checking for updates…" >"$scratch/drive" 2>&1 ||
  fail "a check under way was not shown in the window: $(cat "$scratch/drive")"
kill "$silent"
drive "shows:Couldn’t check for updates" "press:OK" "gone:Checking for updates…" \
  "press:Main menu" "choose:Quit Brindlecast Vezare"
ended_with 0
echo "a check for updates under way is shown in the window: ok"

# panel-menu: the floating panel's menu, opened with a right click.
launch
close_main_window
drive "rightclick:Floating recorder" "menu:$tray_menu" $(picture tray-menu) \
  "choose:Quit Brindlecast Vezare"
ended_with 0
echo "quit from the floating panel's menu: ok"

# tray-takes-menu: a tray that comes while the application runs takes the menu from the
# floating panel; when it goes, the panel takes over again, coming up when no window is left.
launch
close_main_window
drive "shows:Menu"
/usr/bin/python3 "$here/fake_tray.py" >"$scratch/tray" 2>&1 &
tray=$!
drive "gone:Menu"
drive "press:Switch to full view" "shows:Main menu"
wmctrl -F -c "Brindlecast Vezare"
wait_for no_main_window || fail "the main window stayed"
kill "$tray"
wait "$tray" 2>/dev/null || true
tray=""
drive "shows:Menu"
echo "a tray that comes and goes: ok"
drive "rightclick:Floating recorder" "menu:$tray_menu" "choose:Quit Brindlecast Vezare"
ended_with 0

# quit-while-recording: Quit while recording: saved, and the application stays; Quit again quits.
if [ -z "${PULSE_SERVER:-}" ] || ! pactl list short sinks 2>/dev/null | grep -q micfeed; then
  echo "SKIP (quit while recording): needs the sound server of scripts/with-services"
  exit 0
fi
recordings="$XDG_DATA_HOME/com.morvane.brindlecast.vezare/Recordings"
ffmpeg -v error -nostdin -f lavfi -i sine=frequency=660:sample_rate=48000:duration=120 \
  -ac 1 "$scratch/sound.wav"
for sink in micfeed speakers; do
  paplay --latency-msec=100 -d "$sink" "$scratch/sound.wav" &
  players+=($!)
done
recorded_a_second() {
  local folder
  for folder in "$recordings"/.capture-*; do
    [ "$(stat -c %s "$folder/mic.pcm")" -ge 192000 ] &&
      [ "$(stat -c %s "$folder/application.pcm")" -ge 192000 ] && return 0
  done
  return 1
}
saved() { # count — that many recordings, none still being made
  [ "$(find "$recordings" -maxdepth 1 -name 'combined-call-*' | wc -l)" = "$1" ] &&
    ! compgen -G "$recordings/.capture-*" >/dev/null
}
launch
drive "press:Start recording" "shows:Stop recording"
wait_for recorded_a_second || fail "not recording"
drive "press:Main menu" "menu:$window_menu" "choose:Quit Brindlecast Vezare" "shows:Start recording"
wait_for saved 1 || fail "Quit while recording did not save it: $(ls -A "$recordings")"
kill -0 "$pid" || fail "Quit while recording ended the application"
echo "quit from the main window's menu while recording: saved, still running"

close_main_window
drive "press:Start recording" "shows:Menu"
wait_for recorded_a_second || fail "not recording from the floating panel"
drive "press:Menu" "menu:$tray_menu" "choose:Quit Brindlecast Vezare"
wait_for saved 2 || fail "Quit from the panel while recording did not save it: $(ls -A "$recordings")"
kill -0 "$pid" || fail "Quit from the panel while recording ended the application"
echo "quit from the floating panel's menu while recording: saved, still running"
drive "shows:Start recording"
drive "rightclick:Floating recorder" "menu:$tray_menu" "choose:Quit Brindlecast Vezare"
ended_with 0
echo "menus: ok"
