#!/usr/bin/python3
"""Uses an application's window as a screen reader's user does (AT-SPI).

Usage: drive_window.py PID STEP...

Each STEP is "press:NAME" (press the push button whose accessible name is NAME) or "shows:TEXT"
(a label with the text TEXT, or a push button so named, is on screen). Steps run in order in the application with process
id PID; each is tried again and again until it succeeds, and "ok STEP" is printed. Exits 1 with
the buttons and labels seen when a step does not succeed within 30 s (BV_DRIVE_DEADLINE_S
seconds when set). The list's rows are not read.
"""
import os
import sys
import time

import pyatspi

DEADLINE_S = float(os.environ.get("BV_DRIVE_DEADLINE_S", "30"))
SKIPPED = {pyatspi.ROLE_LIST, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE,
           pyatspi.ROLE_LIST_BOX}


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application leaving the bus while we look
            continue
    return None


def shown(node, found, depth=0):
    """The showing push buttons and labels below `node`, as (role, name, node)."""
    if node is None or depth > 40:
        return
    try:
        role = node.getRole()
        if role in SKIPPED:
            return
        if role in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_LABEL) and \
                node.getState().contains(pyatspi.STATE_SHOWING):
            found.append((role, node.name, node))
        for i in range(node.childCount):
            shown(node.getChildAtIndex(i), found, depth + 1)
    except Exception:  # a widget gone while we walk
        pass


def press(button):
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    return action.doAction(names.index("Press") if "Press" in names else 0)


def attempt(pid, step, seen):
    kind, _, text = step.partition(":")
    found = []
    shown(application(pid), found)
    seen[:] = [(role.value_nick if hasattr(role, "value_nick") else str(role), name)
               for role, name, _ in found]
    for role, name, node in found:
        if name != text:
            continue
        if kind == "shows":
            return True
        if kind == "press" and role == pyatspi.ROLE_PUSH_BUTTON:
            try:
                return bool(press(node))
            except Exception:  # the button went meanwhile: look again
                return False
    return False


def main():
    pid = int(sys.argv[1])
    for step in sys.argv[2:]:
        if step.partition(":")[0] not in ("press", "shows"):
            print("unknown step %r" % step, flush=True)
            return 2
        end = time.monotonic() + DEADLINE_S
        seen = []
        while not attempt(pid, step, seen):
            if time.monotonic() > end:
                print("not done within %d s: %s; seen: %r" % (DEADLINE_S, step, seen), flush=True)
                return 1
            # The wait for the window under a deadline; each look is a round of D-Bus calls the
            # application answers, and the pause only spaces them.
            time.sleep(0.05)
        print("ok " + step, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
