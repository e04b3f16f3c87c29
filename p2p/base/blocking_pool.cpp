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
    std::deque<Task> dropped;  // destroyed outside the lock, after the joins
    {
        std::lock_guard lock(mutex_);
        if (!queue_) return;
        // Take the waiting jobs before anyone can see stopping(): a worker that finishes its job
        // after that must find the queue already empty. They are destroyed once the lock is
        // released, since a job's captures may take locks of their own (or submit, refused now).
        dropped = queue_->cancel_and_take();
        stopping_ = true;
        queue_.reset();
        workers.swap(workers_);
    }
    std::deque<std::function<void()>> dropped_network = drop_network_jobs();
    std::deque<std::function<void()>> dropped_bulk = drop_bulk_jobs();
    for (std::thread& t : workers) t.join();
    idle_ = 0;
}

std::deque<std::function<void()>> BlockingPool::drop_network_jobs() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(network_mutex_);
    ++network_generation_;
    network_running_ = 0;
    dropped.swap(network_waiting_);
    return dropped;
}

bool BlockingPool::submit_network(std::function<void()> job) {
    uint64_t generation;
    {
        std::lock_guard lock(network_mutex_);
        if (stopping_.load()) return false;
        if (network_running_ >= network_threads()) {
            if (network_waiting_.size() >= max_queued_) return false;
            network_waiting_.push_back(std::move(job));
            return true;
        }
        ++network_running_;
        generation = network_generation_;
    }
    if (submit([this, generation, job = std::move(job)]() mutable {
            run_network(generation, std::move(job));
        }))
        return true;
    std::lock_guard lock(network_mutex_);
    if (generation == network_generation_) --network_running_;
    return false;
}

// The turn stays with this worker while network jobs wait, so none of them is ever queued behind
// short work twice.
void BlockingPool::run_network(uint64_t generation, std::function<void()> job) {
    for (;;) {
        job();
        job = nullptr;  // its captures go before the lock is taken
        std::lock_guard lock(network_mutex_);
        if (generation != network_generation_) return;
        if (network_waiting_.empty() || stopping_.load()) {
            --network_running_;
            return;
        }
        job = std::move(network_waiting_.front());
        network_waiting_.pop_front();
    }
}

std::deque<std::function<void()>> BlockingPool::drop_bulk_jobs() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(bulk_mutex_);
    ++bulk_generation_;
    bulk_running_ = 0;
    dropped.swap(bulk_waiting_);
    return dropped;
}

bool BlockingPool::submit_bulk(std::function<void()> job) {
    uint64_t generation;
    {
        std::lock_guard lock(bulk_mutex_);
        if (stopping_.load()) return false;
        if (bulk_running_ >= bulk_threads()) {
            bulk_waiting_.push_back(std::move(job));
            return true;
        }
        ++bulk_running_;
        generation = bulk_generation_;
    }
    return queue_bulk(generation, std::move(job));
}

// Queues a slice that holds one of the lane's turns; the turn is given back when it cannot be.
bool BlockingPool::queue_bulk(uint64_t generation, std::function<void()> job) {
    // Past the queue's cap: the lane holds at most bulk_threads() places in it.
    if (enqueue(Task{std::move(job), true, generation}, false)) return true;
    std::lock_guard lock(bulk_mutex_);
    if (generation == bulk_generation_) --bulk_running_;
    return false;
}

// Unlike a network job's, the turn goes through the back of the queue: what was queued while
// the slice ran comes first.
void BlockingPool::bulk_done(uint64_t generation) {
    std::function<void()> next;
    {
        std::lock_guard lock(bulk_mutex_);
        if (generation != bulk_generation_) return;
        if (bulk_waiting_.empty() || stopping_.load()) {
            --bulk_running_;
            return;
        }
        next = std::move(bulk_waiting_.front());
        bulk_waiting_.pop_front();
    }
    // Refused only by a stop, which drops it.
    (void)queue_bulk(generation, std::move(next));
}

bool BlockingPool::submit(std::function<void()> job) {
    return enqueue(Task{std::move(job)}, true);
}

bool BlockingPool::enqueue(Task task, bool capped) {
    std::lock_guard lock(mutex_);
    if (!queue_ || (capped && waiting_.load() >= max_queued_)) return false;
    ++waiting_;
    queue_->push(std::move(task));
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
        std::optional<Task> task = queue->pop();
        --idle_;
        if (!task) return;
        --waiting_;
        task->job();
        if (!task->bulk) continue;
        task->job = nullptr;  // its captures go before the lane's lock is taken
        bulk_done(task->generation);
    }
}

}  // namespace libvell
