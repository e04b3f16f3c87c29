#pragma once

#include "app/store/library/export_places.h"
#include "app/store/library/recording_item.h"
#include "platform/threads/handoff.h"
#include "platform/threads/scheduler.h"
#include "platform/threads/task_runner.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bv {

class RecordingKeyProvider;

// Exports one recording at a time (exportRecording) on a worker, so the window's thread never
// waits for the reading, decrypting, writing, flushing or renaming, however slow the target disk
// is (a USB stick, a network share).
//
// Threads: a main-thread model. Every method, and destruction, on the main thread; what the
// worker learns comes back through the scheduler, and is dropped once the exporter has gone.
// Destruction cancels the export under way and waits for its worker, which ends after the step
// at hand (at most one flush) and removes its temporary.
//
// A quit does not cancel it: from keepForTheEnd() on, the export goes on beside the end's other
// writes and finish() waits for it within the end's budget. One not made by then is named to
// EndOfRun (the quit's status and its line say so) and left in the places' record, where the next
// start finds where it was going and says so.
class RecordingExporter {
  public:
    struct Callbacks {
        // Bytes written so far and of how many (0 until known), now and then while it runs.
        std::function<void(uint64_t written, uint64_t total)> progress;
        // Once, at the end: nothing when `target` holds the audio, else why not (a cancel
        // included: exportCancelledText()). No temporary is left either way.
        std::function<void(const std::optional<std::string>& error)> done;
    };

    // Asked on the worker, before each export: where exports may not go (ExportPlaces).
    using PlacesSource = std::function<ExportPlaces()>;

    // The default runner starts a thread per export and joins it when the exporter goes.
    // `keys` opens sealed recordings; it outlives the exporter. Without `places`, no folder is
    // the app's own and every temporary is unnamed.
    RecordingExporter(platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                      platform::BackgroundRunner background = {}, PlacesSource places = {});
    ~RecordingExporter();
    RecordingExporter(const RecordingExporter&) = delete;
    RecordingExporter& operator=(const RecordingExporter&) = delete;

    // Starts exporting `item` to `target`; false, and nothing starts, while another export runs.
    bool start(const RecordingItem& item, const std::filesystem::path& target, Callbacks callbacks);
    bool isRunning() const { return run_ != nullptr; }
    // Ends the export under way as soon as its worker looks (between pieces, around the flush);
    // its `done` then says it was cancelled, unless it had already finished.
    void cancel();
    // The end of a run has begun: an export under way goes on, and if it is not made (it fails,
    // or the end's budget runs out first) it is named to EndOfRun and kept for the next start.
    void keepForTheEnd();
    // The end of a run: waits for the export under way to be made, within what is left of the
    // end's budget (EndOfRun). No callback runs after it.
    void finish();

  private:
    struct Run;
    void ended(const std::shared_ptr<Run>& run, const std::optional<std::string>& error);

    platform::Scheduler& mainThread_;
    RecordingKeyProvider& keys_;
    platform::BackgroundRunner background_;
    PlacesSource places_;
    std::shared_ptr<Run> run_;                            // the export under way
    std::shared_ptr<Run> finishing_;                      // the one finish() waited for
    platform::Work<std::optional<std::string>> outcome_;  // its outcome
    platform::Lifetime life_;                             // late results check it
    const platform::WorkPlace work_{background_, mainThread_, life_};
    // Last, so its worker ends before anything it uses goes.
    platform::TaskRunner runner_;
};

}  // namespace bv
