/*
 * Keeps one handler table indexed by type byte and one map keyed by hashed channel name, and picks
 * between them by the frame's type. Registration stores under channel_id while dispatch looks up
 * the number in the frame, so the sender must derive it from the same name bytes.
 */
#include "p2p/link/message_router.h"

#include "p2p/base/logger.h"

namespace libvell {

uint16_t MessageRouter::channel_id(std::string_view name) {
    uint32_t h = 2166136261u;
    // Bytes are taken unsigned, since a sign-extended one would change the hash. The name "a"
    // gives 0xE40C292C, which folds to 0xE40C ^ 0x292C = 0xCD20.
    for (unsigned char b : name) {
        h ^= b;
        h *= 16777619u;
    }
    const uint16_t hi = static_cast<uint16_t>(h >> 16), lo = static_cast<uint16_t>(h & 0xFFFF);
    // The plain fold would give 0, which means "no channel".
    return hi == lo ? 1 : static_cast<uint16_t>(hi ^ lo);
}

void MessageRouter::on_channel(std::string_view name, Handler handler) {
    const uint16_t id = channel_id(name);
    auto it = channel_names_.find(id);
    if (it != channel_names_.end() && it->second != name)
        VELL_LOG(WARN, "router",
                 "Channel id collision: '" + std::string(name) + "' and '" + it->second +
                     "' both hash to " + std::to_string(id));
    channel_names_[id] = std::string(name);
    channel_handlers_[id] = std::move(handler);
}

void MessageRouter::on_type(MessageType type, Handler handler) {
    type_handlers_[static_cast<uint8_t>(type)] = std::move(handler);
}

bool MessageRouter::dispatch(const Peer& from, const Frame& frame) const {
    if (frame.type == static_cast<uint8_t>(MessageType::Channel)) {
        // A channel frame is settled here alone: without a handler it does not fall back to the
        // type table.
        auto it = channel_handlers_.find(frame.channel);
        if (it == channel_handlers_.end() || !it->second) return false;
        it->second(from, frame.payload);
        return true;
    }
    const Handler& handler = type_handlers_[frame.type];
    if (!handler) return false;
    handler(from, frame.payload);
    return true;
}

}  // namespace libvell
