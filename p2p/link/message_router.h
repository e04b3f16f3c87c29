#pragma once

// Routes a received message to its handler: per type byte, and for channel messages (type 1)
// per 16-bit channel id derived from the channel's name.
//
// No lock: register every handler before frames can arrive (the node fills the tables before
// it starts); dispatch then runs on whichever reactor thread received the frame, and handlers
// run there and must not block it.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "p2p/base/byte_view.h"
#include "p2p/link/framer.h"

namespace libvell {

class Peer;

class MessageRouter {
  public:
    // An empty handler counts as absent.
    using Handler = std::function<void(const Peer&, ByteView)>;

    // 32-bit FNV-1a of the name folded to 16 bits (high XOR low); never 0.
    static uint16_t channel_id(std::string_view name);

    // Registers or replaces. A different name with the same id logs a warning and takes the id.
    void on_channel(std::string_view name, Handler handler);
    void on_type(MessageType type, Handler handler);

    // Runs the matching handler once; false when none is registered. Flags play no part.
    bool dispatch(const Peer& from, const Frame& frame) const;

  private:
    std::unordered_map<uint16_t, Handler> channel_handlers_;
    std::unordered_map<uint16_t, std::string> channel_names_;
    std::array<Handler, 256> type_handlers_;
};

}  // namespace libvell
