#!/usr/bin/env bash
# The application started with a few thousand sealed recordings and no ledger (a lost ledger, or
# a first start after an upgrade) on a slow disk: while it lists them, its recordings pane says
# that it is loading, with how many so far, and never that there are no recordings, and in the
# end the ledger holds every recording with its length. Beside them FIFOs bear recordings' names
# (as a file on a stalled network share would answer): the application never waits on them,
# lists them or touches them. Its window answers: Record makes a recording of the microphone and
# the computer audio, which is saved and listed; SIGTERM closes its window within 2 s and ends it
# cleanly once it has written what was asked; and the next launch shows a window of its own (not
# handed over to the ended instance) listing the new recording; a launch whose workers wait on a
# stalled disk ends on SIGTERM too, not held by them, and the ledger keeps every recording. Read
# and driven as a screen reader does (AT-SPI), on a private session bus with a keyring of its own,
# with the sound server of scripts/with-services. The slow disk is the shim in BV_SLOW_DISK_SHIM
# (slow_library_disk.cpp), loaded into the application. Run by scripts/with-display.
#   app_lists_large_library_test.sh <application> [count]
set -euo pipefail
app=$1
count=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon secret-tool ffmpeg ffprobe paplay pactl xprop
need_python pyatspi cryptography
# A sanitizer build cannot load the shim (its runtime must come first): the build gives none.
[ -n "${BV_SLOW_DISK_SHIM:-}" ] || { echo "SKIP: no slow-disk shim in this build"; exit 0; }
if [ -z "${PULSE_SERVER:-}" ] || ! pactl list short sinks 2>/dev/null | grep -q micfeed; then
  echo "SKIP: needs the sound server of scripts/with-services"
  exit 0
fi

