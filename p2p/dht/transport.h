#pragma once

// The datagram sink of a DHT engine and its RPC manager. The real one is a UDP socket; tests and
// simulations deliver through a queue of their own.

#include <cstdint>
#include <vector>

#include "p2p/base/address.h"

namespace libvell::dht {

class Transport {
  public:
    virtual ~Transport() = default;
    // One datagram; false when it could not be handed to the network.
    virtual bool send(const Address& to, const std::vector<uint8_t>& bytes) = 0;
};

}  // namespace libvell::dht
