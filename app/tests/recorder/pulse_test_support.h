#pragma once

// Helpers for tests on the throw-away PulseAudio of scripts/with-services: the null sink
// "speakers" is the default output, the virtual microphone "virtmic" is fed by the null sink
// "micfeed". Tests add their own sinks and sources and remove them again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/sound_server.h"
#include "test_support/process.h"
#include "test_support/wait.h"

namespace bv::testing {

inline bool throwAwayPulsePresent() {
    if (!getenv("VELL_SERVICES_SCRATCH") || !getenv("PULSE_SERVER")) return false;
    std::string out;
    if (test_support::run_program({"/usr/bin/pactl", "list", "short", "sinks"}, "", out) != 0)
        return false;
    return out.find("speakers") != std::string::npos && out.find("micfeed") != std::string::npos;
}

inline int pactl(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int status = test_support::run_program(argv, "", out);
    if (output) *output = out;
    return status;
}

// Loads a module for the life of the object.
class PulseModule {
  public:
    explicit PulseModule(std::vector<std::string> args) {
        args.insert(args.begin(), "load-module");
        std::string out;
        if (pactl(args, &out) == 0) index_ = std::atoi(out.c_str());
    }
    ~PulseModule() {
        if (index_ >= 0) pactl({"unload-module", std::to_string(index_)});
    }
    PulseModule(const PulseModule&) = delete;
    PulseModule& operator=(const PulseModule&) = delete;
    bool loaded() const { return index_ >= 0; }

  private:
    int index_ = -1;
};

// A sine of `freq` Hz as a WAV file, made by the ffmpeg command line.
inline bool makeTone(int freq, int channels, double seconds, const std::string& path) {
    std::string out;
    return test_support::run_program({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "sine=frequency=" + std::to_string(freq) +
                                          ":sample_rate=48000:duration=" + std::to_string(seconds),
                                      "-ac", std::to_string(channels), path},
                                     "", out) == 0;
}

// Plays a file into a sink for as long as the object lives (or the file lasts), asking the
// server for `latencyMillis`. A player that asks for none (0) leaves the sink at the server's
// default, which renders far ahead and hands a monitor its first sound late: what a recording
// started meanwhile must not lose.
class TonePlayer {
  public:
    TonePlayer(std::string sink, std::string file, int latencyMillis = 100)
        : thread_([sink = std::move(sink), file = std::move(file), latencyMillis] {
              std::vector<std::string> argv = {"/usr/bin/paplay", "-d", sink, file};
              if (latencyMillis > 0)
                  argv.insert(argv.begin() + 1, "--latency-msec=" + std::to_string(latencyMillis));
              std::string out;
              test_support::run_program(argv, "", out);
          }) {}
    ~TonePlayer() { thread_.join(); }

  private:
    std::thread thread_;
};

// Plays a file into a sink, asking the server for `latencyMillis`, until the object goes: the
// player is ended then, so a tone longer than the test outlasts the slowest start and stop.
class BackgroundPlayer {
  public:
    BackgroundPlayer(const std::string& sink, const std::string& file, int latencyMillis = 100)
        : child_({"/usr/bin/paplay", "--latency-msec=" + std::to_string(latencyMillis), "-d", sink,
                  file},
                 "/dev/null") {}

  private:
    test_support::Child child_;
};

// Waits until at least `count` players stream into the server.
inline bool sinkInputsAtLeast(size_t count) {
    return test_support::wait_until([count] {
        std::string out;
        if (pactl({"list", "short", "sink-inputs"}, &out) != 0) return false;
        return size_t(std::count(out.begin(), out.end(), '\n')) >= count;
    });
}

// Waits until `source` delivers sound: the call is under way (a player that has just connected
// is heard only once its output renders it).
inline bool heard(const std::string& source) {
    auto sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
    auto loud = std::make_shared<std::atomic<bool>>(false);
    platform::CaptureCallbacks callbacks;
    callbacks.data = [loud](platform::AudioBuffer&& buffer) {
        const auto* samples = reinterpret_cast<const float*>(buffer.bytes.data());
        for (size_t i = 0; i < buffer.bytes.size() / 4; ++i)
            if (std::fabs(samples[i]) > 0.05f) *loud = true;
    };
    platform::CaptureRequest request;
    request.sourceName = source;
    request.streamName = "Brindlecast Vezare tests";
    request.format = platform::AudioFormat{platform::SampleFormat::Float32, 48000, 1, true};
    platform::SoundStatus status;
    std::string error;
    auto stream = sound->makeCapture(request, callbacks, status, error);
    if (!stream || !stream->start(error)) return false;
    const bool sounded = test_support::wait_until([&] { return loud->load(); });
    stream->stop();
    return sounded;
}

// The amplitude of the `freq` component of 48 kHz mono samples over [from, to) (Goertzel).
inline double toneAmplitude(const std::vector<float>& x, size_t from, size_t to, double freq) {
    to = std::min(to, x.size());
    if (to <= from) return 0;
    const double c = 2 * std::cos(2 * M_PI * freq / 48000);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / double(to - from);
}

inline std::vector<float> floatsOf(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Runs `step` until `done` holds or the deadline passes (real time); true when it held.
inline bool waitUntil(const std::function<bool()>& done, const std::function<void()>& step,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        step();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    step();
    return done();
}

}  // namespace bv::testing
