#!/usr/bin/python3
"""A tray that docks nothing: owns the system tray selection of screen 0 of $DISPLAY, as a
desktop's tray does, until it is ended or the display goes. Says "tray" once it owns it."""
import ctypes
import ctypes.util

x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
    [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(d)
selection = x.XInternAtom(d, b"_NET_SYSTEM_TRAY_S0", 0)
win = x.XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0)
x.XSetSelectionOwner(d, selection, win, 0)
x.XFlush(d)
print("tray" if x.XGetSelectionOwner(d, selection) == win else "no tray", flush=True)
# Waits for the display's word: the selection taken by another (SelectionClear), or the display
# gone, which ends the process through Xlib. SIGTERM keeps its default action, which ends the
# wait (a handler of Python's would run only once the wait returned).
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
SELECTION_CLEAR = 29
event = ctypes.create_string_buffer(192)  # an XEvent: 24 longs
while True:
    x.XNextEvent(d, event)
    if ctypes.c_int.from_buffer(event).value == SELECTION_CLEAR:
        break
