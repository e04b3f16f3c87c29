#pragma once

// What every send test stands on: a library over a folder of its own, the main thread run by
// the test, and the send model's folders in the same throw-away directory. The test adds the
// node, the browser and the model it exercises (a fake node, or the real library on loopback).
#include "app/send/send_model.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/audio_probe.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace bv::testing {

// `size` bytes that no compressor shrinks, the same for the same seed: a recording whose every
// chunk differs.
inline std::string randomAudio(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1664525 + 1013904223;
        bytes[i] = static_cast<char>(seed >> 24);
    }
    return bytes;
}

class SendFixture {
  public:
    // The model's options: its data, download and incoming folders under `dir`, the last made,
    // as the node keeps its partial files there.
    SendModel::Options options() const {
        SendModel::Options o;
        o.directories = [root = std::filesystem::path(dir.path())] {
            filedrop::FileDropConfig::DirectoriesResult result;
            result.directories = {root / "data", root / "downloads", root / "incoming"};
            std::filesystem::create_directories(result.directories.tempDir);
            return result;
        };
        return o;
    }
    // The main thread runs in step with real time until `done`, or `limit`.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return main.runInRealTimeUntil(done, limit);
    }
    // Runs what other threads hand to the main thread, its clock standing, until `done`, or
    // `limit`.
    bool runPendingUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return test_support::wait_until(
            [&] {
                main.runPending();
                return done();
            },
            limit);
    }

    test_support::TempDir dir;
    std::filesystem::path folder = std::filesystem::path(dir.path()) / "Recordings";
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    TestKeys keys;
    // Lists the folder at once and on refresh(); its background work runs where it is asked.
    RecordingLibrary library{[this] {
                                 return platform::FolderResult{folder, {}};
                             },
                             std::filesystem::path(dir.path()) / "ledger.json",
                             main,
                             keys.provider,
                             probe,
                             [](std::function<void()> job) { job(); }};
    platform::FakeSettingsStore settings;
};

}  // namespace bv::testing
