# Sourced by the application's shell tests: what a test needs before it runs (tools, a throw-away
# session, a keyring), waiting for a condition, its main window on the X display, and SIGTERM's
# first promise, the windows gone within 2 s. Sourced before anything else the test does; `pid`
# is the application's process while it runs.

# Skips the test (status 0) unless every command is on the PATH.
need_tools() { # command...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 0; }
  done
}
# Skips the test unless the system's Python imports every module (each from python3-<module>).
need_python() { # module...
  /usr/bin/python3 -c "import $(IFS=,; echo "$*")" 2>/dev/null && return 0
  local missing="python3-$1" module
  shift
  for module in "$@"; do missing+=" or python3-$module"; done
  echo "SKIP: $missing is missing"
  exit 0
}
# Runs the rest of the test in a throw-away session of its own: HOME and the XDG folders in
# `scratch`, removed at the end, and a session bus (with its own keyring and accessibility bus)
# of its own. The test is run again under dbus-run-session, so call this before any other work,
# with the test's arguments:
#   scratch_session [--shared-bus] [--private-mounts] -- "$@"
# --shared-bus keeps the bus (and keyring) the test was given instead: the test goes on in place.
# --private-mounts adds a mount namespace of its own, where one can be had, for the test's own
# mounts. At the end (any exit) the application in `pid` is killed, the test's `cleanup` runs
# when it defines one, and the scratch folder goes. `fail` shows the end of "$scratch/log" (the
# application's output, where the test puts it): `fail_shows_lines` lines, or all of it.
scratch_session() {
  local bus=own mounts=no
  while [ $# -gt 0 ]; do
    case $1 in
      --shared-bus) bus=shared ;;
      --private-mounts) mounts=private ;;
      --) shift; break ;;
      *) echo "scratch_session: unknown option $1" >&2; exit 2 ;;
    esac
    shift
  done
  if [ $bus = own ] && [ -n "${BV_SCRATCH_SESSION:-}" ]; then
    scratch=$BV_SCRATCH_SESSION # run again, on the session's own bus
  else
    scratch=$(mktemp -d)
    mkdir -p "$scratch/config" "$scratch/data" "$scratch/run" "$scratch/cache"
    chmod 700 "$scratch/run"
    export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
      XDG_RUNTIME_DIR="$scratch/run" XDG_CACHE_HOME="$scratch/cache"
    if [ $bus = own ]; then
      trap 'rm -rf "$scratch"' EXIT
      local namespace=() status=0
      if [ $mounts = private ] && unshare -m --propagation private true 2>/dev/null; then
        namespace=(unshare -m --propagation private --)
      fi
      BV_SCRATCH_SESSION=$scratch "${namespace[@]}" dbus-run-session -- "$0" "$@" || status=$?
      exit $status
    fi
  fi
  pid=""
  trap scratch_session_end EXIT
}
scratch_session_end() {
  [ -z "${pid:-}" ] || kill -KILL "$pid" 2>/dev/null || true
  if declare -F cleanup >/dev/null; then cleanup || true; fi
  rm -rf "$scratch"
}
fail() {
  echo "FAIL: $*" >&2
  if [ -s "${scratch:-}/log" ]; then
    echo "--- the application's output:" >&2
    if [ "${fail_shows_lines:-40}" = all ]; then cat "$scratch/log" >&2; else
      tail -n "${fail_shows_lines:-40}" "$scratch/log" >&2
    fi
  fi
  exit 1
}
# The session's keyring, unlocked (a throw-away password); with `store_recording_key`, the
# recordings' key in it (also in `key`), so that a recording is sealed as it is saved.
unlock_keyring() {
  printf '%s' "throw-away" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
}
store_recording_key() {
  key=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
  printf '%s' "$key" | secret-tool store --label="Recordings key" \
    service com.morvane.brindlecast.vezare.recordings account sus-l2 ||
    fail "could not store the recording key"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Runs the command `condition...` every 0.1 s until it holds (0) or `seconds` pass (1). Generous
# limits: a loaded machine starts the application slowly.
wait_within() { # seconds condition...
  local deadline=$((SECONDS + $1))
  shift
  while [ $SECONDS -lt $deadline ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
wait_for() { wait_within 60 "$@"; } # condition... — up to 60 s
# A test's sections, each named for what it checks. `sections choice name...` lists the names and
# takes the caller's choice (names, space-separated; empty: every section); a chosen name that is
# no section fails rather than quietly running nothing. `section name` says whether one runs.
sections() { # choice name...
  sections_chosen=$1
  shift
  sections_known=" $* "
  local name
  for name in $sections_chosen; do
    [[ "$sections_known" == *" $name "* ]] ||
      fail "no section is named $name (there are:$sections_known)"
  done
}
section() { # name
  [[ "$sections_known" == *" $1 "* ]] || fail "section $1 is not listed in the test's sections"
  [ -z "$sections_chosen" ] || [[ " $sections_chosen " == *" $1 "* ]]
}
window_of() { # a managed main window of this process
  local id
  for id in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    [ "$(xprop -id "$id" _NET_WM_PID 2>/dev/null | sed -n 's/^.* = \([0-9]*\)$/\1/p')" = "$1" ] &&
      [ "$(xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/^[^"]*"\(.*\)"$/\1/p')" = \
        "Brindlecast Vezare" ] && return 0
  done
  return 1
}
# Sends SIGTERM to $pid and fails unless its window goes within 2 s (or the process ends first).
# Sets `term_start` (ms) to the moment of the signal.
term_and_window_goes() { # [which launch]
  term_start=$(now_ms)
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null && window_of "$pid"; do
    [ $(($(now_ms) - term_start)) -lt 2000 ] ||
      fail "the window stayed for more than 2 s after SIGTERM${1:+ ($1)}"
    sleep 0.05
  done
}
