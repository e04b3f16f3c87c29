#pragma once

#include "app/store/ledger/recording_ledger.h"

#include <cstdint>
#include <filesystem>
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
// text and what the edits meanwhile touch, and an edit waits at most for one piece.
//
// Threads: value() and edit() on the owner's thread alone (its reads need no lock, as only it
// changes the ledger); save() on one other thread at a time.
class LiveLedger {
  public:
    LiveLedger() = default;
    // Looks through every entry (plainNames()): made where that may take a while.
    explicit LiveLedger(RecordingLedger ledger);
    LiveLedger(const LiveLedger&) = delete;
    LiveLedger& operator=(const LiveLedger&) = delete;

    const RecordingLedger& value() const { return ledger_; }
    // The names of the entries of plain recordings (libraryMemberKind): few, as a plain
    // recording is sealed soon after it is made, so that what looks for them need not go through
    // a large ledger's every entry.
    const std::set<std::string>& plainNames() const { return plain_; }

    // A change of the ledger: while it lives no save reads it.
    class Edit {
      public:
        // To be called before the entry of `fileName` changes, comes or goes.
        Edit& touching(const std::string& fileName);
        RecordingLedger& ledger() { return live_.ledger_; }
        ~Edit();
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;

      private:
        friend class LiveLedger;
        explicit Edit(LiveLedger& live) : live_(live), lock_(live.mutex_) {}
        LiveLedger& live_;
        std::vector<std::string> touched_;
        std::unique_lock<std::mutex> lock_;
    };
    Edit edit() { return Edit(*this); }

    // RecordingLedger::save() of the ledger as it is when the save begins.
    [[nodiscard]] std::error_code save(const std::filesystem::path& file, uint64_t maxBytes);

  private:
    class Pieces;

    RecordingLedger ledger_;
    std::set<std::string> plain_;
    std::mutex mutex_;  // over ledger_'s changes and what the save under way reads; below too
    bool saving_ = false;
    // The name of the last entry the save has written; none before the first (and while it
    // only counts, as it reads them all again after).
    std::optional<std::string> written_;
    // The entries the save is still to write as they were when it began, that an edit has
    // changed since: none for one that was not there.
    std::map<std::string, std::optional<RecordingLedger::Entry>> before_;
    // The length of the text last counted or written, and at most how much the edits since the
    // state it holds have added: while both stay within the largest read, a save need not count
    // the text before it writes it.
    std::optional<uint64_t> knownSize_;
    uint64_t grown_ = 0;
};

}  // namespace bv
