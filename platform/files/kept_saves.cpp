/*
 * Saves the newest state through a queue and keeps it until it is on disk, so that a failed save
 * can be made again. save() numbers each request with `asked`; the queued job raises `written` or
 * `failed` to the number it handled, and comparing the three tells whether saving is failing.
 * After each outcome answer() posts to the main thread, while answered() tells the user once and,
 * on a full disk, starts a timed check for free space. The state behind `state_` is shared between
 * threads and used under its mutex; finish() makes the last attempts at the end of a run.
 */
#include "platform/files/kept_saves.h"

#include "platform/base/system_error.h"
#include "platform/files/durable_file.h"
#include "platform/system/end_of_run.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace platform {

namespace {

// Called with the mutex held. With asked 4, written 2 and failed 3 saving is failing, though save
// 4 has not been tried yet; with written 3 and failed 2 it is not, as a newer save got through. An
// error held back counts even when nothing was asked.
bool failingLocked(uint64_t asked, uint64_t written, uint64_t failed, std::error_code heldBack) {
    return heldBack || (written < asked && failed > written);
}

}  // namespace

KeptSaves::KeptSaves(Options options)
    : options_([&options] {
          // Filled in before the move, so the later calls of options_.freeSpace need no check for
          // an empty function.
          if (!options.freeSpace) options.freeSpace = freeBytesAt;
          return std::move(options);
      }()),
      queue_(options_.label, options_.what) {}

KeptSaves::~KeptSaves() {
    std::lock_guard lock(state_->mutex);
    if (state_->spaceCheck) state_->spaceCheck->cancel();
}

void KeptSaves::save(Write write) {
    bool heldBack = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->newest = std::move(write);
        ++state_->asked;
        if (state_->heldBack) {
            heldBack = true;
            // A save made while held back is never queued, so it counts as failed at once.
            state_->failed = state_->asked;
            state_->error = state_->heldBack;
        }
    }
    if (heldBack)
        answer();
    else
        request(false);
}

void KeptSaves::holdBack(std::error_code error, std::string text) {
    {
        std::lock_guard lock(state_->mutex);
        state_->heldBack = error;
        state_->heldBackText = std::move(text);
        // The new text is told even if an earlier failure already was.
        state_->told = false;
    }
    answer();
}

void KeptSaves::runOn(Scheduler& mainThread) {
    {
        std::lock_guard lock(state_->mutex);
        state_->mainThread = &mainThread;
    }
    answer();  // what failed before is told now
}

void KeptSaves::whenSaveFails(Tell tell) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tell = std::move(tell);
    }
    // A failure found before there was a `tell` was not marked as told, so it can be told now.
    answer();
}

bool KeptSaves::failing() const {
    std::lock_guard lock(state_->mutex);
    return failingLocked(state_->asked, state_->written, state_->failed, state_->heldBack);
}

bool KeptSaves::keeps() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<bool>(state_->newest);
}

// `onlyWithMoreSpace`: a retry while the disk is full, made only once the folder has more room
// than when the last save failed, so a full disk is not written to every few seconds.
void KeptSaves::request(bool onlyWithMoreSpace) {
    Write write;
    uint64_t generation = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->newest || state_->heldBack) return;
        // A copy: `newest` stays for another try should this one fail. The generation read under
        // the same lock is the one this write belongs to.
        write = state_->newest;
        generation = state_->asked;
    }
    queue_.request([this, onlyWithMoreSpace, generation, write = std::move(write)]() mutable {
        State& state = *state_;
        if (onlyWithMoreSpace) {
            std::optional<uint64_t> before;
            {
                std::lock_guard lock(state.mutex);
                // A newer save, or another retry, has already put this generation on disk.
                if (state.written >= generation) return;
                before = state.freeAtFailure;
            }
            std::optional<uint64_t> now = options_.freeSpace(options_.folder);
            // Skipped only when both figures are known and there is no gain: 1000 bytes before and
            // 1000 now is skipped, 1001 is tried, and so is an unknown figure.
            if (before && now && *now <= *before) return;
        }
        const std::error_code error = write();
        // What it holds is not read here after the answer: the owner may change it then.
        write = nullptr;
        std::optional<uint64_t> freeNow;
        if (error) freeNow = options_.freeSpace(options_.folder);
        std::function<void(uint64_t)> written;
        std::function<void()> failed;
        {
            std::lock_guard lock(state.mutex);
            if (!error) {
                // The maximum keeps the counter from going back.
                state.written = std::max(state.written, generation);
                written = state.whenWritten;
            } else {
                state.failed = std::max(state.failed, generation);
                state.error = error;
                state.freeAtFailure = freeNow;
                failed = state.whenFailed;
            }
        }
        // The callbacks were copied under the mutex and run without it, so they may call asked()
        // or written().
        if (error && options_.log) options_.log(error);
        if (written) written(generation);
        if (failed) failed();
        answer();
    });
}

