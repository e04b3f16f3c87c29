#include "app/store/library/recording_exporter.h"

#include "app/store/library/recording_export.h"
#include "platform/system/end_of_run.h"
#include "platform/threads/handoff.h"

#include <atomic>

namespace bv {

struct RecordingExporter::Run {
    Callbacks callbacks;
    std::atomic<bool> cancelled{false};
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> progressPosted{false};  // one progress job on its way at a time
};

RecordingExporter::RecordingExporter(platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                                     platform::BackgroundRunner background, PlacesSource places)
    : mainThread_(mainThread),
      keys_(keys),
      background_(std::move(background)),
      places_(std::move(places)) {
    if (!background_) background_ = runner_.runner();
}

RecordingExporter::~RecordingExporter() {
    cancel();
}

bool RecordingExporter::start(const RecordingItem& item, const std::filesystem::path& target,
                              Callbacks callbacks) {
    if (run_) return false;
    auto run = std::make_shared<Run>();
    run->callbacks = std::move(callbacks);
    run_ = run;
    platform::Scheduler& mainThread = mainThread_;
    auto progressed = life_.guard([this, run] {
        if (run_ == run && run->callbacks.progress)
            run->callbacks.progress(run->written, run->total);
    });
    RecordingKeyProvider& keys = keys_;
    // Handed back once the worker is done and the temporary, if any, is gone: why it failed, if
    // it did.
    auto exportIt = [run, item, target, progressed, &mainThread, &keys, places = places_] {
        // Named should the end of a run be cut short while this still writes: the temporary
        // beside the target may stay.
        platform::EndOfRun::Pending pending("the export to " + target.string());
        ExportControl control;
        control.cancelled = [run] { return run->cancelled.load(); };
        control.progress = [run, progressed, &mainThread](uint64_t written, uint64_t total) {
            run->written = written;
            run->total = total;
            if (run->progressPosted.exchange(true)) return;
            mainThread.post([run, progressed]() mutable {
                run->progressPosted = false;
                progressed();
            });
        };
        return exportRecording(item, target, keys, control, places ? places() : ExportPlaces{});
    };
    outcome_.start(work_, std::move(exportIt),
                   [this, run](std::optional<std::string> error) { ended(run, error); });
    return true;
}

void RecordingExporter::ended(const std::shared_ptr<Run>& run,
                              const std::optional<std::string>& error) {
    if (run_ != run) return;
    run_.reset();
    if (run->callbacks.done) run->callbacks.done(error);
}

void RecordingExporter::cancel() {
    if (run_) run_->cancelled = true;
}

void RecordingExporter::finish() {
    std::shared_ptr<Run> run = std::exchange(run_, nullptr);
    if (!run) return;
    run->cancelled = true;
    outcome_.takeWithin(platform::EndOfRun::remaining(platform::EndOfRun::kBudget));
}

}  // namespace bv
