/*
 * Takes a recording from a path to sound: play() starts a read on a worker, loaded() turns the
 * bytes into an audio player on the main thread, and a repeating tick then publishes the position.
 * State changes go through publish(), which notifies observers after each single field, so the
 * order of those calls decides what an observer sees in between. Loading begins with stop(), so a
 * pending load and a loaded player don't coexist.
 */
#include "app/store/library/recording_player.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/store/container/recording_container.h"
#include "app/store/container/recording_damage.h"

namespace bv {

namespace {
constexpr auto kTickPeriod = std::chrono::milliseconds(100);

std::optional<std::vector<uint8_t>> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}
}  // namespace

// What the worker read: the audio, or why it cannot be played.
struct RecordingPlayer::Read {
    std::vector<uint8_t> bytes;
    // Set when reading failed, with bytes left empty. An empty plain file is no error here: its
    // zero bytes go on to makePlayer_.
    std::optional<std::string> error;
};

// Static, with the key provider passed in, so the worker touches no member of the player while the
// main thread changes them.
RecordingPlayer::Read RecordingPlayer::readRecording(const std::filesystem::path& url,
                                                     RecordingKeyProvider& keys) {
    Read read;
    if (RecordingContainer::isContainerPath(url)) {
        ContainerResult<RecordingContainer::Opened> opened = RecordingContainer::open(url, keys);
        if (opened)
            read.bytes = std::move(opened.value().audio);
        else
            read.error = kCannotPlay + unreadableRecordingText(opened.error());
    } else if (std::optional<std::vector<uint8_t>> file = readWholeFile(url)) {
        read.bytes = std::move(*file);
    } else {
        read.error = std::string(kCannotPlay) + "The file can\u2019t be read.";
    }
    return read;
}

RecordingPlayer::RecordingPlayer(platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                                 platform::SettingsStore& settings,
                                 platform::AudioPlayerFactory makePlayer,
                                 std::function<bool()> recorderBusy,
                                 platform::BackgroundRunner background)
    : main_(mainThread),
      settings_(settings),
      keys_(keys),
      makePlayer_(std::move(makePlayer)),
      recorderBusy_(std::move(recorderBusy)),
      volume_(storedPlaybackVolume(settings)),
      background_(std::move(background)) {
    // runner_ is declared last and so is built after background_; only the constructor body can
    // take the default from it.
    if (!background_) background_ = runner_.runner();
}

RecordingPlayer::~RecordingPlayer() {
    cancelTimer();
    life_.end();  // a load still on its way is dropped when it arrives
}

double RecordingPlayer::storedPlaybackVolume(const platform::SettingsStore& settings) {
    std::optional<double> stored = settings.doubleForKey(kVolumeKey);
    // A stored 1.7 gives 1.0 and -0.2 gives 0.0.
    if (!stored) return 1.0;
    if (*stored <= 0) return 0.0;
    return std::min(*stored, 1.0);
}

void RecordingPlayer::setVolume(double volume) {
    publish(volume_, volume);
    if (player_) player_->setVolume(static_cast<float>(volume));
    settings_.setDouble(kVolumeKey, volume);
}

void RecordingPlayer::setErrorMessage(std::optional<std::string> message) {
    publish(errorMessage_, std::move(message));
}

void RecordingPlayer::toggle(const std::filesystem::path& url) {
    // A paused recording falls through to play(), which resumes it. So does one still loading,
    // where play() leaves the load running.
    if (url_ == url && player_ && player_->isPlaying())
        pause();
    else
        play(url);
}

void RecordingPlayer::play(const std::filesystem::path& url) {
    // The callback may be empty, and calling an empty std::function throws. Refusing comes before
    // any change, so what was loaded stays loaded.
    if (recorderBusy_ && recorderBusy_()) {
        setErrorMessage(kRefusedWhileRecording);
        return;
    }
    // Resuming keeps the player and its position, with no second read.
    if (url_ == url && player_) {
        dropLoad();
        startPlaying();
        return;
    }
    if (loading_ == url) return;  // already on its way
    stop();
    load(url);
}

