#pragma once

// The Noise provider: every connection runs the XX handshake with the node's static key and
// the prologue, then seals and opens every block with the transport ciphers.

#include <memory>
#include <string>
#include <vector>

#include "p2p/link/noise.h"
#include "p2p/link/security.h"

namespace libvell {

class NoiseSecurity : public SecurityProvider {
  public:
    NoiseSecurity(Identity identity, std::string protocol);
    std::unique_ptr<Handshaker> create(ConnRole role) override;
    const PeerId& local_id() const override { return identity_.id; }

  private:
    Identity identity_;  // the key pair wipes itself when the provider goes
    std::vector<uint8_t> prologue_;
};

class NoiseHandshaker : public Handshaker {
  public:
    // `started` is false when the session could not start (no key could be made).
    NoiseHandshaker(std::unique_ptr<NoiseSession> session, bool initiator, bool started);
    bool start(std::vector<uint8_t>& out) override;
    HandshakeResult step(ByteView message, std::vector<uint8_t>& out) override;

  private:
    std::unique_ptr<NoiseSession> session_;
    bool initiator_;
    bool started_;
};

class NoiseSessionAdapter : public Session {
  public:
    NoiseSessionAdapter(std::unique_ptr<NoiseSession> session, PeerId remote);
    bool seal(const uint8_t* data, size_t size, std::vector<uint8_t>& out) override;
    bool seal_in_place(ChunkBuffer& buffer, size_t from) override;
    bool open(const uint8_t* data, size_t size, std::vector<uint8_t>& out) override;
    bool open_in_place(uint8_t* data, size_t size, size_t& plain) override;
    const PeerId& remote_id() const override { return remote_; }
    size_t overhead() const override { return kNoiseTagSize; }
    bool encrypted() const override { return true; }

  private:
    std::unique_ptr<NoiseSession> session_;
    PeerId remote_;
};

}  // namespace libvell
