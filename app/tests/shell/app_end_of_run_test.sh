#!/usr/bin/env bash
# What the application was asked to write reaches the disk, through the real application:
#  - a slow disk (the slow-disk shim in BV_SLOW_DISK_SHIM): a save of the ledger that takes 3 s
#    when SIGTERM comes, and a ledger still being read at SIGTERM with a recording's entry queued
#    behind it, are both written before the process ends with status 0, the window gone at once;
#    a disk slower than the end-of-run budget (10 s) ends the process at the budget with status 3
#    and one line naming the ledger;
#  - temporaries that earlier writes cut short left in the application's folders (marked as ours),
#    the journals' folders among them, are removed at start; one another run's writer still
#    holds, and look-alikes of other programs, stay, and nothing else there is touched;
#  - a full disk (a 4 MiB tmpfs over the data folder, in a private mount namespace): the failed
#    save is told once in the user's words, and the ledger is written once space returns, while
#    the application runs; so are raw tracks that did not fit (as at a Stop), soon after;
#  - a disk where each stat, listing and deletion in the recordings folder takes 100 ms: the
#    window answers throughout while the recordings are listed and sealed;
#  - a deletion on a full disk still unwritten to the ledger when SIGTERM's budget runs out: kept
#    in the runtime folder's journal and carried to the next start, which tells it; a quit on a
#    full disk waits for space and writes the ledger once it comes;
#  - a deletion on a full disk, told as waiting for free space, then a kill (SIGKILL): the next
#    start, with space again, makes it and tells it (full-disk-kill-keeps-journal);
#  - a deletion with the data, runtime and state folders all full, then SIGTERM: status 3 and one
#    line that names the change that could not be kept once (full-disk-journal-lost).
#  - a launch while such a quit still writes: it waits for that run to end and becomes the
#    instance with its window, never saying that the ending run does not respond.
# The recording whose entry is written is one the application recovers at start from raw tracks.
# On a private session bus with a keyring of its own. Run by scripts/with-display.
#   app_end_of_run_test.sh <application>
# BV_END_OF_RUN_ONLY="quit-while-ledger-read full-disk-save-retried" runs only the sections so
# named (each below, named for what it checks).
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon secret-tool xprop
need_python pyatspi cryptography
# A sanitizer build cannot load the shim (its runtime must come first): the build gives none.
[ -n "${BV_SLOW_DISK_SHIM:-}" ] || { echo "SKIP: no slow-disk shim in this build"; exit 0; }

# A mount namespace of its own where one can be had, for the small full disk.
scratch_session --private-mounts -- "$@"
fail_shows_lines=all
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  mountpoint -q "$XDG_DATA_HOME/com.morvane.brindlecast.vezare/Recordings" 2>/dev/null &&
    umount "$XDG_DATA_HOME/com.morvane.brindlecast.vezare/Recordings" 2>/dev/null || true
  mountpoint -q "$XDG_DATA_HOME/com.morvane.brindlecast.vezare" 2>/dev/null &&
    umount "$XDG_DATA_HOME/com.morvane.brindlecast.vezare" 2>/dev/null || true
}
sections "${BV_END_OF_RUN_ONLY:-}" slow-save-and-sweep quit-while-ledger-read \
  disk-slower-than-budget window-answers-on-slow-folder full-disk-save-retried \
  full-disk-tracks-kept full-disk-quit-keeps-journal full-disk-kill-keeps-journal \
  full-disk-journal-lost full-disk-launch-while-ending

unlock_keyring
store_recording_key

support="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
config="$XDG_CONFIG_HOME/com.morvane.brindlecast.vezare"
recordings="$support/Recordings"
ledger="$support/transfer-state.json"
stamp=20250101-100000
recovered="$recordings/combined-call-$stamp.bcrecording"

