#pragma once

// The node's one place for work that blocks: HTTP to a gateway, STUN round trips, name
// resolution. The reactors never wait on such calls; a service hands them here and posts the
// result back to its reactor. At most max_threads workers (named "vell-blocking") are started,
// one at a time as work finds none idle, and kept until stop; at most max_queued jobs wait.
//
// Threads: submit, stopping and the counters from any thread, jobs included. start and stop
// belong to the owner's thread and never to a job (stop joins the workers). When stop returns,
// no job runs and none that was waiting ever will: waiting jobs are dropped unrun (their captures
// destroyed), jobs under way finish first. A long job polls stopping() to end early.
//
// Work that may wait on the network (a gateway's HTTP, STUN, name resolution) goes through
// submit_network: at most network_threads() such jobs hold a worker at once, the rest wait their
// turn in order, so a gateway or a server that never answers cannot take every worker from the
// work that only waits on the disk.
//
// Work that streams data through the disk and the hash (a file transfer's reading, writing and
// hashing) goes through submit_bulk, cut by its owner into slices that each end soon (a few
// milliseconds), and never waits for the network. At most bulk_threads() such slices are in the
// queue or on a worker at once, one fewer than the workers (on a pool of two or more), so slices
// stalled on a disk leave a worker to saves and look-ups. The rest wait their turn in order in
// the lane, and a finished slice passes its turn on through the back of the queue: a save or a
// look-up queued meanwhile waits for no more than the slices already queued, never for a whole
// transfer (on a one-worker pool, the one turn yields to what was queued after each slice). The
// lane's own waiting list has no cap and takes no place in the queue: its owners bound how many
// slices they keep waiting (a transfer a few at most).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/base/work_queue.h"

namespace libvell {

class BlockingPool {
  public:
    static constexpr size_t kDefaultThreads = 2;
    static constexpr size_t kDefaultQueued = 256;

    explicit BlockingPool(size_t max_threads = kDefaultThreads, size_t max_queued = kDefaultQueued);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Takes work again after a stop; a new pool takes work from the start.
    void start();
    void stop();

    // Queues a job; false, and the job dropped unrun, when the pool is stopped or full.
    [[nodiscard]] bool submit(std::function<void()> job);
    // As submit, for work that may wait on the network: it runs when fewer than
    // network_threads() such jobs hold a worker, else after those before it.
    [[nodiscard]] bool submit_network(std::function<void()> job);
    // As submit, for a bounded slice of streaming work: it runs when fewer than bulk_threads()
    // such slices hold a worker, else after those before it.
    [[nodiscard]] bool submit_bulk(std::function<void()> job);
    // True from the moment stop begins until the next start.
    bool stopping() const { return stopping_.load(); }

    size_t max_threads() const { return max_threads_; }
    // Half the workers, at least one.
    size_t network_threads() const { return std::max<size_t>(max_threads_ / 2, 1); }
    // One fewer than the workers, at least one.
    size_t bulk_threads() const { return std::max<size_t>(max_threads_ - 1, 1); }
    // Workers started since the last start.
    size_t thread_count() const;

  private:
    // A job as queued; a bulk slice carries its lane's generation (not wrapped: a slice's
    // hand-over allocates nothing beyond its own job).
    struct Task {
        std::function<void()> job;
        bool bulk = false;
        uint64_t generation = 0;
    };
    using Queue = WorkQueue<Task>;
    void work(std::shared_ptr<Queue> queue);
    // Queues a task, within max_queued_ when `capped`.
    bool enqueue(Task task, bool capped);
    // Runs network jobs on one worker while some wait; `generation` tells a stop since.
    void run_network(uint64_t generation, std::function<void()> job);
    // Forgets the network jobs that wait; returns them to be destroyed outside the lock.
    std::deque<std::function<void()>> drop_network_jobs();
    // After a bulk slice: queues the next one waiting; `generation` tells a stop since.
    void bulk_done(uint64_t generation);
    bool queue_bulk(uint64_t generation, std::function<void()> job);
    std::deque<std::function<void()>> drop_bulk_jobs();

    const size_t max_threads_;
    const size_t max_queued_;
    mutable std::mutex mutex_;  // the queue pointer and the workers
    std::shared_ptr<Queue> queue_;
    std::vector<std::thread> workers_;
    std::atomic<size_t> idle_{0};
    std::atomic<size_t> waiting_{0};
    std::atomic<bool> stopping_{false};

    std::mutex network_mutex_;  // the network jobs' turns
    std::deque<std::function<void()>> network_waiting_;
    size_t network_running_ = 0;
    uint64_t network_generation_ = 0;  // one more at every stop

    std::mutex bulk_mutex_;  // the bulk slices' turns
    std::deque<std::function<void()>> bulk_waiting_;
    size_t bulk_running_ = 0;
    uint64_t bulk_generation_ = 0;  // one more at every stop
};

}  // namespace libvell
