#pragma once

// What the parts of the send model work with: the node, the browser, the library, the recordings'
// key, the settings, the main thread, the background runner and the model's change notice.
// References to what the model was given or owns; none of it is the state of an attempt.
//
// Threads: main thread only (the background runner takes jobs from it).

#include "platform/threads/task_runner.h"

#include <functional>

namespace filedrop {
class BonjourBrowser;
}
namespace platform {
class Observable;
class Scheduler;
class SettingsStore;
}  // namespace platform

namespace bv {

class RecordingKeyProvider;
class RecordingLibrary;
class SendNode;

struct SendServices {
    SendNode& node;
    filedrop::BonjourBrowser& browser;
    RecordingLibrary& library;
    // Opens sealed recordings to stage them.
    RecordingKeyProvider& keys;
    platform::SettingsStore& settings;
    platform::Scheduler& mainThread;
    const platform::BackgroundRunner& background;
    // Notified after every change of the published state.
    platform::Observable& changes;
};

}  // namespace bv
