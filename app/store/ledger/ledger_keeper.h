#pragma once

#include "app/store/ledger/ledger_edits.h"
#include "app/store/ledger/ledger_file.h"
#include "app/store/ledger/ledger_saves.h"
#include "app/store/ledger/live_ledger.h"
#include "app/store/ledger/recording_ledger.h"
#include "platform/files/app_folders.h"
#include "platform/files/edit_journal.h"
#include "platform/files/save_queue.h"
#include "platform/threads/handoff.h"
#include "platform/threads/scheduler.h"
#include "platform/threads/serial_queue.h"
#include "platform/threads/task_runner.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bv {

// The delivery ledger of the recording library, and the one place its entries change: it reads
// the ledger on a worker, holds the entries, takes every edit in the order asked (those asked
// before the ledger is in wait for it), and owns every move of an entry from one file name to
// another (a seal's result, a sealed recording taking its plain file's place, the join at start
// of entries whose file a cut seal left behind). It saves through a SaveQueue, never an empty
// ledger over one still being read.
//
// The user's edits not on disk yet (titles, deliveries, deletions, moves) are also kept as
// records: when one is given, they go to an EditJournal as soon as a save of them fails (and
// again with each later edit whose save fails, and at the end of a run), so that a run killed
// after the user was told of the failure does not lose them. The next start takes only records
// naming recordings of the library (ledger_edits::accepted(); a journal with any other is set
// aside and told), applies them to the ledger it read, saves, and only then removes the journal;
// what was carried over, or could not be kept, is told once (carriedOverNotice()).
//
// Threads: the main thread, for every method and destruction; the ledger is read on the
// background runner and comes back through the scheduler (at once when the runner ran the read
// at once). The journal is read with the ledger, written on the saves' thread when a save fails
// and at the end of a run, and removed on the saves' thread.
class LedgerKeeper {
  public:
    // `ledgerURL` absent: applicationSupportFolder() / `fileName`; when that folder cannot be
    // had, the ledger lives in memory for this run.
    // `journal`: where the edits a run could not save are kept for the next start; none keeps
    // nothing beyond the run. `recordingsFolder`: the library's folder, the only one whose
    // recordings a kept deletion may name (asked on the worker that reads the journal).
    // `maxBytes`: the largest ledger read (kMaxLedgerFileBytes but in tests).
    LedgerKeeper(std::optional<std::filesystem::path> ledgerURL, const char* fileName,
                 platform::Scheduler& mainThread,
                 std::shared_ptr<platform::EditJournal> journal = nullptr,
                 platform::FolderOperation recordingsFolder = {},
                 uint64_t maxBytes = kMaxLedgerFileBytes);
    // Starts reading the ledger on `background`. Once, first.
    void load(const platform::BackgroundRunner& background);
    ~LedgerKeeper();
    LedgerKeeper(const LedgerKeeper&) = delete;
    LedgerKeeper& operator=(const LedgerKeeper&) = delete;

    // Empty until the ledger is in.
    const RecordingLedger& ledger() const { return ledger_->value(); }
    const RecordingLedger::Entry* entry(const std::string& fileName) const;
    bool isLoaded() const { return loaded_; }
    std::optional<std::filesystem::path> url() const;
    // Where this run kept a ledger it could not read (damaged, or too large), once it has.
    std::optional<std::filesystem::path> setAside() const;
    // How many of its entries could not be read in full when the rest could (0: all, or none).
    size_t entriesLeftOut() const;
    // Why a ledger that exists could not be read at all (it is then never written over during
    // this run); nothing when it could, or is missing.
    std::optional<std::error_code> readError() const;

    // False when the ledger is in; else keeps `edit` to run once it is, in the order asked, and
    // returns true. `counts`: the edit changes what the user made (a scan does not), so the end
    // of a run waits for the ledger to make it.
    bool deferredUntilLoaded(std::function<void()> edit, bool counts = true);
    // `then` runs once the ledger is in (at once when it is), after the edits that waited.
    void whenLoaded(std::function<void()> then);
    // At the end of a run: waits up to `wait` (at most what is left of the run's budget,
    // EndOfRun) for a ledger still being read when edits wait for it, and makes them; false when
    // it did not come: they are kept in the journal for the next start where it can be written,
    // else lost; either way said so and named to EndOfRun.
    bool finishEditsBeforeClosing(std::chrono::milliseconds wait);

    // Edits. Each asked before the ledger is in waits for it (deferredUntilLoaded), in order.
    // setTitle, markSent and erase, which the user asked for, save at once; the others are saved
    // by the caller's save().
    void setTitle(const std::optional<std::string>& title, const std::string& fileName);
    void markSent(const std::vector<std::string>& fileNames,
                  const std::optional<std::string>& device,
                  const std::optional<std::string>& deviceType, Date at);
    void erase(const std::vector<std::string>& fileNames);
    void setDefaultTitle(const std::string& title, const std::string& fileName);
    // A measured length: saved now and then (saveNowAndThen()).
    void setDuration(double seconds, const std::string& fileName);

