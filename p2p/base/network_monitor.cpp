/*
 * Detects changes of the local address set by comparing a fresh reading with the last one. Each
 * start builds a shared Run, which the tasks, timers and socket handler on the loop keep alive by
 * reference. Reads come from two timers: a periodic one, and a settle timer started by a kernel
 * message or by check_now; both end in reread, which alone calls the callback. Stop clears the
 * live flag under the callback's lock and then posts the cleanup to the loop.
 */
#include "p2p/base/network_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "p2p/base/logger.h"
#include "p2p/base/loop_thread.h"
#include "p2p/base/network_utils.h"

namespace libvell {
namespace {

constexpr char kModule[] = "netmon";

Nanos to_nanos(std::chrono::milliseconds ms) {
    return from_ms(ms.count());
}

}  // namespace

// Every member but `live`, `settling` and the callback's lock is the loop's alone once start has
// handed the run over.
struct NetworkMonitor::Run {
    EventLoop* loop = nullptr;
    NetworkMonitor::Options options;
    NetworkMonitor::Callback callback;
    Nanos period = 0;
    int netlink_fd = -1;
    std::vector<std::string> last;
    uint64_t period_timer = 0;
    uint64_t settle_timer = 0;

    // Cleared by stop under callback_mutex, so a callback under way ends before stop returns.
    std::atomic<bool> live{true};
    std::atomic<bool> settling{false};
    std::mutex callback_mutex;

    ~Run() {
        if (netlink_fd >= 0) ::close(netlink_fd);
    }

    std::vector<std::string> read_set() const {
        std::vector<std::string> set = options.address_source
                                           ? options.address_source()
                                           : network_utils::get_local_interface_addresses();
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        return set;
    }

    // Each firing arms the next timer after its read, so the period counts from the end of one
    // read and reads never pile up. The id is zeroed first because 0 means that no timer is
    // pending.
    static void arm_period(const std::shared_ptr<Run>& run) {
        run->period_timer = run->loop->schedule(run->period, [run] {
            run->period_timer = 0;
            if (!run->live.load()) return;
            reread(run, false);
            arm_period(run);
        });
    }

    // A change was announced: the first one of a burst starts the quiet time, the others are
    // absorbed by it.
    static void announce(const std::shared_ptr<Run>& run) {
        if (!run->live.load() || run->settling.load()) return;
        run->settling = true;
        // The periodic read is dropped while a burst settles, and the settle timer arms it again
        // after its own read. Later events do not extend the wait: with a debounce of 2000 ms,
        // events at 0, 500 and 1900 ms give one read at about 2000 ms.
        if (run->period_timer != 0) run->loop->cancel(run->period_timer);
        run->period_timer = 0;
        run->settle_timer = run->loop->schedule(to_nanos(run->options.debounce), [run] {
            run->settle_timer = 0;
            run->settling = false;
            if (!run->live.load()) return;
            reread(run, true);
            arm_period(run);
        });
    }

    static void reread(const std::shared_ptr<Run>& run, bool from_event) {
        std::vector<std::string> current = run->read_set();
        if (current == run->last) {
            if (from_event)
                VELL_LOG(DEBUG, kModule, "Network event with no effective address change; ignored");
            return;
        }
        VELL_LOG(INFO, kModule,
                 "Local address set changed (" + std::to_string(run->last.size()) + " -> " +
                     std::to_string(current.size()) + ")");
        // Stored before the callback, which is handed this new set; the next read compares with it
        // too.
        run->last = std::move(current);
        std::lock_guard lock(run->callback_mutex);
        // A stop under way gets no late callback.
        if (run->callback && run->live.load()) run->callback(run->last);
    }

    // On the loop: forget the socket and the timers.
    static void retire(const std::shared_ptr<Run>& run) {
        if (run->netlink_fd >= 0) run->loop->unwatch(run->netlink_fd);
        if (run->period_timer != 0) run->loop->cancel(run->period_timer);
        if (run->settle_timer != 0) run->loop->cancel(run->settle_timer);
        run->period_timer = run->settle_timer = 0;
        run->settling = false;
    }
};

NetworkMonitor::NetworkMonitor() : NetworkMonitor(Options{}) {}

NetworkMonitor::NetworkMonitor(Options options) : options_(std::move(options)) {}

NetworkMonitor::NetworkMonitor(Options options, EventLoop& loop)
    : options_(std::move(options)), loop_(&loop) {}

NetworkMonitor::~NetworkMonitor() {
    stop();
}

bool NetworkMonitor::start(Callback callback) {
    if (run_) return run_->netlink_fd >= 0;
    if (loop_ == nullptr) {
        own_loop_ = std::make_unique<LoopThread>("vell-netmon");
        loop_ = own_loop_.get();
    }
    auto run = std::make_shared<Run>();
    run->loop = loop_;
    run->options = options_;
    run->callback = std::move(callback);
    // Read on the caller's thread before anything is posted, so the loop finds a set to compare
    // with and its first read reports only what changed since.
    run->last = run->read_set();
    if (options_.use_routing_socket) run->netlink_fd = open_change_socket();
    const bool event_driven = run->netlink_fd >= 0;
    run->period = to_nanos(event_driven ? options_.event_driven_period : options_.polling_period);
    VELL_LOG(INFO, kModule,
             std::string("Network monitor started (") +
                 (event_driven ? "event-driven" : "polling") + ", " +
                 std::to_string(run->last.size()) + " local address(es))");
    if (own_loop_) own_loop_->start();
    loop_->post([run] {
        // Stop may come before this task has run; then nothing is watched or armed.
        if (!run->live.load()) return;
        if (run->netlink_fd >= 0) {
            const int fd = run->netlink_fd;
            // The socket is the run's: a read after stop finds the run retired.
            if (!run->loop->watch(fd, [run, fd] {
                    if (read_changes(fd)) Run::announce(run);
                }))
                VELL_LOG(WARN, kModule,
                         "Could not watch the netlink socket; re-reading periodically");
        }
        Run::arm_period(run);
    });
    run_ = std::move(run);
    return event_driven;
}

void NetworkMonitor::stop() {
    if (!run_) return;
    // Taking run_ makes running() false at once. The posted cleanup holds its own reference, so
    // the socket is unwatched before the Run's destructor can close it.
    std::shared_ptr<Run> run = std::move(run_);
    {
        std::lock_guard lock(run->callback_mutex);
        run->live = false;
    }
    run->settling = false;
    // The loop forgets the socket and the timers; the socket closes with the last reference.
    loop_->post([run] { Run::retire(run); });
    // The own loop runs the cleanup posted above before its thread is joined; a given loop runs it
    // in its own time, possibly after this function has returned.
    if (own_loop_) own_loop_->stop();
    VELL_LOG(INFO, kModule, "Network monitor stopped");
}

void NetworkMonitor::check_now() {
    if (!run_) return;
    std::shared_ptr<Run> run = run_;
    // Posted because the timers belong to the loop; a call made while a burst settles is absorbed
    // like any other event.
    loop_->post([run] { Run::announce(run); });
}

bool NetworkMonitor::settling() const {
    return run_ && run_->settling.load();
}

}  // namespace libvell
