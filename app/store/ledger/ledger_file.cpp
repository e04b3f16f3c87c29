#include "app/store/ledger/ledger_file.h"

#include "app/store/container/recording_file_io.h"
#include "app/store/store_log.h"
#include "platform/files/durable_file.h"

namespace bv {
namespace {

enum LedgerError { kUnread = 1, kTooLarge = 2 };

class LedgerErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "bv.ledger"; }
    std::string message(int value) const override {
        if (value == kTooLarge)
            return "its text would grow larger than this app can read back, so the one saved "
                   "last is kept";
        return "the delivery ledger could not be read at start, so it is not written over";
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        if (value == kTooLarge) return std::errc::file_too_large;
        return {value, *this};
    }
};

const LedgerErrorCategory& ledgerErrors() {
    static const LedgerErrorCategory category;
    return category;
}

}  // namespace

std::error_code LedgerFile::unreadLedgerError() {
    return {kUnread, ledgerErrors()};
}

std::error_code LedgerFile::tooLargeError() {
    return {kTooLarge, ledgerErrors()};
}

std::error_code LedgerFile::readError() const {
    std::lock_guard lock(mutex_);
    return readError_;
}

LedgerFile::State LedgerFile::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::filesystem::path LedgerFile::setAsidePath() const {
    std::lock_guard lock(mutex_);
    return setAside_;
}

size_t LedgerFile::entriesLeftOut() const {
    std::lock_guard lock(mutex_);
    return entriesLeftOut_;
}

RecordingLedger LedgerFile::load() {
    std::optional<RecordingLedger> ledger;
    size_t leftOut = 0;
    FileReader reader;
    std::error_code ec = reader.open(path_);
    // A FIFO, socket or device where the ledger belongs holds no ledger and never will: it goes
    // aside like a damaged one, so this run keeps what the user does. A folder may hold anything
    // and is left alone, as a file that cannot be read.
    const bool notAFile = ec == std::errc::not_supported;
    if (!ec && reader.size() > maxBytes_) ec = std::make_error_code(std::errc::file_too_large);
    if (!ec) {
        uint64_t total = 0;
        auto next = [&](std::vector<uint8_t>& chunk) -> std::error_code {
            if (auto failed = reader.read(kChunkBytes, chunk)) return failed;
            total += chunk.size();  // the file may have grown since it was opened
            if (total > maxBytes_) return std::make_error_code(std::errc::file_too_large);
            return {};
        };
        ledger = RecordingLedger::read(next, ec, &leftOut);
    }
    if (ec && ec != std::errc::file_too_large && !notAFile) {
        std::lock_guard lock(mutex_);
        state_ = ec == std::errc::no_such_file_or_directory ? State::missing : State::unreadable;
        if (state_ == State::unreadable) {
            readError_ = ec;
            storeLog().warning("The delivery ledger could not be read: %s", ec.message().c_str());
        }
        return {};
    }
    if (!ledger) {
        {
            std::lock_guard lock(mutex_);
            state_ = State::undecodable;
        }
        (void)moveAside();  // a failure is tried again before the first save
        return {};
    }
    if (leftOut == 0) {
        std::lock_guard lock(mutex_);
        state_ = State::loaded;
        return std::move(*ledger);
    }
    {
        std::lock_guard lock(mutex_);
        state_ = State::partlyDecoded;
        entriesLeftOut_ = leftOut;
    }
    storeLog().warning("Left out %zu unreadable entries of the delivery ledger", leftOut);
    // Without a file in its place the next start would find no ledger at all. A failure of
    // either step is tried again by the next save.
    if (!moveAside() && !setAsidePath().empty()) (void)ledger->save(path_);
    return std::move(*ledger);
}

std::error_code LedgerFile::moveAside() {
    std::error_code ec;
    std::filesystem::path moved = platform::setAside(path_, ec);
    if (!moved.empty()) {
        {
            std::lock_guard lock(mutex_);
            setAside_ = moved;
        }
        storeLog().warning("Kept an unreadable delivery ledger as %s", moved.filename().c_str());
    }
    if (ec && ec != std::errc::no_such_file_or_directory && moved.empty()) return ec;
    return {};
}

template <typename Write>
std::error_code LedgerFile::saveWith(const Write& write) {
    const State state = this->state();
    if (state == State::unreadable) return unreadLedgerError();
    if ((state == State::undecodable || state == State::partlyDecoded) && setAsidePath().empty()) {
        if (auto ec = moveAside()) return ec;
    }
    auto ec = write();
    if (ec == std::errc::file_too_large) return tooLargeError();
    if (!ec) {
        std::lock_guard lock(mutex_);
        state_ = State::loaded;
    }
    return ec;
}

std::error_code LedgerFile::save(const RecordingLedger& ledger) {
    return saveWith([&] { return ledger.save(path_, maxBytes_); });
}

std::error_code LedgerFile::save(LiveLedger& ledger) {
    return saveWith([&] { return ledger.save(path_, maxBytes_); });
}

}  // namespace bv
