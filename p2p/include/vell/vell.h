/* libvell's flat function interface: one opaque node handle, plain C types and result codes.
 *
 * Ownership: texts returned by vell_local_id and vell_protocol are released with
 * vell_string_free; arrays of vell_peer_ids with vell_free_peer_ids; every other returned text
 * is static. Texts passed to callbacks live only for the call; texts the caller passes are copied
 * before the function returns.
 *
 * Threads: creation, the enable functions, callback registration, vell_start, vell_stop and
 * vell_destroy on one handle come from one thread at a time. Peer callbacks and channel handlers
 * are registered before vell_start (afterwards they are refused with VELL_ERR_ALREADY_STARTED);
 * JSON handlers may change at any time. Sends, queries and JSON functions may be called from any
 * thread, callbacks included. Callbacks run on library threads and must not call vell_stop or
 * vell_destroy; vell_destroy stops a node still started and returns once none of its callbacks
 * runs. Peers are named by 64 hexadecimal digits. */
#ifndef VELL_H
#define VELL_H

#include <stddef.h>
#include <stdint.h>

#ifndef VELL_EXPORT
#define VELL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vell_node vell_node_t;

typedef enum vell_error {
    VELL_OK = 0,
    VELL_ERR_INVALID_ARG = 1,
    VELL_ERR_NOT_STARTED = 2,
    VELL_ERR_ALREADY_STARTED = 3,
    VELL_ERR_NOT_ENABLED = 4,
    VELL_ERR_NO_SUCH_PEER = 5,
    VELL_ERR_BIND = 6,
    VELL_ERR_INTERNAL = 7
} vell_error_t;

enum {
    VELL_CLOSE_LOCAL = 0,
    VELL_CLOSE_PEER_CLOSED = 1,
    VELL_CLOSE_PEER_RESET = 2,
    VELL_CLOSE_CONNECT_FAILED = 3,
    VELL_CLOSE_HANDSHAKE_FAILED = 4,
    VELL_CLOSE_PROTOCOL_ERROR = 5,
    VELL_CLOSE_SLOW_CONSUMER = 6,
    VELL_CLOSE_SHUTDOWN = 7,
    VELL_CLOSE_DUPLICATE = 8,
    VELL_CLOSE_PEER_LIMIT = 9,
    VELL_CLOSE_IDLE_TIMEOUT = 10,
    VELL_CLOSE_DIAL_SUPERSEDED = 11
};

typedef struct vell_config {
    uint16_t port;            /* 0: the system chooses */
    int enable_listen;        /* 1 */
    const char* bind_address; /* NULL: wildcard, dual stack */
    int security;             /* 1 plaintext (a test mode); anything else Noise */
    const char* data_dir;     /* NULL: no persisted identity */
    const char* protocol;     /* NULL: "libvell/1.0" */
    size_t max_peers;         /* inbound limit (128), 0 none */
    int enable_tcp;           /* 1; both 0 means both on */
    int enable_udp;           /* 1 */
    int prefer_udp;           /* 1 */
    int fallback_delay_ms;    /* 1200 */
    size_t queue_limit;       /* 0: the default water marks */
} vell_config_t;

typedef void (*vell_peer_cb)(void* user, const char* peer_id);
typedef void (*vell_disconnect_cb)(void* user, const char* peer_id, int reason);
typedef void (*vell_message_cb)(void* user, const char* peer_id, const uint8_t* data, size_t len);
typedef void (*vell_json_cb)(void* user, const char* peer_id, const char* json);
/* A vell_connect given up: every transport tried ended without a connected peer. `reason` is a
 * VELL_CLOSE_* code: CONNECT_FAILED when nothing accepted the connection (refused, unreachable,
 * timed out); IDLE_TIMEOUT when something accepted it but did not finish the handshake within
 * 15 s; HANDSHAKE_FAILED, PROTOCOL_ERROR, PEER_CLOSED or PEER_RESET when something answered but
 * did not become a peer. */
typedef void (*vell_dial_failed_cb)(void* user, const char* host, uint16_t port, int reason);

/* Configuration and life cycle. */
VELL_EXPORT vell_config_t* vell_config_default(vell_config_t* config);
VELL_EXPORT vell_node_t* vell_create_config(const vell_config_t* config);
VELL_EXPORT vell_node_t* vell_create(uint16_t port);
VELL_EXPORT vell_node_t* vell_create_ex(uint16_t port, int enable_listen, const char* bind_address,
                                        int security);
