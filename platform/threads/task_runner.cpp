/*
 * Gives each job its own thread and keeps a record of it in jobs_, guarded by mutex_. A job only
 * marks its record finished; run(), waitIdle() and the destructor join the threads, with the lock
 * released.
 */
#include "platform/threads/task_runner.h"

#include <iterator>
#include <utility>

namespace platform {

TaskRunner::~TaskRunner() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A job needs mutex_ to report its end, so joining under the lock would deadlock. The loop
    // repeats because a job may have started another meanwhile.
    while (!jobs_.empty()) {
        std::list<Job> all;
        all.splice(all.end(), jobs_);
        lock.unlock();
        for (Job& job : all) job.thread.join();
        lock.lock();
    }
}

void TaskRunner::run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    joinFinished(lock);
    jobs_.emplace_back();
    auto slot = std::prev(jobs_.end());
    // The lock is held until the thread is stored, so finished cannot be set before there is a
    // thread to join.
    slot->thread = std::thread([this, slot, job = std::move(job)]() mutable {
        job();
        job = nullptr;  // what the job held is released before its end is reported
        std::lock_guard<std::mutex> guard(mutex_);
        slot->finished = true;
        idle_.notify_all();
    });
}

void TaskRunner::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] {
        for (const Job& job : jobs_)
            if (!job.finished) return false;
        return true;
    });
    joinFinished(lock);
}

void TaskRunner::joinFinished(std::unique_lock<std::mutex>& lock) {
    std::list<Job> done;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        auto next = std::next(it);
        if (it->finished) done.splice(done.end(), jobs_, it);
        it = next;
    }
    if (done.empty()) return;
    lock.unlock();
    for (Job& job : done) job.thread.join();
    lock.lock();
}

}  // namespace platform
