#!/usr/bin/env bash
# The application as a screen reader's user starts it (the accessibility bridge on from its
# start), read over AT-SPI in its own main window:
#  - rows: a recording's row offers the row's actions (selection, Play, Rename, Export, Delete),
#    and Rename, done from the reader, asks for the new title; the row is focused only while the
#    list has the focus;
#  - names: in the settings, the device name field is described in words, not by its placeholder
#    (the computer's name), and the computer audio row says once whether it opens the sound
#    settings (here no program for them is installed: it says what to install);
#  - launch-waits: the last run still ends (its settings' save held on a slow disk, the slow-disk
#    shim in BV_SLOW_DISK_SHIM) when the user starts the application again: that launch shows at
#    once, in a small window a reader reads, that the last run is finishing and the application
#    opens then (the last run's end held meanwhile, so that a loaded machine has time to read
#    it); once the last run has ended, the main window opens and the notice is gone;
#  - toggles: a reader's Toggle does what a click does: on a filter the list shows only that
#    filter's rows and only that filter is checked; on "Offer to record when the microphone turns
#    on" the setting is stored and the box shows it; on "Start when I log in" the login entry is
#    written, and removed by the next Toggle.
#  - launch-given-up: the same wait, and the user closes its small window: that launch ends at
#    once (status 0), and no main window opens when the last run has ended.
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
sections "${*:2}" rows names toggles launch-waits launch-given-up
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

support="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
recordings="$support/Recordings"
mkdir -p "$recordings"
chmod -R 700 "$XDG_DATA_HOME"
head -c 40000 /dev/zero >"$recordings/combined-call-20250102-100000.wav"
touch -d "2025-01-02 10:00:00" "$recordings/combined-call-20250102-100000.wav"

launch() { # [environment...]
  env "$@" "$app" >"$scratch/log" 2>&1 &
  pid=$!
  wait_for window_of "$pid" || fail "no main window within 60 s"
}
ended() { ! kill -0 "$pid" 2>/dev/null; }
# The last run, while a section holds its end (stopped): killed with the test, held or not.
last=""
cleanup() { [ -z "$last" ] || kill -KILL "$last" 2>/dev/null || true; }
quit() {
  kill -TERM "$pid"
  wait_within 20 ended || fail "still running 20 s after SIGTERM"
  wait "$pid" || true
  pid=""
}
# A window of process `pid` titled `title`, managed by the window manager.
window_titled() { # pid title
  local id
  for id in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    [ "$(xprop -id "$id" _NET_WM_PID 2>/dev/null | sed -n 's/^.* = \([0-9]*\)$/\1/p')" = "$1" ] &&
      [ "$(xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/^[^"]*"\(.*\)"$/\1/p')" = "$2" ] &&
      return 0
  done
  return 1
}
drive() { # step...
  /usr/bin/python3 "$here/drive_window.py" "$pid" "$@" >"$scratch/drive" 2>&1 ||
    fail "$(cat "$scratch/drive")"
}
read_tree() { # group...
  /usr/bin/python3 "$here/../views/read_accessible_names.py" "$pid" "$@" \
    </dev/null >"$scratch/read" 2>&1 || fail "$(cat "$scratch/read")"
}

# A run whose settings' save waits on the slow disk is ended (SIGTERM) and, once it says it is
# ending, held there (stopped) as `last` while the launch after it is checked: its budget (10 s
# from SIGTERM) is less than a loaded machine takes to start the launch and read its window. The
# launch waits for an ending run up to a bound of its own (16 s from seeing it end), which a
# reader started with the launch leaves room for.
hold_last_run_ending() {
  config="$XDG_CONFIG_HOME/com.morvane.brindlecast.vezare"
  # Every settings write waits on the disk until the test gives it back.
  launch LD_PRELOAD="$BV_SLOW_DISK_SHIM" VELL_SLOW_FOLDER="$config" VELL_SLOW_CALLS=fsync \
    VELL_SLOW_MS=600000 VELL_SLOW_UNTIL="$scratch/disk-back" VELL_SLOW_WAITING="$scratch/saving"
  drive "press:Settings" \
    "tick:Delete the recording from this computer after the other device receives it"
  wait_for test -e "$scratch/saving" || fail "the settings' save never reached the slow disk"
  term_and_window_goes
  last=$pid
  lock="$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare.instance.lock"
  ending() { grep -q '^ending' "$lock"; }
  wait_for ending || fail "the last run never said it is ending"
  kill -STOP "$last" || fail "the last run ended before its end could be held"
}

if section rows; then
  launch
  # Without a keyring the window says first, in its notice, that the plain recordings stay
  # unencrypted.
  drive "press:Dismiss"
  row="Recording 2 Jan 2025 10.00 AM"
  read_tree "item:$row|Toggle,Play,Rename,Export,Delete" \
    "do:Start recording|SetFocus" "focus:Start recording" \
    "do:Recordings|SetFocus" "focus:$row" \
    "do:$row|Rename"
  drive "shows:Rename recording" "press:Cancel"
  quit
  echo "rows: the row's actions are offered and done; the row is focused only with the focus"
fi

if section names; then
  launch
  [ ! -e "$recordings/combined-call-20250102-100000.wav" ] || drive "press:Dismiss"
  drive "press:Settings"
  audio="Records the meeting app’s audio, through the sound server’s monitor of your speakers."
  if command -v pavucontrol >/dev/null || command -v gnome-control-center >/dev/null; then
    audio+=" Opens the sound settings."
  else
    audio+=" Install pavucontrol to open the sound settings from here."
  fi
  read_tree "Computer audio, *|$audio && field:Name shown on the other device|Left empty, this computer’s name is shown: *"
  quit
  echo "names: the device name field and the computer audio row read as a user would"
