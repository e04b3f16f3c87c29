#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
    size_t max_peers = 0;         // inbound limit; 0 means none
    int security = 0;             // 0 Noise, anything else plaintext
    std::string protocol = "libvell/1.0";
    std::string data_dir;  // folder of "identity.key"; empty: an identity for this Node only
    bool network_monitor = true;

    // What a peer's messages may make the node hold. A JSON message's body over
    // max_json_body bytes (default 1 MiB, far below the 64 MiB block) is dropped unread, one of a
    // type nothing handles is dropped before its body is looked at, and a body is parsed within
    // 16 times its size in memory. A peer whose messages are refused so json_strikes_to_close
    // times (default 3; 0 never) loses its connection.
    size_t max_json_body = 1048576;
    unsigned json_strikes_to_close = 3;
};

}  // namespace libvell
