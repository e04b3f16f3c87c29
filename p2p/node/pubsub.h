#pragma once

// Topic-based publish/subscribe over a gossip mesh (frames of message type 3, see pubsub_wire.h).
// Per subscribed topic a node keeps a small random mesh of subscribers to which it forwards every
// new message; it publishes on other topics through a temporary fanout set; once per heartbeat it
// repairs the mesh sizes and announces the ids of recent messages to a few other subscribers,
// which fetch what they missed (IHAVE/IWANT). A bounded cache of seen ids stops duplicates.
//
// Trust: the origin of a publication is only what its frame claims. Any peer that forwards a
// message can write any origin into it, so the origin must not be taken as the author. The
// handler also receives `from`, the authenticated id of the peer that handed over this copy.
//
// Threads: every public operation from any thread, handlers included. Frames and peer events
// arrive on reactor threads; the heartbeat is a tick of the node's service ticker (without a
// ticker in the registry, as in tests that call do_heartbeat themselves, there is none). Handlers
// and validators run with
// no lock of this service held (the handler of a node's own publication runs on the publishing
// thread) and must not throw. No lock is held while a frame is sent.
//
// Bounds: topics are at most 65535 bytes (longer ones are refused with a warning); topic states
// that peers create are capped at Config::max_remote_topics and released once idle; seen ids and
// cached messages are bounded by seen_capacity and history_length.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/periodic_tick.h"
#include "p2p/node/pubsub_wire.h"

namespace libvell {

class PubSub : public Subsystem {
  public:
    struct Config {
        int mesh_degree = 6;
        int mesh_low = 4;
        int mesh_high = 12;
        int fanout_degree = 6;
        int gossip_degree = 6;
        int64_t fanout_ttl_ms = 60000;
        int64_t heartbeat_ms = 1000;
        int history_length = 5;
        int history_gossip = 3;
        uint64_t seen_capacity = 8192;
        // Topic states that SUBSCRIBE frames of peers may create; further topics are ignored.
        size_t max_remote_topics = 1024;
    };

    enum class ValidationResult { Accept = 0, Reject = 1, Ignore = 2 };
    using Validator = std::function<ValidationResult(const PeerId& origin, const std::string& topic,
                                                     ByteView data)>;
    // `origin` as claimed by the frame; `from` the authenticated peer that delivered it (this
    // node's own id for its own publications).
    using Handler = std::function<void(const PeerId& origin, const std::string& topic,
                                       ByteView data, const PeerId& from)>;

    PubSub();
    explicit PubSub(Config config);
    ~PubSub() override;
    PubSub(const PubSub&) = delete;
    PubSub& operator=(const PubSub&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;

    // False (and a warning) only for a topic longer than kMaxTopicLength; nothing is changed or
    // sent then. A second subscription to a topic replaces its handler.
    [[nodiscard]] bool subscribe(const std::string& topic, Handler handler);
    [[nodiscard]] bool unsubscribe(const std::string& topic);
    // Nothing happens before attach.
    [[nodiscard]] bool publish(const std::string& topic, ByteView data);
    // An empty topic sets the validator of every topic without its own.
    void set_validator(const std::string& topic, Validator validator);

    bool is_subscribed(const std::string& topic) const;
    std::vector<std::string> subscribed_topics() const;
    Handler handler_for(const std::string& topic) const;
    std::vector<PeerId> peers_for_topic(const std::string& topic) const;
    std::vector<PeerId> mesh_peers(const std::string& topic) const;
    std::vector<PeerId> fanout_peers(const std::string& topic) const;
    size_t topic_count() const;

    // Entry points of the reactor and heartbeat threads; public so tests can drive them.
    void on_gossip(const PeerId& from, ByteView body);
    void on_new_peer(const PeerId& peer);
    void on_peer_gone(const PeerId& peer);
    void do_heartbeat();

    // Test seam: every frame this service is about to send to one peer passes `filter` first;
    // false drops it. Broadcasts go peer by peer while a filter is set.
    using SendFilter = std::function<bool(const PeerId& to, ByteView body)>;
    void set_send_filter_for_test(SendFilter filter);

  private:
    struct TopicState {
        std::unordered_set<PeerId, PeerId::Hash> peers;
        std::unordered_set<PeerId, PeerId::Hash> mesh;
        std::unordered_set<PeerId, PeerId::Hash> fanout;
        int64_t fanout_last_publish = 0;
        // Created by a peer's frame and not used locally since; counted against the cap.
        bool remote = false;
    };
    struct Cached {
        std::string topic;
        std::vector<uint8_t> body;
    };
    using TopicPeers = std::vector<std::pair<PeerId, std::string>>;
    using Topics = std::unordered_map<std::string, TopicState>;

    void recv_subscription(const PeerId& from, const std::string& topic, bool subscribed);
    void recv_graft(const PeerId& from, const std::string& topic);
    void recv_prune(const PeerId& from, const std::string& topic);
    void recv_ihave(const PeerId& from, const std::vector<MessageId>& ids);
    void recv_iwant(const PeerId& from, const std::vector<MessageId>& ids);
    void recv_publish(const PeerId& from, ByteView body, const GossipFrame& frame);
    ValidationResult validate(const PeerId& origin, const std::string& topic, ByteView data);
    void deliver_local(const PeerId& origin, const std::string& topic, ByteView data,
                       const PeerId& from);
    bool mark_seen(const MessageId& id);
    void cache_message(const MessageId& id, const std::string& topic, std::vector<uint8_t> body);

    TopicState& local_topic_locked(const std::string& topic);
    void release_if_idle_locked(Topics::iterator it);
    void maintain_mesh_locked(const std::string& topic, TopicState& state, TopicPeers& grafts,
                              TopicPeers& prunes);
    std::vector<PeerId> random_sample(std::vector<PeerId> list, int n);
    void send_mesh_changes(const TopicPeers& grafts, const TopicPeers& prunes);
    void broadcast_ctrl(const std::vector<uint8_t>& body);
    void send_ctrl(const PeerId& to, ByteView body);
    bool topic_fits(const std::string& topic, const char* what) const;

    const Config config_;
    // Set once by attach; read by every thread.
    std::atomic<PeerNetwork*> network_{nullptr};

    mutable std::mutex state_mutex_;
    uint64_t next_sequence_ = 0;
    std::unordered_map<std::string, Handler> subscriptions_;
    Topics topics_;
    size_t remote_topics_ = 0;
    bool remote_cap_logged_ = false;
    std::unordered_map<std::string, Validator> validators_;
    Validator default_validator_;

    std::mutex cache_mutex_;
    std::unordered_set<MessageId, MessageIdHash> seen_;
    std::deque<MessageId> seen_order_;
    std::unordered_map<MessageId, Cached, MessageIdHash> messages_;
    std::deque<std::vector<MessageId>> history_;

    std::mutex rng_mutex_;
    std::mt19937 rng_;

    std::atomic<bool> running_{false};
    PeriodicTick tick_;  // the heartbeat

    std::mutex filter_mutex_;
    std::atomic<bool> has_filter_{false};
    SendFilter filter_;
};

}  // namespace libvell
