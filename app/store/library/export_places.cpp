#include "app/store/library/export_places.h"

#include "app/store/container/lost_key_record.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/temporary_sweep.h"
#include "app/store/store_log.h"
#include "platform/files/app_folders.h"
#include "platform/files/durable_file.h"
#include "platform/files/edit_journal.h"
#include "platform/files/regular_file_text.h"
#include "platform/files/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

std::string inKeptFolderText(const fs::path& target) {
    return "“" + target.string() +
           "” is in a folder the app keeps for its settings and for changes it has yet to save. "
           "Export to a folder of your own instead, such as Music or Documents.";
}

// What one of the app's files is, as the user knows it.
std::string appFileWhat(AppFile::Kind kind) {
    switch (kind) {
        case AppFile::Kind::ledger:
            return "the app’s file of your recordings’ titles and delivery history";
        case AppFile::Kind::settings:
            return "the app’s settings file";
        case AppFile::Kind::journal:
            return "the file where the app keeps changes it has yet to save";
        case AppFile::Kind::exportsList:
            return "the app’s list of exports under way";
        case AppFile::Kind::replacedKeyRecord:
            return "the app’s record of a replaced recording key";
        case AppFile::Kind::instanceLock:
            return "the file that keeps the app to one copy at a time";
        case AppFile::Kind::other:
            break;
    }
    return "one of the app’s own files";
}

// The name chosen is the app's file (or a link to it): another name is all it takes, wherever
// the user is.
std::string appFileText(const fs::path& target, const AppFile& appFile) {
    return "“" + target.string() + "” is " + appFileWhat(appFile.kind) +
           ", which the app needs to run. Export under another name.";
}

// A file's place as its folder (links and all resolved) and its own name: what a new file at
// that place would be, whether or not one is there now.
fs::path placeOf(const fs::path& file) {
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(file.parent_path(), error);
    return (error ? file.parent_path() : folder) / file.filename();
}

// Which of `appFiles` the entry `name` in the open folder (resolved to `opened`) is, or leads
// to through links: the same place, or the same file (a hard link, a link to it).
std::optional<AppFile> appFileAt(int folderFd, const fs::path& opened, const std::string& name,
                                 const std::vector<AppFile>& appFiles) {
    if (appFiles.empty()) return std::nullopt;
    std::vector<std::pair<fs::path, const AppFile*>> places;
    for (const AppFile& file : appFiles) {
        places.emplace_back(placeOf(file.path), &file);
        std::error_code error;
        if (fs::path resolved = fs::weakly_canonical(file.path, error); !error)
            places.emplace_back(std::move(resolved), &file);
    }
    // The entry, and each place a chain of links from it leads to (to a file not made yet too).
    std::vector<fs::path> candidates = {placeOf(opened / name)};
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        const fs::path link = candidates.back();
        const fs::path to = fs::read_symlink(link, error);
        if (error) break;
        candidates.push_back(placeOf(to.is_absolute() ? to : link.parent_path() / to));
    }
    for (const fs::path& candidate : candidates)
        for (const auto& [place, file] : places)
            if (place == candidate) return *file;
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, 0) != 0) return std::nullopt;
    for (const AppFile& file : appFiles)
        if (idOf(file.path) == FileId{st.st_dev, st.st_ino}) return file;
    return std::nullopt;
}

std::string sourceItselfText(const fs::path& target) {
    return "“" + target.string() + "” is the recording’s own file. Export it under another name.";
}

// The record is read and rewritten whole: one change at a time, in this process.
std::mutex& recordMutex() {
    static std::mutex mutex;
    return mutex;
}

// What the record says of one temporary: its path, and which file it was when it was made.
// Written as entries each ended by NUL (a path can hold any other byte): the path, then
// "#<device> <inode>". A version that knew no "#" entry takes it for a relative path, finds no
// such file, and drops it, so each version still reads the other's record.
// An export's destination is written the same way with device 0, which no file has (Linux
// numbers even an unnamed device from 1): "#0 <inode>", the inode of the file the export writes,
// which the destination holds once it is made. A version that knew no destination reads it as a
// temporary that is no file there: it removes nothing and forgets it.
struct PendingEntry {
    std::string path;
    std::optional<TemporaryId> id;
    bool operator==(const PendingEntry&) const = default;
    bool isDestination() const { return id && id->device == 0; }
};

constexpr char kIdMark = '#';

std::string idText(const TemporaryId& id) {
    return kIdMark + std::to_string(id.device) + " " + std::to_string(id.inode);
}

