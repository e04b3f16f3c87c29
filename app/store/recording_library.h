#pragma once

#include "app/store/known_damage.h"
#include "app/store/ledger_keeper.h"
#include "app/store/library_scan.h"
#include "app/store/recording_container.h"
#include "app/store/recording_container_error.h"
#include "app/store/recording_item.h"
#include "app/store/recording_ledger.h"
#include "app/store/recording_list.h"
#include "platform/app_folders.h"
#include "platform/audio_probe.h"
#include "platform/file_times.h"
#include "platform/observable.h"
#include "platform/save_queue.h"
#include "platform/scheduler.h"
#include "platform/settings_store.h"
#include "platform/task_runner.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bv {

// The list of finished recordings in the recordings folder, merged with the delivery ledger.
//
// Parts: LedgerKeeper (ledger_keeper.h) holds the ledger and makes every change of it, every
// move of an entry between file names included; LibraryScan (library_scan.h) lists the folder,
// stats it and reads headers on workers; RecordingList (recording_list.h) is the list the views
// read and the titles in use; this class makes that list of what a scan found and the ledger
// knows (scan.cpp, fill.cpp), measures, and seals what earlier runs left plain (protect.cpp).
//
// Threads: a main-thread model. Every method, and destruction, on the main thread, which never
// opens or reads a file of the library: the ledger, the headers of sealed recordings and their
// lengths are read on the background runner, a scan's listing and stats, an addition's stats
// and the deletions run there, protectLegacyRecordings() lists and seals there, and what they
// give comes back through the scheduler (a result already in when its work is handed over, as
// with a runner that runs each job at once, is taken at once). The folder operation is called
// on workers too. The library may be destroyed meanwhile (late results are dropped;
// destruction stops the workers after the file at hand).
// Until the ledger is in, the library is listing (isListing()): the folder is listed meanwhile,
// each recording with its delivery status `unknown`, the title of an untitled recording and no
// stored length (a sealed one is not measured yet), and filled in place once the ledger is in
// (default titles given, left-behind entries joined, then). What is asked of it that changes the
// ledger (adding, renaming, sending, deleting, the entries sealing moves) waits for the ledger
// and then runs in the order asked; nothing is saved before it is in.
// Observation: changes() notifies after every change of items(), even when nothing differs.
// The ledger is saved on a thread of its own (the newest state wins, one save at a time, each
// durable); destruction waits for the last one.
// Errors: nothing is reported to the caller; a recording that cannot be read is listed with
// its `damage`.
class RecordingLibrary {
  public:
    using FolderOperation = std::function<platform::FolderResult()>;
    using BackgroundRunner = std::function<void(std::function<void()>)>;
    // When the first scan runs: at once, or when the owner first calls refresh() (the
    // application lists the recordings once its window is up).
    enum class FirstScan { now, later };

    // `ledgerURL` absent: applicationSupportFolder() / "transfer-state.json"; when that folder
    // cannot be had, the ledger lives in memory for this run. Starts loading the ledger, then
    // refresh() unless told to wait. The default runner starts one thread per job and joins them
    // all when the library goes. `settings`, when given, is where sealed recordings that cannot be
    // measured are remembered across runs (KnownDamage); without it, for this run only. `keys`
    // opens sealed recordings to measure them and seals plain ones; it outlives the library.
    RecordingLibrary(FolderOperation folder, std::optional<std::filesystem::path> ledgerURL,
                     platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                     platform::AudioProbe& probe = platform::AudioProbe::standard(),
                     BackgroundRunner background = {}, FirstScan firstScan = FirstScan::now,
                     platform::SettingsStore* settings = nullptr);
    ~RecordingLibrary();
    RecordingLibrary(const RecordingLibrary&) = delete;
    RecordingLibrary& operator=(const RecordingLibrary&) = delete;

    static constexpr const char* kLedgerFileName = "transfer-state.json";
    static constexpr const char* kRecordingPrefix = "combined-call-";

