#include "app/store/library/temporary_sweep.h"

#include "app/store/container/recording_container.h"
#include "app/store/store_log.h"
#include "platform/files/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

namespace bv {
namespace {

const std::chrono::system_clock::time_point kLoadedAt = std::chrono::system_clock::now();

bool allOf(const std::string& text, size_t from, size_t count, bool upper) {
    for (size_t i = from; i < from + count; ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
        if (!digit && !letter) return false;
    }
    return true;
}

bool isRandomPart(const std::string& part) {
    if (part.size() == 16) return allOf(part, 0, 16, false);
    if (part.size() != 36) return false;
    for (size_t dash : {8u, 13u, 18u, 23u})
        if (part[dash] != '-') return false;
    return allOf(part, 0, 8, true) && allOf(part, 9, 4, true) && allOf(part, 14, 4, true) &&
           allOf(part, 19, 4, true) && allOf(part, 24, 12, true);
}

// What an earlier version's seal left: named with an upper-case UUID (a version that marked
// nothing), and beginning as only a container does.
bool isEarlierSealTemporary(const std::string& name, int fd) {
    const size_t dot = name.rfind('.', name.size() - 5);
    if (dot == std::string::npos || name.size() - 4 - dot - 1 != 36) return false;
    char head[RecordingContainer::kMagicSize];
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, RecordingContainer::kMagic, sizeof head) == 0;
}

// Whether the name is a seal's temporary: "." + a recording's name + "." + 16 digits + ".tmp".
bool isSealTemporaryName(const std::string& name) {
    static const std::string kSeal = std::string(".") + RecordingContainer::kExtension + ".";
    if (!isOwnTemporaryName(name)) return false;
    const size_t random = name.size() - 4 - 16;
    return name[random - 1] == '.' && allOf(name, random, 16, false) && random > kSeal.size() + 1 &&
           name.compare(random - kSeal.size(), kSeal.size(), kSeal) == 0;
}

// Removes `name` from the folder when it is a regular file last written before `startedAt` that
// `ours` accepts, and no writer holds its lock; the lock is held here until it is gone, and only
// the file looked at is removed.
bool removeIfLeftOver(int dirFd, const std::string& name,
                      std::chrono::system_clock::time_point startedAt,
                      const std::function<bool(int fd, const struct stat&)>& ours) {
    // Non-blocking: a FIFO in its place does not hold the sweep.
    const int fd =
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool remove = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (remove) {
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        remove = written < startedAt && ours(fd, st);
    }
    // Held: a seal or save under way, in this run or another on the same folders.
    if (remove && ::flock(fd, LOCK_EX | LOCK_NB) != 0) remove = false;
    struct stat now {};
    remove = remove && ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
             now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
             ::unlinkat(dirFd, name.c_str(), 0) == 0;
    ::close(fd);
    return remove;
}

}  // namespace

std::chrono::system_clock::time_point processStartTime() {
    return kLoadedAt;
}

bool isOwnTemporaryName(const std::string& name) {
    static const std::string kSuffix = ".tmp";
    if (name.size() < 1 + 1 + 1 + 16 + kSuffix.size() || name[0] != '.' ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    const std::string stem = name.substr(1, name.size() - 1 - kSuffix.size());
    const size_t dot = stem.rfind('.');
    return dot != std::string::npos && dot > 0 && isRandomPart(stem.substr(dot + 1));
}

TemporaryMark temporaryMark(int fd) {
    if (platform::isMarkedTemporary(fd)) return TemporaryMark::marked;
    char value[16];
    const bool refused = ::fgetxattr(fd, platform::OwnTemporary::kMark, value, sizeof value) < 0 &&
                         (errno == ENOTSUP || errno == EOPNOTSUPP);
    return refused ? TemporaryMark::notTaken : TemporaryMark::unmarked;
}

bool removeKnownTemporary(const std::filesystem::path& path, const TemporaryId& id,
                          std::chrono::system_clock::time_point startedAt) {
    const std::string name = path.filename().string();
    if (!path.is_absolute() || !isOwnTemporaryName(name)) return false;
    const int dirFd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    // The very file the export made, not one put at its name since: and it carries the mark,
    // unless its file system takes none.
    const bool removed =
        removeIfLeftOver(dirFd, name, startedAt, [&](int fd, const struct stat& st) {
            return st.st_dev == id.device && st.st_ino == id.inode &&
                   temporaryMark(fd) != TemporaryMark::unmarked;
        });
    ::close(dirFd);
    return removed;
}

size_t sweepTemporaries(const std::vector<std::filesystem::path>& folders,
                        std::chrono::system_clock::time_point startedAt,
                        const std::filesystem::path& recordingsFolder) {
    size_t removed = 0;
    for (const auto& folder : folders) {
        // Only the recordings folder holds seals; where its file system takes no mark, a seal's
        // temporary there is known by its name, its age and its lock alone.
        const bool seals = !recordingsFolder.empty() && folder == recordingsFolder;
        const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) continue;
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!isOwnTemporaryName(name)) continue;
            const bool removable =
                removeIfLeftOver(dirFd, name, startedAt, [&](int fd, const struct stat&) {
                    switch (temporaryMark(fd)) {
                        case TemporaryMark::marked:
                            return true;
                        case TemporaryMark::notTaken:
                            if (seals && isSealTemporaryName(name)) return true;
                            [[fallthrough]];
                        case TemporaryMark::unmarked:
                            return isEarlierSealTemporary(name, fd);
                    }
                    return false;
                });
            if (removable) {
                ++removed;
                storeLog().info("Removed %s, left by a write cut short", name.c_str());
            }
        }
        ::closedir(dir);
    }
    return removed;
}

}  // namespace bv
