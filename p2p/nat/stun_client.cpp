#include "p2p/nat/stun_client.h"

#include <sys/socket.h>

#include <algorithm>

#include "p2p/base/address.h"
#include "p2p/base/logger.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/base/network_utils.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"

namespace libvell {
namespace {

constexpr const char* kTag = "stun";
constexpr size_t kMaxDatagram = 1500;

std::string num(long long v) {
    return std::to_string(v);
}

StunError client_error(const char* reason) {
    return StunError{500, reason};
}

// The server's address, resolved once: replies are accepted only from it. A name resolves to
// its IPv4 address, as every send to a name does.
Address server_address(const std::string& host, uint16_t port) {
    if (auto ip = IpAddress::parse(host)) return Address(*ip, port);
    const std::string v4 = network_utils::resolve_hostname(host);
    if (auto ip = IpAddress::parse(v4)) return Address(*ip, port);
    return Address();
}

std::string address_form(const StunMappedAddress& a) {
    if (a.family == 2) return "[" + a.address + "]:" + num(a.port);
    return a.address + ":" + num(a.port);
}

}  // namespace

StunRetransmitSchedule::StunRetransmitSchedule(int32_t initial_rto_ms, int32_t max_retransmissions,
                                               int32_t timeout_ms)
    : rto_(initial_rto_ms),
      timeout_(timeout_ms),
      max_retransmissions_(max_retransmissions),
      finished_(max_retransmissions < 0 || timeout_ms <= 0) {}

int32_t StunRetransmitSchedule::wait_ms() const {
    return int32_t(std::min(timeout_ - elapsed_, rto_));
}

void StunRetransmitSchedule::wait_over() {
    if (finished_) return;
    const int64_t wait = wait_ms();
    rto_ = std::min(rto_ * 2, kMaxRtoMs);
    if (attempt_ >= max_retransmissions_) {
        finished_ = true;
        return;
    }
    elapsed_ += wait;
    ++attempt_;
    if (elapsed_ >= timeout_) finished_ = true;
}

StunResult StunClient::binding_request(const std::string& host, uint16_t port,
                                       int timeout_ms) const {
    VELL_LOG(INFO, kTag, "Sending STUN binding request to " + host + ":" + num(port));
    int fd = create_udp_socket(0, "", AddressFamily::DualStack, UdpPortMode::Shared);
    if (fd < 0) fd = create_udp_socket(0, "", AddressFamily::IPv4, UdpPortMode::Shared);
    if (fd < 0) {
        VELL_LOG(ERROR, kTag, "Failed to create UDP socket");
        StunResult result;
        result.error = client_error("Failed to create socket");
        return result;
    }
    StunResult result = binding_request_with_socket(fd, host, port, timeout_ms);
    close_socket(fd, false);
    return result;
}

StunResult StunClient::binding_request_with_socket(int socket, const std::string& host,
                                                   uint16_t port, int timeout_ms) const {
    StunResult result;
    if (timeout_ms == 0) timeout_ms = config_.timeout_ms;

    StunMessage request;
    request.type = kStunBindingRequest;
    if (!config_.software.empty()) request.add_software(config_.software);
    const bool have_id = request.generate_transaction_id();
    if (!have_id) VELL_LOG(ERROR, kTag, "Failed to generate STUN transaction id");

    const Nanos start = monotonic_ns();
    std::optional<StunMessage> response;
    if (have_id)  // an all-zero id would make the answer trivial to forge: send nothing
        response = send_request(socket, request, host, port, timeout_ms);
    result.rtt_ms = int32_t(to_ms(monotonic_ns() - start));

    if (!response) {
        VELL_LOG(WARN, kTag, "STUN binding request timed out");
        result.error = client_error("Request timed out");
        return result;
    }
    switch (response->get_class()) {
        case 2: {
            auto address = response->get_xor_mapped_address();
            if (!address) address = response->get_mapped_address();
            if (!address) {
                result.error = client_error("No mapped address in response");
                return result;
            }
            result.mapped_address = address;
            result.success = true;
            VELL_LOG(INFO, kTag,
                     "STUN binding success: " + address_form(*address) +
                         " (RTT: " + num(result.rtt_ms) + "ms)");
            break;
        }
        case 3:
            result.error = response->get_error();
            VELL_LOG(WARN, kTag,
                     "STUN error response: " +
                         (result.error ? num(result.error->code) : std::string("none")));
            break;
        default:  // a request or indication carrying our id: neither answer nor error
            break;
    }
    return result;
}

std::optional<StunMessage> StunClient::send_request(int socket, const StunMessage& message,
                                                    const std::string& host, uint16_t port,
                                                    int timeout_ms) const {
    const std::vector<uint8_t> bytes = message.serialize();
    StunRetransmitSchedule schedule(config_.initial_rto_ms, config_.max_retransmissions,
                                    timeout_ms);
    if (schedule.finished()) return std::nullopt;
    const Address server = server_address(host, port);
    // Dual stack first (an IPv4 server as ::ffff:a.b.c.d); a caller's plain IPv4 socket refuses
    // that form, and the same call then sends as IPv4. Costs nothing on the usual socket.
    AddressFamily family = AddressFamily::DualStack;
    auto send_once = [&] {
        if (server.ip.family == IpFamily::None) return ssize_t(-1);
        ssize_t sent = send_udp_to(socket, bytes.data(), bytes.size(), server, family);
        if (sent < 0 && server.ip.is_v4() && family != AddressFamily::IPv4) {
            family = AddressFamily::IPv4;
            sent = send_udp_to(socket, bytes.data(), bytes.size(), server, family);
        }
        return sent;
    };

    // A wait that runs out starts the next one at its own deadline, not after the send, so the
    // time a send takes does not push every later send back.
    Nanos wait_start = monotonic_ns();
    while (!schedule.finished()) {
        if (send_once() <= 0) {
            VELL_LOG(ERROR, kTag, "Failed to send STUN request");
            return std::nullopt;
        }
        VELL_LOG(DEBUG, kTag,
                 "Sent STUN request (attempt " + num(schedule.attempt() + 1) +
                     ", RTO: " + num(schedule.rto_ms()) + "ms)");

        const Nanos deadline = wait_start + from_ms(schedule.wait_ms());
        bool ran_out = true;
        for (;;) {
            const Nanos remaining = deadline - monotonic_ns();
            if (remaining <= 0) break;
            // Rounded up, so the last wait does not end a fraction of a millisecond early.
            const int64_t left_ms = (remaining + kNanosPerMs - 1) / kNanosPerMs;
            Address sender;
            bool failed = false;
            const std::vector<uint8_t> data =
                receive_udp_data(socket, kMaxDatagram, sender, int(left_ms), -1, &failed);
            if (failed) {
                ran_out = false;
                break;
            }
            if (data.empty())
                continue;  // time-out (the loop ends), interruption or an empty datagram
            if (!(sender == server)) {
                // Someone else answering for the server would be forging our address.
                VELL_LOG(DEBUG, kTag, "Ignoring datagram from " + sender.to_string());
                continue;
            }
            auto reply = StunMessage::deserialize(data);
            if (reply && reply->transaction_id == message.transaction_id) return reply;
            ran_out = false;  // the server's unrelated datagram ends this wait early
            break;
        }
        wait_start = ran_out ? deadline : monotonic_ns();
        schedule.wait_over();
    }
    return std::nullopt;
}

std::vector<HostEndpoint> StunClient::get_public_stun_servers() {
    return {
        {"stun.l.google.com", 19302},  {"stun1.l.google.com", 19302}, {"stun2.l.google.com", 19302},
        {"stun3.l.google.com", 19302}, {"stun4.l.google.com", 19302}, {"stun.cloudflare.com", 3478},
        {"stun.sipgate.net", 3478},    {"stun.nextcloud.com", 3478},
    };
}

}  // namespace libvell
