#!/usr/bin/env bash
# Exports through the real application, as its user does (the row's menu, the save dialog):
#  - onto-library: the path of another recording of the library typed in the save dialog and its
#    "replace?" answered Yes: the export is refused with the reason, that recording keeps its bytes;
#  - onto-own-files: the instance's lock in the session's runtime folder, and a link to its socket,
#    typed in the save dialog and "replace?" answered Yes: refused with the reason, the lock as it
#    was;
#  - in-music: a link to the ledger placed in the user's Music, and the settings in their own
#    folder: each refused, named as what it is, and the user in Music not sent to Music;
#  - killed: the application killed (SIGKILL) while the export's first write waits on a slow disk
#    (the preloaded slow-disk shim): the destination is as it was, at the latest once the next
#    start has run;
#  - quit: SIGTERM while the export's flush waits on the destination's disk (every fsync there
#    held), with an unnamed temporary and with a named one (the shim's file system makes no
#    unnamed file): when the disk answers within the end's budget the export is made and the run
#    ends with status 0; when it holds past the budget the run ends at the budget with status 3
#    and one line naming the export, and the next start says where it was going and leaves
#    nothing of it in the destination.
# On a private session bus (for the window's accessibility). Run by scripts/with-display.
#   app_export_test.sh <application> [section...]
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=app_window.sh
. "$here/app_window.sh"
need_tools dbus-run-session xprop xdotool
need_python pyatspi
scratch_session -- "$@"
sections "${*:2}" onto-library onto-own-files in-music killed quit
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

support="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
recordings="$support/Recordings"
dest="$scratch/usb"
mkdir -p "$recordings" "$dest"
chmod -R 700 "$XDG_DATA_HOME"
head -c 40000 /dev/zero >"$recordings/combined-call-20250102-100000.wav"
printf 'the other recording' >"$recordings/combined-call-20250103-100000.wav"
other="$recordings/combined-call-20250103-100000.wav"