fresh_folders() {
  rm -rf "$support" "$config"
  mkdir -p "$recordings" "$config"
  chmod -R 700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
}
# The raw tracks a crash left: a second of sound in each, as the recorder writes them (48 kHz
# float samples). The application finishes them at start and lists the recording.
raw_tracks() {
  local folder="$recordings/.capture-$stamp"
  mkdir -m 700 "$folder"
  /usr/bin/python3 - "$folder" <<'EOF'
import math, struct, sys
for name, freq in (("mic.pcm", 440), ("application.pcm", 660)):
    with open(sys.argv[1] + "/" + name, "wb") as out:
        out.write(b"".join(struct.pack("<f", 0.2 * math.sin(2 * math.pi * freq * i / 48000))
                           for i in range(48000)))
EOF
}
recovery_done() { [ -e "$recovered" ] && ! [ -e "$recordings/.capture-$stamp" ]; }
# The ledger holds an entry for the recovered recording.
ledger_lists() {
  /usr/bin/python3 - "$ledger" "${1:-${recovered##*/}}" <<'EOF'
import json, sys
sys.exit(sys.argv[2] not in json.load(open(sys.argv[1]))["recordings"])
EOF
}
launch() { # environment... — the application with the slow-disk shim and the given settings
  env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LD_PRELOAD="$BV_SLOW_DISK_SHIM" \
    "$@" "$app" >"$scratch/log" 2>&1 &
  pid=$!
}
# SIGTERM: the window goes within 2 s; then the process ends. Sets `status` and `took` (ms).
terminate() {
  term_and_window_goes
  status=0
  wait "$pid" || status=$?
  pid=""
  took=$(($(now_ms) - term_start))
}

if section slow-save-and-sweep; then
# A save of the ledger that takes 3 s (its temporary file opens slowly) when SIGTERM comes:
# written, status 0. Beside it, temporaries an earlier run's cut writes left, and files that only
# look like them.
fresh_folders
raw_tracks
# Ours are marked as our writers mark them; an earlier version's seal is known by its content.
uuid=E621E1F8-C36C-495A-93FC-0C247A3E6E5F
journals=("$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare"
  "$HOME/.local/state/com.morvane.brindlecast.vezare")
mkdir -p -m 700 "${journals[@]}"
marked=("$support/.address-book.json.0123456789abcdef.tmp"
  "$config/.settings.conf.fedcba9876543210.tmp"
  "$recordings/.combined-call-20240101-090000.bcrecording.0123456789abcdef.tmp"
  "${journals[0]}/.transfer-state.journal.0123456789abcdef.tmp"
  "${journals[1]}/.settings.journal.fedcba9876543210.tmp")
earlier_seal="$recordings/.combined-call-20240101-080000.bcrecording.$uuid.tmp"
left=("${marked[@]}" "$earlier_seal")
# Shaped as ours, but another program's (unmarked, not a container).
kept=("$support/.transfer-state.json.0123.tmp" "$support/notes.tmp" "$recordings/.x.tmp"
  "$config/.settings.conf.FEDCBA9876543210.tmp" "$recordings/combined-call-keep.bcrecording.tmp"
  "$config/.settings.conf.0123456789abcdef.tmp" "$recordings/.x.bcrecording.$uuid.tmp")
# Ours, but its writer (another run's seal) still holds it.
held="$recordings/.combined-call-20240101-070000.bcrecording.fedcba9876543210.tmp"
for file in "${left[@]}" "${kept[@]}" "$held"; do head -c 4096 /dev/urandom >"$file"; done
{ printf 'BCLOCAL1\n'; head -c 4096 /dev/urandom; } >"$earlier_seal"
/usr/bin/python3 -c '
import os, sys
for path in sys.argv[1:]: os.setxattr(path, "user.brindlecast-vezare.temporary", b"1")' \
  "${marked[@]}" "$held"
