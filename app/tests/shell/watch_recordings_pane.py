#!/usr/bin/python3
"""Listens, as a screen reader does (AT-SPI), to the texts of an application while its library
is listed.

Usage: watch_recordings_pane.py LEDGER MEASURED LISTED

Start it before the application: it prints "listening" once its listener is registered, so the
application, started next, reports every change of a text from its first moment; what stands on
screen unchanged is read every 100 ms. It prints "loading" when it first hears a loading text
with a count. Fails (exit 1) as soon as any text of the application is or becomes the
empty-library text, when within 90 s the ledger file LEDGER does not come to hold MEASURED
recordings with a length and the count LISTED be shown, or when no loading text with a count
was heard meanwhile (the caller holds the listing open until it hears one). Prints the loading
texts it heard.
"""
import json
import sys

import pyatspi
from gi.repository import GLib

DEADLINE_S = 90
EMPTY = "No recordings yet. Finished recordings appear here."
LOADING = "Loading recordings\u2026"


SKIPPED = {pyatspi.ROLE_LIST, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE,
           pyatspi.ROLE_LIST_BOX}


def shown_texts(node, found, depth=0):
    """The labels on screen below `node`; the list's rows are not walked."""
    if node is None or depth > 40:
        return
    try:
        role = node.getRole()
        if role in SKIPPED:
            return
        if role == pyatspi.ROLE_LABEL and node.getState().contains(pyatspi.STATE_SHOWING):
            found.append(node.name)
        for i in range(node.childCount):
            shown_texts(node.getChildAtIndex(i), found, depth + 1)
    except Exception:  # a widget gone while we walk
        pass


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    return [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]


def measured(ledger):
    try:
        with open(ledger, encoding="utf-8") as f:
            recordings = json.load(f).get("recordings", {})
    except (OSError, ValueError):
        return 0
    return sum(1 for entry in recordings.values() if "duration" in entry)


def main():
    ledger, count, listed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    heard = {"loading": [], "count": False, "empty": False}
    outcome = {"code": 1}

    def heard_text(name):
        if name == EMPTY:
            heard["empty"] = True
            pyatspi.Registry.stop()
        elif name.startswith(LOADING):
            if " so far" in name and not any(" so far" in h for h in heard["loading"]):
                print("loading", flush=True)
            if name not in heard["loading"]:
                heard["loading"].append(name)
        elif name == str(listed):
            heard["count"] = True

    # Changes are heard as they happen; what stands on screen without changing is read by
    # looking at the whole window now and then.
    def on_name(event):
        # The event names the object; its new name is read from it, as a screen reader does.
        try:
            heard_text(event.source.name or "")
        except Exception:  # a widget gone meanwhile
            pass

    def check():
        seen = []
        for app in applications():
            shown_texts(app, seen)
        for text in seen:
            heard_text(text)
        if heard["empty"]:
            return False
        if heard["count"] and measured(ledger) == count:
            outcome["code"] = 0
            pyatspi.Registry.stop()
            return False
        return True

    def give_up():
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
    GLib.timeout_add(100, check)
    GLib.timeout_add_seconds(DEADLINE_S, give_up)
    print("listening", flush=True)
    pyatspi.Registry.start()
    loading = heard["loading"]
    shown = "%d loading texts, first %r, last %r" % (
        len(loading), loading[0] if loading else None, loading[-1] if loading else None)
    if heard["empty"]:
        print("the empty-library text was shown (after %s)" % shown)
        return 1
    # A list that fills as it is read says so, with how many so far, while the rest are on
    # their way.
    if not any(" so far" in text for text in loading):
        print("listed, but no loading text with a count was heard (%s)" % shown)
        return 1
    if outcome["code"] != 0:
        print("not complete within %d s: ledger %d of %d, count %d shown %s; %s"
              % (DEADLINE_S, measured(ledger), count, listed, heard["count"], shown))
        return 1
    print("listed %d, %d with lengths; %s" % (listed, count, shown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
