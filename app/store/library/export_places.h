#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "app/store/library/temporary_sweep.h"

namespace bv {

// One of the app's own files, and what it is (the refusal tells it as that).
struct AppFile {
    enum class Kind {
        ledger,
        settings,
        journal,
        exportsList,
        replacedKeyRecord,
        instanceLock,
        other,
    };
    std::filesystem::path path;
    Kind kind = Kind::other;
};

// The app's own folders and files, each named by its owner: where an export may not go, what
// the start's sweep goes through, and where exports note the temporaries they name.
struct ExportPlaces {
    // The record of exports under way, in the data folder.
    static constexpr const char* kPendingRecordName = "pending-exports";

    // The app's own folders: an export never lands in or below one of them, where it could take
    // the place of a recording or of what the app keeps about them.
    std::vector<std::filesystem::path> appFolders;
    // The app's folders that hold no recordings (its settings', its journals'): refused alike,
    // told as what they are.
    std::vector<std::filesystem::path> keptFolders;
    // The app's own files wherever they are (the instance's lock and socket, the journals, the
    // settings, the records in the data folder): an export never replaces one, nor a link to one.
    std::vector<AppFile> appFiles;
    // Lists the named temporaries exports are writing (where the destination cannot hold an
    // unnamed one), so that one a crash left is removed at the next start. Empty: not listed.
    std::filesystem::path pendingRecord;
    // Off only to try the named temporaries on a file system that would take an unnamed one.
    bool unnamedTemporaries = true;

    // The app's data and recordings folders, its settings and journals' folders (kept), the
    // files it keeps in them,
    // and the record in the data folder; the caller adds the files it knows of elsewhere.
    // Blocking (it makes the folders when missing): for a worker.
    static ExportPlaces standard();
    // Every folder of the app's (appFolders, then keptFolders): what the start's sweep of
    // temporaries goes through.
    std::vector<std::filesystem::path> allFolders() const;
};

// Why an export of `source` into the open folder `folderFd` (at `folder`) as `name` is refused,
// before anything is written: the name is, or leads through a link to, one of `appFiles` (by
// place, or as the same file: told as what that file is), the folder is, or is below, one of
// `appFolders` or `keptFolders` (by device and inode, so through links and bind mounts too), or
// the name is, or leads through a link to, the source itself or a file in such a folder.
// Nothing when the export may go ahead.
std::optional<std::string> refusedExportTarget(
    const std::filesystem::path& source, int folderFd, const std::filesystem::path& folder,
    const std::string& name, const std::vector<std::filesystem::path>& appFolders,
    const std::vector<AppFile>& appFiles = {},
    const std::vector<std::filesystem::path>& keptFolders = {});

// Each of these reads `record` as the start's sweep does: one that cannot be read as this app
// writes it is set aside whole (".unreadable-<UTC>", logged), never rewritten; a note then starts
// a new record, and where it cannot be set aside nothing is written (a note returns the error).

// Notes `temporary`, the file `id` just made, in `record`; the export removes it (and forgets it)
// once it is done. Durable when this returns. The record stays readable by earlier versions.
[[nodiscard]] std::error_code notePendingExport(const std::filesystem::path& record,
                                                const std::filesystem::path& temporary,
                                                const TemporaryId& id);
void forgetPendingExport(const std::filesystem::path& record,
                         const std::filesystem::path& temporary);

// Notes in `record` that an export is writing `destination`, the file of inode `inode` (its
// temporary, which takes that name once complete), so that the next start can tell one a quit or
// a crash cut short; forgotten once it is there, or was told otherwise. Durable when this
// returns. Earlier versions read the record still, and pass the entry over.
[[nodiscard]] std::error_code noteExportDestination(const std::filesystem::path& record,
                                                    const std::filesystem::path& destination,
                                                    ino_t inode);
void forgetExportDestination(const std::filesystem::path& record,
                             const std::filesystem::path& destination);

// What the start's look at the record did.
struct PendingExportsSweep {
    size_t removed = 0;    // temporaries removed
    size_t untrusted = 0;  // named, but not provably an export's own: left as they are
    // The record could not be read as this app writes it: kept aside here, nothing it names
    // touched.
    std::optional<std::filesystem::path> setAside;
    // Where exports of an earlier run were going when it ended, that were not made.
    std::vector<std::filesystem::path> unmade;
};

// At start: removes each temporary `record` lists that an earlier run's export left, when it is
// provably that export's own (removeKnownTemporary: the same file as when it was made, marked
// where the file system takes the mark, last written before `startedAt`, its lock free), and
// forgets it. Anything else it names is left as it is and forgotten, but for an export of this
// run still writing. A destination an earlier run's export was writing is forgotten too, and
// listed as not made unless the export's file is there. A damaged record is set aside whole.
// Blocking, for a worker.
PendingExportsSweep sweepPendingExports(const std::filesystem::path& record,
                                        std::chrono::system_clock::time_point startedAt);

// What the user is told of the sweep: nothing unless the record was damaged.
std::optional<std::string> pendingExportsNotice(const PendingExportsSweep& swept);
// What the user is told of exports an earlier run did not make: nothing when there were none.
std::optional<std::string> unmadeExportsNotice(const PendingExportsSweep& swept);

}  // namespace bv
