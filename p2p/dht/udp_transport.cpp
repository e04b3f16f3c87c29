/*
 * Owns one socket descriptor whose value is also the state: fd_ is -1 after a failed open or a
 * close, and send, recv and close test it first, so they do nothing then.
 */
#include "p2p/dht/udp_transport.h"

#include "p2p/base/udp_socket.h"

namespace libvell::dht {

UdpTransport::UdpTransport(int port, const std::string& bind_address, AddressFamily family)
    : family_(family) {
    init_socket_library();
    fd_ = create_udp_socket(port, bind_address, family, UdpPortMode::Exclusive);
    // With port 0 the system was already free to choose, so only a specific port gets a second
    // try.
    if (fd_ < 0 && port > 0)
        fd_ = create_udp_socket(0, bind_address, family, UdpPortMode::Exclusive);
    if (fd_ < 0) return;
    port_ = get_bound_port(fd_);
    set_socket_nonblocking(fd_);
}

UdpTransport::~UdpTransport() {
    close();
}

bool UdpTransport::send(const Address& to, const std::vector<uint8_t>& bytes) {
    if (fd_ < 0) return false;
    return send_udp_data(fd_, bytes, to, family_) >= 0;
}

std::optional<std::vector<uint8_t>> UdpTransport::recv(int timeout_ms, Address& sender,
                                                       int wake_fd) {
    if (fd_ < 0) return std::nullopt;
    auto bytes = receive_udp_data(fd_, kMaxDatagram, sender, timeout_ms, wake_fd);
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

void UdpTransport::close() {
    if (fd_ < 0) return;
    close_socket(fd_, false);
    // Makes a second close, such as the destructor's after an explicit one, a no-op instead of
    // closing a descriptor number the system may have reused.
    fd_ = -1;
}

}  // namespace libvell::dht
