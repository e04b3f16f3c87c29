#include "p2p/dht/dht_client.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"
#include "p2p/base/save_queue.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/dht/dht_runner.h"
#include "p2p/dht/engine.h"
#include "p2p/dht/routing_table_file.h"
#include "p2p/dht/udp_transport.h"

namespace libvell {

namespace {

constexpr const char* kModule = "dht";

uint32_t random_seed() {
    uint32_t seed = 0;
    if (!crypto::secure_random_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed)) return 0;
    return seed;
}

NodeId random_node_id() {
    std::mt19937 rng(random_seed());
    std::uniform_int_distribution<int> byte(0, 255);
    NodeId id{};
    for (auto& b : id) b = static_cast<uint8_t>(byte(rng));
    return id;
}

// A copy runs, so a callback that replaces or drops itself cannot pull the function from under
// its own call; what it throws stays here, and the lookup goes on.
void call_safely(const DhtClient::PeerCallback& callback, const std::vector<Address>& peers,
                 const NodeId& info_hash) {
    if (!callback) return;
    try {
        DhtClient::PeerCallback copy = callback;
        copy(peers, info_hash);
    } catch (...) {
    }
}

}  // namespace

// Named rather than anonymous: DhtClient::Impl, a class of the library's own linkage, holds one
// as a field, which a type of an anonymous namespace cannot be in a batched build.
namespace dht_client_detail {

// A reader/writer lock on which a waiting writer holds back new readers. Callers query the client
// from many threads at once; with the default reader preference their overlapping shared holds
// could keep stop (and start) waiting for as long as the queries go on.
class WriterFirstLock {
  public:
    WriterFirstLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
    WriterFirstLock(const WriterFirstLock&) = delete;
    WriterFirstLock& operator=(const WriterFirstLock&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  private:
    pthread_rwlock_t lock_;
};

}  // namespace dht_client_detail

using dht_client_detail::WriterFirstLock;

struct DhtClient::Impl {
    int port;
    std::string bind_address;
    std::string data_dir;
    AddressFamily family;
    bool ipv6;
    // node_id and external_ip are read and written by callers holding `mutex` only shared while
    // the client is stopped; id_mutex keeps those readers and writers apart.
    mutable std::mutex id_mutex;
    NodeId node_id{};
    std::string external_ip;
    std::atomic<bool> running{false};
    std::unique_ptr<dht::UdpTransport> transport;
    std::unique_ptr<dht::Engine> node;
    std::unique_ptr<dht::DhtRunner> runner;
    EventLoop* loop = nullptr;  // given at construction; none: the runner's own thread
    mutable WriterFirstLock mutex;
    // Start and stop one at a time, stop's last save included. Taken before `mutex` and never by
    // a pool job, so the last save can wait for the pool without `mutex` held.
    std::mutex lifecycle;
    Nanos autosave_period = kAutosaveEvery;
    // The routing table as last taken on the loop, and the queue that writes it (on the pool
    // when one was given). Every write of the file goes through the queue, one at a time.
    enum class SaveReason { Periodic, Stop, Asked };
    struct Snapshot {
        bool taken = false;
        NodeId id{};
        std::vector<dht::NodeEntry> contacts;
        SaveReason reason = SaveReason::Asked;
    };
    std::mutex snapshot_mutex;
    Snapshot latest;
    SaveQueue saves{[this] { return write_latest(); }};

