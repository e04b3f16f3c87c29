#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/recorder/recorder_environment.h"
#include "app/recorder/recorder_sources.h"
#include "app/recorder/recorder_status.h"
#include "app/recorder/recording_flow.h"
#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"
#include "platform/threads/task_runner.h"

namespace bv {

class RecordingKeyProvider;
class RecordingLibrary;

// The recorder's one observable model, as the views and the shell see it: records from start
// through pause, resume and microphone changes to the sealed, registered, titled recording;
// keeps the microphone list and choice, follows device changes, runs the audio test and answers
// the microphone reminder. It owns the two halves that do so, the recording flow and the
// sources, the status they move (each its own fields, RecorderStatus says which) and what they
// work with (RecorderServices); its own methods only hand over to them.
//
// Threads: main thread only (every method, every notification, destruction). Work of the engine
// and the sound server comes back through the scheduler; anything arriving after destruction is
// dropped.
// Observation: changes() notifies after every assignment of a published property.
class RecorderModel {
  public:
    using State = RecorderState;
    using Notice = RecorderNotice;

    static constexpr const char* kNoMicrophone = RecorderSources::kNoMicrophone;
    static constexpr const char* kSystemDefault = RecorderSources::kSystemDefault;
    static constexpr size_t kLevelHistory = RecorderStatus::kLevelHistory;

    // `keys` seals new and recovered recordings where the environment does not; it outlives
    // the model.
    RecorderModel(RecordingLibrary& library, RecordingKeyProvider& keys,
                  OfferForSending offerForSending, RecorderModelEnvironment environment);
    ~RecorderModel();
    RecorderModel(const RecorderModel&) = delete;
    RecorderModel& operator=(const RecorderModel&) = delete;

    platform::Observable& changes() { return changes_; }
    RecorderSources& sources() { return sources_; }
    RecordingFlow& flow() { return flow_; }

    // Published properties.
    const std::vector<CaptureSource>& microphoneDevices() const {
        return sources_.microphoneDevices();
    }
    const std::string& selectedMicrophoneID() const { return sources_.selectedMicrophoneID(); }
    void setSelectedMicrophoneID(const std::string& id) { sources_.setSelectedMicrophoneID(id); }
    bool isTesting() const { return status_.isTesting(); }
    bool followsDefaultMicrophone() const { return sources_.followsDefaultMicrophone(); }
    bool isSwitchingMicrophone() const { return sources_.isSwitchingMicrophone(); }
    State state() const { return status_.state(); }
    int64_t elapsedSeconds() const { return flow_.elapsedSeconds(); }
    const std::vector<float>& microphoneLevels() const { return status_.microphoneLevels(); }
    const std::vector<float>& applicationLevels() const { return status_.applicationLevels(); }
    const std::optional<std::string>& errorMessage() const { return status_.errorMessage(); }
    void setErrorMessage(std::optional<std::string> message) {
        flow_.setErrorMessage(std::move(message));
    }
    void addErrorMessage(const std::string& message) { flow_.addErrorMessage(message); }
    bool microphonePermissionGranted() const { return sources_.microphonePermissionGranted(); }
    bool screenCapturePermissionGranted() const {
        return sources_.screenCapturePermissionGranted();
    }
    bool isRefreshingSources() const { return sources_.isRefreshingSources(); }
    bool isMicrophoneReminderEnabled() const { return flow_.isMicrophoneReminderEnabled(); }
    const std::optional<Notice>& notice() const { return status_.notice(); }
    void setNotice(std::optional<Notice> notice) { flow_.setNotice(std::move(notice)); }

    // Other fields the views and tests read.
    const std::optional<std::string>& recordingApp() const { return flow_.recordingApp(); }
    Date recordingStartedAt() const { return flow_.recordingStartedAt(); }
    const std::optional<std::string>& activeMicrophoneName() const {
        return sources_.activeMicrophoneName();
    }

