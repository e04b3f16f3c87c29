#pragma once

// A slow disk for the test that includes this header (in one of its files only: it defines the
// file calls below for the whole program, in front of the C library's), or for a program it is
// preloaded into (app/tests/shell/slow_library_disk.cpp). The test chooses which calls are slow
// (slow_down) or held until heal() (hold), and on which paths: those ending in one of the tails or
// beginning with one of the prefixes; with neither, every path. A stalled network share, a
// sleeping USB disk or a failing one behave so. Writes and fsyncs are slow on files opened on
// those paths once the disk is slow; readdir in folders opened so. Slow calls are counted, and
// apart those made on the thread that called watch_this_thread() (a test's stand-in for a loop
// that must never wait; threads it starts inherit its name, so a name cannot tell it). Every fsync
// and name lookup made on a thread named "vell-reactor" is counted too, slow or not.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Which calls the disk slows.
enum DiskCalls : unsigned {
    kOpen = 1,     // open, open64, openat, openat64
    kStat = 2,     // stat, lstat, fstatat, statx
    kList = 4,     // opendir
    kReadDir = 8,  // readdir, readdir64 (each entry of a listing)
    kUnlink = 16,  // unlink
    kWrite = 32,   // write, pwrite, pwrite64
    kFsync = 64,   // fsync
    kMetadata = kStat | kList | kUnlink,
};

struct SlowDisk {
    std::mutex mutex;
    std::condition_variable healed;
    std::vector<std::string> tails;                   // under mutex
    std::vector<std::string> prefixes;                // under mutex
    std::vector<DIR*> slow_folders;                   // opened on a slow path; under mutex
    std::array<std::atomic<bool>, 4096> slow_file{};  // by descriptor
    std::atomic<unsigned> calls{0};
    std::atomic<int> delay_ms{0};
    std::atomic<bool> held{false};
    // The slow paths' file system makes no unnamed file (O_TMPFILE fails with EOPNOTSUPP), as
    // vfat, some network and FUSE file systems.
    std::atomic<bool> no_unnamed_files{false};
    std::atomic<long> heals{0};  // a wait under way ends when this moves
    // Polled while a call waits, when set: true once the disk is quick again (the preloaded form
    // learns so from a file).
    bool (*recovered)() = nullptr;
    // Called as a slow call begins to wait (the preloaded form tells its test so by a file).
    void (*waits)() = nullptr;

    std::atomic<int> slow_calls{0};
    std::atomic<int> slow_calls_on_watched{0};
    std::atomic<int> waiting{0};       // calls waiting now
    std::atomic<int> most_at_once{0};  // calls waiting together, at most, since slow_down/hold
    std::atomic<long> watched_thread{0};
};

inline SlowDisk& slow_disk() {
    static SlowDisk disk;
    return disk;
}

// Fsyncs and name lookups made on a reactor thread.
inline std::atomic<int> calls_on_reactors{0};

inline long this_thread_number() {
    return ::syscall(SYS_gettid);
}

// From now on slow calls on this thread are counted apart (until unwatch()).
inline void watch_this_thread() {
    slow_disk().watched_thread = this_thread_number();
}

inline void unwatch() {
    slow_disk().watched_thread = 0;
}

inline void note_calling_thread() {
    char name[16] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
        std::string(name) == "vell-reactor")
        ++calls_on_reactors;
}

inline void slow_paths(std::vector<std::string> tails, std::vector<std::string> prefixes = {}) {
    SlowDisk& d = slow_disk();
    std::lock_guard lock(d.mutex);
    d.tails = std::move(tails);
    d.prefixes = std::move(prefixes);
}

inline void start_slowing(unsigned calls, int delay_ms, bool held) {
    SlowDisk& d = slow_disk();
    std::lock_guard lock(d.mutex);
    d.delay_ms = delay_ms;
    d.held = held;
    d.most_at_once = 0;
    d.calls = calls;
}