VELL_EXPORT void vell_destroy(vell_node_t* node);
VELL_EXPORT vell_error_t vell_start(vell_node_t* node);
VELL_EXPORT void vell_stop(vell_node_t* node);

/* Status. */
VELL_EXPORT uint16_t vell_listen_port(vell_node_t* node);
VELL_EXPORT uint8_t vell_transports(vell_node_t* node);
VELL_EXPORT char* vell_local_id(vell_node_t* node);
VELL_EXPORT char* vell_protocol(vell_node_t* node);
VELL_EXPORT size_t vell_peer_count(vell_node_t* node);
VELL_EXPORT void vell_set_max_peers(vell_node_t* node, size_t limit);
VELL_EXPORT size_t vell_max_peers(vell_node_t* node);

/* Codes, strings, version, logging. */
VELL_EXPORT const char* vell_error_str(int code);
VELL_EXPORT const char* vell_close_reason_str(int reason);
VELL_EXPORT void vell_string_free(char* text);
VELL_EXPORT const char* vell_version_string(void);
VELL_EXPORT void vell_version(int* major, int* minor, int* patch, int* build);
VELL_EXPORT const char* vell_git_describe(void);
VELL_EXPORT uint32_t vell_abi(void);
VELL_EXPORT void vell_set_log_level(int level);
VELL_EXPORT void vell_set_log_file(const char* path);

/* Connecting and channel messages. */
VELL_EXPORT vell_error_t vell_connect(vell_node_t* node, const char* host, uint16_t port);
VELL_EXPORT vell_error_t vell_send(vell_node_t* node, const char* peer_id, const char* channel,
                                   const uint8_t* data, size_t len);
VELL_EXPORT int vell_peer_writable(vell_node_t* node, const char* peer_id);
VELL_EXPORT vell_error_t vell_broadcast(vell_node_t* node, const char* channel, const uint8_t* data,
                                        size_t len);
VELL_EXPORT vell_error_t vell_on(vell_node_t* node, const char* channel, vell_message_cb cb,
                                 void* user);

/* Peer callbacks and the peer list. */
VELL_EXPORT vell_error_t vell_on_peer_connected(vell_node_t* node, vell_peer_cb cb, void* user);
VELL_EXPORT vell_error_t vell_on_peer_disconnected(vell_node_t* node, vell_disconnect_cb cb,
                                                   void* user);
VELL_EXPORT vell_error_t vell_on_peer_writable(vell_node_t* node, vell_peer_cb cb, void* user);
VELL_EXPORT vell_error_t vell_on_dial_failed(vell_node_t* node, vell_dial_failed_cb cb, void* user);
VELL_EXPORT char** vell_peer_ids(vell_node_t* node, size_t* count);
VELL_EXPORT void vell_free_peer_ids(char** ids, size_t count);
VELL_EXPORT int vell_peer_transport(vell_node_t* node, const char* peer_id);
VELL_EXPORT int vell_peer_transports(vell_node_t* node, const char* peer_id);
/* The host text and port given to vell_connect for the peer's current connection: a copy of the
 * host to free with vell_string_free, the port in *port. NULL when the peer is unknown or this
 * node did not dial its connection. */
VELL_EXPORT char* vell_peer_dial_address(vell_node_t* node, const char* peer_id, uint16_t* port);

/* Typed JSON messages. */
VELL_EXPORT vell_error_t vell_enable_json(vell_node_t* node);
VELL_EXPORT vell_error_t vell_on_json(vell_node_t* node, const char* type, vell_json_cb cb,
                                      void* user);
VELL_EXPORT vell_error_t vell_once_json(vell_node_t* node, const char* type, vell_json_cb cb,
                                        void* user);
VELL_EXPORT vell_error_t vell_off_json(vell_node_t* node, const char* type);
VELL_EXPORT vell_error_t vell_send_json(vell_node_t* node, const char* peer_id, const char* type,
                                        const char* json);
VELL_EXPORT vell_error_t vell_broadcast_json(vell_node_t* node, const char* type, const char* json);
/* The largest JSON body taken from a peer, in bytes (default 1 MiB). A larger message, or one
 * that would take more than 16 times its size to hold, is dropped; a peer whose messages are
 * dropped so 3 times loses its connection. A message of a type with no handler is dropped
 * unread. Any time after vell_enable_json; vell_json_limit gives 0 before it. */
VELL_EXPORT vell_error_t vell_set_json_limit(vell_node_t* node, size_t bytes);
VELL_EXPORT size_t vell_json_limit(vell_node_t* node);

