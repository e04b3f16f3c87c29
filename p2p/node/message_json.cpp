/*
 * Sends and receives JSON messages framed with a type name. An incoming frame is judged on the
 * thread that read it, then either parsed there or queued for the pool, where drain() works
 * through the queue; both ways end in parse_and_deliver() and settle(). mutex_ covers the handler
 * table and the strikes, queue_mutex_ covers the queues, the turn list and the draining flag, and
 * no method here holds both at once. attach() has to come first, since it supplies the network and
 * the pool the rest relies on.
 */
#include "p2p/node/message_json.h"

#include <malloc.h>

#include <algorithm>
#include <exception>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"

namespace libvell {

MessageJson::MessageJson(const NodeConfig& config)
    : max_body_(config.max_json_body),
      strikes_to_close_(config.json_strikes_to_close),
      inline_body_(config.json_inline_body) {}

// Each call registers a further pair of network callbacks, so a second attach on the same network
// would deliver messages twice.
void MessageJson::attach(NodeContext& context) {
    network_ = context.network;
    pool_ = context.services != nullptr ? context.services->find<BlockingPool>() : nullptr;
    network_->on_message(MessageType::Json, [this](const Peer& peer, ByteView bytes) {
        // The close takes effect after this turn: what the peer sent behind the last straw
        // is not read.
        if (closing(peer.id)) return;
        std::string type;
        // A view into the frame's own bytes, valid only during this callback: an inline parse
        // reads it directly, while enqueue() has to copy it.
        std::string_view text;
        const Verdict verdict = judge(peer.id, bytes, &type, &text);
        if (verdict != Verdict::Delivered)
            settle(peer, verdict);
        else if (pool_ == nullptr || (text.size() <= inline_body_ && !waiting(peer.id)))
            settle(peer, parse_and_deliver(peer.id, type, text));
        else
            enqueue(peer, std::move(type), text);
    });
    // Only the strikes go here. Bodies the peer already queued stay in queues_ and are still
    // delivered by drain().
    network_->on_peer_disconnected([this](const PeerId& peer, CloseReason) {
        std::lock_guard lock(mutex_);
        strikes_.erase(peer);
    });
}

void MessageJson::start() {
    std::lock_guard lock(queue_mutex_);
    // The pool was stopped with the node: no slice runs or waits any more.
    draining_ = false;
}

// draining_ is left as it stands, because a slice may still be queued or running; it will find
// ready_ empty and end by itself.
void MessageJson::stop() {
    std::lock_guard lock(queue_mutex_);
    queues_.clear();
    ready_.clear();
}

// drain() erases a peer's entry only after its handlers return, so a body already taken off the
// queue still counts. Without that, a small message could overtake the large one being parsed.
bool MessageJson::waiting(const PeerId& peer) {
    std::lock_guard lock(queue_mutex_);
    return queues_.count(peer) != 0;
}

bool MessageJson::settle(const Peer& peer, Verdict verdict) {
    // Truncated, malformed and unhandled messages cost no strike. strike() increments as it tests,
    // so it must stay behind the verdict check.
    if ((verdict != Verdict::TooLarge && verdict != Verdict::TooCostly) || !strike(peer.id))
        return false;
    VELL_LOG(WARN, "msgex", "Closing " + peer.id.short_hex() + ": too many refused JSON messages");
    peer.disconnect();
    return true;
}

void MessageJson::enqueue(const Peer& peer, std::string type, std::string_view text) {
    Pending item{std::move(type), std::string(text)};
    bool submit = false;
    {
        std::lock_guard lock(queue_mutex_);
        PeerQueue& q = queues_[peer.id];
        q.peer = peer;
        q.items.push_back(std::move(item));
        // A peer is listed in ready_ once however many bodies it has, which gives it one place in
        // the rotation.
        if (!q.ready) {
            q.ready = true;
            ready_.push_back(peer.id);
        }
        // When a slice is already active no other is needed: it looks at ready_ again under this
        // same lock before it ends, so it sees the body just added.
        if (!draining_) {
            draining_ = true;
            submit = true;
        }
    }
    // Inline on the reactor: the frames behind this one stay unread until it is handled.
    network_->pause_reading(peer.route, true);
    // Called with queue_mutex_ released, because submit_drain() takes that lock itself when the
    // pool refuses the job.
    if (submit) submit_drain();
}

bool MessageJson::submit_drain() {
    if (pool_->submit_bulk([this] { drain(); })) return true;
    // The pool is stopping: what waits is dropped, and its peers are read again.
    std::vector<PeerRoute> resume;
    {
        // Routes are gathered before the queues are cleared, since the entries hold the only copy
        // of them. The network is called after the lock is released.
        std::lock_guard lock(queue_mutex_);
        for (const auto& [id, q] : queues_) resume.push_back(q.peer.route);
        queues_.clear();
        ready_.clear();
        draining_ = false;
    }
    for (const PeerRoute& route : resume) network_->pause_reading(route, false);
    return false;
}

// Takes one body per round, parses it with no lock held, then locks again to update the peer's
// queue. The caller must already have set draining_, which stays true until a slice finds nothing
// left.
void MessageJson::drain() {
    size_t done = 0;
    bool more = false;  // bodies still wait when the slice ends
    bool trim = false;
    for (;;) {
        Peer peer;
        Pending item;
        {
            std::lock_guard lock(queue_mutex_);
            // The limit is tested before a body is taken, so a slice may overrun it by one body.
            // With three bodies of 600000 bytes, two are parsed (1200000 is past 1048576) and the
            // third waits for the next slice.
            if (ready_.empty() || done >= kSliceBytes) {
                more = !ready_.empty();
                // Cleared under the same lock that found ready_ empty. Were the lock dropped in
                // between, enqueue() could add a body, see draining_ still true and submit
                // nothing, leaving that body stranded.
                draining_ = more;
                // The sum carries over from slice to slice, so many small slices also add up to a
                // trim.
                parsed_since_trim_ += done;
                trim = !more && parsed_since_trim_ >= kTrimAfterBytes;
                if (trim) parsed_since_trim_ = 0;
                break;
            }
            const PeerId id = ready_.front();
            ready_.pop_front();
            auto it = queues_.find(id);
            if (it == queues_.end() || it->second.items.empty()) continue;
            PeerQueue& q = it->second;
            item = std::move(q.items.front());
            q.items.pop_front();
            // One body a peer, in turn.
            if (q.items.empty())
                q.ready = false;
            else
                ready_.push_back(id);
            peer = q.peer;
        }
        done += item.text.size();
        const bool closed = settle(peer, parse_and_deliver(peer.id, item.type, item.text));
        item = Pending{};
        std::optional<PeerRoute> resume;
        {
            std::lock_guard lock(queue_mutex_);
            // Looked up afresh because the lock was released during the handlers: stop() may have
            // cleared the map, and then nothing is resumed.
            auto it = queues_.find(peer.id);
            // Nothing the peer sent behind the last straw is delivered.
            if (it != queues_.end() && closed) it->second.items.clear();
            if (it != queues_.end() && it->second.items.empty()) {
                // The route comes from the queue entry, not from the local copy, as enqueue() may
                // have stored a newer connection meanwhile.
                resume = it->second.peer.route;
                auto listed = std::find(ready_.begin(), ready_.end(), peer.id);
                if (listed != ready_.end()) ready_.erase(listed);
                queues_.erase(it);
            }
        }
        if (resume && !closed) network_->pause_reading(*resume, false);
    }
    if (more) {
        // draining_ is still true here, so no enqueue() submits a second slice in the meantime.
        submit_drain();  // the turn passes to what waits in the pool's lane
        return;
    }
    // Nothing waits after a flood of large bodies: what parsing them took goes back to the
    // system, not only to the allocator's arena of this worker.
    if (trim) ::malloc_trim(0);
}

// Refusals are counted even when the limit is 0, but then the result is never true. With a limit
// of 3, the third refusal returns true and so does each later one.
bool MessageJson::strike(const PeerId& sender) {
    std::lock_guard lock(mutex_);
    unsigned& count = strikes_[sender];
    return ++count >= strikes_to_close_ && strikes_to_close_ > 0;
}

bool MessageJson::closing(const PeerId& sender) {
    std::lock_guard lock(mutex_);
    // Uses find, not the subscript operator, so that asking about a peer with no strikes adds no
    // entry for it.
    auto it = strikes_.find(sender);
    return strikes_to_close_ > 0 && it != strikes_.end() && it->second >= strikes_to_close_;
}

bool MessageJson::handles(const std::string& type) {
    std::lock_guard lock(mutex_);
    return handlers_.count(type) != 0;
}

void MessageJson::on(const std::string& type, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[type].push_back(Entry{std::move(handler), false});
}

void MessageJson::once(const std::string& type, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[type].push_back(Entry{std::move(handler), true});
}

// A delivery that has already copied the handler list still runs those handlers after this
// returns.
void MessageJson::off(const std::string& type) {
    std::lock_guard lock(mutex_);
    handlers_.erase(type);
}

// A 4-byte type name with a 10-byte body gives 16 bytes: 0 and 4 for the length, then the name,
// then the text. The receiver infers the body length from the frame size.
std::optional<std::vector<uint8_t>> MessageJson::encode(const std::string& type, const Json& body) {
    if (type.size() > kMaxTypeLength) return std::nullopt;
    const std::string text = body.dump(-1);
    std::vector<uint8_t> out;
    out.reserve(2 + type.size() + text.size());
    append_u16_be(out, static_cast<uint16_t>(type.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The completion runs on the calling thread before this returns. Success means the frame was
// passed to the network, not that the peer received it.
void MessageJson::send(const PeerId& peer, const std::string& type, const Json& body,
                       Completion completion) {
    if (network_ == nullptr) {
        if (completion) completion(false, "not attached to a network");
        return;
    }
    if (completion) {
        const std::vector<PeerId> peers = network_->connected_peers();
        if (std::find(peers.begin(), peers.end(), peer) == peers.end()) {
            completion(false, "peer not connected");
            return;
        }
    }
    std::optional<std::vector<uint8_t>> bytes = encode(type, body);
    if (!bytes) {
        if (completion) completion(false, "type name too long");
        return;
    }
    (void)network_->send(peer, MessageType::Json, ByteView(*bytes));
    if (completion) completion(true, "");
}

void MessageJson::send(const std::string& type, const Json& body, Completion completion) {
    if (network_ == nullptr) {
        if (completion) completion(false, "not attached to a network");
        return;
    }
    std::optional<std::vector<uint8_t>> bytes = encode(type, body);
    if (!bytes) {
        if (completion) completion(false, "type name too long");
        return;
    }
    // Read before the broadcast, so a peer that connects or leaves in between is not reflected in
    // the result.
    const bool none = network_->connected_peers().empty();
    (void)network_->broadcast(MessageType::Json, ByteView(*bytes));
    if (completion) {
        if (none)
            completion(false, "no connected peers");
        else
            completion(true, "");
    }
}

// Runs wholly on the caller's thread, without the queue and without counting strikes.
MessageJson::Verdict MessageJson::on_typed(const PeerId& sender, ByteView bytes) {
    std::string type;
    std::string_view text;
    const Verdict verdict = judge(sender, bytes, &type, &text);
    return verdict == Verdict::Delivered ? parse_and_deliver(sender, type, text) : verdict;
}

MessageJson::Verdict MessageJson::judge(const PeerId& sender, ByteView bytes, std::string* type,
                                        std::string_view* text) {
    if (bytes.size < 2) return Verdict::Truncated;
    const size_t n = read_u16_be(bytes.data);
    // With a name length of 4, a 5-byte frame is truncated, while a 6-byte one passes with an
    // empty body.
    if (bytes.size < n + 2) return Verdict::Truncated;
    type->assign(reinterpret_cast<const char*>(bytes.data + 2), n);
    // Nothing of the body is read for a type nobody handles.
    if (!handles(*type)) return Verdict::Unhandled;
    *text = std::string_view(reinterpret_cast<const char*>(bytes.data + 2 + n), bytes.size - 2 - n);
    const size_t cap = max_body();
    if (text->size() > cap) {
        VELL_LOG(WARN, "msgex",
                 "Dropped JSON for type '" + *type + "' from " + sender.short_hex() + ": " +
                     std::to_string(text->size()) + " B past the cap of " + std::to_string(cap) +
                     " B");
        return Verdict::TooLarge;
    }
    return Verdict::Delivered;
}

MessageJson::Verdict MessageJson::parse_and_deliver(const PeerId& sender, const std::string& type,
                                                    std::string_view text) {
    bool costly = false;
    // A 1000-byte body may use 65536 + 16 * 1000 = 81536 bytes.
    Json body =
        Json::parse_within(text, kParseCostFloor + kParseCostPerByte * text.size(), &costly);
    if (body.is_discarded()) {
        VELL_LOG(WARN, "msgex",
                 std::string(costly ? "Too costly" : "Malformed") + " JSON for type '" + type +
                     "' from " + sender.short_hex());
        return costly ? Verdict::TooCostly : Verdict::Malformed;
    }
    std::vector<Entry> copy;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(type);
        // The handlers seen by judge() may be gone by now, through off() or a one-shot used up on
        // another thread.
        if (it == handlers_.end()) return Verdict::Unhandled;
        // Copying the list and removing its one-shot entries under one lock lets a single thread
        // claim each of them. Handlers then run unlocked and may call on() or off(); one they add
        // first hears the next message.
        copy = it->second;
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [](const Entry& e) { return e.once; }),
                   list.end());
        // handles() tests only whether the key exists, so an empty list left behind would pass for
        // a handled type.
        if (list.empty()) handlers_.erase(it);
    }
    for (const Entry& e : copy) {
        try {
            e.handler(sender, body);
        } catch (const std::exception& ex) {
            VELL_LOG(ERROR, "msgex", "Handler for '" + type + "' threw: " + ex.what());
        } catch (...) {
            VELL_LOG(ERROR, "msgex", "Handler for '" + type + "' threw an unknown exception");
        }
    }
    return Verdict::Delivered;
}

}  // namespace libvell
