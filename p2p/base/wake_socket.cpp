#include "p2p/base/wake_socket.h"

#include <sys/socket.h>

#include "p2p/base/address.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"

namespace libvell {

WakeSocket::WakeSocket() {
    fd_ = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    if (fd_ < 0) {
        fd_ = -1;
        return;
    }
    port_ = get_bound_port(fd_);
    set_socket_nonblocking(fd_);
}

WakeSocket::~WakeSocket() {
    close_socket(fd_, false);
}

void WakeSocket::wake() {
    if (fd_ < 0 || port_ == 0) return;
    static const uint8_t kByte = 1;
    Address self(IpAddress::from_v4({127, 0, 0, 1}), port_);
    (void)send_udp_to(fd_, &kByte, 1, self, AddressFamily::IPv4);
}

void WakeSocket::drain() {
    if (fd_ < 0) return;
    uint8_t buf[64];
    // Non-blocking: an empty socket ends the loop at once. A refused-datagram error is consumed by
    // the read that reports it, so it cannot keep the loop going either.
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
    }
}

}  // namespace libvell
