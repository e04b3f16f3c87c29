// PubSub: life cycle, the local operations, mesh upkeep, the heartbeat and the send helpers.
// What arrives from peers is in pubsub_receive.cpp.
#include "p2p/node/pubsub.h"

#include <algorithm>

#include "p2p/base/logger.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/crypto/secure_random.h"

namespace libvell {

namespace {

std::vector<PeerId> to_list(const std::unordered_set<PeerId, PeerId::Hash>& set) {
    return std::vector<PeerId>(set.begin(), set.end());
}

// Set difference: the members of `from` that are not in `present`, in no particular order.
std::vector<PeerId> missing_from(const std::unordered_set<PeerId, PeerId::Hash>& from,
                                 const std::unordered_set<PeerId, PeerId::Hash>& present) {
    std::vector<PeerId> out;
    for (const PeerId& p : from)
        if (present.count(p) == 0) out.push_back(p);
    return out;
}

}  // namespace

PubSub::PubSub() : PubSub(Config{}) {}

PubSub::PubSub(Config config) : config_(config) {
    // Sequence numbers and mesh choices start from the kernel's random source, so neither a
    // restart nor a peer can predict them. A failing source leaves zeros, never a crash.
    uint32_t words[10] = {};
    (void)crypto::secure_random_bytes(reinterpret_cast<uint8_t*>(words), sizeof words);
    // The first eight words seed the generator; the last two become the high and low halves of the
    // first sequence number, so words 1 and 2 would give 4294967298.
    std::seed_seq seed(words, words + 8);
    rng_.seed(seed);
    next_sequence_ = static_cast<uint64_t>(words[8]) << 32 | words[9];
}

PubSub::~PubSub() {
    stop();
}

void PubSub::attach(NodeContext& context) {
    PeerNetwork* net = context.network;
    net->on_message(MessageType::PubSub,
                    [this](const Peer& peer, ByteView body) { on_gossip(peer.id, body); });
    net->on_peer_connected([this](const Peer& peer) { on_new_peer(peer.id); });
    net->on_peer_disconnected([this](const PeerId& id, CloseReason) { on_peer_gone(id); });
    // Stored after the handlers are registered; until then publish, the heartbeat and the send
    // helpers return without doing anything.
    network_.store(net);
    tick_.attach(context.services);
}

void PubSub::start() {
    if (running_.exchange(true)) return;
    {
        std::lock_guard lock(cache_mutex_);
        // Only an empty history gets its first window here; a start after a stop keeps the windows
        // it finds.
        if (history_.empty()) history_.emplace_back();
    }
    // The first delay of 0 asks for a heartbeat at once instead of one interval later. The
    // interval is at least one millisecond.
    tick_.start(
        "pubsub", from_ms(std::max<int64_t>(config_.heartbeat_ms, 1)),
        [this](Nanos) { do_heartbeat(); }, 0);
}

void PubSub::stop() {
    if (!running_.exchange(false)) return;
    tick_.stop();
}

bool PubSub::topic_fits(const std::string& topic, const char* what) const {
    if (topic.size() <= kMaxTopicLength) return true;
    VELL_LOG(WARN, "pubsub",
             std::string("Refusing to ") + what + " a topic of " + std::to_string(topic.size()) +
                 " bytes: at most 65535 fit");
    return false;
}

// Finds or creates the topic's state for use by this node itself. A topic known so far only
// through peers loses its remote mark and leaves the remote_topics_ count, which also keeps
// release_if_idle_locked from erasing it. The caller holds state_mutex_.
PubSub::TopicState& PubSub::local_topic_locked(const std::string& topic) {
    auto [it, inserted] = topics_.try_emplace(topic);
    if (!inserted && it->second.remote) {
        it->second.remote = false;
        --remote_topics_;
    }
    return it->second;
}

// Erases only topics still marked remote that have no peers, no fanout and no subscription. The
// iterator may be invalid afterwards, so a loop must take its successor first.
void PubSub::release_if_idle_locked(Topics::iterator it) {
    const TopicState& st = it->second;
    if (st.remote && st.peers.empty() && st.fanout.empty() &&
        subscriptions_.count(it->first) == 0) {
        topics_.erase(it);
        --remote_topics_;
    }
}

bool PubSub::subscribe(const std::string& topic, Handler handler) {
    if (!topic_fits(topic, "subscribe to")) return false;
    TopicPeers grafts, prunes;
    {
        std::lock_guard lock(state_mutex_);
        const bool was_subscribed = subscriptions_.count(topic) != 0;
        subscriptions_[topic] = std::move(handler);
        TopicState& st = local_topic_locked(topic);
        // A repeated subscribe only swaps the handler: the peers were already told, and the
        // heartbeat looks after the mesh.
        if (was_subscribed) return true;
        maintain_mesh_locked(topic, st, grafts, prunes);
    }
    // Sent after the lock is released, and before the grafts, so the subscription is announced
    // ahead of the mesh links that rest on it.
    broadcast_ctrl(encode_topic_control(GossipKind::Subscribe, topic));
    send_mesh_changes(grafts, prunes);
    return true;
}

bool PubSub::unsubscribe(const std::string& topic) {
    if (!topic_fits(topic, "unsubscribe from")) return false;
    std::vector<PeerId> former;
    {
        std::lock_guard lock(state_mutex_);
        // Not being subscribed counts as success and sends nothing; false is kept for a topic that
        // is too long.
        if (subscriptions_.erase(topic) == 0) return true;
        auto it = topics_.find(topic);
        if (it != topics_.end()) {
            // The members are copied before the set is cleared, because they still have to be sent
            // a prune once the lock is gone. The topic's known peers stay, so a later subscribe
            // can build a mesh from them.
            former = to_list(it->second.mesh);
            it->second.mesh.clear();
        }
    }
    broadcast_ctrl(encode_topic_control(GossipKind::Unsubscribe, topic));
    const std::vector<uint8_t> prune = encode_topic_control(GossipKind::Prune, topic);
    for (const PeerId& p : former) send_ctrl(p, prune);
    return true;
}

bool PubSub::publish(const std::string& topic, ByteView data) {
    if (!topic_fits(topic, "publish on")) return false;
    PeerNetwork* net = network_.load();
    // Before attach the message goes nowhere, not even to the local handler, and no sequence
    // number is used up; the result is still true.
    if (net == nullptr) return true;
    uint64_t seq;
    std::vector<PeerId> targets;
    {
        std::lock_guard lock(state_mutex_);
        // Taken under the lock, so concurrent publishers never share a number, and with it a
        // message id.
        seq = next_sequence_++;
        TopicState& st = local_topic_locked(topic);
        if (subscriptions_.count(topic) != 0) {
            targets = to_list(st.mesh);
        } else {
            const int have = static_cast<int>(st.fanout.size());
            // Without a subscription there is no mesh to use, so a fanout set is kept and topped
            // up: with a degree of 6 and 4 members, up to 2 more are drawn. Members already chosen
            // stay for the next publish.
            if (have < config_.fanout_degree)
                for (const PeerId& p :
                     random_sample(missing_from(st.peers, st.fanout), config_.fanout_degree - have))
                    st.fanout.insert(p);
            st.fanout_last_publish = monotonic_ms();
            targets = to_list(st.fanout);
        }
    }
    const PeerId& self = net->local_id();
    std::vector<uint8_t> body = encode_publish(self, seq, topic, data);
    const MessageId id = make_message_id(self, seq);
    // Marked and cached before any send, so the message is already on record if a peer echoes it
    // or asks about it.
    mark_seen(id);
    cache_message(id, topic, body);
    deliver_local(self, topic, data, self);
    for (const PeerId& t : targets) send_ctrl(t, body);
    return true;
}

// An empty topic sets the default validator; any other name sets or replaces the one for that
// topic.
void PubSub::set_validator(const std::string& topic, Validator validator) {
    std::lock_guard lock(state_mutex_);
    if (topic.empty())
        default_validator_ = std::move(validator);
    else
        validators_[topic] = std::move(validator);
}

bool PubSub::is_subscribed(const std::string& topic) const {
    std::lock_guard lock(state_mutex_);
    return subscriptions_.count(topic) != 0;
}

std::vector<std::string> PubSub::subscribed_topics() const {
    std::lock_guard lock(state_mutex_);
    std::vector<std::string> out;
    for (const auto& [topic, handler] : subscriptions_) out.push_back(topic);
    return out;
}

// Returns a copy, so the caller can run the handler without holding state_mutex_; it is empty when
// the topic has no subscription.
PubSub::Handler PubSub::handler_for(const std::string& topic) const {
    std::lock_guard lock(state_mutex_);
    auto it = subscriptions_.find(topic);
    return it == subscriptions_.end() ? Handler{} : it->second;
}

std::vector<PeerId> PubSub::peers_for_topic(const std::string& topic) const {
    std::lock_guard lock(state_mutex_);
    auto it = topics_.find(topic);
    return it == topics_.end() ? std::vector<PeerId>{} : to_list(it->second.peers);
}

std::vector<PeerId> PubSub::mesh_peers(const std::string& topic) const {
    std::lock_guard lock(state_mutex_);
    auto it = topics_.find(topic);
    return it == topics_.end() ? std::vector<PeerId>{} : to_list(it->second.mesh);
}

std::vector<PeerId> PubSub::fanout_peers(const std::string& topic) const {
    std::lock_guard lock(state_mutex_);
    auto it = topics_.find(topic);
    return it == topics_.end() ? std::vector<PeerId>{} : to_list(it->second.fanout);
}

size_t PubSub::topic_count() const {
    std::lock_guard lock(state_mutex_);
    return topics_.size();
}

// Draws up to n distinct entries by a partial shuffle. For 2 out of 5, the first step swaps any of
// the five into slot 0, the second any of the remaining four into slot 1, and the rest is cut off.
// When n covers the whole list it comes back unshuffled.
std::vector<PeerId> PubSub::random_sample(std::vector<PeerId> list, int n) {
    if (n <= 0 || list.empty()) return {};
    if (static_cast<size_t>(n) >= list.size()) return list;
    // Callers here may already hold state_mutex_, so the order is state_mutex_ first, then
    // rng_mutex_; never take them the other way round.
    std::lock_guard lock(rng_mutex_);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        std::uniform_int_distribution<size_t> pick(i, list.size() - 1);
        std::swap(list[i], list[pick(rng_)]);
    }
    list.resize(static_cast<size_t>(n));
    return list;
}

