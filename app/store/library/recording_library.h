#pragma once

#include "app/store/container/recording_container.h"
#include "app/store/container/recording_container_error.h"
#include "app/store/ledger/ledger_keeper.h"
#include "app/store/ledger/recording_ledger.h"
#include "app/store/library/library_scan.h"
#include "app/store/library/recording_item.h"
#include "app/store/library/recording_list.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/app_folders.h"
#include "platform/files/file_times.h"
#include "platform/files/settings_store.h"
#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"
#include "platform/threads/task_runner.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bv {

class LibraryFileWork;
class LibrarySealing;
namespace testing {
struct LibraryInside;
}

// The list of finished recordings in the recordings folder, merged with the delivery ledger.
//
// Parts: LedgerKeeper (ledger_keeper.h) holds the ledger and makes every change of it, every
// move of an entry between file names included; LibraryScan (library_scan.h) lists the folder,
// stats it and reads headers; LibraryFileWork (library_file_work.h) runs that, the measuring,
// additions' reads and deletions on workers and hands their results back; RecordingList
// (recording_list.h) is the list the views read and the titles in use; LibrarySealing
// (library_sealing.h) seals what earlier runs left plain; this class makes that list of what a
// scan found and the ledger knows (refresh.cpp, fill.cpp) and keeps the order of edits.
//
// Threads: a main-thread model. Every method, and destruction, on the main thread, which never
// opens or reads a file of the library: the ledger, the headers of sealed recordings and their
// lengths are read on the background runner, a scan's listing and stats, an addition's stats
// and the deletions run there, the sealing pass lists and seals there, and what they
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
    // When the first scan runs: at once, or when the owner first calls refresh() (the
    // application lists the recordings once its window is up).
    enum class FirstScan { now, later };

    // `ledgerURL` absent: applicationSupportFolder() / "transfer-state.json"; when that folder
    // cannot be had, the ledger lives in memory for this run. Starts loading the ledger, then
    // refresh() unless told to wait. Without `background`, file work starts one thread per job
    // and joins them all when the library goes, and the sealing pass keeps to one worker of its
    // own (LibrarySealing). `settings`, when given, is where sealed recordings that cannot be
    // measured are remembered across runs (KnownDamage); without it, for this run only. `keys`
    // opens sealed recordings to measure them and seals plain ones; it outlives the library.
    RecordingLibrary(platform::FolderOperation folder,
                     std::optional<std::filesystem::path> ledgerURL,
                     platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                     platform::AudioProbe& probe = platform::AudioProbe::standard(),
                     platform::BackgroundRunner background = {},
                     FirstScan firstScan = FirstScan::now,
                     platform::SettingsStore* settings = nullptr);
    ~RecordingLibrary();
    RecordingLibrary(const RecordingLibrary&) = delete;
    RecordingLibrary& operator=(const RecordingLibrary&) = delete;

    static constexpr const char* kLedgerFileName = "transfer-state.json";
    // The journal of the application's own ledger: the edits a run could not save.
    static platform::EditJournal standardJournal();
    static constexpr const char* kRecordingPrefix = "combined-call-";

    const std::vector<RecordingItem>& items() const { return list_.items(); }
    platform::Observable& changes() { return changes_; }
    // Those known to be waiting; not those listed before the ledger is in (they may be sent),
    // nor those sealed with a key the keyring lost (they cannot be sent).
    std::vector<RecordingItem> unsentItems() const;
    // The delivery ledger as it stands, and how its file was read: where it is, whether it is in,
    // what was set aside or left out, why it could not be read, what the last run carried over.
    // Every change of it goes through this library.
    const LedgerKeeper& ledgerKeeper() const { return keeper_; }
    // `then` runs on the main thread once the ledger is in (at once when it is already), with
    // what its reading set aside or left out known. Not after the library has gone.
    void whenLedgerLoaded(std::function<void()> then);
    // `tell` gets, on the main thread, what the user reads when a save of the ledger failed:
    // once, until a save succeeds again (the change is kept and written later: LedgerSaves).
    void whenLedgerSaveFails(LedgerSaves::Tell tell) { keeper_.whenSaveFails(std::move(tell)); }
    // The end of a run: what waits for the ledger is made, and the ledger written (a save that
    // failed is tried again), before the rest of the application goes. Once: destruction does
    // it when the owner did not.
    void finishWrites();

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
    bool isListing() const;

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

    // The sealing pass (LibrarySealing), which seals every plain recording of the folder and
    // moves each one's ledger entry to its container: the library owns it and rescans after a
    // pass that changed the folder; SealingRetry asks for passes (at each launch, whenever the
    // keyring may answer again, when a full disk may have room) and reads what they left plain.
    LibrarySealing& sealing() { return *sealing_; }

  private:
    // Tests and benchmarks wait for the ledger's saves and for the measuring to settle.
    friend struct testing::LibraryInside;

    // How many recordings are waiting to be listed, measured or being measured; a listing of the
    // folder on its way counts as one.
    size_t pendingMeasurements() const;

    // What a worker found in the folder for a scan (LibraryScan).
    using Listing = LibraryScan::Listing;
    // What a sealed file's header gave, kept while the file's size, times and inode stay the same,
    // so a rescan of a large library costs one stat per recording.
    using HeaderSeen = LibraryScan::HeaderSeen;
    // The scan whose headers are still being read in the background.
    struct ScanInProgress {
        uint64_t number = 0;
        std::unordered_set<std::string> pending;          // paths of sealed files
        std::unordered_map<std::string, size_t> listing;  // file name -> place in the listing
        std::unordered_map<std::string, std::filesystem::path> plainByName;
        bool listed = false;  // the folder could be listed
    };

    std::unordered_map<std::string, HeaderSeen> readHeaders(
        const std::vector<std::filesystem::path>& unknown);
    void listInBackground(std::vector<std::filesystem::path> unread,
                          std::vector<RecordingItem>& listed,
                          const std::vector<std::string>& names);
    void takeHeaders(std::vector<LibraryScan::Header> reads);
    bool add(const std::filesystem::path& url, const std::string& defaultTitle,
             const std::function<std::optional<RecordingItem>()>& make);
    void finishScan();
    void sortItems();
    void measured(const std::vector<std::filesystem::path>& urls);
    bool applyMeasured(RecordingItem& item);
    bool toMeasure(RecordingItem& item);
    void ledgerArrived();
    void giveDefaultTitles(std::vector<RecordingItem>& items, bool& ledgerChanged);
    RecordingItem withLedgerInfo(RecordingItem item) const;
    std::optional<RecordingItem> itemFor(const std::filesystem::path& url, bool inFolder,
                                         const std::optional<platform::FileStatus>& status,
                                         const LibraryScan::Header* header);
    void updateItems(const std::set<std::string>& fileNames);
    void retireReplacedPlain(const std::filesystem::path& sealedURL, const std::string& plainName,
                             bool plainPresent);
    bool joinCutSeals(const std::function<std::unordered_set<std::string>()>& folderNames);
    void markSentAt(const std::vector<std::filesystem::path>& urls,
                    const std::optional<std::string>& device,
                    const std::optional<std::string>& deviceType, bool deleteAfterSend,
                    Date sentAt);
    void removeFiles(const std::vector<std::filesystem::path>& urls);
    void removed(const std::set<std::filesystem::path>& gone);
    void scanListed(Listing listing);
    void startScan();
    void publishNothing();
    bool joinCutSealsAmong(const std::vector<std::string>& names);
    void publish(std::vector<RecordingItem> items, bool ledgerChanged);

    platform::FolderOperation folder_;
    platform::Scheduler& mainThread_;
    RecordingKeyProvider& keys_;
    // The recordings the key's record keeps as sealed with a lost key, as of the last scan: their
    // rows say so without their being opened.
    std::shared_ptr<const std::unordered_set<std::string>> lostKeyNames_;
    platform::Lifetime life_;
    uint64_t lostKeyWatch_ = 0;
    // Every entry of the ledger and every change of one, its reading and its saves.
    LedgerKeeper keeper_;
    // The names in the folder of a scan that ended before the ledger was in, for the entries it
    // joins then.
    std::unordered_set<std::string> namesBeforeLedger_;
    bool closing_ = false;                                 // the end's writes began
    RecordingList list_;                                   // what the views read
    std::unordered_map<std::string, HeaderSeen> headers_;  // by path; files of the last scan
    bool scanned_ = false;
    ScanInProgress scan_;
    platform::Observable changes_;
    // The sealing pass; after the keeper, which its moves go through.
    std::unique_ptr<LibrarySealing> sealing_;
    // Last, so the jobs on its workers (the ledger read too) end before anything they use goes.
    std::unique_ptr<LibraryFileWork> files_;
};

}  // namespace bv
