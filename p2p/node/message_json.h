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
// In a node, a body of a handled type past a small size (NodeConfig::json_inline_body) is parsed
// and delivered on the node's blocking pool, not on the reactor that read it: a flood of large
// bodies would otherwise hold every connection on that reactor. While its body waits, the
// sender's connection is read no further, so its messages of every type keep their order, one
// body of each peer waits at most, and the back-pressure reaches the sender. One slice of the
// pool's work runs at a time (the pool's bulk lane, never every worker) and takes the waiting
// bodies in the order they came. A small body is parsed where it arrives when its peer has none
// waiting; without a pool (a network of its own in tests) every body is.
//
// Threads: on, once, off and send from any thread, handlers included. Messages arrive on the
// reactor thread of the sender's connection and reach handlers there or on a pool worker. The
// handler lock guards only the handler table: handlers run outside it, in registration order, each
// guarded on its own against exceptions. A one-shot handler runs exactly once even when two
// messages of its type arrive at once on two threads. The queue lock guards the waiting bodies and
// is never held across a handler or a parse.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/blocking_pool.h"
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

    // Bytes of body text a slice of the pool's work parses before it passes its turn.
    static constexpr size_t kSliceBytes = 1u << 20;
    // Bytes of bodies parsed on the pool past which the allocator is trimmed once none waits.
    static constexpr size_t kTrimAfterBytes = 4u << 20;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;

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

    // A body that passed the cheap checks, waiting to be parsed.
    struct Pending {
        std::string type;
        std::string text;
    };
    struct PeerQueue {
        Peer peer;  // its latest connection
        std::deque<Pending> items;
        bool ready = false;  // listed in ready_
    };

    // The checks made where the frame arrives: too short, a type nothing handles, over the cap.
    // Delivered means the body may be parsed.
    Verdict judge(const PeerId& sender, ByteView bytes, std::string* type, std::string_view* text);
    Verdict parse_and_deliver(const PeerId& sender, const std::string& type, std::string_view text);
    // Counts the verdict's strike and closes the peer past the strike count (true then).
    bool settle(const Peer& peer, Verdict verdict);
    // Whether a body of this peer waits (or is being handled) on the pool.
    bool waiting(const PeerId& peer);
    // Queues the body for the pool and pauses the sender's connection until it is handled.
    void enqueue(const Peer& peer, std::string type, std::string_view text);
    // One slice of the pool's work.
    void drain();
    bool submit_drain();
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

    BlockingPool* pool_ = nullptr;
    const size_t inline_body_;
    std::mutex queue_mutex_;
    std::unordered_map<PeerId, PeerQueue, PeerId::Hash> queues_;
    std::deque<PeerId> ready_;  // peers with bodies waiting, in turn
    bool draining_ = false;     // a slice is queued on the pool or runs
    size_t parsed_since_trim_ = 0;
};

}  // namespace libvell