    const std::vector<RecordingItem>& items() const { return list_.items(); }
    platform::Observable& changes() { return changes_; }
    // Those known to be waiting; not those listed before the ledger is in (they may be sent).
    std::vector<RecordingItem> unsentItems() const;
    bool isProtecting() const { return isProtecting_; }
    const RecordingLedger& ledger() const { return keeper_.ledger(); }
    std::optional<std::filesystem::path> ledgerURL() const;
    // Where this run kept a ledger it could not read (damaged, or too large), once it has.
    std::optional<std::filesystem::path> ledgerSetAside() const;
    // Whether the ledger has been read; `then` runs on the main thread once it is (at once when
    // it is already), with ledgerSetAside() and ledgerEntriesLeftOut() known. Not after the
    // library has gone.
    bool isLedgerLoaded() const { return keeper_.isLoaded(); }
    void whenLedgerLoaded(std::function<void()> then);
    // Returns once the ledger on disk holds the state of the last save asked for (the end of a
    // run waits so; a test may too). Destruction also waits (a bounded time) for a ledger still
    // being read when changes wait for it, and saves them.
    void waitForLedgerSaves() { keeper_.flush(); }
    // `tell` gets, on the main thread, what the user reads when a save of the ledger failed:
    // once, until a save succeeds again (the change is kept and written later: LedgerSaves).
    void whenLedgerSaveFails(LedgerSaves::Tell tell) { keeper_.whenSaveFails(std::move(tell)); }
    // The end of a run: what waits for the ledger is made, and the ledger written (a save that
    // failed is tried again), before the rest of the application goes. Destruction does it too.
    void finishWrites();
    // How many of its entries could not be read in full when the rest could (0: all, or none).
    size_t ledgerEntriesLeftOut() const;
    // Why the ledger, which exists, could not be read at all (it is then never written over
    // during this run); nothing when it could, or is missing.
    std::optional<std::error_code> ledgerReadError() const { return keeper_.readError(); }
    // Once the ledger is in: what the user is told of the changes the last run could not save
    // and this start applied (or could not, as they were not kept). Nothing when there were none.
    std::optional<std::string> ledgerCarriedOverNotice() const {
        return keeper_.carriedOverNotice();
    }

    // Rescans the folder and replaces items(). Headers of sealed files not seen before are read
    // in the background, and their items join the list in batches as they come in, titled by
    // their date, while isListing() holds; unique default titles are settled once every header
    // and the ledger are in (a scan does not wait for the ledger: see the class). Lengths not known
    // yet (new plain files, sealed files without a stored length) are measured in the background:
    // such items are listed without a duration, and filled in as the measurements come back; stored
    // lengths are saved as they come, at most every kLedgerSaveInterval, so a run cut short keeps
    // what it measured. Gives untitled recordings unique default titles; saves the ledger when it
    // changed. Ledger entries of recordings that are not in the folder stay: the folder may be
    // unmounted or covered, and the files may come back.
    void refresh();
    // Whether a scan has been asked for since creation.
    bool hasScanned() const { return scanned_; }
    // Whether items() may still be incomplete: before the first scan, while the ledger is read,
    // and while a scan reads headers in the background.
    bool isListing() const {
        return !scanned_ || !keeper_.isLoaded() || listing_ || !scan_.pending.empty();
    }
    // How many recordings are waiting to be listed, measured or being measured; a listing of the
    // folder on its way counts as one.
    size_t pendingMeasurements() const {
        return queued_.size() + scan_.pending.size() + (listing_ ? 1 : 0);
    }

    static constexpr std::chrono::seconds kLedgerSaveInterval = LedgerKeeper::kSaveInterval;
    // How long destruction waits for a ledger still being read when changes wait for it, outside
    // the end of a run; at the end, what is left of its budget (EndOfRun).
    static constexpr std::chrono::seconds kLedgerWaitAtEnd{2};

