"""A hostile crowd and one honest peer, through libvell.so and ctypes. From 127.0.0.2, 2,000 TCP
connections each announce a 64 KiB handshake block and then trickle a byte a second. The node's
memory stays bounded, an honest peer from 127.0.0.1 still connects and exchanges JSON within a
second, and once the handshake timer has run no stalled connection is left. Prints "ok"."""
import ctypes
import os
import resource
import socket
import sys
import threading
import time

from vell_ctypes import Config, JSON_CB, load

lib = load(sys.argv[1])
HANDSHAKE_TIMER = 15.0
CROWD = 2000


def check(cond, what):
    if not cond:
        print("failed:", what)
        sys.stdout.flush()
        os._exit(1)


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def node_side_of_crowd(port):
    """The node's ends of connections from 127.0.0.2 that are still open (ESTABLISHED)."""
    local = "0100007F:%04X" % port
    count = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[2].startswith("0200007F:") and fields[3] == "01":
                count += 1
    return count


def accept_queue(port):
    """Connections the kernel completed that the node has yet to take in: its listener's queue."""
    local = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    return 0


def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while not cond():
        if time.monotonic() >= deadline:
            return cond()
        time.sleep(0.05)
    return True


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = CROWD + 512
if soft < wanted:
    check(hard == resource.RLIM_INFINITY or hard >= wanted, "descriptor limit %d too low" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

cfg = Config()
lib.vell_config_default(ctypes.byref(cfg))
cfg.bind_address = b"127.0.0.1"
cfg.enable_udp = 0
cfg.prefer_udp = 0
node = lib.vell_create_config(ctypes.byref(cfg))
check(lib.vell_enable_json(node) == 0, "enable json")


def on_ping(user, peer, body):
    lib.vell_send_json(node, peer, b"pong", body)


ping_cb = JSON_CB(on_ping)
check(lib.vell_on_json(node, b"ping", ping_cb, None) == 0, "on_json")
check(lib.vell_start(node) == 0, "start")
port = lib.vell_listen_port(node)
idle = rss_bytes()

crowd = []
for _ in range(CROWD):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    try:
        s.send(b"\x00\x00\xff\xff")  # a 65,535-byte handshake block follows, slowly
    except OSError:
        pass  # refused at once
    crowd.append(s)

stop_trickle = threading.Event()


def trickle():
    while not stop_trickle.wait(1.0):
        for s in crowd:
            try:
                s.send(b"x")
            except OSError:
                pass


trickler = threading.Thread(target=trickle)
trickler.start()
# The kernel completes every TCP handshake before the node sees it; the node then refuses what is
# over its bound, in its own time on a busy machine.
wait_for(lambda: 0 < node_side_of_crowd(port) <= 64, 5)
held = node_side_of_crowd(port)
check(0 < held <= 64, "connections held in their handshake: %d" % held)
grown = rss_bytes() - idle
check(grown < 32 << 20, "memory above idle: %d bytes" % grown)

honest = lib.vell_create_config(ctypes.byref(cfg))
check(lib.vell_enable_json(honest) == 0, "enable json (honest)")
answered = threading.Event()


def on_pong(user, peer, body):
    answered.set()


pong_cb = JSON_CB(on_pong)
check(lib.vell_on_json(honest, b"pong", pong_cb, None) == 0, "on_json (honest)")
check(lib.vell_start(honest) == 0, "start (honest)")
raw = lib.vell_local_id(node)
node_id = ctypes.string_at(raw)
lib.vell_string_free(raw)
began = time.monotonic()
check(lib.vell_connect(honest, b"127.0.0.1", port) == 0, "connect (honest)")
while lib.vell_send_json(honest, node_id, b"ping", b"{}") != 0 and time.monotonic() - began < 1:
    time.sleep(0.005)
check(answered.wait(max(0.0, 1.0 - (time.monotonic() - began))), "honest exchange within 1 s")
exchange_ms = 1000 * (time.monotonic() - began)

# Every stalled connection is closed by the handshake timer, which runs from when the node took
# it in. A busy node takes the crowd in over seconds: its listener queues what it has yet to take
# (128 at a time; the kernel makes the rest of the crowd try again), and the node makes room for a
# newcomer by closing one held for 2 s, so the last taken in are the ones held to the end.
check(wait_for(lambda: accept_queue(port) == 0, 60), "crowd not taken in: %d queued" %
      accept_queue(port))
check(wait_for(lambda: node_side_of_crowd(port) == 0, HANDSHAKE_TIMER + 3),
      "stalled connections left: %d" % node_side_of_crowd(port))
stop_trickle.set()
trickler.join()
for s in crowd:
    s.close()
lib.vell_stop(honest)
lib.vell_stop(node)
lib.vell_destroy(honest)
lib.vell_destroy(node)
print("ok: %d held, %d KiB above idle, honest exchange in %.0f ms" % (held, grown >> 10,
                                                                     exchange_ms))
