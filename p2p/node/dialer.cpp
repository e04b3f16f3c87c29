/*
 * Follows each target through a shared Target that routes_ reaches from each of its attempts, so a
 * reactor event finds its target by route alone. start_next uses up the target's transport order.
 * A connect that does not start, the fallback timer and the close of an attempt all lead to the
 * next entry. A target ends when an attempt is established, or when neither an untried transport
 * nor a running attempt is left. stop empties routes_, so late reactor events find nothing, and
 * start has to come before further dials.
 */
#include "p2p/node/dialer.h"

#include <algorithm>
#include <chrono>

#include "p2p/base/logger.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/link/conn_state.h"

namespace libvell {

namespace {

// Same bits as IdentifyMessage::transports: TCP is 1 and UDP is 2, so a mask of 3 names both.
uint8_t bit_of(TransportKind kind) {
    return kind == TransportKind::Tcp ? 1 : 2;
}

// Every attempt: three SYNs from a 500 ms time-out, doubling (UDP only).
const DialProfile kProfile{3, 500, true};

}  // namespace

Dialer::Dialer(ReactorPool& pool, TransportKind preferred, bool tcp_enabled, bool udp_enabled,
               int fallback_delay_ms, FailureCallback on_failure, Clock clock,
               NameResolver* resolver)
    : pool_(pool),
      preferred_(preferred),
      tcp_enabled_(tcp_enabled),
      udp_enabled_(udp_enabled),
      fallback_delay_ms_(static_cast<uint32_t>(fallback_delay_ms)),
      on_failure_(std::move(on_failure)),
      clock_(clock ? std::move(clock) : Clock(monotonic_ns)),
      resolver_(resolver) {}

std::string Dialer::key_for(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(port);
}

std::vector<TransportKind> Dialer::transport_order(uint8_t transports) const {
    const TransportKind other =
        preferred_ == TransportKind::Tcp ? TransportKind::Udp : TransportKind::Tcp;
    auto enabled = [this](TransportKind k) {
        return k == TransportKind::Tcp ? tcp_enabled_ : udp_enabled_;
    };
    std::vector<TransportKind> order;
    if (enabled(preferred_)) order.push_back(preferred_);
    // A fallback delay of 0 turns the second transport off, unless the preferred one is disabled
    // and this is the only one left.
    if (enabled(other) && (fallback_delay_ms_ > 0 || order.empty())) order.push_back(other);
    // Announced transports move to the front and none is dropped. With TCP preferred, a mask of 2
    // turns TCP, UDP into UDP, TCP, while a mask of 3 keeps the order.
    if (transports != 0 && order.size() == 2)
        std::stable_partition(order.begin(), order.end(), [transports](TransportKind k) {
            return (transports & bit_of(k)) != 0;
        });
    return order;
}

// Answers 0 for an unknown and for an expired entry alike. An expired entry stays in the map until
// remember overwrites it or evict_one sweeps it.
uint8_t Dialer::recall(const std::string& host, uint16_t port) const {
    auto it = memory_.find(key_for(host, port));
    if (it == memory_.end()) return 0;
    if (clock_() - it->second.when > kMemoryTtlNs) return 0;
    return it->second.transports;
}

void Dialer::dial(const std::string& host, uint16_t port) {
    if (std::optional<HostAddresses> literal = HostAddresses::literal(host)) {
        start_target(host, port, *literal);
        return;
    }
    // Taken before the lookup starts, so that on_resolved can tell whether a stop came in between.
    uint64_t run;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        run = run_;
    }
    // Called with the mutex released, because on_resolved takes it and would deadlock if the
    // answer came on this thread. A null resolver counts as a lookup that could not start.
    const bool looking = resolver_ != nullptr &&
                         resolver_->resolve(host, [this, run, host, port](const HostAddresses& a) {
                             on_resolved(run, host, port, a);
                         });
    if (looking) return;
    VELL_LOG(DEBUG, "dialer", "No lookup of " + host + " could be started");
    fail(host, port, CloseReason::ConnectFailed);
}

