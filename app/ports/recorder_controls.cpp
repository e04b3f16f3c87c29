/*
 * Serves the recorder views from a cached copy of the model's values and runs their polling. A
 * model notification only marks the copy stale; the next snapshot() call rebuilds it, so several
 * notifications between two reads cost one rebuild. Polling begins with a refresh, whose
 * completion starts the poll only if no later start or stop has moved the generation counter on.
 */
#include "app/ports/recorder_controls.h"

#include "app/ports/recorder_model_port.h"

namespace bv {

RecorderModelControls::RecorderModelControls(RecorderModel& model) : model_(model) {
    // Subscribed before any view, so the views read a fresh snapshot when notified.
    subscription_ = model_.changes().subscribe([this] { stale_ = true; });
}

RecorderModelControls::~RecorderModelControls() {
    stopPolling();
}

const RecorderSnapshot& RecorderModelControls::snapshot() const {
    if (!stale_) return snapshot_;
    // Cleared before the model is read, so a change notified during the copying marks the snapshot
    // stale again instead of being lost.
    stale_ = false;
    RecorderSnapshot& s = snapshot_;
    s.state = RecorderModelPort::activityOf(model_.state());
    s.elapsedText = model_.elapsedText();
    s.notice = model_.notice();
    s.errorMessage = model_.errorMessage();
    s.isSwitchingMicrophone = model_.isSwitchingMicrophone();
    s.isTesting = model_.isTesting();
    s.canTest = model_.canTest();
    s.canChooseMicrophone = model_.canChooseMicrophone();
    s.followsDefaultMicrophone = model_.followsDefaultMicrophone();
    s.screenCapturePermissionGranted = model_.screenCapturePermissionGranted();
    s.microphonePermissionGranted = model_.microphonePermissionGranted();
    s.isMicrophoneReminderEnabled = model_.isMicrophoneReminderEnabled();
    s.selectedMicrophoneID = model_.selectedMicrophoneID();
    s.selectedMicrophoneName = model_.selectedMicrophoneName();
    // A recorded microphone that went away keeps its name while the recording waits for it.
    if (!s.selectedMicrophoneName && model_.isRecording())
        s.selectedMicrophoneName = model_.activeMicrophoneName();
    s.computerAudioTrouble = model_.computerAudioTrouble();
    s.microphoneTrouble = model_.microphoneTrouble();
    s.computerAudioWaiting = model_.computerAudioWaiting();
    s.microphoneWaiting = model_.microphoneWaiting();
    s.systemDefaultTitle = model_.systemDefaultTitle();
    // The sizes are compared first because this form of std::equal walks the second list by the
    // length of the first. An unchanged list is not copied again.
    if (s.microphoneDevices.size() != model_.microphoneDevices().size() ||
        !std::equal(s.microphoneDevices.begin(), s.microphoneDevices.end(),
                    model_.microphoneDevices().begin(), [](const auto& a, const auto& b) {
                        return a.id == b.id && a.name == b.name;
                    })) {
        s.microphoneDevices = model_.microphoneDevices();
    }
    s.microphoneLevels.assign(model_.microphoneLevels().begin(), model_.microphoneLevels().end());
    s.applicationLevels.assign(model_.applicationLevels().begin(),
                               model_.applicationLevels().end());
    return s;
}

void RecorderModelControls::startPolling() {
    stopPolling();
    // Each start counts up twice, in stopPolling() and here: from 0 the refresh carries 2. If a
    // stop makes it 3 before the refresh ends, the callback finds 2 != 3 and starts no poll.
    unsigned generation = ++generation_;
    model_.refreshSourcesAndPermissions(false, false, life_.guard([this, generation] {
        if (generation == generation_) poll_ = model_.pollSourcesAndPermissions();
    }));
}

void RecorderModelControls::stopPolling() {
    // Raised even when no poll runs, because a refresh may still be pending.
    ++generation_;
    if (poll_) poll_->cancel();
    poll_.reset();
}

}  // namespace bv
