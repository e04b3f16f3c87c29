#pragma once

#include <functional>
#include <memory>

namespace platform {

// Follows the owner of the Secret Service's name (org.freedesktop.secrets) on the session bus
// and reports each change after the first look (a keyring started, ended or replaced), and
// each item the keyring says it deleted, changed or created (its collections' ItemDeleted,
// ItemChanged and ItemCreated signals: the user removed an item in the keyring app, another
// program stored a value over one), on a thread of its own; it never starts a service itself.
// Without a session bus it reports nothing. `changed` and `itemChanged` must not block; they
// stop being called when the watch goes.
class SecretServiceWatch {
  public:
    explicit SecretServiceWatch(std::function<void(bool present)> changed,
                                std::function<void()> itemChanged = {});
    ~SecretServiceWatch();
    SecretServiceWatch(const SecretServiceWatch&) = delete;
    SecretServiceWatch& operator=(const SecretServiceWatch&) = delete;

    // Returns once the first look at the bus is done (tests: a change after this is reported).
    void waitUntilWatching();

    struct Loop;

  private:
    std::unique_ptr<Loop> loop_;
};

}  // namespace platform
