/*
 * Runs saves on one worker thread, fed through a single waiting slot. request() fills the slot and
 * wakes run(), which empties it, runs the save unlocked and then signals flush(). One mutex guards
 * the slot and both flags.
 */
#include "platform/files/save_queue.h"

#include <pthread.h>

#include <utility>

namespace platform {

SaveQueue::SaveQueue(std::string label, std::string what)
    : label_(std::move(label)), what_(std::move(what)) {}

SaveQueue::~SaveQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();  // after the save still waiting, if there is one
}

void SaveQueue::request(std::function<void()> save) {
    std::function<void()> replaced;  // destroyed outside the lock: it may hold a large state
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(waiting_, std::move(save));
        if (!what_.empty() && !pending_) pending_ = std::make_unique<EndOfRun::Pending>(what_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void SaveQueue::flush() {
    std::unique_lock lock(mutex_);
    // An empty slot alone is not enough: run() empties it before the save has run.
    idle_.wait(lock, [this] { return !waiting_ && !running_; });
}

bool SaveQueue::busy() const {
    std::lock_guard lock(mutex_);
    return waiting_ || running_;
}

void SaveQueue::run() {
    (void)::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return waiting_ || stopping_; });
        if (!waiting_) return;  // stopping, nothing left to save
        std::function<void()> save = std::exchange(waiting_, nullptr);
        running_ = true;
        lock.unlock();
        save();
        // Destroyed while unlocked, and before running_ clears, so the save's captures are gone by
        // the time flush() returns.
        save = nullptr;
        lock.lock();
        running_ = false;
        // A save asked for meanwhile keeps the same entry, so it does not lapse between the two.
        if (!waiting_) pending_.reset();
        idle_.notify_all();
    }
}

}  // namespace platform