// From any thread: the main thread settles what was found.
void KeptSaves::answer() {
    Scheduler* mainThread = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        mainThread = state_->mainThread;
    }
    if (!mainThread) return;
    mainThread->post(settle_);
}

void KeptSaves::answered() {
    Tell tell;
    std::string text;
    {
        std::lock_guard lock(state_->mutex);
        State& s = *state_;
        if (!failingLocked(s.asked, s.written, s.failed, s.heldBack)) {
            // Otherwise a save is still on its way, and `newest` must stay for a retry.
            if (s.written >= s.asked) {
                s.told = false;      // a later failure is news again
                s.newest = nullptr;  // on disk, and no save reads it any more
            }
            return;
        }
        if (!s.told && s.tell) {
            s.told = true;
            tell = s.tell;
            text = s.heldBack ? s.heldBackText : options_.words(s.error);
        }
        // Only a full disk is retried on a timer; after another error the next try comes with a
        // new save() or finish().
        if (!s.heldBack && isDiskFull(s.error)) watchSpaceLocked();
    }
    if (tell && !text.empty()) tell(text);  // empty words: the owner tells it otherwise
}

void KeptSaves::watchSpaceLocked() {
    State& s = *state_;
    // One check at a time, and none before runOn() has given a main thread.
    if (!s.mainThread || (s.spaceCheck && !s.spaceCheck->isCancelled())) return;
    s.spaceCheck = life_.postAfter(*s.mainThread, kSpaceCheck, [this] {
        {
            std::lock_guard lock(state_->mutex);
            State& now = *state_;
            // Cleared so that watchSpaceLocked() below can set the next check; the chain ends once
            // saving no longer fails.
            now.spaceCheck.reset();
            if (!failingLocked(now.asked, now.written, now.failed, now.heldBack)) return;
        }
        // request() takes the mutex itself, so it comes before the lock.
        request(true);
        std::lock_guard lock(state_->mutex);
        watchSpaceLocked();
    });
}

uint64_t KeptSaves::asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
}

uint64_t KeptSaves::written() const {
    std::lock_guard lock(state_->mutex);
    return state_->written;
}

void KeptSaves::whenWritten(std::function<void(uint64_t generation)> then) {
    std::lock_guard lock(state_->mutex);
    state_->whenWritten = std::move(then);
}

void KeptSaves::whenFailed(std::function<void()> then) {
    std::lock_guard lock(state_->mutex);
    state_->whenFailed = std::move(then);
}

void KeptSaves::finish(const std::string& keptIn) {
    auto onDisk = [this] {
        std::lock_guard lock(state_->mutex);
        return state_->written >= state_->asked;
    };
    auto fullDisk = [this] {
        std::lock_guard lock(state_->mutex);
        return !state_->heldBack && isDiskFull(state_->error);
    };
    {
        std::lock_guard lock(state_->mutex);
        if (state_->asked == 0) return;
    }
    queue_.flush();
    if (onDisk()) return;
    // One more try whatever the error was, without asking for more space; while held back it does
    // nothing.
    request(false);
    queue_.flush();
    // A full disk may have room again within the budget (a download ends, the user empties the
    // trash): the quit waits for it, trying again each time the folder has more free space, and
    // leaves the rest of the budget to what follows.
    if (!onDisk() && fullDisk()) {
        using Clock = std::chrono::steady_clock;
        const auto until =
            Clock::now() + EndOfRun::remaining(std::chrono::milliseconds(0)) - kKeptForTheEnd;
        // Stops when another poll would not fit: with 100 ms left and a poll of 200 ms it would
        // not sleep again.
        while (!onDisk() && fullDisk() && Clock::now() + kSpacePoll < until) {
            std::this_thread::sleep_for(kSpacePoll);
            request(true);
            queue_.flush();
        }
    }
    std::error_code error;
    {
        std::lock_guard lock(state_->mutex);
        // `named` is set only when something is unwritten, and a second finish() does not report
        // it again.
        if (state_->written >= state_->asked || std::exchange(state_->named, true)) return;
        error = state_->heldBack ? state_->heldBack : state_->error;
    }
    if (!options_.what.empty())
        EndOfRun::unwritten(options_.what + ": " + error.message() +
                            (keptIn.empty()
                                 ? std::string()
                                 : "; its changes are kept in " + keptIn + " for the next start"));
}

}  // namespace platform
