#pragma once

// An in-memory network of DHT engines in virtual time: every datagram goes through a queue with a
// seeded delay (never delivered inside the send), may be lost, and is dropped at a dead engine.
// Engines tick once a virtual second, each at its own offset. Endpoints may also be scripted
// handlers instead of engines (a hostile node). No sockets and no clock: the addresses here never
// leave the process.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <unordered_map>
#include <vector>

#include "p2p/dht/engine.h"
#include "p2p/dht/node_id.h"

namespace libvell::dht::sim {

struct Options {
    uint32_t seed = 1;
    int min_delay_ms = 25;  // one way
    int max_delay_ms = 150;
    double loss = 0.0;
    bool ipv6 = false;
};

class Network {
  public:
    using Handler = std::function<void(const Address& from, const std::vector<uint8_t>& bytes)>;
    using SendObserver =
        std::function<void(const Address& from, const Address& to, const std::vector<uint8_t>&)>;

    struct Endpoint : Transport {
        Network* net = nullptr;
        int index = 0;
        Address address;
        std::unique_ptr<Engine> node;  // null for a scripted endpoint
        Handler handler;
        bool dead = false;
        bool ticking = true;
        bool tick_scheduled = false;
        Nanos extra_delay = 0;  // added to every datagram it sends
        bool send(const Address& to, const std::vector<uint8_t>& bytes) override {
            net->post(*this, to, bytes);
            return true;
        }
    };

    explicit Network(Options o = {}) : opt_(o), rng_(o.seed) {}

    Nanos now() const { return now_; }
    size_t size() const { return endpoints_.size(); }
    Endpoint& at(int i) { return *endpoints_[static_cast<size_t>(i)]; }
    Engine& node(int i) { return *endpoints_[static_cast<size_t>(i)]->node; }
    const Address& address(int i) const { return endpoints_[static_cast<size_t>(i)]->address; }
    std::optional<int> find(const Address& a) const {
        auto it = by_address_.find(a);
        if (it == by_address_.end()) return std::nullopt;
        return it->second;
    }

    // The n-th address of the plan: each in its own /24 (IPv4) or /64 (IPv6).
    Address plan_address(uint32_t n) const {
        if (opt_.ipv6) {
            std::array<uint8_t, 16> b{
                0x20,      0x01, 0x0d, 0xb8, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8),
                uint8_t(n)};
            b[15] = 7;
            return Address(IpAddress::from_v6(b), 6881);
        }
        return Address(
            IpAddress::from_v4({uint8_t(20 + (n >> 16) % 150), uint8_t(n >> 8), uint8_t(n), 7}),
            6881);
    }

    // An engine whose id fits its address, so adopting its external address keeps the id.
    int add_engine(std::optional<Address> addr = std::nullopt) {
        const Address a = addr ? *addr : plan_address(next_plan_++);
        NodeId id{};
        if (!generate_node_id_from_ip(a.ip, id, rng_))
            for (auto& b : id) b = static_cast<uint8_t>(rng_());
        auto e = make_endpoint(a);
        e->node = std::make_unique<Engine>(*e, id, opt_.ipv6);
        return adopt(std::move(e));
    }
    int add_handler(const Address& a, Handler h) {
        auto e = make_endpoint(a);
        e->handler = std::move(h);
        e->ticking = false;
        return adopt(std::move(e));
    }
    // Engines tick once a virtual second while ticking (the default).
    void set_ticking(int i, bool on) {
        Endpoint& e = at(i);
        e.ticking = on;
        if (on && !e.tick_scheduled) push_tick(i, now_ + from_ms((i * 7919) % 1000));
    }
    // New engines start without ticking (large networks where only a few engines act).
    bool tick_new_engines = true;

    // Every datagram handed to the network, before delay and loss.
    SendObserver on_send;
    uint64_t sent = 0;
    uint64_t delivered = 0;

    // Fills each engine's routing table as a long-running network would have it: per bucket
    // depth, up to `per_bucket` contacts drawn from the ids sharing exactly that prefix.
    void fill_tables(int per_bucket, bool only_live = false) {
        std::vector<std::pair<NodeId, int>> ids;
        for (const auto& e : endpoints_)
            if (e->node) ids.push_back({e->node->own_id(), e->index});
        std::sort(ids.begin(), ids.end());
        for (const auto& e : endpoints_) {
            if (!e->node) continue;
            const NodeId self = e->node->own_id();
            for (int depth = 0; depth < 160; ++depth) {
                // Ids equal to self in the first `depth` bits and different at bit `depth`.
                NodeId lo = self, hi = self;
                const int byte = depth / 8, bit = 7 - depth % 8;
                lo[byte] = static_cast<uint8_t>((lo[byte] ^ (1u << bit)) & ~((1u << bit) - 1));
                hi[byte] = static_cast<uint8_t>((hi[byte] ^ (1u << bit)) | ((1u << bit) - 1));
                for (int k = byte + 1; k < 20; ++k) {
                    lo[k] = 0;
                    hi[k] = 0xFF;
                }
                auto first = std::lower_bound(ids.begin(), ids.end(), std::make_pair(lo, -1));
                auto last = std::upper_bound(ids.begin(), ids.end(), std::make_pair(hi, INT32_MAX));
                const auto n = last - first;
                if (n > 0) {
                    std::vector<int> pick;
                    for (auto it = first; it != last; ++it) pick.push_back(it->second);
                    std::shuffle(pick.begin(), pick.end(), rng_);
                    const int limit = e->node->routing_table().bucket_limit(std::min(depth, 3));
                    int added = 0;
                    for (int idx : pick) {
                        if (added >= std::min(per_bucket, limit)) break;
                        const Endpoint& c = *endpoints_[static_cast<size_t>(idx)];
                        if (only_live && c.dead) continue;
                        e->node->routing_table().node_seen(
                            c.node->own_id(), c.address, uint16_t(50 + rng_() % 250),
                            verify_node_id_for_ip(c.node->own_id(), c.address.ip), now_);
                        ++added;
                    }
                }
                // Nothing shares more bits with self than this: deeper buckets stay empty.
                auto same_lo = self, same_hi = self;
                for (int k = byte + 1; k < 20; ++k) {
                    same_lo[k] = 0;
                    same_hi[k] = 0xFF;
                }
                same_lo[byte] &= static_cast<uint8_t>(~((1u << bit) - 1));
                same_hi[byte] |= static_cast<uint8_t>((1u << bit) - 1);
                const auto same =
                    std::upper_bound(ids.begin(), ids.end(), std::make_pair(same_hi, INT32_MAX)) -
                    std::lower_bound(ids.begin(), ids.end(), std::make_pair(same_lo, -1));
                if (same <= 1) break;
            }
        }
    }

