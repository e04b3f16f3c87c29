#pragma once

// What the recorder benchmarks share: the recorder model as the window runs it, on a main-thread
// loop of its own, over a library in a scratch folder, with the real engine on the real sound
// server and fakes for its other neighbours.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/bench/recorder/loop_scheduler.h"
#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/recorder_engine_maker.h"
#include "app/recorder/recorder_model.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_library.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"

namespace bv::bench {

// The engine's surroundings: the sound server, and `folder` for the recordings.
inline EngineEnvironment engineEnvironment(std::shared_ptr<platform::SoundServer> sound,
                                           const std::string& folder) {
    EngineEnvironment env;
    env.sound = std::move(sound);
    env.recordingsFolder = [folder]() -> Outcome<std::string> { return folder; };
    return env;
}

// The recorder model and its library, made and destroyed on `main`. Recordings, the library and
// its ledger live in `folder`; they are kept as recorded (sealing does nothing).
class RecorderModelRig {
  public:
    // Wraps the real engine before the model gets it (a benchmark's probe); none: as it is.
    using EngineWrap =
        std::function<std::unique_ptr<RecorderEngine>(std::unique_ptr<RecorderEngine>)>;

    RecorderModelRig(const std::filesystem::path& folder,
                     std::shared_ptr<platform::SoundServer> sound, EngineWrap wrap = {}) {
        main.call([&] {
            library = std::make_unique<RecordingLibrary>(
                [folder] {
                    return platform::FolderResult{folder, {}};
                },
                folder / "transfer-state.json", main, keys);
            RecorderModelEnvironment env;
            env.mainThread = &main;
            env.engine =
                makeRecorderEngine(DualAudioRecorder::make(engineEnvironment(sound, folder)));
            if (wrap) env.engine = wrap(std::move(env.engine));
            env.devices = makeSoundDevices(sound, main);
            env.reminder = std::make_unique<testing::FakeMicrophoneReminder>();
            env.windows = &windows;
            env.settings = &settings;
            env.seal =
                [](const std::filesystem::path& p) -> ContainerResult<std::filesystem::path> {
                return p;
            };
            model = std::make_unique<RecorderModel>(*library, keys, send.offer(), std::move(env));
            return 0;
        });
    }
    ~RecorderModelRig() {
        main.call([&] {
            model.reset();
            library.reset();
            return 0;
        });
    }
    RecorderModelRig(const RecorderModelRig&) = delete;
    RecorderModelRig& operator=(const RecorderModelRig&) = delete;

    // Runs `action` on the model's thread; its result.
    template <typename F>
    auto call(F action) {
        return main.call([&] { return action(*model); });
    }
    // Asks `condition` of the model on its thread every `poll`, at most `tries` times, until it
    // holds; whether it did.
    template <typename F>
    bool waitFor(F condition, int tries, std::chrono::milliseconds poll) {
        for (int i = 0; i < tries; ++i) {
            if (call(condition)) return true;
            std::this_thread::sleep_for(poll);
        }
        return call(condition);
    }
    // Stops the recording and waits (up to `tries` polls) for its save to end.
    void stopAndWaitForSave(int tries, std::chrono::milliseconds poll) {
        call([](RecorderModel& m) { m.stop(); });
        waitFor([](RecorderModel& m) { return !m.isBusy(); }, tries, poll);
    }

    LoopScheduler main;  // first made, last gone: the others are destroyed on it
    platform::FakeSettingsStore settings;
    testing::FakeSendOffer send;
    testing::FakeWindowService windows;
    // Nothing is sealed; the key is never asked for.
    platform::FakeSecretStore secrets;
    RecordingKeyProvider keys{secrets};
    std::unique_ptr<RecordingLibrary> library;
    std::unique_ptr<RecorderModel> model;
};

}  // namespace bv::bench
