// Launch-time sealing of plain recordings left over from earlier runs.
#include "app/store/recording_container.h"
#include "app/store/recording_library.h"
#include "app/store/recording_library_listing.h"
#include "app/store/store_log.h"
#include "platform/durable_file.h"
#include "platform/file_times.h"

#include <cerrno>

namespace bv {
namespace fs = std::filesystem;

namespace {

bool isRegularFile(const fs::path& path) {
    platform::FileStatus status;
    return !platform::statFile(path, status) && status.regular;
}

}  // namespace

// Thread-safe: the disk only. Nothing when the folder cannot be had; a failed listing counts
// as an empty folder.
std::optional<std::vector<fs::path>> RecordingLibrary::plainRecordings(
    const FolderOperation& folderOperation) {
    platform::FolderResult folder = folderOperation();
    if (!folder.ok()) return std::nullopt;
    std::vector<std::string> names;
    (void)listFolder(folder.path, true, names);
    std::vector<fs::path> plain;
    for (const auto& name : names)
        // A mix its capture folder still owns may be cut short: that folder's recovery seals it.
        // Only a regular file is sealed: anything else named like a recording stays as it is.
        if (libraryMemberKind(name) == MemberKind::plain &&
            !isOwnedByCaptureFolder(folder.path, name) && isRegularFile(folder.path / name))
            plain.push_back(folder.path / name);
    return plain;
}

void RecordingLibrary::protectLegacyRecordings(std::function<void()> done) {
    // One pass at a time: two would seal the same file side by side. The one under way may
    // have listed the folder before the file that calls for this one was there.
    if (isProtecting_) {
        protectAgain_.push_back(std::move(done));
        return;
    }
    isProtecting_ = true;
    passWaitingForKey_.reset();
    passSealFailure_.reset();
    protectNext(nullptr, 0, std::move(done));
}

bool RecordingLibrary::isDiskFull(const RecordingContainerError& error) {
    return error.kind == RecordingContainerError::Kind::fileSystem &&
           (error.fileError == std::errc::no_space_on_device || error.fileError.value() == EDQUOT);
}

void RecordingLibrary::protectWhenSpaceGrows(std::function<void()> done) {
    if (isProtecting_) {
        protectAgain_.push_back(std::move(done));
        return;
    }
    isProtecting_ = true;
    passWaitingForKey_.reset();
    passSealFailure_.reset();
    std::optional<uint64_t> bar;
    if (sealFailure_ && isDiskFull(sealFailure_->error)) bar = sealFailure_->freeAtFailure;
    protectNext(nullptr, 0, std::move(done), bar);
}

// Seals the recording at `index` on a worker; with no queue yet, the worker lists the folder
// first and seals the first one it finds.
// `onlyAboveFree`: with no queue yet, the folder is listed only when it has more free space.
void RecordingLibrary::protectNext(std::shared_ptr<std::vector<fs::path>> queue, size_t index,
                                   std::function<void()> done,
                                   std::optional<uint64_t> onlyAboveFree) {
    if (queue && index == queue->size()) return finishProtecting(std::move(done));
    const bool listFirst = !queue;
    if (listFirst) queue = std::make_shared<std::vector<fs::path>>();
    std::weak_ptr<int> alive = alive_;
    platform::Scheduler& mainThread = mainThread_;
    RecordingKeyProvider& keys = keys_;
    auto slot = std::make_shared<SealSlot>();
    if (!listFirst) slot->plain = (*queue)[index];
    sealing_ = slot;
    background_([this, alive, &mainThread, &keys, slot, queue, index, done, listFirst,
                 onlyAboveFree, folder = folder_]() mutable {
        if (listFirst && onlyAboveFree) {
            const platform::FolderResult where = folder();
            const std::optional<uint64_t> free =
                where.ok() ? platform::freeBytesAt(where.path) : std::nullopt;
            if (free && *free <= *onlyAboveFree) {
                std::lock_guard lock(slot->mutex);
                slot->skipped = true;
            }
        }
        if (listFirst && !slot->skipped) {
            auto found = plainRecordings(folder);
            std::lock_guard lock(slot->mutex);
            slot->folderFound = found.has_value();
            if (found) *queue = std::move(*found);
            if (!queue->empty()) slot->plain = queue->front();
        }
        if (!queue->empty()) {
            {
                std::lock_guard lock(slot->mutex);
                slot->started = true;
            }
            auto sealed = RecordingContainer::seal(slot->plain, keys);
            // Taken now, so that a retry waits for the disk to have more than this.
            std::optional<uint64_t> freeAfter;
            if (!sealed) freeAfter = platform::freeBytesAt(slot->plain.parent_path());
            {
                std::lock_guard lock(slot->mutex);
                slot->sealed.emplace(std::move(sealed));
                slot->freeAfter = freeAfter;
            }
            slot->arrived.notify_all();
        }
        mainThread.post([this, alive, slot, queue, index, done] {
            if (alive.expired()) return;  // the library is gone, and took the result
            if (sealing_ == slot) sealing_.reset();
            if (queue->empty()) {
                if (slot->folderFound) {
                    waitingForKey_.reset();
                    sealFailure_.reset();
                }
                return finishProtecting(std::move(done), false);
            }
            const fs::path& plain = slot->plain;
            auto sealed = std::make_shared<ContainerResult<RecordingContainer::Sealed>>(
                std::move(*slot->sealed));
            // The entry moves in the ledger as read from disk, so it waits for that.
            auto next = [this, plain, sealed, queue, index, done,
                         freeAfter = slot->freeAfter]() mutable {
                if (sealed->ok()) {
                    keeper_.moveSealed(plain.filename().string(),
                                       sealed->value().container.filename().string(),
                                       sealed->value().alreadySealed);
                } else {
                    storeLog().warning("Could not seal %s: %s", plain.filename().c_str(),
                                       sealed->error().description().c_str());
                    // Without the key every other file waits as long for the same answer: they are
                    // sealed when the keyring answers, or at the next start.
                    if (sealed->error().kind == RecordingContainerError::Kind::keyUnavailable) {
                        passWaitingForKey_ = WaitingForKey{queue->size() - index, sealed->error()};
                        return finishProtecting(std::move(done));
                    }
                    if (!passSealFailure_)
                        passSealFailure_ = SealFailure{0, sealed->error(), plain.parent_path(), {}};
                    ++passSealFailure_->recordings;
                    passSealFailure_->error = sealed->error();
                    passSealFailure_->freeAtFailure = freeAfter;
                }
                if (closing_) return;  // the rest are sealed at the next start
                protectNext(std::move(queue), index + 1, std::move(done));
            };
            if (!keeper_.deferredUntilLoaded(next)) next();
        });
    });
}

// At the end of a run: the seal under way is waited for (a bounded time), and where it made its
// container, the entry moves there now, not only at the next start.
void RecordingLibrary::takeSealBeforeClosing(std::chrono::milliseconds wait) {
    if (!sealing_) return;
    std::shared_ptr<SealSlot> slot = std::exchange(sealing_, nullptr);
    std::unique_lock lock(slot->mutex);
    if (!slot->started ||
        !slot->arrived.wait_for(lock, wait, [&] { return slot->sealed.has_value(); }))
        return;
    if (!slot->sealed->ok() || !keeper_.isLoaded()) return;
    keeper_.moveSealed(slot->plain.filename().string(),
                       slot->sealed->value().container.filename().string(),
                       slot->sealed->value().alreadySealed);
}

// `sealedAny`: the pass found something to seal; without, what it waits for stays as it was.
void RecordingLibrary::finishProtecting(std::function<void()> done, bool sealedAny) {
    if (sealedAny) {
        waitingForKey_ = std::exchange(passWaitingForKey_, std::nullopt);
        sealFailure_ = std::exchange(passSealFailure_, std::nullopt);
    }
    if (closing_) return;
    if (sealedAny) keeper_.save();
    // A scan that ended during the pass left its join of entries behind to this one.
    const bool rescan = std::exchange(joinWaited_, false) || sealedAny;
    if (rescan) refresh();
    isProtecting_ = false;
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
