#include "app/store/ledger/live_ledger.h"

#include "app/store/library_membership.h"

#include <algorithm>
#include <utility>

namespace bv {

LiveLedger::LiveLedger(RecordingLedger ledger) : ledger_(std::move(ledger)) {
    for (const auto& named : ledger_.recordings)
        if (libraryMemberKind(named.first) == MemberKind::plain) plain_.insert(named.first);
}

LiveLedger::Edit::~Edit() {
    for (const std::string& name : touched_) {
        auto found = live_.ledger_.recordings.find(name);
        const bool present = found != live_.ledger_.recordings.end();
        if (present) live_.grown_ += ledgerEntryBound(name, found->second);
        if (libraryMemberKind(name) != MemberKind::plain) continue;
        if (present)
            live_.plain_.insert(name);
        else
            live_.plain_.erase(name);
    }
}

LiveLedger::Edit& LiveLedger::Edit::touching(const std::string& fileName) {
    touched_.push_back(fileName);
    LiveLedger& l = live_;
    if (!l.saving_ || (l.written_ && fileName <= *l.written_) || l.before_.count(fileName))
        return *this;
    auto found = l.ledger_.recordings.find(fileName);
    if (found == l.ledger_.recordings.end())
        l.before_.emplace(fileName, std::nullopt);
    else
        l.before_.emplace(fileName, found->second);
    return *this;
}

// The entries as the save began: those an edit kept for it in place of the ledger's own, in the
// order of their names, each piece read under the lock.
class LiveLedger::Pieces final : public LedgerPieces {
  public:
    explicit Pieces(LiveLedger& live) : live_(live) {}

    bool next(std::string& out, size_t piece, bool& end) override {
        end = false;
        while (!end && out.size() < piece)
            if (!nextHeld(out, std::min(piece, out.size() + kHeldBytes), end)) return false;
        return true;
    }
    // Only the writing tells edits what it has passed: the count reads every entry again after.
    void rewind(Pass pass) override {
        document_.reset();
        writing_ = pass == Pass::write;
    }

  private:
    // What is encoded under the lock at a time: an edit waits for no more.
    static constexpr size_t kHeldBytes = size_t{64} << 10;

    bool nextHeld(std::string& out, size_t piece, bool& end) {
        std::lock_guard lock(live_.mutex_);
        const auto& live = live_.ledger_.recordings;
        const auto& kept = live_.before_;
        if (!document_) {
            document_.emplace(out);
            last_.reset();
        }
        auto l = last_ ? live.upper_bound(*last_) : live.begin();
        auto k = last_ ? kept.upper_bound(*last_) : kept.begin();
        const std::string* name = nullptr;
        while (out.size() < piece && (l != live.end() || k != kept.end())) {
            const RecordingLedger::Entry* entry;
            if (k != kept.end() && (l == live.end() || k->first <= l->first)) {
                if (l != live.end() && l->first == k->first) ++l;
                name = &k->first;
                entry = k->second ? &*k->second : nullptr;
                ++k;
            } else {
                name = &l->first;
                entry = &l->second;
                ++l;
            }
            if (entry && !document_->add(*name, *entry)) return false;
        }
        if (name) last_ = *name;
        if (writing_ && name) live_.written_ = *name;
        end = l == live.end() && k == kept.end();
        if (end) document_->finish(live_.ledger_.version);
        return true;
    }

    LiveLedger& live_;
    bool writing_ = false;
    std::optional<LedgerDocument> document_;
    std::optional<std::string> last_;
};

std::error_code LiveLedger::save(const std::filesystem::path& file, uint64_t maxBytes) {
    uint64_t grown = 0;
    bool fits = false;
    {
        std::lock_guard lock(mutex_);
        saving_ = true;
        written_.reset();
        before_.clear();
        grown = std::exchange(grown_, 0);
        fits = knownSize_ && *knownSize_ <= maxBytes && grown <= maxBytes - *knownSize_;
    }
    Pieces pieces(*this);
    std::optional<uint64_t> size;
    std::error_code result = saveLedgerDocument(pieces, file, maxBytes, fits, &size);
    std::lock_guard lock(mutex_);
    saving_ = false;
    written_.reset();
    before_.clear();
    if (size)
        knownSize_ = size;
    else
        grown_ += grown;  // still to be accounted for by the next save
    return result;
}

}  // namespace bv
