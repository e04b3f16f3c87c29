#!/usr/bin/python3
"""Uses an application's window as a screen reader's user does (AT-SPI).

Usage: drive_window.py PID STEP...
       drive_window.py --listen

"--listen" listens to the focus of every application until ended, and says "listening" once it
does: started before an application, it makes sure the application tells where the focus goes
from its start (one that learns of a listener only later may miss it for a while, and a menu
that opens meanwhile is never heard).

Each STEP is "press:NAME" (press the push button whose accessible name is NAME), "tick:NAME" (click
the check box so named, with the reader's Toggle where it has one), "ticked:NAME" or "unticked:NAME"
(the check box so named shows checked, or not), "shows:TEXT" (a label with the text TEXT, or a push button or check box so
named, is on screen), "says:TEXT" (a label on screen has TEXT as its text or as one of its
paragraphs, where the window says several things at once), "gone:TEXT" (no such label or button is on screen), "menu:ITEM|ITEM|..." (a
menu of the application is open and its items read, in order, as given: "-" for a divider, an
item's keys after a tab, as in "Quit Brindlecast Vezare\tCtrl+Q") or "choose:NAME" (choose the item
NAME of the open menu) or "click:NAME" (click that item with the mouse, for an item whose action
opens a modal dialog: the application answers a chosen item only once its action returns) or
"rightclick:NAME" (a right click, through the accessibility bus's mouse, on the window so titled, in its lower left corner, or on the centre of the push button so named) or
"file:PATH" (the file PATH exists: a picture the application saves of what is open) or
"type:NAME=TEXT" (give the text field so named the focus and type TEXT into it with the keyboard,
one key at a time, each once the field shows the keys before it: a key that lands elsewhere is
never shown, and the step fails) or "text:NAME=TEXT" (the text field so named reads TEXT) or
"key:KEY" (press KEY, "Tab" or "Return", wherever the focus is). A menu is
found as a screen reader finds it: an open menu is no child of its application, so it is heard when
one of its items takes the focus; while none has been heard for 3 s, the Down key is pressed, as a
user hearing nothing would (the application may have opened the menu before it learned that someone
listens). Steps run in order in the application with process id PID; each is tried again and again
until it succeeds (a press, once sent, is never sent again: see press()), and "ok STEP" is printed. Exits 1 with the buttons and labels (or the menu's
items) seen when a step does not succeed within 30 s (BV_DRIVE_DEADLINE_S seconds when set); a
"type" step has that long for each key, from the key before it shown. The list's rows are not
read.
"""
import os
import sys
import time

import pyatspi
from gi.repository import GLib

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


DOWN_KEYSYM = 0xff54
KEYSYMS = {"Tab": 0xff09, "Return": 0xff0d}
WINDOWS = (pyatspi.ROLE_WINDOW, pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG)
FIELDS = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
# How many keys of the step under way were typed, into which field: found once, then looked at
# alone (a walk of the whole window at each key costs seconds on a busy machine).
typed = {"step": None, "keys": 0, "node": None}


def field_text(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def safe_text(node):
    try:
        return field_text(node)
    except Exception:  # gone meanwhile
        return None


def type_into(node, step, wanted):
    """One look of a "type" step: True once the field shows all of `wanted`."""
    if typed["step"] != step:
        typed.update(step=step, keys=0)
    typed["node"] = node
    if not node.getState().contains(pyatspi.STATE_FOCUSED):
        node.queryComponent().grabFocus()
        return False
    shown_now = field_text(node)
    if shown_now == wanted:
        return True
    keys = typed["keys"]
    if keys < len(wanted) and shown_now == wanted[:keys]:
        # Latin-1 characters are their own keysyms.
        pyatspi.Registry.generateKeyboardEvent(ord(wanted[keys]), None, pyatspi.KEY_SYM)
        typed["keys"] = keys + 1
    return False


def shown(node, found, depth=0):
    """The showing push buttons, check boxes, labels, text fields and windows below the application
    `node`, as (role, name, node)."""
    if node is None or depth > 40:
        return
    try:
        role = node.getRole()
        if role in SKIPPED:
            return
        if depth == 1:  # a window, whatever its role says (Qt's read "filler")
            role = pyatspi.ROLE_WINDOW
        if role in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_LABEL, pyatspi.ROLE_CHECK_BOX) + \
                FIELDS + WINDOWS and \
                node.getState().contains(pyatspi.STATE_SHOWING):
            found.append((role, node.name, node))
        for i in range(node.childCount):
            shown(node.getChildAtIndex(i), found, depth + 1)
    except Exception:  # a widget gone while we walk
        pass


def press(button, preferred=("Press",)):
    """Runs the button's action once. A call the application did not answer in time (under 1 s
    once it has run a while) was delivered all the same, and runs when the application gets to
    it: it counts as done and is never sent again, for a second press would act twice, or on
    whatever the window shows by then."""
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    index = next((names.index(name) for name in preferred if name in names), 0)
    try:
        return action.doAction(index)
    except GLib.Error as error:
        if "did not receive a reply" in (error.message or "").lower():
            return True
        raise


# The menu whose item last took the focus, with its application's process id.
heard_menu = {"menu": None}


def item_focused(event):
    try:
        if event.detail1 and event.source.getRole() in (pyatspi.ROLE_MENU_ITEM,
                                                        pyatspi.ROLE_CHECK_MENU_ITEM):
            heard_menu["menu"] = event.source.parent
    except Exception:  # gone meanwhile
        pass