    // The `n` live engine ids closest to target, by brute force.
    std::vector<NodeId> closest_live(const NodeId& target, size_t n) const {
        std::vector<NodeId> all;
        for (const auto& e : endpoints_)
            if (e->node && !e->dead) all.push_back(e->node->own_id());
        n = std::min(n, all.size());
        std::partial_sort(
            all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
            [&](const NodeId& a, const NodeId& b) { return distance_less(a, b, target); });
        all.resize(n);
        return all;
    }

    void run_for(Nanos d) {
        run_until([] { return false; }, d);
    }

    // Runs events in time order until `done` holds (checked after every event) or `limit` of
    // virtual time has passed; true when `done` held.
    bool run_until(const std::function<bool()>& done, Nanos limit) {
        const Nanos end = now_ + limit;
        if (done()) return true;
        while (!queue_.empty() && queue_.top().at <= end) {
            Event ev = std::move(const_cast<Event&>(queue_.top()));
            queue_.pop();
            now_ = ev.at;
            Endpoint& to = *endpoints_[static_cast<size_t>(ev.to)];
            if (ev.tick) {
                to.tick_scheduled = false;
                if (to.ticking) {
                    if (!to.dead && to.node) to.node->tick(now_);
                    push_tick(ev.to, now_ + from_seconds(1));
                }
            } else if (!to.dead) {
                ++delivered;
                if (to.node)
                    to.node->on_datagram(ev.bytes, ev.from, now_);
                else if (to.handler)
                    to.handler(ev.from, ev.bytes);
            }
            if (done()) return true;
        }
        now_ = std::max(now_, end);
        return done();
    }

    std::mt19937& rng() { return rng_; }

  private:
    struct Event {
        Nanos at;
        uint64_t seq = 0;
        int to = 0;
        bool tick = false;
        Address from;
        std::vector<uint8_t> bytes;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const {
            return a.at != b.at ? a.at > b.at : a.seq > b.seq;
        }
    };

    std::unique_ptr<Endpoint> make_endpoint(const Address& a) {
        auto e = std::make_unique<Endpoint>();
        e->net = this;
        e->index = static_cast<int>(endpoints_.size());
        e->address = a;
        return e;
    }
    int adopt(std::unique_ptr<Endpoint> e) {
        const int i = e->index;
        by_address_[e->address] = i;
        const bool tick = e->handler == nullptr && tick_new_engines;
        e->ticking = tick;
        endpoints_.push_back(std::move(e));
        if (tick) push_tick(i, now_ + from_ms((i * 7919) % 1000));
        return i;
    }
    void push_tick(int i, Nanos at) {
        endpoints_[static_cast<size_t>(i)]->tick_scheduled = true;
        Event ev;
        ev.at = at;
        ev.seq = seq_++;
        ev.to = i;
        ev.tick = true;
        queue_.push(std::move(ev));
    }
    void post(const Endpoint& from, const Address& to, const std::vector<uint8_t>& bytes) {
        ++sent;
        if (on_send) on_send(from.address, to, bytes);
        auto it = by_address_.find(to);
        if (it == by_address_.end()) return;
        if (opt_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < opt_.loss) return;
        const int span = opt_.max_delay_ms - opt_.min_delay_ms;
        const auto delay =
            from_ms(opt_.min_delay_ms + (span > 0 ? int(rng_() % uint32_t(span + 1)) : 0)) +
            from.extra_delay;
        Event ev;
        ev.at = now_ + delay;
        ev.seq = seq_++;
        ev.to = it->second;
        ev.from = from.address;
        ev.bytes = bytes;
        queue_.push(std::move(ev));
    }

    Options opt_;
    std::mt19937 rng_;
    Nanos now_ = from_seconds(1 * 3600);
    uint64_t seq_ = 0;
    uint32_t next_plan_ = 0;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    std::unordered_map<Address, int> by_address_;
    std::priority_queue<Event, std::vector<Event>, Later> queue_;
};

}  // namespace libvell::dht::sim
