#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Plays one encoded recording (AAC in MPEG-4, WAV, ...) held in memory: the bytes are decoded as
// they play and never written anywhere.
//
// Threads: call from one thread (the main thread). Playback runs on a thread of its own;
// isPlaying() turns false by itself once the end has been played.
class AudioPlayer {
  public:
    virtual ~AudioPlayer() = default;  // ends playback

    // Starts or resumes at currentTime(); false when the sound server refuses to play.
    virtual bool play() = 0;
    virtual void pause() = 0;
    virtual bool isPlaying() const = 0;
    // Seconds: the position heard now, and the whole length.
    virtual double currentTime() const = 0;
    virtual void setCurrentTime(double seconds) = 0;
    virtual double duration() const = 0;
    // Linear gain, applied to what is played from now on.
    virtual void setVolume(float volume) = 0;
};

// Makes a player for `bytes`, or null with `error` when they are not audio it can decode.
using AudioPlayerFactory =
    std::function<std::unique_ptr<AudioPlayer>(std::vector<uint8_t> bytes, std::string& error)>;

// FFmpeg decoding into a PulseAudio playback stream on the default output.
std::unique_ptr<AudioPlayer> makeAudioPlayer(std::vector<uint8_t> bytes, std::string& error);

}  // namespace platform
