#include "app/store/ledger/ledger_keeper.h"

#include "app/store/library_membership.h"
#include "app/store/store_log.h"
#include "platform/files/app_folders.h"
#include "platform/system/end_of_run.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace bv {
namespace fs = std::filesystem;
using ledger_edits::holdsUserInfo;

namespace {

std::shared_ptr<LedgerFile> ledgerFileFor(const std::optional<fs::path>& explicitURL,
                                          const char* fileName, uint64_t maxBytes) {
    if (explicitURL) return std::make_shared<LedgerFile>(*explicitURL, maxBytes);
    platform::FolderResult support = platform::applicationSupportFolder();
    if (!support.ok()) return nullptr;
    return std::make_shared<LedgerFile>(support.path / fileName, maxBytes);
}

}  // namespace

LedgerKeeper::LedgerKeeper(std::optional<fs::path> ledgerURL, const char* fileName,
                           platform::Scheduler& mainThread,
                           std::shared_ptr<platform::EditJournal> journal,
                           platform::FolderOperation recordingsFolder, uint64_t maxBytes)
    : mainThread_(mainThread),
      file_(ledgerFileFor(ledgerURL, fileName, maxBytes)),
      saves_(file_, mainThread),
      journal_(file_ ? std::move(journal) : nullptr),
      recordingsFolder_(std::move(recordingsFolder)) {
    if (!journal_) return;
    // On the saves' thread: the journal goes once the ledger on disk holds all it kept.
    saves_.whenWritten([journal = journal_, kept = journalFile_](uint64_t generation) {
        std::lock_guard lock(kept->mutex);
        kept->written = std::max(kept->written, generation);
        if (!kept->onDisk || !kept->coveredBy(generation)) return;
        if (std::error_code error = journal->remove())
            storeLog().warning("The kept changes could not be removed: %s",
                               error.message().c_str());
        kept->onDisk = false;
    });
    // The user is told that the change waits for the disk: from then on a run cut short (a
    // kill, a crash) must not lose it, so it is kept at once, not only at the end.
    saves_.whenFailed([journal = journal_, kept = journalFile_] {
        std::lock_guard lock(kept->mutex);
        (void)kept->keepLocked(*journal);
    });
}

void LedgerKeeper::load(const platform::BackgroundRunner& background) {
    background_ = background;
    if (!file_) {
        loaded_ = true;
        return;
    }
    // Read on a worker: a slow or stalled disk must not hold the window.
    auto read = [file = file_, journal = journal_, folder = recordingsFolder_] {
        RecordingLedger ledger = file->load();
        Loaded loaded;
        if (journal) {
            std::optional<fs::path> recordings;
            if (folder)
                if (platform::FolderResult found = folder(); found.ok()) recordings = found.path;
            loaded.journal = journal->read([&recordings](const ledger_edits::Record& record) {
                return ledger_edits::accepted(record, recordings);
            });
        }
        // Edits kept by the last run are applied here first (applying them again on the main
        // thread changes nothing): a ledger they would grow past what can be read back is not
        // said to have taken them. Measured here, as it costs as much as a save's text.
        if (loaded.journal && !loaded.journal->records.empty()) {
            ledger_edits::Carried ignored;
            for (const auto& record : loaded.journal->records)
                ledger_edits::apply(record, ledger, ignored);
            loaded.carriedFits = ledger.fitsIn(file->maxBytes());
        }
        // Made here, as it looks through every entry.
        loaded.ledger = std::make_shared<LiveLedger>(std::move(ledger));
        return loaded;
    };
    // In at once when the runner ran the read at once.
    load_.start(
        work_, std::move(read), [this](Loaded loaded) { arrive(std::move(loaded)); },
        platform::HandOver::atOnce);
}

LedgerKeeper::~LedgerKeeper() {
    if (dirty_) save();  // lengths measured since the last save
}

