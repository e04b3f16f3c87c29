#include "app/store/library/export_places.h"

#include "app/store/library/temporary_sweep.h"
#include "app/store/store_log.h"
#include "platform/files/app_folders.h"
#include "platform/files/durable_file.h"
#include "platform/files/edit_journal.h"
#include "platform/files/regular_file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace bv {
namespace fs = std::filesystem;
namespace {

// A record of more than this is not ours to read: a few exports at a time are listed in it.
constexpr uint64_t kRecordMaxBytes = 1 << 20;

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::vector<FileId> idsOf(const std::vector<fs::path>& folders) {
    std::vector<FileId> ids;
    for (const fs::path& folder : folders)
        if (auto id = idOf(folder)) ids.push_back(*id);
    return ids;
}

// Whether `folder` (resolved, links and all) or one of the folders above it is one of `ids`.
bool within(const fs::path& folder, const std::vector<FileId>& ids) {
    std::error_code error;
    fs::path at = fs::canonical(folder, error);
    if (error) return false;
    for (;;) {
        if (auto id = idOf(at); id && std::find(ids.begin(), ids.end(), *id) != ids.end())
            return true;
        if (at == at.root_path() || at.empty()) return false;
        at = at.parent_path();
    }
}

std::string inAppFolderText(const fs::path& target) {
    return "“" + target.string() +
           "” is in the app’s own folder, where your recordings and what it keeps about them "
           "are stored. Export to a folder of your own instead, such as Music or Documents.";
}

std::string sourceItselfText(const fs::path& target) {
    return "“" + target.string() +
           "” is the recording’s own file. Export it under another name, to a folder of your "
           "own such as Music or Documents.";
}

// The record is read and rewritten whole: one change at a time, in this process.
std::mutex& recordMutex() {
    static std::mutex mutex;
    return mutex;
}

// The entries, each a path ended by NUL (a path can hold any other byte).
std::vector<std::string> readRecord(const fs::path& record) {
    std::string text;
    std::vector<std::string> entries;
    if (platform::readRegularFile(record, text, kRecordMaxBytes)) return entries;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        if (end == std::string::npos) break;  // a last entry cut short names nothing whole
        if (end > at) entries.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

std::error_code writeRecord(const fs::path& record, const std::vector<std::string>& entries) {
    if (entries.empty()) {
        std::error_code error;
        if (!fs::remove(record, error) || error) return error;
        return platform::syncDirectory(record.parent_path());
    }
    std::string text;
    for (const std::string& entry : entries) text += entry + '\0';
    return platform::writeFileDurably(record, text, 0600);
}

}  // namespace

ExportPlaces ExportPlaces::standard() {
    ExportPlaces places;
    for (const platform::FolderResult& folder :
         {platform::applicationSupportFolder(), platform::recordingsFolder(),
          platform::configurationFolder()})
        if (folder.ok()) places.appFolders.push_back(folder.path);
    // The journals' folders: what a quit could not write waits there for the next start.
    for (const fs::path& folder : platform::EditJournal::standardFolders())
        places.appFolders.push_back(folder);
    if (const platform::FolderResult data = platform::applicationSupportFolder(); data.ok())
        places.pendingRecord = data.path / "pending-exports";
    return places;
}

std::optional<std::string> refusedExportTarget(const fs::path& source, int folderFd,
                                               const fs::path& folder, const std::string& name,
                                               const std::vector<fs::path>& appFolders) {
    const fs::path target = folder / name;
    const std::vector<FileId> appIds = idsOf(appFolders);
    // The folder as opened, whatever its path names by now: the export writes into that one.
    std::error_code unknown;
    fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(folderFd), unknown);
    if (unknown) opened = folder;
    if (within(opened, appIds)) return inAppFolderText(target);
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, 0) == 0) {
        const std::optional<FileId> sourceId = idOf(source);
        if (sourceId && *sourceId == FileId{st.st_dev, st.st_ino}) return sourceItselfText(target);
    }
    // A link in the destination that leads into the app's folders names a file of theirs.
    struct stat link {};
    if (::fstatat(folderFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(target, error);
        if (!error && within(resolved.parent_path(), appIds)) return inAppFolderText(target);
    }
    return std::nullopt;
}

std::error_code notePendingExport(const fs::path& record, const fs::path& temporary) {
    std::lock_guard lock(recordMutex());
    std::vector<std::string> entries = readRecord(record);
    entries.push_back(temporary.string());
    return writeRecord(record, entries);
}

void forgetPendingExport(const fs::path& record, const fs::path& temporary) {
    std::lock_guard lock(recordMutex());
    std::vector<std::string> entries = readRecord(record);
    std::erase(entries, temporary.string());
    (void)writeRecord(record, entries);
}

size_t sweepPendingExports(const fs::path& record,
                           std::chrono::system_clock::time_point startedAt) {
    std::lock_guard lock(recordMutex());
    std::vector<std::string> entries = readRecord(record);
    if (entries.empty()) return 0;
    size_t removed = 0;
    std::vector<std::string> kept;
    for (const std::string& entry : entries) {
        if (removeKnownTemporary(entry, startedAt)) {
            ++removed;
            storeLog().info("Removed %s, left by an export cut short", entry.c_str());
            continue;
        }
        // Still there (an export of this run writes it), or not to be looked at now: kept.
        struct stat st {};
        if (::lstat(entry.c_str(), &st) == 0 || errno != ENOENT) kept.push_back(entry);
    }
    if (kept != entries) (void)writeRecord(record, kept);
    return removed;
}

}  // namespace bv
