#!/usr/bin/env bash
# The application started with a few thousand sealed recordings and no ledger (a lost ledger, or
# a first start after an upgrade): while it lists them, its recordings pane says that it is
# loading, with how many so far, and never that there are no recordings, and in the end the
# ledger holds every recording with its length. Beside them FIFOs bear recordings' names (as a
# file on a stalled network share would answer): the application never waits on them, lists
# them or touches them, and SIGTERM ends it within 2 s. Read as a screen
# reader reads the window (AT-SPI), on a private session bus with a keyring of its own. Run by
# scripts/with-display.
#   app_lists_large_library_test.sh <application> [count]
set -euo pipefail
app=$1
count=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-run-session gnome-keyring-daemon secret-tool ffmpeg; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 0; }
done
/usr/bin/python3 -c "import pyatspi, cryptography" 2>/dev/null ||
  { echo "SKIP: python3-pyatspi or python3-cryptography is missing"; exit 0; }

if [ -z "${BV_LARGE_LIBRARY_SCRATCH:-}" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/config" "$scratch/data" "$scratch/run" "$scratch/cache"
  chmod 700 "$scratch/run"
  # Its own bus, keyring and accessibility bus: the recording key set here is no other test's.
  BV_LARGE_LIBRARY_SCRATCH=$scratch HOME=$scratch XDG_CONFIG_HOME=$scratch/config \
    XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run XDG_CACHE_HOME=$scratch/cache \
    dbus-run-session -- "$0" "$@"
  exit $?
fi
scratch=$BV_LARGE_LIBRARY_SCRATCH
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf '%s' "throw-away" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
key=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
printf '%s' "$key" | secret-tool store --label="Recordings key" \
  service com.morvane.brindlecast.vezare.recordings account sus-l2 ||
  fail "could not store the recording key"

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
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$app" &
pid=$!
wait "$watcher" || fail "the recordings pane, heard while the library was listed: $(cat "$scratch/heard")"
tail -n 1 "$scratch/heard"
start=$(date +%s%N)
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after SIGTERM"
pid=""
took=$((($(date +%s%N) - start) / 1000000))
[ "$took" -lt 2000 ] || fail "SIGTERM took $took ms to end the application"
for fifo in "${fifos[@]}"; do [ -p "$fifo" ] || fail "$fifo was touched"; done
echo "large library listed: ok"
