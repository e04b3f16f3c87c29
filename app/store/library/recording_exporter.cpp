#include "app/store/library/recording_exporter.h"

#include "app/store/library/recording_export.h"
#include "platform/system/end_of_run.h"
#include "platform/threads/handoff.h"

#include <atomic>

namespace bv {

struct RecordingExporter::Run {
    Callbacks callbacks;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> cancelledByUser{false};
    std::atomic<bool> ending{false};  // the end of the run has begun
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
    // Not the user's cancel: one the end's budget ran out on is still told.
    for (const std::shared_ptr<Run>& run : {run_, finishing_})
        if (run) run->cancelled = true;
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
        // Not made once the end has begun (and not because the user cancelled it first): kept
        // for the next start, and named to the end.
        bool kept = false;
        control.keepUnmade = [run, &kept] {
            return kept = run->ending.load() && !run->cancelledByUser.load();
        };
        control.progress = [run, progressed, &mainThread](uint64_t written, uint64_t total) {
            run->written = written;
            run->total = total;
            if (run->progressPosted.exchange(true)) return;
            mainThread.post([run, progressed]() mutable {
                run->progressPosted = false;
                progressed();
            });
        };
        std::optional<std::string> error =
            exportRecording(item, target, keys, control, places ? places() : ExportPlaces{});
        if (error && kept) platform::EndOfRun::unwritten("the export to " + target.string());
        return error;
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
    if (!run_) return;
    run_->cancelledByUser = true;
    run_->cancelled = true;
}

void RecordingExporter::keepForTheEnd() {
    if (run_) run_->ending = true;
}

void RecordingExporter::finish() {
    keepForTheEnd();
    finishing_ = std::exchange(run_, nullptr);
    if (!finishing_) return;
    // Made, failed (named to the end by its worker) or still under way when the budget ends: then
    // the end's deadline names it, and the record keeps it for the next start.
    outcome_.takeWithin(platform::EndOfRun::remaining(platform::EndOfRun::kBudget));
}

}  // namespace bv
