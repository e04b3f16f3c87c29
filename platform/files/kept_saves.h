#pragma once

#include "platform/files/save_queue.h"
#include "platform/threads/handoff.h"
#include "platform/threads/scheduler.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

// One file's saves, kept until one succeeds: what the user did stays asked for until a save of
// it is on disk. Each save runs on the queue's own thread (SaveQueue: one at a time, the newest
// written). When one fails the user is told once (until a save succeeds again), in the owner's
// words, and the newest state is written again with the next change, when the file's folder has
// more free space than it had at the failure (watched every kSpaceCheck while a full disk holds
// a save back), and at the end of the run (finish()), where what still fails is named to
// EndOfRun.
//
// Threads: save() and holdBack() from any thread; failures are told, and the free space watched,
// on the main thread given to runOn() (until then a failure waits to be told). flush() and
// finish() wait for the disk: the end of a run or a test.
class KeptSaves {
  public:
    // Writes the newest state, on the queue's thread; the error, or none.
    using Write = std::function<std::error_code()>;
    // Gets the text to show the user, on the main thread.
    using Tell = std::function<void(const std::string& text)>;
    // Free bytes of the file system holding a folder; none when that cannot be asked.
    using FreeSpace = std::function<std::optional<uint64_t>(const std::filesystem::path& folder)>;

    static constexpr std::chrono::seconds kSpaceCheck{2};

    struct Options {
        std::string label;             // the save thread's name
        std::string what;              // the file, as EndOfRun names it ("the settings (…)")
        std::filesystem::path folder;  // where free space is watched
        // What the user reads; nothing told when empty (the owner has said it another way).
        std::function<std::string(std::error_code error)> words;
        std::function<void(std::error_code error)> log;  // each failure, any thread
        FreeSpace freeSpace;                             // default: freeBytesAt
    };

    explicit KeptSaves(Options options);
    ~KeptSaves();
    KeptSaves(const KeptSaves&) = delete;
    KeptSaves& operator=(const KeptSaves&) = delete;

    // Asks that the state now be written. `write` runs on the queue's thread, and is kept (with
    // what it holds) until a save asked at or after it has succeeded, to be run again then.
    void save(Write write);
    // This run may not write the file (it could not be read, say): every save fails with
    // `error` without touching the disk, `text` is told once at once, and what was asked is
    // named to EndOfRun at finish().
    void holdBack(std::error_code error, std::string text);
    void runOn(Scheduler& mainThread);
    void whenSaveFails(Tell tell);

    // Whether the newest state asked for is not on disk because a save of it failed.
    bool failing() const;
    // Whether a write asked for is still kept: not yet known to be on disk.
    bool keeps() const;
    // Returns once every save asked for has run.
    void flush() { queue_.flush(); }
    // The end of the run: what the last save could not write is tried once more, and waited
    // for; on a full disk, what is left of the run's budget (EndOfRun, less kKeptForTheEnd) is
    // spent waiting for space to try again. When it still fails it is named to EndOfRun, with
    // `keptIn` (where its changes were kept for the next start), when given.
    void finish(const std::string& keptIn = {});
    static constexpr std::chrono::milliseconds kKeptForTheEnd{2000};
    static constexpr std::chrono::milliseconds kSpacePoll{200};

    // Saves are counted from 1 in the order asked: the newest asked, and the newest on disk.
    uint64_t asked() const;
    uint64_t written() const;
    // Runs `then` with the generation written, on the saves' thread, after each save that
    // succeeded. Set before the first save.
    void whenWritten(std::function<void(uint64_t generation)> then);
    // Runs `then` on the saves' thread after each write that failed, before the failure is told.
    // Set before the first save.
    void whenFailed(std::function<void()> then);

  private:
    // What the save thread found, read by the main thread.
    struct State {
        std::mutex mutex;
        uint64_t asked = 0;
        uint64_t written = 0;  // the newest generation on disk
        uint64_t failed = 0;   // the newest that failed, with its error
        std::error_code error;
        std::optional<uint64_t> freeAtFailure;
        std::error_code heldBack;
        std::string heldBackText;
        Write newest;
        Scheduler* mainThread = nullptr;
        Tell tell;
        bool told = false;
        bool named = false;  // to EndOfRun, as not written
        std::optional<TaskHandle> spaceCheck;
        std::function<void(uint64_t)> whenWritten;
        std::function<void()> whenFailed;
    };
    void request(bool onlyWithMoreSpace);
    void answer();
    void answered();
    void watchSpaceLocked();

    const Options options_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Lifetime life_;
    // answered() as the other threads post it: made here, on the owner's thread, and only
    // carried by them.
    std::function<void()> settle_ = life_.guard([this] { answered(); });
    // Last: its saves use the members above.
    SaveQueue queue_;
};

}  // namespace platform