launch() { # [environment...]
  env "$@" "$app" >"$scratch/log" 2>&1 &
  pid=$!
  wait_for window_of "$pid" || fail "no main window within 60 s"
  # Without a keyring the window says first, in its notice, that the plain recordings stay
  # unencrypted.
  drive "press:Dismiss"
}
drive() { # step...
  /usr/bin/python3 "$here/drive_window.py" "$pid" "$@" >"$scratch/drive" 2>&1 ||
    fail "$(cat "$scratch/drive")"
}
# The list's first row: where it stands on the screen, through the accessibility bus.
first_row_at() {
  /usr/bin/python3 - "$pid" <<'PY'
import sys
import pyatspi
def find(node, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.getRole() == pyatspi.ROLE_LIST and node.getState().contains(pyatspi.STATE_SHOWING):
            return node
        for i in range(node.childCount):
            found = find(node.getChildAtIndex(i), depth + 1)
            if found is not None:
                return found
    except Exception:
        pass
    return None
desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        found = find(app)
        if found is not None:
            x, y, w, h = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            print(x + w // 3, y + 24)
            sys.exit(0)
sys.exit(1)
PY
}
# Sets `dialog` to the Export dialog's window when one is on screen.
export_dialog_found() {
  dialog=$(xdotool search --onlyvisible --name '^Export$' 2>/dev/null | head -n 1) && [ -n "$dialog" ]
}
# Opens the save dialog of the first row's export and types `path` into it.
save_as() { # path
  local at
  wait_for first_row_at || fail "the list of recordings is not on screen"
  at=$(first_row_at)
  # shellcheck disable=SC2086
  xdotool mousemove $at click 3
  drive "click:Export…"
  # A search meets the context menu as it closes now and then, and X refuses to describe a
  # window that has just gone: such a search fails and is made again.
  wait_for export_dialog_found || fail "no Export dialog within 60 s"
  xdotool windowactivate --sync "$dialog" >/dev/null
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 10 "$1"
  xdotool key --clearmodifiers Return
}
ended() { ! kill -0 "$pid" 2>/dev/null; }
quit() {
  kill -TERM "$pid"
  wait_within 20 ended || fail "still running 20 s after SIGTERM"
  wait "$pid" || true
  pid=""
}

if section onto-library; then
  launch
  save_as "$other"
  drive "press:Yes" \
    "shows:Couldn’t export the recording: “$other” is in the app’s own folder, where your recordings and what it keeps about them are stored. Export to a folder of your own instead, such as Music or Documents."
  [ "$(cat "$other")" = "the other recording" ] || fail "the other recording was written over"
  quit
  echo "onto-library: refused with the reason; the recording kept its bytes"
fi

if section onto-own-files; then
  lock="$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare.instance.lock"
  ln -sfn "$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare.instance" "$dest/call.wav"
  launch
  for target in "$lock" "$dest/call.wav"; do
    save_as "$target"
    drive "press:Yes" \
      "shows:Couldn’t export the recording: “$target” is the file that keeps the app to one copy at a time, which the app needs to run. Export under another name." \
      "press:Dismiss"
  done
  [ "$(head -n 1 "$lock")" = "$pid" ] || fail "the instance's lock was written over: $(head -c 80 "$lock")"
  [ -L "$dest/call.wav" ] || fail "the link to the instance's socket was replaced"
  quit
  rm -f "$dest/call.wav"
  echo "onto-own-files: the lock and a link to the socket refused with the reason"
fi

if section in-music; then
  music="$HOME/Music"
  mkdir -p "$music"
  ledger="$support/transfer-state.json"
  settings="$XDG_CONFIG_HOME/com.morvane.brindlecast.vezare/settings.conf"
  ln -sfn "$ledger" "$music/call.m4a"
  mkdir -p "$(dirname "$settings")"
  chmod 700 "$(dirname "$settings")"
  [ -e "$settings" ] || : >"$settings"
  launch
  save_as "$music/call.m4a"
  drive "press:Yes" \
    "shows:Couldn’t export the recording: “$music/call.m4a” is the app’s file of your recordings’ titles and delivery history, which the app needs to run. Export under another name." \
    "press:Dismiss"
  save_as "$settings"
  drive "press:Yes" "shows:Couldn’t export the recording: “$settings” is the app’s settings file, which the app needs to run. Export under another name."
  [ -L "$music/call.m4a" ] || fail "the link to the ledger was replaced"
  quit
  rm -f "$music/call.m4a"
  echo "in-music: the ledger's link and the settings refused, each named as what it is"
fi

if section killed; then
  [ -n "${BV_SLOW_DISK_SHIM:-}" ] || { echo "SKIP (killed): no slow-disk shim in this build"; exit 0; }
  printf 'an older export' >"$dest/kept.wav"
  launch LD_PRELOAD="$BV_SLOW_DISK_SHIM" VELL_SLOW_FOLDER="$dest" VELL_SLOW_CALLS=write \
    VELL_SLOW_MS=3600000 VELL_SLOW_WAITING="$scratch/waiting"
  save_as "$dest/weekly.wav"
  wait_for test -e "$scratch/waiting" || fail "the export never wrote to the slow disk"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  echo "killed: left in the destination: $(ls -A "$dest" | tr '\n' ' ')"
  launch
  swept() { [ "$(ls -A "$dest")" = "kept.wav" ]; }
  wait_for swept || fail "the killed export's partial file stayed: $(ls -A "$dest")"
  [ "$(cat "$dest/kept.wav")" = "an older export" ] || fail "kept.wav changed"
  quit
  echo "killed: the destination is as it was"
fi

if section quit; then
  [ -n "${BV_SLOW_DISK_SHIM:-}" ] || { echo "SKIP (quit): no slow-disk shim in this build"; exit 0; }
  source_file=$other  # the list's first row: the newest
  for unnamed in 1 0; do
    kind=$([ "$unnamed" = 1 ] && echo "unnamed temporary" || echo "named temporary")
    slow=(LD_PRELOAD="$BV_SLOW_DISK_SHIM" VELL_SLOW_FOLDER="$dest" VELL_SLOW_CALLS=fsync
      VELL_SLOW_MS=3600000 VELL_SLOW_WAITING="$scratch/waiting")
    [ "$unnamed" = 1 ] || slow+=(VELL_SLOW_NO_TMPFILE=1)
    rm -rf "$dest" "$scratch/waiting" "$scratch/disk-back"
    mkdir -p "$dest"

    # The disk answers once the windows have gone: the export is made within the budget.
    launch "${slow[@]}" VELL_SLOW_UNTIL="$scratch/disk-back"
    save_as "$dest/weekly.wav"
    wait_for test -e "$scratch/waiting" || fail "the export's flush never waited ($kind)"
    term_and_window_goes "$kind"
    touch "$scratch/disk-back"
    status=0
    wait "$pid" || status=$?
    pid=""
    [ "$status" = 0 ] || fail "exit status $status after an export made at the end ($kind): $(cat "$scratch/log")"
    cmp -s "$source_file" "$dest/weekly.wav" || fail "the export was not made at the end ($kind): $(ls -A "$dest")"
    [ "$(ls -A "$dest")" = "weekly.wav" ] || fail "left in the destination ($kind): $(ls -A "$dest")"
    echo "quit ($kind): the disk answered within the budget; the export was made, status 0"

    # The disk holds the flush past the budget.
    rm -f "$scratch/waiting"
    launch "${slow[@]}"
    save_as "$dest/monthly.wav"
    wait_for test -e "$scratch/waiting" || fail "the export's flush never waited ($kind)"
    term_and_window_goes "$kind"
    wait_within 20 ended || fail "still running 20 s after SIGTERM ($kind)"
    status=0
    wait "$pid" || status=$?
    pid=""
    [ "$status" = 3 ] || fail "exit status $status after an export cut by the budget ($kind)"
    grep -x "brindlecast-vezare: ended after 10 s of waiting for the disk; not written: the export to $dest/monthly.wav" \
      "$scratch/log" >/dev/null || fail "no line named the export ($kind): $(cat "$scratch/log")"
    [ ! -e "$dest/monthly.wav" ] || fail "a cut export was left at its destination ($kind)"

    # The next start says so, and nothing of it stays in the destination.
    "$app" >"$scratch/log" 2>&1 &
    pid=$!
    wait_for window_of "$pid" || fail "no main window within 60 s"
    # Among what the window says at the start, in the order its parts come: each notice read is
    # dismissed, and the next one read.
    told="The export to “$dest/monthly.wav” was cut short when the app last ended, so the recording was not saved there. Export it again."
    tries=0
    until BV_DRIVE_DEADLINE_S=3 /usr/bin/python3 "$here/drive_window.py" "$pid" "says:$told" \
      >"$scratch/drive" 2>&1; do
      [ $((tries += 1)) -le 5 ] || fail "the next start did not say the export was not made ($kind): $(cat "$scratch/drive")"
      BV_DRIVE_DEADLINE_S=3 /usr/bin/python3 "$here/drive_window.py" "$pid" "press:Dismiss" >/dev/null 2>&1 || true
    done
    swept() { [ "$(ls -A "$dest")" = "weekly.wav" ]; }
    wait_for swept || fail "the cut export left in the destination ($kind): $(ls -A "$dest")"
    quit
    echo "quit ($kind): cut by the budget: status 3 and its line; told at the next start"
  done
fi