// From now on `calls` on the slow paths take `delay_ms` more each.
inline void slow_down(unsigned calls, int delay_ms) {
    start_slowing(calls, delay_ms, false);
}

// From now on `calls` on the slow paths wait until heal().
inline void hold(unsigned calls) {
    start_slowing(calls, 0, true);
}

// The disk is quick again, and every call waiting on it goes on.
inline void heal() {
    SlowDisk& d = slow_disk();
    {
        std::lock_guard lock(d.mutex);
        d.calls = 0;
        d.delay_ms = 0;
        d.held = false;
        ++d.heals;
    }
    d.healed.notify_all();
}

// Heals the disk when it goes: a test that ends early never leaves a node's stop waiting on it.
struct DiskHealed {
    DiskHealed() = default;
    DiskHealed(const DiskHealed&) = delete;
    DiskHealed& operator=(const DiskHealed&) = delete;
    ~DiskHealed() { heal(); }
};

inline bool slows(unsigned call) {
    return (slow_disk().calls.load() & call) != 0;
}

// `path` as opened from the folder `dir` is open on, when a prefix must see all of it.
inline std::string full_path(int dir, const char* path) {
    std::string full = path;
    if (dir == AT_FDCWD || full.empty() || full[0] == '/') return full;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return full;
    return std::string(target, static_cast<size_t>(n)) + "/" + full;
}

inline bool on_slow_path(int dir, const char* path) {
    if (path == nullptr) return false;
    SlowDisk& d = slow_disk();
    std::unique_lock lock(d.mutex);
    if (d.tails.empty() && d.prefixes.empty()) return true;
    const std::string p = path;
    for (const auto& tail : d.tails)
        if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    if (d.prefixes.empty()) return false;
    lock.unlock();
    const std::string full = full_path(dir, path);
    lock.lock();
    return std::any_of(d.prefixes.begin(), d.prefixes.end(), [&](const std::string& prefix) {
        return full.compare(0, prefix.size(), prefix) == 0;
    });
}

// The disk at work on a slow call.
inline void wait_for_disk() {
    SlowDisk& d = slow_disk();
    if (d.recovered != nullptr && d.recovered()) return;
    ++d.slow_calls;
    if (d.watched_thread.load() == this_thread_number()) ++d.slow_calls_on_watched;
    if (d.waits != nullptr) d.waits();
    std::unique_lock lock(d.mutex);
    const int now = ++d.waiting;
    for (int most = d.most_at_once.load();
         now > most && !d.most_at_once.compare_exchange_weak(most, now);) {
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(d.delay_ms.load());
    const long heals = d.heals.load();
    const bool held = d.held.load();
    const auto poll =
        d.recovered != nullptr ? std::chrono::milliseconds(10) : std::chrono::milliseconds(60'000);
    while (d.heals.load() == heals && (held || Clock::now() < end)) {
        if (d.recovered != nullptr && d.recovered()) break;
        d.healed.wait_until(lock, held ? Clock::now() + poll : std::min(end, Clock::now() + poll));
    }
    --d.waiting;
}

inline void maybe_slow(unsigned call, int dir, const char* path) {
    if (slows(call) && on_slow_path(dir, path)) wait_for_disk();
}

inline bool slow_file(int fd) {
    SlowDisk& d = slow_disk();
    return fd >= 0 && static_cast<size_t>(fd) < d.slow_file.size() && d.slow_file[fd].load();
}

inline void maybe_slow_file(unsigned call, int fd) {
    if (!slows(call)) return;
    bool every_path;
    {
        SlowDisk& d = slow_disk();
        std::lock_guard lock(d.mutex);
        every_path = d.tails.empty() && d.prefixes.empty();
    }
    if (every_path || slow_file(fd)) wait_for_disk();
}

inline void note_closed(int fd) {
    SlowDisk& d = slow_disk();
    if (fd >= 0 && static_cast<size_t>(fd) < d.slow_file.size()) d.slow_file[fd] = false;
}

inline void note_opened(int dir, const char* path, int fd) {
    SlowDisk& d = slow_disk();
    if (fd < 0 || static_cast<size_t>(fd) >= d.slow_file.size()) return;
    d.slow_file[fd] = slows(kWrite | kFsync) && on_slow_path(dir, path);
}

// The next definition of a C library call, looked up once.
template <typename Function>
Function real_call(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using RealOpen = int (*)(const char*, int, ...);
using RealOpenAt = int (*)(int, const char*, int, ...);

// The mode argument is there only when the flags create a file.
inline mode_t mode_of(int flags, va_list args) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(args, unsigned int));
    return 0;
}

inline bool refused_unnamed(int dir, const char* path, int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE || !slow_disk().no_unnamed_files.load() ||
        !on_slow_path(dir, path))
        return false;
    errno = EOPNOTSUPP;
    return true;
}

