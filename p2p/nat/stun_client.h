#pragma once

// Asks a STUN server for this host's server-reflexive address: an RFC 5389 Binding request over
// UDP, retransmitted on the RFC schedule (RTO doubling up to 16 s, 7 retransmissions), the
// mapped address of the matching response returned. Every call blocks its thread until the
// answer or the time limit; a client keeps nothing between calls, so calls on several threads
// do not interfere. Log lines go to the process logger under "stun".
//
// Only a response from the address the request went to, carrying the request's transaction id,
// is taken; the id is 96 bits from the kernel's random source.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/host_endpoint.h"
#include "p2p/nat/stun_message.h"

namespace libvell {

struct StunClientConfig {
    int32_t initial_rto_ms = 500;
    int32_t max_retransmissions = 7;   // sends after the first; negative: nothing is sent
    int32_t timeout_ms = 39500;        // the limit of a call that passes 0
    std::string software = "libvell";  // SOFTWARE attribute; empty leaves it out
};

struct StunResult {
    bool success = false;  // a success response with a usable mapped address arrived
    std::optional<StunMappedAddress> mapped_address;
    std::optional<StunError> error;  // the server's ERROR-CODE, or 500 with the client's reason
    int32_t rtt_ms = 0;              // from just before the first send to the end of the exchange
};

// The retransmission schedule as a pure state machine: the shell sends, waits wait_ms() for
// the answer and calls wait_over() when the wait ends without it (ran out, or ended early by a
// datagram that was not the answer, which therefore brings the next send forward). Time is
// counted from the waits themselves, so the schedule runs the same in virtual time.
class StunRetransmitSchedule {
  public:
    StunRetransmitSchedule(int32_t initial_rto_ms, int32_t max_retransmissions, int32_t timeout_ms);

    bool finished() const { return finished_; }
    int32_t attempt() const { return attempt_; }
    int32_t rto_ms() const { return int32_t(rto_); }
    int32_t wait_ms() const;
    void wait_over();

  private:
    static constexpr int64_t kMaxRtoMs = 16000;
    int64_t rto_;
    int64_t elapsed_ = 0;
    int64_t timeout_;
    int32_t max_retransmissions_;
    int32_t attempt_ = 0;
    bool finished_;
};

class StunClient {
  public:
    StunClient() = default;
    explicit StunClient(StunClientConfig config) : config_(std::move(config)) {}

    const StunClientConfig& config() const { return config_; }

    // On a socket of its own (dual stack; IPv4 when the kernel has no IPv6), closed afterwards.
    // A timeout of 0 means the config's.
    StunResult binding_request(const std::string& host, uint16_t port, int timeout_ms = 0) const;
    // On the caller's open UDP socket, which stays open.
    StunResult binding_request_with_socket(int socket, const std::string& host, uint16_t port,
                                           int timeout_ms = 0) const;
    // The retransmission engine: the first response from host:port with the message's
    // transaction id, or nothing.
    std::optional<StunMessage> send_request(int socket, const StunMessage& message,
                                            const std::string& host, uint16_t port,
                                            int timeout_ms) const;

    // Public servers for callers that want them; nothing in the library contacts them.
    static std::vector<HostEndpoint> get_public_stun_servers();

  private:
    StunClientConfig config_;
};

}  // namespace libvell
