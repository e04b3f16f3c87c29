/*
 * Speaks NAT-PMP over UDP for the base class, which calls find_gateway, then begin_pass, map for
 * each due mapping and end_pass. The search stores the gateway's address, which later requests
 * read under gateway_mutex_. begin_pass opens the one socket that map and unmap use until
 * end_pass. Requests that want a reply are resent for each entry of try_waits_ms, with
 * receive_from filtering the sender and a parse function checking the bytes. A removal shares
 * send_map_request but awaits no reply.
 */
#include "p2p/nat/natpmp_client.h"

#include <algorithm>

#include "p2p/base/address.h"
#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"

namespace libvell {
namespace {

constexpr const char* kTag = "natpmp";
constexpr size_t kReplyBytes = 64;

}  // namespace

std::vector<uint8_t> natpmp_external_address_request() {
    return {0, 0};
}

std::vector<uint8_t> natpmp_map_request(PortMapProtocol protocol, uint16_t internal_port,
                                        uint16_t suggested_external_port, uint32_t lifetime) {
    // Version 0, then opcode 1 for UDP or 2 for TCP, then two reserved zero bytes; the whole
    // request is 12 bytes.
    std::vector<uint8_t> b = {0, uint8_t(protocol == PortMapProtocol::UDP ? 1 : 2), 0, 0};
    append_u16_be(b, internal_port);
    append_u16_be(b, suggested_external_port);
    // The high half goes first, which makes a 32-bit big-endian value: 3600 becomes the bytes 00
    // 00 0E 10.
    append_u16_be(b, uint16_t(lifetime >> 16));
    append_u16_be(b, uint16_t(lifetime));
    return b;
}

std::optional<std::pair<uint16_t, std::string>> natpmp_parse_external_reply(const uint8_t* data,
                                                                            size_t len) {
    // The length is tested first, so the empty buffer of a timed-out wait is rejected before any
    // byte is read.
    if (len < 12 || data[0] != 0 || data[1] != 128) return std::nullopt;
    const uint16_t result = read_u16_be(data + 2);
    std::string ip;
    // Other results leave the text empty, so callers test the code before they store the address.
    if (result == 0) ip = IpAddress::from_v4({data[8], data[9], data[10], data[11]}).to_string();
    return std::make_pair(result, ip);
}

std::optional<NatPmpMapReply> natpmp_parse_map_reply(const uint8_t* data, size_t len) {
    if (len < 16 || data[0] != 0 || data[1] < 128) return std::nullopt;
    NatPmpMapReply r;
    r.opcode = data[1];
    r.result = read_u16_be(data + 2);
    r.internal_port = read_u16_be(data + 8);
    r.external_port = read_u16_be(data + 10);
    r.lifetime = read_u32_be(data + 12);
    return r;
}

std::string natpmp_result_text(uint16_t code) {
    switch (code) {
        case 1:
            return "unsupported version";
        case 2:
            return "not authorized / refused";
        case 3:
            return "network failure";
        case 4:
            return "out of resources";
        case 5:
            return "unsupported opcode";
        default:
            return "unknown error";
    }
}

uint32_t natpmp_renew_after(uint32_t granted, uint32_t lease_seconds) {
    // With a lease of 3600, a grant of 0 renews after 1800 s; a grant of 40 would give 20 and is
    // raised to 30.
    const uint32_t base = granted == 0 ? lease_seconds : granted;
    return std::max<uint32_t>(30, base / 2);
}

NatPmpClient::NatPmpClient() : PortMappingClient(PortMapBackend::NatPmp, kTag, "NAT-PMP") {}

NatPmpClient::~NatPmpClient() {
    // Stopped here because the removal calls this class's overrides and uses its members, which
    // are gone once the base destructor runs.
    stop();
}

void NatPmpClient::add_mapping(PortMapProtocol protocol, uint16_t internal_port,
                               uint16_t external_port) {
    register_mapping(protocol, internal_port, external_port, "");
}

std::string NatPmpClient::gateway() const {
    std::lock_guard<std::mutex> lock(gateway_mutex_);
    return gateway_;
}

std::vector<uint8_t> NatPmpClient::receive_from(int fd, const std::string& from, int timeout_ms) {
    Address sender;
    std::vector<uint8_t> got = receive_udp_data(fd, kReplyBytes, sender, timeout_ms, wake_fd());
    if (got.empty()) return got;
    const std::optional<IpAddress> expected = IpAddress::parse(from);
    // A datagram from another address uses up this try: the caller sees an empty result, as after
    // a timeout, and sends again with its next wait.
    if (!expected || !(sender.ip == *expected)) return {};
    return got;
}

bool NatPmpClient::begin_pass(bool removing) {
    pass_fd_ = create_udp_socket(0, "", AddressFamily::IPv4);
    if (pass_fd_ < 0) {
        // A pass that cannot open its socket ends the run, which then tries a removal; staying
        // quiet there avoids logging the failure twice.
        if (!removing) VELL_LOG(ERROR, kTag, "Failed to create NAT-PMP UDP socket");
        return false;
    }
    // The result is ignored because mapping does not depend on the external address; without a
    // good reply the last known one stays.
    if (!removing) (void)request_external_ip(pass_fd_);
    return true;
}

void NatPmpClient::end_pass() {
    close_socket(pass_fd_);
    pass_fd_ = -1;
}

Nanos NatPmpClient::idle_wait() const {
    // With the default lease this is 1800 s. It is also the wait after a refusal and the cap on
    // the growing waits after silence.
    return from_seconds(lease_seconds / 2);
}

bool NatPmpClient::find_gateway() {
    if (ensure_gateway()) return true;
    VELL_LOG(WARN, kTag, "NAT-PMP disabled: no usable gateway");
    return false;
}

bool NatPmpClient::ensure_gateway() {
    std::vector<std::string> candidates;
    if (!preset_gateway.empty())
        candidates.push_back(preset_gateway);
    else
        candidates = network_utils::get_default_gateways();
    if (candidates.empty()) {
        VELL_LOG(WARN, kTag, "No gateway candidates found for NAT-PMP");
        return false;
    }
    for (const std::string& candidate : candidates) {
        const int fd = create_udp_socket(0, "", AddressFamily::IPv4);
        if (fd < 0) continue;
        bool responded = false;
        // With the default waits a silent candidate costs up to 250 + 500 + 1000 = 1750 ms before
        // the next one is tried.
        for (int wait_ms : try_waits_ms) {
            if (stop_requested()) {
                close_socket(fd);
                return false;
            }
            if (send_udp_data(fd, natpmp_external_address_request(), candidate, kNatPmpPort,
                              AddressFamily::IPv4) < 0)
                break;
            const std::vector<uint8_t> got = receive_from(fd, candidate, wait_ms);
            auto reply = natpmp_parse_external_reply(got.data(), got.size());
            if (!reply) continue;
            // A reply with an error code counts too: it proves that the candidate speaks NAT-PMP,
            // though it brings no address.
            responded = true;
            if (reply->first == 0) set_external_ip(reply->second);
            break;
        }
        close_socket(fd);
        if (responded) {
            const std::string ip = external_ip();
            {
                std::lock_guard<std::mutex> lock(gateway_mutex_);
                gateway_ = candidate;
            }
            VELL_LOG(INFO, kTag,
                     "NAT-PMP gateway responding at " + candidate +
                         (ip.empty() ? std::string() : " (external IP " + ip + ")"));
            return true;
        }
    }
    {
        // Silence from every candidate does not end the run. The first one is kept, and if it
        // ignores map requests as well, the base class spaces out the retries.
        std::lock_guard<std::mutex> lock(gateway_mutex_);
        gateway_ = candidates.front();
    }
    VELL_LOG(DEBUG, kTag,
             "No NAT-PMP external-IP reply; will still try MAP against " + candidates.front());
    return true;
}

bool NatPmpClient::request_external_ip(int fd) {
    const std::string gw = gateway();
    if (gw.empty()) return false;
    for (int wait_ms : try_waits_ms) {
        if (stop_requested()) return false;
        if (send_udp_data(fd, natpmp_external_address_request(), gw, kNatPmpPort,
                          AddressFamily::IPv4) < 0)
            return false;
        const std::vector<uint8_t> got = receive_from(fd, gw, wait_ms);
        auto reply = natpmp_parse_external_reply(got.data(), got.size());
        // An error code is treated like silence here and leads to another try, whereas the gateway
        // search accepts it as an answer.
        if (reply && reply->first == 0) {
            set_external_ip(reply->second);
            return true;
        }
    }
    return false;
}

PortMappingClient::MapOutcome NatPmpClient::send_map_request(int fd, Mapping& mapping,
                                                             bool remove) {
    const std::string gw = gateway();
    if (gw.empty()) return MapOutcome::Unanswered;
    // A lifetime of 0 asks for deletion, and the suggested external port is then 0 as well.
    const std::vector<uint8_t> request =
        natpmp_map_request(mapping.protocol, mapping.internal_port,
                           remove ? 0 : mapping.external_port, remove ? 0 : lease_seconds);
    const std::string p = to_string(mapping.protocol);
    if (remove) {
        // Sent twice since no reply would reveal a lost datagram. The results are kept apart so
        // that the second is sent even if the first fails; one success is enough.
        const bool a = send_udp_data(fd, request, gw, kNatPmpPort, AddressFamily::IPv4) >= 0;
        const bool b = send_udp_data(fd, request, gw, kNatPmpPort, AddressFamily::IPv4) >= 0;
        if (!a && !b) return MapOutcome::Unanswered;
        VELL_LOG(INFO, kTag,
                 "NAT-PMP delete request sent (best-effort) for " + p + " port " +
                     std::to_string(mapping.internal_port));
        return MapOutcome::Mapped;
    }
    // UDP requests expect 129 and TCP requests 130.
    const uint8_t expected_opcode = uint8_t(128 + request[1]);
    for (int wait_ms : try_waits_ms) {
        if (stop_requested()) return MapOutcome::Unanswered;
        if (send_udp_data(fd, request, gw, kNatPmpPort, AddressFamily::IPv4) < 0)
            return MapOutcome::Unanswered;
        const std::vector<uint8_t> got = receive_from(fd, gw, wait_ms);
        auto reply = natpmp_parse_map_reply(got.data(), got.size());
        // The socket serves the whole pass, so a late reply to an earlier mapping's request can
        // arrive here. Opcode and internal port together identify the mapping, as the same port
        // may be registered for both protocols.
        if (!reply || reply->opcode != expected_opcode ||
            reply->internal_port != mapping.internal_port)
            continue;
        if (reply->result != 0) {
            const std::string text = natpmp_result_text(reply->result);
            VELL_LOG(WARN, kTag,
                     "NAT-PMP map " + p + " port " + std::to_string(mapping.internal_port) +
                         " failed: " + text);
            // Reported before external_port is touched, so the listener gets the requested port.
            notify(mapping, false, text);
            return MapOutcome::Refused;
        }
        // The gateway may grant another port than the suggested one. The base class copies it into
        // the table, so the next renewal suggests the granted port.
        mapping.external_port = reply->external_port;
        mapping.active = true;
        mapping.renew_at = now() + from_seconds(natpmp_renew_after(reply->lifetime, lease_seconds));
        VELL_LOG(INFO, kTag,
                 "NAT-PMP mapped " + p + " internal " + std::to_string(mapping.internal_port) +
                     " -> external " + std::to_string(reply->external_port) + " (lease " +
                     std::to_string(reply->lifetime) + "s)");
        return MapOutcome::Mapped;
    }
    VELL_LOG(DEBUG, kTag,
             "NAT-PMP map request timed out for port " + std::to_string(mapping.internal_port));
    return MapOutcome::Unanswered;
}

bool NatPmpClient::unmap(const Mapping& mapping, int) {
    // send_map_request takes a mutable mapping, though its removal branch changes nothing; the
    // base class clears active in the table itself.
    Mapping copy = mapping;
    // Sent means gone as far as we know.
    return send_map_request(pass_fd_, copy, true) == MapOutcome::Mapped;
}

}  // namespace libvell
