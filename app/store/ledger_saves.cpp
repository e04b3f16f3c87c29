/*
 * Writes the newest ledger to disk on a queue's thread and carries the result back to the main
 * thread. Each save gets a generation number; request() hands the queue a job that records success
 * or failure in the shared, mutex-guarded outcome and then posts answered(), which decides whether
 * to tell the owner and whether to keep watching for free space. The main-thread members are
 * touched by no job directly. At the end of a run finish() waits for the queue and reads the
 * outcome itself, without answered().
 */
#include "app/store/ledger_saves.h"

#include "app/store/store_log.h"
#include "platform/durable_file.h"
#include "platform/end_of_run.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace bv {
namespace fs = std::filesystem;

namespace {

// A used-up quota counts as a full disk too; std::errc has no name for it, so the raw value is
// compared.
bool diskFull(std::error_code error) {
    return error == std::errc::no_space_on_device || error.value() == EDQUOT;
}

}  // namespace

LedgerSaves::LedgerSaves(std::shared_ptr<LedgerFile> file, platform::Scheduler& mainThread,
                         FreeSpace freeSpace)
    : file_(std::move(file)),
      mainThread_(mainThread),
      freeSpace_(freeSpace ? std::move(freeSpace) : FreeSpace(platform::freeBytesAt)),
      queue_("bv-ledger-save",
             file_ ? "the delivery ledger (" + file_->path().string() + ")" : std::string()) {}

// The queue, declared last, is destroyed first, while the members above it still exist.
LedgerSaves::~LedgerSaves() {
    if (spaceCheck_) spaceCheck_->cancel();
}

std::string LedgerSaves::failureText(const fs::path& folder, std::error_code error) {
    if (diskFull(error))
        return "Changes to your recordings could not be saved: the disk holding " +
               folder.string() + " is full. They will be saved when there is enough free space.";
    return "Changes to your recordings could not be saved in " + folder.string() + " (" +
           error.message() + "). Saving them is tried again with the next change and at quit.";
}

void LedgerSaves::save(std::shared_ptr<const RecordingLedger> ledger) {
    if (!file_) return;
    newest_ = std::move(ledger);
    ++asked_;
    request(false);
}

// `onlyWithMoreSpace`: a retry while the disk is full, made only once the folder has more room
// than when the last save failed, so a full disk is not written to every few seconds.
void LedgerSaves::request(bool onlyWithMoreSpace) {
    // Empty once the newest state is on disk, so a late retry has nothing to write.
    if (!newest_) return;
    // The job works on copies and shared pointers; `this` is used only in the task posted back,
    // after `alive` shows the object still exists.
    std::weak_ptr<int> alive = alive_;
    queue_.request([this, alive, onlyWithMoreSpace, generation = asked_, ledger = newest_,
                    file = file_, outcome = outcome_, freeSpace = freeSpace_,
                    &mainThread = mainThread_]() mutable {
        const fs::path folder = file->path().parent_path();
        if (onlyWithMoreSpace) {
            std::optional<uint64_t> before;
            {
                std::lock_guard lock(outcome->mutex);
                // A save of this generation or a newer one has succeeded since the retry was asked
                // for.
                if (outcome->written >= generation) return;
                before = outcome->freeAtFailure;
            }
            std::optional<uint64_t> now = freeSpace(folder);
            // An unknown amount on either side lets the retry go ahead. After a failure at 5 MB
            // free, 5 MB skips and 6 MB writes; if that fails too, 6 MB is the new mark.
            if (before && now && *now <= *before) return;
        }
        const std::error_code error = file->save(*ledger);
        // Not read here after the answer: the owner may change it once it is answered.
        ledger.reset();
        std::optional<uint64_t> freeNow;
        if (error) freeNow = freeSpace(folder);
        std::function<void(uint64_t)> written;
        {
            std::lock_guard lock(outcome->mutex);
            if (!error) {
                outcome->written = std::max(outcome->written, generation);
                // Copied under the lock and called after it is released, so the callback can
                // itself call written() without a deadlock.
                written = outcome->whenWritten;
            } else {
                outcome->failed = std::max(outcome->failed, generation);
                outcome->error = error;
                outcome->freeAtFailure = freeNow;
            }
        }
        if (error)
            storeLog().warning("The delivery ledger could not be saved: %s",
                               error.message().c_str());
        if (written) written(generation);
        mainThread.post([this, alive] {
            if (!alive.expired()) answered();
        });
    });
}