void Dialer::on_resolved(uint64_t run, const std::string& host, uint16_t port,
                         const HostAddresses& found) {
    {
        std::lock_guard lock(mutex_);
        // stopped_ alone is not enough, since start clears it again. A lookup begun in run 0 that
        // ends after a stop and a start finds run_ at 1 and is dropped without a failure report.
        if (stopped_ || run != run_) return;
    }
    if (found.empty()) {
        // The caller hears it as a failed dial; a mistyped name is no fault of this node.
        VELL_LOG(INFO, "dialer", "Cannot resolve " + host + "; the dial fails");
        fail(host, port, CloseReason::ConnectFailed);
        return;
    }
    start_target(host, port, found);
}

void Dialer::start_target(const std::string& host, uint16_t port, const HostAddresses& addresses) {
    auto target = std::make_shared<Target>();
    target->host = host;
    target->port = port;
    target->addresses = addresses;
    std::unique_lock lock(mutex_);
    // The mutex was free since the caller's last look at stopped_, so a stop may have come in.
    if (stopped_) return;
    target->order = transport_order(recall(host, port));
    if (target->order.empty()) {
        lock.unlock();
        VELL_LOG(WARN, "dialer",
                 "No transport enabled; cannot dial " + host + ":" + std::to_string(port));
        fail(host, port, CloseReason::ConnectFailed);
        return;
    }
    // Only the result is kept under the lock. The failure is reported after the unlock, so the
    // callback may call dial again without deadlocking.
    const bool started = start_next(target);
    lock.unlock();
    if (!started) fail(host, port, CloseReason::ConnectFailed);
}

void Dialer::fail(const std::string& host, uint16_t port, CloseReason reason) {
    if (on_failure_) on_failure_(host, port, reason);
}

// False means that no further transport could be started, not that the target has failed: an
// earlier attempt may still be running, so later callers also look at attempts.
bool Dialer::start_next(const std::shared_ptr<Target>& target) {
    while (!target->order.empty()) {
        const TransportKind t = target->order.front();
        target->order.erase(target->order.begin());
        const size_t reactor = t == TransportKind::Udp ? 0 : pool_.next_tcp_index();
        // Connecting and recording the route happen under one hold of the mutex. A reactor thread
        // that reports on this attempt right away waits for the lock and then finds the route;
        // otherwise its event would be lost.
        const uint64_t id =
            pool_.at(reactor).connect(target->host, target->addresses, target->port, t, kProfile);
        // Id 0 stands for an attempt that did not start. It leaves no route behind, and the next
        // transport is tried at once.
        if (id == 0) continue;
        const PeerRoute route{static_cast<uint8_t>(reactor), id};
        target->attempts.push_back(route);
        routes_.emplace(route, target);
        VELL_LOG(DEBUG, "dialer",
                 "Dialing " + target->host + ":" + std::to_string(target->port) + " over " +
                     to_string(t));
        // The order holds at most two transports, so a target arms at most one timer, and none
        // when the last transport is already under way.
        if (!target->order.empty()) arm_fallback(target, reactor);
        return true;
    }
    return false;
}

void Dialer::arm_fallback(const std::shared_ptr<Target>& target, size_t reactor) {
    // The timer must not keep a finished target alive. Once its routes are gone the weak pointer
    // expires and on_fallback returns early.
    std::weak_ptr<Target> weak = target;
    Reactor* r = &pool_.at(reactor);
    const uint64_t delay = fallback_delay_ms_;
    r->execute([this, r, weak, delay] { r->schedule(delay, [this, weak] { on_fallback(weak); }); });
}

void Dialer::on_fallback(const std::weak_ptr<Target>& weak) {
    std::shared_ptr<Target> target = weak.lock();
    if (!target) return;
    std::unique_lock lock(mutex_);
    if (stopped_ || target->done || target->order.empty()) return;
    VELL_LOG(
        DEBUG, "dialer",
        "Racing the fallback transport for " + target->host + ":" + std::to_string(target->port));
    // If the second transport cannot start while the first attempt still runs, nothing is reported
    // here; on_closed does that when the first one ends.
    if (!start_next(target) && target->attempts.empty()) {
        const std::string host = target->host;
        const uint16_t port = target->port;
        const CloseReason ended = target->reason;
        lock.unlock();
        if (on_failure_) on_failure_(host, port, ended);
    }
}

