#!/usr/bin/env bash
# The keyring loses the recording key's item while the application runs (secret-tool clear): the
# running application stores the same key back, so the recording it sealed before still opens
# at the next start, and no key is made in place of a lost one. Run by scripts/with-display.
#   app_keeps_recording_key_test.sh <application>
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon secret-tool ffmpeg xwininfo
scratch_session -- "$@"
export QT_QPA_PLATFORM=xcb
unlock_keyring
service=com.morvane.brindlecast.vezare.recordings
data="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
recordings="$data/Recordings"

main_window() { xwininfo -root -tree | grep -q '"Brindlecast Vezare"'; }
stored_key() { secret-tool lookup service "$service" account sus-l2 | base64 -w0; }
key_is() { [ "$(stored_key)" = "$1" ]; }
# An earlier run killed mid-recording left raw tracks; the run that finds them seals them.
capture() { # stamp
  local folder="$recordings/.capture-$1"
  mkdir -p "$folder"
  chmod -R 700 "$XDG_DATA_HOME"
  ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 -f f32le -ac 1 \
    "$folder/mic.pcm"
  ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -f f32le -ac 1 \
    "$folder/application.pcm"
}
sealed() { [ -s "$recordings/combined-call-$1.bcrecording" ] && [ ! -e "$recordings/.capture-$1" ]; }

capture 20250101-100000
"$app" >"$scratch/log" 2>&1 &
pid=$!
wait_for main_window || fail "no main window"
wait_for sealed 20250101-100000 || fail "not sealed: $(ls -A "$recordings")"
key=$(stored_key)
[ -n "$key" ] || fail "no key in the keyring"
secret-tool clear service "$service" account sus-l2
wait_for key_is "$key" || fail "the key was not stored back (keyring: '$(stored_key)')"
term_and_window_goes
wait "$pid" || fail "exit status $? after SIGTERM"
pid=""

# The next start seals another; the key is the same, and nothing says it replaced a lost one.
capture 20250102-100000
"$app" >>"$scratch/log" 2>&1 &
pid=$!
wait_for main_window || fail "no main window at the next start"
wait_for sealed 20250102-100000 || fail "not sealed at the next start: $(ls -A "$recordings")"
key_is "$key" || fail "the next start holds another key"
[ ! -e "$data/replaced-recording-key" ] || fail "a key was made in place of a lost one"
term_and_window_goes
wait "$pid" || fail "exit status $? after SIGTERM"
pid=""
echo "recording key kept while the keyring lost it: ok"
