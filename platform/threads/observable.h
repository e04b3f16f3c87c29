#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace platform {

// The models' change notification: a model calls notify() after it changed; views subscribe
// and redraw from the model's current state. Main thread only.
// A Subscription ends when destroyed (or reset); it may outlive the Observable. Observers may
// subscribe or unsubscribe from inside a notification; those changes apply to the next one.
class Observable {
    struct Registry {
        uint64_t next = 1;
        std::map<uint64_t, std::function<void()>> observers;
    };

  public:
    class Subscription {
      public:
        Subscription() = default;
        Subscription(std::weak_ptr<Registry> registry, uint64_t id)
            : registry_(std::move(registry)), id_(id) {}
        Subscription(Subscription&& other) noexcept { *this = std::move(other); }
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                registry_ = std::move(other.registry_);
                id_ = other.id_;
                other.id_ = 0;
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }

        void reset() {
            if (auto registry = registry_.lock(); registry && id_ != 0)
                registry->observers.erase(id_);
            registry_.reset();
            id_ = 0;
        }

      private:
        std::weak_ptr<Registry> registry_;
        uint64_t id_ = 0;
    };

    [[nodiscard]] Subscription subscribe(std::function<void()> observer) {
        uint64_t id = registry_->next++;
        registry_->observers.emplace(id, std::move(observer));
        return Subscription(registry_, id);
    }

    void notify() const {
        auto snapshot = registry_->observers;  // observers may (un)subscribe while notified
        for (auto& [id, observer] : snapshot) {
            if (registry_->observers.count(id)) observer();
        }
    }

  private:
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace platform