void LedgerSaves::answered() {
    uint64_t written = 0, failed = 0;
    std::error_code error;
    {
        std::lock_guard lock(outcome_->mutex);
        written = outcome_->written;
        failed = outcome_->failed;
        error = outcome_->error;
    }
    // With 3 asked and 1 written, a failure of 2 counts as failing; with 2 written, an old failure
    // of 1 does not, as save 3 is still to be answered.
    failing_ = written < asked_ && failed > written;
    if (!failing_) {
        if (written >= asked_) {
            told_ = false;    // a later failure is news again
            newest_.reset();  // on disk, and no save reads it any more
        }
        return;
    }
    if (!told_) {
        told_ = true;
        if (tell_) tell_(failureText(file_->path().parent_path(), error));
    }
    if (diskFull(error)) watchSpace();
}

void LedgerSaves::watchSpace() {
    if (spaceCheck_ && !spaceCheck_->isCancelled()) return;
    std::weak_ptr<int> alive = alive_;
    spaceCheck_ = mainThread_.postAfter(kSpaceCheck, [this, alive] {
        if (alive.expired()) return;
        // Cleared first, or the guard in watchSpace() could take this timer for a pending one and
        // not set the next.
        spaceCheck_.reset();
        if (!failing_) return;
        request(true);
        watchSpace();
    });
}

uint64_t LedgerSaves::written() const {
    std::lock_guard lock(outcome_->mutex);
    return outcome_->written;
}

void LedgerSaves::whenWritten(std::function<void(uint64_t generation)> then) {
    std::lock_guard lock(outcome_->mutex);
    outcome_->whenWritten = std::move(then);
}

void LedgerSaves::finish(const std::string& keptIn) {
    if (!file_ || asked_ == 0) return;
    queue_.flush();
    auto onDisk = [this] {
        std::lock_guard lock(outcome_->mutex);
        return outcome_->written >= asked_;
    };
    auto lastError = [this] {
        std::lock_guard lock(outcome_->mutex);
        return outcome_->error;
    };
    if (onDisk()) return;
    // Tried whatever the free space, since the last failure may have had another cause.
    request(false);
    queue_.flush();
    // A full disk may have room again within the budget (a download ends, the user empties the
    // trash): the quit waits for it, trying again each time the folder has more free space, and
    // leaves the rest of the budget to what follows.
    if (!onDisk() && diskFull(lastError())) {
        using Clock = std::chrono::steady_clock;
        // With 10 s remaining, this lies 8 s ahead and the last sleep starts before 7.8 s; with
        // under 2 s remaining the loop does not run.
        const auto until = Clock::now() +
                           platform::EndOfRun::remaining(std::chrono::milliseconds(0)) -
                           kKeptForTheEnd;
        while (!onDisk() && diskFull(lastError()) && Clock::now() + kSpacePoll < until) {
            std::this_thread::sleep_for(kSpacePoll);
            request(true);
            queue_.flush();
        }
    }
    // `named_` is set only when the save is still missing, so a repeated finish() names the ledger
    // once.
    if (onDisk() || std::exchange(named_, true)) return;
    platform::EndOfRun::unwritten(
        "the delivery ledger (" + file_->path().string() + "): " + lastError().message() +
        (keptIn.empty() ? std::string()
                        : "; its changes are kept in " + keptIn + " for the next start"));
}

}  // namespace bv
