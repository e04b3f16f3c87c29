#!/usr/bin/python3
"""Reads an application's accessible tree over AT-SPI, as a screen reader does.

Usage: read_accessible_names.py PID EXPECTATION...

Each EXPECTATION is "name|description" (or "name") for a push button, or a group of them
separated by " && "; groups are checked in order. For each group the tree of the application
with process id PID is read again and again until every button of the group is there, then
"ok <group>" is printed and one line is read from standard input before the next group, so the
caller can change its state in between. Exits 1 with the buttons seen when a group is not met
within 15 s.
"""
import sys
import time

import pyatspi

DEADLINE_S = 15.0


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


def buttons(node, found, depth=0):
    if node is None or depth > 40:
        return
    try:
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON:
            states = node.getState()
            if states.contains(pyatspi.STATE_SHOWING):
                found.append((node.name, node.description))
        for i in range(node.childCount):
            buttons(node.getChildAtIndex(i), found, depth + 1)
    except Exception:  # a widget gone while we walk
        pass


def wanted(expectation):
    name, _, description = expectation.partition("|")
    return (name, description if description else None)


def met(group, seen):
    for name, description in group:
        if not any(n == name and (description is None or d == description) for n, d in seen):
            return False
    return True


def main():
    pid = int(sys.argv[1])
    for text in sys.argv[2:]:
        group = [wanted(part) for part in text.split(" && ")]
        end = time.monotonic() + DEADLINE_S
        seen = []
        while True:
            seen = []
            buttons(application(pid), seen)
            if met(group, seen):
                break
            if time.monotonic() > end:
                print("not met: %s; buttons seen: %r" % (text, seen), flush=True)
                return 1
            # This loop is the wait for the names under a deadline; each look is a round of D-Bus
            # calls the application answers, and the pause only spaces them.
            time.sleep(0.05)
        print("ok " + text, flush=True)
        sys.stdin.readline()
    return 0


if __name__ == "__main__":
    sys.exit(main())
