#pragma once

// What the recorder's two halves, the recording flow and the sources, work with: the environment
// the model was built on, its settings, the model's change notice and where the model's works
// run and come back to (the main thread, the model's lifetime).
// References to what the model owns; none of it is where the recorder stands (that is
// RecorderStatus).
//
// Threads: main thread only.

#include <utility>

#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"

namespace platform {
class SettingsStore;
}  // namespace platform

namespace bv {

struct RecorderModelEnvironment;

struct RecorderServices {
    RecorderModelEnvironment& env;
    // The environment's settings store.
    platform::SettingsStore& settings;
    // Notified after every change of a published property.
    platform::Observable& changes;

    // Where the model's works run (the environment's background runner) and come back to: the
    // main thread, and the model's lifetime (`owner`), which ends with the model: every job that
    // reaches it later is guarded by it.
    platform::WorkPlace work;

    // Assigns a published property of a half and tells the observers.
    template <typename T>
    void publish(T& field, T value) const {
        field = std::move(value);
        changes.notify();
    }
};

}  // namespace bv
