#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "BrindlecastVezareMac/recorder/capture_recovery.h"
#include "BrindlecastVezareMac/recorder/recorder_engine.h"
#include "BrindlecastVezareMac/recorder/recorder_services.h"
#include "BrindlecastVezareMac/recorder/sound_devices.h"
#include "BrindlecastVezareMac/store/internet_date.h"
#include "BrindlecastVezareMac/store/recording_container_error.h"
#include "platform/observable.h"
#include "platform/scheduler.h"
#include "platform/settings_store.h"
#include "platform/task_runner.h"

namespace bv {

class RecordingLibrary;

// What the model is built on. The application passes the real engine, devices and reminder;
// tests pass fakes.
struct RecorderModelEnvironment {
    platform::Scheduler* mainThread = nullptr;
    std::unique_ptr<RecorderEngine> engine;
    std::unique_ptr<SoundDevices> devices;
    std::unique_ptr<MicrophoneReminder> reminder;
    WindowService* windows = nullptr;
    platform::SettingsStore* settings = &platform::SettingsStore::standard();
    // Runs the sealing of a new recording away from the main thread. Absent: a thread per job.
    std::function<void(std::function<void()>)> background;
    // Seals a plain recording; absent: RecordingContainer::protect with the shared key.
    std::function<ContainerResult<std::filesystem::path>(const std::filesystem::path&)> seal;
    std::function<Date()> wallClock = currentDate;
    // Finishes the capture folders no recording holds; runs on `background`. Absent:
    // recoverCaptureFolders() in the recordings folder.
    std::function<CaptureRecoveryReport()> recoverCaptures;
};

// The recorder's one observable model: records from start through pause, resume and
// microphone changes to the sealed, registered, titled recording; keeps the microphone list and
// choice, follows device changes, runs the audio test and answers the microphone reminder.
//
// Threads: main thread only (every method, every notification, destruction). Work of the engine
// and the sound server comes back through the scheduler; anything arriving after destruction is
// dropped.
// Observation: changes() notifies after every assignment of a published property.
class RecorderModel {
  public:
    enum class State { ready, starting, recording, paused, saving, saved, failed };

    struct Notice {
        enum class Kind {
            offer,               // key, appName: a meeting application uses the microphone
            microphoneSwitched,  // text: an automatic microphone switch
            recordingIncomplete  // text: the saved recording misses part of a track
        };
        Kind kind = Kind::offer;
        int32_t key = 0;
        std::string appName;
        std::string text;

        static Notice offer(int32_t key, std::string appName) {
            return {Kind::offer, key, std::move(appName), {}};
        }
        static Notice microphoneSwitched(std::string text) {
            return {Kind::microphoneSwitched, 0, {}, std::move(text)};
        }
        static Notice recordingIncomplete(std::string text) {
            return {Kind::recordingIncomplete, 0, {}, std::move(text)};
        }
        bool operator==(const Notice&) const = default;
    };

    static constexpr const char* kNoMicrophone = "no-microphone";
    static constexpr const char* kSystemDefault = "system-default";
    static constexpr size_t kLevelHistory = 24;

    RecorderModel(RecordingLibrary& library, SendFlow& send, RecorderModelEnvironment environment);
    ~RecorderModel();
    RecorderModel(const RecorderModel&) = delete;
    RecorderModel& operator=(const RecorderModel&) = delete;

    platform::Observable& changes() { return changes_; }

    // Published properties.
    const std::vector<CaptureSource>& microphoneDevices() const { return microphoneDevices_; }
    const std::string& selectedMicrophoneID() const { return selectedMicrophoneID_; }
    void setSelectedMicrophoneID(const std::string& id);
    bool isTesting() const { return isTesting_; }
    bool followsDefaultMicrophone() const { return followsDefaultMicrophone_; }
    bool isSwitchingMicrophone() const { return isSwitchingMicrophone_; }
    State state() const { return state_; }
    int64_t elapsedSeconds() const { return elapsedSeconds_; }
    const std::vector<float>& microphoneLevels() const { return microphoneLevels_; }
    const std::vector<float>& applicationLevels() const { return applicationLevels_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message);
    bool microphonePermissionGranted() const { return microphonePermissionGranted_; }
    bool screenCapturePermissionGranted() const { return screenCapturePermissionGranted_; }
    bool isRefreshingSources() const { return isRefreshingSources_; }
    bool isMicrophoneReminderEnabled() const { return isMicrophoneReminderEnabled_; }
    const std::optional<Notice>& notice() const { return notice_; }
    void setNotice(std::optional<Notice> notice);

    // Other fields the views and tests read.
    const std::optional<std::string>& recordingApp() const { return recordingApp_; }
    Date recordingStartedAt() const { return recordingStartedAt_; }
    const std::optional<std::string>& activeMicrophoneName() const { return activeMicrophoneName_; }

    // Derived values.
    bool isRecording() const { return state_ == State::recording || state_ == State::paused; }
    bool isBusy() const;
    bool canStart() const;
    std::string elapsedText() const;
    std::optional<std::string> captureMicrophoneID() const;
    std::optional<std::string> defaultMicrophoneID() const;
    std::optional<std::string> selectedMicrophoneName() const;
    std::string systemDefaultTitle() const;
    bool canChooseMicrophone() const;
    bool canTest() const;
    // What the recorder says of a source it records but cannot hear now (the sound server gone,
    // the microphone unplugged with none to move to); none while it is heard or not recording.
    std::optional<std::string> computerAudioTrouble() const;
    std::optional<std::string> microphoneTrouble() const;

    // The recording flow.
    void start(const std::optional<std::string>& app = std::nullopt);
    void togglePause();
    void stop();
    void setMicrophoneReminderEnabled(bool enabled);

