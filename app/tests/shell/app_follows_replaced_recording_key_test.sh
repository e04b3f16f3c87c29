#!/usr/bin/env bash
# Another program stores a different key in the recording key's place while the application runs
# (secret-tool store, as a restored keyring would): the running application follows it at once.
# The new key's fingerprint is kept in replaced-recording-key with the recording sealed with the
# key held before, the user is told, a recording sealed after the change opens with the new key,
# and the record still names the earlier recording at the next start. A value that is no key
# over the item is told at once, and the key held goes back once it is removed. Run by
# scripts/with-display.
#   app_follows_replaced_recording_key_test.sh <application>
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon secret-tool ffmpeg xwininfo sha256sum
need_python pyatspi cryptography
scratch_session -- "$@"
export QT_QPA_PLATFORM=xcb
unlock_keyring
service=com.morvane.brindlecast.vezare.recordings
data="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
recordings="$data/Recordings"
record="$data/replaced-recording-key"
told="The keyring now holds a different recording key, so recordings are encrypted with it from now on. Recordings encrypted before can’t be opened without the earlier key: if the earlier keyring is still somewhere, put it back with your desktop's passwords and keys app to open them."

not_a_key="The keyring holds an item for the recording key that is not a key, so recordings stay unencrypted until it is removed. Remove the item “Not a key” with your desktop's passwords and keys app; recordings are encrypted as soon as it is gone. Remove it before you quit: the recording key this run holds is then stored back, and every recording can still be opened."

main_window() { xwininfo -root -tree | grep -q '"Brindlecast Vezare"'; }
stored_key() { secret-tool lookup service "$service" account sus-l2 | base64 -w0; }
key_is() { [ "$(stored_key)" = "$1" ]; }
fingerprint() { # base64 of the key
  { printf 'Brindlecast Vezare recording key fingerprint\n'; printf '%s' "$1" | base64 -d; } |
    sha256sum | cut -d' ' -f1
}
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
sealed() { [ -s "$recordings/combined-call-$1.bcrecording" ] && [ ! -e "$recordings/.capture-$1" ] &&
  [ ! -e "$recordings/combined-call-$1.m4a" ]; }
record_names() { # fingerprint name... : the record names that key, then exactly those recordings
  [ -f "$record" ] && [ "$(sed -n 1p "$record")" = "$1" ] && shift &&
    [ "$(sed 1d "$record" | sort | tr '\n' ' ')" = "$(printf '%s\n' "$@" | sort | tr '\n' ' ')" ]
}
# Whether the container opens with the key (base64), as the application's container is laid out.
opens_with() { # file key
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import base64, json, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = open(sys.argv[1], "rb").read()
n = struct.unpack("<I", data[9:13])[0]
header = json.loads(data[13:13 + n])
nonce = base64.urlsafe_b64decode(header["NonceBase64Url"] + "==")
try:
    AESGCM(base64.b64decode(sys.argv[2])).decrypt(nonce, data[13 + n:], data[:13 + n])
except Exception:
    sys.exit(1)
EOF
}

capture 20250101-100000
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$app" >"$scratch/log" 2>&1 &
pid=$!
wait_for main_window || fail "no main window"
wait_for sealed 20250101-100000 || fail "not sealed: $(ls -A "$recordings")"
held=$(stored_key)
[ -n "$held" ] || fail "no key in the keyring"
opens_with "$recordings/combined-call-20250101-100000.bcrecording" "$held" ||
  fail "the first recording does not open with the key held"

# A plain recording waits in the folder (as one kept plain would); then another program stores
# another 32-byte key in the item's place.
ffmpeg -v error -f lavfi -i sine=frequency=500:sample_rate=48000:duration=1 -c:a aac \
  "$recordings/combined-call-20250102-100000.m4a"
other=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
printf '%s' "$other" | secret-tool store --label="Recordings key" service "$service" account sus-l2
other=$(stored_key)
[ "$other" != "$held" ] || fail "the keyring still holds the key held"
wait_for record_names "$(fingerprint "$other")" combined-call-20250101-100000.bcrecording ||
  fail "the change was not kept: $(cat "$record" 2>/dev/null || echo none)"
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the change was not told: $(cat "$scratch/drive")"
wait_for sealed 20250102-100000 || fail "the plain recording was not sealed: $(ls -A "$recordings")"
opens_with "$recordings/combined-call-20250102-100000.bcrecording" "$other" ||
  fail "the recording sealed after the change does not open with the keyring's key"
[ "$(stored_key)" = "$other" ] || fail "the keyring's key was replaced"
record_names "$(fingerprint "$other")" combined-call-20250101-100000.bcrecording ||
  fail "the recording sealed after the change is kept as lost: $(cat "$record")"

# A value that is no key over the item: told at once; removed as told, the key held goes back.
# (The notice read is dismissed first, so the next one is read alone.)
/usr/bin/python3 "$here/drive_window.py" "$pid" "press:Dismiss" "gone:$told" >"$scratch/drive" 2>&1 ||
  fail "the notice read was not dismissed: $(cat "$scratch/drive")"
printf '%s' "0123456789" | secret-tool store --label="Not a key" service "$service" account sus-l2
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$not_a_key" >"$scratch/drive" 2>&1 ||
  fail "the value that is no key was not told: $(cat "$scratch/drive")"
secret-tool clear service "$service" account sus-l2
wait_for key_is "$other" || fail "the key held was not stored back (keyring: '$(stored_key)')"
term_and_window_goes
wait "$pid" || fail "exit status $? after SIGTERM"
pid=""

# The next start keeps the key and the record as they are.
"$app" >>"$scratch/log" 2>&1 &
pid=$!
wait_for main_window || fail "no main window at the next start"
[ "$(stored_key)" = "$other" ] || fail "the next start holds another key"
record_names "$(fingerprint "$other")" combined-call-20250101-100000.bcrecording ||
  fail "the record changed at the next start: $(cat "$record")"
term_and_window_goes
wait "$pid" || fail "exit status $? after SIGTERM"
pid=""
echo "another key in the keyring followed, kept and told: ok"