def menu_items(menu):
    """The items of an open menu shown to the user, as the steps write them."""
    items = []
    for i in range(menu.childCount):
        item = menu.getChildAtIndex(i)
        states = item.getState()
        if not states.contains(pyatspi.STATE_VISIBLE):
            continue
        if item.getRole() == pyatspi.ROLE_SEPARATOR:
            items.append(("-", item))
            continue
        keys = ""
        try:
            action = item.queryAction()
            keys = action.getKeyBinding(0) if action.nActions else ""
        except NotImplementedError:
            pass
        name = item.name + ("\t" + keys if keys else "")
        if not states.contains(pyatspi.STATE_ENABLED):
            name += " (disabled)"
        items.append((name, item))
    return items


def open_menu(pid, seen):
    menu = heard_menu["menu"]
    try:
        if menu is None or menu.get_process_id() != pid or \
                not menu.getState().contains(pyatspi.STATE_SHOWING):
            return None
        items = menu_items(menu)
    except Exception:  # closed meanwhile
        return None
    seen[:] = [name for name, _ in items]
    return items


def attempt(pid, step, seen):
    kind, _, text = step.partition(":")
    if kind == "file":
        return os.path.exists(text)
    if kind == "key":
        pyatspi.Registry.generateKeyboardEvent(KEYSYMS[text], None, pyatspi.KEY_SYM)
        return True
    if kind in ("menu", "choose", "click"):
        items = open_menu(pid, seen)
        if items is None:
            return False
        if kind == "menu":
            return [name for name, _ in items] == text.split("|")
        for name, item in items:
            if name.partition("\t")[0] == text:
                try:
                    if kind == "click":
                        x, y, width, height = item.queryComponent().getExtents(
                            pyatspi.DESKTOP_COORDS)
                        pyatspi.Registry.generateMouseEvent(x + width // 2, y + height // 2,
                                                            "b1c")
                        return True
                    return bool(press(item))
                except Exception:
                    return False
        return False
    if kind == "type" and typed["step"] == step and typed["node"] is not None:
        name, _, wanted = text.partition("=")
        try:
            seen[:] = [("text", name, field_text(typed["node"]))]
            return type_into(typed["node"], step, wanted)
        except Exception:  # the field went meanwhile: look for it again
            typed["node"] = None
            return False
    found = []
    shown(application(pid), found)
    seen[:] = [(role.value_nick if hasattr(role, "value_nick") else str(role), name) +
               ((safe_text(node),) if role in FIELDS else ()) for role, name, node in found]
    if kind == "gone":
        return bool(found) and not any(name == text and role not in WINDOWS for role, name, _ in found)
    if kind in ("type", "text"):
        name, _, wanted = text.partition("=")
        for role, found_name, node in found:
            if role not in FIELDS or found_name != name:
                continue
            try:
                return type_into(node, step, wanted) if kind == "type" else \
                    field_text(node) == wanted
            except Exception:  # the field went meanwhile: look again
                return False
        return False
    if kind == "says":
        return any(role == pyatspi.ROLE_LABEL and text in (name or "").split("\n\n")
                   for role, name, _ in found)
    for role, name, node in found:
        if name != text:
            continue
        if kind == "shows" and role not in WINDOWS:
            return True
        if kind == "rightclick":
            x, y, width, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if role in WINDOWS:
                x, y = x + 10, y + height - 30
            else:
                x, y = x + width // 2, y + height // 2
            pyatspi.Registry.generateMouseEvent(x, y, "b3c")
            return True
        if kind == "press" and role == pyatspi.ROLE_PUSH_BUTTON:
            try:
                return bool(press(node))
            except Exception:  # the button went meanwhile: look again
                return False
        if kind in ("ticked", "unticked") and role == pyatspi.ROLE_CHECK_BOX:
            try:
                checked = node.getState().contains(pyatspi.STATE_CHECKED)
            except Exception:  # gone meanwhile
                return False
            return checked == (kind == "ticked")
        if kind == "tick" and role == pyatspi.ROLE_CHECK_BOX:
            try:
                return bool(press(node, ("Toggle", "Press")))
            except Exception:
                return False
    return False


def main():
    pyatspi.Registry.registerEventListener(item_focused, "object:state-changed:focused")
    if sys.argv[1] == "--listen":
        print("listening", flush=True)
        pyatspi.Registry.start()
        return 0
    pid = int(sys.argv[1])
    for step in sys.argv[2:]:
        if step.partition(":")[0] not in ("press", "tick", "ticked", "unticked", "shows", "says",
                                          "gone", "menu", "choose", "click", "rightclick", "file",
                                          "type", "text", "key"):
            print("unknown step %r" % step, flush=True)
            return 2
        end = time.monotonic() + DEADLINE_S
        seen = []
        nudge = time.monotonic() + 3
        keys = typed["keys"]
        while not attempt(pid, step, seen):
            if typed["keys"] != keys:  # a key typed, the one before it shown
                keys = typed["keys"]
                end = time.monotonic() + DEADLINE_S
            if step.startswith(("menu:", "choose:", "click:")) and heard_menu["menu"] is None and \
                    time.monotonic() > nudge:
                pyatspi.Registry.generateKeyboardEvent(DOWN_KEYSYM, None, pyatspi.KEY_SYM)
                nudge = time.monotonic() + 3
            if time.monotonic() > end:
                print("not done within %d s: %s; seen: %r" % (DEADLINE_S, step, seen), flush=True)
                return 1
            # The wait for the window under a deadline; each look is a round of D-Bus calls the
            # application answers, so looks are spaced 50 ms apart, and the events heard between
            # them (a menu's focus) are handled as they come.
            spaced = []
            GLib.timeout_add(50, lambda: spaced.append(True) and False)
            while not spaced:
                GLib.MainContext.default().iteration(True)
        print("ok " + step, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
