#pragma once

// The hand-over between threads that queue work and the workers that take it: items come out in
// the order they were pushed, pop() waits for the next one, and stop() wakes every waiting worker.
// After stop(), pop() still hands out what is queued (pushes made meanwhile included) and then
// returns none instead of waiting; cancel() stops and drops what is queued, and cancel_and_take()
// hands it to the caller instead, to be destroyed outside the caller's own locks. reopen() makes a
// stopped queue wait again, empty, for a service that starts anew. Any thread may call any member.
// The library's own, beside the application's: libvell includes nothing outside p2p/.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace libvell {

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

    void cancel() { drop(true); }

    [[nodiscard]] std::deque<T> cancel_and_take() {
        std::deque<T> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            taken.swap(items_);
        }
        wake_.notify_all();
        return taken;
    }

    // Drops whatever is still queued (pushed after a cancel, say) and waits for items again.
    void reopen() { drop(false); }

  private:
    void drop(bool stopped) {
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = stopped;
            dropped.swap(items_);
        }
        wake_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<T> items_;
    bool stopped_ = false;
};

}  // namespace libvell