# Its own bus, keyring and accessibility bus: the recording key set here is no other test's.
scratch_session -- "$@"
watcher=""
players=()
cleanup() {
  [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
  [ ${#players[@]} = 0 ] || kill "${players[@]}" 2>/dev/null || true
}
# SIGTERM closes the windows within 2 s; the process then writes what was asked and ends, cleanly
# (status 0: nothing left unwritten), well inside the end's 10 s budget, which only a wait on the
# disk would use up.
terminate() { # which launch
  local took
  term_and_window_goes "$1"
  wait "$pid" || fail "exit status $? after SIGTERM ($1)"
  pid=""
  took=$(($(now_ms) - term_start))
  echo "SIGTERM to exit ($1): $took ms"
  [ "$took" -lt 10000 ] || fail "SIGTERM took $took ms to end the application ($1)"
}

unlock_keyring
store_recording_key

support="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
recordings="$support/Recordings"
mkdir -p "$recordings"
chmod -R 700 "$XDG_DATA_HOME"
ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 \
  -ac 1 -c:a aac -b:a 32k "$scratch/tone.m4a"
# Sealed in one go, as after an upgrade: all from the same minute.
/usr/bin/python3 - "$recordings" "$count" "$key" "$scratch/tone.m4a" <<'EOF'
import base64, json, os, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
folder, count, key, tone = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4]
audio = open(tone, "rb").read()
aes = AESGCM(key)
for i in range(count):
    name = "combined-call-20250101-10%04d" % i
    nonce = os.urandom(12)
    header = json.dumps({
        "Version": 1, "Algorithm": "AES-256-GCM", "OriginalFileName": name + ".m4a",
        "ContentType": "audio/mp4", "CreatedUtc": "2025-01-01T10:00:%02dZ" % (i % 60),
        "NonceBase64Url": base64.urlsafe_b64encode(nonce).decode().rstrip("="),
    }).encode()
    aad = b"BCLOCAL1\n" + struct.pack("<I", len(header)) + header
    with open(os.path.join(folder, name + ".bcrecording"), "wb") as out:
        out.write(aad + aes.encrypt(nonce, audio, aad))
EOF

fifos=("$recordings/combined-call-20250101-200000.bcrecording"
  "$recordings/combined-call-20250101-200001.m4a" "$recordings/combined-call-20250101-200002.wav")
mkfifo "${fifos[@]}"

# The listener is registered before the application starts, so that the application reports
# every change of its texts from its first moment.
/usr/bin/python3 "$here/watch_recordings_pane.py" "$support/transfer-state.json" "$count" \
  "$count" >"$scratch/heard" 2>&1 &
watcher=$!
for _ in $(seq 1 300); do grep -q '^listening' "$scratch/heard" && break; sleep 0.1; done
grep -q '^listening' "$scratch/heard" || fail "the listener did not start: $(cat "$scratch/heard")"
# Every file of the recordings folder takes 250 ms to open (a minute for the headers alone, on
# eight workers) until the listener has heard the pane say how many are listed so far: then the
# disk is quick again.
recovered="$scratch/disk-recovered"
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LD_PRELOAD="$BV_SLOW_DISK_SHIM" \
  VELL_SLOW_FOLDER="$recordings" VELL_SLOW_MS=250 VELL_SLOW_UNTIL="$recovered" "$app" &
pid=$!
heard_loading() { grep -q '^loading' "$scratch/heard" || ! kill -0 "$watcher"; }
wait_for heard_loading || true  # the listener says what it heard
touch "$recovered"
wait "$watcher" || fail "the recordings pane, heard while the library was listed: $(cat "$scratch/heard")"
watcher=""
tail -n 1 "$scratch/heard"

# A recording, a second or two long, of a tone played into the microphone and the computer audio.
ffmpeg -v error -nostdin -f lavfi -i sine=frequency=660:sample_rate=48000:duration=60 \
  -ac 1 "$scratch/sound.wav"
for sink in micfeed speakers; do
  paplay --latency-msec=100 -d "$sink" "$scratch/sound.wav" &
  players+=($!)
done
# Both tracks hold a second of sound (48 kHz float samples, at least one channel).
recorded_a_second() {
  local folder
  for folder in "$recordings"/.capture-*; do
    [ "$(stat -c %s "$folder/mic.pcm")" -ge 192000 ] &&
      [ "$(stat -c %s "$folder/application.pcm")" -ge 192000 ] && return 0
  done
  return 1
}
made() { # the recording made now: the one file not of the library's fixtures
  local name
  for name in "$recordings"/*; do
    case "${name##*/}" in combined-call-20250101-*) continue ;; esac
    echo "$name"
  done
}
# Sealed, as the keyring holds a key: the plain file and the capture folder are gone.
saved() {
  [ "$(made | wc -l)" = 1 ] && [[ $(made) == *.bcrecording ]] &&
    ! compgen -G "$recordings/.capture-*" >/dev/null
}
/usr/bin/python3 "$here/drive_window.py" "$pid" "press:Start recording" "shows:Stop recording" \
  >"$scratch/drive" 2>&1 || fail "Record: $(cat "$scratch/drive")"
wait_for recorded_a_second || fail "not recording: $(ls -lA "$recordings"/.capture-* 2>&1 | head -20)"
/usr/bin/python3 "$here/drive_window.py" "$pid" "press:Stop recording" "shows:$((count + 1))" \
  >"$scratch/drive" 2>&1 || fail "Stop: $(cat "$scratch/drive")"
wait_for saved || fail "not saved: $(made; ls -d "$recordings"/.capture-* 2>/dev/null)"
kill "${players[@]}" 2>/dev/null || true
wait "${players[@]}" 2>/dev/null || true
players=()
recording=$(made)
# Opened with the keyring's key, it holds a second or more of audio.
/usr/bin/python3 - "$recording" "$key" "$scratch/made.m4a" <<'EOF' || fail "$recording cannot be opened"
import base64, json, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = open(sys.argv[1], "rb").read()
assert data[:9] == b"BCLOCAL1\n"
length = struct.unpack("<I", data[9:13])[0]
header = json.loads(data[13:13 + length])
nonce = base64.urlsafe_b64decode(header["NonceBase64Url"] + "==")
audio = AESGCM(sys.argv[2].encode()).decrypt(nonce, data[13 + length:], data[:13 + length])
open(sys.argv[3], "wb").write(audio)
EOF
seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$scratch/made.m4a")
awk -v s="$seconds" 'BEGIN { exit !(s >= 0.9) }' || fail "the recording lasts $seconds s"
echo "recorded ${recording##*/}: $seconds s"

terminate "first launch"
for fifo in "${fifos[@]}"; do [ -p "$fifo" ] || fail "$fifo was touched"; done

# The next launch shows a window of its own, and lists the new recording.
shows_or_ended() { window_of "$pid" || ! kill -0 "$pid"; }
# What a launch without a window was doing, to tell the causes apart: the window manager gone
# (its windows are then never listed), a window of the process shown but never managed, the
# accessibility bus not answering (Qt connects to it from the first widget it builds, before any
# window, and waits) or its registry (Qt registers with it once the window is up, waiting up to
# 25 s on each call), or the single-instance lock or socket still held by someone.
why_no_window() { # pid
  local p=$1 check id ids a11y registry lock
  check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -o '0x[0-9a-f]*' || true)
  if [ -n "$check" ] && xwininfo -id "$check" >/dev/null 2>&1; then
    echo "window manager: running"
  else
    echo "window manager: gone; it said: $(tail -c 1000 "${WITH_DISPLAY_WM_LOG:-/dev/null}" 2>&1)"
  fi
  echo "windows of process $p (a managed one is listed in _NET_CLIENT_LIST):"
  ids=$(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*' || true)
  for id in $(xwininfo -root -tree 2>/dev/null | grep -o '^ *0x[0-9a-f]*'); do
    [ "$(xprop -id "$id" _NET_WM_PID 2>/dev/null | sed -n 's/^.* = \([0-9]*\)$/\1/p')" = "$p" ] ||
      continue
    echo "  $id $(xwininfo -id "$id" 2>/dev/null | grep -E 'Map State|xwininfo:' | tr -s ' \n' ' ')" \
      "$(grep -qx "$id" <<<"$ids" && echo managed || echo unmanaged)"
  done
  echo "process: $(grep -E '^(State|Threads):' "/proc/$p/status" 2>/dev/null | tr -s '\t\n' '  ')"
  a11y=$(timeout 5 dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress 2>&1 | tr -d ' ' || true)
  echo "accessibility bus: ${a11y:-no answer within 5 s}"
  if [[ $a11y == unix:* ]]; then
    # A launch connects to this bus while it builds its first window, waiting until it answers.
    timeout 5 dbus-send --bus="$a11y" --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1 &&
      echo "accessibility bus daemon: answers" ||
      echo "accessibility bus daemon: no answer within 5 s"
    registry=$(timeout 5 dbus-send --bus="$a11y" --print-reply=literal \
      --dest=org.a11y.atspi.Registry /org/a11y/atspi/registry \
      org.a11y.atspi.Registry.GetRegisteredEvents 2>&1 | head -c 300 || true)
    echo "accessibility registry: ${registry:-no answer within 5 s}"
  fi
  lock=$(compgen -G "$XDG_RUNTIME_DIR/*.instance.lock" || true)
  echo "single-instance files: $(ls -l "$XDG_RUNTIME_DIR" 2>&1 | grep instance | tr -s '\n' ';')"
  [ -z "$lock" ] || echo "lock holders: $(lsof -t "$lock" 2>/dev/null | tr '\n' ' ')"
  if command -v gdb >/dev/null; then
    echo "threads (innermost call first):"
    timeout 60 gdb -batch -p "$p" -ex "thread apply all bt 16" 2>/dev/null | awk '
      /^Thread/ { printf "%s\n ", $0 }
      /^#/ { f = $0; sub(/^#[0-9]+ +(0x[0-9a-f]+ in )?/, "", f); sub(/ .*/, "", f); printf " %s", f }
      /^$/ { print "" }'
  fi
}
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$app" &
pid=$!
launched=$SECONDS
wait_for shows_or_ended || true  # told apart below
kill -0 "$pid" 2>/dev/null || fail "the next launch ended without a window of its own"
window_of "$pid" || fail "the next launch shows no window: $(why_no_window "$pid" 2>&1)"
echo "the next launch's window listed after $((SECONDS - launched)) s"
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$((count + 1))" >"$scratch/drive" 2>&1 ||
  fail "the next launch: $(cat "$scratch/drive")"
terminate "next launch"
for fifo in "${fifos[@]}"; do [ -p "$fifo" ] || fail "$fifo was touched"; done

# A launch on a stalled disk (no file of the recordings folder opens in this run): SIGTERM ends
# it while its workers wait on the disk (they only read: nothing waits for them), and the ledger keeps every recording with
# its length.
waiting="$scratch/disk-waited"
QT_QPA_PLATFORM=xcb LD_PRELOAD="$BV_SLOW_DISK_SHIM" VELL_SLOW_FOLDER="$recordings" \
  VELL_SLOW_MS=3600000 VELL_SLOW_WAITING="$waiting" "$app" &
pid=$!
stalled_or_ended() { { window_of "$pid" && [ -e "$waiting" ]; } || ! kill -0 "$pid"; }
wait_for stalled_or_ended || true  # told apart below
kill -0 "$pid" 2>/dev/null || fail "the launch on a stalled disk ended by itself"
window_of "$pid" || fail "the launch on a stalled disk shows no window: $(why_no_window "$pid" 2>&1)"
[ -e "$waiting" ] || fail "no worker waited on the stalled disk"
terminate "stalled disk"
/usr/bin/python3 - "$support/transfer-state.json" "$((count + 1))" <<'EOF' ||
import json, sys
recordings = json.load(open(sys.argv[1]))["recordings"]
sys.exit(sum("duration" in entry for entry in recordings.values()) != int(sys.argv[2]))
EOF
  fail "the ledger lost recordings or lengths on the stalled disk"
echo "large library listed, recorded, relaunched and ended on a stalled disk: ok"
