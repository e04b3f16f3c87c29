#pragma once

// Where the recorder stands, as the windows show it beside the halves' own properties: the
// recording's state, the meters, what the user is told and the notice. RecorderModel owns it;
// everyone reads it, and each field has one writer, which moves it through the steps below:
//
//   RecordingFlow, through FlowSteps (only it can make them):
//     state        starting, recording, paused, saving, saved, failed
//     errorMessage told (replaces), toldAlso (adds)
//     notice       notice
//   RecorderSources, through SourceSteps (only it can make them):
//     isTesting                  testing
//     the two meters             measured, microphoneSilenced, computerAudioSilenced,
//                                bothSilenced, cleared
//     the two heard flags        measured (a recording's level), unheard
//
// Nobody else moves them. The sources' words (a refused computer-audio access, a failed or an
// automatic microphone switch) go out through RecorderSources::onMessage and onNotice, which the
// model hands to RecordingFlow::setErrorMessage and setNotice, as it does its own setters; the
// flow reaches the test, the meters and the heard flags through RecorderSources
// (endTestForRecording, silenceMeters, and the levelHandler it gives the engine).
//
// Threads: main thread only. Every step but unheard() notifies the model's change notice after
// the change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Observable;
}  // namespace platform

namespace bv {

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

class RecordingFlow;
class RecorderSources;

class RecorderStatus {
  public:
    static constexpr size_t kLevelHistory = 24;

    explicit RecorderStatus(platform::Observable& changes) : changes_(changes) {}
    RecorderStatus(const RecorderStatus&) = delete;
    RecorderStatus& operator=(const RecorderStatus&) = delete;

    RecorderState state() const { return state_; }
    bool isRecording() const {
        return state_ == RecorderState::recording || state_ == RecorderState::paused;
    }
    bool isBusy() const {
        return state_ == RecorderState::starting || isRecording() ||
               state_ == RecorderState::saving;
    }
    bool isTesting() const { return isTesting_; }
    const std::vector<float>& microphoneLevels() const { return microphoneLevels_; }
    const std::vector<float>& applicationLevels() const { return applicationLevels_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::optional<RecorderNotice>& notice() const { return notice_; }
    // Whether each source of the running recording has delivered its first sound.
    bool microphoneHeard() const { return microphoneHeard_; }
    bool computerAudioHeard() const { return computerAudioHeard_; }

    // Appends a level (clamped to 0...1), keeping the newest kLevelHistory.
    static void pushLevel(float level, std::vector<float>& history);

    // The recording flow's steps.
    class FlowSteps {
      public:
        void starting() { status_.moveTo(RecorderState::starting); }
        void recording() { status_.moveTo(RecorderState::recording); }
        void paused() { status_.moveTo(RecorderState::paused); }
        void saving() { status_.moveTo(RecorderState::saving); }
        void saved() { status_.moveTo(RecorderState::saved); }
        void failed() { status_.moveTo(RecorderState::failed); }
        // Replaces the message: what it said is no longer the news.
        void told(std::optional<std::string> message);
        // Adds one the user must read whatever else is said (after any not read yet), unless
        // the same words are still there unread.
        void toldAlso(const std::string& message);
        void notice(std::optional<RecorderNotice> next);

      private:
        friend class RecordingFlow;
        explicit FlowSteps(RecorderStatus& status) : status_(status) {}
        RecorderStatus& status_;
    };

    // The sources' steps.
    class SourceSteps {
      public:
        // A level one source measured, from the engine's level handlers.
        struct Level {
            float level;
            bool microphone;
            bool testOnly;  // the audio test's, not a recording's
        };

        void testing(bool on);
        // Levels as they arrived, oldest first: a test's are dropped once the test has ended,
        // a recording's marks its source heard. Notifies when one was kept.
        void measured(const std::vector<Level>& levels);
        // A source delivers nothing more for now: its meter drops to nothing.
        void microphoneSilenced();
        void computerAudioSilenced();
        void bothSilenced();
        // Both meters start again from nothing.
        void cleared();
        // A new recording: neither source has delivered yet. Quiet: the state's step that
        // follows tells the observers.
        void unheard();

      private:
        friend class RecorderSources;
        explicit SourceSteps(RecorderStatus& status) : status_(status) {}
        RecorderStatus& status_;
    };

  private:
    void moveTo(RecorderState state);
    void notify();

    platform::Observable& changes_;
    RecorderState state_ = RecorderState::ready;
    bool isTesting_ = false;
    std::vector<float> microphoneLevels_ = std::vector<float>(kLevelHistory, 0.0f);
    std::vector<float> applicationLevels_ = std::vector<float>(kLevelHistory, 0.0f);
    std::optional<std::string> errorMessage_;
    std::optional<RecorderNotice> notice_;
    bool microphoneHeard_ = false;
    bool computerAudioHeard_ = false;
};

}  // namespace bv