std::optional<TemporaryId> parseId(const std::string& text) {
    if (text.empty() || text[0] != kIdMark) return std::nullopt;
    unsigned long long device = 0, inode = 0;
    const char* at = text.data() + 1;
    const char* end = text.data() + text.size();
    auto read = [&](unsigned long long& value) {
        auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc() || next == at) return false;
        at = next;
        return true;
    };
    if (!read(device) || at == end || *at++ != ' ' || !read(inode) || at != end)
        return std::nullopt;
    return TemporaryId{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

struct Record {
    std::vector<PendingEntry> entries;
    std::error_code unreadable;  // none when read, or when there is none
    bool damaged = false;        // read, but not as this app writes it
};

Record readRecord(const fs::path& record) {
    std::string text;
    Record read;
    if (std::error_code error = platform::readRegularFile(record, text, kRecordMaxBytes)) {
        if (error != std::errc::no_such_file_or_directory) read.unreadable = error;
        return read;
    }
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        if (end == std::string::npos) {
            read.damaged = true;  // a last entry cut short
            break;
        }
        const std::string entry = text.substr(at, end - at);
        at = end + 1;
        if (!entry.empty() && entry[0] == '/') {
            read.entries.push_back({entry, std::nullopt});
        } else if (auto id = parseId(entry);
                   id && !read.entries.empty() && !read.entries.back().id) {
            read.entries.back().id = id;
        } else {
            read.damaged = true;
        }
    }
    return read;
}

std::error_code writeRecord(const fs::path& record, const std::vector<PendingEntry>& entries) {
    if (entries.empty()) {
        std::error_code error;
        if (!fs::remove(record, error) || error) return error;
        return platform::syncDirectory(record.parent_path());
    }
    std::string text;
    for (const PendingEntry& entry : entries) {
        text += entry.path + '\0';
        if (entry.id) text += idText(*entry.id) + '\0';
    }
    return platform::writeFileDurably(record, text, 0600);
}

// The record as every caller reads it. One that cannot be read as this app writes it is set
// aside whole (nothing it names is trusted, nothing of it is lost) and logged: `setAside` says
// where; `error` is set when it could not be, and then it must not be written either.
struct Listed {
    std::vector<PendingEntry> entries;
    std::optional<fs::path> setAside;
    std::error_code error;
};

Listed listedIn(const fs::path& record) {
    Record read = readRecord(record);
    Listed listed;
    if (!read.unreadable && !read.damaged) {
        listed.entries = std::move(read.entries);
        return listed;
    }
    fs::path aside = platform::setAside(record, listed.error);
    if (!listed.error) listed.setAside = std::move(aside);
    storeLog().warning("The list of exports under way could not be read: %s",
                       listed.error ? listed.error.message().c_str() : "kept aside");
    return listed;
}

}  // namespace

ExportPlaces ExportPlaces::standard() {
    ExportPlaces places;
    const platform::FolderResult data = platform::applicationSupportFolder();
    for (const platform::FolderResult& folder : {data, platform::recordingsFolder()})
        if (folder.ok()) places.appFolders.push_back(folder.path);
    if (const platform::FolderResult settings = platform::configurationFolder(); settings.ok())
        places.keptFolders.push_back(settings.path);
    // The journals' folders: what a quit could not write waits there for the next start.
    for (const fs::path& folder : platform::EditJournal::standardFolders())
        places.keptFolders.push_back(folder);
    for (const platform::EditJournal& journal :
         {RecordingLibrary::standardJournal(), platform::FileSettingsStore::standardJournal()})
        for (fs::path& file : journal.files())
            places.appFiles.push_back({std::move(file), AppFile::Kind::journal});
    // Each file by itself too: one may be a link to a file kept elsewhere.
    if (data.ok()) {
        places.pendingRecord = data.path / kPendingRecordName;
        places.appFiles.push_back({places.pendingRecord, AppFile::Kind::exportsList});
        places.appFiles.push_back(
            {data.path / LostKeyRecord::kFileName, AppFile::Kind::replacedKeyRecord});
        places.appFiles.push_back(
            {data.path / RecordingLibrary::kLedgerFileName, AppFile::Kind::ledger});
    }
    if (const fs::path settings = platform::configurationFolderLocation(); !settings.empty())
        places.appFiles.push_back(
            {settings / platform::FileSettingsStore::kFileName, AppFile::Kind::settings});
    return places;
}

std::vector<fs::path> ExportPlaces::allFolders() const {
    std::vector<fs::path> folders = appFolders;
    folders.insert(folders.end(), keptFolders.begin(), keptFolders.end());
    return folders;
}

std::optional<std::string> refusedExportTarget(const fs::path& source, int folderFd,
                                               const fs::path& folder, const std::string& name,
                                               const std::vector<fs::path>& appFolders,
                                               const std::vector<AppFile>& appFiles,
                                               const std::vector<fs::path>& keptFolders) {
    const fs::path target = folder / name;
    const std::vector<FileId> appIds = idsOf(appFolders);
    const std::vector<FileId> keptIds = idsOf(keptFolders);
    // The folder as opened, whatever its path names by now: the export writes into that one.
    std::error_code unknown;
    fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(folderFd), unknown);
    if (unknown) opened = folder;
    // One of the app's files is named for what it is, wherever it is.
    if (auto file = appFileAt(folderFd, opened, name, appFiles)) return appFileText(target, *file);
    if (within(opened, appIds)) return inAppFolderText(target);
    if (within(opened, keptIds)) return inKeptFolderText(target);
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
        if (!error && within(resolved.parent_path(), keptIds)) return inKeptFolderText(target);
    }
    return std::nullopt;
}

