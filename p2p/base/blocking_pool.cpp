#include "p2p/base/blocking_pool.h"

#include <algorithm>

#include "p2p/base/thread_name.h"

namespace libvell {

BlockingPool::BlockingPool(size_t max_threads, size_t max_queued)
    : max_threads_(std::max<size_t>(max_threads, 1)),
      max_queued_(std::max<size_t>(max_queued, 1)),
      queue_(std::make_shared<Queue>()) {}

BlockingPool::~BlockingPool() {
    stop();
}

void BlockingPool::start() {
    std::lock_guard lock(mutex_);
    if (queue_) return;
    queue_ = std::make_shared<Queue>();
    waiting_ = 0;
    stopping_ = false;
}

void BlockingPool::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        if (!queue_) return;
        // Drop the waiting jobs before anyone can see stopping(): a worker that finishes its job
        // after that must find the queue already empty.
        queue_->cancel();
        stopping_ = true;
        queue_.reset();
        workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    idle_ = 0;
}

bool BlockingPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!queue_ || waiting_.load() >= max_queued_) return false;
    ++waiting_;
    queue_->push(std::move(job));
    // A worker that is idle takes it; otherwise one more, up to the bound.
    if (idle_.load() < waiting_.load() && workers_.size() < max_threads_)
        workers_.emplace_back(&BlockingPool::work, this, queue_);
    return true;
}

size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void BlockingPool::work(std::shared_ptr<Queue> queue) {
    name_this_thread("vell-blocking");
    for (;;) {
        ++idle_;
        std::optional<std::function<void()>> job = queue->pop();
        --idle_;
        if (!job) return;
        --waiting_;
        (*job)();
    }
}

}  // namespace libvell
