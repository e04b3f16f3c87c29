#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_player.h"
#include "platform/observable.h"
#include "platform/scheduler.h"
#include "platform/settings_store.h"

namespace bv {

// Plays one recording at a time for the recordings views: sealed recordings are decrypted into
// memory and played from there (the plain audio never touches the disk), plain ones from their
// files. The volume is remembered across launches under "BrindlecastPlaybackVolume".
//
// Nothing plays while the recorder is busy: on this system the computer-audio capture records
// everything the output plays, our own playback included.
//
// Threads: a main-thread model (every method, notification and destruction). Errors: a
// recording that cannot be loaded is not loaded, and errorMessage() says why; so does the
// refusal while recording.
class RecordingPlayer {
  public:
    static constexpr const char* kVolumeKey = "BrindlecastPlaybackVolume";
    // Followed by the reason, one sentence.
    static constexpr const char* kCannotPlay = "This recording can\u2019t be played. ";
    static constexpr const char* kRefusedWhileRecording =
        "Recordings cannot be played while a recording is in progress: the recording would "
        "capture the playback.";

    // `recorderBusy` answers whether the recorder is starting, recording, paused or saving.
    RecordingPlayer(platform::Scheduler& mainThread,
                    platform::SettingsStore& settings = platform::SettingsStore::standard(),
                    platform::AudioPlayerFactory makePlayer = platform::makeAudioPlayer,
                    std::function<bool()> recorderBusy = {});
    ~RecordingPlayer();
    RecordingPlayer(const RecordingPlayer&) = delete;
    RecordingPlayer& operator=(const RecordingPlayer&) = delete;

    platform::Observable& changes() { return changes_; }

    const std::optional<std::filesystem::path>& url() const { return url_; }
    bool isPlaying() const { return isPlaying_; }
    double currentTime() const { return currentTime_; }
    double duration() const { return duration_; }
    double volume() const { return volume_; }
    // Applied to the playing audio at once and stored unchanged (clamped only when read back).
    void setVolume(double volume);
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message);
    // The loaded audio player, or null.
    platform::AudioPlayer* player() const { return player_.get(); }

    void toggle(const std::filesystem::path& url);
    void play(const std::filesystem::path& url);
    void pause();
    void stop();
    // Moves the loaded recording to `seconds`, clamped to 0...duration, and publishes it.
    void seek(double seconds);

    // The remembered volume: absent or not a number 1.0, else clamped to 0...1.
    static double storedPlaybackVolume(const platform::SettingsStore& settings);

  private:
    template <typename T>
    void publish(T& field, T value) {
        field = std::move(value);
        changes_.notify();
    }
    bool load(const std::filesystem::path& url);
    void startPlaying();
    void scheduleTick();
    void tick();
    void cancelTimer();

    platform::Scheduler& main_;
    platform::SettingsStore& settings_;
    platform::AudioPlayerFactory makePlayer_;
    std::function<bool()> recorderBusy_;
    platform::Observable changes_;

    std::optional<std::filesystem::path> url_;
    bool isPlaying_ = false;
    double currentTime_ = 0;
    double duration_ = 0;
    double volume_;
    std::optional<std::string> errorMessage_;
    std::unique_ptr<platform::AudioPlayer> player_;
    std::optional<platform::TaskHandle> timer_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace bv