void LedgerKeeper::arrive(Loaded loaded) {
    ledger_ = std::move(loaded.ledger);
    loaded_ = true;
    // What the last run could not save comes first: the edits of this run are newer.
    carriedFits_ = loaded.carriedFits;
    if (loaded.journal) applyCarried(std::move(*loaded.journal));
    // Each may ask for more (a scan hands out its headers, an addition its header). Those the
    // user asked are kept as records already.
    std::vector<std::function<void()>> edits;
    edits.swap(untilLoaded_);
    editsWaiting_ = 0;
    replaying_ = true;
    for (auto& edit : edits) edit();
    replaying_ = false;
    if (std::any_of(unsaved_.begin(), unsaved_.end(), [](const Unsaved& edit) {
            return edit.savedBy == kNotSaved && !edit.awaitsFile;
        }))
        save();
    if (carriedRemovals_) {
        std::vector<fs::path> files;
        for (const Unsaved& edit : unsaved_)
            if (edit.awaitsFile)
                if (auto file = ledger_edits::deletedFile(edit.record)) files.push_back(*file);
        if (!files.empty()) carriedRemovals_(files);
    }
    std::vector<std::function<void()>> told;
    told.swap(onLoaded_);
    for (auto& then : told) then();
}

bool LedgerKeeper::deferredUntilLoaded(std::function<void()> edit, bool counts) {
    if (loaded_) return false;
    untilLoaded_.push_back(std::move(edit));
    if (counts) ++editsWaiting_;
    return true;
}

void LedgerKeeper::whenLoaded(std::function<void()> then) {
    if (loaded_)
        then();
    else
        onLoaded_.push_back(std::move(then));
}

// Changes asked for while the ledger was still being read are not dropped at the end of a run:
// they are made on the ledger once it is in, and saved. A ledger that does not come in time
// (a stalled disk) is left as it is on disk.
bool LedgerKeeper::finishEditsBeforeClosing(std::chrono::milliseconds wait) {
    onLoaded_.clear();
    std::optional<Loaded> loaded;
    if (!loaded_ && editsWaiting_ > 0) {
        const std::string waiting =
            std::to_string(editsWaiting_) + " changes waiting for the delivery ledger to be read";
        platform::EndOfRun::Pending pending(waiting);
        loaded = load_.takeWithin(platform::EndOfRun::remaining(wait));
        if (!loaded) {
            if (keepUnsaved(false)) {
                const std::string keptIn = keptInFile();
                storeLog().warning(
                    "The delivery ledger was not read in time; %zu changes are "
                    "kept in %s for the next start",
                    editsWaiting_, keptIn.c_str());
                platform::EndOfRun::unwritten(waiting + " (kept in " + keptIn +
                                              " for the next start)");
            } else {
                storeLog().warning("The delivery ledger was not read in time; %zu changes are lost",
                                   editsWaiting_);
                platform::EndOfRun::unwritten(waiting);
            }
            return false;
        }
    }
    if (!loaded) loaded = load_.take();  // in, the job it posted not run yet
    if (loaded) arrive(std::move(*loaded));
    return loaded_;
}

std::optional<fs::path> LedgerKeeper::url() const {
    if (!file_) return std::nullopt;
    return file_->path();
}

std::optional<fs::path> LedgerKeeper::setAside() const {
    if (!file_) return std::nullopt;
    fs::path aside = file_->setAsidePath();
    if (aside.empty()) return std::nullopt;
    return aside;
}

size_t LedgerKeeper::entriesLeftOut() const {
    return file_ ? file_->entriesLeftOut() : 0;
}

std::optional<std::error_code> LedgerKeeper::readError() const {
    if (!file_ || file_->state() != LedgerFile::State::unreadable) return std::nullopt;
    return file_->readError();
}

const RecordingLedger::Entry* LedgerKeeper::entry(const std::string& fileName) const {
    const auto& recordings = ledger_->value().recordings;
    auto found = recordings.find(fileName);
    return found == recordings.end() ? nullptr : &found->second;
}

void LedgerKeeper::setTitle(const std::optional<std::string>& title, const std::string& fileName) {
    noteTitle(title, fileName);
    if (deferredUntilLoaded([=, this] { setTitle(title, fileName); })) return;
    ledger_->edit().setTitle(title, fileName);
    save();
}

void LedgerKeeper::markSent(const std::vector<std::string>& fileNames,
                            const std::optional<std::string>& device,
                            const std::optional<std::string>& deviceType, Date at) {
    noteSent(fileNames, device, deviceType, at);
    if (deferredUntilLoaded([=, this] { markSent(fileNames, device, deviceType, at); })) return;
    ledger_->edit().markSent(fileNames, device, deviceType, at);
    save();
}

