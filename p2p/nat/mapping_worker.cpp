#include "p2p/nat/mapping_worker.h"

#include <chrono>

namespace libvell {

bool MappingWorker::start(std::function<void()> loop) {
    if (running_.exchange(true)) return false;
    if (thread_.joinable()) thread_.join();  // a worker that ended by itself
    stop_requested_ = false;
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        wake_pending_ = false;
    }
    thread_ = std::thread([this, loop = std::move(loop)] {
        wake_socket_.drain();
        loop();
    });
    return true;
}

bool MappingWorker::begin() {
    if (running_.exchange(true)) return false;
    if (thread_.joinable()) thread_.join();
    stop_requested_ = false;
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        wake_pending_ = false;
    }
    wake_socket_.drain();
    return true;
}

void MappingWorker::stop() {
    if (!stop_requested_.exchange(true)) {
        {
            std::lock_guard<std::mutex> lock(wake_mutex_);
            wake_pending_ = true;
            wake_cv_.notify_all();
        }
        wake_socket_.wake();
    }
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

void MappingWorker::nudge() {
    if (!running_) return;
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_pending_ = true;
    wake_cv_.notify_all();
}

void MappingWorker::wait_until(Nanos deadline) {
    // monotonic_ns reads the steady clock, so the same instant on it is exact.
    const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(deadline)};
    std::unique_lock<std::mutex> lock(wake_mutex_);
    wake_cv_.wait_until(lock, until, [this] { return stop_requested_ || wake_pending_; });
    wake_pending_ = false;
}

}  // namespace libvell