    // Moves of an entry between file names.
    // A plain recording was sealed into `sealedName`: its entry moves there, unless the
    // container was already in place and has an entry of its own, which then keeps its own and
    // takes what the user gave the plain one (a title where it has none, deliveries). Saves.
    void moveSealed(const std::string& plainName, const std::string& sealedName,
                    bool alreadySealed);
    // A sealed recording took the place of the plain file `plainName`, which is gone: the plain
    // file's entry joins it where it holds something of the user's (a title they gave, where the
    // sealed one has none; deliveries), and goes otherwise.
    void retirePlain(const std::string& plainName, const std::string& sealedName);
    // At start, once the folder is known: every plain entry whose file is gone joins the sealed
    // recording that came from it (`sealedByOriginal`: original file name -> sealed file name,
    // from the containers' headers), keeping its title (unless the user titled the sealed one),
    // deliveries and length; a plain entry whose file is gone, that has no successor and holds
    // nothing of the user's goes after that (when `mayDrop`), never before; one that holds a
    // title or a delivery stays, as the folder may be out of sight for a while. `folderNames`:
    // the file names in the folder, asked at most once. Returns how many entries moved or went;
    // 0 before the ledger is in. When the ledger holds too many plain entries to look through
    // here (LiveLedger::plainNames()), a worker looks through them all: 0 then, and `later` gets
    // how many moved or went, on this thread, once they did (not when a later join was asked
    // first). Many that go are dropped by that worker (LiveLedger::sweep()), never one by one
    // on this thread; what this thread's edits touched meanwhile stays as they left it.
    size_t joinLeftBehind(std::unordered_map<std::string, std::string> sealedByOriginal,
                          const std::function<std::unordered_set<std::string>()>& folderNames,
                          bool mayDrop, std::function<void(size_t changed)> later = {});

    // Edits the caller holds back until the ledger is in (its own deferredUntilLoaded()): kept
    // as records from the moment they are asked, so that a run cut before the ledger came does
    // not lose them. The edits above keep their own.
    void noteTitle(const std::optional<std::string>& title, const std::string& fileName);
    void noteSent(const std::vector<std::string>& fileNames,
                  const std::optional<std::string>& device,
                  const std::optional<std::string>& deviceType, Date at);
    // The user deleted these recordings: kept until their files are gone and erase() of their
    // entries is saved; a next start deletes the files again (whenCarriedRemovals()).
    void noteRemoval(const std::vector<std::filesystem::path>& urls);
    // Gets the recording files whose deletion an earlier run could not finish, once the ledger
    // is in.
    void whenCarriedRemovals(std::function<void(const std::vector<std::filesystem::path>&)> then) {
        carriedRemovals_ = std::move(then);
    }
    // Once the ledger is in: what the user is told of the edits carried over from the last run,
    // or of those it could not keep. Nothing when there were none.
    std::optional<std::string> carriedOverNotice() const;
    // At the end of a run: the edits not on disk are kept in the journal (or, when all are, it
    // is removed). `last`: the run writes nothing more, so edits that could not be kept at all
    // are named to EndOfRun. False when edits are left that could not be kept.
    bool keepUnsaved(bool last);

    // Saves the ledger as it is now (never before it is in).
    void save();
    // Saves what setDuration() left unsaved, at most every kSaveInterval while `more` lengths
    // are on the way, at once otherwise.
    void saveNowAndThen(bool more);
    bool dirty() const { return dirty_; }
    // Returns once the ledger on disk holds the state of the last save asked for.
    void flush() { saves_.flush(); }
    // The end of a run: a save that failed is tried once more and waited for (LedgerSaves);
    // what is still not on disk is kept in the journal.
    void finish();
    void whenSaveFails(LedgerSaves::Tell tell) { saves_.whenSaveFails(std::move(tell)); }

    static constexpr std::chrono::seconds kSaveInterval{2};
    // The most entries of files that are gone a worker hands back by name to drop here; more
    // are dropped on the worker (LiveLedger::sweep()).
    static constexpr size_t kFewDropped = LiveLedger::kFewPlainNames;
    // How long an edit the user made may wait for a save before it is kept in the journal too.
    static constexpr std::chrono::milliseconds kKeepUnsavedAfter{250};

