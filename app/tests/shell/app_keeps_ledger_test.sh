#!/usr/bin/env bash
# What the delivery ledger holds of the user's (titles, deliveries) survives what the disk and
# earlier runs left, through the real application:
#  - seal-cut-by-kill: a plain recording an earlier run could not seal, with a title and a delivery:
#    the next start seals it and is killed (SIGKILL) before the ledger is saved (the slow-disk shim
#    in BV_SLOW_DISK_SHIM holds the ledger's save); the start after keeps the title and the delivery
#    on the sealed recording, and no entry is left for the plain file;
#  - entry-too-deep: one entry holding a value 100,000 levels deep beside good ones: the good titles
#    and deliveries are kept, and the user is told of one entry left out, as for an entry of the
#    wrong types (not that the whole ledger could not be read);
#  - large-ledger: a valid ledger of 350,000 entries: the recordings are listed about as soon as
#    with a small ledger, and, with the ledger's read held by the shim, before it is read; the
#    process's peak memory is at most about three times the ledger's size above what the same
#    library costs with a small ledger; and so it is for one of 300,000 short entries of plain files
#    that are gone (which the start matches against the recordings it finds);
#  - titled-ledger: a valid ledger of titled entries of plain files that are gone (BV_TITLED_ENTRIES,
#    500,000 by default: some 50 MB; 2,100,000 make 200 MB) and a plain recording, which the start
#    seals and saves into the ledger: the process's peak memory is at most three times the
#    ledger's size above what the same library costs with a small ledger, and the window answers
#    within a third of a second all along;
#  - gone-ledger: so with untitled entries of plain files that are gone (BV_GONE_ENTRIES, 500,000
#    by default: some 35 MB; 2,000,000 make 140 MB), which the start drops and saves the ledger
#    without;
#  - folder-in-ledgers-place: a folder where the ledger belongs: the user is told that the ledger
#    could not be read, why, and what is kept, and nothing is written over it;
#  - journal-names-outside: a journal of kept changes that names a file outside the recordings
#    folder (the home folder's .bashrc) for deletion, beside a title: set aside and told, nothing
#    of it applied, and the file stays.
#  - lost-key: the keyring lost the recordings' key while a sealed recording is in the folder: the
#    start makes a new key and tells the user once that what was encrypted before cannot be opened
#    without the earlier key.
# On a private session bus with a keyring of its own. Run by scripts/with-display.
#   app_keeps_ledger_test.sh <application>
# BV_KEEPS_LEDGER_ONLY="seal-cut-by-kill large-ledger" runs only the sections so named.
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon secret-tool xprop
need_python pyatspi cryptography

scratch_session -- "$@"
sections "${BV_KEEPS_LEDGER_ONLY:-}" seal-cut-by-kill entry-too-deep large-ledger titled-ledger \
  gone-ledger folder-in-ledgers-place journal-names-outside lost-key

unlock_keyring
store_recording_key

support="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
config="$XDG_CONFIG_HOME/com.morvane.brindlecast.vezare"
recordings="$support/Recordings"
ledger="$support/transfer-state.json"

fresh_folders() {
  rm -rf "$support" "$config"
  mkdir -p "$recordings" "$config"
  chmod -R 700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
}
# Sealed recordings made with the keyring's key, as the application seals them.
sealed() { # stamp...
  /usr/bin/python3 - "$recordings" "$key" "$@" <<'EOF'
import base64, json, os, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
folder, key = sys.argv[1], sys.argv[2].encode()
for stamp in sys.argv[3:]:
    name = "combined-call-" + stamp
    nonce = os.urandom(12)
    header = json.dumps({
        "Version": 1, "Algorithm": "AES-256-GCM", "OriginalFileName": name + ".m4a",
        "ContentType": "audio/mp4", "CreatedUtc": "%s-%s-%sT10:00:00Z" % (stamp[:4], stamp[4:6], stamp[6:8]),
        "NonceBase64Url": base64.urlsafe_b64encode(nonce).decode().rstrip("="),
    }).encode()
    aad = b"BCLOCAL1\n" + struct.pack("<I", len(header)) + header
    with open(os.path.join(folder, name + ".bcrecording"), "wb") as out:
        out.write(aad + AESGCM(key).encrypt(nonce, os.urandom(2000), aad))
EOF
}
# What the ledger holds of a name: "title|device,sentAt;..." (deliveries oldest first), "absent".
entry_of() { # ledger name
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import json, sys
entry = json.load(open(sys.argv[1]))["recordings"].get(sys.argv[2])
if entry is None:
    print("absent")
else:
    print("%s|%s" % (entry.get("title"), ";".join(
        "%s,%s" % (d.get("device"), d.get("sentAt")) for d in entry.get("deliveries", []))))
EOF
}
launch() { # environment... — the application with the given environment
  env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@" "$app" >"$scratch/log" 2>&1 &
  pid=$!
}
terminate() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM"
}
delivery='"deliveries" : [{"device" : "Pixel 8", "deviceType" : "android-phone", "sentAt" : "2025-01-03T10:05:00Z"}], "sentAt" : "2025-01-03T10:05:00Z", "status" : "sent"'

