#include "app/store/library/library_sealing.h"

#include "app/store/store_log.h"
#include "platform/base/system_error.h"
#include "platform/files/durable_file.h"
#include "platform/files/file_times.h"

#include <utility>

namespace bv {
namespace fs = std::filesystem;

namespace {

// Thread-safe: the disk only. The plain recordings a scan lists, in its order; nothing when the
// folder cannot be had (a failed listing counts as an empty folder).
std::optional<std::vector<fs::path>> plainRecordingsIn(const platform::FolderOperation& folder) {
    const LibraryScan::Listing listing = LibraryScan::list(folder);
    if (!listing.folderOk) return std::nullopt;
    std::vector<fs::path> plain;
    for (const auto& member : listing.members)
        if (!member.sealed) plain.push_back(listing.folder / member.name);
    return plain;
}

}  // namespace

LibrarySealing::LibrarySealing(platform::FolderOperation folder, platform::Scheduler& mainThread,
                               LedgerKeeper& keeper, RecordingKeyProvider& keys,
                               platform::BackgroundRunner background, std::function<void()> rescan)
    : folder_(std::move(folder)),
      mainThread_(mainThread),
      keeper_(keeper),
      keys_(keys),
      background_(background ? std::move(background)
                             : platform::BackgroundRunner([this](std::function<void()> job) {
                                   runOnOwnWorker(std::move(job));
                               })),
      rescan_(std::move(rescan)) {}

LibrarySealing::~LibrarySealing() = default;

void LibrarySealing::runOnOwnWorker(std::function<void()> job) {
    if (!worker_) worker_ = std::make_unique<platform::SerialQueue>("com.brindlecast.sealing");
    worker_->async(std::move(job));
}

void LibrarySealing::protectLegacyRecordings(std::function<void()> done) {
    startPass(std::move(done), std::nullopt);
}

void LibrarySealing::protectWhenSpaceGrows(std::function<void()> done) {
    std::optional<uint64_t> bar;
    if (sealFailure_ && platform::isDiskFull(sealFailure_->error.fileError))
        bar = sealFailure_->freeAtFailure;
    startPass(std::move(done), bar);
}

bool LibrarySealing::bookRescanAfterPass() {
    if (isProtecting_) joinWaited_ = true;
    return isProtecting_;
}

void LibrarySealing::startPass(std::function<void()> done, std::optional<uint64_t> onlyAboveFree) {
    // One pass at a time: two would seal the same file side by side.
    if (isProtecting_) {
        protectAgain_.push_back(std::move(done));
        return;
    }
    isProtecting_ = true;
    passWaitingForKey_.reset();
    passSealFailure_.reset();
    sealNext(nullptr, 0, std::move(done), onlyAboveFree);
}

// Seals the recording at `index` on a worker; with no queue yet, the worker lists the folder
// first and seals the first one it finds.
// `onlyAboveFree`: with no queue yet, the folder is listed only when it has more free space.
void LibrarySealing::sealNext(Queue queue, size_t index, std::function<void()> done,
                              std::optional<uint64_t> onlyAboveFree) {
    if (queue && index == queue->size()) return finishPass(std::move(done));
    const bool listFirst = !queue;
    if (listFirst) queue = std::make_shared<std::vector<fs::path>>();
    auto seal = std::make_shared<Seal>();
    sealing_ = seal;
    auto sealOne = [started = seal->started, queue, listFirst, onlyAboveFree,
                    plain = listFirst ? fs::path() : (*queue)[index], folder = folder_,
                    &keys = keys_]() mutable {
        Step step;
        bool skipped = false;
        if (listFirst && onlyAboveFree) {
            const platform::FolderResult where = folder();
            const std::optional<uint64_t> free =
                where.ok() ? platform::freeBytesAt(where.path) : std::nullopt;
            skipped = free && *free <= *onlyAboveFree;
        }
        if (listFirst && !skipped) {
            auto found = plainRecordingsIn(folder);
            step.folderFound = found.has_value();
            if (found) *queue = std::move(*found);
            if (!queue->empty()) plain = queue->front();
        }
        if (!queue->empty()) {
            *started = true;
            step.plain = plain;
            Sealed sealed = RecordingContainer::seal(plain, keys);
            // Taken now, so that a retry waits for the disk to have more than this.
            if (!sealed) step.freeAfter = platform::freeBytesAt(plain.parent_path());
            step.sealed.emplace(std::move(sealed));
        }
        return step;
    };
    // The seal holds its work: held weakly here.
    seal->work.start(work_, std::move(sealOne),
                     [this, weak = std::weak_ptr(seal), queue, index, done](Step step) {
                         stepTaken(weak.lock(), queue, index, done, std::move(step));
                     });
}

void LibrarySealing::stepTaken(const std::shared_ptr<Seal>& seal, const Queue& queue, size_t index,
                               std::function<void()> done, Step step) {
    if (sealing_ == seal) sealing_.reset();
    if (queue->empty()) {
        if (step.folderFound) {
            waitingForKey_.reset();
            sealFailure_.reset();
        }
        return finishPass(std::move(done), false);
    }
    // The entry moves in the ledger as read from disk, so it waits for that.
    auto next = life_.guard([this, plain = (*queue)[index], sealed = std::move(*step.sealed),
                             freeAfter = step.freeAfter, queue, index,
                             done]() { sealTaken(plain, sealed, freeAfter, queue, index, done); });
    if (!keeper_.deferredUntilLoaded(next)) next();
}

void LibrarySealing::sealTaken(const fs::path& plain, const Sealed& sealed,
                               std::optional<uint64_t> freeAfter, Queue queue, size_t index,
                               std::function<void()> done) {
    if (sealed.ok()) {
        keeper_.moveSealed(plain.filename().string(), sealed.value().container.filename().string(),
                           sealed.value().alreadySealed);
    } else {
        storeLog().warning("Could not seal %s: %s", plain.filename().c_str(),
                           sealed.error().description().c_str());
        // Without the key every other file waits as long for the same answer: they are sealed
        // when the keyring answers, or at the next start.
        if (sealed.error().kind == RecordingContainerError::Kind::keyUnavailable) {
            passWaitingForKey_ = WaitingForKey{queue->size() - index, sealed.error()};
            return finishPass(std::move(done));
        }
        if (!passSealFailure_)
            passSealFailure_ = SealFailure{0, sealed.error(), plain.parent_path(), {}};
        ++passSealFailure_->recordings;
        passSealFailure_->error = sealed.error();
        passSealFailure_->freeAtFailure = freeAfter;
    }
    if (closing_) return;  // the rest are sealed at the next start
    sealNext(std::move(queue), index + 1, std::move(done));
}

void LibrarySealing::takeSealBeforeClosing(std::chrono::milliseconds wait) {
    if (!sealing_) return;
    const std::shared_ptr<Seal> seal = std::exchange(sealing_, nullptr);
    if (!*seal->started) return;
    const std::optional<Step> step = seal->work.takeWithin(wait);
    if (!step || !step->sealed || !step->sealed->ok() || !keeper_.isLoaded()) return;
    const RecordingContainer::Sealed& sealed = step->sealed->value();
    keeper_.moveSealed(step->plain.filename().string(), sealed.container.filename().string(),
                       sealed.alreadySealed);
}

// `sealedAny`: the pass found something to seal; without, what it waits for stays as it was.
void LibrarySealing::finishPass(std::function<void()> done, bool sealedAny) {
    if (sealedAny) {
        waitingForKey_ = std::exchange(passWaitingForKey_, std::nullopt);
        sealFailure_ = std::exchange(passSealFailure_, std::nullopt);
    }
    if (closing_) return;
    if (sealedAny) keeper_.save();
    const bool rescan = std::exchange(joinWaited_, false) || sealedAny;
    // Over before the rescan: its listing may be handed over at once (a quick worker), and a
    // join it asks must not wait for a pass that is no longer there.
    isProtecting_ = false;
    if (rescan && rescan_) rescan_();
    if (done) done();
    if (protectAgain_.empty()) return;
    std::vector<std::function<void()>> waiting;
    waiting.swap(protectAgain_);
    protectLegacyRecordings([waiting = std::move(waiting)] {
        for (const auto& next : waiting)
            if (next) next();
    });
}

}  // namespace bv
