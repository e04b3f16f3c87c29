#pragma once

#include "app/store/ledger/ledger_edits.h"
#include "app/store/ledger/recording_ledger.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace bv {

// The ledger that its owner goes on editing while a save on another thread writes it, as it was
// when the save began, without a copy of it: the save reads the entries a piece at a time under
// a lock, and an edit while a save is under way first keeps, for that save, the entries it
// touches that the save has not written yet. So a large ledger costs a save only a piece of its
// text and what the edits meanwhile touch. An edit that waits for the lock goes before the
// save's next piece, so it waits for one piece at most.
//
// Threads: value() and edit() on the owner's thread alone (its reads need no lock, as only it
// changes the ledger); save() on one other thread at a time; visit() and sweep() on any thread,
// beginSweep(), takeSwept() and endSweep() on the owner's.
class LiveLedger {
  public:
    LiveLedger() = default;
    // Looks through every entry (plainNames(), the bound of its text): made where that may take
    // a while.
    explicit LiveLedger(RecordingLedger ledger);
    LiveLedger(const LiveLedger&) = delete;
    LiveLedger& operator=(const LiveLedger&) = delete;

    const RecordingLedger& value() const { return ledger_; }
    // The names of the entries of plain recordings (libraryMemberKind), while they are few (as a
    // plain recording is sealed soon after it is made), so that what looks for them need not go
    // through a large ledger's every entry; nothing once they are many (a library carried over
    // from elsewhere), as a set of them would cost about as much as the ledger: visit() then.
    const std::set<std::string>* plainNames() const { return plainMany_ ? nullptr : &plain_; }
    static constexpr size_t kFewPlainNames = 4096;

    // Calls `look` with every entry in the order of their names, a piece at a time under the
    // lock: edits meanwhile wait for one piece at most, and an entry they change is seen before
    // or after the change.
    void visit(const std::function<void(const std::string&, const RecordingLedger::Entry&)>& look);

    // Many entries dropped at once without the owner's thread going through them: a worker
    // copies the entries that stay (sweep()), and the owner puts the copy in the ledger's place
    // in one move (takeSwept()), judging again only the entries its edits touched meanwhile.
    using Judge = std::function<bool(const std::string&, const RecordingLedger::Entry&)>;
    struct Swept {
        uint64_t sweep = 0;
        std::map<std::string, RecordingLedger::Entry> kept;
        std::set<std::string> plain;  // of `kept`, while they are few
        bool plainMany = false;
    };
    // From now on the names the owner's edits touch are noted for takeSwept(). A later sweep
    // replaces this one. Returns its number.
    uint64_t beginSweep();
    // On a worker: the entries `drop` does not take, read a piece at a time under the lock (see
    // visit()); none when a later sweep began.
    Swept sweep(uint64_t number, const Judge& drop);
    // On the owner's thread: the entries of `swept` take the place of the ledger's, but for
    // those the edits since the sweep began touched, which are taken as they are now (made or
    // changed after the sweep judged them, they are not its to drop); `swept.kept` then holds
    // the entries that were there, for the caller to destroy where that may take a while. False,
    // and no change, when a later sweep began. A save under way writes, of the entries it has
    // not reached yet, what it would have or nothing (for one the sweep dropped): a dropped entry
    // holds nothing a save must keep.
    bool takeSwept(Swept& swept);
    // The sweep numbered so took nothing: the edits' names are no longer noted.
    void endSweep(uint64_t number);

    // A change of the ledger: while it lives no save reads it. Each edit keeps for the save
    // under way the entries it changes.
    class Edit {
      public:
        Edit& setTitle(const std::optional<std::string>& title, const std::string& fileName);
        Edit& setDefaultTitle(const std::string& title, const std::string& fileName);
        Edit& setDuration(double seconds, const std::string& fileName);
        Edit& markSent(const std::vector<std::string>& fileNames,
                       const std::optional<std::string>& device,
                       const std::optional<std::string>& deviceType, Date at);
        Edit& erase(const std::string& fileName);
        // ledger_edits::moveEntry().
        Edit& move(const std::string& from, const std::string& to, bool alreadySealed);
        // The entry of `from` goes; what it holds of the user's (ledger_edits::holdsUserInfo())
        // joins `to`'s (ledger_edits::mergeUserInfo()).
        Edit& retire(const std::string& from, const std::string& to);
        // The entry of `from` becomes `to`'s, or, when `to` has one already, what it holds of
        // the user's and its length join that one where it has none of its own.
        Edit& join(const std::string& from, const std::string& to);
        // A record of a journal (ledger_edits::apply()).
        bool apply(const ledger_edits::Record& record, ledger_edits::Carried& carried);
        ~Edit();
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;

      private:
        friend class LiveLedger;
        explicit Edit(LiveLedger& live);
        // To be called before the entry of `fileName` changes, comes or goes.
        void touching(const std::string& fileName);
        RecordingLedger& ledger() { return live_.ledger_; }
        LiveLedger& live_;
        std::vector<std::string> touched_;
        std::unique_lock<std::mutex> lock_;
    };
    Edit edit() { return Edit(*this); }

    // RecordingLedger::save() of the ledger as it is when the save begins.
    [[nodiscard]] std::error_code save(const std::filesystem::path& file, uint64_t maxBytes);

  private:
    class Pieces;
    // The lock, taken by a reader of the ledger besides its owner: after any edit waiting.
    std::unique_lock<std::mutex> readLock();

    RecordingLedger ledger_;
    std::set<std::string> plain_;
    bool plainMany_ = false;
    std::mutex mutex_;  // over ledger_'s changes and what the save under way reads; below too
    std::condition_variable editDone_;
    // The sweep under way, and the names edits touched since it began: the owner's thread's,
    // but for the number, which a worker's sweep reads.
    std::atomic<uint64_t> sweeps_{0};
    bool sweeping_ = false;
    std::set<std::string> touchedInSweep_;
    std::atomic<int> editsWaiting_{0};
    bool saving_ = false;
    // The name of the last entry the save has written; none before the first (and while it
    // only counts, as it reads them all again after).
    std::optional<std::string> written_;
    // The entries the save is still to write as they were when it began, that an edit has
    // changed since: none for one that was not there.
    std::map<std::string, std::optional<RecordingLedger::Entry>> before_;
    // The length of the text last written (or, when the ledger was made, no less than it), and
    // at most how much the edits since the state it holds have added: while both stay within
    // the largest read, a save need not count the text before it writes it.
    std::optional<uint64_t> knownSize_;
    uint64_t grown_ = 0;
};

}  // namespace bv
