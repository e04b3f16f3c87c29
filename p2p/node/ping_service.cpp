/*
 * Measures round trips by sending a clock stamp to the peers and timing its echo. ping_all
 * remembers the stamp and sends it; handle turns a ping into a pong, or checks a pong's stamp
 * against the remembered ones and stores the result. One mutex guards both the stamps and the
 * results.
 */
#include "p2p/node/ping_service.h"

#include <algorithm>
#include <cstring>

#include "p2p/base/monotonic_clock.h"

namespace libvell {

namespace {

enum : uint8_t { kPing = 0, kPong = 1 };

}  // namespace

// An interval of zero or less would tick without a pause; one millisecond is the shortest.
PingService::PingService(int64_t interval_ms) : interval_ms_(std::max<int64_t>(interval_ms, 1)) {}

PingService::~PingService() {
    stop();
}

void PingService::attach(NodeContext& context) {
    PeerNetwork* net = context.network;
    net->on_message(MessageType::Ping,
                    [this](const Peer& peer, ByteView bytes) { handle(peer.id, bytes); });
    network_.store(net);
    tick_.attach(context.services);
}

void PingService::start() {
    if (running_.exchange(true)) return;
    tick_.start("ping", from_ms(interval_ms_), [this](Nanos) { ping_all(); });
}

void PingService::stop() {
    if (!running_.exchange(false)) return;
    tick_.stop();
}

void PingService::ping_all() {
    PeerNetwork* net = network_.load();
    if (net == nullptr) return;
    const int64_t stamp = read_clock(clock_);
    {
        std::lock_guard lock(rtt_mutex_);
        // Remembered before the first send, so even a very quick pong finds its stamp.
        stamps_.push_back(stamp);
        if (stamps_.size() > kCyclesRemembered) stamps_.pop_front();
    }
    uint8_t frame[kFrameSize];
    frame[0] = kPing;
    std::memcpy(frame + 1, &stamp, sizeof stamp);
    for (const PeerId& peer : net->connected_peers())
        (void)net->send(peer, MessageType::Ping, ByteView(frame, sizeof frame));
}

void PingService::handle(const PeerId& peer, ByteView bytes) {
    // The exact size check keeps the reads of the kind byte and the 8 stamp bytes in range.
    if (bytes.size != kFrameSize) return;
    if (bytes[0] == kPing) {
        PeerNetwork* net = network_.load();
        if (net == nullptr) return;
        uint8_t pong[kFrameSize];
        // The stamp goes back byte for byte and is never interpreted here, so the two nodes may
        // differ in byte order.
        std::memcpy(pong, bytes.data, kFrameSize);
        pong[0] = kPong;
        (void)net->send(peer, MessageType::Ping, ByteView(pong, sizeof pong));
        return;
    }
    if (bytes[0] != kPong) return;
    int64_t stamp;
    std::memcpy(&stamp, bytes.data + 1, sizeof stamp);
    const int64_t now = read_clock(clock_);
    std::lock_guard lock(rtt_mutex_);
    if (std::find(stamps_.begin(), stamps_.end(), stamp) == stamps_.end()) return;
    // Nanoseconds to whole milliseconds: 2900000 becomes 2.
    rtt_[peer] = (now - stamp) / 1000000;
}

std::optional<int64_t> PingService::last_rtt(const PeerId& peer) const {
    std::lock_guard lock(rtt_mutex_);
    auto it = rtt_.find(peer);
    if (it == rtt_.end()) return std::nullopt;
    return it->second;
}

size_t PingService::alive_peer_count() const {
    std::lock_guard lock(rtt_mutex_);
    return rtt_.size();
}

}  // namespace libvell
