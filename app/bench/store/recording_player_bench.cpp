// Player start for a sealed recording: the time from launching a player process to the first
// audible sample at the default output's monitor, beside `ffplay -nodisp -autoexit` on the
// plain file launched the same way, and each player's peak RSS beside the container's size.
// Timing is read off the monitor's own sample clock (index of the first sample above the noise
// floor, counted from the launch), so both players are measured alike.
// Memory is also given as the growth over the same player on a one-second recording.
// Smoke mode: a 10 s recording, one run each. VELL_BENCH_FULL=1: one hour, best of three.
// Needs a sound server (scripts/with-services starts a headless one); skips without.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bench/store/bench_support.h"
#include "app/store/container/recording_container.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_player.h"
#include "platform/audio/sound_server.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"

namespace {

using namespace std::chrono_literals;

// Parent and child agree on one key through identical in-memory secret stores.
void useFixedKey(platform::FakeSecretStore& store) {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
    store.add(bv::RecordingKeyProvider::serviceName(), bv::RecordingKeyProvider::kAccount, key);
}

int playChild(const char* path) {
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider(store);
    useFixedKey(store);
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    bv::RecordingPlayer player(main, provider, settings);
    player.play(path);
    main.runInRealTimeUntil([&] { return !player.isLoading(); }, 30s);
    if (!player.isPlaying()) return 2;
    std::this_thread::sleep_for(30s);  // the parent ends it
    return 0;
}

class Monitor {
  public:
    bool start() {
        sound_ = platform::makePulseSoundServer("player benchmark");
        std::string monitor, error;
        if (sound_->computerAudioSource(monitor, error) != platform::SoundStatus::ok) return false;
        platform::CaptureRequest request;
        request.sourceName = monitor;
        request.streamName = "player benchmark monitor";
        request.format = platform::AudioFormat{platform::SampleFormat::Float32, 48000, 1, true};
        platform::CaptureCallbacks callbacks;
        callbacks.data = [this](platform::AudioBuffer&& buffer) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto* samples = reinterpret_cast<const float*>(buffer.bytes.data());
            for (int64_t i = 0; i < buffer.frames; ++i, ++count_)
                if (firstLoud_ < 0 && count_ >= armedAt_ && std::fabs(samples[i]) > 0.01f)
                    firstLoud_ = count_;
        };
        platform::SoundStatus status;
        stream_ = sound_->makeCapture(request, callbacks, status, error);
        return stream_ && stream_->start(error);
    }
    // From now on, the first loud sample is looked for; returns the sample clock now.
    int64_t arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armedAt_ = count_;
        firstLoud_ = -1;
        return count_;
    }
    int64_t firstLoud() {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstLoud_;
    }
    ~Monitor() {
        if (stream_) stream_->stop();
    }

  private:
    std::shared_ptr<platform::SoundServer> sound_;
    std::unique_ptr<platform::CaptureStream> stream_;
    std::mutex mutex_;
    int64_t count_ = 0, armedAt_ = INT64_MAX, firstLoud_ = -1;
};

struct Run {
    double seconds = -1;
    double peakMb = 0;
};

Run measure(Monitor& monitor, const std::vector<std::string>& argv) {
    // Lets the output fall silent after the previous run.
    std::this_thread::sleep_for(300ms);
    const int64_t armed = monitor.arm();
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Run run;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (monitor.firstLoud() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    if (monitor.firstLoud() >= 0) run.seconds = double(monitor.firstLoud() - armed) / 48000;
    std::this_thread::sleep_for(500ms);  // playing steadily: the peak includes decoding
    kill(child, SIGTERM);
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    run.peakMb = double(usage.ru_maxrss) / 1024;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--play") == 0) return playChild(argv[2]);
    const bool full = getenv("VELL_BENCH_FULL") && std::string(getenv("VELL_BENCH_FULL")) == "1";
    const int seconds = full ? 3600 : 10;
    const int rounds = full ? 3 : 1;

    Monitor monitor;
    if (!monitor.start()) {
        std::printf("recording_player_bench: skipped (no sound server)\n");
        return 0;
    }
    bv::bench::ScratchDir dir;
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider(store);
    useFixedKey(store);
    // The recording measured, and a one-second one whose player's peak is the process's own
    // footprint: what the long one adds beyond it is what the recording costs in memory.
    const std::string plain = (dir.path() / "combined-call-bench.m4a").string();
    const std::string copy = (dir.path() / "reference.m4a").string();
    const std::string small = (dir.path() / "combined-call-small.m4a").string();
    auto make = [](int length, const std::string& path) {
        const std::string command =
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
            std::to_string(length) + " -ac 1 -c:a aac -b:a 64k " + path;
        return std::system(command.c_str()) == 0;
    };
    if (!make(seconds, plain) || !make(1, small) ||
        std::system(("cp " + plain + " " + copy).c_str()) != 0) {
        std::printf("recording_player_bench: skipped (ffmpeg could not make the recording)\n");
        return 0;
    }
    auto sealed = bv::RecordingContainer::protect(plain, provider);
    auto sealedSmall = bv::RecordingContainer::protect(small, provider);
    if (!sealed || !sealedSmall) {
        std::printf("recording_player_bench: sealing failed\n");
        return 1;
    }
    const double containerMb = double(std::filesystem::file_size(sealed.value())) / (1 << 20);

    Run ours, reference, baseline;
    for (int i = 0; i < rounds; ++i) {
        Run a = measure(monitor, {"/proc/self/exe", "--play", sealed.value().string()});
        Run b = measure(monitor,
                        {"/usr/bin/ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", copy});
        Run c = measure(monitor, {"/proc/self/exe", "--play", sealedSmall.value().string()});
        if (a.seconds >= 0 && (ours.seconds < 0 || a.seconds < ours.seconds)) ours = a;
        if (b.seconds >= 0 && (reference.seconds < 0 || b.seconds < reference.seconds))
            reference = b;
        if (baseline.peakMb == 0 || c.peakMb < baseline.peakMb) baseline = c;
    }
    std::printf("player start, sealed %d s recording (%.1f MB container)\n", seconds, containerMb);
    std::printf("  %-28s %10s %12s\n", "", "first sound", "peak RSS");
    std::printf("  %-28s %8.0f ms %9.1f MB\n", "RecordingPlayer (sealed)", ours.seconds * 1000,
                ours.peakMb);
    std::printf("  %-28s %8.0f ms %9.1f MB\n", "ffplay -nodisp (plain)", reference.seconds * 1000,
                reference.peakMb);
    std::printf("  %-28s %11s %9.1f MB\n", "RecordingPlayer, 1 s", "", baseline.peakMb);
    if (ours.seconds > 0 && reference.seconds > 0)
        std::printf("  time ratio %.2f (goal <= 1.2); RSS growth / container %.2f (goal <= 1.2)\n",
                    ours.seconds / reference.seconds,
                    (ours.peakMb - baseline.peakMb) / containerMb);
    else
        std::printf("  a player made no sound within 20 s\n");
    return 0;
}
