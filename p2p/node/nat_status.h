#pragma once

// What peers report of this node's external UDP endpoint, and the NAT mapping it implies.
// Threads: any; one mutex guards the observations and is held only for the copy or update.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/link/peer_id.h"

namespace libvell {

enum class NatMapping : uint8_t {
    Unknown = 0,
    Open = 1,
    EndpointIndependent = 2,
    EndpointDependent = 3
};

// "open", "endpoint-independent", "endpoint-dependent"; "unknown" for anything else.
const char* to_string(NatMapping mapping);

class ExternalAddressService {
  public:
    virtual ~ExternalAddressService() = default;
    virtual std::vector<Address> external_udp_endpoints() const = 0;
    virtual NatMapping udp_mapping() const = 0;
};

class NatStatus : public ExternalAddressService {
  public:
    static constexpr size_t kMaxPeers = 32;

    // `matched`: the observed address equals one this node advertises.
    void record_udp_observation(const PeerId& peer, const Address& observed, bool matched);
    void forget(const PeerId& peer);
    void reset();
    size_t observation_count() const;
    // Distinct observed endpoints, the most recently reported first.
    std::vector<Address> external_udp_endpoints() const override;
    NatMapping udp_mapping() const override;

  private:
    struct Observation {
        Address observed;
        bool matched = false;
        uint64_t seq = 0;
    };

    mutable std::mutex mutex_;
    std::unordered_map<PeerId, Observation, PeerId::Hash> observations_;
    uint64_t counter_ = 1;
};

}  // namespace libvell
