#!/usr/bin/env bash
# The application records from the press: with the computer's output idle and a tone on the
# microphone since before, Record pressed in the main window (from the keyboard, as a user
# reaches the button) and Stop about three seconds later give a sealed recording with the tone in its
# first 200 ms, as long as the user recorded. Run by scripts/with-display, under
# scripts/with-services for its PulseAudio (virtual microphone "virtmic", fed by "micfeed") and
# keyring.
#   app_records_from_press_test.sh <application>
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VELL_SERVICES_SCRATCH:-}" ] || [ -z "${PULSE_SERVER:-}" ]; then
  echo "SKIP: needs the throw-away PulseAudio and keyring of scripts/with-services"
  exit 0
fi
for tool in xdotool paplay parec secret-tool ffmpeg; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 0; }
done
/usr/bin/python3 -c "import cryptography" 2>/dev/null ||
  { echo "SKIP: python3-cryptography is missing"; exit 0; }
scratch=$(mktemp -d)
pid=""
player=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$player" ] && kill "$player" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config" "$scratch/data" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
export QT_QPA_PLATFORM=xcb

fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() { # condition... — up to 30 s
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
now() { date +%s.%N; }
window_id() { xdotool search --onlyvisible --name '^Brindlecast Vezare$' | sed -n 1p; }
main_window() { [ -n "$(window_id)" ]; }
# The focused window is the main window.
active() { [ "$(xdotool getactivewindow)" = "$(window_id)" ]; }
# A tenth of a second of the microphone holds the tone.
mic_sounds() ( # the pipe ends parec, which says so: the verdict is the reader's
  set +o pipefail
  parec -d virtmic --raw --format=float32le --channels=1 --rate=48000 | head -c 19200 |
    /usr/bin/python3 -c 'import sys, array; a = array.array("f", sys.stdin.buffer.read()); sys.exit(0 if a and max(map(abs, a)) > 0.05 else 1)'
)
recording() { compgen -G "$recordings/.capture-*" >/dev/null; }
sealed() { ! recording && compgen -G "$recordings/*.bcrecording" >/dev/null; }

recordings="$XDG_DATA_HOME/com.morvane.brindlecast.vezare/Recordings"
ffmpeg -v error -nostdin -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=120 -ac 1 "$scratch/mic.wav"
paplay -d micfeed --latency-msec=50 "$scratch/mic.wav" &
player=$!
wait_for mic_sounds || fail "the tone is not heard on the virtual microphone"

"$app" &
pid=$!
wait_for main_window || fail "no main window"
xdotool windowactivate "$(window_id)" 2>/dev/null || true
wait_for active || fail "main window not focused"

# Tab goes first to the record button, where Return presses it, and presses it again to stop.
# The times are marked as xdotool returns: it sends the key at the end of its run, after a start
# that takes a tenth of a second or more on a busy machine.
xdotool key --clearmodifiers Tab
xdotool key --clearmodifiers Return
pressed=$(now)
wait_for recording || fail "no recording after pressing Record"
sleep 3 # the recording itself
xdotool key --clearmodifiers Return
stopped=$(now)
wait_for sealed || fail "not sealed: $(ls -A "$recordings")"
kill "$player"
player=""

key=$(secret-tool lookup service com.morvane.brindlecast.vezare.recordings account sus-l2 | xxd -p -c 256)
[ ${#key} -eq 64 ] || fail "no recording key in the keyring"
file=$(compgen -G "$recordings/*.bcrecording" | sed -n 1p)
/usr/bin/python3 "$here/../store/container_interop.py" open "$file" "$key" >"$scratch/opened"
sed -n 1p "$scratch/opened" | xxd -r -p >"$scratch/plain.m4a"
ffmpeg -v error -nostdin -i "$scratch/plain.m4a" -f f32le -ac 1 -ar 48000 "$scratch/plain.f32"
/usr/bin/python3 - "$scratch/plain.f32" "$pressed" "$stopped" <<'EOF' || fail "recording as above"
import array, math, sys
samples = array.array("f", open(sys.argv[1], "rb").read())
length = len(samples) / 48000
recorded = float(sys.argv[3]) - float(sys.argv[2])
first = next((i for i, x in enumerate(samples) if abs(x) > 1e-3), -1)
def amplitude(frm, to, freq=1000):  # Goertzel
    c, s1, s2 = 2 * math.cos(2 * math.pi * freq / 48000), 0.0, 0.0
    for x in samples[frm:to]:
        s1, s2 = x + c * s1 - s2, s1
    return 2 * math.sqrt(max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / max(1, to - frm)
tone = amplitude(first, first + 2400) if first >= 0 else 0
print(f"length {length:.3f} s, press to stop {recorded:.3f} s, tone from {first / 48000:.3f} s at {tone:.3f}")
ok = 0 <= first < 0.2 * 48000 and tone > 0.02 and abs(length - recorded) <= 0.25
sys.exit(0 if ok else 1)
EOF
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after SIGTERM"
pid=""
echo "records from the press: ok"
