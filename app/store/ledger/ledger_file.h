#pragma once

#include "app/store/ledger/live_ledger.h"
#include "app/store/ledger/recording_ledger.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace bv {

// The ledger's file and what this run may do with it. load() before anything else; then saves
// run on one thread at a time (a save queue's) while others may ask what state() and
// setAsidePath() are.
//  - missing: an empty ledger; the first save creates the file.
//  - exists but cannot be decoded, is larger than the largest read (kMaxLedgerFileBytes), or is
//    a FIFO, socket or device (opened so that it never waits, and refused): an
//    empty ledger, and the old file is renamed aside at once ("transfer-state.json.unreadable-
//    <UTC stamp>"), so nothing is lost and the user can be told where it went; if that rename
//    fails, it is tried again before the first save, and saves fail until it succeeds.
//  - decoded, but with entries (or parts of them) that could not be read: what could be read,
//    and the old file is set aside as above; what was read is written back at once, so the
//    next start finds it.
//  - exists but cannot even be read (a folder in its place, permissions, I/O error): an empty
//    ledger, and the file is never written during this run (it may be perfectly good); each save
//    fails with kUnreadLedger, which readError() explains.
//  - a save whose text would pass the largest read fails with tooLargeError() (equal to
//    errc::file_too_large) before it writes anything: the last file saved stays, as one this
//    application can read.
class LedgerFile {
  public:
    enum class State { missing, loaded, partlyDecoded, undecodable, unreadable };

    // `maxBytes`: the largest file read (kMaxLedgerFileBytes but in tests).
    explicit LedgerFile(std::filesystem::path path, uint64_t maxBytes = kMaxLedgerFileBytes)
        : path_(std::move(path)), maxBytes_(maxBytes) {}

    RecordingLedger load();
    [[nodiscard]] std::error_code save(const RecordingLedger& ledger);
    // The ledger as it is when the save begins, while its owner goes on editing it.
    [[nodiscard]] std::error_code save(LiveLedger& ledger);

    const std::filesystem::path& path() const { return path_; }
    // What load() found.
    State state() const;
    // Where an undecodable or partly decoded file was put, once it was.
    std::filesystem::path setAsidePath() const;
    // partlyDecoded: how many entries were left out in whole or in part.
    size_t entriesLeftOut() const;
    // unreadable: why the file could not be read.
    std::error_code readError() const;

    // What save() fails with while the file is left unwritten because it could not be read.
    static std::error_code unreadLedgerError();
    // What save() fails with when the text would pass the largest read; its message says so.
    static std::error_code tooLargeError();
    uint64_t maxBytes() const { return maxBytes_; }

  private:
    [[nodiscard]] std::error_code moveAside();
    template <typename Write>
    [[nodiscard]] std::error_code saveWith(const Write& write);

    // What is read of the file at a time: its text is never held whole.
    static constexpr size_t kChunkBytes = size_t{1} << 20;

    const std::filesystem::path path_;
    const uint64_t maxBytes_;
    mutable std::mutex mutex_;  // for the two below; never held while the disk works
    State state_ = State::missing;
    std::filesystem::path setAside_;
    size_t entriesLeftOut_ = 0;
    std::error_code readError_;
};

}  // namespace bv
