/*
 * Announces a node under a key's info-hash, searches for others there and dials what it finds.
 * attach derives the hash and start opens up to one DHT client per address family, then adds a
 * ticker entry whose ticks hand rounds to the blocking pool. A round may probe STUN, then asks
 * both clients to search or announce; their answers come back through on_peers, which filters and
 * dials. clients_mutex_, round_mutex_ and dial_mutex_ guard separate state: the client pointers,
 * the round flags, and the dial memory with the node's own endpoints. stop unwinds in order:
 * ticker entry, round under way, clients, runtime.
 */
#include "p2p/dht/dht_discovery.h"

#include <algorithm>
#include <unordered_set>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"
#include "p2p/crypto/sha1.h"
#include "p2p/nat/stun_client.h"

namespace libvell {
namespace {

constexpr const char* kTag = "dht-discovery";

// A character outside the three ranges counts as 0 instead of failing.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

bool is_local_scope(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (ip.is_v4()) {
        // The masks keep a range's fixed bits: 172.31.x.x passes (31 & 0xf0 = 16) and 172.32.x.x
        // does not; 100.127.x.x passes (127 & 0xc0 = 64) and 100.128.x.x does not.
        return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xc0) == 64);
    }
    if (ip.is_v6()) {
        static const std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
        // Clearing the lowest bit of the first byte matches both 0xfc and 0xfd, the unique local
        // range.
        return b == kLoopback || (b[0] & 0xfe) == 0xfc;
    }
    return false;
}

// Addresses no peer can be reached at, whatever the seeds.
bool is_never_dialable(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (ip.is_v4()) {
        const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
        const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
        // First bytes 224 through 239: 239 & 0xf0 is 224.
        const bool multicast = (b[0] & 0xf0) == 224;
        const bool link_local = b[0] == 169 && b[1] == 254;
        return unspecified || broadcast || multicast || link_local;
    }
    if (ip.is_v6()) {
        const bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
        const bool multicast = b[0] == 0xff;
        // The top ten bits decide, so fe80 through febf match: 0xbf & 0xc0 is 0x80.
        const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        return unspecified || multicast || link_local;
    }
    // An address of neither family is refused here, which is why is_local_scope can answer false
    // for it.
    return true;
}

// One public address or one host name among the seeds makes this false. An empty list is false
// too, since it stands for the built-in routers.
bool seeds_are_local(const std::vector<HostEndpoint>& seeds) {
    if (seeds.empty()) return false;
    for (const auto& s : seeds) {
        const std::optional<IpAddress> ip = IpAddress::parse(s.host);
        if (!ip || !is_local_scope(*ip)) return false;
    }
    return true;
}

}  // namespace

DhtDiscovery::DhtDiscovery(Config config) : config_(std::move(config)) {
    // Only ever switches the flag on; a value of true set by the caller stays, whatever the seeds
    // are.
    if (seeds_are_local(config_.bootstrap_nodes)) config_.allow_local_peers = true;
}

DhtDiscovery::~DhtDiscovery() {
    stop();
}

