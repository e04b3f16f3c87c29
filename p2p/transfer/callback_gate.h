#pragma once

// Ends a service's callbacks for good at stop. A call passes only while the gate is open and only
// for work of the current epoch; close() shuts the gate, starts a new epoch and returns once the
// calls already under way on other threads have returned. So after close() no callback runs, and
// work that began before a stop cannot report after a later restart either.
//
// close() must not wait for the caller itself: a pass held further up the calling thread's stack
// (a stop from inside a callback) is not waited for.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace libvell {

class CallbackGate {
  public:
    class Pass {
      public:
        Pass() = default;
        Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass();
        explicit operator bool() const { return gate_ != nullptr; }

      private:
        friend class CallbackGate;
        explicit Pass(CallbackGate* gate) : gate_(gate) {}
        CallbackGate* gate_ = nullptr;
    };

    // The epoch to stamp on work that may report later.
    uint64_t epoch() const;
    // An empty pass when the gate is closed or `epoch` is an earlier one.
    [[nodiscard]] Pass enter(uint64_t epoch);
    void close();
    // As close(), without waiting for the calls under way.
    void shut();
    void open();

  private:
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool open_ = true;
    uint64_t epoch_ = 1;
    uint32_t active_ = 0;
};

}  // namespace libvell
