#pragma once

// A host as configured (a name or an address literal, unresolved) and a port: the form of
// bootstrap routers, STUN servers and a mapped public address. Resolution is the user's job.

#include <cstdint>
#include <string>

namespace libvell {

struct HostEndpoint {
    std::string host;
    uint16_t port = 0;

    friend bool operator==(const HostEndpoint&, const HostEndpoint&) = default;
};

}  // namespace libvell
