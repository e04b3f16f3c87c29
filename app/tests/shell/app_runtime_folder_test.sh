#!/usr/bin/env bash
# The application keeps its files of the session (journals, the single-instance lock) only in
# folders of the user's own, through the real application:
#  - another-users-folder: the runtime folder is shared with other users (1777, as /tmp) and
#    another user ("nobody") made the application's folder there first, open to all, with a
#    journal in it turning "delete after send" on; or a link stands there, to such a folder. The
#    application applies none of it, removes and writes nothing there, says once where it keeps
#    its files instead (the state folder), and its own journal and lock go there;
#  - no-runtime-folder: $XDG_RUNTIME_DIR is not set and the folder Qt would fall back to was made
#    by another user: the lock is in the state folder, never in /, and a second launch hands over;
#  - read-only-runtime-folder: $XDG_RUNTIME_DIR is the user's own but takes no file (read-only, in
#    the test's own mount namespace): the lock goes to the state folder and a second launch hands
#    over; with the state and data folders taking none either, the window says there is no lock;
#  - open-folders: the data and recordings folders are open to all (0777, an older tool's doing):
#    made the user's alone and said in the window, each once.
# On a private session bus. Run by scripts/with-display, as root (to give folders away).
#   app_runtime_folder_test.sh <application>
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon xprop
need_python pyatspi
[ "$(id -u)" = 0 ] || { echo "SKIP: only root can give a folder to another user"; exit 0; }
id nobody >/dev/null 2>&1 || { echo "SKIP: no user nobody"; exit 0; }

scratch_session --private-mounts -- "$@"
unlock_keyring
sections "${BV_RUNTIME_FOLDER_ONLY:-}" another-users-folder no-runtime-folder \
  read-only-runtime-folder open-folders

id=com.morvane.brindlecast.vezare
config="$XDG_CONFIG_HOME/$id"
state="${XDG_STATE_HOME:-$HOME/.local/state}/$id"
tick="Delete the recording from this computer after the other device receives it"
launch() { # environment...
  env "$@" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$app" >"$scratch/log" 2>&1 &
  pid=$!
}
terminate() { # SIGTERM; sets `status`
  term_and_window_goes
  status=0
  wait "$pid" || status=$?
  pid=""
}
# The configuration folder is a file: a setting ticked cannot be written and is kept in the
# journal `kept`, which the window names, as the log does at the quit.
tick_unwritable() { # kept environment...
  local kept=$1
  shift
  rm -rf "$config"
  printf 'not a folder' >"$config"
  launch "$@"
  /usr/bin/python3 "$here/drive_window.py" "$pid" "press:Settings" "tick:$tick" \
    "shows:Your settings can't be saved: $config/settings.conf: not a directory. Changes apply now and are kept in $kept to be applied at the next start." \
    >"$scratch/drive" 2>&1 || fail "the setting could not be ticked: $(cat "$scratch/drive")"
  terminate
  [ "$status" = 3 ] || fail "exit status $status though the setting was not written"
  rm -f "$config"
}
# Files made in / since the marker: a lock or socket there is the fault.
made_in_root() { find / -maxdepth 1 -name "$id*" -newer "$scratch/marker" | grep .; }

if section another-users-folder; then
# A journal as this application writes it, which the other user planted.
tick_unwritable "$XDG_RUNTIME_DIR/$id/settings.journal"
planted_journal="$scratch/planted.journal"
cp "$XDG_RUNTIME_DIR/$id/settings.journal" "$planted_journal"
rm -rf "$XDG_RUNTIME_DIR/$id" "$state"

shared="$scratch/shared"
mkdir "$shared"
chmod 1777 "$shared"
theirs="$scratch/theirs"
for kind in folder link; do
  rm -rf "${shared:?}/"* "$theirs" "$state" "$config"
  mkdir -p "$config"
  if [ $kind = folder ]; then theirs="$shared/$id"; else theirs="$scratch/theirs"; fi
  mkdir -m 777 "$theirs"
  cp "$planted_journal" "$theirs/settings.journal"
  chmod 666 "$theirs/settings.journal"
  chown -R nobody "$theirs"
  [ $kind = folder ] || ln -s "$theirs" "$shared/$id"
  touch "$scratch/marker"

  # Started beside it: nothing of the other user's is applied or touched.
  launch XDG_RUNTIME_DIR="$shared"
  wait_for window_of "$pid" || fail "no main window ($kind)"
  terminate
  [ "$status" = 0 ] || fail "exit status $status ($kind)"
  ! grep -qx "BrindlecastDeleteAfterSend=true" "$config/settings.conf" 2>/dev/null ||
    fail "the other user's journal was applied ($kind)"
  [ "$(stat -c %U "$theirs/settings.journal" 2>&1)" = nobody ] ||
    fail "the other user's journal was replaced or removed ($kind): $(ls -la "$theirs")"
  [ "$(grep -c "$shared/$id cannot be used" "$scratch/log")" = 1 ] ||
    fail "not said once that $shared/$id is not used ($kind)"
  grep -qF "files of the session are kept in $state" "$scratch/log" ||
    fail "not said where the files are kept ($kind)"
  [ -z "$(find "$shared" "$theirs" -mindepth 1 -name '*instance*')" ] ||
    fail "the instance lock is in a folder of another user's ($kind): $(ls -la "$shared" "$theirs")"
  [ -f "$state/instance.lock" ] || fail "no instance lock in the state folder ($kind)"
  ! made_in_root || fail "the instance lock was made in / ($kind)"

  # A setting the quit cannot write: kept in the state folder, not in theirs.
  tick_unwritable "$state/settings.journal" XDG_RUNTIME_DIR="$shared"
  grep -qF "its changes are kept in $state/settings.journal for the next start" "$scratch/log" ||
    fail "the journal was not kept in the state folder ($kind)"
  [ -f "$state/settings.journal" ] || fail "no journal in the state folder ($kind)"
  [ "$(stat -c %U "$theirs/settings.journal")" = nobody ] ||
    fail "the journal was written into the other user's folder ($kind)"
  echo "another user's runtime folder ($kind): passed over, files kept in the state folder"
