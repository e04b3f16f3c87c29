/*
 * Translates non-blocking socket results into IoResult for the connection and passes write
 * interest to the reactor.
 */
#include "p2p/link/tcp_link.h"

#include <sys/socket.h>

#include <cerrno>

#include "p2p/base/io_poller.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/link/reactor.h"

namespace libvell {

IoResult TcpLink::read(ByteSpan into) {
    for (;;) {
        const ssize_t n = ::recv(fd_, into.data, into.size, 0);
        if (n > 0) return {static_cast<size_t>(n), IoStatus::Ok};
        // recv also returns 0 for an empty span, so `into` needs room for at least one byte or an
        // open stream looks ended.
        if (n == 0) return {0, IoStatus::EndOfStream};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::WouldBlock};
        return {0, IoStatus::Error};
    }
}

IoResult TcpLink::write(const ByteView* views, size_t count) {
    for (;;) {
        const ssize_t n = send_vectored(fd_, views, count);
        if (n > 0) return {static_cast<size_t>(n), IoStatus::Ok};
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes sent counts as a full socket; it is tested before errno, which only a failed
        // call sets.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::WouldBlock};
        return {0, IoStatus::Error};
    }
}

bool TcpLink::connect_completed() {
    return tcp_connect_result(fd_) == 0;
}

void TcpLink::want_write(bool want) {
    // Read interest stays on either way; only the write bit changes.
    reactor_.set_interest(fd_, want ? (kPollRead | kPollWrite) : kPollRead);
}

std::optional<Address> TcpLink::remote_endpoint() const {
    return get_peer_endpoint(fd_);
}

}  // namespace libvell