    const char* family_name() const { return ipv6 ? "IPv6" : "IPv4"; }
    // The loop's clock: the node's reactor's, or (the client's own loop thread) the monotonic one.
    Nanos now() const { return loop != nullptr ? loop->now() : monotonic_ns(); }
    std::string file_path() const;
    bool on_loop_thread() const;
    // The lock rule: none on the loop thread, `mutex` shared anywhere else.
    std::shared_lock<WriterFirstLock> hold() const;
    NodeId stored_id() const {
        std::lock_guard<std::mutex> lock(id_mutex);
        return node_id;
    }
    bool post(std::function<void()> task) { return runner->post(std::move(task)); }
    // Runs a query against the engine on the loop thread and returns its result. The caller has
    // seen `running` under the lock rule. A query the runner refuses gives `stopped`.
    template <class T>
    T on_loop(std::function<T()> query, T stopped) const;
    void autosave();
    // Writes `latest` (a save queue's job); false when there is none or the write failed.
    bool write_latest();
    // Takes the snapshot as the newest and writes it on the calling thread, after a save under
    // way.
    bool save_here(Snapshot snap);
};

namespace {
// Which client's loop thread this is; set once by the loop thread itself.
thread_local const DhtClient::Impl* current_loop = nullptr;
}  // namespace

std::string DhtClient::Impl::file_path() const {
    const std::string name = ipv6 ? "dht_routing_v6.json" : "dht_routing.json";
    if (data_dir.empty() || data_dir == ".") return name;
    return data_dir + "/" + name;
}

bool DhtClient::Impl::on_loop_thread() const {
    return loop != nullptr ? loop->on_loop_thread() : current_loop == this;
}

std::shared_lock<WriterFirstLock> DhtClient::Impl::hold() const {
    if (on_loop_thread()) return {};
    return std::shared_lock<WriterFirstLock>(mutex);
}

template <class T>
T DhtClient::Impl::on_loop(std::function<T()> query, T stopped) const {
    if (on_loop_thread()) return query();
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    if (!runner->post([promise, query = std::move(query)] { promise->set_value(query()); }))
        return stopped;
    try {
        return result.get();
    } catch (const std::future_error&) {
        return stopped;  // the task was dropped unrun
    }
}

// On the loop: the snapshot is taken here, the file written by the save queue.
void DhtClient::Impl::autosave() {
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex);
        latest = Snapshot{true, node->own_id(), node->routing_table().good_contacts(),
                          SaveReason::Periodic};
    }
    saves.request();
}

bool DhtClient::Impl::write_latest() {
    Snapshot snap;
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex);
        if (!latest.taken) return false;
        snap = latest;
    }
    if (!data_dir.empty() && data_dir != ".") create_directories(data_dir);
    if (!dht::save_routing_table(file_path(), snap.id, snap.contacts)) return false;
    const std::string count = std::to_string(snap.contacts.size());
    if (snap.reason == SaveReason::Periodic)
        VELL_LOG(DEBUG, kModule, "autosaved " + count + " contact(s)");
    else if (snap.reason == SaveReason::Stop)
        VELL_LOG(INFO, kModule, "saved " + count + " contact(s) to disk");
    return true;
}

bool DhtClient::Impl::save_here(Snapshot snap) {
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex);
        latest = std::move(snap);
    }
    return saves.save_now();
}

DhtClient::DhtClient(int port, const std::string& bind_address, const std::string& data_dir,
                     AddressFamily family)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.port = port;
    m.bind_address = bind_address;
    m.data_dir = data_dir;
    m.family = family;
    m.ipv6 = family == AddressFamily::IPv6;
    m.node_id = random_node_id();
    VELL_LOG(DEBUG, kModule,
             std::string("client created (") + m.family_name() + ", port " + std::to_string(port) +
                 ", data_dir '" + data_dir + "')");
}

DhtClient::DhtClient(int port, const std::string& bind_address, const std::string& data_dir,
                     AddressFamily family, EventLoop& loop)
    : DhtClient(port, bind_address, data_dir, family) {
    impl_->loop = &loop;
}

DhtClient::~DhtClient() {
    if (impl_->running.load() && impl_->on_loop_thread()) {
        // Stopping would join the thread this runs on. The loop ends after its current pass and
        // what it uses is left allocated, since it is still in use below this call.
        VELL_LOG(ERROR, kModule,
                 "client destroyed on its own loop thread: it cannot be stopped from there");
        impl_->runner->stop();
        (void)impl_.release();
        return;
    }
    stop();
}

