// The routing table's text picture for the log.

#include <cstdio>

#include "p2p/dht/routing_table.h"

namespace libvell::dht {
namespace {

// One mark after the rtt gives the failure state: ? for a contact that never answered, !3 after
// three failures since its last answer, nothing for one that is answering. An unknown rtt shows as
// -ms.
std::string contact_text(const NodeEntry& c) {
    std::string out = node_id_short_hex(c.id) + " " + c.address.to_string() + " ";
    out += c.rtt == kRttUnknown ? "-" : std::to_string(c.rtt);
    out += "ms";
    if (c.fail_count == kNeverAnswered) {
        out += " ?";
    } else if (c.fail_count > 0) {
        out += " !" + std::to_string(c.fail_count);
    }
    if (c.verified) out += " v";
    return out;
}

// Fewer failures win, then a verified id, then the lower rtt. Never-answered contacts (255) sort
// behind all others, and an unmeasured rtt (0xFFFF) behind measured ones. A full tie gives false
// both ways, so describe keeps the earlier contact.
bool better(const NodeEntry& a, const NodeEntry& b) {
    if (a.fail_count != b.fail_count) return a.fail_count < b.fail_count;
    if (a.verified != b.verified) return a.verified;
    return a.rtt < b.rtt;
}

}  // namespace

std::string RoutingTable::describe() const {
    std::string out = "routing table: " + std::to_string(size()) + " node(s) / " +
                      std::to_string(buckets_.size()) + " bucket(s)  self " +
                      node_id_short_hex(self_id_);
    for (size_t i = 0; i < buckets_.size(); ++i) {
        const Bucket& b = buckets_[i];
        const int limit = bucket_limit(static_cast<int>(i));
        const int live = static_cast<int>(b.live.size());
        const std::string count = std::to_string(live) + "/" + std::to_string(limit);
        // Rounds to the nearest tenth: 3 live of 8 gives (30 + 4) / 8 = 4 marks. The cap keeps 10
        // - fill below from going negative when a bucket holds more than its limit.
        const int fill = std::min(10, (live * 10 + limit / 2) / limit);
        char head[64];
        std::snprintf(head, sizeof head, "\n  #%2zu  %-7srepl %2zu  [", i, count.c_str(),
                      b.replacements.size());
        out += head;
        out += std::string(fill, '#') + std::string(10 - fill, '.') + "]  ";
        if (b.live.empty()) {
            out += "(empty)";
            continue;
        }
        size_t best = 0, worst = 0;
        for (size_t k = 1; k < b.live.size(); ++k) {
            if (better(b.live[k], b.live[best])) best = k;
            if (better(b.live[worst], b.live[k])) worst = k;
        }
        out += "best " + contact_text(b.live[best]);
        if (b.live.size() >= 2) out += "  worst " + contact_text(b.live[worst]);
    }
    return out;
}

}  // namespace libvell::dht
