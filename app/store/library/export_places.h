#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace bv {

// Where an export may not go, and where it notes the temporaries it names.
struct ExportPlaces {
    // The app's own folders: an export never lands in or below one of them, where it could take
    // the place of a recording or of what the app keeps about them.
    std::vector<std::filesystem::path> appFolders;
    // Lists the named temporaries exports are writing (where the destination cannot hold an
    // unnamed one), so that one a crash left is removed at the next start. Empty: not listed.
    std::filesystem::path pendingRecord;
    // Off only to try the named temporaries on a file system that would take an unnamed one.
    bool unnamedTemporaries = true;

    // The app's data, recordings, settings and journals' folders, and the record in the data
    // folder.
    // Blocking (it makes the folders when missing): for a worker.
    static ExportPlaces standard();
};

// Why an export of `source` into the open folder `folderFd` (at `folder`) as `name` is refused,
// before anything is written: the folder is, or is below, one of `appFolders` (by device and
// inode, so through links and bind mounts too), or the name is, or leads through a link to, the
// source itself or a file in such a folder. Nothing when the export may go ahead.
std::optional<std::string> refusedExportTarget(
    const std::filesystem::path& source, int folderFd, const std::filesystem::path& folder,
    const std::string& name, const std::vector<std::filesystem::path>& appFolders);

// Notes `temporary` in `record` before it is created; the export removes it once it is done.
// Durable when this returns.
[[nodiscard]] std::error_code notePendingExport(const std::filesystem::path& record,
                                                const std::filesystem::path& temporary);
void forgetPendingExport(const std::filesystem::path& record,
                         const std::filesystem::path& temporary);

// At start: removes each temporary `record` lists that an earlier run's export left (a regular
// file, last written before `startedAt`, whose lock no writer holds), and forgets those that are
// gone. Only what the record names goes: its exact name, drawn at random, is what marks it ours.
// Returns how many went. Blocking, for a worker.
size_t sweepPendingExports(const std::filesystem::path& record,
                           std::chrono::system_clock::time_point startedAt);

}  // namespace bv