// The deletion the user asked for is kept until this erase of its entry is saved.
void LedgerKeeper::erase(const std::vector<std::string>& fileNames) {
    auto deletionOf = [this](const std::string& name) {
        return std::find_if(unsaved_.begin(), unsaved_.end(), [&](const Unsaved& edit) {
            auto file = ledger_edits::deletedFile(edit.record);
            return edit.awaitsFile && file && file->filename() == name;
        });
    };
    for (const auto& name : fileNames)
        if (deletionOf(name) == unsaved_.end()) note(ledger_edits::erased(name));
    if (deferredUntilLoaded([=, this] { erase(fileNames); })) return;
    for (const auto& name : fileNames)
        for (auto found = deletionOf(name); found != unsaved_.end(); found = deletionOf(name))
            found->awaitsFile = false;
    {
        auto change = ledger_->edit();
        for (const auto& name : fileNames) change.erase(name);
    }
    save();
}

void LedgerKeeper::setDefaultTitle(const std::string& title, const std::string& fileName) {
    if (deferredUntilLoaded([=, this] { setDefaultTitle(title, fileName); }, false)) return;
    ledger_->edit().setDefaultTitle(title, fileName);
}

void LedgerKeeper::setDuration(double seconds, const std::string& fileName) {
    if (deferredUntilLoaded([=, this] { setDuration(seconds, fileName); }, false)) return;
    ledger_->edit().setDuration(seconds, fileName);
    dirty_ = true;
}

void LedgerKeeper::moveSealed(const std::string& plainName, const std::string& sealedName,
                              bool alreadySealed) {
    if (plainName != sealedName) note(ledger_edits::moved(plainName, sealedName, alreadySealed));
    if (deferredUntilLoaded([=, this] { moveSealed(plainName, sealedName, alreadySealed); }))
        return;
    if (!ledger_->value().recordings.count(plainName) || plainName == sealedName) return;
    ledger_->edit().move(plainName, sealedName, alreadySealed);
    // At once: the plain file is gone already, and a run cut before the pass ends must find the
    // entry under its new name.
    save();
}

void LedgerKeeper::retirePlain(const std::string& plainName, const std::string& sealedName) {
    if (deferredUntilLoaded([=, this] { retirePlain(plainName, sealedName); })) return;
    if (!ledger_->value().recordings.count(plainName) || plainName == sealedName) return;
    ledger_->edit().retire(plainName, sealedName);
}

namespace {

// Its recording was sealed by nobody this library knows: removed, or out of sight (a folder
// unmounted or covered). What holds nothing of the user's goes; a title they gave or a delivery
// stays for when the file comes back.
bool mayJoin(const std::string& name, const RecordingLedger::Entry& entry,
             const std::unordered_map<std::string, std::string>& sealedByOriginal, bool mayDrop) {
    return libraryMemberKind(name) == MemberKind::plain &&
           (sealedByOriginal.count(name) > 0 || (mayDrop && !holdsUserInfo(entry)));
}

bool joinable(const std::string& name, const RecordingLedger::Entry& entry,
              const std::unordered_map<std::string, std::string>& sealedByOriginal, bool mayDrop,
              const std::unordered_set<std::string>& present) {
    return mayJoin(name, entry, sealedByOriginal, mayDrop) && !present.count(name);
}

}  // namespace

