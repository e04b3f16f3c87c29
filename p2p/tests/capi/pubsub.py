"""An independent caller of libvell.so's publish/subscribe and ping functions through ctypes:
the result codes, then a publication from one node to another. Prints "ok" on success."""
import ctypes
import sys
import threading
import time

from vell_ctypes import P, Config, load

lib = load(sys.argv[1])


TOPIC_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                            ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t)
for name in ("vell_enable_pubsub", "vell_enable_ping"):
    getattr(lib, name).argtypes = [P]
lib.vell_subscribe.argtypes = [P, ctypes.c_char_p, TOPIC_CB, P]
lib.vell_unsubscribe.argtypes = [P, ctypes.c_char_p]
lib.vell_publish.argtypes = [P, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
lib.vell_peer_rtt_ms.argtypes = [P, ctypes.c_char_p]
lib.vell_peer_rtt_ms.restype = ctypes.c_int64


def check(cond, what):
    if not cond:
        print("failed:", what)
        sys.exit(1)


cfg = Config()
lib.vell_config_default(ctypes.byref(cfg))
cfg.bind_address = b"127.0.0.1"
cfg.prefer_udp = 0
a = lib.vell_create_config(ctypes.byref(cfg))
b = lib.vell_create_config(ctypes.byref(cfg))

got = []
arrived = threading.Event()


def on_news(user, peer, topic, data, length):
    got.append((peer.decode(), topic.decode(), ctypes.string_at(data, length)))
    arrived.set()


news_cb = TOPIC_CB(on_news)
null_cb = ctypes.cast(None, TOPIC_CB)
zero = b"0" * 64
for result, expected, what in [
    (lib.vell_subscribe(b, None, news_cb, None), 1, "NULL topic, not enabled"),
    (lib.vell_subscribe(b, b"news", news_cb, None), 4, "not enabled"),
    (lib.vell_publish(b, b"news", None, 0), 4, "publish, not enabled"),
    (lib.vell_peer_rtt_ms(a, zero), -1, "rtt, ping not enabled"),
    (lib.vell_enable_pubsub(a), 0, "enable a"),
    (lib.vell_enable_pubsub(b), 0, "enable b"),
    (lib.vell_enable_ping(a), 0, "enable ping"),
    (lib.vell_subscribe(b, None, news_cb, None), 1, "NULL topic"),
    (lib.vell_subscribe(b, b"news", null_cb, None), 1, "NULL callback"),
    (lib.vell_subscribe(b, b"news", news_cb, None), 0, "subscribe"),
    (lib.vell_publish(a, b"news", None, 0), 0, "NULL data of length 0"),
    (lib.vell_peer_rtt_ms(a, zero), -1, "rtt before a pong"),
]:
    check(result == expected, "%s: %d" % (what, result))

check(lib.vell_start(a) == 0 and lib.vell_start(b) == 0, "start")
check(lib.vell_enable_pubsub(a) == 3 and lib.vell_enable_ping(b) == 3, "enable while started")
raw = lib.vell_local_id(a)
id_a = ctypes.string_at(raw).decode()
lib.vell_string_free(raw)
check(lib.vell_connect(a, b"127.0.0.1", lib.vell_listen_port(b)) == 0, "connect")
deadline = time.time() + 10
while not arrived.is_set() and time.time() < deadline:
    lib.vell_publish(a, b"news", b"fresh", 5)
    arrived.wait(0.1)
check(arrived.is_set(), "publication arrived")
check(got[0] == (id_a, "news", b"fresh"), "delivery: %r" % (got[0],))

lib.vell_stop(a)
lib.vell_stop(b)
lib.vell_destroy(a)
lib.vell_destroy(b)
print("ok")