done
fi

if section no-runtime-folder; then
# No runtime folder; where Qt would make one (in the temporary folder), another user has.
rm -rf "$state" "$config"
mkdir -p "$scratch/tmp"
mkdir -m 700 "$scratch/tmp/runtime-$(id -un)"
chown nobody "$scratch/tmp/runtime-$(id -un)"
touch "$scratch/marker"
launch -u XDG_RUNTIME_DIR TMPDIR="$scratch/tmp"
wait_for window_of "$pid" || fail "no main window without a runtime folder"
! made_in_root || fail "the instance lock was made in /"
[ "$(head -n 1 "$state/instance.lock" 2>&1)" = "$pid" ] ||
  fail "the lock in the state folder does not name the instance: $(ls -la "$state" 2>&1)"
grep -q "XDG_RUNTIME_DIR is not set; files of the session are kept in $state" "$scratch/log" ||
  fail "not said where the files are kept"
# A second launch hands over to the first and ends.
second=0
env -u XDG_RUNTIME_DIR TMPDIR="$scratch/tmp" QT_QPA_PLATFORM=xcb "$app" >"$scratch/second.log" 2>&1 ||
  second=$?
[ "$second" = 0 ] || fail "the second launch ended with $second: $(cat "$scratch/second.log")"
kill -0 "$pid" || fail "the first instance ended"
terminate
[ "$status" = 0 ] || fail "exit status $status without a runtime folder"
echo "no runtime folder: the lock is in the state folder"
fi
if section read-only-runtime-folder; then
# Mounts only where they stay the test's own.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
  echo "SKIP (read-only-runtime-folder): no mount namespace of the test's own"
else
rm -rf "$state" "$config"
readonly_runtime="$scratch/read-only-run"
mkdir -m 700 "$readonly_runtime"
mount --bind "$readonly_runtime" "$readonly_runtime"
mount -o remount,bind,ro "$readonly_runtime"
launch XDG_RUNTIME_DIR="$readonly_runtime"
wait_for window_of "$pid" || fail "no main window with a read-only runtime folder"
[ "$(head -n 1 "$state/instance.lock" 2>&1)" = "$pid" ] ||
  fail "the lock in the state folder does not name the instance: $(ls -la "$state" 2>&1)"
second=0
XDG_RUNTIME_DIR="$readonly_runtime" QT_QPA_PLATFORM=xcb timeout 60 "$app" \
  >"$scratch/second.log" 2>&1 || second=$?
[ "$second" = 0 ] || fail "the second launch ended with $second: $(cat "$scratch/second.log")"
kill -0 "$pid" || fail "the first instance ended"
terminate
[ "$status" = 0 ] || fail "exit status $status with a read-only runtime folder"
echo "read-only runtime folder: the lock is in the state folder, a second launch hands over"

# No folder takes the lock: not the runtime folder, not the state folder (a file in its place),
# not the data folder (read-only too). The run goes on and says so in its window.
data="$XDG_DATA_HOME/$id"
mkdir -p "$data"
mount --bind "$data" "$data"
mount -o remount,bind,ro "$data"
printf 'not a folder' >"$scratch/state-file"
launch XDG_RUNTIME_DIR="$readonly_runtime" XDG_STATE_HOME="$scratch/state-file"
wait_for window_of "$pid" || fail "no main window without a lock"
/usr/bin/python3 "$here/drive_window.py" "$pid" \
  "shows:Brindlecast Vezare cannot make sure that it runs only once: no lock could be made at “$data/instance.lock” or anywhere else it looked. Don’t open it a second time while this one runs." \
  >"$scratch/drive" 2>&1 || fail "no lock, and the window does not say so: $(cat "$scratch/drive")"
terminate
umount "$data" "$readonly_runtime"
echo "no lock anywhere: said in the window"
fi
fi
if section open-folders; then
data="$XDG_DATA_HOME/$id"
mkdir -p "$data/Recordings"
chmod 777 "$data" "$data/Recordings"
launch
wait_for window_of "$pid" || fail "no main window with folders open to others"
told() { # folder
  echo "The folder “$1”, where the app keeps your recordings or what it knows about them, was open to other users of this computer. It is now yours alone."
}
# The window shows the errors that came together in one message.
/usr/bin/python3 "$here/drive_window.py" "$pid" \
  "shows:$(told "$data")"$'\n\n'"$(told "$data/Recordings")" "press:Dismiss" >"$scratch/drive" 2>&1 ||
  fail "the folders made private are not told: $(cat "$scratch/drive")"
for folder in "$data" "$data/Recordings"; do
  [ "$(stat -c %a "$folder")" = 700 ] || fail "$folder is $(stat -c %a "$folder")"
done
[ "$(grep -c "was open to other users" "$scratch/log")" = 2 ] ||
  fail "not said once for each folder: $(grep "was open" "$scratch/log")"
terminate
echo "open folders: made the user's alone, said once each"
fi
echo "runtime folder: ok"