NodeId DhtDiscovery::hash_for_key(const std::string& key) {
    NodeId out{};
    const std::string hex = SHA1::hash(key);
    // Byte i is built from hex digits 2i and 2i+1: "a9" gives 10 << 4 | 9 = 169. If the digest
    // text were too short, the remaining bytes would stay zero.
    for (size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
        out[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return out;
}

std::vector<HostEndpoint> DhtDiscovery::builtin_stun_servers() {
    std::vector<HostEndpoint> all = StunClient::get_public_stun_servers();
    // The minimum lets resize only shorten the list, never pad it with empty endpoints. A probe
    // asks servers one after another, so a short list also limits how long a round waits.
    all.resize(std::min<size_t>(all.size(), 2));
    return all;
}

void DhtDiscovery::attach(NodeContext& context) {
    // Set first: both the fallback key and note_own_endpoints read network_.
    network_ = context.network;
    const std::string key =
        !config_.hash_key.empty() || network_ == nullptr ? config_.hash_key : network_->protocol();
    info_hash_ = hash_for_key(key);
    note_own_endpoints();
    if (context.services != nullptr) context.services->provide<DhtService>(this);
    runtime_.attach(context.services);
    if (context.services != nullptr) resolver_ = context.services->find<NameResolver>();
    // The bus keeps its handlers for its whole life: one registration per bus.
    if (context.events != nullptr && context.events != events_) {
        events_ = context.events;
        // The handler only raises the flag and wakes the ticker; the probing is left to a round on
        // the pool. A change that arrives while stopped stays flagged for the first round after
        // start.
        context.events->on<NetworkChanged>([this](const NetworkChanged&) {
            network_changed_ = true;
            if (running_) runtime_.ticker().wake(ticking_.load());
        });
    }
}

// All zero until attach has derived it.
NodeId DhtDiscovery::info_hash() const {
    return info_hash_;
}

std::shared_ptr<DhtClient> DhtDiscovery::make_client(AddressFamily family) {
    const bool v6 = family == AddressFamily::IPv6;
    const bool has_colon = config_.bind_address.find(':') != std::string::npos;
    const std::string bind = has_colon == v6 ? config_.bind_address : std::string();
    auto client = std::make_shared<DhtClient>(config_.dht_port, bind, config_.data_dir, family,
                                              runtime_.loop());
    client->set_blocking_pool(&runtime_.pool());
    // A null result is not fatal: start carries on as long as the other family has a client.
    if (!client->start()) {
        VELL_LOG(WARN, kTag,
                 std::string(socket_detail::family_word(family)) +
                     " DHT client failed to start (skipping this family)");
        return nullptr;
    }
    const std::vector<HostEndpoint> seeds = config_.bootstrap_nodes.empty()
                                                ? DhtClient::get_default_bootstrap_nodes()
                                                : config_.bootstrap_nodes;
    if (!seeds.empty()) bootstrap(client, seeds);
    VELL_LOG(INFO, kTag,
             std::string(socket_detail::family_word(family)) + " DHT on UDP port " +
                 std::to_string(client->get_port()));
    return client;
}

namespace {

// The names of one bootstrap, resolved one lookup at a time on the pool; the last one in
// bootstraps the client with every seed found.
struct SeedLookups {
    // Weak, so that a slow lookup does not keep a client alive after stop; found then drops the
    // result.
    std::weak_ptr<DhtClient> client;
    bool ipv6 = false;
    size_t names = 0;
    std::mutex mutex;
    std::vector<HostEndpoint> seeds;  // the literals, then what the names gave
    size_t left = 0;

    // Must run exactly once for each name, failed lookups included, because only the call that
    // brings `left` to 0 goes on. With three names the first two calls just store their address
    // and return. The list is copied so that the client is called without the mutex held.
    void found(const HostAddresses& addresses, uint16_t port) {
        std::vector<HostEndpoint> all;
        {
            std::lock_guard lock(mutex);
            const std::optional<IpAddress>& ip = ipv6 ? addresses.v6 : addresses.v4;
            if (ip) seeds.push_back({ip->to_string(), port});
            if (--left != 0) return;
            all = seeds;
        }
        std::shared_ptr<DhtClient> c = client.lock();
        if (!c || !c->is_running()) return;
        // `all` also holds the seeds given as literals, so the warning below appears only when
        // there were none and no name gave an address of this family.
        if (!all.empty()) {
            (void)c->bootstrap(all);
            return;
        }
        VELL_LOG(WARN, kTag,
                 std::string("bootstrap failed — no usable ") + (ipv6 ? "IPv6" : "IPv4") +
                     " node(s) among " + std::to_string(names) + " seed name(s)");
    }
};

}  // namespace

void DhtDiscovery::bootstrap(const std::shared_ptr<DhtClient>& client,
                             const std::vector<HostEndpoint>& seeds) {
    auto lookups = std::make_shared<SeedLookups>();
    lookups->client = client;
    lookups->ipv6 = client->is_ipv6();
    std::vector<HostEndpoint> names;
    for (const HostEndpoint& seed : seeds) {
        if (seed.host.empty() || seed.port == 0) continue;
        (IpAddress::parse(seed.host) ? lookups->seeds : names).push_back(seed);
    }
    // Only literals are passed here, because the client resolves names on the calling thread and
    // would hold up start.
    if (!lookups->seeds.empty() || names.empty()) (void)client->bootstrap(lookups->seeds);
    // Set before the first resolve: a callback may run on a pool thread while this loop is still
    // queuing names, and it counts `left` down.
    lookups->names = lookups->left = names.size();
    for (const HostEndpoint& name : names) {
        const uint16_t port = name.port;
        // A refused lookup is counted as one that found nothing; otherwise `left` would never
        // reach 0 and the names that did resolve would go unused.
        if (!resolver_->resolve(name.host, [lookups, port](const HostAddresses& found) {
                lookups->found(found, port);
            }))
            lookups->found({}, port);
    }
}

// Gathers everything first and takes dial_mutex_ only to swap the lists in, so it is not held
// while dht_port locks clients_mutex_. It runs again after start and after a network change, since
// the DHT ports and interface addresses are not final at attach.
void DhtDiscovery::note_own_endpoints() {
    std::vector<IpAddress> ips;
    for (const std::string& text : network_utils::get_local_interface_addresses())
        if (auto ip = IpAddress::parse(text)) ips.push_back(*ip);
    std::vector<uint16_t> ports;
    if (network_ != nullptr && network_->listen_port() != 0)
        ports.push_back(network_->listen_port());
    if (uint16_t p = dht_port(); p != 0) ports.push_back(p);
    if (uint16_t p = dht_port_v6(); p != 0) ports.push_back(p);
    std::lock_guard lock(dial_mutex_);
    own_ips_ = std::move(ips);
    own_ports_ = std::move(ports);
}

void DhtDiscovery::start() {
    if (running_.exchange(true)) return;
    if (!config_.data_dir.empty()) (void)create_directories(config_.data_dir);
    if (!runtime_.attached()) runtime_.attach(nullptr);  // started without a node's attach
    runtime_.start();
    // Has to be settled before make_client, whose bootstrap uses resolver_ without a null check.
    if (resolver_ == nullptr) {
        own_resolver_ = std::make_unique<NameResolver>(runtime_.pool());
        resolver_ = own_resolver_.get();
    }
    std::shared_ptr<DhtClient> v4, v6;
    if (config_.enable_ipv4) v4 = make_client(AddressFamily::IPv4);
    if (config_.enable_ipv6) v6 = make_client(AddressFamily::IPv6);
    if (!v4 && !v6) {
        VELL_LOG(ERROR, kTag, "Failed to start DHT client on any address family");
        // Reset so that a later start can try again instead of returning at the first line.
        running_ = false;
        runtime_.stop();
        return;
    }
    {
        std::lock_guard lock(clients_mutex_);
        client_v4_ = v4;
        client_v6_ = v6;
    }
    // Now that the clients are open, their UDP ports join the own endpoints that dialable refuses.
    note_own_endpoints();
    {
        // Set before the ticker entry exists, as the first round may begin on another thread right
        // after it is added.
        std::lock_guard lock(round_mutex_);
        first_round_ = true;
    }
    ticking_ = runtime_.ticker().add("dht-discovery", 0, [this](Nanos) { return tick(); });
    const std::string families = v4 && v6 ? "IPv4+IPv6" : v4 ? "IPv4" : "IPv6";
    VELL_LOG(INFO, kTag, "Started (" + families + "), hash key '" + config_.hash_key + "'");
}

void DhtDiscovery::stop() {
    // Only the caller that flips the flag does the work, so the destructor's call after an
    // explicit stop does nothing.
    if (!running_.exchange(false)) return;
    // Removed before the wait below, so that no further tick queues a round once the current one
    // is done.
    runtime_.ticker().remove(ticking_.exchange(0));
    {
        // A round under way ends early (its probe looks at running_) and is waited for.
        std::unique_lock lock(round_mutex_);
        round_done_.wait(lock, [this] { return !round_busy_; });
    }
    std::shared_ptr<DhtClient> v4, v6;
    {
        std::lock_guard lock(clients_mutex_);
        // The pointers are moved out and the clients stopped without the lock, because stopping
        // waits for their loop. Accessors called meanwhile find no client.
        v4 = std::move(client_v4_);
        v6 = std::move(client_v6_);
    }
    if (v4) v4->stop();
    if (v6) v6->stop();
    // Last, because the clients run on this runtime's loop.
    runtime_.stop();
}

DhtClient* DhtDiscovery::client() {
    std::lock_guard lock(clients_mutex_);
    // IPv4 is preferred; null when neither client exists.
    return client_v4_ ? client_v4_.get() : client_v6_.get();
}

bool DhtDiscovery::is_running() const {
    // running_ turns true at the beginning of start, before any client is open, so the clients are
    // asked as well. The copied pointers keep them alive outside the lock.
    if (!running_) return false;
    std::shared_ptr<DhtClient> v4, v6;
    {
        std::lock_guard lock(clients_mutex_);
        v4 = client_v4_;
        v6 = client_v6_;
    }
    return (v4 && v4->is_running()) || (v6 && v6->is_running());
}

uint16_t DhtDiscovery::dht_port() const {
    std::shared_ptr<DhtClient> c;
    {
        std::lock_guard lock(clients_mutex_);
        c = client_v4_;
    }
    return c ? c->get_port() : 0;
}

uint16_t DhtDiscovery::dht_port_v6() const {
    std::shared_ptr<DhtClient> c;
    {
        std::lock_guard lock(clients_mutex_);
        c = client_v6_;
    }
    return c ? c->get_port() : 0;
}

std::string DhtDiscovery::external_address() const {
    std::shared_ptr<DhtClient> v4, v6;
    {
        std::lock_guard lock(clients_mutex_);
        v4 = client_v4_;
        v6 = client_v6_;
    }
    std::string text = v4 ? v4->get_external_address() : std::string();
    // The IPv6 client is asked only when the IPv4 one is absent or knows no address yet.
    if (text.empty() && v6) text = v6->get_external_address();
    return text;
}

// Tries the servers in order and stops at the first that returns an address. running_ is checked
// before and after each request, because stop waits for this round and a request can last up to
// its timeout.
void DhtDiscovery::probe_external_ip() {
    const std::vector<HostEndpoint> servers =
        config_.stun_servers.empty() ? builtin_stun_servers() : config_.stun_servers;
    const StunClient stun;
    for (const HostEndpoint& server : servers) {
        if (!running_) return;
        std::optional<std::string> mapped;
        if (hooks_.stun) {
            mapped = hooks_.stun(server, config_.stun_timeout_ms);
        } else {
            const StunResult r =
                stun.binding_request(server.host, server.port, config_.stun_timeout_ms);
            if (r.success && r.mapped_address && !r.mapped_address->address.empty())
                mapped = r.mapped_address->address;
        }
        if (!mapped) continue;
        VELL_LOG(INFO, kTag,
                 "STUN reflexive address " + *mapped + " (via " + server.host + ":" +
                     std::to_string(server.port) + ")");
        if (!running_) return;
        if (auto ip = IpAddress::parse(*mapped)) {
            // on_peers reads external_ip_ on a client's loop through dialable, hence the lock.
            std::lock_guard lock(dial_mutex_);
            external_ip_ = *ip;
        }
        std::shared_ptr<DhtClient> v4, v6;
        {
            std::lock_guard lock(clients_mutex_);
            v4 = client_v4_;
            v6 = client_v6_;
        }
        // Both clients get the same text, whichever family it belongs to; choosing what to do with
        // it is left to them.
        for (const auto& c : {v4, v6}) {
            if (!c) continue;
            c->set_external_ip(*mapped);
            if (hooks_.on_request)
                hooks_.on_request("external-ip", c->address_family(), 0, *mapped);
        }
        return;
    }
    VELL_LOG(DEBUG, kTag, "STUN external-IP discovery failed; relying on DHT ip voting");
}

void DhtDiscovery::pass(bool announce) {
    std::shared_ptr<DhtClient> v4, v6;
    {
        std::lock_guard lock(clients_mutex_);
        v4 = client_v4_;
        v6 = client_v6_;
    }
    const uint16_t port = network_ != nullptr ? network_->listen_port() : 0;
    // Shared by both kinds of request, since an announce also reports the peers its lookup meets.
    auto found = [this](const std::vector<Address>& peers, const NodeId&) { on_peers(peers); };
    for (const auto& c : {v4, v6}) {
        if (!c) continue;
        if (announce)
            (void)c->announce_peer(info_hash_, port, found);
        else
            (void)c->find_peers(info_hash_, found);
        if (hooks_.on_request)
            hooks_.on_request(announce ? "announce" : "search", c->address_family(),
                              announce ? port : 0, std::string());
    }
}

// On the ticker's loop, every find_interval_ms and at once after a network change: a round goes
// to the blocking pool, as work that may wait on the network (STUN), unless one is still queued or
// running.
Nanos DhtDiscovery::tick() {
    // An interval of 0 or less becomes 1 ms, so the ticker is always given a positive period.
    const Nanos period = from_ms(std::max<int64_t>(config_.find_interval_ms, 1));
    std::lock_guard lock(round_mutex_);
    if (round_busy_ || !running_) return period;
    // round_mutex_ is held across the submit, so even a very quick round cannot clear round_busy_
    // before it is assigned here. The job must therefore not run inline, as it takes the same
    // mutex. If the pool refuses it, the flag stays false and the next tick tries again.
    round_busy_ = runtime_.pool().submit_network([this] {
        round();
        std::lock_guard done(round_mutex_);
        round_busy_ = false;
        // A change that came in during the round is not left to the next period. The wake is
        // asked before stop can see the round done: after that, this service may be gone.
        if (network_changed_ && running_) runtime_.ticker().wake(ticking_.load());
        round_done_.notify_all();
    });
    return period;
}

void DhtDiscovery::round() {
    const Nanos announce_interval = from_ms(int64_t(config_.announce_interval_ms));
    bool first;
    {
        std::lock_guard lock(round_mutex_);
        first = first_round_;
        first_round_ = false;
    }
    if (first) {
        if (config_.use_stun) probe_external_ip();
        // Moved back one whole interval so that the check below is due at once: with a 600 s
        // interval and a clock at 1000 s it becomes 400 s, and 1000 - 400 >= 600.
        last_announce_ = now() - announce_interval;
    }
    // Cleared before the work, so a change that arrives during the probe raises the flag again and
    // gets a round of its own.
    if (network_changed_.exchange(false)) {
        VELL_LOG(INFO, kTag, "Network changed — re-probing STUN and re-announcing");
        note_own_endpoints();
        if (config_.use_stun) probe_external_ip();
        last_announce_ = now() - announce_interval;
    }
    if (!running_) return;
    const Nanos t = now();
    // With the default intervals, 30 s and 600 s, roughly one round in twenty announces and the
    // others search.
    const bool announce = t - last_announce_ >= announce_interval;
    pass(announce);
    if (announce) last_announce_ = t;
}

// The caller must hold dial_mutex_, which guards the own addresses, ports and external address
// read here.
bool DhtDiscovery::dialable(const Address& a) const {
    if (a.port == 0 || is_never_dialable(a.ip)) return false;
    if (is_local_scope(a.ip) && !config_.allow_local_peers) return false;
    const bool own_ip = std::find(own_ips_.begin(), own_ips_.end(), a.ip) != own_ips_.end() ||
                        (external_ip_ && *external_ip_ == a.ip);
    const bool own_port =
        std::find(own_ports_.begin(), own_ports_.end(), a.port) != own_ports_.end();
    // Both must match: another node on this host or behind the same public address, on a different
    // port, can still be dialled.
    return !(own_ip && own_port);
}

void DhtDiscovery::on_peers(const std::vector<Address>& peers) {
    // A peer connected now would only get a needless dial each time its address's entry expires.
    std::unordered_set<Address> connected;
    // Collected before dial_mutex_ is taken, so the lock is not held during calls into the
    // network.
    if (network_ != nullptr)
        for (const PeerInfo& p : network_->peers())
            for (const Address& a : confirmed_addresses(p)) connected.insert(a);
    std::vector<Address> to_dial;
    {
        std::lock_guard lock(dial_mutex_);
        const Nanos now = this->now();
        // Entries are appended in time order, so checking the front is enough. Map and queue hold
        // the same addresses and must change together.
        while (!dialed_order_.empty() && now - dialed_order_.front().second >= kDialedExpiry) {
            dialed_.erase(dialed_order_.front().first);
            dialed_order_.pop_front();
        }
        while (!recent_dials_.empty() && now - recent_dials_.front() >= from_seconds(60))
            recent_dials_.pop_front();
        for (const Address& a : peers) {
            // Stopping here leaves the remaining addresses unremembered, so a later answer can
            // still bring them. With 60 dials in the last minute and ten new peers, four are
            // dialled before the limit of 64 ends the loop.
            if (to_dial.size() >= kMaxDialsPerBatch || recent_dials_.size() >= kMaxDialsPerMinute)
                break;
            if (!dialable(a) || connected.count(a) != 0) continue;
            // The insert is also the duplicate test: an address dialled earlier, or repeated
            // within this answer, fails it and uses up no dial.
            if (!dialed_.emplace(a, now).second) continue;
            dialed_order_.emplace_back(a, now);
            // Over the limit, the oldest entry is forgotten before its expiry and may be dialled
            // again.
            if (dialed_order_.size() > kMaxDialed) {
                dialed_.erase(dialed_order_.front().first);
                dialed_order_.pop_front();
            }
            recent_dials_.push_back(now);
            to_dial.push_back(a);
        }
    }
    // The dials go out after dial_mutex_ is released, so connect never runs under it.
    for (const Address& a : to_dial) {
        VELL_LOG(DEBUG, kTag, "Dialing discovered peer " + a.to_string());
        if (network_ != nullptr) network_->connect(a);
    }
}

// Can include entries past their expiry, as they are removed only when on_peers runs.
size_t DhtDiscovery::dialed_count() const {
    std::lock_guard lock(dial_mutex_);
    return dialed_.size();
}

}  // namespace libvell
