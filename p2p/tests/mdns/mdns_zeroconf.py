#!/usr/bin/python3
"""Debian's python3-zeroconf as an independent mDNS peer for the interop test.

browse <interface ip> <instance prefix> <timeout s>: browses _libvell._tcp.local. on that
    interface; prints "<instance> <port> <seconds since start>" for the first instance whose name
    starts with the prefix and exits 0, or exits 1 at the timeout.
watch <interface ip> <timeout s>: prints "ready" once browsing, then "<instance> <monotonic s>"
    when each instance is first seen, the clock being the system's monotonic one; exits at the
    timeout.
register <interface ip> <instance> <port>: registers the instance with that port and address,
    prints "registered" and stays until killed.
Exits 77 when zeroconf is not installed.
"""
import signal
import socket
import sys
import threading
import time

try:
    from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf
except ImportError:
    sys.exit(77)

TYPE = "_libvell._tcp.local."
start = time.monotonic()


def browse(iface, prefix, timeout):
    zc = Zeroconf(interfaces=[iface], ip_version=IPVersion.V4Only)
    found = threading.Event()
    result = []

    class Listener:
        def add_service(self, zc_, type_, name):
            if not name.startswith(prefix) or found.is_set():
                return
            info = zc_.get_service_info(type_, name, 3000)
            if info is not None and info.port:
                result.append("%s %d %.3f" % (name, info.port, time.monotonic() - start))
                found.set()

        def update_service(self, zc_, type_, name):
            self.add_service(zc_, type_, name)

        def remove_service(self, zc_, type_, name):
            pass

    ServiceBrowser(zc, TYPE, Listener())
    ok = found.wait(float(timeout))
    if ok:
        print(result[0], flush=True)
    zc.close()
    sys.exit(0 if ok else 1)


def watch(iface, timeout):
    zc = Zeroconf(interfaces=[iface], ip_version=IPVersion.V4Only)
    seen = set()

    class Listener:
        def add_service(self, zc_, type_, name):
            if name not in seen:
                seen.add(name)
                print("%s %.6f" % (name, time.monotonic()), flush=True)

        def update_service(self, zc_, type_, name):
            self.add_service(zc_, type_, name)

        def remove_service(self, zc_, type_, name):
            pass

    # Watches until told to stop (the test ends it with SIGTERM), at most `timeout` seconds.
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    ServiceBrowser(zc, TYPE, Listener())
    print("ready", flush=True)
    stop.wait(float(timeout))
    zc.close()


def register(iface, instance, port):
    zc = Zeroconf(interfaces=[iface], ip_version=IPVersion.V4Only)
    info = ServiceInfo(TYPE, instance + "." + TYPE, port=int(port), properties={"k": instance},
                       server="zhost.local.", addresses=[socket.inet_aton(iface)])
    zc.register_service(info)
    print("registered", flush=True)
    # Stays registered until the test ends the process (SIGTERM, no goodbye sent).
    threading.Event().wait()


if sys.argv[1] == "browse":
    browse(*sys.argv[2:5])
elif sys.argv[1] == "watch":
    watch(*sys.argv[2:4])
else:
    register(*sys.argv[2:5])