  private:
    // What the worker read: the ledger, and the changes the last run kept.
    struct Loaded {
        std::shared_ptr<LiveLedger> ledger;
        std::optional<platform::EditJournal::Found> journal;
        // Whether the ledger with the journal's edits can be saved (its text within the largest
        // read): found before they are told as applied.
        bool carriedFits = true;
    };
    // An edit kept as a record until the save that holds it is on disk.
    static constexpr uint64_t kNotSaved = UINT64_MAX;
    struct Unsaved {
        ledger_edits::Record record;
        uint64_t savedBy = kNotSaved;  // the save that holds it
        bool awaitsFile = false;       // a deletion whose file is not gone yet
    };
    // The journal file, shared with the saves' thread, which writes it when a save fails and
    // removes it once every edit in it is on disk. `unsaved`: the edits not known to be on disk,
    // each with the save that holds it, as the main thread last published them.
    struct JournalFile {
        std::mutex mutex;
        std::vector<std::pair<uint64_t, ledger_edits::Record>> unsaved;
        uint64_t written = 0;     // the newest save on disk
        bool onDisk = false;      // a journal or marker of ours may be there
        bool keepQueued = false;  // a keep() on the journal's thread is on its way
        std::string keptIn;       // where it was last written
        // Writes the edits not on disk (removes the journal when there are none); the words of
        // what could not be kept, or none.
        std::optional<std::string> keepLocked(platform::EditJournal& journal);
        // Every edit published is held by a save at or before `generation`.
        bool coveredBy(uint64_t generation) const;
    };

    void arrive(Loaded loaded);
    size_t join(const std::vector<std::string>& joining,
                const std::unordered_map<std::string, std::string>& sealedByOriginal);
    void applyCarried(platform::EditJournal::Found found);
    void discard(std::map<std::string, RecordingLedger::Entry> entries);
    void note(ledger_edits::Record record, bool awaitsFile = false);
    // The edits not on disk go to the journal on its own thread: while a save is under way (the
    // edit just made is not in it), as soon as the edit's own save is asked; else when they are
    // still not on disk kKeepUnsavedAfter from now (a save that takes long, or a ledger still
    // being read).
    void keepSoon();
    void keepNow();
    // The edits now asked for are held by the save just asked.
    void assignSaves();
    void prune();
    // Hands the edits not on disk (those saved go) to the saves' thread, which keeps them when a
    // save fails.
    void publish();
    std::string keptInFile() const;

    platform::Scheduler& mainThread_;
    std::shared_ptr<LedgerFile> file_;  // shared with the worker that reads it
    platform::Work<Loaded> load_;
    platform::BackgroundRunner background_;
    // What a join finds through a large ledger: the entries that join or go, or those that
    // stay when many go.
    struct LeftBehind {
        std::vector<std::string> joining;
        std::optional<LiveLedger::Swept> swept;
    };
    platform::Work<LeftBehind> join_;
    // Untouched until the ledger is in. Given to the saves as it is, never copied for them: a
    // save reads it on its own thread as it was when the save began (LiveLedger).
    std::shared_ptr<LiveLedger> ledger_ = std::make_shared<LiveLedger>();
    bool loaded_ = false;
    std::vector<std::function<void()>> untilLoaded_;
    size_t editsWaiting_ = 0;  // of those, the ones that count
    std::vector<std::function<void()>> onLoaded_;
    bool dirty_ = false;  // lengths not saved yet
    std::optional<platform::Scheduler::Clock::time_point> lastSave_;
    std::optional<platform::TaskHandle> saveLater_;
    // Each save with the ledger as it was asked, off the main thread, kept until one succeeds;
    // after file_, so the last one is written before the file goes.
    LedgerSaves saves_;
    std::shared_ptr<platform::EditJournal> journal_;
    std::shared_ptr<JournalFile> journalFile_ = std::make_shared<JournalFile>();
    std::vector<Unsaved> unsaved_;
    std::optional<platform::TaskHandle> keepLater_;
    bool keepAtOnce_ = false;  // an edit made while a save was under way waits for its own
    // Writes the journal while the saves' thread is busy with a save; made when first needed.
    std::unique_ptr<platform::SerialQueue> journalWrites_;
    platform::FolderOperation recordingsFolder_;
    bool replaying_ = false;  // edits that waited for the ledger run, kept already
    bool lossNamed_ = false;  // edits that could not be kept, named to EndOfRun
    ledger_edits::Carried carried_;
    bool carriedFits_ = true;
    std::vector<std::filesystem::path> carriedFrom_, journalsSetAside_;
    std::string carriedWritten_;  // when their journal was written, in words
    std::vector<std::string> lost_;
    std::function<void(const std::vector<std::filesystem::path>&)> carriedRemovals_;
    platform::Lifetime life_;
    // The runner is the one load() was given.
    const platform::WorkPlace work_{background_, mainThread_, life_};
};

}  // namespace bv
