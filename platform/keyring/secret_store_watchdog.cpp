/*
 * Cuts off blocking GLib calls by cancelling them from a second thread. A caller brackets each
 * call with arm() and disarm(); meanwhile run() sleeps until the deadline and cancels through
 * cancelLocked(), which interrupt() also uses on its caller's thread. The slot they share is
 * guarded by mutex_.
 */
#include "platform/keyring/secret_store_watchdog.h"

namespace platform {

LibsecretStore::Watchdog::Watchdog(std::chrono::milliseconds bound) : bound_(bound) {}

LibsecretStore::Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    // Joined outside the lock, which run() must retake to see stopping_.
    if (thread_.joinable()) thread_.join();
    if (current_) g_object_unref(current_);
}

GCancellable* LibsecretStore::Watchdog::arm(bool prompt) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (current_) g_object_unref(current_);
    current_ = g_cancellable_new();
    prompt_ = prompt;
    cut_ = false;
    deadline_.reset();
    if (!prompt) deadline_ = Clock::now() + bound_;
    changed_.notify_all();
    return current_;
}

bool LibsecretStore::Watchdog::disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    prompt_ = false;
    changed_.notify_all();
    // cut_ stays set until the next arm(), so a repeated disarm() gives the same answer.
    return cut_;
}

void LibsecretStore::Watchdog::interrupt() {
    std::unique_lock lock(mutex_);
    if (current_ && (deadline_ || prompt_)) cancelLocked(lock);
}

bool LibsecretStore::Watchdog::prompting() const {
    std::lock_guard lock(mutex_);
    return prompt_;
}

// Cancelling runs GIO's handlers on this thread: never under the lock.
void LibsecretStore::Watchdog::cancelLocked(std::unique_lock<std::mutex>& lock) {
    // The extra reference keeps the object alive if arm() replaces current_ while the lock is
    // released.
    GCancellable* cancellable = G_CANCELLABLE(g_object_ref(current_));
    cut_ = true;
    deadline_.reset();
    prompt_ = false;
    lock.unlock();
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    lock.lock();
}

void LibsecretStore::Watchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!deadline_) {
            // A prompt call also waits here: it has no deadline, so only interrupt() cuts it off.
            changed_.wait(lock);
        } else if (Clock::now() >= *deadline_) {
            cancelLocked(lock);
        } else {
            changed_.wait_until(lock, *deadline_);
        }
    }
}

}  // namespace platform