/* File transfer. States in callbacks: 0 offered, 1 active, 2 paused, 3 completed, 4 failed,
 * 5 cancelled. Register the callbacks before vell_start (while started they are refused with
 * VELL_ERR_ALREADY_STARTED); they may run on several library threads
 * at once, and inside vell_reject_file / vell_cancel_file on the caller's thread. */
typedef void (*vell_file_offer_cb)(void* user, const char* peer_id, uint64_t transfer_id,
                                   const char* name, uint64_t total_bytes, int is_directory);
typedef void (*vell_file_progress_cb)(void* user, uint64_t transfer_id, const char* peer_id,
                                      uint64_t bytes_done, uint64_t total_bytes, int state);
typedef void (*vell_file_complete_cb)(void* user, uint64_t transfer_id, const char* peer_id, int ok,
                                      const char* path);
VELL_EXPORT vell_error_t vell_enable_file_transfer(vell_node_t* node, const char* staging_dir);
VELL_EXPORT vell_error_t vell_on_file_offer(vell_node_t* node, vell_file_offer_cb cb, void* user);
VELL_EXPORT vell_error_t vell_on_file_progress(vell_node_t* node, vell_file_progress_cb cb,
                                               void* user);
VELL_EXPORT vell_error_t vell_on_file_complete(vell_node_t* node, vell_file_complete_cb cb,
                                               void* user);
/* The transfer id, or 0 when refused. */
VELL_EXPORT uint64_t vell_send_file(vell_node_t* node, const char* peer_id, const char* path);
VELL_EXPORT uint64_t vell_send_directory(vell_node_t* node, const char* peer_id, const char* path);
VELL_EXPORT vell_error_t vell_accept_file(vell_node_t* node, const char* peer_id,
                                          uint64_t transfer_id, const char* save_path);
VELL_EXPORT vell_error_t vell_reject_file(vell_node_t* node, const char* peer_id,
                                          uint64_t transfer_id);
VELL_EXPORT vell_error_t vell_cancel_file(vell_node_t* node, const char* peer_id,
                                          uint64_t transfer_id);
VELL_EXPORT vell_error_t vell_pause_file(vell_node_t* node, const char* peer_id,
                                         uint64_t transfer_id);
VELL_EXPORT vell_error_t vell_resume_file(vell_node_t* node, const char* peer_id,
                                          uint64_t transfer_id);

/* BitTorrent: not part of this library; every entry point returns VELL_ERR_NOT_ENABLED. */
VELL_EXPORT vell_error_t vell_enable_bittorrent(vell_node_t* node);
VELL_EXPORT vell_error_t vell_bt_set_encryption(vell_node_t* node, int mode);
VELL_EXPORT vell_error_t vell_bt_set_utp(vell_node_t* node, int enabled);
VELL_EXPORT vell_error_t vell_bt_add_magnet(vell_node_t* node, const char* magnet,
                                            const char* save_path);
VELL_EXPORT vell_error_t vell_bt_add_torrent_file(vell_node_t* node, const char* torrent_path,
                                                  const char* save_path);
VELL_EXPORT vell_error_t vell_bt_remove_torrent(vell_node_t* node, const char* info_hash,
                                                int delete_files);

/* Publish/subscribe. Messages reach the callback on the receiving reactor thread; a node's own
 * publication reaches its own subscription on the thread that called vell_publish. The peer id
 * passed to the callback is the origin the message claims: any peer that forwards it can write
 * any origin, so it is not proof of authorship. Topics are at most 65535 bytes; longer ones give
 * VELL_ERR_INVALID_ARG. A second vell_subscribe to a topic replaces its callback. */
typedef void (*vell_topic_cb)(void* user, const char* peer_id, const char* topic,
                              const uint8_t* data, size_t len);
VELL_EXPORT vell_error_t vell_enable_pubsub(vell_node_t* node);
VELL_EXPORT vell_error_t vell_subscribe(vell_node_t* node, const char* topic, vell_topic_cb cb,
                                        void* user);
VELL_EXPORT vell_error_t vell_unsubscribe(vell_node_t* node, const char* topic);
/* data may be NULL when len is 0. */
VELL_EXPORT vell_error_t vell_publish(vell_node_t* node, const char* topic, const uint8_t* data,
                                      size_t len);

/* Round-trip times, measured every 10 s once enabled. */
VELL_EXPORT vell_error_t vell_enable_ping(vell_node_t* node);
/* Milliseconds of the peer's last round trip; -1 for a NULL or malformed id, ping not enabled,
 * or no time measured yet. */