bool DhtClient::start() {
    Impl& m = *impl_;
    if (m.on_loop_thread()) return m.running.load();
    std::lock_guard<std::mutex> order(m.lifecycle);
    std::unique_lock<WriterFirstLock> lock(m.mutex);
    if (m.running.load()) return true;

    auto transport = std::make_unique<dht::UdpTransport>(m.port, m.bind_address, m.family);
    if (!is_valid_socket(transport->fd())) {
        VELL_LOG(ERROR, kModule,
                 std::string("failed to open ") + m.family_name() + " UDP socket on port " +
                     std::to_string(m.port));
        return false;
    }
    const int requested = m.port;
    m.port = transport->port();
    if (requested > 0 && m.port != requested)
        VELL_LOG(WARN, kModule,
                 "port " + std::to_string(requested) + " unavailable, bound ephemeral port " +
                     std::to_string(m.port));

    NodeId id;
    std::string external;
    {
        std::lock_guard<std::mutex> ids(m.id_mutex);
        id = m.node_id;
        external = m.external_ip;
    }
    std::vector<dht::NodeEntry> contacts;
    if (!m.data_dir.empty()) {
        NodeId read = id;
        if (dht::load_routing_table(m.file_path(), read, contacts, m.now())) {
            id = read;
            std::lock_guard<std::mutex> ids(m.id_mutex);
            m.node_id = id;
            VELL_LOG(INFO, kModule,
                     "restored identity " + node_id_short_hex(id) + " and " +
                         std::to_string(contacts.size()) + " contact(s) from disk");
        } else {
            contacts.clear();
        }
    }

    m.node = std::make_unique<dht::Engine>(*transport, id, m.ipv6);
    if (!contacts.empty()) m.node->load_contacts(contacts);
    // An address given while stopped reaches the engine after the file's id, so the engine
    // re-derives an id that fits it instead of the file's id silently winning.
    if (auto ip = IpAddress::parse(external)) m.node->set_external_ip(*ip);
    m.runner = m.loop != nullptr ? std::make_unique<dht::DhtRunner>(*m.node, *transport, *m.loop)
                                 : std::make_unique<dht::DhtRunner>(*m.node, *transport);
    if (!m.data_dir.empty() && m.data_dir != ".")
        m.runner->set_periodic(m.autosave_period, [&m] { m.autosave(); });
    m.transport = std::move(transport);
    m.runner->start([&m] {
        if (m.loop == nullptr) current_loop = &m;
    });
    m.running.store(true);
    VELL_LOG(INFO, kModule,
             "started, node " + node_id_short_hex(m.node->own_id()) + ", " + m.family_name() +
                 " on port " + std::to_string(m.port));
    return true;
}

void DhtClient::stop() {
    Impl& m = *impl_;
    if (m.on_loop_thread()) {
        VELL_LOG(ERROR, kModule, "stop refused on the client's own loop thread");
        return;
    }
    std::lock_guard<std::mutex> order(m.lifecycle);
    Impl::Snapshot last;
    {
        std::unique_lock<WriterFirstLock> lock(m.mutex);
        if (!m.running.exchange(false)) return;
        VELL_LOG(INFO, kModule, "stopping");
        m.runner->stop();
        if (m.node && !m.data_dir.empty())
            last = {true, m.node->own_id(), m.node->routing_table().good_contacts(),
                    Impl::SaveReason::Stop};
        m.runner.reset();
        m.node.reset();
        m.transport.reset();
    }
    // Without `mutex`: the save waits for one under way or queued on the pool, maybe behind a
    // job that wants `mutex` (a bootstrap, a STUN round). Done after it, the newest table is the
    // one left.
    if (last.taken) (void)m.save_here(std::move(last));
    VELL_LOG(INFO, kModule, "stopped");
}

bool DhtClient::is_running() const {
    return impl_->running.load();
}