    // Derived values.
    bool isRecording() const { return status_.isRecording(); }
    bool isBusy() const { return status_.isBusy(); }
    bool canStart() const { return flow_.canStart(); }
    std::string elapsedText() const { return flow_.elapsedText(); }
    std::optional<std::string> captureMicrophoneID() const {
        return sources_.captureMicrophoneID();
    }
    std::optional<std::string> defaultMicrophoneID() const {
        return sources_.defaultMicrophoneID();
    }
    std::optional<std::string> selectedMicrophoneName() const {
        return sources_.selectedMicrophoneName();
    }
    std::string systemDefaultTitle() const { return sources_.systemDefaultTitle(); }
    bool canChooseMicrophone() const { return sources_.canChooseMicrophone(); }
    bool canTest() const { return sources_.canTest(); }
    // What the recorder says of a source it records but cannot hear now (the sound server gone,
    // the microphone unplugged with none to move to); none while it is heard or not recording.
    std::optional<std::string> computerAudioTrouble() const {
        return sources_.computerAudioTrouble();
    }
    std::optional<std::string> microphoneTrouble() const { return sources_.microphoneTrouble(); }
    // A recorded source that has not delivered its first sound yet.
    bool computerAudioWaiting() const { return sources_.computerAudioWaiting(); }
    bool microphoneWaiting() const { return sources_.microphoneWaiting(); }

    // The recording flow.
    void start(const std::optional<std::string>& app = std::nullopt) { flow_.start(app); }
    void togglePause() { flow_.togglePause(); }
    void stop() { flow_.stop(); }
    void setMicrophoneReminderEnabled(bool enabled) { flow_.setMicrophoneReminderEnabled(enabled); }

    // Recordings interrupted by a crash or a failed save: finishes their capture folders on a
    // worker and lists each recovered recording; tells the user once of a folder that cannot be
    // finished. While one waits for free space it is tried again every 30 s. `done` runs on the
    // main thread once this attempt has ended (at once when one is under way).
    void recoverInterruptedRecordings(std::function<void()> done = {}) {
        flow_.recoverInterruptedRecordings(std::move(done));
    }
    static constexpr std::chrono::seconds kRecoveryRetry = RecordingFlow::kRecoveryRetry;

    // Microphones, devices and permissions.
    void refreshSources() { sources_.refreshSources(); }
    void refreshPermissions() { sources_.refreshPermissions(); }
    // `done` (optional) runs when the refresh has ended, or at once when another one runs.
    void refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                      std::function<void()> done = {}) {
        sources_.refreshSourcesAndPermissions(showsMessage, requestsAccess, std::move(done));
    }
    // Refreshes every 2 s until the handle is cancelled. Several polls may run at once. Devices
    // that follow the server's changes need no poll: then it does nothing.
    platform::TaskHandle pollSourcesAndPermissions() {
        return sources_.pollSourcesAndPermissions();
    }
    void requestMicrophoneAccess(std::function<void(bool)> answer) {
        sources_.requestMicrophoneAccess(std::move(answer));
    }
    void selectMicrophone(const std::string& choice) { flow_.selectMicrophone(choice); }
    void startTest() { sources_.startTest(); }
    void stopTest() { sources_.stopTest(); }

    // The reminder's actions.
    void handleReminderResponse(const MicrophoneOffer& offer, bool startRecording) {
        flow_.handleReminderResponse(offer, startRecording);
    }
    void handleReminderEnded(int32_t key) { flow_.handleReminderEnded(key); }
    void handleNotificationsDenied() { flow_.handleNotificationsDenied(); }

    // Appends a level (clamped to 0...1), keeping the newest 24.
    static void pushLevel(float level, std::vector<float>& history) {
        RecorderStatus::pushLevel(level, history);
    }

  private:
    RecorderServices services();
    // `environment`, once it is known to hold what the model requires (else
    // std::invalid_argument).
    static RecorderModelEnvironment required(RecorderModelEnvironment environment);

    // Before the halves, so that they go first.
    RecorderModelEnvironment env_;
    platform::Observable changes_;
    platform::Lifetime life_;
    RecorderStatus status_{changes_};
    RecorderSources sources_;
    RecordingFlow flow_;
    // Last, so its jobs (sealing) end before anything they use goes.
    platform::TaskRunner background_;
};

// The lower-case identifiers of the applications the microphone reminder treats as meetings.
const std::vector<std::string>& meetingApplicationIdentifiers();

}  // namespace bv
