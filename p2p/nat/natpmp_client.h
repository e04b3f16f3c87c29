#pragma once

// Forwards ports of this host on the local gateway with NAT-PMP (RFC 6886, IPv4): finds a gateway
// answering on UDP 5351 (the default routes' gateways, then x.y.z.1 guesses, or a preset one),
// learns its external address, requests one mapping per registered port, renews each at half its
// granted lease (never sooner than 30 s) and sends two best-effort deletions per active mapping
// when it stops (the shared part in port_mapping_client.h).
//
// Only datagrams from the gateway's own address count (any source port). A client may be stopped
// and started again: deleted mappings are inactive again and a fresh worker maps them anew.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/nat/port_mapping_client.h"

namespace libvell {

inline constexpr uint16_t kNatPmpPort = 5351;

// The wire, apart for tests.
struct NatPmpMapReply {
    uint8_t opcode = 0;  // 128 + the request's opcode
    uint16_t result = 0;
    uint16_t internal_port = 0;
    uint16_t external_port = 0;
    uint32_t lifetime = 0;
};
std::vector<uint8_t> natpmp_external_address_request();
std::vector<uint8_t> natpmp_map_request(PortMapProtocol protocol, uint16_t internal_port,
                                        uint16_t suggested_external_port, uint32_t lifetime);
// A reply of version 0 and opcode 128 of at least 12 bytes: the result code and, for result 0,
// the external address text (else empty).
std::optional<std::pair<uint16_t, std::string>> natpmp_parse_external_reply(const uint8_t* data,
                                                                            size_t len);
// A reply of version 0 and opcode >= 128 of at least 16 bytes.
std::optional<NatPmpMapReply> natpmp_parse_map_reply(const uint8_t* data, size_t len);
std::string natpmp_result_text(uint16_t code);
// Seconds until renewal: half the granted lifetime (the requested lease when 0 was granted), at
// least 30.
uint32_t natpmp_renew_after(uint32_t granted, uint32_t lease_seconds);

class NatPmpClient : public PortMappingClient {
  public:
    NatPmpClient();
    ~NatPmpClient() override;

    // Set before start.
    std::string preset_gateway;  // empty: search
    // How long each of the three tries of a request waits for its reply.
    std::vector<int> try_waits_ms = {250, 500, 1000};

    void add_mapping(PortMapProtocol protocol, uint16_t internal_port, uint16_t external_port = 0);
    std::string gateway() const;

  private:
    bool find_gateway() override;
    // A socket for the pass (and, before mapping, the external address asked again).
    bool begin_pass(bool removing) override;
    void end_pass() override;
    MapOutcome map(Mapping& mapping) override { return send_map_request(pass_fd_, mapping, false); }
    // Two datagrams sent, no reply awaited: within any budget.
    bool unmap(const Mapping& mapping, int budget_ms) override;
    Nanos idle_wait() const override;

    bool ensure_gateway();
    bool request_external_ip(int fd);
    // Reports a refusal itself; a success is the caller's to report, once the table holds it. A
    // removal is Mapped once its datagrams are sent.
    MapOutcome send_map_request(int fd, Mapping& mapping, bool remove);
    // One datagram from the gateway's address within timeout_ms (a wake ends the wait).
    std::vector<uint8_t> receive_from(int fd, const std::string& from, int timeout_ms);

    mutable std::mutex gateway_mutex_;
    std::string gateway_;
    int pass_fd_ = -1;  // the worker's
};

}  // namespace libvell
