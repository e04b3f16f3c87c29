#pragma once

// A slow disk for chosen files, beside slow_system_calls.h, for the test that includes this header
// (in one of its files only: it defines open, open64, and the calls below for the whole program,
// in front of the C library's). Opening a file whose path ends in one of the tails given to
// slow_open_paths() waits open_delay_ms first, as a stalled network share or a sleeping USB disk
// makes it; every other open is left as it is. With slow_metadata set, so do stat, lstat, statx,
// fstatat (newfstatat), opendir (the listing of a folder) and unlink of such a path. Slow calls
// are counted, and apart those made on the thread that called watch_this_thread() (a test's
// stand-in for a loop that must never wait; threads it starts inherit its name, so a name cannot
// tell it).

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace libvell::testing {

inline std::atomic<int> open_delay_ms{0};
inline std::atomic<int> slow_opens{0};
inline std::atomic<int> slow_opens_on_watched{0};
inline std::atomic<long> watched_thread{0};
inline std::atomic<bool> slow_metadata{false};

inline long this_thread_number() {
    return ::syscall(SYS_gettid);
}

// From now on slow opens on this thread are counted apart (until unwatch()).
inline void watch_this_thread() {
    watched_thread = this_thread_number();
}

inline void unwatch() {
    watched_thread = 0;
}

inline std::mutex& slow_open_mutex() {
    static std::mutex mutex;
    return mutex;
}

inline std::vector<std::string>& slow_open_tails() {
    static std::vector<std::string> tails;
    return tails;
}

inline void slow_open_paths(std::vector<std::string> tails) {
    std::lock_guard lock(slow_open_mutex());
    slow_open_tails() = std::move(tails);
}

// Waits as the disk would when `path` is one of the slow files.
inline void open_slowly(const char* path) {
    const int ms = open_delay_ms.load();
    if (ms <= 0 || path == nullptr) return;
    const std::string p = path;
    bool slow = false;
    {
        std::lock_guard lock(slow_open_mutex());
        for (const auto& tail : slow_open_tails())
            slow = slow || (p.size() >= tail.size() &&
                            p.compare(p.size() - tail.size(), tail.size(), tail) == 0);
    }
    if (!slow) return;
    ++slow_opens;
    if (watched_thread.load() == this_thread_number()) ++slow_opens_on_watched;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the disk at work
}

inline void metadata_slowly(const char* path) {
    if (slow_metadata.load()) open_slowly(path);
}

// The next definition of a C library call, looked up once.
template <typename Function>
Function real_call(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using RealOpen = int (*)(const char*, int, ...);

inline int open_with(RealOpen real, const char* path, int flags, mode_t mode) {
    open_slowly(path);
    return real(path, flags, mode);
}

}  // namespace libvell::testing

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    static const auto real =
        reinterpret_cast<libvell::testing::RealOpen>(::dlsym(RTLD_NEXT, "open"));
    return libvell::testing::open_with(real, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    static const auto real =
        reinterpret_cast<libvell::testing::RealOpen>(::dlsym(RTLD_NEXT, "open64"));
    return libvell::testing::open_with(real, path, flags, mode);
}

extern "C" int stat(const char* path, struct stat* out) noexcept {
    static const auto real =
        libvell::testing::real_call<int (*)(const char*, struct stat*)>("stat");
    libvell::testing::metadata_slowly(path);
    return real(path, out);
}

extern "C" int lstat(const char* path, struct stat* out) noexcept {
    static const auto real =
        libvell::testing::real_call<int (*)(const char*, struct stat*)>("lstat");
    libvell::testing::metadata_slowly(path);
    return real(path, out);
}

extern "C" int fstatat(int dir, const char* path, struct stat* out, int flags) noexcept {
    static const auto real =
        libvell::testing::real_call<int (*)(int, const char*, struct stat*, int)>("fstatat");
    libvell::testing::metadata_slowly(path);
    return real(dir, path, out, flags);
}

extern "C" int statx(int dir, const char* path, int flags, unsigned int mask,
                     struct statx* out) noexcept {
    static const auto real =
        libvell::testing::real_call<int (*)(int, const char*, int, unsigned int, struct statx*)>(
            "statx");
    libvell::testing::metadata_slowly(path);
    return real(dir, path, flags, mask, out);
}

extern "C" DIR* opendir(const char* path) {
    static const auto real = libvell::testing::real_call<DIR* (*)(const char*)>("opendir");
    libvell::testing::metadata_slowly(path);
    return real(path);
}

extern "C" int unlink(const char* path) noexcept {
    static const auto real = libvell::testing::real_call<int (*)(const char*)>("unlink");
    libvell::testing::metadata_slowly(path);
    return real(path);
}
