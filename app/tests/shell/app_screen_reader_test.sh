#!/usr/bin/env bash
# The application as a screen reader's user starts it (the accessibility bridge on from its
# start), read over AT-SPI in its own main window:
#  - rows: a recording's row offers the row's actions (selection, Play, Rename, Export, Delete),
#    and Rename, done from the reader, asks for the new title; the row is focused only while the
#    list has the focus.
# On a private session bus (for the window's accessibility). Run by scripts/with-display.
#   app_screen_reader_test.sh <application> [section...]
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=app_window.sh
. "$here/app_window.sh"
need_tools dbus-run-session xprop
need_python pyatspi
scratch_session -- "$@"
sections "${*:2}" rows
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

support="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
recordings="$support/Recordings"
mkdir -p "$recordings"
chmod -R 700 "$XDG_DATA_HOME"
head -c 40000 /dev/zero >"$recordings/combined-call-20250102-100000.wav"
touch -d "2025-01-02 10:00:00" "$recordings/combined-call-20250102-100000.wav"

launch() {
  "$app" >"$scratch/log" 2>&1 &
  pid=$!
  wait_for window_of "$pid" || fail "no main window within 60 s"
}
drive() { # step...
  /usr/bin/python3 "$here/drive_window.py" "$pid" "$@" >"$scratch/drive" 2>&1 ||
    fail "$(cat "$scratch/drive")"
}
read_tree() { # group...
  /usr/bin/python3 "$here/../views/read_accessible_names.py" "$pid" "$@" \
    </dev/null >"$scratch/read" 2>&1 || fail "$(cat "$scratch/read")"
}

if section rows; then
  launch
  # Without a keyring the window says first that the plain recordings stay unencrypted.
  drive "press:OK"
  row="Recording 2 Jan 2025 10.00 AM"
  read_tree "item:$row|Toggle,Play,Rename,Export,Delete" \
    "do:Start recording|SetFocus" "focus:Start recording" \
    "do:Recordings|SetFocus" "focus:$row" \
    "do:$row|Rename"
  drive "shows:Rename recording" "press:Cancel"
  echo "rows: the row's actions are offered and done; the row is focused only with the focus"
fi
