# Sourced by the application's shell tests: waiting for a condition, its main window on the X
# display, and SIGTERM's first promise, the windows gone within 2 s. Needs `fail` and `pid` from
# the test.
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