bool DhtClient::bootstrap(const std::vector<HostEndpoint>& seeds) {
    Impl& m = *impl_;
    if (!m.running.load()) {
        VELL_LOG(WARN, kModule, "bootstrap ignored — client not running");
        return false;
    }
    // Names are resolved before the lock is taken, so a slow resolver never holds up a stop.
    auto addresses = resolve_bootstrap_nodes(seeds, m.ipv6);
    auto lock = m.hold();
    if (!m.running.load()) {
        VELL_LOG(WARN, kModule, "bootstrap ignored — client not running");
        return false;
    }
    if (addresses.empty()) {
        VELL_LOG(WARN, kModule,
                 std::string("bootstrap failed — no usable ") + m.family_name() +
                     " node(s) among " + std::to_string(seeds.size()) + " seed(s)");
        return false;
    }
    VELL_LOG(INFO, kModule, "bootstrapping via " + std::to_string(addresses.size()) + " seed(s)");
    return m.post([&m, addresses = std::move(addresses)] {
        m.node->bootstrap_seeds = addresses;
        m.node->bootstrap(addresses, m.now());
    });
}

bool DhtClient::find_peers(const NodeId& info_hash, PeerCallback callback) {
    Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return false;
    return m.post([&m, info_hash, callback = std::move(callback)] {
        if (m.node->lookup_active(info_hash, false)) {
            VELL_LOG(
                DEBUG, kModule,
                "find_peers " + node_id_short_hex(info_hash) + " skipped — search already active");
            return;
        }
        auto forward = [callback, info_hash](const std::vector<Address>& peers) {
            call_safely(callback, peers, info_hash);
        };
        m.node->find_peers(info_hash, forward, forward, m.now());
    });
}

bool DhtClient::announce_peer(const NodeId& info_hash, uint16_t port, PeerCallback callback) {
    Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return false;
    const uint16_t own = m.transport->port();
    if (port == 0) port = own;
    const bool implied = port == own;
    return m.post([&m, info_hash, port, implied, callback = std::move(callback)] {
        if (m.node->lookup_active(info_hash, true)) {
            VELL_LOG(
                DEBUG, kModule,
                "announce " + node_id_short_hex(info_hash) + " skipped — announce already active");
            return;
        }
        auto forward = [callback, info_hash](const std::vector<Address>& peers) {
            call_safely(callback, peers, info_hash);
        };
        m.node->announce_peer(info_hash, port, implied, forward, forward, m.now());
    });
}

void DhtClient::cancel_search(const NodeId& info_hash) {
    Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return;
    m.post([&m, info_hash] { m.node->cancel_lookup(info_hash); });
}

void DhtClient::set_external_ip(const std::string& text) {
    Impl& m = *impl_;
    auto lock = m.hold();
    const auto ip = IpAddress::parse(text);
    if (!ip) return;
    if (m.running.load()) {
        m.post([&m, ip = *ip] { m.node->set_external_ip(ip); });
        return;
    }
    if (!dht::is_public_address(*ip) || ip->is_v6() != m.ipv6) return;
    std::lock_guard<std::mutex> ids(m.id_mutex);
    m.external_ip = text;
    if (dht::verify_node_id_for_ip(m.node_id, *ip)) return;
    std::mt19937 rng(random_seed());
    NodeId fresh{};
    if (!dht::generate_node_id_from_ip(*ip, fresh, rng)) return;
    m.node_id = fresh;
    VELL_LOG(INFO, kModule,
             "external IP " + text + " set before start, node id → " + node_id_short_hex(fresh));
}

NodeId DhtClient::get_node_id() const {
    const Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return m.stored_id();
    return m.on_loop<NodeId>([&m] { return m.node->own_id(); }, m.stored_id());
}

std::string DhtClient::get_external_address() const {
    const Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) {
        std::lock_guard<std::mutex> ids(m.id_mutex);
        return m.external_ip;
    }
    return m.on_loop<std::string>([&m] { return m.node->external_ip().to_string(); }, "");
}

