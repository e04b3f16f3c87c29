#pragma once

#include "app/store/container/recording_container.h"
#include "app/store/container/recording_container_error.h"
#include "app/store/container/recording_key.h"
#include "app/store/ledger/ledger_keeper.h"
#include "app/store/library/library_scan.h"
#include "app/store/library/sealing_outcome.h"
#include "platform/threads/handoff.h"
#include "platform/threads/scheduler.h"
#include "platform/threads/serial_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace bv {

// The sealing pass of the recordings folder: seals every plain recording earlier runs left, one
// at a time on a worker, and hands each one's result to LedgerKeeper, which moves the entry to
// its container in the order of the edits asked of it (a move made before the ledger is in
// waits for it, as any edit does). What counts as a plain recording is what LibraryScan lists as
// one. A pass stops at the first recording whose key cannot be had (every other would wait as
// long for the keyring) and goes on past any other failure; what the last pass left plain, and
// why, is kept (waitingForKey(), sealFailure()).
//
// Threads: every method, and destruction, on the main thread; the listing, the seals and the
// free space after a failure are taken on the background runner, and each result comes back
// through the scheduler (a worker's late result is dropped once this is gone). Without a runner
// given, the jobs run on one worker of this room's own, started with the first and joined when
// this goes: a pass runs one job at a time, and while a full disk holds sealing back it is tried
// again every few seconds, which must not start a thread each time.
class LibrarySealing {
  public:
    // `rescan`, when given, is called at the end of a pass that sealed something, or that a scan
    // left its join of entries to (bookRescanAfterPass()), after the pass's moves are saved and
    // before the caller's `done`: the folder changed under the list.
    // `keys` seals; it outlives this.
    LibrarySealing(platform::FolderOperation folder, platform::Scheduler& mainThread,
                   LedgerKeeper& keeper, RecordingKeyProvider& keys,
                   platform::BackgroundRunner background = {}, std::function<void()> rescan = {});
    ~LibrarySealing();
    LibrarySealing(const LibrarySealing&) = delete;
    LibrarySealing& operator=(const LibrarySealing&) = delete;

    // Seals every plain recording of the folder, then calls `done` on the main thread (also
    // when there was nothing to do; not once closing). A call made while a pass runs starts one
    // more pass after it: the one under way may have listed the folder before the file that
    // calls for this one was there.
    void protectLegacyRecordings(std::function<void()> done = {});
    // As protectLegacyRecordings(), when the recordings folder has more free space than right
    // after the last failure of sealFailure() (always when that is not known): how sealing is
    // tried again while a full disk held it back, without writing to a full disk every time.
    // A pass that skips so ends as one that found nothing, leaving sealFailure() as it was.
    void protectWhenSpaceGrows(std::function<void()> done = {});
    bool isProtecting() const { return isProtecting_; }

    // What the last pass that ended left plain because the key could not be had, and what it
    // could not seal for any other reason. Nothing when it sealed all it found.
    using WaitingForKey = SealsWaitingForKey;
    using SealFailure = bv::SealFailure;
    const std::optional<WaitingForKey>& waitingForKey() const { return waitingForKey_; }
    const std::optional<SealFailure>& sealFailure() const { return sealFailure_; }
    // When a pass runs, books a rescan at its end, even if it seals nothing, and says so: a scan
    // that ends meanwhile must not join entries left behind by a cut seal while a seal may move
    // them, and leaves that to the scan after the pass. False, and nothing booked, between passes.
    bool bookRescanAfterPass();

    // The end of a run. close(): no further seal starts, and no pass's `done` is called.
    void close() { closing_ = true; }
    // Once the ledger's waiting edits are made: the seal a worker has started is waited for, at
    // most `wait`, and where it made its container the entry moves now, not only at the next
    // start. A pass still listing the folder is not waited for.
    void takeSealBeforeClosing(std::chrono::milliseconds wait);

  private:
    using Sealed = ContainerResult<RecordingContainer::Sealed>;
    using Queue = std::shared_ptr<std::vector<std::filesystem::path>>;
    // What a worker's job gives back: the folder's listing, when it listed it, and its seal.
    struct Step {
        bool folderFound = false;     // the pass's first job: the folder could be had
        std::filesystem::path plain;  // the file sealed
        std::optional<Sealed> sealed;
        std::optional<uint64_t> freeAfter;  // the folder's free space after a failed seal
    };
    // The seal on a worker; at the end of a run, one that has started is waited for.
    struct Seal {
        std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
        platform::Work<Step> work;
    };

    void startPass(std::function<void()> done, std::optional<uint64_t> onlyAboveFree);
    void sealNext(Queue queue, size_t index, std::function<void()> done,
                  std::optional<uint64_t> onlyAboveFree = std::nullopt);
    void stepTaken(const std::shared_ptr<Seal>& seal, const Queue& queue, size_t index,
                   std::function<void()> done, Step step);
    void sealTaken(const std::filesystem::path& plain, const Sealed& sealed,
                   std::optional<uint64_t> freeAfter, Queue queue, size_t index,
                   std::function<void()> done);
    void finishPass(std::function<void()> done, bool sealedAny = true);
    void runOnOwnWorker(std::function<void()> job);

    platform::FolderOperation folder_;
    platform::Scheduler& mainThread_;
    LedgerKeeper& keeper_;
    RecordingKeyProvider& keys_;
    platform::BackgroundRunner background_;
    std::function<void()> rescan_;
    bool isProtecting_ = false;
    bool closing_ = false;
    bool joinWaited_ = false;        // a scan left its join of entries to the end of the pass
    std::shared_ptr<Seal> sealing_;  // the seal on a worker, until its result is taken
    std::vector<std::function<void()>> protectAgain_;                 // calls made during a pass
    std::optional<WaitingForKey> waitingForKey_, passWaitingForKey_;  // last pass; this one
    std::optional<SealFailure> sealFailure_, passSealFailure_;        // last pass; this one
    platform::Lifetime life_;
    const platform::WorkPlace work_{background_, mainThread_, life_};
    // Last, so the seal under way ends before anything else here goes (when no runner is given).
    std::unique_ptr<platform::SerialQueue> worker_;
};

}  // namespace bv
