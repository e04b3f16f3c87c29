#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_player.h"
#include "platform/files/settings_store.h"
#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"
#include "platform/threads/task_runner.h"

namespace bv {

class RecordingKeyProvider;

// Plays one recording at a time for the recordings views: sealed recordings are decrypted into
// memory and played from there (the plain audio never touches the disk), plain ones from their
// files. The volume is remembered across launches under "BrindlecastPlaybackVolume".
//
// Nothing plays while the recorder is busy: on this system the computer-audio capture records
// everything the output plays, our own playback included.
//
// The recording's file is read (and decrypted) on a worker, so the window never waits for a slow
// disk: play() of another recording starts loading it (isLoading()), and it plays once loaded,
// unless a pause, a stop or another play came meanwhile (the newest request wins, a load it
// overtook is dropped). The audio player is made on the main thread, from the bytes in memory.
//
// Threads: a main-thread model (every method, notification and destruction); what the worker
// read comes back through the scheduler, and is dropped once the player has gone. Destruction
// waits for a worker still reading. Errors: a recording that cannot be loaded is not loaded, and
// errorMessage() says why; so does the refusal while recording.
class RecordingPlayer {
  public:
    static constexpr const char* kVolumeKey = "BrindlecastPlaybackVolume";
    // Followed by the reason, one sentence.
    static constexpr const char* kCannotPlay = "This recording can\u2019t be played. ";
    static constexpr const char* kRefusedWhileRecording =
        "Recordings cannot be played while a recording is in progress: the recording would "
        "capture the playback.";

    // `recorderBusy` answers whether the recorder is starting, recording, paused or saving. The
    // default `background` starts a thread per load and joins it when the player goes. `keys`
    // opens sealed recordings; it outlives the player.
    RecordingPlayer(platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                    platform::SettingsStore& settings = platform::SettingsStore::standard(),
                    platform::AudioPlayerFactory makePlayer = platform::makeAudioPlayer,
                    std::function<bool()> recorderBusy = {},
                    platform::BackgroundRunner background = {});
    ~RecordingPlayer();
    RecordingPlayer(const RecordingPlayer&) = delete;
    RecordingPlayer& operator=(const RecordingPlayer&) = delete;

    platform::Observable& changes() { return changes_; }

    const std::optional<std::filesystem::path>& url() const { return url_; }
    bool isPlaying() const { return isPlaying_; }
    // The recording being read for play(), until it plays or fails or another request comes.
    const std::optional<std::filesystem::path>& loadingUrl() const { return loading_; }
    bool isLoading() const { return loading_.has_value(); }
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
    struct Read;
    // Touches the disk: on a worker only.
    static Read readRecording(const std::filesystem::path& url, RecordingKeyProvider& keys);
    void load(const std::filesystem::path& url);
    void loaded(uint64_t request, Read read);
    void dropLoad();
    void startPlaying();
    void scheduleTick();
    void tick();
    void cancelTimer();

    platform::Scheduler& main_;
    platform::SettingsStore& settings_;
    RecordingKeyProvider& keys_;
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
    std::optional<std::filesystem::path> loading_;
    uint64_t request_ = 0;  // the newest load; an older one's result is dropped
    platform::BackgroundRunner background_;
    platform::Lifetime life_;
    const platform::WorkPlace work_{background_, main_, life_};
    // Last, so a worker still reading ends before anything it uses goes.
    platform::TaskRunner runner_;
};

}  // namespace bv
