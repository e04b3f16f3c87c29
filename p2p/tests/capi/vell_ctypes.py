"""libvell.so through ctypes for the scripts beside this one: the configuration laid out as vell.h
lays it out, and the signatures of the calls they all make."""
import ctypes

P = ctypes.c_void_p
JSON_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)


class Config(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_uint16),
        ("enable_listen", ctypes.c_int),
        ("bind_address", ctypes.c_char_p),
        ("security", ctypes.c_int),
        ("data_dir", ctypes.c_char_p),
        ("protocol", ctypes.c_char_p),
        ("max_peers", ctypes.c_size_t),
        ("enable_tcp", ctypes.c_int),
        ("enable_udp", ctypes.c_int),
        ("prefer_udp", ctypes.c_int),
        ("fallback_delay_ms", ctypes.c_int),
        ("queue_limit", ctypes.c_size_t),
    ]


def load(path):
    """The library at `path`, its shared calls declared; a script declares the rest."""
    lib = ctypes.CDLL(path)
    lib.vell_config_default.restype = ctypes.POINTER(Config)
    lib.vell_config_default.argtypes = [ctypes.POINTER(Config)]
    lib.vell_create_config.restype = P
    lib.vell_create_config.argtypes = [ctypes.POINTER(Config)]
    for name in ("vell_start", "vell_stop", "vell_destroy", "vell_enable_json", "vell_listen_port",
                 "vell_peer_count", "vell_local_id", "vell_string_free"):
        getattr(lib, name).argtypes = [P]
    lib.vell_listen_port.restype = ctypes.c_uint16
    lib.vell_peer_count.restype = ctypes.c_size_t
    lib.vell_local_id.restype = P
    lib.vell_connect.argtypes = [P, ctypes.c_char_p, ctypes.c_uint16]
    lib.vell_on_json.argtypes = [P, ctypes.c_char_p, JSON_CB, P]
    lib.vell_send_json.argtypes = [P, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    return lib