    // Lists one new recording without scanning the folder: gives it its default title
    // (application name or "Recording", start time), unique among the other titles, saves, and
    // inserts it by date (its length is measured in the background). A sealed recording whose
    // plain original is gone takes that file's place: its listing goes, and its ledger entry
    // moves here when it holds a title the user gave or a delivery, and goes otherwise. A recording
    // already listed keeps its place and gets the new default title. Nothing is listed for a file
    // that is not a library member of the recordings folder or does not exist. A sealed
    // recording's header is read in the background: all this happens when it comes back, in the
    // order recordings were added, and then `done` (when given) is called on the main thread
    // with whether the file is listed.
    void addRecording(const std::filesystem::path& url, const std::optional<std::string>& app,
                      Date startedAt, std::function<void(bool listed)> done = {});
    // Trimmed title; an empty one clears it (the default title shows again). Saves.
    void rename(const std::filesystem::path& url, const std::string& title);
    // Records a delivery now; saves; optionally deletes the files, dropping the ledger entry of
    // each one deleted (a file that cannot be deleted keeps its entry and stays listed).
    void markSent(const std::vector<std::filesystem::path>& urls,
                  const std::optional<std::string>& device,
                  const std::optional<std::string>& deviceType, bool deleteAfterSend);
    // Deletes the files and drops their ledger entries (also for a file that was already gone);
    // a file that cannot be deleted keeps its entry and stays listed.
    void remove(const std::vector<std::filesystem::path>& urls);

    // Seals every plain recording of the folder (hidden ones included), one at a time in the
    // background, moving each one's ledger entry to its container; stops at the first that
    // cannot have the key. Calls `done` on the main thread at the end (also when there was
    // nothing to do). Runs at each launch and whenever the keyring may answer again; a call
    // made while a pass runs starts one more pass after it.
    void protectLegacyRecordings(std::function<void()> done = {});
    // What the last pass that ended left plain because the key could not be had: how many
    // recordings, and why. Nothing when it sealed all it found.
    struct WaitingForKey {
        size_t recordings = 0;
        RecordingContainerError error;
    };
    const std::optional<WaitingForKey>& waitingForKey() const { return waitingForKey_; }
    // What the last pass that ended could not seal for any other reason (a full disk, a folder
    // it may not write): how many recordings, the last error, the recordings folder, and its free
    // space right after that failure. Nothing when it sealed all it found.
    struct SealFailure {
        size_t recordings = 0;
        RecordingContainerError error;
        std::filesystem::path folder;
        std::optional<uint64_t> freeAtFailure;
    };
    const std::optional<SealFailure>& sealFailure() const { return sealFailure_; }
    // As protectLegacyRecordings(), when the recordings folder has more free space than right
    // after the last failure of sealFailure() (always when that is not known): how sealing is
    // tried again while a full disk held it back, without writing to a full disk every time.
    // A pass that skips so ends as one that found nothing, leaving sealFailure() as it was.
    void protectWhenSpaceGrows(std::function<void()> done = {});
    // Whether the error of a seal is the disk's lack of room (or of the user's quota).
    static bool isDiskFull(const RecordingContainerError& error);

