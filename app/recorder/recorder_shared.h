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

#include "app/recorder/recorder_engine.h"
#include "app/recorder/recorder_environment.h"
#include "app/recorder/recorder_status.h"
#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"

namespace bv {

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