void RecordingPlayer::load(const std::filesystem::path& url) {
    const uint64_t request = ++request_;
    publish(loading_, std::optional<std::filesystem::path>(url));
    // The path is copied because the caller's reference may end before the worker runs.
    platform::Work<Read>::run(
        work_, [url, &keys = keys_] { return readRecording(url, keys); },
        [this, request](Read read) { loaded(request, std::move(read)); });
}

// Plays what was read, unless a newer request came meanwhile. On an error nothing is loaded and
// the message says why.
void RecordingPlayer::loaded(uint64_t request, Read read) {
    // Both tests are needed. If B is requested as 2 while A is read as 1, the numbers differ; if a
    // pause dropped A with no newer request, the number still matches but loading_ is empty.
    if (request != request_ || !loading_) return;
    // Copied first, since the next publish empties loading_.
    const std::filesystem::path url = *loading_;
    publish(loading_, std::optional<std::filesystem::path>());
    // Asked again because the recorder may have started during the read.
    if (recorderBusy_ && recorderBusy_()) {
        setErrorMessage(kRefusedWhileRecording);
        return;
    }
    if (read.error) {
        setErrorMessage(std::move(read.error));
        return;
    }
    std::string error;
    std::unique_ptr<platform::AudioPlayer> made = makePlayer_(std::move(read.bytes), error);
    if (!made) {
        setErrorMessage(std::string(kCannotPlay) + kUndecodableAudioText);
        return;
    }
    made->setVolume(static_cast<float>(volume_));
    // The player is in place, at the right volume, before url_ is announced, so an observer that
    // reacts to the new path finds it.
    player_ = std::move(made);
    publish(url_, std::optional<std::filesystem::path>(url));
    publish(duration_, player_->duration());
    publish(currentTime_, 0.0);
    startPlaying();
}

void RecordingPlayer::dropLoad() {
    if (loading_) publish(loading_, std::optional<std::filesystem::path>());
}

void RecordingPlayer::startPlaying() {
    // If the player refuses to start, the recording stays loaded but no tick is scheduled.
    if (!player_ || !player_->play()) return;
    publish(isPlaying_, true);
    // Playing an already playing recording gets here too; without the cancel, two chains of ticks
    // would run.
    cancelTimer();
    scheduleTick();
}

void RecordingPlayer::scheduleTick() {
    // Fires once; tick() schedules the next while playback lasts, about ten a second.
    timer_ = life_.postAfter(main_, kTickPeriod, [this] { tick(); });
}

void RecordingPlayer::tick() {
    if (!player_) return;
    if (player_->isPlaying()) {
        publish(currentTime_, player_->currentTime());
        scheduleTick();
        return;
    }
    // The end was reached (or playback stopped outside): back to the start, still loaded.
    pause();
    // The player is kept, so the next play() starts from the beginning without reading the file
    // again.
    player_->setCurrentTime(0);
    publish(currentTime_, player_->currentTime());
}

void RecordingPlayer::cancelTimer() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

void RecordingPlayer::pause() {
    // A pause during loading also means the recording won't start when its bytes arrive.
    dropLoad();
    if (player_) player_->pause();
    publish(isPlaying_, false);
    cancelTimer();
    // Read after pausing, as the last tick's position may be a full period old.
    publish(currentTime_, player_ ? player_->currentTime() : 0.0);
}

void RecordingPlayer::stop() {
    // Goes first, while the player still exists to be silenced; the position it publishes is then
    // reset below.
    pause();
    player_.reset();
    publish(url_, std::optional<std::filesystem::path>());
    publish(currentTime_, 0.0);
    publish(duration_, 0.0);
}

void RecordingPlayer::seek(double seconds) {
    if (!player_) return;
    // With a duration of 90, 120 becomes 90 and -5 becomes 0. The position published next is the
    // one the player reports, not the one requested.
    player_->setCurrentTime(std::clamp(seconds, 0.0, duration_));
    publish(currentTime_, player_->currentTime());
}

}  // namespace bv