  private:
    struct Member;
    struct Measurements;
    // What a worker found in the folder for a scan (LibraryScan).
    using Listing = LibraryScan::Listing;
    template <typename T>
    struct Slot {
        std::mutex mutex;
        std::optional<T> value;
    };
    // Files to delete, in the order asked; `gone` once a worker tried.
    struct Removal {
        std::vector<std::filesystem::path> urls;
        std::shared_ptr<Slot<std::set<std::filesystem::path>>> gone;
    };
    // What measuring found for a file of a given size: its length, or why it cannot be read.
    struct Measured {
        uint64_t size = 0;
        std::optional<double> seconds;
        std::optional<std::string> damage;
        bool unreadable = false;
    };
    struct MeasureJob {
        std::filesystem::path url;
        bool sealed = false;
        uint64_t size = 0;
    };
    // What a sealed file's header gave, kept while the file's size, times and inode stay the same,
    // so a rescan of a large library costs one stat per recording.
    using HeaderSeen = LibraryScan::HeaderSeen;
    struct MeasureResult {
        MeasureJob job;
        std::optional<double> seconds;
        std::optional<std::string> damage;
        bool unreadable = false;  // the file could not be read: `damage` says why
        bool retry = false;       // nothing learnt (the key could not be had): try at the next scan
        std::optional<KnownDamage::Found> found;  // damage that stays while the file does
    };
    struct HeaderJob {
        uint64_t scan = 0;
        std::filesystem::path url;
    };
    struct HeaderRead {
        uint64_t scan = 0;
        bool stated = false;  // `seen` may be remembered for the file
        HeaderSeen seen;
    };
    // What a worker found of a file for addRecording(): whether it is where the library lists,
    // its status (none: gone), a sealed file's header, and whether the plain file that header
    // names is still there.
    struct AdditionRead {
        bool inFolder = false;
        std::optional<platform::FileStatus> status;
        std::optional<HeaderRead> header;
        bool originalPresent = false;
    };
    struct Addition {
        std::filesystem::path url;
        std::optional<std::string> app;
        Date startedAt;
        std::function<void(bool)> done;
        std::shared_ptr<Slot<AdditionRead>> read;  // handed over by a worker
    };
    // A seal under way in protectLegacyRecordings(), its result handed over under the lock.
    struct SealSlot {
        std::filesystem::path plain;
        std::mutex mutex;
        bool folderFound = false;  // the pass's first job: the folder could be had
        bool started = false;      // a worker seals
        bool skipped = false;      // no more free space than at the last failure: not sealed
        std::optional<uint64_t> freeAfter;  // the folder's free space after a failed seal
        std::condition_variable arrived;
        std::optional<ContainerResult<RecordingContainer::Sealed>> sealed;
    };
    // The scan whose headers are still being read in the background.
    struct ScanInProgress {
        uint64_t number = 0;
        std::unordered_set<std::string> pending;          // paths of sealed files
        std::unordered_map<std::string, size_t> listing;  // file name -> place in the listing
        std::unordered_map<std::string, std::filesystem::path> plainByName;
        bool listed = false;  // the folder could be listed
    };

