/*
 * Sends DHT queries and pairs the replies with whoever asked, by a two-byte transaction id. invoke
 * files the observer, the queried address and the send time in in_flight_; a matching reply, a
 * hard timeout in tick or a cancel takes the entry out again. The entry is removed before the
 * observer hears the final outcome, so its callback may start or cancel queries. Timeouts are
 * noticed only when tick is called.
 */
#include "p2p/dht/rpc_manager.h"

#include "p2p/base/logger.h"

namespace libvell::dht {
namespace {

constexpr const char* kModule = "dht.rpc";

uint32_t seed() {
    std::random_device device("/dev/urandom");
    return device();
}

}  // namespace

RpcManager::RpcManager(Transport& transport) : transport_(transport), rng_(seed()) {
    in_flight_.max_load_factor(1.0f);
}

uint16_t RpcManager::next_txn() {
    std::uniform_int_distribution<uint32_t> draw(0, 65535);
    for (uint32_t attempt = 0; attempt < 65536; ++attempt) {
        const auto txn = static_cast<uint16_t>(draw(rng_));
        if (in_flight_.count(txn) == 0) return txn;
    }
    return static_cast<uint16_t>(draw(rng_));
}

std::vector<uint8_t> RpcManager::stamp_and_encode(KrpcMessage& msg, uint16_t txn) {
    // High byte first: txn 0x12F0 becomes the bytes 12 F0, which handle_response joins in the same
    // order.
    msg.transaction_id.assign({static_cast<char>(txn >> 8), static_cast<char>(txn & 0xFF)});
    return KrpcProtocol::encode_message(msg);
}

bool RpcManager::invoke(KrpcMessage& msg, const Address& to,
                        const std::shared_ptr<Observer>& observer, Nanos now) {
    const uint16_t txn = next_txn();
    const auto bytes = stamp_and_encode(msg, txn);
    // A message that does not encode is not sent: the observer is not registered and gets no
    // callback, so the caller must act on the false.
    if (bytes.empty()) return false;
    (void)transport_.send(to, bytes);
    observer->txn = txn;
    // Filed whatever send returned, so a query that could not go out ends as a hard timeout in
    // tick.
    in_flight_[txn] = InFlight{observer, to, now};
    VELL_LOG(DEBUG, kModule,
             "\xe2\x86\x92 " + KrpcProtocol::query_type_to_string(msg.query_type) + " to " +
                 to.to_string() + " [txn " + std::to_string(txn) + "]");
    return true;
}

void RpcManager::send_oneshot(KrpcMessage& msg, const Address& to) {
    const auto bytes = stamp_and_encode(msg, next_txn());
    if (bytes.empty()) return;
    (void)transport_.send(to, bytes);
    VELL_LOG(DEBUG, kModule,
             "\xe2\x86\x92 " + KrpcProtocol::query_type_to_string(msg.query_type) + " to " +
                 to.to_string() + " (oneshot)");
}

bool RpcManager::handle_response(const KrpcMessage& msg, const Address& from, Nanos now) {
    if (msg.transaction_id.size() != 2) return false;
    const uint16_t txn = static_cast<uint16_t>(static_cast<uint8_t>(msg.transaction_id[0]) << 8 |
                                               static_cast<uint8_t>(msg.transaction_id[1]));
    auto it = in_flight_.find(txn);
    if (it == in_flight_.end()) return false;
    if (it->second.to != from) {
        // The real reply may still come from the queried address.
        VELL_LOG(DEBUG, kModule,
                 "dropped reply [txn " + std::to_string(txn) + "]: from " + from.to_string() +
                     " != queried " + it->second.to.to_string());
        return false;
    }
    const std::shared_ptr<Observer> observer = it->second.observer;
    const Nanos sent = it->second.sent;
    in_flight_.erase(it);
    const int64_t elapsed = to_ms(now - sent);
    // Clamped to 0..65534, since 65535 is kRttUnknown: a reply after 70000 ms is reported as
    // 65534.
    const uint16_t rtt = static_cast<uint16_t>(elapsed < 0 ? 0 : elapsed > 65534 ? 65534 : elapsed);
    if (msg.type == KrpcMessageType::Error) {
        VELL_LOG(DEBUG, kModule,
                 "<- error from " + from.to_string() + " [txn " + std::to_string(txn) +
                     "]: " + std::to_string(static_cast<int32_t>(msg.error_code)) + " " +
                     printable(msg.error_message, 64));
        observer->on_failure(now);
    } else {
        VELL_LOG(DEBUG, kModule,
                 "<- response from " + from.to_string() + " (" +
                     node_id_short_hex(msg.response_id) + ") [txn " + std::to_string(txn) + "] " +
                     std::to_string(rtt) + "ms");
        observer->on_response(msg, rtt, now);
    }
    return true;
}

void RpcManager::tick(Nanos now) {
    // Observers are gathered first because their callbacks may change in_flight_, which could
    // invalidate the loop's iterators. The shared pointers keep them alive meanwhile.
    std::vector<std::shared_ptr<Observer>> expired, short_late;
    for (const auto& [txn, f] : in_flight_) {
        const auto age = now - f.sent;
        if (age >= kHardTimeout) {
            expired.push_back(f.observer);
        } else if (age >= kShortTimeout && (f.observer->flags & Observer::ShortTimeout) == 0) {
            // tick does not set the ShortTimeout flag itself: an observer whose flag stays clear
            // is told again on each tick until the hard timeout.
            short_late.push_back(f.observer);
        }
    }
    for (const auto& o : short_late) o->on_short_timeout(now);
    for (const auto& o : expired) {
        VELL_LOG(DEBUG, kModule,
                 "timeout " + node_id_short_hex(o->id) + " " + o->address.to_string());
        cancel(o.get());
        o->on_failure(now);
    }
}

void RpcManager::cancel(Observer* observer) {
    if (!observer) return;
    auto it = in_flight_.find(observer->txn);
    // The pointer check matters because a finished observer keeps its old txn, which next_txn may
    // since have given to another query.
    if (it != in_flight_.end() && it->second.observer.get() == observer) in_flight_.erase(it);
}

}  // namespace libvell::dht
