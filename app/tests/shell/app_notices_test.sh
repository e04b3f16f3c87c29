#!/usr/bin/env bash
# What the application tells never takes the call from the user, through the real application
# with the user's own input (xdotool: a click, a key, which a window under a modal box would not
# take):
#  - key-stored-back: while recording (a recording sealed before, so the run holds the key), the
#    keyring loses the recording key's item again and again
#    (secret-tool clear): the window says once that the key was stored back, and a click on Stop
#    stops the recording at once; Ctrl+Q then quits;
#  - folder-made-private: folders of the app open to other users, made private at the start and
#    told: a click on Record starts a recording at once.
# Needs the sound server of scripts/with-services. On a private session bus with a keyring of its
# own. Run by scripts/with-display.
#   app_notices_test.sh <application> [section...]
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=app_window.sh
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon secret-tool xprop xdotool ffmpeg paplay pactl
need_python pyatspi
scratch_session -- "$@"
sections "${*:2}" key-stored-back folder-made-private
fail_shows_lines=all
if [ -z "${PULSE_SERVER:-}" ] || ! pactl list short sinks 2>/dev/null | grep -q micfeed; then
  echo "SKIP: needs the sound server of scripts/with-services"
  exit 0
fi
players=()
cleanup() {
  [ ${#players[@]} = 0 ] || kill "${players[@]}" 2>/dev/null || true
}
unlock_keyring
store_recording_key
service=com.morvane.brindlecast.vezare.recordings
data="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
recordings="$data/Recordings"
ffmpeg -v error -nostdin -f lavfi -i sine=frequency=660:sample_rate=48000:duration=120 \
  -ac 1 "$scratch/sound.wav"
for sink in micfeed speakers; do
  paplay --latency-msec=100 -d "$sink" "$scratch/sound.wav" &
  players+=($!)
done

launch() {
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$app" >"$scratch/log" 2>&1 &
  pid=$!
  wait_for window_of "$pid" || fail "no main window"
}
drive() { # step... — reading the window over AT-SPI
  /usr/bin/python3 "$here/drive_window.py" "$pid" "$@" >"$scratch/drive" 2>&1 ||
    fail "$(cat "$scratch/drive")"
}
# Within 5 s: a press answered at once shows its effect well within that, even on a busy machine.
answers() { # step...
  BV_DRIVE_DEADLINE_S=5 /usr/bin/python3 "$here/drive_window.py" "$pid" "$@" \
    >"$scratch/drive" 2>&1 || fail "no answer within 5 s: $(cat "$scratch/drive")"
}
# The main window's X id.
main_window() {
  local id
  for id in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    [ "$(xprop -id "$id" _NET_WM_PID 2>/dev/null | sed -n 's/^.* = \([0-9]*\)$/\1/p')" = "$pid" ] &&
      [ "$(xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/^[^"]*"\(.*\)"$/\1/p')" = \
        "Brindlecast Vezare" ] && { echo "$id"; return 0; }
  done
  return 1
}
# A click with the mouse, as the user gives it, on the middle of the push button so named.
click() { # name
  local at
  at=$(/usr/bin/python3 - "$pid" "$1" "$here" <<'PY'
import sys
sys.path.insert(0, sys.argv[3])
import pyatspi
from drive_window import application, shown
found = []
shown(application(int(sys.argv[1])), found)
for role, name, node in found:
    if role == pyatspi.ROLE_PUSH_BUTTON and name == sys.argv[2]:
        x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(x + w // 2, y + h // 2)
        sys.exit(0)
sys.exit(1)
PY
) || fail "no button \"$1\" on screen"
  # shellcheck disable=SC2086
  xdotool mousemove --sync $at click 1
}
recording() { compgen -G "$recordings/.capture-*" >/dev/null; }
saved() { # count — that many recordings, none still being made
  [ "$(find "$recordings" -maxdepth 1 -name 'combined-call-*' | wc -l)" = "$1" ] && ! recording
}
ended() { ! kill -0 "$pid" 2>/dev/null; }
stored_key() { secret-tool lookup service "$service" account sus-l2 | base64 -w0; }
key_is() { [ "$(stored_key)" = "$1" ]; }

if section key-stored-back; then
  launch
  # A first recording sealed: the run holds the key from then on.
  drive "shows:Start recording"
  click "Start recording"
  answers "shows:Stop recording"
  wait_for recording || fail "not recording"
  click "Stop recording"
  answers "shows:Start recording"
  wait_for saved 1 || fail "the first recording was not saved: $(ls -A "$recordings")"
  click "Start recording"
  answers "shows:Stop recording"
  wait_for recording || fail "not recording"
  key=$(stored_key)
  restored="The recording key was missing from the keyring, so it was stored there again. Every recording can still be opened."
  # Lost three times while the notice shows: one condition, said once.
  for _ in 1 2 3; do
    secret-tool clear service "$service" account sus-l2
    wait_for key_is "$key" || fail "the key was not stored back"
  done
  drive "shows:$restored"
  # The notice takes nothing: Stop answers at once.
  click "Stop recording"
  answers "shows:Start recording"
  wait_for saved 2 || fail "the recording was not saved: $(ls -A "$recordings")"
  drive "shows:$restored"
  # And the window's keys: Ctrl+Q quits.
  xdotool windowactivate --sync "$(main_window)" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers ctrl+q
  wait_within 20 ended || fail "Ctrl+Q did not quit while the notice showed"
  wait "$pid" || fail "exit status $? after Ctrl+Q"
  pid=""
  echo "key-stored-back: told once in the window; Stop and Ctrl+Q answered at once"
fi

if section folder-made-private; then
  rm -rf "$data"
  mkdir -p "$recordings"
  chmod 777 "$data" "$recordings"
  launch
  told() { # folder
    echo "The folder “$1”, where the app keeps your recordings or what it knows about them, was open to other users of this computer. It is now yours alone."
  }
  drive "shows:$(told "$data")"$'\n\n'"$(told "$recordings")"
  click "Start recording"
  answers "shows:Stop recording"
  wait_for recording || fail "not recording"
  click "Stop recording"
  answers "shows:Start recording"
  wait_for saved 1 || fail "the recording was not saved: $(ls -A "$recordings")"
  term_and_window_goes
  wait "$pid" || fail "exit status $? after SIGTERM"
  pid=""
  echo "folder-made-private: told in the window; Record answered at once"
fi
echo "notices: ok"
