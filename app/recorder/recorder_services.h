#pragma once

// What the recorder's two halves, the recording flow and the sources, work with: the environment
// the model was built on, the main thread, the model's change notice and its lifetime.
// References to what the model owns; none of it is where the recorder stands (that is
// RecorderStatus).
//
// Threads: main thread only.

#include <utility>

#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"

namespace platform {
class Lifetime;
class Scheduler;
}  // namespace platform

namespace bv {

struct RecorderModelEnvironment;

struct RecorderServices {
    RecorderModelEnvironment& env;
    platform::Scheduler& mainThread;
    // Notified after every change of a published property.
    platform::Observable& changes;
    // Ends with the model: every job that reaches it later is guarded by it.
    const platform::Lifetime& life;

    // Where the model's works run (the environment's background runner) and come back to.
    platform::WorkPlace work;

    // Assigns a published property of a half and tells the observers.
    template <typename T>
    void publish(T& field, T value) const {
        field = std::move(value);
        changes.notify();
    }
};

}  // namespace bv
