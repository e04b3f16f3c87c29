#pragma once

#include "app/store/ledger/ledger_file.h"
#include "app/store/ledger/recording_ledger.h"
#include "platform/files/kept_saves.h"
#include "platform/threads/scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace bv {

// The ledger's saves, off the main thread, kept until one succeeds (platform::KeptSaves): each
// asked with the ledger as it is then, the newest written, one at a time, durably. When one fails
// the owner is told once (until a save succeeds again), in the user's words, and the newest state
// is written again with the next change, when the ledger's folder has more free space than it had
// at the failure, and at the end of the run (finish()).
//
// Threads: main thread, except flush() and finish(), which wait for the disk and belong to the
// end of a run or a test. The file is shared with its loader and outlives the saves.
class LedgerSaves {
  public:
    using Tell = platform::KeptSaves::Tell;
    using FreeSpace = platform::KeptSaves::FreeSpace;

    static constexpr std::chrono::seconds kSpaceCheck = platform::KeptSaves::kSpaceCheck;

    LedgerSaves(std::shared_ptr<LedgerFile> file, platform::Scheduler& mainThread,
                FreeSpace freeSpace = {});
    LedgerSaves(const LedgerSaves&) = delete;
    LedgerSaves& operator=(const LedgerSaves&) = delete;

    // Writes `ledger` as it is when each save begins (LiveLedger): its owner goes on editing it,
    // and no copy of it is made.
    void save(std::shared_ptr<LiveLedger> ledger);
    void whenSaveFails(Tell tell) { saves_.whenSaveFails(std::move(tell)); }
    // Whether the newest state asked for is not on disk because a save of it failed.
    bool failing() const { return saves_.failing(); }
    // Returns once every save asked for has run.
    void flush() { saves_.flush(); }
    // The end of the run: what the last save could not write is tried once more, and waited
    // for; on a full disk, what is left of the run's budget (EndOfRun, less kKeptForTheEnd) is
    // spent waiting for space to try again. When it still fails it is named to EndOfRun, with
    // `keptIn` (where its changes were kept for the next start), when given.
    void finish(const std::string& keptIn = {}) {
        if (file_) saves_.finish(keptIn);
    }
    static constexpr std::chrono::milliseconds kKeptForTheEnd = platform::KeptSaves::kKeptForTheEnd;
    static constexpr std::chrono::milliseconds kSpacePoll = platform::KeptSaves::kSpacePoll;

    // Saves are counted from 1 in the order asked: the newest asked, and the newest on disk.
    uint64_t asked() const { return saves_.asked(); }
    uint64_t written() const { return saves_.written(); }
    // Runs `then` with the generation written, on the saves' thread, after each save that
    // succeeded. Set before the first save.
    void whenWritten(std::function<void(uint64_t generation)> then) {
        saves_.whenWritten(std::move(then));
    }
    // Runs `then` on the saves' thread after each write that failed. Set before the first save.
    void whenFailed(std::function<void()> then) { saves_.whenFailed(std::move(then)); }

    // What the user reads when the ledger could not be saved: for a full disk the folder and
    // that the change is written when space returns; for a ledger grown past what can be read
    // back, that the last one saved is kept. Nothing is told of a ledger left unwritten because
    // it could not be read (LedgerFile::unreadLedgerError()): its notice at start says so.
    static std::string failureText(const std::filesystem::path& folder, std::error_code error);

  private:
    std::shared_ptr<LedgerFile> file_;
    platform::KeptSaves saves_;
};

}  // namespace bv
