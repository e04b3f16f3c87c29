// PubSub: frames and peer events from the network, validation, local delivery and the caches.
#include <string>

#include "p2p/base/logger.h"
#include "p2p/node/pubsub.h"

namespace libvell {

// Decodes the frame and hands it to the handler for its kind; a frame that does not decode is
// dropped without an answer. The topic and data of the decoded frame are views into `body`, so
// topics are copied into strings here, and the bytes must stay alive until the handler returns.
void PubSub::on_gossip(const PeerId& from, ByteView body) {
    std::optional<GossipFrame> frame = decode_gossip(body);
    if (!frame) return;
    switch (frame->kind) {
        case GossipKind::Publish:
            recv_publish(from, body, *frame);
            return;
        case GossipKind::Subscribe:
        case GossipKind::Unsubscribe:
            recv_subscription(from, std::string(frame->topic),
                              frame->kind == GossipKind::Subscribe);
            return;
        case GossipKind::Graft:
            recv_graft(from, std::string(frame->topic));
            return;
        case GossipKind::Prune:
            recv_prune(from, std::string(frame->topic));
            return;
        case GossipKind::IHave:
            // The topic is not checked against the subscriptions: an unseen id is worth asking.
            recv_ihave(from, frame->ids);
            return;
        case GossipKind::IWant:
            recv_iwant(from, frame->ids);
            return;
    }
}

// Keeps the record of which peers want a topic. Removing an unknown topic changes nothing, while a
// removal from a known one may release the state, so `it` is not used afterwards. On a
// subscription maintain_mesh_locked collects the grafts and prunes under the lock, and they are
// sent after it is released.
void PubSub::recv_subscription(const PeerId& from, const std::string& topic, bool subscribed) {
    TopicPeers grafts, prunes;
    bool refused_first = false;
    {
        std::lock_guard lock(state_mutex_);
        auto it = topics_.find(topic);
        if (!subscribed) {
            if (it == topics_.end()) return;
            it->second.peers.erase(from);
            it->second.mesh.erase(from);
            it->second.fanout.erase(from);
            release_if_idle_locked(it);
            return;
        }
        if (it == topics_.end()) {
            // Peers may name endless fresh topics; the states they create are capped.
            if (remote_topics_ >= config_.max_remote_topics) {
                // The flag is read before it is set, so the warning is logged for the first
                // refusal alone. `it` stays at the end, which skips the insertion below. With a
                // cap of 1024, the 1025th topic lands here, while topics that already have a state
                // still take new subscribers.
                refused_first = !remote_cap_logged_;
                remote_cap_logged_ = true;
            } else {
                it = topics_.try_emplace(topic).first;
                it->second.remote = true;
                ++remote_topics_;
            }
        }
        if (it != topics_.end()) {
            it->second.peers.insert(from);
            maintain_mesh_locked(topic, it->second, grafts, prunes);
        }
    }
    if (refused_first)
        VELL_LOG(WARN, "pubsub",
                 "Ignoring topics peers subscribe to beyond " +
                     std::to_string(config_.max_remote_topics) + " (first refused from " +
                     from.short_hex() + ")");
    send_mesh_changes(grafts, prunes);
}

void PubSub::recv_graft(const PeerId& from, const std::string& topic) {
    {
        std::lock_guard lock(state_mutex_);
        // A graft is accepted only for a topic this node subscribes to; otherwise the PRUNE sent
        // below makes the peer take this node out of its mesh again. The peer is entered as a
        // subscriber too, since its GRAFT may come without a SUBSCRIBE seen before.
        if (subscriptions_.count(topic) != 0) {
            // No upper check: the next heartbeat trims an oversized mesh.
            TopicState& st = local_topic_locked(topic);
            st.peers.insert(from);
            st.mesh.insert(from);
            return;
        }
    }
    send_ctrl(from, encode_topic_control(GossipKind::Prune, topic));
}

// The peer leaves the mesh but stays in `peers`, because it is still a subscriber.
void PubSub::recv_prune(const PeerId& from, const std::string& topic) {
    std::lock_guard lock(state_mutex_);
    auto it = topics_.find(topic);
    if (it != topics_.end()) it->second.mesh.erase(from);
}

// Asking does not mark an id as seen. Two peers that announce it before the message arrives are
// both asked, and mark_seen drops the second copy.
void PubSub::recv_ihave(const PeerId& from, const std::vector<MessageId>& ids) {
    std::vector<MessageId> wanted;
    {
        std::lock_guard lock(cache_mutex_);
        for (const MessageId& id : ids)
            if (seen_.count(id) == 0) wanted.push_back(id);
    }
    if (!wanted.empty()) send_ctrl(from, encode_iwant(wanted));
}

// The cache holds whole PUBLISH frames, so an answer goes out unchanged, with its first origin and
// sequence. Bodies are copied under the lock because messages_ may change once it is released; ids
// no longer cached are skipped.
void PubSub::recv_iwant(const PeerId& from, const std::vector<MessageId>& ids) {
    std::vector<std::vector<uint8_t>> bodies;
    {
        std::lock_guard lock(cache_mutex_);
        for (const MessageId& id : ids) {
            auto it = messages_.find(id);
            if (it != messages_.end()) bodies.push_back(it->second.body);
        }
    }
    for (const auto& body : bodies) send_ctrl(from, body);
}

void PubSub::recv_publish(const PeerId& from, ByteView body, const GossipFrame& frame) {
    const MessageId id = make_message_id(frame.origin, frame.sequence);
    // The id is marked before validation, so further copies from other peers cost no second
    // validation, even after a rejection. Testing and marking happen under one lock, so of two
    // threads with the same message one goes on.
    if (!mark_seen(id)) return;
    const std::string topic(frame.topic);
    // Reject and Ignore have the same effect here: the message is not cached, delivered or
    // forwarded.
    if (validate(frame.origin, topic, frame.data) != ValidationResult::Accept) return;
    cache_message(id, topic, std::vector<uint8_t>(body.begin(), body.end()));
    deliver_local(frame.origin, topic, frame.data, from);
    std::vector<PeerId> targets;
    {
        std::lock_guard lock(state_mutex_);
        // Looked up after the handler has run, since it may have unsubscribed. Without a
        // subscription the message stays in the cache for IWANT but is not forwarded.
        if (subscriptions_.count(topic) == 0) return;
        auto it = topics_.find(topic);
        if (it == topics_.end()) return;
        for (const PeerId& p : it->second.mesh)
            if (p != from) targets.push_back(p);
    }
    // Forwarded byte for byte; the origin is not excluded.
    for (const PeerId& t : targets) send_ctrl(t, body);
}

PubSub::ValidationResult PubSub::validate(const PeerId& origin, const std::string& topic,
                                          ByteView data) {
    // Copied under the lock and called after it, so a validator may call back into this service.
    // With neither a validator for the topic nor a default one, the message is accepted.
    Validator validator;
    {
        std::lock_guard lock(state_mutex_);
        auto it = validators_.find(topic);
        validator = it != validators_.end() ? it->second : default_validator_;
    }
    return validator ? validator(origin, topic, data) : ValidationResult::Accept;
}

void PubSub::deliver_local(const PeerId& origin, const std::string& topic, ByteView data,
                           const PeerId& from) {
    Handler handler = handler_for(topic);
    if (handler) handler(origin, topic, data, from);
}

bool PubSub::mark_seen(const MessageId& id) {
    std::lock_guard lock(cache_mutex_);
    if (!seen_.insert(id).second) return false;
    seen_order_.push_back(id);
    // seen_ and seen_order_ hold the same ids, and the oldest goes first. With a capacity of 8192,
    // the 8193rd new id pushes out the first, which would then count as new again. A duplicate
    // does not renew an id's place.
    if (seen_order_.size() > config_.seen_capacity) {
        seen_.erase(seen_order_.front());
        seen_order_.pop_front();
    }
    return true;
}

void PubSub::cache_message(const MessageId& id, const std::string& topic,
                           std::vector<uint8_t> body) {
    std::lock_guard lock(cache_mutex_);
    // New ids go into the front slot of history_, which must exist first. An id is listed only
    // when messages_ took it, so one already cached is not listed twice.
    if (history_.empty()) history_.emplace_back();
    if (messages_.try_emplace(id, Cached{topic, std::move(body)}).second)
        history_.front().push_back(id);
}

void PubSub::on_new_peer(const PeerId& peer) {
    for (const std::string& topic : subscribed_topics())
        send_ctrl(peer, encode_topic_control(GossipKind::Subscribe, topic));
}

void PubSub::on_peer_gone(const PeerId& peer) {
    std::lock_guard lock(state_mutex_);
    for (auto it = topics_.begin(); it != topics_.end();) {
        // The successor is taken first because release_if_idle_locked may erase the current entry;
        // erasing from an unordered_map leaves other iterators valid.
        auto next = std::next(it);
        it->second.peers.erase(peer);
        it->second.mesh.erase(peer);
        it->second.fanout.erase(peer);
        release_if_idle_locked(it);
        it = next;
    }
}

}  // namespace libvell