size_t LedgerKeeper::joinLeftBehind(
    std::unordered_map<std::string, std::string> sealedByOriginal,
    const std::function<std::unordered_set<std::string>()>& folderNames, bool mayDrop,
    std::function<void(size_t changed)> later) {
    // Judged against the folder as it is now: before the ledger is in, the library asks again once
    // it is.
    if (!loaded_) return 0;
    if (const std::set<std::string>* plain = ledger_->plainNames()) {
        // Looked for among the few plain ones, not through a large ledger's every entry.
        std::optional<std::unordered_set<std::string>> present;
        std::vector<std::string> joining;
        for (const auto& name : *plain) {
            if (!mayJoin(name, ledger_->value().recordings.at(name), sealedByOriginal, mayDrop))
                continue;
            if (!present) present = folderNames();
            if (!present->count(name)) joining.push_back(name);
        }
        return join(joining, sealedByOriginal);
    }
    // A worker looks through every entry, and hands back only those that join or go, while they
    // are few, judged again here with the edits made meanwhile. Many that go (a library moved
    // away, or left by an older version) are dropped on the worker: it copies the entries that
    // stay, which take the old ones' place here in one move (LiveLedger::sweep()).
    struct Judged {
        std::unordered_map<std::string, std::string> sealedByOriginal;
        std::unordered_set<std::string> present;
        bool mayDrop;
        bool joins(const std::string& name, const RecordingLedger::Entry& entry) const {
            return joinable(name, entry, sealedByOriginal, mayDrop, present);
        }
        bool drops(const std::string& name, const RecordingLedger::Entry& entry) const {
            return joins(name, entry) && !sealedByOriginal.count(name);
        }
    };
    auto judged =
        std::make_shared<const Judged>(Judged{std::move(sealedByOriginal), folderNames(), mayDrop});
    // Edits from now on are taken as they are by a sweep.
    const uint64_t sweep = ledger_->beginSweep();
    auto look = [ledger = ledger_, judged, sweep] {
        LeftBehind found;
        size_t dropping = 0;
        ledger->visit([&](const std::string& name, const RecordingLedger::Entry& entry) {
            if (!judged->joins(name, entry)) return;
            const bool succeeded = judged->sealedByOriginal.count(name) > 0;
            if (succeeded || ++dropping <= kFewDropped) found.joining.push_back(name);
        });
        if (dropping > kFewDropped) {
            std::erase_if(found.joining, [&](const std::string& name) {
                return !judged->sealedByOriginal.count(name);
            });
            found.swept = ledger->sweep(
                sweep, [&](const std::string& name, const RecordingLedger::Entry& entry) {
                    return judged->drops(name, entry);
                });
        }
        return found;
    };
    auto found = [this, judged, sweep, later = std::move(later)](LeftBehind found) {
        size_t changed = 0;
        if (!found.swept) ledger_->endSweep(sweep);
        if (found.swept) {
            const size_t before = ledger_->value().recordings.size();
            if (ledger_->takeSwept(*found.swept)) {
                changed = before - ledger_->value().recordings.size();
                storeLog().info("Dropped %zu ledger entries of files that are gone", changed);
            }
            discard(std::move(found.swept->kept));
        }
        const auto& recordings = ledger_->value().recordings;
        std::erase_if(found.joining, [&](const std::string& name) {
            auto entry = recordings.find(name);
            return entry == recordings.end() || !judged->joins(name, entry->second);
        });
        changed += join(found.joining, judged->sealedByOriginal);
        if (later) later(changed);
    };
    // A result no longer wanted may hold many entries too: freed on a worker while there is one.
    auto unwanted = [this, watch = life_.watch()](LeftBehind found) {
        if (watch.alive() && found.swept) discard(std::move(found.swept->kept));
    };
    join_.start(work_, std::move(look), std::move(found), std::move(unwanted));
    return 0;
}

// Many entries take a while to free: on a worker.
void LedgerKeeper::discard(std::map<std::string, RecordingLedger::Entry> entries) {
    if (entries.empty()) return;
    auto held = std::make_shared<std::map<std::string, RecordingLedger::Entry>>(std::move(entries));
    background_([held] { std::map<std::string, RecordingLedger::Entry>().swap(*held); });
}

// Successors are sealed names, which a join leaves alone wherever they land.
size_t LedgerKeeper::join(const std::vector<std::string>& joining,
                          const std::unordered_map<std::string, std::string>& sealedByOriginal) {
    if (joining.empty()) return 0;
    {
        auto change = ledger_->edit();
        for (const auto& name : joining) {
            auto successor = sealedByOriginal.find(name);
            if (successor == sealedByOriginal.end())
                change.erase(name);
            else
                change.join(name, successor->second);
        }
    }
    storeLog().info("Joined or dropped %zu ledger entries of files that are gone", joining.size());
    return joining.size();
}