inline int open_at(RealOpenAt real, int dir, const char* path, int flags, mode_t mode) {
    maybe_slow(kOpen, dir, path);
    if (refused_unnamed(dir, path, flags)) return -1;
    const int fd = real(dir, path, flags, mode);
    note_opened(dir, path, fd);
    return fd;
}

inline int open_with(RealOpen real, const char* path, int flags, mode_t mode) {
    maybe_slow(kOpen, AT_FDCWD, path);
    if (refused_unnamed(AT_FDCWD, path, flags)) return -1;
    const int fd = real(path, flags, mode);
    note_opened(AT_FDCWD, path, fd);
    return fd;
}

}  // namespace test_support

#define VELL_SLOW_DISK_CALL extern "C" __attribute__((visibility("default")))

VELL_SLOW_DISK_CALL int open(const char* path, int flags, ...) {
    static const auto real = test_support::real_call<test_support::RealOpen>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = test_support::mode_of(flags, args);
    va_end(args);
    return test_support::open_with(real, path, flags, mode);
}

VELL_SLOW_DISK_CALL int open64(const char* path, int flags, ...) {
    static const auto real = test_support::real_call<test_support::RealOpen>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = test_support::mode_of(flags, args);
    va_end(args);
    return test_support::open_with(real, path, flags, mode);
}

// A temporary made by mkostemp, whose open the C library makes inside, is a file like any other.
VELL_SLOW_DISK_CALL int mkostemp(char* pattern, int flags) {
    using RealMkostemp = int (*)(char*, int);
    static const auto real = test_support::real_call<RealMkostemp>("mkostemp");
    const int fd = real(pattern, flags);
    test_support::note_opened(AT_FDCWD, pattern, fd);
    return fd;
}

VELL_SLOW_DISK_CALL int openat(int dir, const char* path, int flags, ...) {
    static const auto real = test_support::real_call<test_support::RealOpenAt>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = test_support::mode_of(flags, args);
    va_end(args);
    return test_support::open_at(real, dir, path, flags, mode);
}

VELL_SLOW_DISK_CALL int openat64(int dir, const char* path, int flags, ...) {
    static const auto real = test_support::real_call<test_support::RealOpenAt>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = test_support::mode_of(flags, args);
    va_end(args);
    return test_support::open_at(real, dir, path, flags, mode);
}

VELL_SLOW_DISK_CALL int close(int fd) {
    static const auto real = test_support::real_call<int (*)(int)>("close");
    test_support::note_closed(fd);
    return real(fd);
}

VELL_SLOW_DISK_CALL int stat(const char* path, struct stat* out) noexcept {
    static const auto real = test_support::real_call<int (*)(const char*, struct stat*)>("stat");
    test_support::maybe_slow(test_support::kStat, AT_FDCWD, path);
    return real(path, out);
}

VELL_SLOW_DISK_CALL int lstat(const char* path, struct stat* out) noexcept {
    static const auto real = test_support::real_call<int (*)(const char*, struct stat*)>("lstat");
    test_support::maybe_slow(test_support::kStat, AT_FDCWD, path);
    return real(path, out);
}

