#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/recorder/capture/recorder_error.h"
#include "app/recorder/recorder_neighbours.h"
#include "app/recorder/recorder_services.h"
#include "app/recorder/recorder_status.h"
#include "app/store/internet_date.h"
#include "platform/threads/scheduler.h"

namespace bv {

struct CaptureRecoveryReport;
class RecorderSources;
struct RecordingContainerError;
struct RecordingResult;
class RecordingKeyProvider;
class RecordingLibrary;
struct StorageFailure;

// The recording flow: from start through pause, resume and microphone switches to the sealed,
// registered, titled recording; a track the disk no longer takes; recordings a crash or a failed
// save left behind; and the microphone reminder's answers, which may start a recording. Of the
// recorder's status it moves the state, the message and the notice (RecorderStatus::FlowSteps),
// whoever has something to say; the meters and the test it leaves to the sources.
//
// Threads: main thread only; the engine and the sealing answer through the scheduler.
class RecordingFlow {
  public:
    static constexpr std::chrono::seconds kRecoveryRetry{30};
    // While tracks wait for free space, how often the free space is looked at: they are saved as
    // soon as there is more of it, and tried again every kRecoveryRetry anyway.
    static constexpr std::chrono::seconds kSpaceCheck{2};
    // Said after the keyring's own words when a new recording was listed without its key.
    static constexpr const char* kKeptUnencrypted =
        "This recording was saved unencrypted for now; it will be encrypted as soon as the "
        "keyring answers.";
    // ... when the keyring answered with an item that is not a key: its words say what to do.
    static constexpr const char* kKeptUnencryptedUntilRemoved =
        "This recording was saved unencrypted for now.";

    RecordingFlow(RecorderServices services, RecorderStatus& status, RecorderSources& sources,
                  RecordingLibrary& library, RecordingKeyProvider& keys,
                  OfferForSending offerForSending);
    ~RecordingFlow();
    RecordingFlow(const RecordingFlow&) = delete;
    RecordingFlow& operator=(const RecordingFlow&) = delete;

    int64_t elapsedSeconds() const { return elapsedSeconds_; }
    bool isMicrophoneReminderEnabled() const { return isMicrophoneReminderEnabled_; }
    const std::optional<std::string>& recordingApp() const { return recordingApp_; }
    Date recordingStartedAt() const { return recordingStartedAt_; }
    bool canStart() const;
    std::string elapsedText() const;

    // What the user is told: a message that replaces the last one, one added to what is not
    // read yet, the notice.
    void setErrorMessage(std::optional<std::string> message) { steps_.told(std::move(message)); }
    void addErrorMessage(const std::string& message) { steps_.toldAlso(message); }
    void setNotice(std::optional<RecorderNotice> notice) { steps_.notice(std::move(notice)); }

    void start(const std::optional<std::string>& app);
    void togglePause();
    void stop();
    // A microphone choice: kept while a start is under way, else made at once.
    void selectMicrophone(const std::string& choice);
    // What waited for the start or for a microphone switch, in order.
    void runDeferred();
    void recoverInterruptedRecordings(std::function<void()> done = {});
    // How many new recordings this run kept plain because the disk had no room for their
    // encrypted copy (the user was told; SealingRetry seals them when space returns).
    size_t sealsHeldForSpace() const { return sealsHeldForSpace_; }
    // Installs the reminder's actions and starts or stops it as the setting says.
    void watchReminder();
    // Follows the engine's storage failures.
    void watchEngine();
    // The sound server was found gone during the recording.
    void soundServerLost();
    void setMicrophoneReminderEnabled(bool enabled);
    void handleReminderResponse(const MicrophoneOffer& offer, bool startRecording);
    void handleReminderEnded(int32_t key);
    void handleNotificationsDenied();

  private:
    // Stop, pause and microphone choices made while a start is under way, applied in order
    // once the recording runs; a stop made during a microphone switch, applied when it ends.
    struct Deferred {
        enum class Kind { togglePause, stop, select } kind;
        std::string choice;
    };
    // The sound server went away during a recording: when (session seconds), and at the stop
    // how long the recording ran and whether the server was still gone.
    struct SoundServerLoss {
        int64_t at = 0;
        int64_t elapsedAtStop = 0;
        bool goneAtStop = false;
        double held = 0;  // seconds the saved recording holds
    };

    void screenCaptureThenStart(std::optional<std::string> captureID);
    void startEngine(std::optional<std::string> captureID);
    void failStart(const std::string& description);
    // Why the chosen microphone cannot be recorded: gone from the server's sources, else no
    // access to it.
    std::string microphoneRefusal(const std::string& captureID) const;
    // The whole seconds recorded: those before the last start or resume, and those since, on
    // the scheduler's steady clock. A timer firing only prompts the count to be shown again, so
    // one that comes late or not at all loses nothing.
    int64_t secondsRecorded() const;
    void showSecondsRecorded();
    // At a pause or stop: the count shown stays until the next resume or start.
    void holdSecondsRecorded();
    // Arms the timer for the next whole second since the last start or resume.
    void startTimer();
    void stopTimer();
    void timerFired();
    void save(Outcome<RecordingResult> result);
    void register_(const std::filesystem::path& location, const std::vector<std::string>& warnings,
                   const std::optional<RecordingContainerError>& sealError);
    // Once the library has listed it (or found it cannot). `stopReason`: as it was at the save.
    void registered(const std::filesystem::path& location, const std::vector<std::string>& warnings,
                    const std::optional<RecordingContainerError>& sealError,
                    const std::optional<std::string>& stopReason,
                    const std::optional<SoundServerLoss>& serverLoss);
    void bringRecorderForward();
    void trackStorageFailed(const StorageFailure& failure);
    // `text`, after why the recording stopped by itself, if it did.
    std::string afterStopReason(const std::string& text) const;
    void finishRecovery(const CaptureRecoveryReport& report, std::optional<uint64_t> freeSpace);
    void watchSpaceForRecovery();
    std::function<std::optional<uint64_t>()> recordingsFreeSpace() const;
    bool deferWhileStarting(Deferred action);

    RecorderServices services_;
    const RecorderStatus& status_;
    RecorderStatus::FlowSteps steps_;
    RecorderSources& sources_;
    RecordingLibrary& library_;
    RecordingKeyProvider& keys_;
    OfferForSending offerForSending_;
    int64_t elapsedSeconds_ = 0;
    // Whole seconds recorded before the last start or resume, and when that was, while running.
    int64_t secondsBefore_ = 0;
    std::optional<platform::Scheduler::Clock::time_point> runningSince_;
    size_t sealsHeldForSpace_ = 0;
    bool isMicrophoneReminderEnabled_ = false;
    std::optional<platform::TaskHandle> timer_;
    std::optional<std::string> recordingApp_;
    Date recordingStartedAt_;
    platform::Scheduler::Clock::time_point pressedAt_;
    int64_t pressedAtNanos_ = 0;  // the same moment on the engine's clock
    std::deque<Deferred> deferred_;
    // Why the recording stopped by itself ("The disk is full. Recording stopped at 00:08."): the
    // user learns it with what became of the recording, once its save has ended.
    std::optional<std::string> stopReason_;
    std::optional<SoundServerLoss> serverLoss_;
    bool recovering_ = false;
    std::vector<std::function<void()>> recoveryDone_;
    std::optional<platform::TaskHandle> recoveryRetry_;
    platform::Scheduler::Clock::time_point recoveryRetryAt_{};
    std::optional<uint64_t> freeAtRecovery_;  // when the last recovery found too little
};

}  // namespace bv
