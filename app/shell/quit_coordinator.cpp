/*
 * Decides whether a quit request ends the application at once, waits for the recorder or just
 * stops it, from the recorder's activity and the kind of request. A deferred quit sets a pending
 * flag, which is checked again on recorder changes until the recorder is no longer busy.
 */
#include "app/shell/quit_coordinator.h"

namespace bv {

QuitCoordinator::QuitCoordinator(RecorderPort& recorder, SendPort& send, std::function<void()> quit)
    : recorder_(recorder), send_(send), quit_(std::move(quit)) {
    subscription_ = recorder_.changes().subscribe([this] { recorderChanged(); });
}

QuitCoordinator::Action QuitCoordinator::actionFor(RecorderActivity activity, bool termination) {
    switch (activity) {
        case RecorderActivity::starting:  // audio may already be on disk: treated as recording
        case RecorderActivity::recording:
        case RecorderActivity::paused:
            return termination ? Action::stopThenQuit : Action::stopAndStay;
        case RecorderActivity::saving:
            return Action::quitAfterSave;
        case RecorderActivity::ready:
        case RecorderActivity::saved:
        case RecorderActivity::failed:
            break;
    }
    return Action::quitNow;
}

void QuitCoordinator::handle(bool termination) {
    switch (actionFor(recorder_.activity(), termination)) {
        case Action::quitNow:
            quit();
            return;
        case Action::stopAndStay:
            recorder_.stop();
            return;
        case Action::stopThenQuit:
            // Set before stop(), so that a change reported from within that call already finds the
            // quit pending.
            quitPending_ = true;
            recorder_.stop();
            recorderChanged();  // a recorder that refuses to stay busy lets the quit through
            return;
        case Action::quitAfterSave:
            quitPending_ = true;
            return;
    }
}

void QuitCoordinator::recorderChanged() {
    if (!quitPending_ || isBusyActivity(recorder_.activity())) return;
    // Cleared before quitting, so a further recorder change, or the direct check after stop(),
    // cannot run the quit callback twice.
    quitPending_ = false;
    quit();
}

void QuitCoordinator::quit() {
    send_.endForQuit();
    quit_();
}

}  // namespace bv
