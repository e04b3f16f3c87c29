#include "p2p/base/network_monitor.h"

#include <algorithm>
#include <utility>

#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"

namespace libvell {
namespace {

constexpr char kModule[] = "netmon";

}  // namespace

NetworkMonitor::NetworkMonitor() : NetworkMonitor(Options{}) {}

NetworkMonitor::NetworkMonitor(Options options) : options_(std::move(options)) {}

NetworkMonitor::~NetworkMonitor() {
    stop();
}

std::vector<std::string> NetworkMonitor::read_address_set() const {
    std::vector<std::string> set = options_.address_source
                                       ? options_.address_source()
                                       : network_utils::get_local_interface_addresses();
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

bool NetworkMonitor::start(Callback callback) {
    if (running_.exchange(true)) return event_driven_.load();
    callback_ = std::move(callback);
    backend_.reset();
    last_addresses_ = read_address_set();
    const bool event_driven = options_.use_routing_socket && backend_start();
    event_driven_.store(event_driven);
    VELL_LOG(INFO, kModule,
             std::string("Network monitor started (") +
                 (event_driven ? "event-driven" : "polling") + ", " +
                 std::to_string(last_addresses_.size()) + " local address(es))");
    worker_ = std::thread(&NetworkMonitor::worker_loop, this,
                          event_driven ? options_.event_driven_period : options_.polling_period);
    return event_driven;
}

void NetworkMonitor::stop() {
    if (!running_.exchange(false)) return;
    {
        // A worker between its test of running_ and its wait must not miss the change.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    cv_.notify_all();
    backend_stop();
    if (worker_.joinable()) worker_.join();
    backend_.reset();
    event_driven_.store(false);
    VELL_LOG(INFO, kModule, "Network monitor stopped");
}

void NetworkMonitor::check_now() {
    if (!running_.load()) return;
    mark_event_pending();
}

void NetworkMonitor::mark_event_pending() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        event_pending_ = true;
    }
    cv_.notify_all();
}

void NetworkMonitor::worker_loop(std::chrono::milliseconds period) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_.load()) {
        // Sleep one period, or until a change is announced or stop is asked.
        cv_.wait_until(lock, Clock::now() + period,
                       [this] { return !running_.load() || event_pending_; });
        if (!running_.load()) break;
        const bool from_event = event_pending_;
        if (from_event) {
            // Let the burst settle: further messages within the quiet time are absorbed.
            event_pending_ = false;
            settling_ = true;
            cv_.wait_until(lock, Clock::now() + options_.debounce,
                           [this] { return !running_.load(); });
            settling_ = false;
            if (!running_.load()) break;
            event_pending_ = false;
        }
        lock.unlock();
        std::vector<std::string> current = read_address_set();
        if (current == last_addresses_) {
            if (from_event)
                VELL_LOG(DEBUG, kModule, "Network event with no effective address change; ignored");
        } else {
            VELL_LOG(INFO, kModule,
                     "Local address set changed (" + std::to_string(last_addresses_.size()) +
                         " -> " + std::to_string(current.size()) + ")");
            last_addresses_ = std::move(current);
            // A stop under way gets no late callback.
            if (callback_ && running_.load()) callback_(last_addresses_);
        }
        lock.lock();
    }
}

}  // namespace libvell
