#pragma once

// The DHT engine's UDP socket: one non-blocking socket of one family through which the engine
// sends and its runner's loop receives. A port that is taken falls back once to one the system
// chooses; the owner compares port() with what it asked for. The socket is bound exclusively:
// with address reuse Linux would let a second socket share the port and take its traffic.
//
// send and recv belong to the runner's loop thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/dht/transport.h"

namespace libvell::dht {

class UdpTransport : public Transport {
  public:
    static constexpr size_t kMaxDatagram = 4096;

    // bind_address "" is the wildcard. A failure leaves fd() at -1.
    UdpTransport(int port, const std::string& bind_address, AddressFamily family);
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    bool send(const Address& to, const std::vector<uint8_t>& bytes) override;
    // One datagram (a longer one cut to kMaxDatagram bytes) within timeout_ms, or nothing: a
    // time-out, a wake-up through wake_fd, an empty datagram or an error.
    std::optional<std::vector<uint8_t>> recv(int timeout_ms, Address& sender, int wake_fd);
    void close();

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    AddressFamily family() const { return family_; }

  private:
    int fd_ = -1;
    AddressFamily family_;
    uint16_t port_ = 0;
};

}  // namespace libvell::dht