    static HeaderRead readHeader(const HeaderJob& job);
    std::unordered_map<std::string, HeaderSeen> readHeaders(
        const std::vector<Member>& members, const std::vector<const HeaderSeen*>& known);
    void listInBackground(std::vector<std::filesystem::path> unread,
                          std::vector<RecordingItem>& listed,
                          const std::vector<std::string>& names);
    void takeHeaders(std::vector<HeaderRead> reads);
    std::vector<HeaderRead> takeReadHeaders();
    void finishAdditions();
    static AdditionRead readAddition(const std::filesystem::path& url,
                                     const FolderOperation& folder);
    bool add(const Addition& addition, const AdditionRead& read);
    void finishScan();
    void sortItems();
    void measured(std::vector<MeasureResult> results);
    bool applyMeasured(RecordingItem& item);
    bool toMeasure(RecordingItem& item);
    static MeasureJob measureJob(const RecordingItem& item);
    void ledgerArrived();
    void giveDefaultTitles(std::vector<RecordingItem>& items, bool& ledgerChanged);
    RecordingItem withLedgerInfo(RecordingItem item) const;
    std::optional<RecordingItem> itemFor(const std::filesystem::path& url,
                                         const AdditionRead& read);
    void updateItems(const std::set<std::string>& fileNames);
    void retireReplacedPlain(const std::filesystem::path& sealedURL, const std::string& plainName,
                             bool plainPresent);
    bool joinLeftBehind(const std::function<bool(const std::string&)>& present);
    void markSentAt(const std::vector<std::filesystem::path>& urls,
                    const std::optional<std::string>& device,
                    const std::optional<std::string>& deviceType, bool deleteAfterSend,
                    Date sentAt);
    void removeFiles(const std::vector<std::filesystem::path>& urls);
    void finishRemovals();
    void removed(const std::set<std::filesystem::path>& gone);
    static std::set<std::filesystem::path> unlinkAll(
        const std::vector<std::filesystem::path>& urls);
    void takeListing();
    void scanListed(Listing listing);
    void startScan();
    void publishNothing();
    void matchKnownHeaders(const Listing& listing, std::vector<Member>& members,
                           std::vector<const HeaderSeen*>& known);
    std::vector<RecordingItem> itemsByDate(const std::vector<Member>& members,
                                           const std::vector<const HeaderSeen*>& known,
                                           std::unordered_map<std::string, HeaderSeen>& readNow,
                                           std::vector<std::filesystem::path>& unread);
    bool joinLeftBehindIn(const std::vector<std::string>& names);
    void publish(std::vector<RecordingItem> items, bool ledgerChanged);
    void measure(std::vector<MeasureJob> jobs, std::vector<HeaderJob> headers = {});
    static MeasureResult measureOne(const MeasureJob& job, platform::AudioProbe& probe,
                                    RecordingKeyProvider& keys,
                                    const std::function<bool()>& cancelled);
    static MeasureResult measureAndRemember(const MeasureJob& job, Measurements& shared,
                                            platform::AudioProbe& probe,
                                            RecordingKeyProvider& keys);
    static void work(std::shared_ptr<Measurements> shared, platform::AudioProbe& probe,
                     RecordingKeyProvider& keys, platform::Scheduler& mainThread,
                     std::function<void()> take);
    void takeMeasurements();
    void dropHeaderJobs();
    void protectNext(std::shared_ptr<std::vector<std::filesystem::path>> queue, size_t index,
                     std::function<void()> done,
                     std::optional<uint64_t> onlyAboveFree = std::nullopt);
    static std::optional<std::vector<std::filesystem::path>> plainRecordings(
        const FolderOperation& folder);
    void finishProtecting(std::function<void()> done, bool sealedAny = true);
    void takeSealBeforeClosing(std::chrono::milliseconds wait);

    FolderOperation folder_;
    platform::Scheduler& mainThread_;
    platform::AudioProbe& probe_;
    RecordingKeyProvider& keys_;
    BackgroundRunner background_;
    // Every entry of the ledger and every change of one, its reading and its saves.
    LedgerKeeper keeper_;
    // The names in the folder of a scan that ended before the ledger was in, for the entries it
    // joins then.
    std::unordered_set<std::string> namesBeforeLedger_;
    std::deque<Addition> additions_;          // addRecording(), in the order asked
    std::deque<Removal> removals_;            // remove() and sends that delete, in the order asked
    std::shared_ptr<Slot<Listing>> listing_;  // the folder being listed for a scan
    bool closing_ = false;                    // in the destructor
    RecordingList list_;                      // what the views read
    std::map<std::filesystem::path, Measured> measured_;   // plain lengths; damage of any file
    std::unordered_map<std::string, HeaderSeen> headers_;  // by path; files of the last scan
    std::set<std::filesystem::path> queued_;               // being measured
    std::shared_ptr<Measurements> measurements_;
    std::shared_ptr<KnownDamage> knownDamage_;  // shared with the measuring workers
    bool scanned_ = false;
    ScanInProgress scan_;
    bool isProtecting_ = false;
    bool joinWaited_ = false;            // a scan left entries behind unjoined while a pass ran
    std::shared_ptr<SealSlot> sealing_;  // the seal on a worker, until its result is taken
    std::vector<std::function<void()>> protectAgain_;                 // calls made during a pass
    std::optional<WaitingForKey> waitingForKey_, passWaitingForKey_;  // last pass; this one
    std::optional<SealFailure> sealFailure_, passSealFailure_;        // last pass; this one
    platform::Observable changes_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // late background results check it
    // Last, so its jobs (sealing) end before anything they use goes.
    platform::TaskRunner runner_;
};

}  // namespace bv
