#include "p2p/dht/dht_runner.h"

#include <poll.h>

#include <future>

#include "p2p/base/logger.h"
#include "p2p/base/loop_thread.h"
#include "p2p/dht/engine.h"
#include "p2p/dht/udp_transport.h"

namespace libvell::dht {

namespace {

DhtRunner::Entries entries_of(Engine& node) {
    return {[&node](const std::vector<uint8_t>& bytes, const Address& from, Nanos now) {
                node.on_datagram(bytes, from, now);
            },
            [&node](Nanos now) { node.tick(now); }};
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

// `live` and the task list are shared with the runner's callers; the rest belongs to the loop.
struct DhtRunner::Run {
    EventLoop* loop = nullptr;
    DhtRunner::Entries* engine = nullptr;  // only called while live
    UdpTransport* transport = nullptr;
    int fd = -1;
    Nanos periodic_interval = 0;
    std::function<void()> periodic;

    std::atomic<bool> live{true};
    std::mutex task_mutex;
    std::vector<std::function<void()>> tasks;

    Nanos last_tick = 0;
    Nanos last_periodic = 0;
    uint64_t timer = 0;
    // The socket was reported readable, or a read stopped at its budget: datagrams may wait. A
    // pass for posted tasks alone reads nothing.
    bool backlog = false;

    static void pass(const std::shared_ptr<Run>& run) {
        if (!run->live.load()) return;
        const Nanos now = run->loop->now();
        bool more = false;
        if (run->backlog) {
            int read = 0;
            for (;;) {
                if (read == kReadBudget) {
                    more = true;
                    break;
                }
                Address sender;
                // The socket does not block: none is an empty or refused datagram, or nothing.
                auto datagram = run->transport->recv(-1, sender, -1);
                ++read;
                if (datagram) {
                    run->engine->on_datagram(*datagram, sender, now);
                    if (!run->live.load()) return;
                } else if (!readable(run->fd)) {
                    break;
                }
            }
            run->backlog = more;
        }
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard lock(run->task_mutex);
            taken.swap(run->tasks);
        }
        for (auto& task : taken) {
            if (!run->live.load()) return;
            task();
        }
        if (!run->live.load()) return;
        if (now - run->last_tick >= kTickEvery) {
            run->engine->tick(now);
            run->last_tick = now;
        }
        if (run->periodic && run->periodic_interval > 0 &&
            now - run->last_periodic >= run->periodic_interval) {
            run->periodic();
            run->last_periodic = now;
        }
        if (!run->live.load()) return;
        if (more) run->loop->post([run] { pass(run); });
        arm(run, now);
    }

    // The next pass when nothing arrives: the tick's or the periodic callback's time.
    static void arm(const std::shared_ptr<Run>& run, Nanos now) {
        if (run->timer != 0) run->loop->cancel(run->timer);
        Nanos due = run->last_tick + kTickEvery;
        if (run->periodic && run->periodic_interval > 0)
            due = std::min(due, run->last_periodic + run->periodic_interval);
        run->timer = run->loop->schedule(due - now, [run] {
            run->timer = 0;
            run->backlog = true;  // also catches what a missed report would have left waiting
            pass(run);
        });
    }

    // On the loop: forget the socket and the timer.
    static void retire(const std::shared_ptr<Run>& run) {
        run->loop->unwatch(run->fd);
        if (run->timer != 0) run->loop->cancel(run->timer);
        run->timer = 0;
    }
};

DhtRunner::DhtRunner(Engine& node, UdpTransport& transport)
    : DhtRunner(entries_of(node), transport) {}

DhtRunner::DhtRunner(Entries entries, UdpTransport& transport)
    : engine_(std::move(entries)),
      transport_(transport),
      own_loop_(std::make_unique<LoopThread>("vell-dht")),
      loop_(own_loop_.get()) {}

DhtRunner::DhtRunner(Engine& node, UdpTransport& transport, EventLoop& loop)
    : DhtRunner(entries_of(node), transport, loop) {}

DhtRunner::DhtRunner(Entries entries, UdpTransport& transport, EventLoop& loop)
    : engine_(std::move(entries)), transport_(transport), loop_(&loop) {}

DhtRunner::~DhtRunner() {
    stop();
    if (own_loop_ && !own_loop_->on_loop_thread()) own_loop_->stop();
}

bool DhtRunner::on_loop_thread() const {
    return loop_->on_loop_thread();
}

void DhtRunner::start(std::function<void()> on_start) {
    std::lock_guard lock(mutex_);
    if (running_.load()) return;
    if (own_loop_) {
        if (own_loop_->on_loop_thread()) return;  // a thread cannot replace itself
        own_loop_->stop();                        // joins a loop stopped from its own thread
        own_loop_->start();
    }
    auto run = std::make_shared<Run>();
    run->loop = loop_;
    run->engine = &engine_;
    run->transport = &transport_;
    run->fd = transport_.fd();
    run->periodic_interval = periodic_interval_;
    run->periodic = periodic_;
    running_ = true;
    run_ = run;
    loop_->post([run, on_start = std::move(on_start)] {
        if (!run->live.load()) return;
        if (on_start) on_start();
        const Nanos now = run->loop->now();
        run->last_tick = run->last_periodic = now;
        if (!run->loop->watch(run->fd, [run] {
                run->backlog = true;
                Run::pass(run);
            }))
            VELL_LOG(ERROR, "dht", "runner could not watch its socket");
        Run::arm(run, now);
    });
}

void DhtRunner::stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        if (!running_.exchange(false)) return;
        run = std::move(run_);
        run->live = false;
    }
    if (loop_->on_loop_thread()) {
        Run::retire(run);
        // A thread of the runner's own cannot join itself; the next stop, start or the destructor
        // on another thread joins it.
        if (own_loop_)
            VELL_LOG(ERROR, "dht", "runner stopped from its own loop thread: joined later");
        return;
    }
    // The pass under way ends first; then the loop forgets the socket and the timer.
    std::promise<void> retired;
    loop_->post([run, &retired] {
        Run::retire(run);
        retired.set_value();
    });
    retired.get_future().wait();
    if (own_loop_) own_loop_->stop();
}

bool DhtRunner::post(std::function<void()> task) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        if (!running_.load()) return false;
        run = run_;
        std::lock_guard tasks(run->task_mutex);
        run->tasks.push_back(std::move(task));
    }
    loop_->post([run] { Run::pass(run); });
    return true;
}

void DhtRunner::set_periodic(Nanos interval, std::function<void()> callback) {
    periodic_interval_ = interval;
    periodic_ = std::move(callback);
}

}  // namespace libvell::dht
