#pragma once

// A recorder model's neighbours as the application makes them, on a recordings folder on disk:
// the real library, sealing and capture recovery with a throw-away key, on a manual main thread,
// with fakes for sending, windows, settings and the microphone reminder. The test picks the
// engine and the sound devices.

#include <filesystem>
#include <functional>
#include <memory>

#include "app/recorder/capture/capture_recovery.h"
#include "app/recorder/recorder_model.h"
#include "app/store/container/recording_container.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_library.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/settings_store.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"

namespace bv::testing {

// The recording key from a throw-away store, so that nothing here reaches the desktop's keyring.
struct TestKey {
    platform::FakeSecretStore secrets;
    RecordingKeyProvider provider{secrets};
    const RecordingKey key = provider.recordingKey().value();
};

// Outlives the model made from its environment.
struct RecorderModelOnDisk {
    // `measure`: how the library measures recordings (absent: `probe`, which knows none).
    RecorderModelOnDisk(const std::filesystem::path& recordings,
                        const std::filesystem::path& ledger,
                        platform::AudioProbe* measure = nullptr)
        : recordings(recordings),
          library(
              [recordings] {
                  return platform::FolderResult{recordings, {}};
              },
              ledger, main, testKey.provider, measure ? *measure : probe, sync) {}

    // Everything but the engine, the devices and the sealing of a new recording.
    RecorderModelEnvironment environment() {
        RecorderModelEnvironment env;
        env.mainThread = &main;
        env.reminder = std::make_unique<FakeMicrophoneReminder>();
        env.windows = &windows;
        env.settings = &settings;
        env.background = sync;
        env.recoverCaptures = [this] {
            CaptureRecoveryOptions options;
            options.seal = [this](const std::filesystem::path& plain, Date created) {
                return RecordingContainer::seal(plain, testKey.key, created);
            };
            return recoverCaptureFolders(recordings.string(), testKey.provider, options);
        };
        return env;
    }

    static void sync(std::function<void()> job) { job(); }

    const std::filesystem::path recordings;
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    platform::FakeSettingsStore settings;
    TestKey testKey;
    RecordingLibrary library;
    FakeSendOffer send;
    FakeWindowService windows;
};

}  // namespace bv::testing
