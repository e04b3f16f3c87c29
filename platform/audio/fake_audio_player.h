#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_player.h"

namespace platform {

// A player for tests: "plays" bytes that start with "audio:", holds its position until the test
// moves it, and reports the end when the test says so. The test keeps a view of the state.
class FakeAudioPlayer final : public AudioPlayer {
  public:
    struct State {
        bool playing = false;
        bool refusesToPlay = false;
        double position = 0;
        double duration = 0;
        float volume = 1;
        std::vector<uint8_t> bytes;
    };

    explicit FakeAudioPlayer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool play() override {
        if (state_->refusesToPlay) return false;
        state_->playing = true;
        return true;
    }
    void pause() override { state_->playing = false; }
    bool isPlaying() const override { return state_->playing; }
    double currentTime() const override { return state_->position; }
    void setCurrentTime(double seconds) override { state_->position = seconds; }
    double duration() const override { return state_->duration; }
    void setVolume(float volume) override { state_->volume = volume; }

    // A factory that makes players over `states` (one more per player made), each of
    // `duration` seconds.
    static AudioPlayerFactory factory(std::shared_ptr<std::vector<std::shared_ptr<State>>> states,
                                      double duration) {
        return [states, duration](std::vector<uint8_t> bytes,
                                  std::string& error) -> std::unique_ptr<AudioPlayer> {
            const std::string prefix = "audio:";
            if (bytes.size() < prefix.size() ||
                !std::equal(prefix.begin(), prefix.end(), bytes.begin())) {
                error = "not audio";
                return nullptr;
            }
            auto state = std::make_shared<State>();
            state->duration = duration;
            state->bytes = std::move(bytes);
            states->push_back(state);
            return std::make_unique<FakeAudioPlayer>(state);
        };
    }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
