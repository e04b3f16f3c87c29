/*
 * Turns the recordings folder into plain values in two stages. Listing filters the folder's names
 * and takes the status of those that remain, without opening them; items are then built one file
 * at a time, a plain one from its status alone and a sealed one from its header. The status taken
 * while listing can be passed on to build a plain item, or to check a header kept earlier, without
 * another look at the disk. No state is kept between calls.
 */
#include "app/store/library/library_scan.h"

#include "app/store/container/recording_container.h"
#include "app/store/container/recording_damage.h"
#include "app/store/library_membership.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace bv {
namespace fs = std::filesystem;

namespace {

// The platform's most distant past: 0001-01-01T00:00:00Z.
constexpr Date kScanDistantPast{std::chrono::sys_days(std::chrono::year(1) / 1 / 1)};

// Cuts at the last dot of the last path component: "Call.2.m4a" gives "Call.2". A name whose only
// dot leads it (".m4a", "a/.m4a") stays whole, so a title is not cut to nothing, and so does
// "a.b/c", whose dot belongs to a folder.
std::string nameWithoutExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1))
        return name;
    return name.substr(0, dot);
}

std::string extensionWithoutDot(const fs::path& url) {
    std::string ext = url.extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

// The file's creation date (platform::creationTime(), else the distant past); its size into
// `size` when asked.
Date createdOnDisk(const fs::path& url, uint64_t* size) {
    // When the stat fails, `size` is left untouched, so the caller's initial value stands.
    platform::FileStatus status;
    if (platform::statFile(url, status)) return kScanDistantPast;
    if (size) *size = status.size;
    return platform::earliestTime(status).value_or(kScanDistantPast);
}

// `fileSize`, when the file could be stat'ed, spares a second look at it.
RecordingItem sealedItemFromFile(const fs::path& url, const uint64_t* fileSize,
                                 std::string& originalName) {
    RecordingItem item;
    item.url = url;
    // Without a known size, header and payload size are read separately; a payload size that fails
    // counts as 0 and does not mark the recording damaged.
    auto read = [&]() -> ContainerResult<RecordingContainer::Summary> {
        if (fileSize) return RecordingContainer::readSummary(url, *fileSize);
        auto header = RecordingContainer::readHeader(url);
        if (!header) return header.error();
        auto size = RecordingContainer::payloadSize(url);
        return RecordingContainer::Summary{header.value(), size ? size.value() : 0};
    };
    ContainerResult<RecordingContainer::Summary> summary = read();
    if (!summary) {
        // `originalName` is not written on this path: it stays as the caller passed it, empty from
        // readHeader().
        item.created = createdOnDisk(url, nullptr);
        item.title = item.defaultTitle = url.stem().string();
        item.damage = unreadableRecordingText(summary.error());
        item.unreadable = isFileUnreadable(summary.error());
        return item;
    }
    const LocalRecordingHeader& header = summary.value().header;
    originalName = header.originalFileName;
    // Title and date come from the header, since the container's own name and file times need not
    // match those of the recording sealed in it.
    item.title = item.defaultTitle = nameWithoutExtension(header.originalFileName);
    item.pathExtension = safeAudioExtension(header);
    item.size = summary.value().payloadSize;
    item.created = header.createdUtc;
    return item;
}

}  // namespace

LibraryScan::Listing LibraryScan::list(const platform::FolderOperation& folderOperation) {
    Listing listing;
    platform::FolderResult folder = folderOperation();
    if (!folder.ok()) return listing;
    listing.folderOk = true;
    listing.folder = folder.path;
    listing.listed = listFolder(folder.path, listing.names);  // a failure lists nothing
    listing.members.reserve(listing.names.size());
    // Members are stat'ed by name in the folder open here: no walk of its path for each of them.
    const int opened = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& name : listing.names) {
        // A skipped name is missing from `members` only; `names` still holds it.
        auto kind = libraryMemberKind(name);
        if (kind == MemberKind::none) continue;
        if (kind == MemberKind::plain && isOwnedByCaptureFolder(folder.path, name)) continue;
        // Only regular files are recordings: a FIFO, socket, device, folder or dangling link
        // named like one is not listed, and nothing here opens it.
        platform::FileStatus status;
        // With no folder descriptor, each member is stat'ed by its full path instead, so a failed
        // open does not empty the listing.
        std::error_code failed = opened >= 0 ? platform::statFileAt(opened, name.c_str(), status)
                                             : platform::statFile(folder.path / name, status);
        if (failed || !status.regular) continue;
        listing.members.push_back(Found{name, kind == MemberKind::sealed, status});
    }
    if (opened >= 0) ::close(opened);
    return listing;
}

LibraryScan::Header LibraryScan::readHeader(const fs::path& url) {
    Header read;
    platform::FileStatus status;
    // Taken before the header is read: if the file changes in between, the older status kept here
    // no longer matches it, and stillHolds() has the header read again. The other order could pair
    // an old header with the new status.
    read.stated = !platform::statFile(url, status);
    if (read.stated) {
        read.seen.fileSize = status.size;
        read.seen.modified = status.modified;
        read.seen.created = status.created;
        read.seen.inode = status.inode;
    }
    read.seen.item =
        sealedItemFromFile(url, read.stated ? &status.size : nullptr, read.seen.originalName);
    return read;
}

// Times missing on both sides compare equal; a time known on one side only counts as a change.
bool LibraryScan::stillHolds(const HeaderSeen& seen, const platform::FileStatus& status) {
    return seen.fileSize == status.size && seen.modified == status.modified &&
           seen.created == status.created && seen.inode == status.inode;
}

RecordingItem LibraryScan::plainItem(const fs::path& url,
                                     const std::optional<platform::FileStatus>& status) {
    RecordingItem item;
    item.url = url;
    if (status) {
        item.size = status->size;
        item.created = platform::earliestTime(*status).value_or(kScanDistantPast);
    } else {
        // Fills the size and the date from one stat.
        item.created = createdOnDisk(url, &item.size);
    }
    item.title = item.defaultTitle = url.stem().string();
    item.pathExtension = extensionWithoutDot(url);
    return item;
}

}  // namespace bv