void Dialer::on_established(PeerRoute route) {
    std::vector<PeerRoute> losers;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(route);
        // When both attempts connect, the later one ends up here, because the winner has already
        // removed its route.
        if (it == routes_.end()) return;
        std::shared_ptr<Target> target = it->second;
        target->done = true;
        target->order.clear();
        for (const PeerRoute& r : target->attempts) {
            // Losers lose their routes before they are cancelled, so their on_closed finds nothing
            // and neither starts a transport nor reports a failure.
            routes_.erase(r);
            if (!(r == route)) losers.push_back(r);
        }
        target->attempts.clear();
    }
    // Cancelled with the mutex released, as on_closed needs it should a cancellation report back
    // on this thread.
    for (const PeerRoute& r : losers)
        if (r.reactor < pool_.size())
            pool_.at(r.reactor).cancel_dial(r.id, CloseReason::DialSuperseded);
}

namespace {

// Whether the far end took part in how the attempt ended.
bool answered(CloseReason reason) {
    switch (reason) {
        case CloseReason::PeerClosed:
        case CloseReason::PeerReset:
        case CloseReason::HandshakeFailed:
        case CloseReason::ProtocolError:
        case CloseReason::IdleTimeout:  // accepted, then silent through the handshake
            return true;
        default:
            return false;
    }
}

}  // namespace

void Dialer::on_closed(PeerRoute route, CloseReason reason) {
    std::unique_lock lock(mutex_);
    auto it = routes_.find(route);
    if (it == routes_.end()) return;
    // This copy keeps the target alive, since the route erased next may hold the last reference.
    std::shared_ptr<Target> target = it->second;
    routes_.erase(it);
    // Kept across attempts: a failed TCP handshake followed by a UDP attempt nobody answered still
    // reports HandshakeFailed. Of two answered attempts, the one that closed later counts.
    if (answered(reason)) target->reason = reason;
    auto& attempts = target->attempts;
    attempts.erase(std::remove(attempts.begin(), attempts.end(), route), attempts.end());
    if (stopped_ || target->done) return;
    // The next transport does not wait for the timer. With a delay of 250 ms and TCP refused after
    // 20 ms, UDP starts at once, and the timer later finds the order empty.
    if (start_next(target) || !target->attempts.empty()) return;
    const std::string host = target->host;
    const uint16_t port = target->port;
    const CloseReason ended = target->reason;
    lock.unlock();
    if (on_failure_) on_failure_(host, port, ended);
}

void Dialer::remember(const std::string& host, uint16_t port, uint8_t transports) {
    // A mask of 0 is not stored, because recall uses 0 for "nothing known".
    if (transports == 0 || port == 0 || host.empty()) return;
    const int64_t now = clock_();
    std::lock_guard lock(mutex_);
    const std::string key = key_for(host, port);
    auto it = memory_.find(key);
    if (it != memory_.end()) {
        it->second = Known{transports, now};
        return;
    }
    if (memory_.size() >= kMaxMemory) evict_one(now);
    memory_.emplace(key, Known{transports, now});
}

// The caller holds the lock. Expired entries all go first; only if the map is still full does the
// oldest live one go, which leaves room for the insert in remember.
void Dialer::evict_one(int64_t now) {
    for (auto it = memory_.begin(); it != memory_.end();) {
        if (now - it->second.when > kMemoryTtlNs)
            it = memory_.erase(it);
        else
            ++it;
    }
    if (memory_.size() < kMaxMemory) return;
    auto oldest = std::min_element(
        memory_.begin(), memory_.end(),
        [](const auto& a, const auto& b) { return a.second.when < b.second.when; });
    if (oldest != memory_.end()) memory_.erase(oldest);
}

uint8_t Dialer::known_transports(const std::string& host, uint16_t port) const {
    std::lock_guard lock(mutex_);
    return recall(host, port);
}

std::vector<TransportKind> Dialer::planned_order(const std::string& host, uint16_t port) const {
    std::lock_guard lock(mutex_);
    return transport_order(recall(host, port));
}

size_t Dialer::in_flight() const {
    std::lock_guard lock(mutex_);
    // Counts attempts, not targets: one with both transports racing counts as two.
    return routes_.size();
}

size_t Dialer::memory_size() const {
    std::lock_guard lock(mutex_);
    return memory_.size();
}

void Dialer::start() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
    routes_.clear();
}

// Drops targets in flight without calling the failure callback. What was learned about transports
// survives a stop and start.
void Dialer::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ++run_;
    routes_.clear();
}

}  // namespace libvell
