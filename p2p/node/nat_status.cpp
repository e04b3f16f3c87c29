/*
 * Keeps the latest external UDP endpoint reported by each peer and derives a NAT mapping from
 * those reports. The endpoint list and the mapping are computed from the guarded table on every
 * call, so they follow each record, forget or reset at once.
 */
#include "p2p/node/nat_status.h"

#include <algorithm>

namespace libvell {

const char* to_string(NatMapping mapping) {
    switch (mapping) {
        case NatMapping::Open:
            return "open";
        case NatMapping::EndpointIndependent:
            return "endpoint-independent";
        case NatMapping::EndpointDependent:
            return "endpoint-dependent";
        default:
            return "unknown";
    }
}

void NatStatus::record_udp_observation(const PeerId& peer, const Address& observed, bool matched) {
    if (observed.ip.family == IpFamily::None || observed.port == 0) return;
    std::lock_guard lock(mutex_);
    auto it = observations_.find(peer);
    if (it == observations_.end()) {
        // A full table turns away new peers only; those already in it keep updating their entry.
        if (observations_.size() >= kMaxPeers) return;
        it = observations_.emplace(peer, Observation{}).first;
    }
    // A new report replaces the peer's old one and takes a higher number, which moves it to the
    // front of external_udp_endpoints().
    it->second = Observation{observed, matched, counter_++};
}

void NatStatus::forget(const PeerId& peer) {
    std::lock_guard lock(mutex_);
    observations_.erase(peer);
}

void NatStatus::reset() {
    std::lock_guard lock(mutex_);
    observations_.clear();
    counter_ = 1;
}

size_t NatStatus::observation_count() const {
    std::lock_guard lock(mutex_);
    return observations_.size();
}

std::vector<Address> NatStatus::external_udp_endpoints() const {
    std::vector<Observation> copy;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [peer, o] : observations_) copy.push_back(o);
    }
    std::sort(copy.begin(), copy.end(),
              [](const Observation& a, const Observation& b) { return a.seq > b.seq; });
    std::vector<Address> out;
    for (const Observation& o : copy)
        if (std::find(out.begin(), out.end(), o.observed) == out.end()) out.push_back(o.observed);
    return out;
}

NatMapping NatStatus::udp_mapping() const {
    std::lock_guard lock(mutex_);
    if (observations_.empty()) return NatMapping::Unknown;
    std::vector<Address> unmatched;
    for (const auto& [peer, o] : observations_)
        if (!o.matched) unmatched.push_back(o.observed);
    if (unmatched.empty()) return NatMapping::Open;
    // A single report has nothing to be compared with.
    if (unmatched.size() == 1) return NatMapping::Unknown;
    // Two peers both seeing port 4000 on one IP give EndpointIndependent; if one sees 4001
    // instead, the result is EndpointDependent.
    for (const Address& a : unmatched)
        if (!(a == unmatched.front())) return NatMapping::EndpointDependent;
    return NatMapping::EndpointIndependent;
}

}  // namespace libvell
