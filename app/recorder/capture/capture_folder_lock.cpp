/*
 * Takes a non-blocking flock on a folder and ties it to one open descriptor. The object owns that
 * descriptor, moving hands it over, and -1 marks an object that owns none.
 */
#include "app/recorder/capture/capture_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace bv {

std::optional<CaptureFolderLock> CaptureFolderLock::tryLock(const std::string& folder, int* error) {
    if (error) *error = 0;
    // O_CLOEXEC: a program the application starts must not carry the lock on.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Read before the close, which may change errno. A lock held elsewhere leaves the 0 set
        // above.
        if (error && errno != EWOULDBLOCK) *error = errno;
        ::close(fd);
        return std::nullopt;
    }
    return CaptureFolderLock(fd);
}

CaptureFolderLock::CaptureFolderLock(CaptureFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

CaptureFolderLock& CaptureFolderLock::operator=(CaptureFolderLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is released before the other one is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

CaptureFolderLock::~CaptureFolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace bv
