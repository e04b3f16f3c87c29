#pragma once

// The driver of one DHT engine on an event loop, which watches the engine's socket: a node's
// reactor, or a loop thread of the runner's own. Each pass reads the datagrams waiting and hands
// them to the engine, runs the tasks posted since the last pass in posting order, ticks the engine
// once a second and calls the periodic callback when its interval has passed. Every call into the
// engine happens on the loop, with the time (the loop's clock) read once per pass.
//
// post, stop and the destructor may be called from any thread; set_periodic belongs before
// start. The engine, the transport and a given loop must outlive the runner, and a given loop
// must run while the runner stops.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/event_loop.h"
#include "p2p/dht/routing_table.h"

namespace libvell {
class LoopThread;
}

namespace libvell::dht {

class Engine;
class UdpTransport;

class DhtRunner {
  public:
    static constexpr Nanos kTickEvery = from_seconds(1);
    // Datagrams read in one pass at most; more wait for the next, which follows at once.
    static constexpr int kReadBudget = 64;

    // What the loop drives. The engine's own entry points in production; tests give their own.
    struct Entries {
        std::function<void(const std::vector<uint8_t>&, const Address&, Nanos)> on_datagram;
        std::function<void(Nanos)> tick;
    };

    // On a loop thread of the runner's own.
    DhtRunner(Engine& node, UdpTransport& transport);
    DhtRunner(Entries entries, UdpTransport& transport);
    // On `loop`.
    DhtRunner(Engine& node, UdpTransport& transport, EventLoop& loop);
    DhtRunner(Entries entries, UdpTransport& transport, EventLoop& loop);
    ~DhtRunner();
    DhtRunner(const DhtRunner&) = delete;
    DhtRunner& operator=(const DhtRunner&) = delete;

    // Starts driving the engine; on_start runs on the loop first. A second start while running
    // does nothing (its on_start never runs); after stop the runner may start again.
    void start(std::function<void()> on_start = {});
    // Ends the driving after the pass under way; when it returns, the engine is not called
    // again. On a loop thread of the runner's own, a stop from that thread cannot join it: the
    // loop ends its part at once, and the next stop, start or the destructor on another thread
    // joins the thread.
    void stop();
    // Queues a task for the loop; false (the task dropped unrun) while the runner is not
    // running.
    bool post(std::function<void()> task);
    // Replaces the periodic callback; an interval of 0 turns it off. Before start only.
    void set_periodic(Nanos interval, std::function<void()> callback);

    bool running() const { return running_.load(); }
    bool on_loop_thread() const;

    struct Run;  // one start's state, shared with the loop's tasks and timers

  private:
    Entries engine_;
    UdpTransport& transport_;
    std::unique_ptr<LoopThread> own_loop_;
    EventLoop* loop_;
    std::mutex mutex_;  // run_ against post
    std::shared_ptr<Run> run_;
    std::atomic<bool> running_{false};
    Nanos periodic_interval_ = 0;
    std::function<void()> periodic_;
};

}  // namespace libvell::dht
