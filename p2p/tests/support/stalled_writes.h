#pragma once

// A stalled disk under one folder, beside slow_system_calls.h and slow_open.h, for the test that
// includes this header (in one of its files only: it defines openat, openat64, write, pwrite,
// pwrite64 and close for the whole program, in front of the C library's). While
// stall_writes_under() holds a folder, a write to a file opened with openat() in that folder (as
// a received file's copy across file systems is) waits until release_writes(), as a write to a
// dead network share or a failing USB disk waits; every other call is left as it is. The writes
// waiting are counted, and the most that waited together.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace libvell::testing {

struct StalledWrites {
    std::mutex mutex;
    std::condition_variable released;
    std::string folder;  // with a trailing slash; empty: nothing stalls
    std::array<std::atomic<bool>, 4096> in_folder{};  // by descriptor
    std::atomic<bool> stalled{false};
    std::atomic<int> waiting{0};       // writes waiting now
    std::atomic<int> most_at_once{0};  // since the last stall_writes_under()
};

inline StalledWrites& stalled_writes() {
    static StalledWrites state;
    return state;
}

// Writes to files opened from now on under `folder` wait until release_writes().
inline void stall_writes_under(const std::string& folder) {
    StalledWrites& s = stalled_writes();
    std::lock_guard lock(s.mutex);
    s.folder = folder + "/";
    s.stalled = true;
    s.most_at_once = 0;
}

// Lets every waiting write go, and those after it.
inline void release_writes() {
    StalledWrites& s = stalled_writes();
    {
        std::lock_guard lock(s.mutex);
        s.stalled = false;
        s.folder.clear();
    }
    s.released.notify_all();
}

// Releases the writes when it goes: a test that ends early never leaves a node's stop waiting
// for a slice stalled on the disk.
struct WritesReleased {
    WritesReleased() = default;
    WritesReleased(const WritesReleased&) = delete;
    WritesReleased& operator=(const WritesReleased&) = delete;
    ~WritesReleased() { release_writes(); }
};

inline void note_opened(int dir, const char* path, int fd) {
    StalledWrites& s = stalled_writes();
    if (fd < 0 || static_cast<size_t>(fd) >= s.in_folder.size()) return;
    s.in_folder[fd] = false;
    if (!s.stalled.load() || path == nullptr) return;
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        const ssize_t n = dir == AT_FDCWD ? -1 : ::readlink(link, target, sizeof target - 1);
        if (n <= 0) return;
        full = std::string(target, static_cast<size_t>(n)) + "/" + full;
    }
    std::lock_guard lock(s.mutex);
    s.in_folder[fd] = !s.folder.empty() && full.compare(0, s.folder.size(), s.folder) == 0;
}

inline void wait_if_stalled(int fd) {
    StalledWrites& s = stalled_writes();
    if (fd < 0 || static_cast<size_t>(fd) >= s.in_folder.size() || !s.in_folder[fd].load()) return;
    std::unique_lock lock(s.mutex);
    if (!s.stalled) return;
    const int now = ++s.waiting;
    for (int most = s.most_at_once.load();
         now > most && !s.most_at_once.compare_exchange_weak(most, now);) {
    }
    s.released.wait(lock, [&] { return !s.stalled.load(); });  // the disk, stalled
    --s.waiting;
}

template <typename Real>
Real real_call(const char* name) {
    return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}

inline int openat_with(const char* name, int dir, const char* path, int flags, va_list args) {
    using Real = int (*)(int, const char*, int, ...);
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
    static const Real real_openat = real_call<Real>("openat");
    static const Real real_openat64 = real_call<Real>("openat64");
    const Real real = std::string(name) == "openat" ? real_openat : real_openat64;
    const int fd = real(dir, path, flags, mode);
    note_opened(dir, path, fd);
    return fd;
}

}  // namespace libvell::testing

extern "C" int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = libvell::testing::openat_with("openat", dir, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = libvell::testing::openat_with("openat64", dir, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    using Real = ssize_t (*)(int, const void*, size_t);
    static const Real real = libvell::testing::real_call<Real>("write");
    libvell::testing::wait_if_stalled(fd);
    return real(fd, data, size);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    using Real = ssize_t (*)(int, const void*, size_t, off_t);
    static const Real real = libvell::testing::real_call<Real>("pwrite");
    libvell::testing::wait_if_stalled(fd);
    return real(fd, data, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    using Real = ssize_t (*)(int, const void*, size_t, off64_t);
    static const Real real = libvell::testing::real_call<Real>("pwrite64");
    libvell::testing::wait_if_stalled(fd);
    return real(fd, data, size, offset);
}

extern "C" int close(int fd) {
    using Real = int (*)(int);
    static const Real real = libvell::testing::real_call<Real>("close");
    libvell::testing::StalledWrites& s = libvell::testing::stalled_writes();
    if (fd >= 0 && static_cast<size_t>(fd) < s.in_folder.size()) s.in_folder[fd] = false;
    return real(fd);
}