touch -d '1 hour ago' "${left[@]}" "${kept[@]}" "$held"
/usr/bin/python3 -c '
import fcntl, signal, sys
f = open(sys.argv[1])
fcntl.flock(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
signal.pause()' "$held" "$scratch/held" &
holder=$!
wait_for test -e "$scratch/held" || fail "no writer holds $held"
launch VELL_SLOW_PREFIX="$support/.transfer-state.json" VELL_SLOW_MS=3000 \
  VELL_SLOW_WAITING="$scratch/saving"
wait_for test -e "$scratch/saving" || fail "no save of the ledger began"
recovery_done || fail "the ledger was saved before the recording was recovered"
terminate
echo "SIGTERM during a 3 s save: ended in $took ms, status $status"
[ "$status" = 0 ] || fail "exit status $status after a slow save"
ledger_lists || fail "the ledger saved at SIGTERM lost the recovered recording: $(cat "$ledger" 2>&1)"
for file in "${left[@]}"; do [ ! -e "$file" ] || fail "$file was left"; done
for file in "${kept[@]}"; do [ -e "$file" ] || fail "$file, not a temporary of ours, was removed"; done
[ -e "$held" ] || fail "$held, held by its writer, was removed"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=""
fi

if section quit-while-ledger-read; then
# A ledger still being read (its file opens in 8 s) when SIGTERM comes, with the recovered
# recording's entry waiting for it: read, changed and written, status 0.
fresh_folders
printf '{\n  "recordings" : {\n\n  },\n  "version" : 1\n}' >"$ledger"
raw_tracks
launched=$(now_ms)
launch VELL_SLOW_PREFIX="$ledger" VELL_SLOW_MS=8000 VELL_SLOW_WAITING="$scratch/reading"
wait_for recovery_done || fail "the recording was not recovered"
[ -e "$scratch/reading" ] || fail "the ledger was not read from the slow disk"
[ $(($(now_ms) - launched)) -lt 7000 ] || fail "recovered only after the ledger was read"
terminate
echo "SIGTERM while the ledger is read: ended in $took ms, status $status"
[ "$status" = 0 ] || fail "exit status $status while the ledger was read"
ledger_lists || fail "the change waiting for the ledger was lost: $(cat "$ledger" 2>&1)"
fi

if section disk-slower-than-budget; then
# A disk slower than the budget (the ledger's save would take a minute): the process ends at
# the budget, with status 3 and one line naming the ledger.
fresh_folders
raw_tracks
launch VELL_SLOW_PREFIX="$support/.transfer-state.json" VELL_SLOW_MS=60000 \
  VELL_SLOW_WAITING="$scratch/hung"
wait_for test -e "$scratch/hung" || fail "no save of the ledger began on the hung disk"
terminate
echo "SIGTERM during a hung save: ended in $took ms, status $status"
[ "$status" = 3 ] || fail "exit status $status on a hung disk"
[ "$took" -ge 9500 ] && [ "$took" -lt 20000 ] || fail "ended $took ms after SIGTERM, not at the budget"
[ "$(grep -c 'not written:.*the delivery ledger' "$scratch/log")" = 1 ] ||
  fail "no one line naming the ledger"
grep 'not written:' "$scratch/log"
fi

if section window-answers-on-slow-folder; then
# A disk where each stat, listing, entry of a listing and deletion in the recordings folder
# takes 100 ms, while the application lists 10 sealed recordings and seals and lists 10 plain
# ones an earlier run left: the window's thread makes none of those calls and answers all along
# (the sealing pass's listing of the folder on it held it for 4.6 s), and the 20 recordings show.
fresh_folders
/usr/bin/python3 - "$recordings" "$key" <<'EOF'
import base64, json, os, struct, sys, wave
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
folder, key = sys.argv[1], sys.argv[2].encode()
for i in range(10):
    name = "combined-call-20250103-10%04d" % i
    nonce = os.urandom(12)
    header = json.dumps({
        "Version": 1, "Algorithm": "AES-256-GCM", "OriginalFileName": name + ".m4a",
        "ContentType": "audio/mp4", "CreatedUtc": "2025-01-03T10:00:%02dZ" % i,
        "NonceBase64Url": base64.urlsafe_b64encode(nonce).decode().rstrip("="),
    }).encode()
    aad = b"BCLOCAL1\n" + struct.pack("<I", len(header)) + header
    with open(os.path.join(folder, name + ".bcrecording"), "wb") as out:
        out.write(aad + AESGCM(key).encrypt(nonce, os.urandom(2000), aad))
    with wave.open(os.path.join(folder, "combined-call-20250104-10%04d.wav" % i), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(8000)
        out.writeframes(b"\0\0" * 4000)
EOF
launch VELL_SLOW_PREFIX="$recordings" VELL_SLOW_MS=100 VELL_SLOW_CALLS=stat,list,readdir,unlink \
  VELL_SLOW_MAIN_CALLS="$scratch/main-calls"
/usr/bin/python3 "$here/watch_window_answers.py" "$pid" 20 "$recordings" 20 >"$scratch/answers" \
  2>&1 || fail "the recordings on a slow disk: $(cat "$scratch/answers")"
longest=$(sed -n 's/^answers [0-9]* longest \([0-9]*\)$/\1/p' "$scratch/answers")
echo "the window on a slow disk: $(cat "$scratch/answers") ms"
# None of the slow calls is made on the window's thread: that count is the check. How late an
# answer from outside comes is printed, not judged: on a loaded machine it is late for reasons of
# its own (up to 2.8 s seen with no slow call on the window's thread), close to the 4.6 s the
# sealing pass's listing held the window for.
[ ! -e "$scratch/main-calls" ] ||
  fail "$(wc -l <"$scratch/main-calls") slow calls on the window's thread"
[ -n "$longest" ] || fail "the window was never asked on a slow disk: $(cat "$scratch/answers")"
terminate
[ "$status" = 0 ] || fail "exit status $status after listing on a slow disk"
fi

journal="$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare/transfer-state.journal"
# A sealed recording of half a second of silence, whole (a damaged one cannot be selected).
sealed_recording() { # file
  /usr/bin/python3 - "$1" "$key" <<'EOF'
import base64, io, json, os, struct, sys, wave
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
sound = io.BytesIO()
with wave.open(sound, "wb") as out:
    out.setnchannels(1)
    out.setsampwidth(2)
    out.setframerate(8000)
    out.writeframes(b"\0\0" * 4000)
nonce = os.urandom(12)
name = os.path.basename(sys.argv[1])
header = json.dumps({
    "Version": 1, "Algorithm": "AES-256-GCM",
    "OriginalFileName": name.replace(".bcrecording", ".wav"), "ContentType": "audio/wav",
    "CreatedUtc": "2025-01-02T10:00:00Z",
    "NonceBase64Url": base64.urlsafe_b64encode(nonce).decode().rstrip("="),
}).encode()
aad = b"BCLOCAL1\n" + struct.pack("<I", len(header)) + header
with open(sys.argv[1], "wb") as out:
    out.write(aad + AESGCM(sys.argv[2].encode()).encrypt(nonce, sound.getvalue(), aad))
EOF
}
title_of() { # name — the title the ledger holds for it, "absent" without an entry
  /usr/bin/python3 - "$ledger" "$1" <<'EOF'
import json, sys
entry = json.load(open(sys.argv[1]))["recordings"].get(sys.argv[2])
print("absent" if entry is None else entry.get("title"))
EOF
}
titled_ledger() { # name title
  printf '{"recordings" : {"%s" : {"status" : "waiting", "title" : "%s"}}, "version" : 1}' \
    "$1" "$2" >"$ledger"
}
delete_the_one() { # the one recording listed, through the window
  # Select all takes only recordings whose delivery is known: pressed again until the ledger is.
  local tries=0
  until BV_DRIVE_DEADLINE_S=3 /usr/bin/python3 "$here/drive_window.py" "$pid" "shows:1 selected" \
    >/dev/null 2>&1; do
    [ $((tries += 1)) -le 20 ] || fail "the recording could not be selected"
    /usr/bin/python3 "$here/drive_window.py" "$pid" "press:Select all" >"$scratch/drive" 2>&1 ||
      fail "no Select all: $(cat "$scratch/drive")"
  done
  /usr/bin/python3 "$here/drive_window.py" "$pid" "press:Delete recording" "press:Delete" "$@" \
    >"$scratch/drive" 2>&1 || fail "could not delete the recording: $(cat "$scratch/drive")"
}
# What a check of the journal found, for its failure: the journal's bytes and the ledger's.
journal_and_ledger() {
  echo "journal ($(stat -c '%y, %s bytes' "$journal" 2>&1)):"
  cat -v "$journal" 2>&1
  echo
  echo "ledger ($(stat -c '%y' "$ledger" 2>&1)):"
  cat "$ledger" 2>&1
}
# The journal is dated (touch) before the start that applies it, which says when it was written.
carried_told() { # what
  echo "Changes to your recordings that the app could not save on Mar 5, 2025, 2:05"$'\xe2\x80\xaf'"PM were kept in $journal and are applied now ($1)."
}

# The data folder on a 4 MiB disk of its own, for the full-disk sections.
full_disk=""
if section full-disk-save-retried || section full-disk-tracks-kept ||
  section full-disk-quit-keeps-journal || section full-disk-kill-keeps-journal ||
  section full-disk-journal-lost || section full-disk-launch-while-ending; then
  fresh_folders
  rm -rf "$support"
  mkdir -p "$support"
  if mount -t tmpfs -o size=4m,mode=0700 tmpfs "$support" 2>/dev/null; then
    full_disk=yes
  else
    echo "SKIP (full disk only): no tmpfs mount here"
  fi
fi

if section full-disk-save-retried && [ -n "$full_disk" ]; then
# The data folder's disk is full: the save that fails is told once, and the ledger is written
# once space returns, while the application runs.
mkdir -m 700 "$recordings"
# A sealed recording the ledger does not know yet: the application gives it a title and saves.
sealed="combined-call-20250102-100000.bcrecording"
/usr/bin/python3 - "$recordings/$sealed" "$key" <<'EOF'
import base64, json, os, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
nonce = os.urandom(12)
header = json.dumps({
    "Version": 1, "Algorithm": "AES-256-GCM",
    "OriginalFileName": "combined-call-20250102-100000.m4a", "ContentType": "audio/mp4",
    "CreatedUtc": "2025-01-02T10:00:00Z",
    "NonceBase64Url": base64.urlsafe_b64encode(nonce).decode().rstrip("="),
}).encode()
aad = b"BCLOCAL1\n" + struct.pack("<I", len(header)) + header
with open(sys.argv[1], "wb") as out:
    out.write(aad + AESGCM(sys.argv[2].encode()).encrypt(nonce, os.urandom(2000), aad))
EOF
head -c 8000000 /dev/zero >"$support/filler" 2>/dev/null || true  # fills the disk
launch VELL_SLOW_PREFIX=/nonexistent/ VELL_SLOW_MS=0
told="Changes to your recordings could not be saved: the disk holding $support is full. They will be saved when there is enough free space."
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the failed save was not told: $(cat "$scratch/drive")"
[ ! -e "$ledger" ] || fail "a ledger was written on a full disk"
rm "$support/filler"
wait_for ledger_lists "$sealed" || fail "the ledger was not written once space returned"
terminate
[ "$status" = 0 ] || fail "exit status $status after space returned"
fi

if section full-disk-tracks-kept && [ -n "$full_disk" ]; then
# Raw tracks that do not fit on the full disk (as a Stop on a full disk keeps them): kept, and
# saved as a recording soon after space returns, while the application runs.
find "$support" -mindepth 1 -delete
mkdir -m 700 "$recordings"
raw_tracks
head -c 8000000 /dev/zero >"$support/filler" 2>/dev/null || true
launch VELL_SLOW_PREFIX=/nonexistent/ VELL_SLOW_MS=0
# The user was told that they wait for free space (the folder is marked so).
wait_for test -e "$recordings/.capture-$stamp/unrecovered" || fail "the raw tracks were not kept"
freed=$(now_ms)
rm "$support/filler"
wait_for recovery_done || fail "the kept tracks were not saved once space returned"
# Soon after: the free space is watched, not only tried again every 30 s.
took=$(($(now_ms) - freed))
echo "tracks kept on a full disk: saved $took ms after space returned"
[ "$took" -lt 15000 ] || fail "the kept tracks were saved only $took ms after space returned"
wait_for ledger_lists || fail "the recording saved once space returned is not in the ledger"
terminate
[ "$status" = 0 ] || fail "exit status $status after the tracks were saved"
fi
named="combined-call-20250102-110000.bcrecording"
# The one recording deleted through the window on the full disk; the save of its deletion fails
# and is told. Takes the application's environment.
delete_while_full() { # environment...
  sealed_recording "$recordings/$named"
  titled_ledger "$named" "Titled call"
  head -c 8000000 /dev/zero >"$support/filler" 2>/dev/null || true
  launch VELL_SLOW_PREFIX=/nonexistent/ VELL_SLOW_MS=0 "$@"
  delete_the_one "shows:Changes to your recordings could not be saved: the disk holding $support is full. They will be saved when there is enough free space."
  wait_for test ! -e "$recordings/$named" || fail "the recording was not deleted on a full disk"
}
untitled() { [ "$(title_of "$named")" = absent ]; }
# An empty data folder on its full disk, the recordings on a disk of their own: deleting one
# must not make room for the ledger.
fresh_full_disk() {
  find "$support" -mindepth 1 -delete
  rm -rf "${journal%/*}"
  mkdir -m 700 "$recordings"
  mount -t tmpfs -o size=1m,mode=0700 tmpfs "$recordings" || fail "no tmpfs for the recordings"
}

if section full-disk-quit-keeps-journal && [ -n "$full_disk" ]; then
# A deletion on a full disk (its file goes, the ledger's save of it fails and is told), then
# SIGTERM while still full: the quit waits for space within its budget; none comes, so the
# ledger's change is kept in the runtime folder's journal and the run ends with status 3 and a
# line naming the ledger and where its changes are; the next start, with space again, writes it
# and says it was carried over. Then the same with space coming back 2 s after SIGTERM: the quit
# itself writes the ledger, status 0, no journal.
fresh_full_disk
delete_while_full
terminate
echo "SIGTERM on a full disk: ended in $took ms, status $status"
[ "$status" = 3 ] || fail "exit status $status with the ledger not written"
[ "$took" -ge 6000 ] || fail "ended $took ms after SIGTERM: the quit did not wait for space"
grep -qF "the delivery ledger ($ledger): No space left on device; its changes are kept in $journal for the next start" \
  "$scratch/log" || fail "no line naming the ledger and its journal"
[ "$(title_of "$named")" = "Titled call" ] || fail "the ledger changed on a full disk"
rm "$support/filler"
touch -d "2025-03-05 14:05" "$journal"
launch VELL_SLOW_PREFIX=/nonexistent/ VELL_SLOW_MS=0
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$(carried_told "1 deletion")" \
  >"$scratch/drive" 2>&1 || fail "the carried change was not told: $(cat "$scratch/drive")"
wait_for untitled || fail "the deleted recording's entry stayed: $(title_of "$named")"
wait_for test ! -e "$journal" || fail "the journal stayed once its edits were saved: $(journal_and_ledger)"
terminate
[ "$status" = 0 ] || fail "exit status $status after the carried change"

# Space comes back only once the quit is seen waiting for it: its own save of the ledger has
# failed (its temporary discarded) after SIGTERM.
tried="$scratch/ledger-save-tried"
delete_while_full VELL_SLOW_PREFIX="$support/.transfer-state.json." VELL_SLOW_MS=1 \
  VELL_SLOW_CALLS=unlink VELL_SLOW_WAITING="$tried"
rm -f "$tried"
term_and_window_goes
wait_for test -e "$tried" || fail "the quit never tried to write the ledger"
kill -0 "$pid" 2>/dev/null || fail "the quit ended without waiting for space"
echo "the quit's own save failed $(($(now_ms) - term_start)) ms after SIGTERM; space comes back"
rm "$support/filler"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status though space came back within the budget"
[ "$(title_of "$named")" = absent ] || fail "the quit did not write the ledger once space came back"
[ ! -e "$journal" ] || fail "a journal was left though the ledger was written"
echo "a quit on a full disk: waited for space and wrote the ledger"
umount "$recordings"
fi

if section full-disk-kill-keeps-journal && [ -n "$full_disk" ]; then
# Told that the deletion waits for free space, the user sees the application killed: the next
# start, with space again, still makes the change and tells it.
fresh_full_disk
delete_while_full
# The notice the deletion waits for may already be up for an earlier save that failed at the
# start (one with nothing to keep), so what says the deletion itself was refused and kept is its
# journal.
wait_for test -s "$journal" || fail "the deletion the full disk refused was not kept"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
[ "$(title_of "$named")" = "Titled call" ] || fail "the ledger changed on a full disk"
rm "$support/filler"
touch -d "2025-03-05 14:05" "$journal"
launch VELL_SLOW_PREFIX=/nonexistent/ VELL_SLOW_MS=0
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$(carried_told "1 deletion")" \
  >"$scratch/drive" 2>&1 || fail "the change before the kill was not told: $(cat "$scratch/drive")"
wait_for untitled || fail "the change before the kill was lost: $(title_of "$named")"
wait_for test ! -e "$journal" || fail "the journal stayed once its edits were saved: $(journal_and_ledger)"
terminate
[ "$status" = 0 ] || fail "exit status $status after the carried change"
echo "a kill after a save failed on a full disk: the change kept and made at the next start"
umount "$recordings"
fi

if section full-disk-journal-lost && [ -n "$full_disk" ]; then
# The runtime and state folders on the same full disk: the deletion can be kept nowhere, and the
# quit names it once.
fresh_full_disk
mkdir -m 700 "$support/run" "$support/run/com.morvane.brindlecast.vezare" "$support/state"
delete_while_full XDG_RUNTIME_DIR="$support/run" XDG_STATE_HOME="$support/state"
terminate
echo "SIGTERM with no room for the journal: status $status"
[ "$status" = 3 ] || fail "exit status $status with the ledger not written"
ended=$(grep '^brindlecast-vezare: ended' "$scratch/log" || true)
echo "$ended"
[ "$(echo "$ended" | wc -l)" = 1 ] || fail "not one line at the end"
[ "$(echo "$ended" | grep -o '1 change to your recordings: 1 deletion' | wc -l)" = 1 ] ||
  fail "the change that could not be kept was not named once"
umount "$recordings"
fi

if section full-disk-launch-while-ending && [ -n "$full_disk" ]; then
# A deletion on a full disk, then SIGTERM; the user starts the application again while the quit
# still waits for space (the window gone): that launch waits for the run to end (status 3, its
# change kept in the journal) and then is the instance, with its window, within the end's budget
# and a little more; it never says that the ending run does not respond.
find "$support" -mindepth 1 -delete
rm -rf "${journal%/*}"
mkdir -m 700 "$recordings"
mount -t tmpfs -o size=1m,mode=0700 tmpfs "$recordings" || fail "no tmpfs for the recordings"
named="combined-call-20250102-110000.bcrecording"
sealed_recording "$recordings/$named"
titled_ledger "$named" "Titled call"
head -c 8000000 /dev/zero >"$support/filler" 2>/dev/null || true
launch VELL_SLOW_PREFIX=/nonexistent/ VELL_SLOW_MS=0
delete_the_one "shows:Changes to your recordings could not be saved: the disk holding $support is full. They will be saved when there is enough free space."
ending=$pid
term_and_window_goes
relaunched=$(now_ms)
env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$app" >"$scratch/relaunch.log" 2>&1 &
pid=$!
status=0
wait "$ending" || status=$?
[ "$status" = 3 ] || fail "exit status $status of the run that ended on a full disk"
lock="$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare.instance.lock"
holds_lock() { [ "$(head -n 1 "$lock")" = "$pid" ]; }
wait_within 30 holds_lock ||
  fail "the launch during the end is not the instance: $(cat "$scratch/relaunch.log")"
wait_for window_of "$pid" || fail "no window from the launch during the end"
took=$(($(now_ms) - relaunched))
echo "a launch while the last run ended on a full disk: its window after $took ms"
! grep -q "not responding" "$scratch/relaunch.log" ||
  fail "the ending run was said not to respond: $(cat "$scratch/relaunch.log")"
rm "$support/filler"
term_and_window_goes
wait "$pid" || fail "exit status $? of the launch during the end"
pid=""
umount "$recordings"
fi
echo "end of run: ok"
