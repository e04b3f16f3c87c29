/*
 * Runs one export at a time on a background worker and brings its progress and result back through
 * jobs posted to the main thread. The worker and those jobs share a run object, and a job acts
 * only while the exporter lives and that run is still its current one. The current run is read and
 * changed without a lock, so the public methods belong on the main thread too.
 */
#include "app/store/recording_exporter.h"

#include "app/store/recording_export.h"
#include "platform/end_of_run.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace bv {

// Held jointly by the exporter, the worker and the posted jobs, so it lasts until the last of them
// lets go, even when the exporter goes first.
struct RecordingExporter::Run {
    Callbacks callbacks;
    std::atomic<bool> cancelled{false};
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> progressPosted{false};  // one progress job on its way at a time
    std::mutex mutex;
    std::condition_variable over;
    bool workerDone = false;  // under mutex: the temporary, if any, is gone
};

RecordingExporter::RecordingExporter(platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                                     BackgroundRunner background)
    : mainThread_(mainThread), keys_(keys), background_(std::move(background)) {
    if (!background_) background_ = runner_.runner();
}

RecordingExporter::~RecordingExporter() {
    cancel();
}

bool RecordingExporter::start(const RecordingItem& item, const std::filesystem::path& target,
                              Callbacks callbacks) {
    // A cancelled run still counts as current until its end arrives on the main thread, so a new
    // export is refused until then.
    if (run_) return false;
    auto run = std::make_shared<Run>();
    run->callbacks = std::move(callbacks);
    run_ = run;
    std::weak_ptr<int> alive = alive_;
    // Taken as references of their own so that the worker does not reach through the exporter,
    // which may be gone; both objects must outlive the worker.
    platform::Scheduler& mainThread = mainThread_;
    RecordingKeyProvider& keys = keys_;
    background_([this, run, item, target, alive, &mainThread, &keys] {
        std::optional<std::string> error;
        {
            // Named should the end of a run be cut short while this still writes: the temporary
            // beside the target may stay.
            platform::EndOfRun::Pending pending("the export to " + target.string());
            ExportControl control;
            control.cancelled = [run] { return run->cancelled.load(); };
            control.progress = [this, run, alive, &mainThread](uint64_t written, uint64_t total) {
                run->written = written;
                run->total = total;
                // Updates that come while a job is queued only replace the numbers: after 1, 2 and
                // 3 MiB, one callback may report just the 3.
                if (run->progressPosted.exchange(true)) return;
                mainThread.post([this, run, alive] {
                    // Cleared before the numbers are read, so an update arriving from here on
                    // posts a new job and is not lost.
                    run->progressPosted = false;
                    if (alive.expired() || run_ != run || !run->callbacks.progress) return;
                    run->callbacks.progress(run->written, run->total);
                });
            };
            error = exportRecording(item, target, keys, control);
        }
        {
            // Set under the mutex so that finish() cannot miss the wake-up between its test and
            // its wait.
            std::lock_guard lock(run->mutex);
            run->workerDone = true;
        }
        run->over.notify_all();
        mainThread.post([this, run, alive, error] {
            if (!alive.expired()) ended(run, error);
        });
    });
    return true;
}

void RecordingExporter::ended(const std::shared_ptr<Run>& run,
                              const std::optional<std::string>& error) {
    if (run_ != run) return;
    // Cleared before the callback, which may therefore start the next export.
    run_.reset();
    if (run->callbacks.done) run->callbacks.done(error);
}

void RecordingExporter::cancel() {
    if (run_) run_->cancelled = true;
}

// Dropping the run first means that neither callback is called after this. The wait lasts no
// longer than what remains of the end-of-run budget, so the worker may still be busy on return.
void RecordingExporter::finish() {
    std::shared_ptr<Run> run = std::exchange(run_, nullptr);
    if (!run) return;
    run->cancelled = true;
    std::unique_lock lock(run->mutex);
    run->over.wait_for(lock, platform::EndOfRun::remaining(platform::EndOfRun::kBudget),
                       [&] { return run->workerDone; });
}

}  // namespace bv
