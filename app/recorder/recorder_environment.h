#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/recorder/capture/sound_devices.h"
#include "app/recorder/recorder_neighbours.h"
#include "app/store/container/recording_container_error.h"
#include "app/store/internet_date.h"
#include "platform/files/settings_store.h"
#include "platform/threads/monotonic_clock.h"
#include "platform/threads/task_runner.h"

namespace platform {
class Scheduler;
}  // namespace platform

namespace bv {

struct CaptureRecoveryReport;
// Complete wherever an environment is made or goes (app/recorder/capture/recorder_engine.h): its
// users hold an engine of their own making, the model's source lets go of it.
class RecorderEngine;

// What the model is built on. The application passes the real engine, devices and reminder;
// tests pass fakes.
struct RecorderModelEnvironment {
    // Required, as `settings` is: the model checks both once, as it is made.
    platform::Scheduler* mainThread = nullptr;
    std::unique_ptr<RecorderEngine> engine;
    std::unique_ptr<SoundDevices> devices;
    std::unique_ptr<MicrophoneReminder> reminder;
    WindowService* windows = nullptr;
    // Where the recorder's settings are kept; required (the application's is the process-wide
    // store, a test's its own). The model's halves read it as RecorderServices::settings.
    platform::SettingsStore* settings = nullptr;
    // Runs the sealing of a new recording away from the main thread. Absent: a thread per job.
    platform::BackgroundRunner background;
    // Seals a plain recording; absent: RecordingContainer::protect with the model's keys.
    std::function<ContainerResult<std::filesystem::path>(const std::filesystem::path&)> seal;
    std::function<Date()> wallClock = currentDate;
    // The engine's clock: a recording's time line begins at the press on it.
    platform::MonotonicClock* time = &platform::systemMonotonicClock();
    // Finishes the capture folders no recording holds; runs on `background`. Absent:
    // recoverCaptureFolders() in the recordings folder.
    std::function<CaptureRecoveryReport()> recoverCaptures;
    // Free bytes where the recordings are kept; runs on `background`. Absent: the recordings
    // folder's file system when `recoverCaptures` is absent too, else not known.
    std::function<std::optional<uint64_t>()> recordingsFreeSpace;
};

}  // namespace bv
