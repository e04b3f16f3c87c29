/*
 * Runs queued tasks on one worker thread, which takes them from tasks_ until pop() returns none;
 * the destructor stops the queue, then joins that thread.
 */
#include "platform/threads/serial_queue.h"

#include <pthread.h>

#include <future>

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    tasks_.stop();
    thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    tasks_.push(std::move(task));
}

void SerialQueue::drain() {
    std::promise<void> done;
    // This marker goes in behind the earlier tasks, so with a single worker its turn means they
    // have finished.
    async([&done] { done.set_value(); });
    done.get_future().wait();
}

void SerialQueue::run() {
    // Thread names are limited to 15 characters: keep the end, which names the source.
    const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(pthread_self(), name.c_str());
    while (std::optional<std::function<void()>> task = tasks_.pop()) (*task)();
}

}  // namespace platform
