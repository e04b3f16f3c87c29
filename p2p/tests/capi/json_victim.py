"""A bare node for the JSON flood test, through libvell.so and ctypes: Noise over TCP on 127.0.0.1,
typed JSON enabled with two handled types: "manifest", and "echo", sent back as it came. Prints "ready <port> <id>", then one line
per event: "json <peer> <length of the body text>", "up <peer>", "down <peer> <reason>". Runs
until it is terminated. The test reads this process's memory from /proc."""
import ctypes
import signal
import sys
import threading

from vell_ctypes import Config, JSON_CB, P, load

lib = load(sys.argv[1])
PEER_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
DOWN_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)
lib.vell_on_peer_connected.argtypes = [P, PEER_CB, P]
lib.vell_on_peer_disconnected.argtypes = [P, DOWN_CB, P]
lib.vell_local_id.restype = ctypes.c_char_p
printing = threading.Lock()


def say(line):
    with printing:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


cfg = Config()
lib.vell_config_default(ctypes.byref(cfg))
cfg.bind_address = b"127.0.0.1"
cfg.enable_udp = 0
cfg.prefer_udp = 0
node = lib.vell_create_config(ctypes.byref(cfg))
if not node or lib.vell_enable_json(node) != 0:
    say("failed: create")
    sys.exit(1)


def on_json(user, peer, body):
    say("json %s %d" % (peer.decode(), len(body)))


def on_echo(user, peer, body):
    lib.vell_send_json(node, peer, b"echo", body)


def on_up(user, peer):
    say("up %s" % peer.decode())


def on_down(user, peer, reason):
    say("down %s %d" % (peer.decode(), reason))


callbacks = (JSON_CB(on_json), PEER_CB(on_up), DOWN_CB(on_down), JSON_CB(on_echo))
lib.vell_on_json(node, b"manifest", callbacks[0], None)
lib.vell_on_json(node, b"echo", callbacks[3], None)
lib.vell_on_peer_connected(node, callbacks[1], None)
lib.vell_on_peer_disconnected(node, callbacks[2], None)
if lib.vell_start(node) != 0:
    say("failed: start")
    sys.exit(1)
say("ready %d %s" % (lib.vell_listen_port(node), lib.vell_local_id(node).decode()))
while True:
    signal.pause()
