#pragma once

// nat/ learns this host's way in from outside and opens it: STUN (stun_message, stun_client),
// port mappings on the gateway by UPnP IGD (upnp_client over http_client) or NAT-PMP
// (natpmp_client), whose steps run on the blocking pool, owned by the port-mapping service.
//
// The vocabulary shared by the port-mapping clients (UPnP IGD and NAT-PMP) and their owner.

#include <cstdint>
#include <string>

namespace libvell {

enum class PortMapProtocol : uint8_t { TCP = 0, UDP = 1 };
enum class PortMapBackend : uint8_t { Upnp = 0, NatPmp = 1 };

inline const char* to_string(PortMapProtocol p) {
    return p == PortMapProtocol::TCP ? "TCP" : "UDP";
}

// One mapping outcome.
struct PortMapResult {
    PortMapBackend backend = PortMapBackend::Upnp;
    PortMapProtocol protocol = PortMapProtocol::TCP;
    bool success = false;
    uint16_t internal_port = 0;
    uint16_t external_port = 0;  // the requested one on failure
    std::string external_ip;     // as the client knows it then; empty when unknown
    std::string error;           // empty on success
};

}  // namespace libvell
