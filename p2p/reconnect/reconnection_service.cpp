/*
 * Keeps a table of target addresses and redials those without a connection, with growing waits.
 * Targets come from add, from the book's best records at start, and from peers that connect; the
 * tick calls run_pass, which compares the table with the connected peers and picks what to dial.
 * Network callbacks reset or release targets between passes. targets_mutex_ guards targets_ and
 * endpoint_seen_ and is released before book, save or connect calls. With a store path set,
 * outcomes also go to the book, which saves_ writes out.
 */
#include "p2p/reconnect/reconnection_service.h"

#include <algorithm>
#include <utility>

#include "p2p/base/logger.h"

namespace libvell {

namespace {

// Gives at most two addresses, the dialled one first. Equal ones are merged so that adopt does not
// note one connection twice for the same address.
std::vector<Address> vouched_for(const PeerInfo& info) {
    std::vector<Address> out;
    if (info.dialled.ip.family != IpFamily::None) out.push_back(info.dialled);
    if (info.listen_endpoint.ip.family != IpFamily::None && !(info.listen_endpoint == info.dialled))
        out.push_back(info.listen_endpoint);
    return out;
}

}  // namespace

ReconnectionService::ReconnectionService() : ReconnectionService(Config{}) {}

ReconnectionService::ReconnectionService(Config config) : config_(std::move(config)) {
    // Without a store path book_ and saves_ both stay null, so a check of book_ also covers
    // saves_.
    if (config_.peer_store_path.empty()) return;
    book_ = std::make_shared<PeerBook>(config_.peer_store_path);
    book_->load();
    (void)book_->prune(unix_seconds(), config_.max_record_age_s, config_.store_capacity);
    (void)book_->save();
    saves_ = std::make_unique<SaveQueue>([book = book_] { return book->save(); });
}

ReconnectionService::~ReconnectionService() {
    stop();
}

uint64_t ReconnectionService::unix_seconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

void ReconnectionService::attach(NodeContext& context) {
    PeerNetwork* net = context.network;
    net->on_peer_connected([this](const Peer& peer) { on_connected(peer); });
    net->on_peer_disconnected([this](const PeerId& id, CloseReason) { on_disconnected(id); });
    net->on_dial_failed([this](const Address& address) { on_dial_failed(address); });
    network_.store(net);
    tick_->attach(context.services);
    if (saves_ && context.services != nullptr)
        saves_->set_pool(context.services->find<BlockingPool>());
}

void ReconnectionService::start() {
    if (running_.exchange(true)) return;
    if (book_) {
        const std::vector<Address> seeds =
            book_->best(config_.seed_count, unix_seconds(), config_.max_record_age_s);
        const Nanos t = now();
        std::lock_guard lock(targets_mutex_);
        for (const Address& a : seeds) {
            if (targets_.size() >= config_.max_targets) break;
            // try_emplace leaves a target added before start as it is. Both times are t, so a seed
            // is due at the first pass.
            targets_.try_emplace(a, Target{a, false, 0, t, t});
        }
    }
    tick_->start(
        "reconnection", from_ms(int64_t(config_.tick_ms)), [this](Nanos) { run_pass(); }, 0);
}

void ReconnectionService::stop() {
    if (!running_.exchange(false)) return;
    tick_->stop();
    save_book();
}

void ReconnectionService::save_book() {
    if (saves_) (void)saves_->save_now();
}

void ReconnectionService::add(const Address& address) {
    {
        std::lock_guard lock(targets_mutex_);
        // A duplicate, or an address refused by the cap below, returns before the book is touched,
        // so it is neither noted nor saved.
        if (targets_.count(address) != 0) return;
        if (targets_.size() >= config_.max_targets) {
            VELL_LOG(WARN, "reconnect",
                     "Active-target cap (" + std::to_string(config_.max_targets) +
                         ") reached; dropping " + address.to_string());
            return;
        }
        const Nanos t = now();
        targets_.emplace(address, Target{address, false, 0, t, t});
    }
    if (book_) {
        book_->note_seen(address, unix_seconds());
        saves_->request();
    }
}

void ReconnectionService::remove(const Address& address) {
    bool erased;
    {
        std::lock_guard lock(targets_mutex_);
        erased = targets_.erase(address) != 0;
    }
    // The book record goes too; otherwise the next start could seed the address again.
    if (book_ && book_->remove(address)) saves_->request();
    if (erased) VELL_LOG(DEBUG, "reconnect", "Stopped reconnecting to " + address.to_string());
}

size_t ReconnectionService::target_count() const {
    std::lock_guard lock(targets_mutex_);
    return targets_.size();
}

std::vector<Address> ReconnectionService::known_peers(size_t count) const {
    if (!book_) return {};
    return book_->best(count, unix_seconds(), config_.max_record_age_s);
}

// Doubles from the base up to the cap. With base 1000 and cap 5000, attempts 1 to 4 give 1000,
// 2000, 4000 and 5000. Comparing with half the cap before doubling keeps the product from
// overflowing, and the final min covers a base above the cap.
uint64_t ReconnectionService::backoff_for(int attempts) const {
    uint64_t b = config_.base_backoff_ms;
    for (int i = 1; i < attempts && b < config_.max_backoff_ms; ++i)
        b = b > config_.max_backoff_ms / 2 ? config_.max_backoff_ms : b * 2;
    return std::min(b, config_.max_backoff_ms);
}

std::vector<Address> ReconnectionService::adopt_locked(const PeerInfo& info, Nanos t) {
    std::vector<Address> recorded;
    for (const Address& a : vouched_for(info)) {
        auto it = targets_.find(a);
        if (it == targets_.end()) {
            // The cap and track_connected_peers limit only new targets; a known one is still
            // refreshed and recorded.
            if (!config_.track_connected_peers || targets_.size() >= config_.max_targets) continue;
            it = targets_.emplace(a, Target{a, false, 0, t, t}).first;
        }
        it->second.dialing = false;
        it->second.attempts = 0;
        // Due at once, so if the connection drops, the first pass that no longer sees it redials.
        it->second.next_attempt = t;
        recorded.push_back(a);
    }
    return recorded;
}

void ReconnectionService::adopt(const PeerInfo& info) {
    std::vector<Address> recorded;
    {
        std::lock_guard lock(targets_mutex_);
        recorded = adopt_locked(info, now());
        // Marks the endpoint as already adopted, so run_pass does not note it in the book again
        // during this connection.
        if (info.listen_endpoint.ip.family != IpFamily::None) endpoint_seen_.insert(info.id);
    }
    if (!book_ || recorded.empty()) return;
    const uint64_t secs = unix_seconds();
    for (const Address& a : recorded) book_->note_connected(a, info.id, secs);
    saves_->request();  // a reactor thread never waits for the disk
}

void ReconnectionService::on_connected(const Peer& peer) {
    if (std::optional<PeerInfo> info = peer.info()) adopt(*info);
}

void ReconnectionService::on_disconnected(const PeerId& id) {
    std::lock_guard lock(targets_mutex_);
    endpoint_seen_.erase(id);
}

void ReconnectionService::on_dial_failed(const Address& address) {
    std::lock_guard lock(targets_mutex_);
    auto it = targets_.find(address);
    // attempts and next_attempt stay, so a quick failure still waits out its backoff instead of
    // being redialled on the next pass.
    if (it != targets_.end()) it->second.dialing = false;
}

void ReconnectionService::run_pass() {
    PeerNetwork* net = network_.load();
    if (net == nullptr) return;
    const Nanos t = now();
    // The observed listen endpoint arrives with the peer's identify, after it connected.
    const std::vector<PeerInfo> peers = net->peers();
    std::unordered_set<Address, AddressHash> connected;
    for (const PeerInfo& p : peers)
        for (const Address& a : confirmed_addresses(p)) connected.insert(a);
    std::vector<std::pair<Address, PeerId>> recorded;
    std::vector<Address> dial, given_up;
    {
        std::lock_guard lock(targets_mutex_);
        for (const PeerInfo& p : peers) {
            if (p.listen_endpoint.ip.family == IpFamily::None || endpoint_seen_.count(p.id) != 0)
                continue;
            endpoint_seen_.insert(p.id);
            PeerInfo only_endpoint = p;
            // adopt handled the dialled address on connect; blanking it leaves just the late
            // listen endpoint, so the book is not told of the same connection twice.
            only_endpoint.dialled = Address();
            for (const Address& a : adopt_locked(only_endpoint, t)) recorded.emplace_back(a, p.id);
        }
        for (auto it = targets_.begin(); it != targets_.end();) {
            Target& target = it->second;
            if (connected.count(target.address) != 0) {
                target.dialing = false;
                target.attempts = 0;
                target.next_attempt = t;
            } else if ((target.dialing && t < target.dial_deadline) || t < target.next_attempt) {
                // in flight, or not due
            } else if (config_.max_attempts != 0 &&
                       static_cast<uint64_t>(target.attempts) >= config_.max_attempts) {
                // Reached once the last dial is no longer in flight and its backoff is over: with
                // max_attempts 3, the pass that would make a fourth dial drops the target. With
                // max_attempts 0 no target is given up.
                given_up.push_back(target.address);
                it = targets_.erase(it);
                continue;
            } else {
                dial.push_back(target.address);
                target.attempts += 1;
                target.dialing = true;
                // Lets the target be tried again even if neither a connection nor a failure is
                // reported for this dial.
                target.dial_deadline = t + from_ms(int64_t(config_.dial_deadline_ms));
                target.next_attempt = t + from_ms(int64_t(backoff_for(target.attempts)));
            }
            ++it;
        }
    }
    if (book_ && (!recorded.empty() || !given_up.empty())) {
        const uint64_t secs = unix_seconds();
        for (const auto& [a, id] : recorded) book_->note_connected(a, id, secs);
        for (const Address& a : given_up) book_->note_failure(a, secs);
        saves_->request();  // the pass runs on reactor 0: the pool writes the book
    }
    for (const Address& a : given_up)
        VELL_LOG(DEBUG, "reconnect",
                 "Giving up on " + a.to_string() + " after " +
                     std::to_string(config_.max_attempts) + " attempts");
    // Dialling waits until the lock is released: a failure reported from inside connect would lock
    // targets_mutex_ again through on_dial_failed.
    for (const Address& a : dial) {
        VELL_LOG(DEBUG, "reconnect", "Dialing " + a.to_string());
        net->connect(a);
    }
}

}  // namespace libvell
