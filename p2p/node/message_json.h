#pragma once

// Named JSON messages between peers: one frame of type 7 holding a u16 big-endian type-name
// length, the type name and the body as compact JSON text. Handlers are registered per type
// name, persistent (on) or for the next message only (once).
//
// Threads: on, once, off and send from any thread, handlers included. Messages arrive on the
// reactor thread of the sender's connection. The lock guards only the handler table: handlers
// run outside it, in registration order, each guarded on its own against exceptions. A one-shot
// handler runs exactly once even when two messages of its type arrive at once on two threads.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/base/json.h"
#include "p2p/node/peer_network.h"

namespace libvell {

class MessageJson : public Subsystem {
  public:
    using Handler = std::function<void(const PeerId& sender, const Json& body)>;
    using Completion = std::function<void(bool ok, const std::string& error)>;

    static constexpr size_t kMaxTypeLength = 65535;

    void attach(NodeContext& context) override;
    void start() override {}
    void stop() override {}

    void on(const std::string& type, Handler handler);
    void once(const std::string& type, Handler handler);
    void off(const std::string& type);

    // A type name longer than kMaxTypeLength cannot be framed: refused with
    // (false, "type name too long") and nothing is sent.
    void send(const PeerId& peer, const std::string& type, const Json& body,
              Completion completion = {});
    // Broadcast to every connected peer.
    void send(const std::string& type, const Json& body, Completion completion = {});

    // Empty when the type name is too long for its length field.
    static std::optional<std::vector<uint8_t>> encode(const std::string& type, const Json& body);
    void on_typed(const PeerId& sender, ByteView bytes);

  private:
    struct Entry {
        Handler handler;
        bool once = false;
    };

    PeerNetwork* network_ = nullptr;
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Entry>> handlers_;
};

}  // namespace libvell