// Brings the mesh back to mesh_degree, but only once its size leaves the range from mesh_low to
// mesh_high. With low 4, degree 6 and high 12, a mesh of 3 gains up to 3 peers, one of 13 loses 7,
// and one of 5 is left alone. The sets change at once; the messages are collected for
// send_mesh_changes to send after the lock is released.
void PubSub::maintain_mesh_locked(const std::string& topic, TopicState& st, TopicPeers& grafts,
                                  TopicPeers& prunes) {
    if (subscriptions_.count(topic) == 0) return;
    const int size = static_cast<int>(st.mesh.size());
    if (size < config_.mesh_low) {
        for (const PeerId& p :
             random_sample(missing_from(st.peers, st.mesh), config_.mesh_degree - size)) {
            st.mesh.insert(p);
            grafts.emplace_back(p, topic);
        }
    } else if (size > config_.mesh_high) {
        for (const PeerId& p : random_sample(to_list(st.mesh), size - config_.mesh_degree)) {
            st.mesh.erase(p);
            prunes.emplace_back(p, topic);
        }
    }
}

void PubSub::send_mesh_changes(const TopicPeers& grafts, const TopicPeers& prunes) {
    for (const auto& [peer, topic] : grafts)
        send_ctrl(peer, encode_topic_control(GossipKind::Graft, topic));
    for (const auto& [peer, topic] : prunes)
        send_ctrl(peer, encode_topic_control(GossipKind::Prune, topic));
}

