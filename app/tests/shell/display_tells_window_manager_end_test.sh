#!/usr/bin/env bash
# scripts/with-display says when its window manager ended while the command ran (every window
# shown after that stays unmanaged, which a test otherwise sees only as a window that never
# appears), with what the window manager said, and still ends with the command's own status.
#   display_tells_window_manager_end_test.sh <scripts/with-display>
set -euo pipefail
display=$1
for tool in Xvfb openbox xprop xwininfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 0; }
done
told=$(mktemp)
trap 'rm -f "$told"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The command ends the window manager and waits until its window is gone with it.
status=0
"$display" bash -c '
  check=$(xprop -root _NET_SUPPORTING_WM_CHECK | grep -o "0x[0-9a-f]*")
  kill "$(xprop -root _OPENBOX_PID | grep -o "[0-9]*$")"
  for _ in $(seq 1 600); do xwininfo -id "$check" >/dev/null 2>&1 || exit 3; sleep 0.1; done
  exit 4' 2>"$told" || status=$?
[ "$status" = 3 ] || fail "status $status, not the command's 3: $(cat "$told")"
grep -q "the window manager ended while the command ran" "$told" ||
  fail "the end of the window manager was not told: $(cat "$told")"

# Nothing is told while it runs.
"$display" xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>"$told" ||
  fail "with the window manager running: $(cat "$told")"
! grep -q "window manager" "$told" || fail "told with the window manager running: $(cat "$told")"
# A window manager that ends as it starts is told, with what it said, and the display is started
# again once: the command still runs, on a managed display.
fake=$(mktemp -d)
trap 'rm -f "$told"; rm -rf "$fake"' EXIT
real_openbox=$(command -v openbox)
cat >"$fake/openbox" <<EOF
#!/bin/sh
[ -e "$fake/started" ] && exec "$real_openbox" "\$@"
touch "$fake/started"
echo "cannot open the display, once" >&2
exit 7
EOF
chmod +x "$fake/openbox"
PATH="$fake:$PATH" "$display" bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' \
  2>"$told" || fail "the command did not run on a managed display: $(cat "$told")"
grep -q "openbox ended as it started (status 7): cannot open the display, once" "$told" ||
  fail "the window manager's end at start was not told: $(cat "$told")"
grep -q "starting the display again" "$told" || fail "the display was not started again: $(cat "$told")"
echo "the end of the window manager is told: ok"
