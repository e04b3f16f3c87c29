/*
 * Runs one thread that multiplexes readable descriptors, timers and tasks posted from other
 * threads. Each round of run() waits in the poller until a descriptor is ready or the next timer
 * is due, then calls the descriptor callbacks, the posted tasks and the due timers, in that order.
 * post() locks the task list and wakes the wait through an eventfd. The timer and watch tables
 * have no lock, so once the loop runs, change them only from its own thread.
 */
#include "p2p/base/loop_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "p2p/base/thread_name.h"

namespace libvell {

namespace {

// The longest wait without a timer: the loop looks at its flag at least this often.
constexpr int kMaxWaitMs = 1000;

}  // namespace

LoopThread::LoopThread(std::string name, Clock clock)
    : name_(std::move(name)), clock_(std::move(clock)), poller_(IOPoller::create()) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ >= 0) (void)poller_->add(wake_fd_, kPollRead);
}

// The thread must be joined before the eventfd closes, since run() still polls and reads it.
LoopThread::~LoopThread() {
    stop();
    if (wake_fd_ >= 0) {
        poller_->remove(wake_fd_);
        ::close(wake_fd_);
    }
}

bool LoopThread::start() {
    // The flag is set before the thread exists because run() leaves its loop as soon as it reads
    // false.
    if (running_.exchange(true)) return true;
    thread_ = std::thread(&LoopThread::run, this);
    return true;
}

// Only the call that flips the flag wakes and joins. Call it from another thread, as a thread
// cannot join itself.
void LoopThread::stop() {
    if (!running_.exchange(false)) return;
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

void LoopThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(task_mutex_);
        tasks_.push_back(std::move(task));
    }
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
}

bool LoopThread::on_loop_thread() const {
    return loop_id_.load() == std::this_thread::get_id();
}

uint64_t LoopThread::schedule(Nanos delay, std::function<void()> fn) {
    const uint64_t id = ++next_timer_;
    const Nanos deadline = now() + std::max<Nanos>(delay, 0);
    // The id in the key keeps timers with equal deadlines apart and fires them in scheduling
    // order.
    timers_.emplace(std::make_pair(deadline, id), std::move(fn));
    timer_deadlines_.emplace(id, deadline);
    return id;
}

// An id that has fired or is unknown is ignored.
void LoopThread::cancel(uint64_t timer_id) {
    auto it = timer_deadlines_.find(timer_id);
    if (it == timer_deadlines_.end()) return;
    timers_.erase(std::make_pair(it->second, timer_id));
    timer_deadlines_.erase(it);
}

bool LoopThread::watch(int fd, std::function<void()> on_readable) {
    if (fd < 0 || !poller_->add(fd, kPollRead)) return false;
    watched_[fd] = std::move(on_readable);
    return true;
}

void LoopThread::unwatch(int fd) {
    if (watched_.erase(fd) > 0) poller_->remove(fd);
}

int LoopThread::wait_ms() const {
    if (timers_.empty()) return kMaxWaitMs;
    const Nanos wait = timers_.begin()->first.first - now();
    if (wait <= 0) return 0;
    // Rounds up: 1.2 ms waits 2, since waiting 1 would wake too early and spin on zero waits.
    return static_cast<int>(std::min<Nanos>((wait + kNanosPerMs - 1) / kNanosPerMs, kMaxWaitMs));
}

void LoopThread::run_tasks() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(task_mutex_);
        // Tasks run outside the lock, so they may call post() themselves; what they add runs in
        // the next batch.
        batch.swap(tasks_);
    }
    for (auto& task : batch) task();
}

void LoopThread::run_due_timers() {
    const Nanos at = now();
    while (!timers_.empty() && timers_.begin()->first.first <= at) {
        auto first = timers_.begin();
        // The timer is removed before its callback runs, which may then schedule or cancel freely.
        std::function<void()> fn = std::move(first->second);
        timer_deadlines_.erase(first->first.second);
        timers_.erase(first);
        fn();
    }
}

void LoopThread::run() {
    loop_id_ = std::this_thread::get_id();
    name_this_thread(name_.c_str());
    PollResult events[16];
    while (running_.load()) {
        const int n = poller_->wait(events, 16, wait_ms());
        for (int i = 0; i < n; ++i) {
            if (events[i].fd == wake_fd_) {
                // Reading resets the eventfd counter, so many wakes collapse into one.
                uint64_t count;
                (void)!::read(wake_fd_, &count, sizeof count);
                continue;
            }
            auto it = watched_.find(events[i].fd);
            // An earlier callback in this batch may have unwatched the descriptor.
            if (it == watched_.end()) continue;
            std::function<void()> on_readable = it->second;  // may unwatch itself
            on_readable();
        }
        run_tasks();
        run_due_timers();
    }
    // Tasks posted before the stop still run; pending timers are dropped uncalled.
    run_tasks();
    for (const auto& [fd, on_readable] : watched_) poller_->remove(fd);
    watched_.clear();
    timers_.clear();
    timer_deadlines_.clear();
    loop_id_ = std::thread::id();
}

}  // namespace libvell
