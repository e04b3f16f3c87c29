# A python3-libtorrent session with only its DHT on, for the DHT interop test and benchmark:
#   python3 dht_lt_session.py <commands fifo> <host> <port> [<bootstrap host:port>]
# Local service discovery, UPnP and NAT-PMP are off, and so are the routing-IP restrictions (every
# node here is on 127.0.0.x). Prints "ready <port>", then obeys one command a line:
#   get_peers <hex hash>         -> "peer <hash> <host>:<port>" per peer of each reply
#   announce <hex hash>          adds a torrent of that hash (no data), which the session then
#                                announces on its listen port (the binding has no usable
#                                dht_announce: its flags type is not exported)
#   add <host> <port>            -> the DHT learns a contact
# and prints "announced <hash> <host>:<port>" whenever the session stores an announce.
import os
import select
import sys

import libtorrent as lt

fifo, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
boot = sys.argv[4] if len(sys.argv) > 4 else ''
cat = lt.alert.category_t
settings = {
    'listen_interfaces': f'{host}:{port}',
    'enable_dht': True,
    'enable_lsd': False,
    'enable_upnp': False,
    'enable_natpmp': False,
    'dht_bootstrap_nodes': boot,
    'dht_restrict_routing_ips': False,
    'dht_restrict_search_ips': False,
    'dht_ignore_dark_internet': False,
    'dht_prefer_verified_node_ids': False,
    'dht_upload_rate_limit': 100_000_000,
    'dht_block_ratelimit': 1_000_000,
    'alert_mask': (cat.dht_notification | cat.dht_operation_notification | cat.status_notification
                   | cat.error_notification),
}
ses = lt.session(settings)


def say(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def hex_hash(h):
    return str(h)


fd = os.open(fifo, os.O_RDWR)
say(f'ready {port}')
pending = b''
while True:
    ready, _, _ = select.select([fd], [], [], 0.05)
    if ready:
        chunk = os.read(fd, 4096)
        pending += chunk
        while b'\n' in pending:
            line, pending = pending.split(b'\n', 1)
            words = line.decode().split()
            if not words:
                continue
            if words[0] == 'quit':
                sys.exit(0)
            if words[0] == 'get_peers':
                ses.dht_get_peers(lt.sha1_hash(bytes.fromhex(words[1])))
            elif words[0] == 'announce':
                params = lt.parse_magnet_uri('magnet:?xt=urn:btih:' + words[1])
                params.save_path = os.path.dirname(fifo)
                ses.add_torrent(params)
            elif words[0] == 'add':
                ses.add_dht_node((words[1], int(words[2])))
    for a in ses.pop_alerts():
        if isinstance(a, lt.dht_get_peers_reply_alert):
            for ip, p in a.peers():
                say(f'peer {hex_hash(a.info_hash)} {ip}:{p}')
        elif isinstance(a, lt.dht_announce_alert):
            say(f'announced {hex_hash(a.info_hash)} {a.ip}:{a.port}')
        elif isinstance(a, lt.listen_failed_alert):
            say(f'error {a.message()}')
