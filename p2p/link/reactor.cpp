#include "p2p/link/reactor.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "p2p/base/logger.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/base/thread_name.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/tcp_link.h"

namespace libvell {

namespace {

constexpr Nanos kMs = 1'000'000;
constexpr int kMaxEvents = 256;
constexpr int kDirtyPasses = 4;

std::string reactor_text(uint8_t index) {
    return "Reactor " + std::to_string(index);
}

}  // namespace

Reactor::Reactor(uint8_t index, ConnectionDelegate& delegate, SecurityProvider& provider,
                 Clock clock)
    : index_(index),
      delegate_(delegate),
      provider_(provider),
      clock_(clock ? std::move(clock) : Clock(monotonic_ns)),
      poller_(IOPoller::create()) {
    // One eventfd wakes the loop; without it the loop still runs every 50 ms.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Reactor::~Reactor() {
    stop();
    mux_.reset();
    connections_.clear();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Reactor::listen(int fd) {
    listen_fd_ = fd;
}

void Reactor::listen_udp(int fd, AddressFamily family) {
    udp_fd_ = fd;
    udp_family_ = family;
    mux_ = std::make_unique<UdpMux>(fd, family, *this, UdpMuxLimits{8192, 1024}, clock_);
    has_udp_ = true;
}

void Reactor::start() {
    if (running_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(&Reactor::run, this);
}

void Reactor::stop() {
    if (!running_.exchange(false)) {
        if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
        return;
    }
    signal_wake();
    if (thread_.joinable()) thread_.join();
}

bool Reactor::on_reactor_thread() const {
    return loop_thread_.load() == std::this_thread::get_id();
}

// ---- tasks ----

void Reactor::signal_wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;  // a full counter still wakes the loop
}

// A post writes the wake-up counter only when the loop is asleep in the poller, or about to be,
// and no post has woken it yet. A loop that is awake looks at the list before it sleeps again, so
// a task queued meanwhile needs no wake-up: one call less for the poster, and for the loop one
// poller report and one read less. Why no wake-up is lost: `sleeping_` and the list change only
// under `task_mutex_`, and the loop sets `sleeping_` only in the same critical section in which
// it finds the list empty. A post that takes the lock before that section has its task seen
// there, and the loop does not sleep; a post that takes it after sees `sleeping_` and writes the
// counter, which the poller reports however early it comes (the counter stays set until read).
// `sleeping_` is cleared by the first such post, so a batch costs one write, and by the loop
// when it takes the list after the poller returns.
void Reactor::post(InlineTask task) {
    if (!running_.load())
        VELL_LOG(DEBUG, "reactor", reactor_text(index_) + " post() after stop; task may not run");
    bool wake;
    {
        std::lock_guard<std::mutex> lock(task_mutex_);
        tasks_.push_back(std::move(task));
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) signal_wake();
}

void Reactor::execute(InlineTask task) {
    if (on_reactor_thread())
        task();
    else
        post(std::move(task));
}

void Reactor::drain_wakeup() {
    if (wake_fd_ < 0) return;
    // One read takes the whole count back to zero.
    uint64_t value;
    ssize_t ignored = ::read(wake_fd_, &value, sizeof value);
    (void)ignored;
}

// Whether the loop may sleep now: not while tasks wait. From here until drain_tasks, a post
// writes the wake-up counter.
bool Reactor::may_sleep() {
    std::lock_guard<std::mutex> lock(task_mutex_);
    if (!tasks_.empty()) return false;
    sleeping_ = true;
    return true;
}

void Reactor::drain_tasks() {
    {
        std::lock_guard<std::mutex> lock(task_mutex_);
        sleeping_ = false;
        running_tasks_.swap(tasks_);
    }
    for (auto& task : running_tasks_) task();
    running_tasks_.clear();
}

// ---- the loop ----

int Reactor::wait_bound() const {
    int bound = max_wait_ms_;
    if (!timers_.empty()) {
        const Nanos wait = timers_.top().deadline - clock_();
        bound =
            wait <= 0 ? 0 : static_cast<int>(std::min<Nanos>((wait + kMs - 1) / kMs, max_wait_ms_));
    }
    if (mux_) bound = udp_backlog_ ? 0 : mux_->next_timeout_ms(bound);
    return bound;
}

void Reactor::run() {
    loop_thread_ = std::this_thread::get_id();
    name_this_thread("vell-reactor");
    VELL_LOG(INFO, "reactor", reactor_text(index_) + " started (backend: " + poller_->name() + ")");
    if (wake_fd_ >= 0) (void)poller_->add(wake_fd_, kPollRead);
    if (listen_fd_ >= 0) {
        set_socket_nonblocking(listen_fd_);
        (void)poller_->add(listen_fd_, kPollRead);
    }
    if (mux_) {
        set_socket_nonblocking(udp_fd_);
        (void)poller_->add(udp_fd_, kPollRead);
    }
    schedule_maintenance();
    schedule_block_watch();

    PollResult events[kMaxEvents];
    while (running_.load()) {
        int bound = wait_bound();
        if (bound != 0 && !may_sleep()) bound = 0;
        int n = poller_->wait(events, kMaxEvents, bound);
        if (n < 0) n = 0;
        // The wake-up counter is read back only when it was signalled: a read on every pass
        // would cost a call each time the loop turns for its sockets alone.
        for (int i = 0; i < n; ++i)
            if (events[i].fd == wake_fd_) {
                drain_wakeup();
                break;
            }
        drain_tasks();
        for (int i = 0; i < n; ++i) handle_event(events[i]);
        if (udp_backlog_) read_datagrams();
        run_due_timers();
        if (mux_) mux_->tick();
        flush_dirty();
        process_pending_close();
        if (mux_) mux_->flush_output();
    }

    drain_tasks();
    flush_dirty();
    process_pending_close();
    shutdown_connections();
    if (mux_) mux_->shutdown();
    timers_ = {};
    timer_fns_.clear();
    for (const auto& [fd, on_readable] : watched_) poller_->remove(fd);
    watched_.clear();
    if (wake_fd_ >= 0) poller_->remove(wake_fd_);
    if (listen_fd_ >= 0) {
        poller_->remove(listen_fd_);
        listen_fd_ = -1;
    }
    if (mux_) {
        poller_->remove(udp_fd_);
        has_udp_ = false;
        udp_backlog_ = false;
        mux_.reset();
        udp_fd_ = -1;
    }
    VELL_LOG(INFO, "reactor", reactor_text(index_) + " stopped");
    loop_thread_ = std::thread::id();
}

void Reactor::handle_event(const PollResult& event) {
    if (event.fd == wake_fd_) return;
    if (event.fd == listen_fd_) {
        if (event.events & kPollReadable) do_accept();
        return;
    }
    if (mux_ && event.fd == udp_fd_) {
        udp_backlog_ = true;  // read once this turn's events are handled
        return;
    }
    auto it = descriptors_.find(event.fd);
    if (it != descriptors_.end()) {
        dispatch_events(it->second, event.events);
        return;
    }
    auto watched = watched_.find(event.fd);
    if (watched != watched_.end()) {
        // A copy runs, so the callback may unwatch its own descriptor.
        std::function<void()> on_readable = watched->second;
        on_readable();
    }
}

bool Reactor::watch(int fd, std::function<void()> on_readable) {
    if (fd < 0 || !poller_->add(fd, kPollRead)) return false;
    watched_[fd] = std::move(on_readable);
    return true;
}

void Reactor::unwatch(int fd) {
    if (watched_.erase(fd) > 0) poller_->remove(fd);
}

// The poller reports the socket only when a datagram arrives. When the read budget runs out, what
// is left is read on the next turn, which then does not wait: a peer that waits for an answer to
// those datagrams sends nothing new that would report the socket again.
void Reactor::read_datagrams() {
    udp_backlog_ = mux_->on_readable();
}

void Reactor::dispatch_events(uint64_t id, unsigned events) {
    Connection* c = find(id);
    if (c == nullptr || c->state == ConnState::Closing || c->state == ConnState::Closed ||
        pending_close_.count(id))
        return;
    bool ok = true;
    if (events & kPollError) {
        ok = c->on_error();
    } else {
        // A hang-up takes the read path: what the socket still holds is delivered first, and the
        // end of stream then closes with PeerClosed (a reset still reads as an error).
        if (events & (kPollReadable | kPollHangUp)) {
            ok = c->on_readable((events & kPollHangUp) != 0);
            // A peer in the middle of a block is busy, whatever its last whole message.
            if (ok && c->active && c->unfinished_block() > 0) c->active->store(clock_());
        }
        if (ok && (events & kPollWritable)) ok = c->on_writable();
    }
    if (!ok) mark_for_close(id, c->close_reason);
}

void Reactor::mark_for_close(uint64_t id, CloseReason reason) {
    pending_close_.emplace(id, reason);
}

void Reactor::flush_dirty() {
    for (int pass = 0; pass < kDirtyPasses && !dirty_.empty(); ++pass) {
        // Swapped with a member, so both lists keep their capacity from turn to turn.
        flushing_.swap(dirty_);
        for (uint64_t id : flushing_) {
            Connection* c = find(id);
            if (c == nullptr || c->state != ConnState::Established) continue;
            if (!c->flush_pending()) mark_for_close(id, c->close_reason);
        }
        flushing_.clear();
    }
}

void Reactor::process_pending_close() {
    std::unordered_map<uint64_t, CloseReason> batch;
    batch.swap(pending_close_);
    for (const auto& [id, reason] : batch) remove(id, reason);
}

void Reactor::remove(uint64_t id, CloseReason reason) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    std::unique_ptr<Connection> conn = std::move(it->second);
    connections_.erase(it);
    const int fd = conn->link->fd();
    if (fd >= 0) {
        descriptors_.erase(fd);
        poller_->remove(fd);
    }
    conn->cancel_establish_timer();
    unauthenticated_.erase(id);
    VELL_LOG(DEBUG, "reactor",
             "Connection " + std::to_string(id) + " closed (" + to_string(reason) + ")");
    conn->link->close(reason);
    delegate_.on_closed(*conn, reason);
    if (fd >= 0) close_socket(fd, false);
}

void Reactor::shutdown_connections() {
    for (auto& [id, conn] : connections_) {
        const int fd = conn->link->fd();
        if (fd >= 0) poller_->remove(fd);
        conn->cancel_establish_timer();
        conn->link->close(CloseReason::ReactorShutdown);
        delegate_.on_closed(*conn, CloseReason::ReactorShutdown);
        if (fd >= 0) close_socket(fd, false);
    }
    connections_.clear();
    unauthenticated_.clear();
    descriptors_.clear();
    pending_close_.clear();
    cancelled_dials_.clear();
    dirty_.clear();
}

// ---- connections ----

Connection* Reactor::find(uint64_t id) {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

void Reactor::set_interest(int fd, unsigned interest) {
    (void)poller_->modify(fd, interest);
}

Connection* Reactor::adopt(std::unique_ptr<Link> link, ConnRole role, uint64_t id) {
    highest_resolved_ = std::max(highest_resolved_, id);
    const int fd = link->fd();
    if (cancelled_dials_.erase(id)) {
        // Closed while the dial was in flight: nobody wants this connection.
        link.reset();
        if (fd >= 0) close_socket(fd, false);
        return nullptr;
    }
    if (fd >= 0) {
        set_socket_nonblocking(fd);
        set_tcp_nodelay(fd);
    }
    auto conn = std::make_unique<Connection>(id, std::move(link), role, *this, delegate_);
    Connection* c = conn.get();
    c->link->set_conn_id(id);
    connections_[id] = std::move(conn);
    if (fd >= 0) {
        descriptors_[fd] = id;
        (void)poller_->add(fd, role == ConnRole::Outbound ? kPollWrite : kPollRead);
    }
    c->establish_timer = schedule(kEstablishTimeoutMs, [this, id] {
        Connection* conn = find(id);
        if (conn == nullptr) return;
        conn->establish_timer = 0;
        // A handshake that ran out of time was accepted and then left unanswered: a dialler
        // tells that apart from a refusal and from an answer it could not read.
        if (conn->state == ConnState::Connecting)
            mark_for_close(id, CloseReason::ConnectFailed);
        else if (conn->state == ConnState::Handshaking)
            mark_for_close(id, CloseReason::IdleTimeout);
    });
    return c;
}

void Reactor::do_accept() {
    for (;;) {
        const int fd = accept_client(listen_fd_);
        if (fd < 0) return;
        suppress_sigpipe(fd);
        const std::optional<Address> from = get_peer_endpoint(fd);
        if (!delegate_.admit_inbound() || !admit_unauthenticated(from)) {
            close_socket(fd, false);
            continue;
        }
        Connection* c = adopt(std::make_unique<TcpLink>(fd, *this), ConnRole::Inbound, next_id());
        if (c == nullptr) continue;
        unauthenticated_[c->id] = {from ? from->ip : IpAddress{}, clock_()};
        c->start_handshake();
    }
}

uint64_t Reactor::adopt_inbound_link(std::unique_ptr<Link>& link) {
    const std::optional<Address> from = link->remote_endpoint();
    if (!delegate_.admit_inbound() || !admit_unauthenticated(from)) return 0;
    const uint64_t id = next_id();
    Connection* c = adopt(std::move(link), ConnRole::Inbound, id);
    if (c == nullptr) return 0;
    unauthenticated_[id] = {from ? from->ip : IpAddress{}, clock_()};
    c->start_handshake();
    return id;
}

bool Reactor::admit_unauthenticated(const std::optional<Address>& from) {
    const HandshakeLimits& limits = handshake_limits_;
    if (unauthenticated_.size() >= limits.max && !make_room(nullptr)) {
        log_refusal(from, "for the node");
        return false;
    }
    const IpAddress ip = from ? from->ip : IpAddress{};
    size_t same = 0;
    for (const auto& [id, pending] : unauthenticated_) same += pending.source == ip;
    const size_t bound = unauthenticated_.size() >= limits.max / 2
                             ? std::min(limits.per_address, limits.busy_per_address)
                             : limits.per_address;
    if (same >= bound && !make_room(&ip)) {
        log_refusal(from, "from that address");
        return false;
    }
    return true;
}

bool Reactor::make_room(const IpAddress* only) {
    const uint64_t busy_ms = handshake_limits_.busy_ms;
    if (busy_ms == 0) return false;
    uint64_t oldest = 0;
    Nanos since = 0;
    for (const auto& [id, pending] : unauthenticated_) {
        if (only != nullptr && !(pending.source == *only)) continue;
        if (oldest == 0 || pending.since < since) {
            oldest = id;
            since = pending.since;
        }
    }
    if (oldest == 0 || clock_() - since < static_cast<Nanos>(busy_ms) * kMs) return false;
    // It no longer counts from here; the close itself comes at the end of this turn.
    unauthenticated_.erase(oldest);
    mark_for_close(oldest, CloseReason::IdleTimeout);
    return true;
}

// A flood of refusals makes at most one line a second.
void Reactor::log_refusal(const std::optional<Address>& from, const char* bound) {
    ++refused_unreported_;
    const Nanos now = clock_();
    if (refusal_logged_ && now - last_refusal_log_ < 1000 * kMs) return;
    VELL_LOG(WARN, "reactor",
             "Refusing inbound connection from " + (from ? from->to_string() : std::string("?")) +
                 ": too many connections still in their handshake " + bound + " (" +
                 std::to_string(refused_unreported_) + " refused since the last report)");
    refusal_logged_ = true;
    last_refusal_log_ = now;
    refused_unreported_ = 0;
}

void Reactor::dispatch_link_events(uint64_t id, uint32_t events) {
    dispatch_events(id, events);
}

void Reactor::adopt_link(uint64_t id, std::unique_ptr<Link> link, ConnRole role, bool start) {
    auto shared = std::make_shared<std::unique_ptr<Link>>(std::move(link));
    execute([this, id, shared, role, start] {
        Connection* c = adopt(std::move(*shared), role, id);
        if (c != nullptr && start) c->start_handshake();
    });
}

void Reactor::wake(uint64_t id, unsigned events) {
    if (events == 0) return;
    execute([this, id, events] { dispatch_events(id, events); });
}

void Reactor::close(uint64_t id, CloseReason reason) {
    execute([this, id, reason] { close_conn(id, reason, false); });
}

void Reactor::pause_reading(uint64_t id, bool paused) {
    execute([this, id, paused] {
        Connection* c = find(id);
        if (c == nullptr || c->state == ConnState::Closing || c->state == ConnState::Closed ||
            pending_close_.count(id))
            return;
        if (paused)
            c->pause_reading();
        else if (!c->resume_reading())
            mark_for_close(id, c->close_reason);
    });
}

void Reactor::cancel_dial(uint64_t id, CloseReason reason) {
    execute([this, id, reason] { close_conn(id, reason, true); });
}

void Reactor::close_conn(uint64_t id, CloseReason reason, bool cancel) {
    if (Connection* c = find(id)) {
        if (cancel && c->state == ConnState::Established) return;
        mark_for_close(id, reason);
    } else if (id != 0 && id > highest_resolved_) {
        cancelled_dials_.insert(id);  // still in flight: drop its result when it arrives
    }
}

void Reactor::broadcast(FrameHeader header, std::shared_ptr<const std::vector<uint8_t>> payload) {
    execute([this, header, payload] {
        for (auto& [id, conn] : connections_)
            if (conn->state == ConnState::Established) (void)conn->send(header, ByteView(*payload));
    });
}

// ---- dials ----

uint64_t Reactor::connect(const std::string& host, int port, TransportKind kind,
                          DialProfile profile) {
    return connect(host, HostAddresses::literal(host).value_or(HostAddresses{}), port, kind,
                   profile);
}

uint64_t Reactor::connect(const std::string& host, const HostAddresses& addresses, int port,
                          TransportKind kind, DialProfile profile) {
    if (kind == TransportKind::Udp && !has_udp_.load()) {
        VELL_LOG(DEBUG, "reactor",
                 reactor_text(index_) + " has no datagram transport; refusing UDP dial to " + host +
                     ":" + std::to_string(port));
        return 0;
    }
    const uint64_t id = next_id();
    post([this, id, host, addresses, port, kind, profile] {
        start_dial(id, host, addresses, port, kind, profile);
    });
    return id;
}

void Reactor::start_dial(uint64_t id, const std::string& host, const HostAddresses& addresses,
                         int port, TransportKind kind, DialProfile profile) {
    if (addresses.empty() || !socket_detail::validate_port(port)) {
        VELL_LOG(DEBUG, "reactor", "No address to dial for " + host + ":" + std::to_string(port));
        abort_dial(id, host, port);
        return;
    }
    if (kind == TransportKind::Udp) {
        start_udp_dial(id, host, addresses, port, profile);
        return;
    }
    // IPv6 first, as the host's addresses are usually ordered.
    int fd = addresses.v6 ? tcp_connect_start(Address(*addresses.v6, uint16_t(port))) : -1;
    if (fd < 0 && addresses.v4) fd = tcp_connect_start(Address(*addresses.v4, uint16_t(port)));
    if (fd < 0) {
        VELL_LOG(DEBUG, "reactor",
                 "Outbound connect to " + host + ":" + std::to_string(port) + " failed to start");
        abort_dial(id, host, port);
        return;
    }
    if (Connection* c = adopt(std::make_unique<TcpLink>(fd, *this), ConnRole::Outbound, id)) {
        c->dial_host = host;
        c->dial_port = static_cast<uint16_t>(port);
    }
}

void Reactor::start_udp_dial(uint64_t id, const std::string& host, const HostAddresses& addresses,
                             int port, DialProfile profile) {
    if (!mux_) {
        abort_dial(id, host, port);
        return;
    }
    // The socket's own family first; an address it cannot reach is refused below.
    std::optional<IpAddress> ip;
    if (udp_family_ != AddressFamily::IPv4) ip = addresses.v6;
    if (!ip && udp_family_ != AddressFamily::IPv6) ip = addresses.v4;
    if (!ip) ip = addresses.v6 ? addresses.v6 : addresses.v4;
    const Address remote(*ip, static_cast<uint16_t>(port));
    const bool reachable = udp_family_ == AddressFamily::DualStack ||
                           (udp_family_ == AddressFamily::IPv4 && ip->is_v4()) ||
                           (udp_family_ == AddressFamily::IPv6 && ip->is_v6());
    if (!reachable) {
        VELL_LOG(DEBUG, "reactor",
                 "Datagram socket cannot reach " + remote.to_string() + "; leaving " + host + ":" +
                     std::to_string(port) + " to the other transport");
        abort_dial(id, host, port);
        return;
    }
    std::unique_ptr<Link> link = mux_->connect(remote, profile);
    if (!link) {
        abort_dial(id, host, port);
        return;
    }
    if (Connection* c = adopt(std::move(link), ConnRole::Outbound, id)) {
        c->dial_host = host;
        c->dial_port = static_cast<uint16_t>(port);
    }
}

void Reactor::abort_dial(uint64_t id, const std::string& host, int port) {
    highest_resolved_ = std::max(highest_resolved_, id);
    cancelled_dials_.erase(id);
    delegate_.on_dial_aborted(index_, id, host, static_cast<uint16_t>(port));
}

bool Reactor::resolve_dial(uint64_t id) {
    highest_resolved_ = std::max(highest_resolved_, id);
    return cancelled_dials_.erase(id) > 0;
}

// ---- timers ----

uint64_t Reactor::arm_timer(Nanos delay, std::function<void()> fn) {
    const uint64_t id = ++timer_counter_;
    timers_.push({clock_() + delay, id});
    timer_fns_.emplace(id, std::move(fn));
    compact_timers();
    return id;
}

uint64_t Reactor::schedule(uint64_t delay_ms, std::function<void()> fn) {
    return arm_timer(static_cast<Nanos>(delay_ms) * kMs, std::move(fn));
}

void Reactor::cancel(uint64_t timer_id) {
    if (timer_id != 0 && timer_fns_.erase(timer_id) > 0) compact_timers();
}

void Reactor::run_due_timers() {
    const Nanos now = clock_();
    while (!timers_.empty() && timers_.top().deadline <= now) {
        const uint64_t id = timers_.top().id;
        timers_.pop();
        auto it = timer_fns_.find(id);
        if (it == timer_fns_.end()) continue;  // cancelled
        std::function<void()> fn = std::move(it->second);
        timer_fns_.erase(it);
        fn();
    }
}

void Reactor::compact_timers() {
    // Cancelled timers leave heap entries behind until their deadline; many cancelled long timers
    // (failed dials cancel their 15 s establish timer) would otherwise pile up.
    if (timers_.size() <= 64 || timers_.size() <= 2 * timer_fns_.size()) return;
    std::vector<Timer> live;
    live.reserve(timer_fns_.size());
    while (!timers_.empty()) {
        if (timer_fns_.count(timers_.top().id)) live.push_back(timers_.top());
        timers_.pop();
    }
    timers_ = decltype(timers_)(std::greater<Timer>(), std::move(live));
}

// ---- diagnostics ----

std::string Reactor::debug_state() const {
    static const char* const kStates[] = {"connecting", "handshaking", "established", "closing",
                                          "closed"};
    std::string s = reactor_text(index_) + ": " + std::to_string(connections_.size()) +
                    " connections, " + std::to_string(timer_fns_.size()) + " timers, " +
                    std::to_string(dirty_.size()) + " dirty, " +
                    std::to_string(pending_close_.size()) + " closing\n";
    for (const auto& [id, c] : connections_) {
        s += "connection " + std::to_string(id) + " " + kStates[static_cast<int>(c->state)] +
             (c->role == ConnRole::Inbound ? " inbound" : " outbound") +
             " writable=" + (c->unwritable ? "no" : "yes") +
             " write_armed=" + (c->write_armed ? "yes" : "no") +
             " dirty=" + (c->dirty ? "yes" : "no") +
             " queued=" + std::to_string(c->send_queue.unsent()) +
             " footprint=" + std::to_string(c->footprint()) +
             " unread=" + std::to_string(c->receive_buffer.unread()) +
             " expected=" + std::to_string(c->expected) + "\n";
    }
    if (mux_) s += mux_->debug_state();
    return s;
}

// Blocks that stopped arriving are looked for a few times per stall limit, at most once a second:
// a connection goes within a quarter of the limit (at most a second) after it has passed.
void Reactor::schedule_block_watch() {
    if (block_limits_.stall_ms == 0) return;
    const uint64_t period = std::clamp<uint64_t>(block_limits_.stall_ms / 4, 10, 1000);
    schedule(period, [this] {
        const Nanos now = clock_();
        for (auto& [id, conn] : connections_) {
            if (conn->state != ConnState::Established || !conn->block_stalled(now, block_limits_))
                continue;
            VELL_LOG(WARN, "reactor",
                     "Peer " + conn->remote_id.short_hex() + " stopped sending a block after " +
                         std::to_string(conn->unfinished_block()) + " B of " +
                         std::to_string(conn->expected) + " B; closing");
            mark_for_close(id, CloseReason::IdleTimeout);
        }
        schedule_block_watch();
    });
}

// Receive buffers that took nothing for a period are given back, the others decay; once a
// flood's buffers have gone, the allocator is asked to return its free pages too, or what the
// buffers and the messages they held took would stay in the process's arenas.
void Reactor::schedule_maintenance() {
    schedule(kMaintenanceMs, [this] {
        size_t released = 0;
        for (auto& [id, conn] : connections_) released += conn->trim_receive_buffer();
        if (released >= kTrimAfterBytes) ::malloc_trim(0);
        schedule_maintenance();
    });
}

}  // namespace libvell
