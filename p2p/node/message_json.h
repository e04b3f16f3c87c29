#pragma once

// Named JSON messages between peers: one frame of type 7 holding a u16 big-endian type-name
// length, the type name and the body as compact JSON text. Handlers are registered per type
// name, persistent (on) or for the next message only (once).
//
// A message is judged before its body is read: one of a type nothing handles is dropped unread,
// one whose body is over the size cap is dropped and counted against its peer, and a body is
// parsed within a memory budget of a fixed multiple of its size (past it: dropped and counted).
// A peer that reaches the strike count has its connection closed; its count goes with it.
//
// Threads: on, once, off and send from any thread, handlers included. Messages arrive on the
// reactor thread of the sender's connection. The lock guards only the handler table: handlers
// run outside it, in registration order, each guarded on its own against exceptions. A one-shot
// handler runs exactly once even when two messages of its type arrive at once on two threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/base/json.h"
#include "p2p/node/node_config.h"
#include "p2p/node/peer_network.h"

namespace libvell {

class MessageJson : public Subsystem {
  public:
    using Handler = std::function<void(const PeerId& sender, const Json& body)>;
    using Completion = std::function<void(bool ok, const std::string& error)>;

    static constexpr size_t kMaxTypeLength = 65535;
    // What parsing a body may take on the heap: this many times the body, and a little more.
    static constexpr size_t kParseCostPerByte = 16;
    static constexpr size_t kParseCostFloor = 65536;

    enum class Verdict : uint8_t {
        Delivered,
        Unhandled,
        Truncated,
        TooLarge,
        TooCostly,
        Malformed
    };

    // Takes the body cap and the strike count from the node's configuration.
    explicit MessageJson(const NodeConfig& config = NodeConfig{});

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
    // Judges and delivers one frame body; a peer's strikes are kept by the attached handler.
    Verdict on_typed(const PeerId& sender, ByteView bytes);

    // Bytes of body text a message may carry; any thread, takes effect with the next message.
    void set_max_body(size_t bytes) { max_body_.store(bytes, std::memory_order_relaxed); }
    size_t max_body() const { return max_body_.load(std::memory_order_relaxed); }

  private:
    struct Entry {
        Handler handler;
        bool once = false;
    };

    bool handles(const std::string& type);
    // Counts a refused message against the peer; true when it has reached the strike count.
    bool strike(const PeerId& sender);
    bool closing(const PeerId& sender);

    PeerNetwork* network_ = nullptr;
    std::atomic<size_t> max_body_;
    const unsigned strikes_to_close_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Entry>> handlers_;
    std::unordered_map<PeerId, unsigned, PeerId::Hash> strikes_;  // connected peers only
};

}  // namespace libvell
