#include "p2p/node/message_json.h"

#include <algorithm>
#include <exception>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"

namespace libvell {

MessageJson::MessageJson(const NodeConfig& config)
    : max_body_(config.max_json_body), strikes_to_close_(config.json_strikes_to_close) {}

void MessageJson::attach(NodeContext& context) {
    network_ = context.network;
    network_->on_message(MessageType::Json, [this](const Peer& peer, ByteView bytes) {
        // The close takes effect after this turn: what the peer sent behind the last straw
        // is not read.
        if (closing(peer.id)) return;
        const Verdict verdict = on_typed(peer.id, bytes);
        if ((verdict == Verdict::TooLarge || verdict == Verdict::TooCostly) && strike(peer.id)) {
            VELL_LOG(WARN, "msgex",
                     "Closing " + peer.id.short_hex() + ": too many refused JSON messages");
            peer.disconnect();
        }
    });
    network_->on_peer_disconnected([this](const PeerId& peer, CloseReason) {
        std::lock_guard lock(mutex_);
        strikes_.erase(peer);
    });
}

bool MessageJson::strike(const PeerId& sender) {
    std::lock_guard lock(mutex_);
    unsigned& count = strikes_[sender];
    return ++count >= strikes_to_close_ && strikes_to_close_ > 0;
}

bool MessageJson::closing(const PeerId& sender) {
    std::lock_guard lock(mutex_);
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

void MessageJson::off(const std::string& type) {
    std::lock_guard lock(mutex_);
    handlers_.erase(type);
}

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
    const bool none = network_->connected_peers().empty();
    (void)network_->broadcast(MessageType::Json, ByteView(*bytes));
    if (completion) {
        if (none)
            completion(false, "no connected peers");
        else
            completion(true, "");
    }
}

MessageJson::Verdict MessageJson::on_typed(const PeerId& sender, ByteView bytes) {
    if (bytes.size < 2) return Verdict::Truncated;
    const size_t n = read_u16_be(bytes.data);
    if (bytes.size < n + 2) return Verdict::Truncated;
    const std::string type(reinterpret_cast<const char*>(bytes.data + 2), n);
    // Nothing of the body is read for a type nobody handles.
    if (!handles(type)) return Verdict::Unhandled;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data + 2 + n),
                                bytes.size - 2 - n);
    const size_t cap = max_body();
    if (text.size() > cap) {
        VELL_LOG(WARN, "msgex",
                 "Dropped JSON for type '" + type + "' from " + sender.short_hex() + ": " +
                     std::to_string(text.size()) + " B past the cap of " + std::to_string(cap) +
                     " B");
        return Verdict::TooLarge;
    }
    bool costly = false;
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
        if (it == handlers_.end()) return Verdict::Unhandled;
        copy = it->second;
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [](const Entry& e) { return e.once; }),
                   list.end());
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
