/*
 * Turns publish/subscribe frames into bytes and back. The encoders write the kind byte first and
 * build the rest from shared helpers for topics and id lists, and decode_gossip reads the same
 * layout through a bounds-checked reader, returning nothing when a field is cut short. Decoding
 * copies the origin and the ids but leaves topic and data as views, so the input must outlive the
 * frame. Message ids are built from origin and sequence alone, so copies of one publication get
 * the same id whichever peer sends them.
 */
#include "p2p/node/pubsub_wire.h"

#include <algorithm>

#include "p2p/base/byte_order.h"
#include "p2p/base/wire_reader.h"

namespace libvell {

namespace {

// The length is narrowed to 16 bits: a topic of 65536 bytes would be written with length 0, which
// is why callers check it first.
void put_topic(std::vector<uint8_t>& out, std::string_view topic) {
    append_u16_be(out, static_cast<uint16_t>(topic.size()));
    out.insert(out.end(), topic.begin(), topic.end());
}

void put_ids(std::vector<uint8_t>& out, const std::vector<MessageId>& ids) {
    const size_t n = std::min(ids.size(), kMaxIdsPerFrame);
    append_u16_be(out, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), ids[i].begin(), ids[i].end());
}

// A count, then exactly that many ids; a frame that ends inside (or before) one is refused.
bool read_ids(WireReader& r, std::vector<MessageId>& out) {
    uint16_t n = 0;
    ByteView b;
    // The bytes are claimed before `out` grows, so a short frame that announces 65535 ids (2621400
    // bytes) is refused without allocating room for them.
    if (!r.u16(n) || !r.bytes(size_t{n} * kMessageIdSize, b)) return false;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(out[i].data(), b.data + i * kMessageIdSize, kMessageIdSize);
    }
    return true;
}

}  // namespace

MessageId make_message_id(const PeerId& origin, uint64_t sequence) {
    MessageId id;
    std::memcpy(id.data(), origin.data(), 32);
    // Most significant byte first: sequence 258 gives id[38] = 1 and id[39] = 2, with id[32] to
    // id[37] zero.
    for (int i = 0; i < 8; ++i) id[32 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
    return id;
}

std::optional<GossipFrame> decode_gossip(ByteView body) {
    // The range is checked before the cast, so the switch below sees declared kinds only.
    if (body.empty() || body[0] > static_cast<uint8_t>(GossipKind::IWant)) return std::nullopt;
    GossipFrame f;
    f.kind = static_cast<GossipKind>(body[0]);
    WireReader r(ByteView(body.data + 1, body.size - 1));  // after the kind
    ByteView origin;
    switch (f.kind) {
        case GossipKind::Publish:
            if (!r.bytes(32, origin)) return std::nullopt;
            std::memcpy(f.origin.bytes.data(), origin.data, 32);
            if (!r.u64(f.sequence) || !r.text(f.topic)) return std::nullopt;
            // PUBLISH has no length for its data: whatever follows the topic belongs to it,
            // possibly nothing.
            f.data = r.rest();
            return f;
        case GossipKind::Subscribe:
        case GossipKind::Unsubscribe:
        case GossipKind::Graft:
        case GossipKind::Prune:
            if (!r.text(f.topic) || f.topic.empty()) return std::nullopt;
            return f;
        case GossipKind::IHave:
            if (!r.text(f.topic) || f.topic.empty() || !read_ids(r, f.ids)) {
                return std::nullopt;
            }
            return f;
        case GossipKind::IWant:
            if (!read_ids(r, f.ids)) return std::nullopt;
            return f;
    }
    return std::nullopt;
}

std::vector<uint8_t> encode_publish(const PeerId& origin, uint64_t sequence, std::string_view topic,
                                    ByteView data) {
    std::vector<uint8_t> out;
    out.reserve(kMinPublishSize + topic.size() + data.size);
    out.push_back(static_cast<uint8_t>(GossipKind::Publish));
    out.insert(out.end(), origin.bytes.begin(), origin.bytes.end());
    append_u64_be(out, sequence);
    put_topic(out, topic);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> encode_topic_control(GossipKind kind, std::string_view topic) {
    std::vector<uint8_t> out;
    out.reserve(3 + topic.size());
    out.push_back(static_cast<uint8_t>(kind));
    put_topic(out, topic);
    return out;
}

std::vector<uint8_t> encode_ihave(std::string_view topic, const std::vector<MessageId>& ids) {
    std::vector<uint8_t> out;
    out.reserve(5 + topic.size() + ids.size() * kMessageIdSize);
    out.push_back(static_cast<uint8_t>(GossipKind::IHave));
    put_topic(out, topic);
    put_ids(out, ids);
    return out;
}

std::vector<uint8_t> encode_iwant(const std::vector<MessageId>& ids) {
    std::vector<uint8_t> out;
    out.reserve(3 + ids.size() * kMessageIdSize);
    out.push_back(static_cast<uint8_t>(GossipKind::IWant));
    put_ids(out, ids);
    return out;
}

}  // namespace libvell