# A sanitizer build cannot load the shim (its runtime must come first): the build gives none.
if section seal-cut-by-kill && [ -z "${BV_SLOW_DISK_SHIM:-}" ]; then
  echo "SKIP (seal-cut-by-kill only): no slow-disk shim in this build"
elif section seal-cut-by-kill; then
# A plain recording left by a run without a key, titled and sent; this start seals it, and is
# killed after the sealed file is in place, while every save of the ledger waits on the disk.
fresh_folders
plain="combined-call-20250103-100000.m4a"
container="combined-call-20250103-100000.bcrecording"
head -c 50000 /dev/urandom >"$recordings/$plain"
printf '{"recordings" : {"%s" : {%s, "title" : "Budget call"}}, "version" : 1}' \
  "$plain" "$delivery" >"$ledger"
cp "$ledger" "$scratch/ledger-before"
launch LD_PRELOAD="$BV_SLOW_DISK_SHIM" VELL_SLOW_PREFIX="$support/.transfer-state.json" \
  VELL_SLOW_MS=3600000 VELL_SLOW_WAITING="$scratch/saving"
sealed_in_place() { [ -s "$recordings/$container" ] && ! [ -e "$recordings/$plain" ]; }
wait_for sealed_in_place || fail "the plain recording was not sealed: $(ls -A "$recordings")"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
cmp -s "$ledger" "$scratch/ledger-before" ||
  fail "the ledger was saved before the kill (the slow disk did not hold it): $(cat "$ledger")"
launch
kept() {
  [ "$(entry_of "$ledger" "$container")" = "Budget call|Pixel 8,2025-01-03T10:05:00Z" ] &&
    [ "$(entry_of "$ledger" "$plain")" = absent ]
}
wait_for kept || fail "after the seal cut by a kill: sealed $(entry_of "$ledger" "$container"), plain $(entry_of "$ledger" "$plain")"
terminate
echo "a seal cut by a kill before the ledger's save: title and delivery kept"
fi

if section entry-too-deep; then
# One entry 100,000 levels deep between two good ones, whose recordings are in the folder.
fresh_folders
sealed 20250104-100000 20250104-110000
/usr/bin/python3 - "$ledger" "$delivery" <<'EOF'
import sys
deep = "[" * 100000 + "]" * 100000
good = '"combined-call-20250104-%s.bcrecording" : {%s, "title" : "%s"}'
with open(sys.argv[1], "w") as out:
    out.write('{"recordings" : {%s, "combined-call-20250104-103000.bcrecording" : '
              '{"status" : "waiting", "title" : %s}, %s}, "version" : 1}' % (
                  good % ("100000", sys.argv[2], "Morning call"), deep,
                  good % ("110000", sys.argv[2], "Second call")))
EOF
cp "$ledger" "$scratch/ledger-before"
launch
kept_aside() { compgen -G "$ledger.unreadable-*" >/dev/null; }
wait_for kept_aside || fail "the ledger with one bad entry was not kept aside: $(ls -A "$support")"
aside=$(compgen -G "$ledger.unreadable-*" | head -n 1)
cmp -s "$aside" "$scratch/ledger-before" || fail "the file kept aside is not the ledger as it was"
told="Some of the titles and delivery history of your recordings could not be read: 1 entry was left out in whole or in part. Everything else is shown as before. The old file was kept as $aside."
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "one bad entry was not told as one: $(cat "$scratch/drive")"
for at in "100000|Morning call" "110000|Second call"; do
  [ "$(entry_of "$ledger" "combined-call-20250104-${at%%|*}.bcrecording")" = \
    "${at#*|}|Pixel 8,2025-01-03T10:05:00Z" ] || fail "the good entry ${at%%|*} was lost: $(head -c 2000 "$ledger")"
