#include "p2p/dht/dht_runner.h"

#include "p2p/base/logger.h"
#include "p2p/dht/engine.h"
#include "p2p/dht/udp_transport.h"

namespace libvell::dht {

DhtRunner::DhtRunner(Engine& node, UdpTransport& transport)
    : DhtRunner(Entries{[&node](const std::vector<uint8_t>& bytes, const Address& from,
                                SteadyTime now) { node.on_datagram(bytes, from, now); },
                        [&node](SteadyTime now) { node.tick(now); }},
                transport) {}

DhtRunner::DhtRunner(Entries entries, UdpTransport& transport)
    : engine_(std::move(entries)), transport_(transport) {}

DhtRunner::~DhtRunner() {
    stop();
}

void DhtRunner::start(std::function<void()> on_start) {
    if (running_.exchange(true)) return;
    // A loop that was stopped from its own thread has ended or is ending its last pass.
    if (thread_.joinable()) {
        if (on_loop_thread()) {  // a thread cannot replace itself
            running_.store(false);
            return;
        }
        thread_.join();
    }
    thread_ = std::thread([this, on_start = std::move(on_start)] {
        loop_id_.store(std::this_thread::get_id());
        if (on_start) on_start();
        loop();
    });
}

void DhtRunner::stop() {
    bool was_running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        was_running = running_.exchange(false);
    }
    if (was_running) wake_.wake();
    if (on_loop_thread()) {
        // Joining here would wait for this very thread. The loop ends after this pass; the next
        // stop, start or the destructor on another thread joins it.
        if (was_running)
            VELL_LOG(ERROR, "dht", "runner stopped from its own loop thread: joined later");
        return;
    }
    if (thread_.joinable()) thread_.join();
}

bool DhtRunner::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_.load()) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.wake();
    return true;
}

void DhtRunner::set_periodic(std::chrono::milliseconds interval, std::function<void()> callback) {
    periodic_interval_ = interval;
    periodic_ = std::move(callback);
}

void DhtRunner::loop() {
    SteadyTime last_tick = std::chrono::steady_clock::now();
    SteadyTime last_periodic = last_tick;
    while (running_.load()) {
        Address sender;
        auto datagram = transport_.recv(kReceiveWaitMs, sender, wake_.fd());
        const SteadyTime now = std::chrono::steady_clock::now();
        // A wake byte only means "look again", and every pass looks at the task queue. So the
        // wake socket is drained only by a pass that got no datagram: under load that saves a
        // read per datagram, and a byte left behind just makes the next wait return at once.
        if (datagram)
            engine_.on_datagram(*datagram, sender, now);
        else
            wake_.drain();
        drain_tasks();
        if (now - last_tick >= kTickEvery) {
            engine_.tick(now);
            last_tick = now;
        }
        if (periodic_ && periodic_interval_.count() > 0 &&
            now - last_periodic >= periodic_interval_) {
            periodic_();
            last_periodic = now;
        }
    }
}

void DhtRunner::drain_tasks() {
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(tasks_);
    }
    for (auto& task : taken) task();
}

}  // namespace libvell::dht
