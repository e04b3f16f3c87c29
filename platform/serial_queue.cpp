/*
 * Runs queued tasks one at a time, in order, on one thread owned by the object; the task list and
 * the ending flag are shared under a mutex.
 */
#include "platform/serial_queue.h"

#include <pthread.h>

#include <future>

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

// Waits for a marker queued behind the earlier tasks; called from a task, it would wait for itself
// for ever.
void SerialQueue::drain() {
    std::promise<void> done;
    async([&done] { done.set_value(); });
    done.get_future().wait();
}

void SerialQueue::run() {
    // Thread names are limited to 15 characters: keep the end, which names the source.
    const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        // Ending counts only once the list is empty, so tasks already queued still run.
        if (tasks_.empty()) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked so that a task may queue another.
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace platform
