#pragma once

// A peer written by hand over a plain socket that authenticates with the Noise XX handshake as
// any node does, then sends exactly the bytes a test gives: whole sealed messages, or the start
// of a block it never finishes. For checks of what an authenticated peer can make a node hold.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/link/security.h"

namespace libvell::testing {

class NoisePeer {
  public:
    NoisePeer() = default;
    ~NoisePeer();
    NoisePeer(const NoisePeer&) = delete;
    NoisePeer& operator=(const NoisePeer&) = delete;

    // Connects from `source` (any address of 127/8) to 127.0.0.1:`port` and completes the
    // handshake as initiator with a key of its own; false when the node refused or closed.
    bool connect(const std::string& source, uint16_t port,
                 const std::string& protocol = "libvell/1.0");
    // Writes all the bytes (blocking); false once the node has closed the connection.
    bool send_raw(const void* data, size_t size);
    // One sealed message of the given type.
    bool send_message(uint8_t type, const std::vector<uint8_t>& payload);
    // Announces a block of `length` bytes and sends `sent` of them; false when the node closed
    // the connection before all were written.
    bool send_unfinished_block(uint32_t length, size_t sent);
    // The next message's type and payload, reading and dropping nothing else; none when the
    // connection ended or nothing came within the time.
    struct Message {
        uint8_t type = 0;
        std::vector<uint8_t> payload;
    };
    std::optional<Message> read_message(int timeout_ms = 10000);
    // Whether the node has closed the connection, within the time (0: already); what arrives
    // meanwhile is read and dropped.
    bool closed_by_node(int timeout_ms);
    const PeerId& id() const { return id_; }

  private:
    bool read_exact(uint8_t* out, size_t size, int timeout_ms);
    bool send_block(const std::vector<uint8_t>& body);
    std::optional<std::vector<uint8_t>> read_block(int timeout_ms);

    int fd_ = -1;
    PeerId id_;
    std::unique_ptr<Session> session_;
};

}  // namespace libvell::testing
