#pragma once

#include "app/store/ledger_file.h"
#include "app/store/recording_ledger.h"
#include "platform/save_queue.h"
#include "platform/scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace bv {

// The ledger's saves, off the main thread: each asked with the ledger as it is then, the newest
// written, one at a time, durably. A change stays asked for until a save of it has succeeded:
// when one fails the owner is told once (until a save succeeds again), in the user's words, and
// the newest state is written again with the next change, when the ledger's folder has more free
// space than it had at the failure (watched every kSpaceCheck while a full disk holds a save
// back), and at the end of the run (finish()).
//
// Threads: main thread, except flush() and finish(), which wait for the disk and belong to the
// end of a run or a test. The file is shared with its loader and outlives the saves.
class LedgerSaves {
  public:
    // Gets the text to show the user.
    using Tell = std::function<void(const std::string& text)>;
    // Free bytes of the file system holding a folder; none when that cannot be asked.
    using FreeSpace = std::function<std::optional<uint64_t>(const std::filesystem::path& folder)>;

    static constexpr std::chrono::seconds kSpaceCheck{2};

    LedgerSaves(std::shared_ptr<LedgerFile> file, platform::Scheduler& mainThread,
                FreeSpace freeSpace = {});
    ~LedgerSaves();
    LedgerSaves(const LedgerSaves&) = delete;
    LedgerSaves& operator=(const LedgerSaves&) = delete;

    // Keeps `ledger` (the owner changes it no more while holds() it) and writes it on the
    // queue's thread: no copy of a large ledger on the owner's thread.
    void save(std::shared_ptr<const RecordingLedger> ledger);
    // Whether `ledger` was given to save() and may still be read by a save under way or one
    // tried again later; the owner then makes a copy before changing it.
    bool holds(const RecordingLedger* ledger) const { return newest_ && newest_.get() == ledger; }
    void whenSaveFails(Tell tell) { tell_ = std::move(tell); }
    // Whether the newest state asked for is not on disk because a save of it failed.
    bool failing() const { return failing_; }
    // Returns once every save asked for has run (flush() of the queue).
    void flush() { queue_.flush(); }
    // The end of the run: what the last save could not write is tried once more, and waited
    // for; on a full disk, what is left of the run's budget (EndOfRun, less kKeptForTheEnd) is
    // spent waiting for space to try again. When it still fails it is named to EndOfRun, with
    // `keptIn` (where its changes were kept for the next start), when given.
    void finish(const std::string& keptIn = {});
    static constexpr std::chrono::milliseconds kKeptForTheEnd{2000};
    static constexpr std::chrono::milliseconds kSpacePoll{200};

    // Saves are counted from 1 in the order asked: the newest asked, and the newest on disk.
    uint64_t asked() const { return asked_; }
    uint64_t written() const;
    // Runs `then` with the generation written, on the saves' thread, after each save that
    // succeeded. Set before the first save.
    void whenWritten(std::function<void(uint64_t generation)> then);

    // What the user reads when the ledger could not be saved: for a full disk the folder and
    // that the change is written when space returns.
    static std::string failureText(const std::filesystem::path& folder, std::error_code error);

  private:
    struct Outcome {
        std::mutex mutex;
        uint64_t written = 0;  // the newest generation on disk
        uint64_t failed = 0;   // the newest that failed, with its error
        std::error_code error;
        std::optional<uint64_t> freeAtFailure;
        std::function<void(uint64_t)> whenWritten;
    };
    void request(bool onlyWithMoreSpace);
    void answered();
    void watchSpace();

    std::shared_ptr<LedgerFile> file_;
    platform::Scheduler& mainThread_;
    FreeSpace freeSpace_;
    Tell tell_;
    std::shared_ptr<const RecordingLedger> newest_;
    uint64_t asked_ = 0;
    bool failing_ = false;
    bool told_ = false;
    bool named_ = false;  // to EndOfRun, as not written
    std::optional<platform::TaskHandle> spaceCheck_;
    std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last: its saves use the members above.
    platform::SaveQueue queue_;
};

}  // namespace bv