void PubSub::do_heartbeat() {
    if (network_.load() == nullptr) return;
    // 1. Ids of the newest windows, by topic.
    std::unordered_map<std::string, std::vector<MessageId>> announce;
    {
        std::lock_guard lock(cache_mutex_);
        // The setting is raised to at least 0 before the cast, as a negative value would turn into
        // a huge size.
        const size_t n =
            std::min(static_cast<size_t>(std::max(config_.history_gossip, 0)), history_.size());
        for (size_t i = 0; i < n; ++i)
            for (const MessageId& id : history_[i]) {
                auto m = messages_.find(id);
                if (m != messages_.end()) announce[m->second.topic].push_back(id);
            }
    }
    // 2. Mesh sizes, gossip targets, expired fanout sets.
    TopicPeers grafts, prunes;
    std::vector<std::pair<std::string, std::vector<PeerId>>> gossip;
    {
        std::lock_guard lock(state_mutex_);
        for (const auto& [topic, handler] : subscriptions_) {
            TopicState& st = local_topic_locked(topic);
            maintain_mesh_locked(topic, st, grafts, prunes);
            // Drawn after the mesh upkeep, so peers grafted a moment ago are left out: these
            // targets are only told which ids exist.
            std::vector<PeerId> targets =
                random_sample(missing_from(st.peers, st.mesh), config_.gossip_degree);
            if (!targets.empty()) gossip.emplace_back(topic, std::move(targets));
        }
        const int64_t now = monotonic_ms();
        for (auto it = topics_.begin(); it != topics_.end();) {
            // Taken before release_if_idle_locked, which may erase the current element.
            auto next = std::next(it);
            TopicState& st = it->second;
            // With a lifetime of 60000 ms and a last publish at 100000, the set is dropped by the
            // first heartbeat at 160000 or later.
            if (!st.fanout.empty() && subscriptions_.count(it->first) == 0 &&
                now - st.fanout_last_publish >= config_.fanout_ttl_ms) {
                st.fanout.clear();
                release_if_idle_locked(it);
            }
            it = next;
        }
    }
    // 3. Mesh changes first, then the announcements.
    send_mesh_changes(grafts, prunes);
    for (const auto& [topic, targets] : gossip) {
        auto a = announce.find(topic);
        // Topics with no recent messages send no announcement.
        if (a == announce.end() || a->second.empty()) continue;
        const std::vector<uint8_t> ihave = encode_ihave(topic, a->second);
        for (const PeerId& t : targets) send_ctrl(t, ihave);
    }
    // 4. A new window; the oldest leaves the store.
    std::lock_guard lock(cache_mutex_);
    // The front is the newest window. With a history length of 5, the sixth window pushes out the
    // oldest, and the messages listed there go with it.
    history_.emplace_front();
    while (history_.size() > static_cast<size_t>(std::max(config_.history_length, 0))) {
        for (const MessageId& id : history_.back()) messages_.erase(id);
        history_.pop_back();
    }
}