namespace {

// The destinations this run's exports are writing: the sweep leaves them be.
std::vector<std::string>& destinationsUnderWay() {
    static std::vector<std::string> under;
    return under;
}

}  // namespace

std::error_code noteExportDestination(const fs::path& record, const fs::path& destination,
                                      ino_t inode) {
    std::lock_guard lock(recordMutex());
    destinationsUnderWay().push_back(destination.string());
    Listed listed = listedIn(record);
    if (listed.error) return listed.error;
    listed.entries.push_back({destination.string(), TemporaryId{0, inode}});
    return writeRecord(record, listed.entries);
}

void forgetExportDestination(const fs::path& record, const fs::path& destination) {
    std::lock_guard lock(recordMutex());
    std::vector<std::string>& under = destinationsUnderWay();
    if (auto at = std::find(under.begin(), under.end(), destination.string()); at != under.end())
        under.erase(at);
    Listed listed = listedIn(record);
    if (listed.error) return;
    std::vector<PendingEntry>& entries = listed.entries;
    const size_t before = entries.size();
    std::erase_if(entries, [&](const PendingEntry& entry) {
        return entry.isDestination() && entry.path == destination.string();
    });
    if (entries.size() != before) (void)writeRecord(record, entries);
}

std::error_code notePendingExport(const fs::path& record, const fs::path& temporary,
                                  const TemporaryId& id) {
    std::lock_guard lock(recordMutex());
    Listed listed = listedIn(record);
    if (listed.error) return listed.error;
    listed.entries.push_back({temporary.string(), id});
    return writeRecord(record, listed.entries);
}

void forgetPendingExport(const fs::path& record, const fs::path& temporary) {
    std::lock_guard lock(recordMutex());
    Listed listed = listedIn(record);
    if (listed.error) return;
    std::erase_if(listed.entries,
                  [&](const PendingEntry& entry) { return entry.path == temporary.string(); });
    (void)writeRecord(record, listed.entries);
}

PendingExportsSweep sweepPendingExports(const fs::path& record,
                                        std::chrono::system_clock::time_point startedAt) {
    std::lock_guard lock(recordMutex());
    PendingExportsSweep swept;
    const Listed read = listedIn(record);
    if (read.setAside || read.error) {
        // Not as we write it: nothing it names is trusted, and it is kept for the user to see.
        swept.setAside = read.setAside;
        return swept;
    }
    if (read.entries.empty()) return swept;
    std::vector<PendingEntry> kept;
    const std::vector<std::string>& under = destinationsUnderWay();
    for (const PendingEntry& entry : read.entries) {
        if (entry.isDestination()) {
            if (std::find(under.begin(), under.end(), entry.path) != under.end()) {
                kept.push_back(entry);  // an export of this run is writing it
                continue;
            }
            // Made, when the destination is the very file the export wrote: its end came between
            // the rename and the record's update. Else told, and forgotten either way.
            struct stat st {};
            if (::lstat(entry.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_ino == entry.id->inode)
                continue;
            swept.unmade.emplace_back(entry.path);
            storeLog().info("An export to %s was cut short", entry.path.c_str());
            continue;
        }
        if (!entry.id) {
            // Named without the file it was (an earlier version's record, or not ours): the name
            // alone proves nothing, so the file is left and the record forgets it.
            ++swept.untrusted;
            storeLog().info("Left %s: not known as an export's own temporary", entry.path.c_str());
            continue;
        }
        if (removeKnownTemporary(entry.path, *entry.id, startedAt)) {
            ++swept.removed;
            storeLog().info("Removed %s, left by an export cut short", entry.path.c_str());
            continue;
        }
        // The same file still there (an export of this run writes it): kept. Anything else (gone,
        // or another file in its place) is left as it is and forgotten.
        struct stat st {};
        const bool there = ::lstat(entry.path.c_str(), &st) == 0;
        if (there && TemporaryId{st.st_dev, st.st_ino} == *entry.id)
            kept.push_back(entry);
        else if (there)
            ++swept.untrusted;
    }
    if (kept != read.entries) (void)writeRecord(record, kept);
    return swept;
}

std::optional<std::string> pendingExportsNotice(const PendingExportsSweep& swept) {
    if (!swept.setAside) return std::nullopt;
    return "The list of exports under way when the app last ended could not be read; the file "
           "was kept as " +
           swept.setAside->string() +
           ". A hidden file ending in \".tmp\" that an interrupted export left beside the file it "
           "was writing is not removed; you can delete it yourself.";
}

std::optional<std::string> unmadeExportsNotice(const PendingExportsSweep& swept) {
    if (swept.unmade.empty()) return std::nullopt;
    std::string places;
    for (size_t i = 0; i < swept.unmade.size(); ++i) {
        if (i > 0) places += i + 1 == swept.unmade.size() ? " and " : ", ";
        places += "“" + swept.unmade[i].string() + "”";
    }
    if (swept.unmade.size() == 1)
        return "The export to " + places +
               " was cut short when the app last ended, so the recording was not saved there. "
               "Export it again.";
    return "The exports to " + places +
           " were cut short when the app last ended, so the recordings were not saved there. "
           "Export them again.";
}

}  // namespace bv
