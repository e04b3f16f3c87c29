#pragma once

// The I/O thread of one DHT engine. Each pass of its loop waits at most 100 ms for a datagram on
// the engine's transport (or a wake-up), hands the datagram to the engine, runs the tasks posted
// since the last pass in posting order, ticks the engine once a second and calls the periodic
// callback when its interval has passed. Every call into the engine happens on this thread, with
// the time read once per pass.
//
// post, stop and the destructor may be called from any thread; set_periodic belongs before
// start. The engine and the transport must outlive the runner.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/wake_socket.h"
#include "p2p/dht/routing_table.h"

namespace libvell::dht {

class Engine;
class UdpTransport;

class DhtRunner {
  public:
    static constexpr int kReceiveWaitMs = 100;
    static constexpr std::chrono::seconds kTickEvery{1};

    // What the loop drives. The engine's own entry points in production; tests give their own.
    struct Entries {
        std::function<void(const std::vector<uint8_t>&, const Address&, SteadyTime)> on_datagram;
        std::function<void(SteadyTime)> tick;
    };

    DhtRunner(Engine& node, UdpTransport& transport);
    DhtRunner(Entries entries, UdpTransport& transport);
    ~DhtRunner();
    DhtRunner(const DhtRunner&) = delete;
    DhtRunner& operator=(const DhtRunner&) = delete;

    // Starts the loop thread, which runs on_start first. A second start while running does
    // nothing (its on_start never runs); after stop the runner may start again.
    void start(std::function<void()> on_start = {});
    // Ends the loop after the pass it is in and joins the thread. Called on the loop thread
    // itself it cannot join: the loop still ends after the current pass, and the next stop,
    // start or the destructor called on another thread joins it.
    void stop();
    // Queues a task for the loop thread and wakes it; false (the task dropped unrun) while the
    // runner is not running.
    bool post(std::function<void()> task);
    // Replaces the periodic callback; an interval of 0 turns it off. Before start only.
    void set_periodic(std::chrono::milliseconds interval, std::function<void()> callback);

    bool running() const { return running_.load(); }
    bool on_loop_thread() const { return std::this_thread::get_id() == loop_id_.load(); }

  private:
    void loop();
    void drain_tasks();

    Entries engine_;
    UdpTransport& transport_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> loop_id_{};
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    WakeSocket wake_;
    std::chrono::milliseconds periodic_interval_{0};
    std::function<void()> periodic_;
};

}  // namespace libvell::dht