fi

if section toggles; then
  # One recording sent, one not.
  printf 'sent' >"$recordings/combined-call-20250103-100000.wav"
  touch -d "2025-01-03 10:00:00" "$recordings/combined-call-20250103-100000.wav"
  printf '{"recordings" : {"combined-call-20250103-100000.wav" : {"status" : "sent"}}, "version" : 1}' \
    >"$support/transfer-state.json"
  # A desktop's notification server, without which the reminder turns itself off again.
  /usr/bin/python3 "$here/fake_notifications.py" >"$scratch/notifications" 2>&1 &
  notifications=$!
  wait_for grep -qx notifications "$scratch/notifications" ||
    fail "the notification server did not start: $(cat "$scratch/notifications")"
  launch
  drive "press:Dismiss"
  unsent="Recording 2 Jan 2025 10.00 AM"
  sent="Recording 3 Jan 2025 10.00 AM"
  read_tree "item:$unsent|* && item:$sent|*"
  drive "tick:Sent" "ticked:Sent" "unticked:All" "unticked:Unsent"
  read_tree "item:$sent|* && noitem:$unsent"
  drive "tick:Unsent" "ticked:Unsent" "unticked:Sent"
  read_tree "item:$unsent|* && noitem:$sent"
  drive "tick:All" "ticked:All" "unticked:Unsent"
  read_tree "item:$unsent|* && item:$sent|*"

  config="$XDG_CONFIG_HOME/com.morvane.brindlecast.vezare/settings.conf"
  entry="$XDG_CONFIG_HOME/autostart/com.morvane.brindlecast.vezare.desktop"
  reminder="Offer to record when the microphone turns on"
  stored() { grep -qx "$1" "$config" 2>/dev/null; }
  drive "press:Settings" "unticked:$reminder" "tick:$reminder"
  wait_for stored "BrindlecastMicrophoneReminderEnabled=true" ||
    fail "the reminder's Toggle was not stored: $(cat "$config" 2>&1)"
  drive "ticked:$reminder" "tick:$reminder"
  wait_for stored "BrindlecastMicrophoneReminderEnabled=false" ||
    fail "the reminder's second Toggle was not stored: $(cat "$config" 2>&1)"
  drive "unticked:$reminder"
  [ ! -e "$entry" ] || fail "a login entry before Start when I log in was ticked"
  drive "unticked:Start when I log in" "tick:Start when I log in"
  wait_for test -e "$entry" || fail "no login entry after the Toggle"
  drive "ticked:Start when I log in" "tick:Start when I log in"
  wait_for test ! -e "$entry" || fail "the login entry stayed after the second Toggle"
  drive "unticked:Start when I log in"
  quit
  kill "$notifications"
  wait "$notifications" 2>/dev/null || true
  rm -f "$recordings/combined-call-20250103-100000.wav" "$support/transfer-state.json"
  echo "toggles: a reader's Toggle chose the filters, stored the reminder and the login entry"
fi

if section launch-waits; then
  [ -n "${BV_SLOW_DISK_SHIM:-}" ] || { echo "SKIP (launch-waits): no slow-disk shim in this build"; exit 0; }
  rm -f "$recordings"/*
  hold_last_run_ending
  "$app" >"$scratch/relaunch.log" 2>&1 &
  pid=$!
  notice="Opening Brindlecast Vezare"
  text="Brindlecast Vezare is finishing its last run. It opens as soon as that is done."
  /usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$text" >"$scratch/drive" 2>&1 &
  reader=$!
  wait_within 30 window_titled "$pid" "$notice" ||
    fail "no window said the launch waits: $(cat "$scratch/relaunch.log")"
  wait "$reader" || fail "$(cat "$scratch/drive")"
  window_of "$pid" && fail "the main window opened while the last run was ending"
  grep -q "not responding" "$scratch/relaunch.log" &&
    fail "the ending run was said not to respond: $(cat "$scratch/relaunch.log")"
  kill -CONT "$last"
  touch "$scratch/disk-back"
  wait "$last" || true
  last=""
  wait_for window_of "$pid" || fail "no main window once the last run ended"
  window_titled "$pid" "$notice" && fail "the notice stayed with the main window"
  quit
  echo "launch-waits: the wait was shown at once, then the main window opened"
fi

if section launch-given-up; then
  [ -n "${BV_SLOW_DISK_SHIM:-}" ] || { echo "SKIP (launch-given-up): no slow-disk shim in this build"; exit 0; }
  command -v wmctrl >/dev/null || { echo "SKIP (launch-given-up): wmctrl is missing"; exit 0; }
  rm -f "$recordings"/* "$scratch/disk-back" "$scratch/saving"
  # The window is closed while the last run is still ending.
  hold_last_run_ending
  "$app" >"$scratch/relaunch.log" 2>&1 &
  pid=$!
  notice="Opening Brindlecast Vezare"
  wait_within 30 window_titled "$pid" "$notice" ||
    fail "no window said the launch waits: $(cat "$scratch/relaunch.log")"
  # Closed as the window manager closes a window the user closes (its close button).
  wmctrl -c "$notice"
  wait_within 10 ended || fail "closing \"$notice\" did not stop the launch"
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "the launch given up ended with status $status"
  pid=$last
  kill -CONT "$last"
  touch "$scratch/disk-back"
  wait "$last" || true
  last=""
  pid=""
  echo "launch-given-up: closing the wait's window ended that launch; nothing opened"
fi

