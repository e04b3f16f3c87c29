#pragma once

// The bound on each Secret Service call (secret_store_libsecret.cpp only; it names GLib types).

#include "platform/keyring/secret_store.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

// Cancels the call in progress when its bound has passed, or at once on interrupt(). The store
// makes one call at a time, so one slot is enough; a thread of its own, started with the first
// call, sleeps until the slot's deadline.
class LibsecretStore::Watchdog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Watchdog(std::chrono::milliseconds bound);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A fresh cancellable for the next call: cancelled when the bound passes, or only by
    // interrupt() for a call that waits for the user (`prompt`). Owned by the watchdog.
    GCancellable* arm(bool prompt);
    // The call has returned. Whether it was cut off (by the bound or by interrupt()).
    bool disarm();
    void interrupt();
    bool prompting() const;

  private:
    void run();
    void cancelLocked(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds bound_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    GCancellable* current_ = nullptr;
    std::optional<Clock::time_point> deadline_;
    bool prompt_ = false;
    bool cut_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace platform

namespace platform::secret_prompt {

// Asks the service behind `service` (a GDBusProxy of org.freedesktop.Secret.Service) to unlock
// the object at `objectPath`, and waits, without a bound, for the prompt the service may show:
// 0 once unlocked, kSecretCollectionLocked when the user dismissed it, kSecretServiceNoAnswer
// when the service went away or the watchdog was interrupted.
// The calls themselves are bounded by the watchdog.
int32_t unlock(LibsecretStore::Watchdog& watchdog, GDBusProxy* service, const char* objectPath);

}  // namespace platform::secret_prompt
