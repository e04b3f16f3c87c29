#pragma once

// The interfaces the path services publish in a node's service registry, so that one reaches the
// other without including its folder: hole punching (punch/) hands a peer it cannot punch to the
// relay service (relay/).

#include "p2p/link/peer_id.h"

namespace libvell {

// Reaches a peer through a neighbour that both are connected to.
class RelayService {
  public:
    virtual ~RelayService() = default;
    // True when an attempt to reach the peer has begun.
    virtual bool connect_via_relay(const PeerId& target) = 0;
};

// Opens a direct path to a peer, coordinated through a common neighbour.
class HolePunchService {
  public:
    virtual ~HolePunchService() = default;
    virtual bool punch(const PeerId& target) = 0;
};

}  // namespace libvell
