#pragma once

// The sockets a node listens on: a TCP listener and a UDP socket on one port, so that a peer told
// that port reaches the node over either transport. A node that does not listen still opens a
// UDP socket on any port, for the UDP streams it dials. The owner hands the sockets to a reactor
// and closes them through close() once the reactor has let go of them.
//
// Not thread-safe: the node opens and closes it from the thread that starts and stops it.

#include <cstdint>
#include <string>

#include "p2p/base/socket_helpers.h"

namespace libvell {

struct ListenConfig {
    std::string bind_address;  // empty: the wildcard of `family`
    AddressFamily family = AddressFamily::DualStack;
    bool listen = true;  // false: only a UDP socket for dials, on any port
    bool tcp = true;
    bool udp = true;
    uint16_t port = 0;  // 0: any free port
};

// How the set looks for a port both transports can share.
class PortPolicy {
  public:
    // Tries in all: a port held by another socket moves the search on, up to the last try.
    static constexpr int kAttempts = 5;
    // Connections the kernel queues for the reactor to accept.
    static constexpr int kBacklog = 128;

    explicit PortPolicy(uint16_t configured) : configured_(configured) {}

    // The port of try `attempt`: the configured one and those above it, or any (0).
    uint32_t port(int attempt) const;
    // With any port and both transports, the UDP socket picks it on every other try and the TCP
    // listener takes the same number: a port the system hands one transport may be held for the
    // other, so the two take turns choosing.
    static bool udp_picks(int attempt) { return attempt % 2 == 1; }
    // Whether a bind that failed with `error` (errno) moves on to the next try.
    static bool tries_next(int attempt, int error);
    // Whether the configured port and those above it are used up after try `attempt`.
    bool exhausted(int attempt) const;

  private:
    uint16_t configured_;
};

enum class ListenError : uint8_t {
    None = 0,
    NoTransport = 1,  // listening asked for with neither transport enabled
    Tcp = 2,          // the TCP listener could not be opened
    Udp = 3,          // the UDP socket of a node without TCP could not be opened
    NoFreePort = 4,   // every port from the configured one up to 65535 was held
};

struct ListenResult {
    ListenError error = ListenError::None;
    int system_error = 0;  // errno of the failed bind, when one failed
    uint32_t port = 0;     // the port it failed on
    explicit operator bool() const { return error == ListenError::None; }
};

class ListenerSet {
  public:
    ListenerSet() = default;
    ~ListenerSet() { close(); }
    ListenerSet(const ListenerSet&) = delete;
    ListenerSet& operator=(const ListenerSet&) = delete;

    // Opens the sockets `config` asks for, first closing any held. Failures are logged here too.
    [[nodiscard]] ListenResult open(const ListenConfig& config);
    void close();

    int tcp_fd() const { return tcp_fd_; }
    int udp_fd() const { return udp_fd_; }
    // The port listened on, and the transports listening there (1: TCP, 2: UDP); 0 for the
    // socket of a node that does not listen.
    uint16_t port() const { return port_; }
    uint8_t transports() const { return transports_; }

  private:
    enum class Try { Opened, Next, Failed };
    void open_dial_socket(const ListenConfig& config);
    Try try_port(const ListenConfig& config, const PortPolicy& policy, int attempt,
                 ListenResult& failure);

    int tcp_fd_ = -1;
    int udp_fd_ = -1;
    uint16_t port_ = 0;
    uint8_t transports_ = 0;
};

}  // namespace libvell