    // Recordings interrupted by a crash or a failed save: finishes their capture folders on a
    // worker and lists each recovered recording; tells the user once of a folder that cannot be
    // finished. While one waits for free space it is tried again every 30 s. `done` runs on the
    // main thread once this attempt has ended (at once when one is under way).
    void recoverInterruptedRecordings(std::function<void()> done = {});
    static constexpr std::chrono::seconds kRecoveryRetry{30};

    // Microphones, devices and permissions.
    void refreshSources();
    void refreshPermissions();
    // `done` (optional) runs when the refresh has ended, or at once when another one runs.
    void refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                      std::function<void()> done = {});
    // Refreshes every 2 s until the handle is cancelled. Several polls may run at once. Devices
    // that follow the server's changes need no poll: then it does nothing.
    platform::TaskHandle pollSourcesAndPermissions();
    void requestMicrophoneAccess(std::function<void(bool)> answer);
    void selectMicrophone(const std::string& choice);
    void startTest();
    void stopTest();

    // The reminder's actions.
    void handleReminderResponse(const MicrophoneOffer& offer, bool startRecording);
    void handleReminderEnded(int32_t key);
    void handleNotificationsDenied();

    // Appends a level (clamped to 0...1), keeping the newest 24.
    static void pushLevel(float level, std::vector<float>& history);

  private:
    struct Life {};
    struct PendingLevel {
        float level;
        bool microphone;
        bool testOnly;
    };
    struct LevelMailbox {
        std::mutex mutex;
        std::vector<PendingLevel> levels;
    };
    // Stop, pause and microphone choices made while a start is under way, applied in order
    // once the recording runs; a stop made during a microphone switch, applied when it ends.
    struct Deferred {
        enum class Kind { togglePause, stop, select } kind;
        std::string choice;
    };

    template <typename T>
    void publish(T& field, T value) {
        field = std::move(value);
        changes_.notify();
    }
    // Runs `job` on the main thread later, unless the model is gone by then.
    void post(std::function<void()> job);
    std::function<void(std::function<void()>)> mainThreadHop();
    LevelHandler levelHandler(bool microphone, bool testOnly);

    // Recording flow steps (recorder_model_flow.cpp).
    void runStartSequence(bool wasTesting);
    void screenCaptureThenStart(std::optional<std::string> captureID);
    void startEngine(std::optional<std::string> captureID);
    void failStart(const std::string& description);
    void startTimer();
    void stopTimer();
    void timerFired();
    void save(Outcome<RecordingResult> result);
    void register_(const std::filesystem::path& location, const std::vector<std::string>& warnings,
                   const std::optional<std::string>& sealError);
    void bringRecorderForward();
    void trackStorageFailed(const StorageFailure& failure);
    void finishRecovery(const CaptureRecoveryReport& report);
    void runDeferred();
    bool deferWhileStarting(Deferred action);

    // Sources (recorder_model_sources.cpp).
    int microphoneAuthorization() const;
    bool screenCapturePreflight() const;
    bool isListed(const std::string& id) const;
    std::optional<std::string> nameOf(const std::string& id) const;
    void installDeviceObservers();
    void handleDeviceEvent(SoundDeviceEvent event);
    void handleDeviceChange();
    void settleDeviceChange();
    void switchMicrophone(const std::string& target, std::optional<std::string> noticeText);
    void switchAfterDisconnect(const std::string& deviceID);
    void chooseDevice(const std::string& target);
    void beginMonitoring();
    void restartTestIfRunning();
    void noteSourceTrouble();
    void resetLevels();

    RecordingLibrary& library_;
    SendFlow& send_;
    RecorderModelEnvironment env_;
    platform::Scheduler& main_;
    platform::Observable changes_;
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    std::shared_ptr<LevelMailbox> levelMailbox_ = std::make_shared<LevelMailbox>();

    std::vector<CaptureSource> microphoneDevices_;
    std::string selectedMicrophoneID_;
    bool isTesting_ = false;
    bool followsDefaultMicrophone_ = true;
    bool isSwitchingMicrophone_ = false;
    State state_ = State::ready;
    int64_t elapsedSeconds_ = 0;
    std::vector<float> microphoneLevels_ = std::vector<float>(kLevelHistory, 0.0f);
    std::vector<float> applicationLevels_ = std::vector<float>(kLevelHistory, 0.0f);
    std::optional<std::string> errorMessage_;
    bool microphonePermissionGranted_ = false;
    bool screenCapturePermissionGranted_ = false;
    bool isRefreshingSources_ = false;
    bool isMicrophoneReminderEnabled_ = false;
    std::optional<Notice> notice_;

    std::optional<platform::TaskHandle> timer_;
    bool hasRequestedScreenCapturePermission_ = false;
    std::optional<std::string> recordingApp_;
    Date recordingStartedAt_;
    std::optional<std::string> activeMicrophoneName_;
    std::optional<platform::TaskHandle> settleTask_;
    // The sources in trouble when last looked at, so that a source's level drops to nothing
    // once, when it is lost.
    bool computerAudioLost_ = false;
    bool microphoneLost_ = false;
    std::deque<Deferred> deferred_;
    bool recovering_ = false;
    std::vector<std::function<void()>> recoveryDone_;
    std::optional<platform::TaskHandle> recoveryRetry_;
    // Last, so its jobs (sealing) end before anything they use goes.
    platform::TaskRunner background_;
};

// The lower-case identifiers of the applications the microphone reminder treats as meetings.
const std::vector<std::string>& meetingApplicationIdentifiers();

}  // namespace bv
