#pragma once

// The plaintext provider, a test mode: each side sends its PeerId in the clear after the
// prologue, and blocks pass unchanged. Nothing is authenticated or encrypted; the remote id is
// taken as sent. Building one logs a warning.

#include <memory>
#include <string>
#include <vector>

#include "p2p/link/security.h"

namespace libvell {

class PlaintextSecurity : public SecurityProvider {
  public:
    PlaintextSecurity(Identity identity, std::string protocol);
    std::unique_ptr<Handshaker> create(ConnRole role) override;
    const PeerId& local_id() const override { return identity_.id; }

  private:
    Identity identity_;
    std::vector<uint8_t> prologue_;
};

class PlaintextHandshaker : public Handshaker {
  public:
    PlaintextHandshaker(PeerId local, std::vector<uint8_t> prologue, bool initiator);
    bool start(std::vector<uint8_t>& out) override;
    HandshakeResult step(ByteView message, std::vector<uint8_t>& out) override;

  private:
    // u16 big-endian prologue length, the prologue, the sender's PeerId.
    void append_hello(std::vector<uint8_t>& out) const;

    PeerId local_;
    std::vector<uint8_t> prologue_;
    bool initiator_;
};

class PlaintextSession : public Session {
  public:
    explicit PlaintextSession(PeerId remote) : remote_(remote) {}
    bool seal(const uint8_t* data, size_t size, std::vector<uint8_t>& out) override;
    bool seal_in_place(ChunkBuffer& buffer, size_t from) override;
    bool open(const uint8_t* data, size_t size, std::vector<uint8_t>& out) override;
    bool open_in_place(uint8_t* data, size_t size, size_t& plain) override;
    const PeerId& remote_id() const override { return remote_; }
    size_t overhead() const override { return 0; }
    bool encrypted() const override { return false; }

  private:
    PeerId remote_;
};

}  // namespace libvell
