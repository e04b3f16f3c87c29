/*
 * Admits threads one at a time: enter() draws a numbered ticket and blocks until it is served,
 * leave() serves the next number.
 */
#include "app/recorder/capture/engine_executor.h"

namespace bv {

void EngineExecutor::enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    waiting_.emplace(ticket, std::this_thread::get_id());
    turn_.wait(lock, [&] { return serving_ == ticket; });
    waiting_.erase(ticket);
}

void EngineExecutor::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serving_;
    // notify_one could wake a thread holding a later ticket and leave the next one asleep.
    turn_.notify_all();
}

std::vector<std::thread::id> EngineExecutor::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::thread::id> threads;
    for (const auto& [ticket, thread] : waiting_) threads.push_back(thread);
    return threads;
}

}  // namespace bv