VELL_EXPORT int64_t vell_peer_rtt_ms(vell_node_t* node, const char* peer_id);

/* Reconnection: once enabled (before vell_start), the node redials the added addresses and the
 * peers it connected to whenever they are not connected, backing off from 1 s to 60 s between
 * dials. With a data folder it keeps an address book in <data folder>/peers.json and redials the
 * best known peers after a restart. The host is an IP literal without brackets or a name resolved
 * on the calling thread (IPv4 first). */
VELL_EXPORT vell_error_t vell_enable_reconnect(vell_node_t* node);
VELL_EXPORT vell_error_t vell_add_reconnect(vell_node_t* node, const char* host, uint16_t port);
VELL_EXPORT vell_error_t vell_remove_reconnect(vell_node_t* node, const char* host, uint16_t port);

/* Local-network discovery: once enabled (before vell_start), the node announces its listen port
 * over multicast DNS (224.0.0.251:5353, shared with a system responder) as "vell-" and its short
 * id under _libvell._tcp.local., browses for other nodes and dials each new address once. */
VELL_EXPORT vell_error_t vell_enable_mdns(vell_node_t* node);

/* Discovery through the BitTorrent Mainline DHT: once enabled (before vell_start), the node runs
 * a DHT client per address family on UDP port `port` (0: any), announces its listen port under
 * the SHA-1 of `key` (null or empty: of the node's protocol id), searches it every 30 s, announces
 * again every 10 minutes and after a change of the local network, and dials the peers it finds.
 * Anyone who knows the key can list the nodes under it. */
VELL_EXPORT vell_error_t vell_enable_dht(vell_node_t* node, uint16_t port, const char* key);

/* Automatic port forwarding: once enabled (before vell_start), the node asks the local gateway to
 * forward its listen port for the transports it runs (TCP, UDP), through UPnP IGD when upnp is
 * non-zero and NAT-PMP when natpmp is non-zero, with a one-hour lease renewed at half time. The
 * mappings are removed when the node stops and made again after a change of the local network. */
VELL_EXPORT vell_error_t vell_enable_port_mapping(vell_node_t* node, int upnp, int natpmp);

/* Relayed connections: once enabled (before vell_start), the node can reach a peer it cannot
 * dial through a neighbour that both are connected to, and accepts such circuits. With offer
 * non-zero it also carries circuits for its own neighbours (at most 32, two per opener, 64 MiB and
 * 10 minutes each). vell_connect_via_relay starts an attempt: VELL_OK when neighbours were asked,
 * VELL_ERR_NO_SUCH_PEER when none can be (the peer is already connected, an attempt runs, the
 * peer failed within the last minute, or no neighbour is connected directly); the peer then
 * connects with transport 2 (relay). */
VELL_EXPORT vell_error_t vell_enable_relay(vell_node_t* node, int offer);
VELL_EXPORT vell_error_t vell_connect_via_relay(vell_node_t* node, const char* peer_id);

/* Hole punching: once enabled (before vell_start), the node can open a direct UDP connection to a
 * peer behind another NAT: both trade the external UDP endpoints their peers observed through up
 * to three neighbours connected to both, then dial each other at once. With rendezvous non-zero
 * it also passes such requests on for its neighbours (12 per neighbour per second). With relaying
 * enabled, a peer that cannot be punched (this node's mapping is endpoint-dependent, no endpoint
 * is known yet, or three rounds of 6 s brought nothing) is tried through a relay, and a relayed
 * peer is upgraded to a direct connection when punching succeeds. vell_punch_peer starts a punch:
 * VELL_OK when neighbours were asked, VELL_ERR_NO_SUCH_PEER when the punch cannot begin (the peer
 * is this node or already directly connected, a punch to it runs or gave up within the last
 * minute, 32 punches run, or no neighbour could be asked). The peer then connects with transport
 * 1 (UDP); a relayed peer that is upgraded keeps its place and raises no second peer-connected
 * callback, only its transport changes. */
VELL_EXPORT vell_error_t vell_enable_hole_punch(vell_node_t* node, int rendezvous);
VELL_EXPORT vell_error_t vell_punch_peer(vell_node_t* node, const char* peer_id);

/* NAT mapping seen by peers: 1 open, 2 endpoint-independent, 3 endpoint-dependent, 0 unknown. */
VELL_EXPORT int vell_nat_mapping(vell_node_t* node);

#ifdef __cplusplus
}
#endif

#endif /* VELL_H */
