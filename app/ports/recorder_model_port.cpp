/*
 * Translates the recorder model's state for the shell and runs the main window's polling: a
 * refresh first, then a poll whose handle is kept for cancelling.
 */
#include "app/ports/recorder_model_port.h"

#include "app/store/library/recording_library.h"

namespace bv {

RecorderActivity RecorderModelPort::activityOf(RecorderModel::State state) {
    using State = RecorderModel::State;
    switch (state) {
        case State::ready:
            return RecorderActivity::ready;
        case State::starting:
            return RecorderActivity::starting;
        case State::recording:
            return RecorderActivity::recording;
        case State::paused:
            return RecorderActivity::paused;
        case State::saving:
            return RecorderActivity::saving;
        case State::saved:
            return RecorderActivity::saved;
        case State::failed:
            return RecorderActivity::failed;
    }
    // Reached only if `state` holds a value outside the cases above.
    return RecorderActivity::ready;
}

void RecorderModelPort::startPolling() {
    // Cancels an earlier poll, so a second start without a stop between them does not leave two
    // running.
    stopPolling();
    unsigned generation = ++generation_;
    // Before the first scan (which the application starts once its window is drawn) there is
    // nothing to bring up to date.
    if (library_.hasScanned()) library_.refresh();
    // Passes true for requesting access, where the floating recorder's refresh passes false.
    model_.refreshSourcesAndPermissions(false, true, [this, generation] {
        if (generation == generation_) poll_ = model_.pollSourcesAndPermissions();
    });
}

void RecorderModelPort::stopPolling() {
    ++generation_;
    poll_.cancel();
    poll_ = {};
}

}  // namespace bv
