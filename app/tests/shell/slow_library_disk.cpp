// An LD_PRELOAD shim for the application's tests: the recordings folder lies on a slow disk, as
// libvell's slow-system-call shim (p2p/tests/support/slow_system_calls.h) makes fsync slow for
// the tests built with it. Each open() of a path under VELL_SLOW_FOLDER (or beginning with
// VELL_SLOW_PREFIX) waits VELL_SLOW_OPEN_MS first and then opens as asked, until the file
// VELL_SLOW_UNTIL exists: then the disk is quick again, and a wait under way ends at once. The file
// VELL_SLOW_WAITING, when given, is created as soon as an open waits for the disk. So a test holds
// the application's listing open for as long as it needs to see it, without sleeping itself. Not
// for a sanitizer build, whose runtime must be the first library loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct SlowDisk {
    std::chrono::milliseconds delay{0};
    std::string folder;  // ends with '/'
    std::string until;
    std::string waiting;
};

const SlowDisk& slowDisk() {
    static const SlowDisk disk = [] {
        SlowDisk d;
        const char* ms = std::getenv("VELL_SLOW_OPEN_MS");
        const char* folder = std::getenv("VELL_SLOW_FOLDER");
        const char* until = std::getenv("VELL_SLOW_UNTIL");
        const char* waiting = std::getenv("VELL_SLOW_WAITING");
        // Or only the files whose paths begin so (one file, and the temporaries beside it).
        const char* prefix = std::getenv("VELL_SLOW_PREFIX");
        if (ms == nullptr || ((folder == nullptr || *folder == '\0') && prefix == nullptr))
            return d;
        d.delay = std::chrono::milliseconds(std::atoi(ms));
        if (prefix != nullptr) {
            d.folder = prefix;
        } else {
            d.folder = folder;
            if (d.folder.back() != '/') d.folder += '/';
        }
        if (until != nullptr) d.until = until;
        if (waiting != nullptr) d.waiting = waiting;
        return d;
    }();
    return disk;
}

bool recovered(const SlowDisk& disk) {
    return !disk.until.empty() && ::access(disk.until.c_str(), F_OK) == 0;
}

// The disk at work on a file of the slow folder.
void waitForDisk(const char* path) {
    const SlowDisk& disk = slowDisk();
    if (disk.delay.count() <= 0 || path == nullptr ||
        std::strncmp(path, disk.folder.c_str(), disk.folder.size()) != 0)
        return;
    if (!disk.waiting.empty()) ::close(::creat(disk.waiting.c_str(), 0600));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + disk.delay;
    for (Clock::time_point now = Clock::now(); now < end && !recovered(disk); now = Clock::now())
        std::this_thread::sleep_for(
            std::min<Clock::duration>(end - now, std::chrono::milliseconds(10)));
}

// The mode argument is there only when the flags create a file.
mode_t modeOf(int flags, va_list arguments) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(arguments, unsigned int));
    return 0;
}

using Open = int (*)(const char*, int, ...);

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    waitForDisk(path);
    return next(path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open64"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    waitForDisk(path);
    return next(path, flags, mode);
}