void LedgerKeeper::save() {
    // Never an empty ledger over the real one that is still being read.
    if (!loaded_) return;
    // Failures leave the change in memory; the next successful save writes it.
    dirty_ = false;
    lastSave_ = mainThread_.now();
    if (!file_) return;
    // The save reads the ledger itself, on its own thread: an edit while it may copies it first.
    saves_.save(ledger_);
    if (!replaying_) assignSaves();
}

void LedgerKeeper::finish() {
    saves_.finish(keptInFile());
    keepUnsaved(true);
}

std::string LedgerKeeper::keptInFile() const {
    std::lock_guard lock(journalFile_->mutex);
    return journalFile_->keptIn;
}

void LedgerKeeper::noteTitle(const std::optional<std::string>& title, const std::string& fileName) {
    note(ledger_edits::title(fileName, title));
}

void LedgerKeeper::noteSent(const std::vector<std::string>& fileNames,
                            const std::optional<std::string>& device,
                            const std::optional<std::string>& deviceType, Date at) {
    for (const auto& name : fileNames) note(ledger_edits::sent(name, device, deviceType, at));
}

void LedgerKeeper::noteRemoval(const std::vector<fs::path>& urls) {
    for (const auto& url : urls) note(ledger_edits::deleted(url), true);
}

void LedgerKeeper::note(ledger_edits::Record record, bool awaitsFile) {
    // Edits that waited for the ledger were kept when they were asked.
    if (!journal_ || replaying_) return;
    unsaved_.push_back({std::move(record), kNotSaved, awaitsFile});
    publish();
    keepSoon();
}

// A run killed while a save is under way (a large ledger, a slow disk) keeps what the user did
// meanwhile: the save holds none of it, and the journal is written only when a save fails or at
// the end. Edits that a quick save holds soon never reach the journal. One made while a save is
// under way is kept once its own save is asked (assignSaves()), so that the journal goes when
// that save is on disk.
void LedgerKeeper::keepSoon() {
    if (saves_.asked() > saves_.written()) keepAtOnce_ = true;
    if (keepLater_) return;
    keepLater_ = life_.postAfter(mainThread_, kKeepUnsavedAfter, [this] {
        keepLater_.reset();
        prune();
        if (!unsaved_.empty()) keepNow();
    });
}

void LedgerKeeper::keepNow() {
    {
        std::lock_guard lock(journalFile_->mutex);
        if (std::exchange(journalFile_->keepQueued, true)) return;
    }
    if (!journalWrites_) journalWrites_ = std::make_unique<platform::SerialQueue>("bv-ledger-kept");
    // As the edits are when it runs: a save written meanwhile leaves the journal out.
    journalWrites_->async([journal = journal_, kept = journalFile_] {
        std::lock_guard lock(kept->mutex);
        kept->keepQueued = false;
        (void)kept->keepLocked(*journal);
    });
}

void LedgerKeeper::assignSaves() {
    if (!journal_ || !loaded_) return;
    for (Unsaved& edit : unsaved_)
        if (edit.savedBy == kNotSaved && !edit.awaitsFile) edit.savedBy = saves_.asked();
    publish();
    if (std::exchange(keepAtOnce_, false)) keepNow();
}

void LedgerKeeper::prune() {
    const uint64_t written = saves_.written();
    std::erase_if(unsaved_, [written](const Unsaved& edit) { return edit.savedBy <= written; });
}

void LedgerKeeper::publish() {
    prune();
    std::vector<std::pair<uint64_t, ledger_edits::Record>> unsaved;
    unsaved.reserve(unsaved_.size());
    for (const Unsaved& edit : unsaved_) unsaved.emplace_back(edit.savedBy, edit.record);
    bool spent = false;
    {
        std::lock_guard lock(journalFile_->mutex);
        journalFile_->unsaved = std::move(unsaved);
        // A save may have reached the disk before its edits were published as held by it: the
        // journal it left then goes now.
        spent = journalFile_->onDisk && journalFile_->coveredBy(journalFile_->written);
    }
    if (spent && journal_) keepNow();
}

bool LedgerKeeper::JournalFile::coveredBy(uint64_t generation) const {
    return std::all_of(unsaved.begin(), unsaved.end(),
                       [generation](const auto& edit) { return edit.first <= generation; });
}

