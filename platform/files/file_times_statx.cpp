/*
 * Reads size, type, inode and times with statx(2) and sets a file's modification time with
 * utimensat(2). The path calls go through statFileAt(), and creationTime() picks the earlier of
 * the two times it fills in.
 */
#include "platform/files/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

FileTime toFileTime(const struct statx_timestamp& ts) {
    using namespace std::chrono;
    // Cuts to whole microseconds: 1999 ns becomes 1 µs.
    return FileTime(seconds(ts.tv_sec)) + microseconds(ts.tv_nsec / 1000);
}

}  // namespace

std::error_code statFile(const std::filesystem::path& path, FileStatus& out) {
    return statFileAt(AT_FDCWD, path.c_str(), out);
}

std::error_code statFileAt(int folder, const char* name, FileStatus& out) {
    struct statx sx {};
    if (::statx(folder, name, 0, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO,
                &sx) != 0)
        return {errno, std::generic_category()};
    out = FileStatus{};
    // The mask says which fields the file system filled in; the others keep their defaults, so an
    // unknown time stays empty instead of reading as 1970.
    if (sx.stx_mask & STATX_INO) out.inode = sx.stx_ino;
    if (sx.stx_mask & STATX_SIZE) out.size = sx.stx_size;
    out.regular = (sx.stx_mask & STATX_TYPE) && S_ISREG(sx.stx_mode);
    if (sx.stx_mask & STATX_BTIME) out.created = toFileTime(sx.stx_btime);
    if (sx.stx_mask & STATX_MTIME) out.modified = toFileTime(sx.stx_mtime);
    return {};
}

std::optional<FileTime> creationTime(const std::filesystem::path& path) {
    FileStatus status;
    if (statFile(path, status)) return std::nullopt;
    return earliestTime(status);
}

std::optional<FileTime> earliestTime(const FileStatus& status) {
    if (status.created && status.modified) return std::min(*status.created, *status.modified);
    return status.created ? status.created : status.modified;
}

std::error_code setCreationTime(const std::filesystem::path& path, FileTime time) {
    using namespace std::chrono;
    // floor, not a cast, as tv_nsec may not be negative: 1.5 s before 1970 becomes -2 s and
    // 500000000 ns.
    auto secs = floor<seconds>(time);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // access time unchanged
    times[1].tv_sec = static_cast<time_t>(secs.time_since_epoch().count());
    times[1].tv_nsec = static_cast<long>(duration_cast<nanoseconds>(time - secs).count());
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace platform
