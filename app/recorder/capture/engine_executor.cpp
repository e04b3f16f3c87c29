#include "app/recorder/capture/engine_executor.h"

namespace bv {

void EngineExecutor::enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    ++waiting_;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    --waiting_;
}

void EngineExecutor::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serving_;
    turn_.notify_all();
}

int EngineExecutor::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

}  // namespace bv