void PubSub::broadcast_ctrl(const std::vector<uint8_t>& body) {
    PeerNetwork* net = network_.load();
    if (net == nullptr) return;
    // With a filter set, the peers are served one by one through send_ctrl, so that the filter
    // judges each of them.
    if (has_filter_.load()) {
        for (const PeerId& p : net->connected_peers()) send_ctrl(p, body);
        return;
    }
    (void)net->broadcast(MessageType::PubSub, ByteView(body));
}

void PubSub::send_ctrl(const PeerId& to, ByteView body) {
    PeerNetwork* net = network_.load();
    if (net == nullptr) return;
    if (has_filter_.load()) {
        SendFilter filter;
        {
            std::lock_guard lock(filter_mutex_);
            // Copied so that the filter runs without the lock. It can be empty if it was cleared
            // after the flag was read, hence the test before the call.
            filter = filter_;
        }
        if (filter && !filter(to, body)) return;
    }
    (void)net->send(to, MessageType::PubSub, body);
}

void PubSub::set_send_filter_for_test(SendFilter filter) {
    std::lock_guard lock(filter_mutex_);
    // Flag and filter change under one lock: a sender that already sees the flag waits for the
    // mutex and then reads the matching filter.
    has_filter_.store(static_cast<bool>(filter));
    filter_ = std::move(filter);
}

}  // namespace libvell
