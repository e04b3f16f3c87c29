/*
 * Opens the node's sockets so that TCP and UDP share one port number, and holds them with that
 * port and a transport mask. open first closes what an earlier call left, then repeats try_port
 * for as long as PortPolicy allows. try_port works on local descriptors and stores them only on
 * success, so a failed open leaves the set closed. A node that does not listen gets at most a UDP
 * socket, with port and mask left at 0.
 */
#include "p2p/node/listener_set.h"

#include <errno.h>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"

namespace libvell {

namespace {

constexpr const char* kTag = "node";

std::string num(uint32_t v) {
    return std::to_string(v);
}

}  // namespace

// Computed in 32 bits so that going past 65535 does not wrap. A configured 4001 gives 4003 on
// attempt 2; a configured 0 stays 0, which lets the system choose each time.
uint32_t PortPolicy::port(int attempt) const {
    return configured_ != 0 ? uint32_t(configured_) + uint32_t(attempt) : 0;
}

// Only a held port is worth another number; any other error ends the search. Attempts count from
// 0, so the last one is kAttempts - 1.
bool PortPolicy::tries_next(int attempt, int error) {
    return attempt + 1 < kAttempts && error == EADDRINUSE;
}

// Asks whether the next port would be out of range: from 65534, attempt 0 may still go on to
// 65535, and attempt 1 is the end.
bool PortPolicy::exhausted(int attempt) const {
    return configured_ != 0 && uint32_t(configured_) + uint32_t(attempt) + 1 > 65535;
}

void ListenerSet::close() {
    close_socket(tcp_fd_, false);
    close_socket(udp_fd_, false);
    // Resetting the descriptors keeps a second close from hitting a number the system has since
    // given to something else.
    tcp_fd_ = -1;
    udp_fd_ = -1;
    port_ = 0;
    transports_ = 0;
}

ListenResult ListenerSet::open(const ListenConfig& config) {
    close();
    if (!config.listen) {
        if (config.udp) open_dial_socket(config);
        return {};
    }
    if (!config.tcp && !config.udp) {
        VELL_LOG(ERROR, kTag, "enable_listen is set but neither transport is enabled");
        return {ListenError::NoTransport};
    }
    const PortPolicy policy(config.port);
    ListenResult failure;
    // The loop needs no bound of its own: try_port returns Next only when tries_next allowed it,
    // which ends after kAttempts tries.
    for (int attempt = 0;; ++attempt) {
        switch (try_port(config, policy, attempt, failure)) {
            case Try::Opened:
                if (config.port != 0 && config.port != port_)
                    VELL_LOG(WARN, kTag,
                             "Configured port " + num(config.port) +
                                 " was unavailable; listening on " + num(port_) + " instead");
                return {};
            case Try::Failed:
                return failure;
            case Try::Next:
                break;
        }
        if (policy.exhausted(attempt)) {
            VELL_LOG(ERROR, kTag,
                     "No free port found from " + num(config.port) + " upward for " +
                         config.bind_address);
            return {ListenError::NoFreePort, EADDRINUSE, policy.port(attempt)};
        }
    }
}

// Without listening, dials over UDP still need a socket; without one they fall back to TCP.
void ListenerSet::open_dial_socket(const ListenConfig& config) {
    udp_fd_ = create_udp_socket(0, config.bind_address, config.family, UdpPortMode::Shared);
    if (udp_fd_ < 0)
        VELL_LOG(WARN, kTag, "Could not open a UDP socket; dials will fall back to TCP");
}

// One try: the TCP listener, then the UDP socket on its port (or the other way round, see
// PortPolicy::udp_picks). A held port closes what was opened and moves on; a TCP node whose UDP
// socket cannot be had on the last try runs TCP-only.
ListenerSet::Try ListenerSet::try_port(const ListenConfig& config, const PortPolicy& policy,
                                       int attempt, ListenResult& failure) {
    const std::string& bind = config.bind_address;
    uint32_t port = policy.port(attempt);
    int tcp = -1, udp = -1;
    // Applies only when the system picks the port and both transports are wanted. If the UDP
    // socket cannot be opened, port stays 0 and the TCP listener picks instead.
    if (port == 0 && config.tcp && config.udp && PortPolicy::udp_picks(attempt)) {
        udp = create_udp_socket(0, bind, config.family, UdpPortMode::Shared);
        if (udp >= 0) port = get_bound_port(udp);
    }
    if (config.tcp) {
        const SocketResult opened =
            open_tcp_server(int(port), PortPolicy::kBacklog, bind, config.family);
        tcp = opened.fd;
        if (!opened) {
            const int error = opened.error;
            close_socket(udp, false);
            if (!PortPolicy::tries_next(attempt, error)) {
                VELL_LOG(ERROR, kTag, "Failed to listen on " + bind + ":" + num(port));
                failure = {ListenError::Tcp, error, port};
                return Try::Failed;
            }
            VELL_LOG(WARN, kTag, "TCP port " + num(port) + " is unavailable, trying another");
            return Try::Next;
        }
        // The UDP socket below has to bind the number the system gave to TCP, so it is read back
        // first.
        if (port == 0) port = get_bound_port(tcp);
    }
    if (config.udp && udp < 0) {
        const SocketResult opened =
            open_udp_socket(int(port), bind, config.family, UdpPortMode::Shared);
        udp = opened.fd;
        if (!opened) {
            const int error = opened.error;
            const bool next = PortPolicy::tries_next(attempt, error);
            if (config.tcp && next) {
                // The listener is given up as well, because the next try needs one port that both
                // transports can have.
                close_socket(tcp, false);
                return Try::Next;
            }
            // An error other than EADDRINUSE leads here even on the first try, and the TCP
            // listener is kept.
            if (config.tcp) {
                VELL_LOG(WARN, kTag,
                         "UDP port " + num(port) + " unavailable; this node runs TCP-only");
            } else if (next) {
                VELL_LOG(WARN, kTag, "UDP port " + num(port) + " is unavailable, trying another");
                return Try::Next;
            } else {
                VELL_LOG(ERROR, kTag, "Failed to listen on UDP " + bind + ":" + num(port));
                failure = {ListenError::Udp, error, port};
                return Try::Failed;
            }
        } else if (port == 0) {
            port = get_bound_port(udp);
        }
    }
    tcp_fd_ = tcp;
    udp_fd_ = udp;
    port_ = static_cast<uint16_t>(port);
    // TCP alone gives 1, UDP alone 2 and both 3, taken from what was opened rather than from what
    // was configured.
    transports_ = uint8_t((tcp >= 0 ? 1 : 0) | (udp >= 0 ? 2 : 0));
    return Try::Opened;
}

}  // namespace libvell