std::optional<std::string> LedgerKeeper::JournalFile::keepLocked(platform::EditJournal& journal) {
    std::vector<ledger_edits::Record> records;
    RecordingLedger scratch;
    ledger_edits::Carried counts;
    for (const auto& [savedBy, record] : unsaved) {
        if (savedBy <= written) continue;
        records.push_back(record);
        ledger_edits::apply(record, scratch, counts);
    }
    if (records.empty()) {
        if (onDisk && !journal.remove()) onDisk = false;
        return std::nullopt;
    }
    const std::string what = std::to_string(records.size()) +
                             (records.size() == 1 ? " change" : " changes") +
                             " to your recordings: " + ledger_edits::describe(counts);
    platform::EditJournal::Written kept = journal.write(records, what);
    if (kept.markerLeft) onDisk = true;  // the next save that succeeds takes it away
    if (kept.file.empty()) {
        storeLog().warning("%s could not be kept for the next start: %s", what.c_str(),
                           kept.error.message().c_str());
        return what + " (no room to keep them: " + kept.error.message() + ")";
    }
    keptIn = kept.file.string();
    onDisk = true;
    return std::nullopt;
}

// Applied to the ledger as read, before anything of this run; kept as edits of this run until
// a save of them is on disk, and their journal with them.
void LedgerKeeper::applyCarried(platform::EditJournal::Found found) {
    for (auto& record : found.records) {
        if (!ledger_->edit().apply(record, carried_)) continue;
        const bool awaitsFile = ledger_edits::deletedFile(record).has_value();
        unsaved_.push_back({std::move(record), kNotSaved, awaitsFile});
    }
    carriedWritten_ = platform::EditJournal::writtenText(found);
    carriedFrom_ = std::move(found.files);
    lost_ = std::move(found.lost);
    journalsSetAside_ = std::move(found.setAside);
    if (carried_.total() > 0)
        storeLog().info("Applied %zu changes kept when the last run ended", carried_.total());
    publish();
    std::lock_guard lock(journalFile_->mutex);
    journalFile_->onDisk = !carriedFrom_.empty() || !lost_.empty();
}

std::optional<std::string> LedgerKeeper::carriedOverNotice() const {
    if (carriedFits_ || carried_.total() == 0 || carriedFrom_.empty())
        return ledger_edits::notice(carried_, carriedFrom_, lost_, journalsSetAside_,
                                    carriedWritten_);
    // They apply in this run, but no save can keep them: the user learns why, and what helps.
    std::string out =
        "Changes to your recordings that the app could not save " + carriedWritten_ +
        " were kept in " + carriedFrom_.front().string() + " (" + ledger_edits::describe(carried_) +
        "), but they cannot be saved: with them the delivery ledger would grow larger than this "
        "app can read back. They apply until you quit and stay kept there; removing recordings "
        "makes room for them.";
    if (auto rest =
            ledger_edits::notice({}, carriedFrom_, lost_, journalsSetAside_, carriedWritten_))
        out += " " + *rest;
    return out;
}

// At the end of a run the window's thread is the end's: it may wait for the disk here.
bool LedgerKeeper::keepUnsaved(bool last) {
    if (!journal_) return false;
    publish();
    std::optional<std::string> lost;
    {
        std::lock_guard lock(journalFile_->mutex);
        lost = journalFile_->keepLocked(*journal_);
    }
    if (!lost) return true;
    // Named once, however often the end asks.
    if (last && !std::exchange(lossNamed_, true)) platform::EndOfRun::unwritten(*lost);
    return false;
}

// Lengths are dear to measure and cheap to store: they are saved as they come, though not more
// often than every few seconds, as the ledger is one document rewritten whole.
void LedgerKeeper::saveNowAndThen(bool more) {
    if (!dirty_) return;
    const auto now = mainThread_.now();
    if (!more || !lastSave_ || now - *lastSave_ >= kSaveInterval) {
        save();
        return;
    }
    if (saveLater_) return;
    // Measuring may stall on one long recording: what came before is saved meanwhile.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*lastSave_ + kSaveInterval - now);
    saveLater_ = life_.postAfter(mainThread_, wait, [this] {
        saveLater_.reset();
        if (dirty_) save();
    });
}

}  // namespace bv
