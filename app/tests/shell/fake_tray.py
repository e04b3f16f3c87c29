#!/usr/bin/python3
"""A tray that docks nothing: owns the system tray selection of screen 0 of $DISPLAY, as a
desktop's tray does, until it is ended or the display goes. Says "tray" once it owns it."""
import ctypes
import ctypes.util
import signal
import sys
import time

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
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
# A question to the display every second: Xlib ends the process once the display is gone.
while x.XGetSelectionOwner(d, selection) == win:
    time.sleep(1)
