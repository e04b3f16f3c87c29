#pragma once

// The publish/subscribe frame (message type 3): one kind byte, then per kind
//   0 PUBLISH      origin id (32) · sequence (u64) · topic length (u16) · topic · data (the rest)
//   1 SUBSCRIBE    topic length (u16) · topic
//   2 UNSUBSCRIBE  topic length (u16) · topic
//   3 GRAFT        topic length (u16) · topic
//   4 PRUNE        topic length (u16) · topic
//   5 IHAVE        topic length (u16) · topic · id count (u16) · that many 40-byte message ids
//   6 IWANT        id count (u16) · that many 40-byte message ids
// All integers big-endian; topics carry no terminator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/link/peer_id.h"

namespace libvell {

enum class GossipKind : uint8_t {
    Publish = 0,
    Subscribe = 1,
    Unsubscribe = 2,
    Graft = 3,
    Prune = 4,
    IHave = 5,
    IWant = 6,
};

constexpr size_t kMaxTopicLength = 65535;
constexpr size_t kMaxIdsPerFrame = 65535;
constexpr size_t kMessageIdSize = 40;
// Kind, origin, sequence and topic length: a PUBLISH with an empty topic and no data.
constexpr size_t kMinPublishSize = 1 + 32 + 8 + 2;

// The origin's id followed by its sequence number, big-endian.
using MessageId = std::array<uint8_t, kMessageIdSize>;

struct MessageIdHash {
    size_t operator()(const MessageId& id) const {
        // The sequence's low bytes vary most between ids of one origin; mix in the origin.
        uint64_t origin, seq;
        std::memcpy(&origin, id.data(), 8);
        std::memcpy(&seq, id.data() + 32, 8);
        return static_cast<size_t>(seq ^ (origin * 0x9e3779b97f4a7c15ull));
    }
};

MessageId make_message_id(const PeerId& origin, uint64_t sequence);

// One decoded frame. `topic` and `data` point into the decoded bytes.
struct GossipFrame {
    GossipKind kind = GossipKind::Publish;
    PeerId origin;
    uint64_t sequence = 0;
    std::string_view topic;
    ByteView data;
    std::vector<MessageId> ids;
};

// Empty for anything malformed: an unknown kind, a cut header or topic, an empty topic where
// one is required (every kind but PUBLISH and IWANT), or ids cut short of their count.
std::optional<GossipFrame> decode_gossip(ByteView body);

// The encoders expect a topic of at most kMaxTopicLength bytes and at most kMaxIdsPerFrame ids;
// callers check the topic first.
std::vector<uint8_t> encode_publish(const PeerId& origin, uint64_t sequence, std::string_view topic,
                                    ByteView data);
std::vector<uint8_t> encode_topic_control(GossipKind kind, std::string_view topic);
std::vector<uint8_t> encode_ihave(std::string_view topic, const std::vector<MessageId>& ids);
std::vector<uint8_t> encode_iwant(const std::vector<MessageId>& ids);

}  // namespace libvell
