"""An independent caller of libvell.so through ctypes: two nodes on loopback exchange a JSON
request and answer; codes, texts and the version are checked on the way. Prints "ok" on success."""
import ctypes
import sys
import threading
import time

from vell_ctypes import Config, JSON_CB, load

lib = load(sys.argv[1])


lib.vell_error_str.restype = ctypes.c_char_p
lib.vell_close_reason_str.restype = ctypes.c_char_p
lib.vell_version_string.restype = ctypes.c_char_p
lib.vell_abi.restype = ctypes.c_uint32


def check(cond, what):
    if not cond:
        print("failed:", what)
        sys.exit(1)


check(lib.vell_version_string() == b"2.3.7.847", "version")
check(lib.vell_abi() == 0x020307, "abi")
check(lib.vell_error_str(5) == b"VELL_ERR_NO_SUCH_PEER", "error text")
check(lib.vell_error_str(-1) == b"VELL_ERR_UNKNOWN", "unknown error text")
check(lib.vell_close_reason_str(11) == b"VELL_CLOSE_DIAL_SUPERSEDED", "close text")

cfg = Config()
lib.vell_config_default(ctypes.byref(cfg))
check(cfg.prefer_udp == 1 and cfg.fallback_delay_ms == 1200 and cfg.enable_listen == 1, "defaults")
cfg.bind_address = b"127.0.0.1"
cfg.prefer_udp = 0
a = lib.vell_create_config(ctypes.byref(cfg))
b = lib.vell_create_config(ctypes.byref(cfg))
check(lib.vell_enable_json(a) == 0 and lib.vell_enable_json(b) == 0, "enable json")

got = []
done = threading.Event()


def on_select(user, peer, body):
    got.append((peer.decode(), body.decode()))
    done.set()


def on_manifest(user, peer, body):
    lib.vell_send_json(b, peer, b"select", b'{"pick": "a\\u00e9"}')


select_cb = JSON_CB(on_select)
manifest_cb = JSON_CB(on_manifest)
check(lib.vell_on_json(a, b"select", select_cb, None) == 0, "on_json")
check(lib.vell_on_json(b, b"manifest", manifest_cb, None) == 0, "on_json b")
check(lib.vell_start(a) == 0 and lib.vell_start(b) == 0, "start")

raw = lib.vell_local_id(b)
id_b = ctypes.string_at(raw)
lib.vell_string_free(raw)
check(lib.vell_send_json(a, id_b, b"manifest", b"{}") == 5, "send before connect")
check(lib.vell_send_json(a, id_b[:63], b"manifest", b"{}") == 1, "short id")
check(lib.vell_connect(a, b"127.0.0.1", lib.vell_listen_port(b)) == 0, "connect")
deadline = time.time() + 10
while lib.vell_peer_count(a) == 0 and time.time() < deadline:
    time.sleep(0.01)
check(lib.vell_peer_count(a) == 1, "connected")
check(lib.vell_send_json(a, id_b, b"manifest", b'{"files": []}') == 0, "send")
check(done.wait(10), "answer arrived")
check(got[0][0] == id_b.decode(), "sender id")
check(got[0][1] == '{"pick":"a\u00e9"}', "compact body: " + got[0][1])

lib.vell_stop(a)
lib.vell_stop(b)
lib.vell_destroy(a)
lib.vell_destroy(b)
print("ok")
