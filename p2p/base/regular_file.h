#pragma once

// The one way a file the library or the application reads at start is opened. A plain O_RDONLY
// open of a FIFO waits for a writer for good (and a device may wait or answer without end), so a
// stray special file where a settings, key or state file belongs would hold the start, signals
// and all. Opened non-blocking, examined on the descriptor (no race with a rename), and kept
// only when it is a regular file. Header-only: the platform layer and the application share it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace libvell {

// A descriptor open for reading (blocking reads again, close-on-exec), or -1 with errno set: what
// open() or fstat() gave, EISDIR for a folder, ENOTSUP for anything else that is not a regular
// file (FIFO, socket, device), which is left as it was. A symbolic link is followed, so one to a
// FIFO is refused the same way.
inline int open_regular_file(const char* path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0) {
        // A socket (or a device without a driver) is refused by open() itself: still no file.
        if (errno == ENXIO && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) errno = ENOTSUP;
        return -1;
    }
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = ENOTSUP;
    else if (const int flags = ::fcntl(fd, F_GETFL);
             flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error = errno;
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace libvell
