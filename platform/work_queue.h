#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// The hand-over between threads that queue work and a worker that takes it: items come out in
// the order they were pushed, pop() waits for the next one, and stop() wakes a waiting worker.
// After stop(), pop() still hands out what is queued (pushes made meanwhile included) and then
// returns none instead of waiting; cancel() stops and drops what is queued. Any thread may call
// any member.
template <typename T>
class WorkQueue {
  public:
    void push(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        wake_.notify_one();
    }

    // The next item; waits while the queue is empty and not stopped.
    std::optional<T> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopped_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

    void cancel() {
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            dropped.swap(items_);
        }
        wake_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<T> items_;
    bool stopped_ = false;
};

}  // namespace platform
