#!/usr/bin/env bash
# The application started where an earlier run left a capture folder (killed mid-recording): its
# main window comes up, and the folder becomes a sealed recording in the recordings folder, with
# no raw track left. Run by scripts/with-display, under scripts/with-services for the keyring.
#   app_recovers_recording_test.sh <application>
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VELL_SERVICES_SCRATCH:-}" ]; then
  echo "SKIP: needs the throw-away keyring of scripts/with-services"
  exit 0
fi
. "$here/app_window.sh"
scratch_session --shared-bus -- "$@"
export QT_QPA_PLATFORM=xcb
main_window() { xwininfo -root -tree | grep -q '"Brindlecast Vezare"'; }
recovered() {
  [ ! -e "$capture" ] && [ -s "$recordings/combined-call-20250101-100000.bcrecording" ]
}

recordings="$XDG_DATA_HOME/com.morvane.brindlecast.vezare/Recordings"
capture="$recordings/.capture-20250101-100000"
mkdir -p "$capture"
chmod -R 700 "$XDG_DATA_HOME"
# Two seconds of a tone on the microphone track, one on the computer audio's, cut mid-sample.
ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -f f32le -ac 1 "$capture/mic.pcm"
ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -f f32le -ac 1 - |
  head -c 192002 > "$capture/application.pcm"

"$app" &
pid=$!
wait_for main_window || fail "no main window"
wait_for recovered || fail "not recovered: $(ls -A "$recordings")"
left=$(ls -A "$recordings")
[ "$left" = "combined-call-20250101-100000.bcrecording" ] || fail "left in the folder: $left"
head -c 9 "$recordings/combined-call-20250101-100000.bcrecording" | grep -q '^BCLOCAL1' || fail "not sealed"
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after SIGTERM"
pid=""
echo "recovery at start: ok"
