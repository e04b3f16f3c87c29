#!/usr/bin/python3
"""Reads an application's accessible tree over AT-SPI, as a screen reader does.

Usage: read_accessible_names.py PID EXPECTATION...

Each EXPECTATION is one of, or a group of them separated by " && ":
  "name|description" (or "name")  a push button so named (and so described);
  "label:TEXT"                    a label that reads TEXT;
  "field:NAME|DESCRIPTION"        a text field so named and so described (an empty description:
                                  none; one ending in "*": described so at its start);
  "item:NAME|ACTION,ACTION..."    a list item so named whose actions read, in order, as given
                                  ("*": whatever they are);
  "noitem:NAME"                   no list item so named is shown;
  "do:NAME|ACTION"                does the action ACTION of the list item, push button or list
                                  NAME ("SetFocus" gives it the focus);
  "focus:NAME"                    the control NAME has the focus, and nothing else shown says it
                                  has (a list item that keeps the focused state is heard as
                                  focused after the focus went elsewhere);
  "named"                         every control shown (buttons, check boxes, radio buttons, text
                                  fields, lists and their items, sliders) has a name, and no name
                                  or description shown is markup (HTML tags or **bold** marks).
A NAME ending in "*" stands for any name so beginning ("*": any name). Groups are checked in order. For each group the tree of the application with process id PID is
read again and again until the whole group is met (an action is done once its item is found),
then "ok <group>" is printed and one line is read from standard input before the next group, so
the caller can change its state in between. Exits 1 with what was seen when a group is not met
within 30 s.
"""
import re
import sys
import time

import pyatspi

DEADLINE_S = 30.0
CONTROLS = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
            pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_ITEM,
            pyatspi.ROLE_SLIDER, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_TOGGLE_BUTTON}
MARKUP = re.compile(r"\*\*|</?[A-Za-z][^<>]*>")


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


def action_names(node):
    try:
        action = node.queryAction()
        return [action.getName(i) for i in range(action.nActions)]
    except Exception:  # no actions
        return []


def named(name, wanted):
    if wanted.endswith("*"):
        return (name or "").startswith(wanted[:-1])
    return name == wanted


def has_focus(node):
    try:
        return node.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:  # gone meanwhile
        return False


def shown(node, found, depth=0):
    """The showing nodes below `node`, as (role, name, description, node)."""
    if node is None or depth > 40:
        return
    try:
        if depth > 0 and node.getState().contains(pyatspi.STATE_SHOWING):
            found.append((node.getRole(), node.name, node.description, node))
        for i in range(node.childCount):
            shown(node.getChildAtIndex(i), found, depth + 1)
    except Exception:  # a widget gone while we walk
        pass


def role_name(role):
    return role.value_nick if hasattr(role, "value_nick") else str(role)


def unnamed_or_markup(seen):
    faults = []
    for role, name, description, _ in seen:
        if role in CONTROLS and not name:
            faults.append("a %s without a name (described %r)" % (role_name(role), description))
        for text in (name, description):
            if text and MARKUP.search(text):
                faults.append("markup read aloud: %r" % text)
    return faults


def met(part, seen, done):
    if part == "named":
        return not unnamed_or_markup(seen)
    kind, _, rest = part.partition(":") if re.match(r"^(label|item|noitem|do|focus|field):", part) \
        else ("", "", part)
    if kind == "label":
        return any(r == pyatspi.ROLE_LABEL and n == rest for r, n, _, _ in seen)
    name, _, detail = rest.partition("|")
    if kind == "focus":
        # A list has the focus while its item has it: the item is what is heard.
        focused = [n for r, n, _, node in seen if r != pyatspi.ROLE_LIST and has_focus(node)]
        return bool(focused) and all(named(n, name) for n in focused)
    if kind == "field":
        def described(d):
            if detail.endswith("*"):
                return (d or "").startswith(detail[:-1])
            return (d or "") == detail
        return any(r in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY) and n == name and described(d)
                   for r, n, d, _ in seen)
    if kind == "item":
        wanted = detail.split(",") if detail else []
        return any(r == pyatspi.ROLE_LIST_ITEM and named(n, name) and
                   (detail == "*" or action_names(node) == wanted) for r, n, _, node in seen)
    if kind == "noitem":
        return not any(r == pyatspi.ROLE_LIST_ITEM and named(n, name) for r, n, _, _ in seen)
    if kind == "do":
        if part in done:
            return True
        for r, n, _, node in seen:
            if named(n, name) and r in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_PUSH_BUTTON,
                                            pyatspi.ROLE_LIST) and \
                    detail in action_names(node):
                action = node.queryAction()
                if action.doAction(action_names(node).index(detail)):
                    done.add(part)
                    return True
        return False
    return any(r == pyatspi.ROLE_PUSH_BUTTON and named(n, name) and (not detail or d == detail)
               for r, n, d, _ in seen)


def main():
    pid = int(sys.argv[1])
    for text in sys.argv[2:]:
        group = text.split(" && ")
        end = time.monotonic() + DEADLINE_S
        done = set()
        while True:
            seen = []
            shown(application(pid), seen)
            # Every part is tried on each look, so an action is done as soon as its item shows.
            results = [met(part, seen, done) for part in group]
            if all(results):
                break
            if time.monotonic() > end:
                faults = unnamed_or_markup(seen) if "named" in group else []
                print("not met: %s; %sseen: %r" % (
                    text, ("faults: %r; " % faults) if faults else "",
                    [(role_name(r), n, d, action_names(node)) + (("focused",) if has_focus(node)
                                                                  else ())
                     for r, n, d, node in seen
                     if r in CONTROLS or r == pyatspi.ROLE_LABEL]), flush=True)
                return 1
            # This loop is the wait for the names under a deadline; each look is a round of D-Bus
            # calls the application answers, and the pause only spaces them.
            time.sleep(0.05)
        print("ok " + text, flush=True)
        sys.stdin.readline()
    return 0


if __name__ == "__main__":
    sys.exit(main())
