#!/usr/bin/env bash
# The settings a user changes are kept or told, through the real application:
#  - typing-while-saves-fail: the configuration folder is a file; the device name typed in the
#    settings sheet, each key a change that cannot be written, reaches the field whole, the
#    notice shown in the main window meanwhile, taking no key;
#  - settings-unwritable: the configuration folder is a file, so settings.conf cannot be written: a
#    box ticked in the settings sheet is told in the window in the user's words, and the quit that
#    cannot write it either ends with status 3 and a line naming the settings; The change is kept in
#    the runtime folder's journal, which the line names; a start that cannot read the settings (a
#    folder where settings.conf belongs) says, with that, that the change is kept for when it can,
#    and leaves the journal; the next start, with the folder back, applies it, tells it in the
#    window, writes settings.conf and removes the journal; both starts tell when the journal was
#    written (the run two back, for the second: not "when the app last ended");
#  - settings-unreadable: a folder stands where settings.conf belongs: the window says the settings
#    could not be read, nothing is written over it, and a quit without changes ends with status 0.
# On a private session bus with a keyring of its own. Run by scripts/with-display.
#   app_keeps_settings_test.sh <application>
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/app_window.sh"
need_tools dbus-run-session gnome-keyring-daemon xprop
need_python pyatspi

scratch_session -- "$@"
unlock_keyring

config="$XDG_CONFIG_HOME/com.morvane.brindlecast.vezare"
launch() {
  env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$app" >"$scratch/log" 2>&1 &
  pid=$!
}
# SIGTERM: the window goes within 2 s, then the process ends. Sets `status`.
terminate() {
  term_and_window_goes
  status=0
  wait "$pid" || status=$?
  pid=""
}

# typing-while-saves-fail: every key typed is a change that cannot be written.
rm -rf "$config"
printf 'not a folder' >"$config"
journal="$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare/settings.journal"
# The change is kept in the journal as the save fails: the words say the next start applies it.
told="Your settings can't be saved: $config/settings.conf: not a directory. Changes apply now and are kept in $journal to be applied at the next start."
field="Name shown on the other device"
launch
/usr/bin/python3 "$here/drive_window.py" "$pid" "press:Settings" "type:$field=Walk Laptop 2" \
  "shows:$told" "text:$field=Walk Laptop 2" >"$scratch/drive" 2>&1 ||
  fail "typing while the settings cannot be saved: $(cat "$scratch/drive")"
terminate
rm -rf "$XDG_RUNTIME_DIR/com.morvane.brindlecast.vezare"  # what the quit kept: not for the next
echo "a device name typed while its saves fail: every key kept, the notice beside it"

# settings-unwritable: the configuration folder is a file.
launch
/usr/bin/python3 "$here/drive_window.py" "$pid" "press:Settings" \
  "tick:Delete the recording from this computer after the other device receives it" \
  "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the setting that could not be written was not told: $(cat "$scratch/drive")"
terminate
echo "a setting that cannot be written: told; the quit ended with status $status"
[ "$status" = 3 ] || fail "exit status $status after a setting was not written"
grep -q "ended without writing the settings ($config/settings.conf): Not a directory" \
  "$scratch/log" || fail "no line naming the settings"
[ "$(cat "$config")" = "not a folder" ] || fail "the file in the folder's place was changed"
grep -qF "($config/settings.conf): Not a directory; its changes are kept in $journal for the next start" \
  "$scratch/log" || fail "no line naming where the setting was kept"
[ -f "$journal" ] || fail "the setting was not kept for the next start"
# The run that kept it, told by when it wrote the journal.
touch -d "2025-03-05 14:05" "$journal"
# The locale's time as the app writes it: a narrow no-break space before the day period.
kept_on="on Mar 5, 2025, 2:05"$'\xe2\x80\xaf'"PM"

# A start that cannot read the settings: what the journal holds is said, and left for later.
rm -f "$config"
mkdir -m 700 "$config" # as the app makes it: a folder open to others is told too
mkdir "$config/settings.conf"
launch
told="Your settings can't be read: $config/settings.conf: is a directory. Changes apply until you quit. Changes to your settings that the app could not save $kept_on are kept in $journal and will be applied once the file can be read (1 setting)."
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the kept setting was not said with the settings that could not be read: $(cat "$scratch/drive")"
terminate
[ "$status" = 0 ] || fail "exit status $status after a run that changed no setting"
[ -f "$journal" ] || fail "the kept setting was not left for a start that can read the settings"

# The next start, with the folder back: the kept setting is applied, told and written, as kept
# by the run two back, which wrote it.
rm -rf "$config"
launch
told="Changes to your settings that the app could not save $kept_on were kept in $journal and are applied now (1 setting)."
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the setting carried over was not told: $(cat "$scratch/drive")"
terminate
[ "$status" = 0 ] || fail "exit status $status after the kept setting was applied"
grep -qx "BrindlecastDeleteAfterSend=true" "$config/settings.conf" ||
  fail "the kept setting was not written: $(cat "$config/settings.conf" 2>&1)"
[ ! -e "$journal" ] || fail "the journal stayed once its setting was written"
echo "a setting the quit could not write: kept, applied and told at the next start"

# settings-unreadable: a folder where settings.conf belongs.
rm -rf "$config"
mkdir -m 700 "$config" # as the app makes it: a folder open to others is told too
mkdir "$config/settings.conf"
printf 'keep' >"$config/settings.conf/inside"
launch
told="Your settings can't be read: $config/settings.conf: is a directory. Changes apply until you quit."
/usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
  fail "the settings that could not be read were not told: $(cat "$scratch/drive")"
terminate
[ "$status" = 0 ] || fail "exit status $status after a run that changed no setting"
[ "$(cat "$config/settings.conf/inside")" = keep ] || fail "the folder in the file's place was changed"
echo "settings kept: ok"