done
[ "$(entry_of "$ledger" combined-call-20250104-103000.bcrecording)" = absent ] ||
  fail "the bad entry is still in the ledger"
terminate
echo "an entry 100,000 levels deep: left out alone"
fi

if section large-ledger; then
# A valid ledger of 350,000 entries (52 MB: a title, a length and a delivery state each) and three recordings it
# knows; a fourth it does not know makes the application save the ledger once it is read.
# Against the same library with a ledger of the three entries alone.
known=(20250105-100000 20250105-110000 20250105-120000)
make_ledger() { # entries beyond the three known, [short: sent plain files without a title]
  /usr/bin/python3 - "$ledger" "$1" "${2:-}" "${known[@]}" <<'EOF'
import sys
path, count, shape, known = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
entry = ('"combined-call-%s.bcrecording" : {"duration" : 1834.5, "sentAt" : '
         '"2025-01-03T10:05:00Z", "status" : "sent", "title" : "Call %d"}')
short = ('"combined-call-%s.m4a" : {"duration" : 1834.5, "sentAt" : "2025-01-03T10:05:00Z", '
         '"status" : "sent"}')
names = ["2024%04d-%06d" % (1 + i // 100000, i % 100000) for i in range(count)]
lines = [short % n if shape == "short" else entry % (n, i) for i, n in enumerate(names)]
lines += [entry % (n, count + i) for i, n in enumerate(known)]
with open(path, "w") as out:
    out.write('{"recordings" : {' + ",\n".join(lines) + '}, "version" : 1}')
EOF
}
# Launched, the recordings listed (the count of four shown), and the ledger saved with the
# fourth. Sets `listed` (ms from launch) and `peak` (kB of VmHWM).
run_library() { # entries beyond the three known, [shape]
  fresh_folders
  sealed "${known[@]}" 20250105-130000
  make_ledger "$@"
  size=$(($(stat -c %s "$ledger") / 1024))
  local launched
  launched=$(now_ms)
  launch
  /usr/bin/python3 "$here/drive_window.py" "$pid" "shows:4" >"$scratch/drive" 2>&1 ||
    fail "the recordings were not listed: $(cat "$scratch/drive")"
  listed=$(($(now_ms) - launched))
  wait_for grep -qF '"combined-call-20250105-130000.bcrecording"' "$ledger" ||
    fail "the ledger was not saved with the new recording"
  peak=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status")
  terminate
}
run_library 0
base=$peak
base_listed=$listed
run_library 350000
echo "350,000 entries ($size kB): listed in $listed ms, peak $peak kB; with three: $base_listed ms, $base kB"
# The rows do not wait for the ledger (the held read below shows it on any machine): they come
# as with three entries, within 0.1 s here and 0.3 s with two cores busy, where waiting for the
# read took 0.7 to 1.3 s more. What is left is the read's own CPU (about 1 s here) taken from the
# start: up to 1.1 s on two cores that both also run a busy loop, so a slower two-core machine
# under load has about three times that.
[ $((listed - base_listed)) -lt 3000 ] || fail "the recordings were listed only $listed ms after launch"
[ $((peak - base)) -lt $((3 * size)) ] ||
  fail "reading the ledger cost $((peak - base)) kB, more than three times its $size kB"
if [ -n "${BV_SLOW_DISK_SHIM:-}" ]; then
  # However long the read takes: with the ledger's opening held, the rows show, and nothing is
  # written over it until it has been read.
  sealed 20250105-140000  # a fifth, which the ledger gets once read
  cp "$ledger" "$scratch/ledger-before"
  launch LD_PRELOAD="$BV_SLOW_DISK_SHIM" VELL_SLOW_PREFIX="$ledger" VELL_SLOW_MS=3600000 \
    VELL_SLOW_UNTIL="$scratch/ledger-free" VELL_SLOW_WAITING="$scratch/ledger-held"
  wait_for test -e "$scratch/ledger-held" || fail "the ledger's read was not held"
  /usr/bin/python3 "$here/drive_window.py" "$pid" "shows:5" >"$scratch/drive" 2>&1 ||
    fail "the recordings were not listed while the ledger was read: $(cat "$scratch/drive")"
  cmp -s "$ledger" "$scratch/ledger-before" || fail "the ledger was written before it was read"
  touch "$scratch/ledger-free"
  wait_for grep -qF '"combined-call-20250105-140000.bcrecording"' "$ledger" ||
    fail "the ledger was not saved with the fifth recording"
  grep -qF '"title" : "Call 349999"' "$ledger" || fail "the ledger lost its entries"
  terminate
  echo "listed while the ledger's read was held"
fi
# Short entries (about 110 bytes each) of plain files that are gone: the start looks for their
# successors without a copy of their names.
run_library 300000 short
echo "300,000 short entries ($size kB): peak $peak kB"
[ $((peak - base)) -lt $((3 * size)) ] ||
  fail "reading the short entries cost $((peak - base)) kB, more than three times their $size kB"
fi
if section titled-ledger || section gone-ledger; then
# Entries as another tool, an older version, or years of a library may leave them: every one a
# plain file's that is gone. "titled": each with a title the user gave (so none goes); "gone":
# untitled (so all go once the start has read the folder's every header). The recording in the
# folder is plain and titled, and its seal moves its entry.
plain=combined-call-20250108-100000.m4a
filler_run() { # titled|gone entries
  fresh_folders
  head -c 50000 /dev/urandom >"$recordings/$plain"
  /usr/bin/python3 - "$ledger" "$2" "$plain" "$1" <<'EOF'
import sys
path, count, plain, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
titled = shape == "titled"
entry = (',"combined-call-filler-%07d.m4a":{"status":"waiting","title":"Filler title number %d",'
         '"duration":12.5}' if titled else
         ',"combined-call-filler-%07d.m4a":{"status":"waiting","duration":12.5}')
with open(path, "w") as out:
    out.write('{"recordings":{"%s":{"status":"waiting","title":"Budget call"}' % plain)
    for start in range(0, count, 100000):
        out.write("".join(entry % ((i, i) if titled else i)
                          for i in range(start, min(count, start + 100000))))
    out.write('},"version":1}')
EOF
  size=$(($(stat -c %s "$ledger") / 1024))
  local identity below=()
  # Told from the file a save puts in its place by more than its inode number, which the file
  # system may give again to a later save's file.
  identity=$(stat -c %i:%.9Z "$ledger")
  # Gone entries: watched until the ledger is saved without them.
  if [ "$1" = gone ] && [ "$2" -gt 0 ]; then below=(100000); fi
  launch
  DEADLINE_S=${BV_TITLED_DEADLINE_S:-120} /usr/bin/python3 "$here/watch_window_answers.py" "$pid" \
    1 "$recordings" 1 "$ledger" "$identity" "${below[@]}" >"$scratch/answers" 2>&1 ||
    fail "the $1 ledger ($2 entries): $(cat "$scratch/answers")"
  longest=$(sed -n 's/^answers [0-9]* longest \([0-9]*\)$/\1/p' "$scratch/answers")
  peak=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status")
  terminate
  [ "$(entry_of "$ledger" "${plain%.m4a}.bcrecording")" = "Budget call|" ] ||
    fail "the sealed recording's entry: $(entry_of "$ledger" "${plain%.m4a}.bcrecording")"
}
filler_run titled 0
base=$peak
if section titled-ledger; then
  filler_run titled "${BV_TITLED_ENTRIES:-500000}"
  echo "titled ledger (${BV_TITLED_ENTRIES:-500000} entries, $size kB): peak $peak kB, with none $base kB; longest answer $longest ms"
  grep -qF '"title" : "Filler title number 7"' "$ledger" || fail "the ledger lost its entries"
  [ $((peak - base)) -lt $((3 * size)) ] ||
    fail "reading, sealing into and saving the ledger cost $((peak - base)) kB, more than three times its $size kB"
  [ "$longest" -lt 333 ] || fail "the window did not answer for $longest ms"
fi
if section gone-ledger; then
  # Each dropped on the window's thread, they held it for seconds.
  filler_run gone "${BV_GONE_ENTRIES:-500000}"
  echo "gone ledger (${BV_GONE_ENTRIES:-500000} entries, $size kB): peak $peak kB, with none $base kB; longest answer $longest ms"
  ! grep -qF combined-call-filler "$ledger" || fail "entries of files that are gone stayed"
  [ $((peak - base)) -lt $((3 * size)) ] ||
    fail "reading, cleaning and saving the ledger cost $((peak - base)) kB, more than three times its $size kB"
  [ "$longest" -lt 333 ] || fail "the window did not answer for $longest ms"
fi
fi
if section folder-in-ledgers-place; then
# A folder in the ledger's place, and a recording it does not know (whose default title the
# start would save).
fresh_folders
sealed 20250106-100000
mkdir "$ledger"
echo keep >"$ledger/inside"
launch
told="The delivery ledger could not be read: $ledger: is a directory. The titles and delivery history of your recordings are not shown, and changes to them apply only until you quit. The file is left as it is: nothing is written over it."
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the unreadable ledger was not told as such: $(cat "$scratch/drive")"
kill -TERM "$pid"
wait "$pid" || true  # what could not be written is named, with a non-zero status
pid=""
[ -d "$ledger" ] && [ "$(cat "$ledger/inside")" = keep ] && [ "$(ls -A "$ledger")" = inside ] ||
  fail "the folder in the ledger's place was touched: $(ls -lA "$ledger")"
echo "a folder in the ledger's place: told, and left as it is"
fi
if section journal-names-outside; then
fresh_folders
sealed 20250107-100000
named=combined-call-20250107-100000.bcrecording
printf '{"recordings" : {"%s" : {"status" : "waiting", "title" : "Kept title"}}, "version" : 1}' \
  "$named" >"$ledger"
echo keep >"$HOME/.bashrc"
journal="$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare/transfer-state.journal"
mkdir -p -m 700 "${journal%/*}"
# As the application writes a journal: its header, the records field by field, a checksum.
/usr/bin/python3 - "$journal" "$named" "$HOME/.bashrc" <<'EOF'
import sys
path, name, outside = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
records = [[b"title", name, b"+Changed"], [b"delete", outside]]
out = b"brindlecast-vezare edit journal 1\n%d\n" % len(records)
for record in records:
    out += b"%d\n" % len(record)
    for field in record:
        out += b"%d\n" % len(field) + field + b"\n"
check = 14695981039346656037
for byte in out:
    check = ((check ^ byte) * 1099511628211) % (1 << 64)
open(path, "wb").write(out + b"end %x\n" % check)
EOF
launch
journal_aside() { compgen -G "$journal.unreadable-*" >/dev/null; }
wait_for journal_aside || fail "the journal naming $HOME/.bashrc was not set aside: $(ls -A "${journal%/*}")"
aside=$(compgen -G "$journal.unreadable-*" | head -n 1)
told="Changes to your recordings kept when the app last ended could not be read; the file was kept as $aside."
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the journal set aside was not told: $(cat "$scratch/drive")"
terminate
[ "$(cat "$HOME/.bashrc" 2>&1)" = keep ] || fail "a file outside the recordings folder was deleted"
[ "$(entry_of "$ledger" "$named")" = "Kept title|" ] ||
  fail "a record of the journal set aside was applied: $(entry_of "$ledger" "$named")"
echo "a journal naming a file outside the library: set aside, told, nothing applied"
fi
if section lost-key; then
# A recording sealed with a key the keyring no longer holds, and no key in the keyring.
fresh_folders
kept_key=$key
key=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
sealed 20250107-100000
key=$kept_key
secret-tool clear service com.morvane.brindlecast.vezare.recordings account sus-l2 ||
  fail "could not clear the recording key"
launch
told="The keyring no longer holds the recording key, so a new one was made. Recordings encrypted before can’t be opened without the earlier key. If your keyring was reset or replaced (a new login keyring, say), look in your desktop's passwords and keys app for the earlier keyring: only it can open them."
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the lost key was not told: $(cat "$scratch/drive")"
terminate
echo "a key the keyring lost: told"
fi
echo "ledger kept: ok"
