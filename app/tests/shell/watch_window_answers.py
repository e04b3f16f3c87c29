#!/usr/bin/python3
"""Asks an application's window, as a screen reader does (AT-SPI), where it is, again and again,
and times each answer: a window whose thread waits on something (a disk) answers late.

Usage: watch_window_answers.py PID LABEL FOLDER COUNT [SAVED IDENTITY [BELOW]]

Waits (up to 60 s) for the application with process id PID to show a window, then asks until its
window shows a label with the text LABEL and FOLDER holds COUNT sealed recordings
("combined-call-*.bcrecording") and no plain one (".wav", ".m4a"), and, when given, the file SAVED
is no longer the file IDENTITY names ("INODE:CTIME", as `stat -c %i:%.9Z` gives it before the
start) and, when BELOW is given, holds fewer than BELOW bytes, within 40 s more (DEADLINE_S in the
environment: other than 40). A save renames a new file into its place; the file system may give a
later save's file the inode number that the first file freed at an earlier save, so the inode
number alone does not tell them apart. Prints the number of answers and the longest wait for one
in milliseconds ("answers N longest MS"); exits 1 when the state was not reached, with the labels
seen.
"""
import os
import sys
import time

import pyatspi
from gi.repository import GLib

from drive_window import SKIPPED, application

START_S = 60.0
DEADLINE_S = float(os.environ.get("DEADLINE_S", "40"))


def labels(node, found, depth=0):
    if node is None or depth > 40:
        return
    try:
        role = node.getRole()
        if role in SKIPPED:
            return
        if role == pyatspi.ROLE_LABEL and node.getState().contains(pyatspi.STATE_SHOWING):
            found.append(node.name)
        for i in range(node.childCount):
            labels(node.getChildAtIndex(i), found, depth + 1)
    except Exception:  # a widget gone while we walk
        pass


def showing_frame(app):
    try:
        for i in range(app.childCount):
            frame = app.getChildAtIndex(i)
            if frame.getState().contains(pyatspi.STATE_SHOWING):
                return frame
    except Exception:
        pass
    return None


def folder_done(folder, count):
    names = os.listdir(folder)
    sealed = [n for n in names if n.startswith("combined-call-") and n.endswith(".bcrecording")]
    plain = [n for n in names if n.startswith("combined-call-") and n.endswith((".wav", ".m4a"))]
    return len(sealed) == count and not plain


def identity(status):
    """What `stat -c %i:%.9Z` prints of the file."""
    return "%d:%d.%09d" % (status.st_ino, status.st_ctime_ns // 10**9, status.st_ctime_ns % 10**9)


def saved_anew(path, first, below):
    try:
        status = os.stat(path)
    except OSError:  # between a save's rename and the next look
        return False
    return identity(status) != first and (below is None or status.st_size < below)


def main():
    pid, label, folder, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    saved = sys.argv[5] if len(sys.argv) > 5 else None
    end = time.monotonic() + START_S
    frame = None
    while frame is None:
        app = application(pid)
        frame = showing_frame(app) if app is not None else None
        if frame is None:
            if time.monotonic() > end:
                print("no window within %d s" % START_S, flush=True)
                return 1
            # The wait for the window under a deadline; the pause only spaces the looks.
            time.sleep(0.02)
    answers, longest = 0, 0.0
    first = sys.argv[6] if saved else None
    below = int(sys.argv[7]) if len(sys.argv) > 7 else None
    end = time.monotonic() + DEADLINE_S
    seen = []
    while True:
        # Each question is answered by the window's thread; nothing else is timed.
        asked = time.monotonic()
        try:
            frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except GLib.GError as error:  # no answer within the bus's own wait (25 s)
            print("no answer after %d ms: %s" % (round((time.monotonic() - asked) * 1000), error),
                  flush=True)
            return 1
        longest = max(longest, time.monotonic() - asked)
        answers += 1
        if answers % 10 == 0:
            seen = []
            labels(frame, seen)
            if label in seen and folder_done(folder, count) and (
                    not saved or saved_anew(saved, first, below)):
                break
        if time.monotonic() > end:
            print("not listed within %d s; seen: %r; folder: %r" %
                  (DEADLINE_S, seen, sorted(os.listdir(folder))), flush=True)
            return 1
        # Questions about every 20 ms, spaced so that the window's thread is not kept busy.
        time.sleep(0.02)
    print("answers %d longest %d" % (answers, round(longest * 1000)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
