/*
 * Replaces files so that their name leads to either the old content or the complete new one.
 * writeFileDurably() has an OwnTemporary create a locked, marked file beside the target, fills and
 * syncs it, renames it over the target and syncs the folder. The temporary must end in committed()
 * after the rename or in discard() on failure. setAside() moves a file out of the way under an
 * unused name, relying on renameNoReplace().
 */
#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/base/system_error.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string randomSuffix() {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Uniqueness only (O_EXCL guards the open); no secret depends on it.
        auto t = static_cast<unsigned long long>(std::time(nullptr)) ^
                 static_cast<unsigned long long>(::getpid());
        for (unsigned i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(t >> (8 * i));
    }
    // Sixteen hexadecimal digits and the terminator; each snprintf overwrites the zero byte of the
    // one before.
    char text[17];
    for (unsigned i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

std::error_code writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

std::error_code renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    // File systems without RENAME_NOREPLACE: a hard link never replaces anything either.
    if (::link(from.c_str(), to.c_str()) != 0) return lastError();
    // Between link and unlink the file has both names. If the old one cannot be removed, the new
    // one is taken back, and the error is saved first because that call may change errno.
    if (::unlink(from.c_str()) != 0) {
        std::error_code ec = lastError();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

std::optional<uint64_t> freeBytesAt(const fs::path& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, not the reserved ones; the cast makes
    // the product 64 bits wide.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::error_code syncDirectory(const fs::path& folder) {
    // The parent path of a bare file name is empty and means the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = lastError();
    ::close(fd);
    return ec;
}

std::error_code writeFileDurably(const fs::path& path, std::string_view bytes, unsigned mode) {
    return writeFileDurably(
        path, [bytes](const PutBytes& put) { return put(bytes); }, mode);
}

std::error_code writeFileDurably(const fs::path& path,
                                 const std::function<std::error_code(const PutBytes&)>& write,
                                 unsigned mode) {
    OwnTemporary temp;
    if (auto ec = temp.create(path, mode)) return ec;
    const int fd = temp.fd();
    std::error_code ec = write([fd](std::string_view bytes) { return writeAll(fd, bytes); });
    // Synced before the rename, so that after a crash the target's name cannot lead to content
    // that never reached the disk.
    if (!ec && ::fsync(fd) != 0) ec = lastError();
    if (!ec && ::rename(temp.path().c_str(), path.c_str()) != 0) ec = lastError();
    if (ec) {
        temp.discard();
        return ec;
    }
    temp.committed();
    // An error from here comes after the rename: the new content is already in place, but its
    // folder entry may not survive a crash.
    return syncDirectory(path.parent_path());
}

std::string temporaryName(const std::string& targetName, std::string_view random) {
    static constexpr std::string_view kSuffix = ".tmp";
    // Two dots, the random part and the suffix come off the limit: with 16 random characters, 22
    // bytes in all. `random` must be short enough to fit, as the subtraction is unsigned.
    const size_t room = kNameMax - 2 - random.size() - kSuffix.size();
    size_t keep = std::min(targetName.size(), room);
    // Not inside a UTF-8 sequence: back to the byte that starts the character cut.
    if (keep < targetName.size())
        while (keep > 0 && (static_cast<unsigned char>(targetName[keep]) & 0xC0) == 0x80) --keep;
    std::string name = ".";
    name.append(targetName, 0, keep);
    name += '.';
    name += random;
    name += kSuffix;
    return name;
}

bool isMarkedTemporary(int fd) {
    // The mark is one byte, so 16 are plenty. Any error, a missing attribute included, counts as
    // unmarked.
    char value[16];
    return ::fgetxattr(fd, OwnTemporary::kMark, value, sizeof value) >= 0;
}

OwnTemporary::~OwnTemporary() {
    // Reached with an open descriptor only when neither committed() nor discard() ran, as when the
    // write callback throws: closing drops the lock, but the marked file stays.
    if (fd_ >= 0) ::close(fd_);
}

std::error_code OwnTemporary::create(const fs::path& target, unsigned mode) {
    // The same folder as the target keeps the later rename within one file system.
    fs::path path =
        target.parent_path() / temporaryName(target.filename().string(), randomSuffix());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return lastError();
    // Locked before it is marked: a sweep that sees the mark finds the lock held.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        std::error_code ec = lastError();
        ::unlink(path.c_str());
        ::close(fd);
        return ec;
    }
    // Unmarked where the file system keeps no such attributes (or has no room for one): such a
    // temporary is only never swept, so the write goes on.
    (void)::fsetxattr(fd, kMark, "1", 1, 0);
    // Set only on success, so after a failed create() the other methods have nothing to do.
    fd_ = fd;
    path_ = std::move(path);
    return {};
}

// Call it after the rename: the mark belongs to the file, not its name, and would otherwise stay
// on the finished target. Setting fd_ to -1 makes a later discard() and the destructor do nothing.
void OwnTemporary::committed() {
    if (fd_ < 0) return;
    (void)::fremovexattr(fd_, kMark);
    ::close(std::exchange(fd_, -1));
}

void OwnTemporary::discard() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(std::exchange(fd_, -1));
}

// An empty result means the file was not moved. A returned path can still come with `error` set,
// when the rename worked but syncing the folder failed.
fs::path setAside(const fs::path& path, std::error_code& error) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string base = path.filename().string() + ".unreadable-" + stamp;
    // The first try has no number, the next ones end in -2, -3 and so on up to -999. Only a taken
    // name leads to another try.
    for (int n = 1; n < 1000; ++n) {
        fs::path candidate = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        if (auto ec = renameNoReplace(path, candidate); !ec) {
            error = syncDirectory(path.parent_path());
            return candidate;
        } else if (ec != std::errc::file_exists) {
            error = ec;
            return {};
        }
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

}  // namespace platform