size_t DhtClient::get_routing_table_size() const {
    const Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return 0;
    return m.on_loop<size_t>([&m] { return m.node->routing_table().size(); }, 0);
}

bool DhtClient::is_search_active(const NodeId& info_hash) const {
    const Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return false;
    return m.on_loop<bool>([&m, info_hash] { return m.node->lookup_active(info_hash, false); },
                           false);
}

bool DhtClient::is_announce_active(const NodeId& info_hash) const {
    const Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return false;
    return m.on_loop<bool>([&m, info_hash] { return m.node->lookup_active(info_hash, true); },
                           false);
}

size_t DhtClient::get_active_searches_count() const {
    const Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return 0;
    return m.on_loop<size_t>([&m] { return m.node->lookup_count(false); }, 0);
}

size_t DhtClient::get_active_announces_count() const {
    const Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return 0;
    return m.on_loop<size_t>([&m] { return m.node->lookup_count(true); }, 0);
}

uint16_t DhtClient::get_port() const {
    const Impl& m = *impl_;
    auto lock = m.hold();
    if (!m.running.load()) return 0;
    return m.transport->port();
}

bool DhtClient::save_routing_table() {
    Impl& m = *impl_;
    auto lock = m.hold();
    // A stopped client has no contacts at hand: writing its bare id would erase those the last
    // run saved at stop.
    if (!m.running.load()) return false;
    using Snapshot = Impl::Snapshot;
    Snapshot snap = m.on_loop<Snapshot>(
        [&m] {
            return Snapshot{true, m.node->own_id(), m.node->routing_table().good_contacts()};
        },
        Snapshot{});
    if (!snap.taken) return false;
    return m.save_here(std::move(snap));
}

bool DhtClient::load_routing_table() {
    Impl& m = *impl_;
    auto lock = m.hold();
    NodeId id = m.stored_id();
    std::vector<dht::NodeEntry> contacts;
    if (!dht::load_routing_table(m.file_path(), id, contacts, m.now())) return false;
    {
        std::lock_guard<std::mutex> ids(m.id_mutex);
        m.node_id = id;
    }
    if (m.running.load())
        (void)m.on_loop<bool>(
            [&m, &contacts] {
                m.node->load_contacts(contacts);
                return true;
            },
            false);
    VELL_LOG(DEBUG, kModule, "loaded " + std::to_string(contacts.size()) + " contact(s) from disk");
    return true;
}

AddressFamily DhtClient::address_family() const {
    return impl_->family;
}

bool DhtClient::is_ipv6() const {
    return impl_->ipv6;
}

void DhtClient::set_data_directory(const std::string& dir) {
    impl_->data_dir = dir;
}

bool DhtClient::verify_node_id_for_ip(const NodeId& id, const std::string& ip) {
    return dht::verify_node_id_for_ip(id, ip);
}

std::vector<HostEndpoint> DhtClient::get_default_bootstrap_nodes() {
    return dht::Engine::default_bootstrap_nodes();
}

void DhtClient::set_blocking_pool(BlockingPool* pool) {
    impl_->saves.set_pool(pool);
}

void DhtClient::set_autosave_period_for_test(Nanos period) {
    impl_->autosave_period = period;
}

std::vector<Address> resolve_bootstrap_nodes(const std::vector<HostEndpoint>& seeds, bool ipv6) {
    std::vector<Address> out;
    for (const HostEndpoint& seed : seeds) {
        if (seed.host.empty() || seed.port == 0) continue;
        if (auto literal = IpAddress::parse(seed.host)) {
            if (literal->is_v6() == ipv6) out.emplace_back(*literal, seed.port);
            continue;
        }
        const std::string resolved = ipv6 ? network_utils::resolve_hostname_v6(seed.host)
                                          : network_utils::resolve_hostname(seed.host);
        if (auto ip = IpAddress::parse(resolved)) out.emplace_back(*ip, seed.port);
    }
    return out;
}

}  // namespace libvell
