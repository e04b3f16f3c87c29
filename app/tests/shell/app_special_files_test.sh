#!/usr/bin/env bash
# A FIFO where the settings file, the delivery ledger or the record of exports under way belongs, through the real application: the
# main window comes, the FIFO is set aside as a damaged file would be (left a FIFO, nothing read
# from or written to it) and the window says where it went, SIGTERM ends the process at once with
# status 0, and the next launch starts as on a fresh machine. On a private session bus (for the
# window's accessibility, through which the notice is read). Run by scripts/with-display.
#   app_special_files_test.sh <application>
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=app_window.sh
. "$here/app_window.sh"
need_tools dbus-run-session xprop
need_python pyatspi
scratch_session -- "$@"
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
ended() { ! kill -0 "$pid" 2>/dev/null; }

support="$XDG_DATA_HOME/com.morvane.brindlecast.vezare"
config="$XDG_CONFIG_HOME/com.morvane.brindlecast.vezare"

# Launched; the main window shown (and in it a notice, when one is given); SIGTERM ends the
# process within 20 s with status 0.
run_once() { # what [function that prints the notice the window shows]
  "$app" >"$scratch/log" 2>&1 &
  pid=$!
  wait_within 60 window_of "$pid" || fail "no main window within 60 s ($1)"
  if [ -n "${2:-}" ]; then
    local told
    wait_within 30 "$2" || fail "nothing set aside within 30 s ($1): $(ls -A "$(dirname "$file")")"
    told=$("$2")
    /usr/bin/python3 "$here/drive_window.py" "$pid" "shows:$told" >"$scratch/drive" 2>&1 ||
      fail "not told ($1): $(cat "$scratch/drive")"
  fi
  kill -TERM "$pid"
  wait_within 20 ended || fail "still running 20 s after SIGTERM ($1)"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM ($1)"
}

# The notice for what was set aside; fails while nothing was.
notice() {
  local aside
  aside=$(compgen -G "$file.unreadable-*" | head -n 1) || return 1
  if [ "$name" = settings.conf ]; then
    echo "Your settings could not be read, so the defaults are used. The old file was kept as $aside."
  elif [ "$name" = pending-exports ]; then
    echo "The list of exports under way when the app last ended could not be read; the file was kept as $aside. A hidden file ending in \".tmp\" that an interrupted export left beside the file it was writing is not removed; you can delete it yourself."
  else
    echo "The titles and delivery history of your recordings could not be read, so they are not shown; the recordings themselves are listed as before. The old file was kept as $aside."
  fi
}

for file in "$config/settings.conf" "$support/transfer-state.json" "$support/pending-exports"; do
  rm -rf "$config" "$support"
  mkdir -p "$config" "$support/Recordings"
  chmod -R 700 "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
  name=$(basename "$file")
  mkfifo "$file"
  run_once "a FIFO as $name" notice
  aside=$(compgen -G "$file.unreadable-*" | head -n 1) || true
  [ -n "$aside" ] || fail "the FIFO as $name was not set aside: $(ls -A "$(dirname "$file")")"
  [ -p "$aside" ] || fail "what was set aside for $name is no longer the FIFO"
  [ ! -p "$file" ] || fail "a FIFO is still where $name belongs"
  run_once "the launch after a FIFO as $name"
  echo "a FIFO as $name: window, SIGTERM and the next launch hold"
done
