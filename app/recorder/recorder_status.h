#pragma once

#include <cstdint>
#include <string>
#include <utility>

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

}  // namespace bv