VELL_SLOW_DISK_CALL int fstatat(int dir, const char* path, struct stat* out, int flags) noexcept {
    static const auto real =
        test_support::real_call<int (*)(int, const char*, struct stat*, int)>("fstatat");
    test_support::maybe_slow(test_support::kStat, dir, path);
    return real(dir, path, out, flags);
}

VELL_SLOW_DISK_CALL int statx(int dir, const char* path, int flags, unsigned int mask,
                              struct statx* out) noexcept {
    static const auto real =
        test_support::real_call<int (*)(int, const char*, int, unsigned int, struct statx*)>(
            "statx");
    test_support::maybe_slow(test_support::kStat, dir, path);
    return real(dir, path, flags, mask, out);
}

VELL_SLOW_DISK_CALL DIR* opendir(const char* path) {
    namespace t = test_support;
    static const auto real = t::real_call<DIR* (*)(const char*)>("opendir");
    if (!t::slows(t::kList | t::kReadDir) || !t::on_slow_path(AT_FDCWD, path)) return real(path);
    if (t::slows(t::kList)) t::wait_for_disk();
    DIR* const folder = real(path);
    if (folder != nullptr) {
        std::lock_guard lock(t::slow_disk().mutex);
        t::slow_disk().slow_folders.push_back(folder);
    }
    return folder;
}

VELL_SLOW_DISK_CALL int closedir(DIR* folder) {
    namespace t = test_support;
    static const auto real = t::real_call<int (*)(DIR*)>("closedir");
    {
        std::lock_guard lock(t::slow_disk().mutex);
        auto& folders = t::slow_disk().slow_folders;
        folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
    }
    return real(folder);
}

namespace test_support {

inline void maybe_slow_listing(DIR* folder) {
    if (!slows(kReadDir)) return;
    bool slow;
    {
        std::lock_guard lock(slow_disk().mutex);
        const auto& folders = slow_disk().slow_folders;
        slow = std::find(folders.begin(), folders.end(), folder) != folders.end();
    }
    if (slow) wait_for_disk();
}

}  // namespace test_support

VELL_SLOW_DISK_CALL struct dirent* readdir(DIR* folder) {
    static const auto real = test_support::real_call<struct dirent* (*)(DIR*)>("readdir");
    test_support::maybe_slow_listing(folder);
    return real(folder);
}

VELL_SLOW_DISK_CALL struct dirent64* readdir64(DIR* folder) {
    static const auto real = test_support::real_call<struct dirent64* (*)(DIR*)>("readdir64");
    test_support::maybe_slow_listing(folder);
    return real(folder);
}

VELL_SLOW_DISK_CALL int unlink(const char* path) noexcept {
    static const auto real = test_support::real_call<int (*)(const char*)>("unlink");
    test_support::maybe_slow(test_support::kUnlink, AT_FDCWD, path);
    return real(path);
}

VELL_SLOW_DISK_CALL ssize_t write(int fd, const void* data, size_t size) {
    static const auto real =
        test_support::real_call<ssize_t (*)(int, const void*, size_t)>("write");
    test_support::maybe_slow_file(test_support::kWrite, fd);
    return real(fd, data, size);
}

VELL_SLOW_DISK_CALL ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static const auto real =
        test_support::real_call<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    test_support::maybe_slow_file(test_support::kWrite, fd);
    return real(fd, data, size, offset);
}

VELL_SLOW_DISK_CALL ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    static const auto real =
        test_support::real_call<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    test_support::maybe_slow_file(test_support::kWrite, fd);
    return real(fd, data, size, offset);
}

VELL_SLOW_DISK_CALL int fsync(int fd) {
    static const auto real = test_support::real_call<int (*)(int)>("fsync");
    test_support::note_calling_thread();
    test_support::maybe_slow_file(test_support::kFsync, fd);
    return real(fd);
}

#undef VELL_SLOW_DISK_CALL
