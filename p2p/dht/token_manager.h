#pragma once

// Write tokens of get_peers replies, checked on announce_peer: the SHA-1 of a secret, the
// querier's IP address bytes (not the port) and the info-hash, as 40 hex digits. The secret
// rotates every 300 s and the previous one is still accepted, so a token lives 300 to 600 s.
// No clock, no lock: the engine's runner thread passes the time in.

#include <array>
#include <cstdint>
#include <string>

#include "p2p/base/address.h"
#include "p2p/dht/node_id.h"
#include "p2p/dht/routing_table.h"

namespace libvell::dht {

class TokenManager {
  public:
    using Secret = std::array<uint8_t, 16>;
    static constexpr Nanos kRotation = from_seconds(300);

    void maybe_rotate(Nanos now);
    static std::string compute(const Address& addr, const NodeId& info_hash, const Secret& secret);
    std::string generate(const Address& addr, const NodeId& info_hash, Nanos now);
    bool verify(const Address& addr, const NodeId& info_hash, const std::string& token, Nanos now);

  private:
    static Secret fresh_secret();

    Secret current_{};
    Secret previous_{};
    Nanos last_rotation_{};
    bool initialised_ = false;
};

}  // namespace libvell::dht
