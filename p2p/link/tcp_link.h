#pragma once

#include "p2p/link/conn_state.h"
#include "p2p/link/link.h"

namespace libvell {

class Reactor;

// A connected non-blocking TCP socket. The reactor closes the socket when it removes the
// connection; the link never does.
class TcpLink : public Link {
  public:
    TcpLink(int fd, Reactor& reactor) : fd_(fd), reactor_(reactor) {}

    TransportKind kind() const override { return TransportKind::Tcp; }
    IoResult read(ByteSpan into) override;
    IoResult write(const ByteView* views, size_t count) override;
    bool connect_completed() override;
    void want_write(bool want) override;
    std::optional<Address> remote_endpoint() const override;
    int fd() const override { return fd_; }
    void set_conn_id(uint64_t) override {}
    CloseReason close_reason() const override { return CloseReason::PeerReset; }
    void close(CloseReason) override {}

  private:
    int fd_;
    Reactor& reactor_;
};

}  // namespace libvell
