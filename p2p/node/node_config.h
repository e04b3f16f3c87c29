#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/link/block_limits.h"

namespace libvell {

// What a Node is built from. The Node keeps its own copy, taken at construction.
struct NodeConfig {
    uint16_t listen_port = 0;  // TCP listener and UDP socket share it; 0 lets the system choose
    bool enable_listen = true;
    bool enable_tcp = true;
    bool enable_udp = true;
    int preferred_transport = 1;  // 0 tcp, 1 udp
    int fallback_delay_ms = 1200;
    size_t send_queue_limit = 0;  // 0 keeps the connection's own water marks
    std::string bind_address;     // also chooses the address family
    size_t reactor_count = 1;     // 0 counts as 1; more than 256 are clamped to 256
    int security = 0;             // 0 Noise, anything else plaintext
    std::string protocol = "libvell/1.0";
    std::string data_dir;  // folder of "identity.key"; empty: an identity for this Node only
    bool network_monitor = true;

    // What peers can make the node hold. Inbound peers: 128 in all, 32 from one address (0: no
    // limit), so that new keys cost whoever makes them. Blocks not yet complete (a block may be
    // 64 MiB): at most 96 MiB held over all connections (one largest block and room beside it,
    // so that blocks sent together stay within about 128 MiB), and a connection closes when its
    // block stops arriving for 30 s (block_stall_ms), or arrives at less than 8 KiB/s
    // (block_min_rate, bytes a second) over the last 30 s (0 s: never). Blocks up to 64 KiB
    // are not counted.
    size_t max_peers = 128;
    size_t max_peers_per_address = 32;
    size_t unfinished_blocks_budget = BlockLimits::kDefaultBudget;
    uint64_t block_stall_ms = BlockLimits::kDefaultStallMs;
    uint64_t block_min_rate = BlockLimits::kDefaultMinRate;
    // Of that budget, unfinished_blocks_reserve bytes (default 16 MiB) are kept for connections
    // whose unfinished block holds at most reserved_block_size bytes (default 1 MiB; a file
    // chunk is 64 KiB): peers parking large blocks cannot keep out a sender of small ones.
    size_t unfinished_blocks_reserve = BlockLimits::kDefaultReserve;
    size_t reserved_block_size = BlockLimits::kDefaultReserveBlock;

    // What a peer's messages may make the node hold. A JSON message's body over
    // max_json_body bytes (default 1 MiB, far below the 64 MiB block) is dropped unread, one of a
    // type nothing handles is dropped before its body is looked at, and a body is parsed within
    // 16 times its size in memory. A peer whose messages are refused so json_strikes_to_close
    // times (default 3; 0 never) loses its connection.
    size_t max_json_body = 1048576;
    unsigned json_strikes_to_close = 3;

    // Slots for newcomers. Once half of max_peers is taken, an address with
    // busy_peers_per_address inbound peers (8) gets no more, so that a few addresses cannot fill
    // the table. A full table makes room for a new inbound peer by closing the inbound peer idle
    // the longest, once it has been idle for idle_peer_ms (60 s; 0: never): no message either
    // way but pings and identify, no block arriving, no offer of its waiting for an answer.
    size_t busy_peers_per_address = 8;
    uint64_t idle_peer_ms = 60000;
    // Inbound connections still in their handshake: max_handshakes in all (256),
    // max_handshakes_per_address from one address (32), busy_handshakes_per_address (8) once
    // half of max_handshakes is taken (0: no limit, for each), each given 15 s. While a bound is
    // reached, the oldest that has waited busy_handshake_ms (2 s; 0: never shortened) makes room
    // for a newcomer.
    size_t max_handshakes = 256;
    size_t max_handshakes_per_address = 32;
    size_t busy_handshakes_per_address = 8;
    uint64_t busy_handshake_ms = 2000;

    // A body of a handled type up to json_inline_body bytes (default 16 KiB) is parsed on the
    // loop that read it, when its peer has none waiting; a larger one waits for the blocking
    // pool, and its sender's connection is read no further until it has been handled.
    size_t json_inline_body = 16384;
};

}  // namespace libvell
