/*
 * Lets one thread edit a ledger while another writes it as it stood when the save began. An edit
 * first copies the entries it is about to change into before_, if the save has yet to reach them,
 * and the save merges those copies with the live entries by name. Readers take the mutex piece by
 * piece and give way to a waiting edit. On closing, an edit updates the plain names, the growth
 * estimate and the names noted for a sweep. A sweep builds a filtered copy on a worker, which the
 * owner then swaps in.
 */
#include "app/store/ledger/live_ledger.h"

#include "app/store/library_membership.h"

#include <algorithm>
#include <utility>

namespace bv {

LiveLedger::LiveLedger(RecordingLedger ledger) : ledger_(std::move(ledger)) {
    // Sums an upper bound for the saved text, so that the first save can already tell whether it
    // fits. The bound takes in all entries, even after the plain names have been given up: the
    // 4097th one sets plainMany_ and empties the set.
    uint64_t bound = ledgerFrameBound(ledger_.version);
    for (const auto& [name, entry] : ledger_.recordings) {
        bound += ledgerEntryBound(name, entry);
        if (plainMany_ || libraryMemberKind(name) != MemberKind::plain) continue;
        plain_.insert(name);
        if (plain_.size() > kFewPlainNames) {
            plainMany_ = true;
            plain_.clear();
        }
    }
    knownSize_ = bound;
}

std::unique_lock<std::mutex> LiveLedger::readLock() {
    std::unique_lock lock(mutex_);
    // An edit raises editsWaiting_ before it locks, so a reader that gets the mutex first sees it
    // and lets go in the wait. Without this, a reader looping over pieces could take the lock
    // again and again ahead of the edit.
    editDone_.wait(lock, [this] { return editsWaiting_.load() == 0; });
    return lock;
}

// `look` runs with the mutex held, so it must not open an edit or call anything else here that
// locks. With 10,000 entries the lock is held three times: for 4096, 4096 and 1808 of them.
void LiveLedger::visit(
    const std::function<void(const std::string&, const RecordingLedger::Entry&)>& look) {
    // What is looked at under the lock at a time: an edit waits for no more.
    constexpr size_t kHeldEntries = 4096;
    std::optional<std::string> last;
    for (bool end = false; !end;) {
        auto lock = readLock();
        const auto& recordings = ledger_.recordings;
        auto at = last ? recordings.upper_bound(*last) : recordings.begin();
        for (size_t n = 0; at != recordings.end() && n < kHeldEntries; ++at, ++n)
            look(at->first, at->second);
        end = at == recordings.end();
        // The place is kept as a name, not an iterator: between pieces an edit may erase that
        // entry or a sweep may swap the map, and upper_bound() still finds what follows.
        if (!end) last = std::prev(at)->first;
    }
}

uint64_t LiveLedger::beginSweep() {
    sweeping_ = true;
    touchedInSweep_.clear();
    // The first sweep is number 1, so the 0 of a default Swept matches none that was begun.
    return ++sweeps_;
}

void LiveLedger::endSweep(uint64_t number) {
    if (number != sweeps_.load()) return;
    sweeping_ = false;
    touchedInSweep_.clear();
}

LiveLedger::Swept LiveLedger::sweep(uint64_t number, const Judge& drop) {
    Swept swept;
    swept.sweep = number;
    if (number != sweeps_.load()) return swept;
    visit([&](const std::string& name, const RecordingLedger::Entry& entry) {
        if (drop(name, entry)) return;
        // Names arrive in ascending order, so the end is the right hint and the copy is built
        // without a search for each entry.
        swept.kept.emplace_hint(swept.kept.end(), name, entry);
        if (swept.plainMany || libraryMemberKind(name) != MemberKind::plain) return;
        swept.plain.insert(name);
        if (swept.plain.size() > kFewPlainNames) {
            swept.plainMany = true;
            swept.plain.clear();
        }
    });
    return swept;
}

// No Edit may be alive on the calling thread: it would hold the mutex locked below, and the names
// it touched are noted when it is destroyed.
bool LiveLedger::takeSwept(Swept& swept) {
    ++editsWaiting_;
    std::unique_lock lock(mutex_);
    --editsWaiting_;
    const bool current = sweeping_ && swept.sweep == sweeps_.load();
    if (current) {
        auto& kept = swept.kept;
        for (const std::string& name : touchedInSweep_) {
            // The copy may hold an outdated entry, or lack one the edit made, so it is replaced by
            // the live state: gone if the edit erased it, otherwise as it is now.
            kept.erase(name);
            auto live = ledger_.recordings.find(name);
            const bool stays = live != ledger_.recordings.end();
            if (stays) kept.emplace(name, live->second);
            if (swept.plainMany || libraryMemberKind(name) != MemberKind::plain) continue;
            if (stays)
                swept.plain.insert(name);
            else
                swept.plain.erase(name);
        }
        if (swept.plain.size() > kFewPlainNames) {
            swept.plainMany = true;
            swept.plain.clear();
        }
        // Swapping takes constant time whatever the size. The size bound stays valid, since
        // dropping entries can only shorten the text and the edits' growth was already added.
        ledger_.recordings.swap(kept);
        plain_.swap(swept.plain);
        plainMany_ = swept.plainMany;
        sweeping_ = false;
        touchedInSweep_.clear();
    }
    lock.unlock();
    editDone_.notify_all();
    return current;
}

// The mutex is held for as long as the Edit lives, so a second one on the same thread, before the
// first is destroyed, would deadlock.
LiveLedger::Edit::Edit(LiveLedger& live) : live_(live), lock_(live.mutex_, std::defer_lock) {
    // Seen by a reader between two pieces, which then lets this edit go first.
    ++live.editsWaiting_;
    lock_.lock();
    // Lowered with the mutex held: a reader finds the count at zero only after it gets the lock,
    // which is when this edit is over.
    --live.editsWaiting_;
}

// The bookkeeping waits until the end because it needs the final state of the touched names,
// whatever the edit did to them in between.
LiveLedger::Edit::~Edit() {
    for (const std::string& name : touched_) {
        if (live_.sweeping_) live_.touchedInSweep_.insert(name);
        auto found = live_.ledger_.recordings.find(name);
        const bool present = found != live_.ledger_.recordings.end();
        // Adds the bound of the whole entry, not the difference from its old text, and adds it
        // again for a name touched twice. The estimate may thus run high, never low.
        if (present) live_.grown_ += ledgerEntryBound(name, found->second);
        if (live_.plainMany_ || libraryMemberKind(name) != MemberKind::plain) continue;
        if (present)
            live_.plain_.insert(name);
        else
            live_.plain_.erase(name);
        if (live_.plain_.size() > kFewPlainNames) {
            live_.plainMany_ = true;
            live_.plain_.clear();
        }
    }
    // Released by hand before the notification, so that a woken reader does not find the mutex
    // still taken.
    lock_.unlock();
    live_.editDone_.notify_all();
}

void LiveLedger::Edit::touching(const std::string& fileName) {
    touched_.push_back(fileName);
    LiveLedger& l = live_;
    // Nothing is kept when no save runs, when the save has passed this name, or when an earlier
    // edit kept it already. That first copy is the state at the save's start, and a later one must
    // not replace it.
    if (!l.saving_ || (l.written_ && fileName <= *l.written_) || l.before_.count(fileName)) return;
    auto found = l.ledger_.recordings.find(fileName);
    if (found == l.ledger_.recordings.end())
        l.before_.emplace(fileName, std::nullopt);
    else
        l.before_.emplace(fileName, found->second);
}

LiveLedger::Edit& LiveLedger::Edit::setTitle(const std::optional<std::string>& title,
                                             const std::string& fileName) {
    touching(fileName);
    ledger().setTitle(title, fileName);
    return *this;
}

LiveLedger::Edit& LiveLedger::Edit::setDefaultTitle(const std::string& title,
                                                    const std::string& fileName) {
    touching(fileName);
    ledger().setDefaultTitle(title, fileName);
    return *this;
}

LiveLedger::Edit& LiveLedger::Edit::setDuration(double seconds, const std::string& fileName) {
    touching(fileName);
    ledger().setDuration(seconds, fileName);
    return *this;
}

LiveLedger::Edit& LiveLedger::Edit::markSent(const std::vector<std::string>& fileNames,
                                             const std::optional<std::string>& device,
                                             const std::optional<std::string>& deviceType,
                                             Date at) {
    // All names are touched first, because the call below changes their entries in one go.
    for (const auto& name : fileNames) touching(name);
    ledger().markSent(fileNames, device, deviceType, at);
    return *this;
}

LiveLedger::Edit& LiveLedger::Edit::erase(const std::string& fileName) {
    touching(fileName);
    ledger().recordings.erase(fileName);
    return *this;
}

LiveLedger::Edit& LiveLedger::Edit::move(const std::string& from, const std::string& to,
                                         bool alreadySealed) {
    touching(from);
    touching(to);
    ledger_edits::moveEntry(ledger(), from, to, alreadySealed);
    return *this;
}

LiveLedger::Edit& LiveLedger::Edit::retire(const std::string& from, const std::string& to) {
    auto& recordings = ledger().recordings;
    auto old = recordings.find(from);
    if (old == recordings.end() || from == to) return *this;
    // Must precede the move below, as touching() copies the entry for the save and would otherwise
    // keep an emptied one.
    touching(from);
    touching(to);
    const RecordingLedger::Entry entry = std::move(old->second);
    recordings.erase(old);
    // `to` gets an entry here only when there is something of the user's to carry over; otherwise
    // it is left as it was, even if absent.
    if (ledger_edits::holdsUserInfo(entry)) ledger_edits::mergeUserInfo(entry, recordings[to]);
    return *this;
}

LiveLedger::Edit& LiveLedger::Edit::join(const std::string& from, const std::string& to) {
    auto& recordings = ledger().recordings;
    auto old = recordings.find(from);
    if (old == recordings.end() || from == to) return *this;
    touching(from);
    touching(to);
    RecordingLedger::Entry entry = std::move(old->second);
    recordings.erase(old);
    // try_emplace() leaves `entry` unmoved when `to` already exists, which is why it can still be
    // merged from below.
    auto [into, fresh] = recordings.try_emplace(to, std::move(entry));
    if (fresh) return *this;
    ledger_edits::mergeUserInfo(entry, into->second);
    if (!into->second.duration) into->second.duration = entry.duration;
    return *this;
}

bool LiveLedger::Edit::apply(const ledger_edits::Record& record, ledger_edits::Carried& carried) {
    // The names a record may touch, and some texts that name nothing: touched all the same.
    for (size_t i = 1; i < record.size(); ++i) touching(record[i]);
    if (auto file = ledger_edits::deletedFile(record)) touching(file->filename().string());
    return ledger_edits::apply(record, ledger(), carried);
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
        auto lock = live_.readLock();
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
            // On equal names the kept copy wins and the live entry is skipped. With live a, b, c
            // and kept a (old) and b (not there), this writes the old a, passes over b and writes
            // c as it is. An entry erased meanwhile is found in `kept` alone.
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
        // From here on edits of names up to this one need no copy. It is set under the same lock
        // as the reading, so no edit can fall between the two.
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
        auto lock = readLock();
        saving_ = true;
        written_.reset();
        before_.clear();
        // Growth restarts at zero with the state being saved, so that edits made during the save
        // count towards the next one.
        grown = std::exchange(grown_, 0);
        // The first comparison keeps the subtraction from wrapping below zero. With a limit of
        // 1500 and a known size of 1000, a growth of 400 fits and one of 600 does not.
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
