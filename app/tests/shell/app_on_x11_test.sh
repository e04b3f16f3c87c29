#!/usr/bin/env bash
# The application on a real X server with a window manager (run by scripts/with-display): it
# starts with its main window; closing that window on a desktop without a tray brings up the
# floating panel, above other windows and on every desktop, at its home spot; a second launch
# hands over to the first, which reopens its main window; SIGTERM ends it cleanly.
#   app_on_x11_test.sh <application> [folder for the window pictures]
set -euo pipefail
app=$1
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
scratch_session --shared-bus -- "$@"
second=""
cleanup() { [ -z "$second" ] || kill "$second" 2>/dev/null || true; }
export QT_QPA_PLATFORM=xcb QT_FONT_DPI=96 QT_SCALE_FACTOR=1

window_id() { # the managed window with this exact title
  local id
  for id in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    if [ "$(xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/^[^"]*"\(.*\)"$/\1/p')" = "$1" ]; then
      echo "$id"; return 0
    fi
  done
  return 1
}
no_window() { ! window_id "$1"; }
window_id_of() { # a managed window of this process
  local id
  for id in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    if [ "$(xprop -id "$id" _NET_WM_PID 2>/dev/null | sed -n 's/^.* = \([0-9]*\)$/\1/p')" = "$1" ]; then
      echo "$id"; return 0
    fi
  done
  return 1
}
geometry() { # x y width height of the window's client area on the screen
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'
}

args=()
[ -n "$shots" ] && args+=("--screenshot-windows=$shots")
"$app" "${args[@]}" &
pid=$!
wait_within 15 window_id "Brindlecast Vezare" || fail "no main window"
main=$(window_id "Brindlecast Vezare")
read -r _ _ w h < <(geometry "$main")
[ "$w $h" = "760 620" ] || fail "main window is ${w}x$h"

# No tray on this desktop: closing the main window brings up the floating panel.
wmctrl -c "Brindlecast Vezare"
wait_within 15 window_id "Floating recorder" || fail "no floating panel after closing the main window"
wait_within 15 no_window "Brindlecast Vezare" || fail "main window still mapped"
panel=$(window_id "Floating recorder")
state=$(xprop -id "$panel" _NET_WM_STATE)
type=$(xprop -id "$panel" _NET_WM_WINDOW_TYPE)
[[ $state == *_NET_WM_STATE_ABOVE* ]] || fail "panel not above: $state"
# on every desktop: _NET_WM_STATE_STICKY, or (openbox) _NET_WM_DESKTOP 0xFFFFFFFF
sticky() { xprop -id "$panel" _NET_WM_STATE | grep -q _NET_WM_STATE_STICKY || xprop -id "$panel" _NET_WM_DESKTOP | grep -q '= 4294967295$'; }
wait_within 15 sticky || fail "panel not on every desktop: $state, $(xprop -id "$panel" _NET_WM_DESKTOP)"
[[ $type == *_NET_WM_WINDOW_TYPE_UTILITY* ]] || fail "panel is not a utility window: $type"
at_home() { [ "$(geometry "$panel" | cut -d' ' -f1,2)" = "1732 18" ]; }
wait_within 15 at_home || fail "panel at $(geometry "$panel"), not at 1732 18"
read -r _ _ w h < <(geometry "$panel")
[ "$w $h" = "170 160" ] || fail "panel is ${w}x$h"

# A second launch asks the first to reopen its main window and ends at once.
"$app" || fail "second launch failed"
wait_within 15 window_id "Brindlecast Vezare" || fail "main window not reopened"
wait_within 15 no_window "Floating recorder" || fail "panel still there"
kill -0 "$pid" || fail "first instance ended"

# A first instance that does not answer (stopped here, as a hung one would be): a second launch
# does not end in silence. It says that Brindlecast Vezare runs but does not respond, with the
# first one's process id and how to end it, on stderr and in a message box, and ends once the
# box is closed. Let go, the first instance answers the next launch as before.
kill -STOP "$pid"
"$app" 2>"$scratch/second.err" &
second=$!
said() { grep -q "already running but not responding (process $pid)" "$scratch/second.err"; }
wait_within 15 said || fail "second launch said: $(cat "$scratch/second.err")"
grep -q "kill $pid" "$scratch/second.err" || fail "no way to end it in: $(cat "$scratch/second.err")"
wait_within 15 window_id_of "$second" || fail "no message box from the second launch"
box=$(window_id_of "$second")
[ "$(xprop -id "$box" _NET_WM_NAME | sed -n 's/^[^"]*"\(.*\)"$/\1/p')" = "Brindlecast Vezare" ] ||
  fail "message box titled $(xprop -id "$box" _NET_WM_NAME)"
kill -0 "$second" || fail "second launch ended before the box was closed"
wmctrl -i -c "$box"
status=0
wait "$second" || status=$?
second=""
[ "$status" = 1 ] || fail "second launch ended with $status"
kill -CONT "$pid"
"$app" || fail "launch after the first instance answered again failed"
kill -0 "$pid" || fail "first instance ended"

kill -TERM "$pid"
for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$pid" 2>/dev/null && fail "still running after SIGTERM"
wait "$pid" || fail "exit status $? after SIGTERM"
pid=""
echo "application on X11: ok"
