#pragma once

// What the recorder's two halves share: the recording flow and the sources model both read the
// environment, reach the main thread, publish through one notification and change a few
// published properties (the state, the meters, the error and the notice). The recorder model
// owns it, before the halves.
//
// Threads: main thread only, except the level handlers, which the engine calls on its queues.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/recorder/capture_recovery.h"
#include "app/recorder/recorder_engine.h"
#include "app/recorder/recorder_services.h"
#include "app/recorder/sound_devices.h"
#include "app/store/container/recording_container_error.h"
#include "app/store/internet_date.h"
#include "platform/files/settings_store.h"
#include "platform/threads/handoff.h"
#include "platform/threads/monotonic_clock.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"

namespace bv {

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
    // Seals a plain recording; absent: RecordingContainer::protect with the model's keys.
    std::function<ContainerResult<std::filesystem::path>(const std::filesystem::path&)> seal;
    std::function<Date()> wallClock = currentDate;
    // The engine's clock: a recording's time line begins at the press on it.
    platform::MonotonicClock* time = &platform::systemMonotonicClock();
    // Finishes the capture folders no recording holds; runs on `background`. Absent:
    // recoverCaptureFolders() in the recordings folder.
    std::function<CaptureRecoveryReport()> recoverCaptures;
    // Free bytes where the recordings are kept; runs on `background`. Absent: the recordings
    // folder's file system when `recoverCaptures` is absent too, else not known.
    std::function<std::optional<uint64_t>()> recordingsFreeSpace;
};

enum class RecorderState { ready, starting, recording, paused, saving, saved, failed };

struct RecorderNotice {
    enum class Kind {
        offer,               // key, appName: a meeting application uses the microphone
        microphoneSwitched,  // text: an automatic microphone switch
        recordingIncomplete  // text: the saved recording misses part of a track
    };
    Kind kind = Kind::offer;
    int32_t key = 0;
    std::string appName;
    std::string text;

    static RecorderNotice offer(int32_t key, std::string appName) {
        return {Kind::offer, key, std::move(appName), {}};
    }
    static RecorderNotice microphoneSwitched(std::string text) {
        return {Kind::microphoneSwitched, 0, {}, std::move(text)};
    }
    static RecorderNotice recordingIncomplete(std::string text) {
        return {Kind::recordingIncomplete, 0, {}, std::move(text)};
    }
    bool operator==(const RecorderNotice&) const = default;
};

class RecorderShared {
  public:
    static constexpr size_t kLevelHistory = 24;

    explicit RecorderShared(RecorderModelEnvironment environment);
    RecorderShared(const RecorderShared&) = delete;
    RecorderShared& operator=(const RecorderShared&) = delete;

    RecorderModelEnvironment env;
    platform::Scheduler& main;
    platform::Observable changes;

    // Published properties that both halves change.
    RecorderState state = RecorderState::ready;
    bool isTesting = false;
    std::vector<float> microphoneLevels = std::vector<float>(kLevelHistory, 0.0f);
    std::vector<float> applicationLevels = std::vector<float>(kLevelHistory, 0.0f);
    std::optional<std::string> errorMessage;
    std::optional<RecorderNotice> notice;
    // Whether each source of the running recording has delivered its first sound.
    bool microphoneHeard = false;
    bool computerAudioHeard = false;

    template <typename T>
    void publish(T& field, T value) {
        field = std::move(value);
        changes.notify();
    }
    // Replaces the message: what it said is no longer the news.
    void setErrorMessage(std::optional<std::string> message) {
        publish(errorMessage, std::move(message));
    }
    // Adds one the user must read whatever else is said (after any not read yet).
    void addErrorMessage(const std::string& message) {
        publish(errorMessage, std::optional<std::string>(
                                  errorMessage ? *errorMessage + "\n\n" + message : message));
    }
    void setNotice(std::optional<RecorderNotice> next) { publish(notice, std::move(next)); }

    bool isRecording() const {
        return state == RecorderState::recording || state == RecorderState::paused;
    }
    bool isBusy() const;
    // "mm:ss" of a number of seconds.
    static std::string elapsedText(int64_t seconds);

    // Runs `job` on the main thread later, unless the model is gone by then.
    void post(std::function<void()> job);
    std::function<void(std::function<void()>)> mainThreadHop();
    // Delayed, with the same guard.
    platform::TaskHandle postAfter(std::chrono::milliseconds delay, std::function<void()> job);
    // Ends with the model: a job that may outlive it is guarded by it.
    const platform::Lifetime& life() const { return life_; }

    LevelHandler levelHandler(bool microphone, bool testOnly);
    void resetLevels();
    // Appends a level (clamped to 0...1), keeping the newest 24.
    static void pushLevel(float level, std::vector<float>& history);

  private:
    struct PendingLevel {
        float level;
        bool microphone;
        bool testOnly;
    };
    struct LevelMailbox {
        std::mutex mutex;
        std::vector<PendingLevel> levels;
    };

    platform::Lifetime life_;
    std::shared_ptr<LevelMailbox> levelMailbox_ = std::make_shared<LevelMailbox>();
};

}  // namespace bv
