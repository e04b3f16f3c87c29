// The slow disk of test_support/slow_disk.h, preloaded (LD_PRELOAD) into the application by
// its tests and told by environment what to slow. VELL_SLOW_CALLS names the slow calls ("open",
// "stat", "list", "readdir", "unlink", "write", "fsync", by commas; open when unset) on the paths
// under VELL_SLOW_FOLDER or beginning with VELL_SLOW_PREFIX; each waits VELL_SLOW_MS first, until
// the file VELL_SLOW_UNTIL exists: then the disk is quick again, and a wait under way ends at once.
// With VELL_SLOW_NO_TMPFILE=1 the file system there makes no unnamed file (O_TMPFILE).
// The file VELL_SLOW_WAITING, when given, is created as soon as a call waits for the disk. So a
// test holds the application's listing open for as long as it needs to see it, without sleeping
// itself. The file VELL_SLOW_MAIN_CALLS, when given, gets a line for each slow call made on the
// process's main thread (the window's), which a window that answers at all times never makes.
// Not for a sanitizer build, whose runtime must be the first library loaded.
#include <cstdlib>
#include <string>

#include "test_support/slow_disk.h"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

const std::string& untilFile() {
    static const std::string file = environment("VELL_SLOW_UNTIL");
    return file;
}

const std::string& waitingFile() {
    static const std::string file = environment("VELL_SLOW_WAITING");
    return file;
}

const std::string& mainCallsFile() {
    static const std::string file = environment("VELL_SLOW_MAIN_CALLS");
    return file;
}

void noteWait() {
    if (!waitingFile().empty()) ::close(::creat(waitingFile().c_str(), 0600));
    if (mainCallsFile().empty() || ::gettid() != ::getpid()) return;
    const int fd = ::open(mainCallsFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, "slow call on the main thread\n", 29);
    ::close(fd);
}

unsigned callsNamed(const std::string& names) {
    using namespace test_support;
    if (names.empty()) return kOpen;
    unsigned calls = 0;
    const std::pair<const char*, unsigned> known[] = {
        {"open", kOpen},     {"stat", kStat},   {"list", kList},  {"readdir", kReadDir},
        {"unlink", kUnlink}, {"write", kWrite}, {"fsync", kFsync}};
    for (size_t at = 0; at <= names.size();) {
        const size_t end = std::min(names.find(',', at), names.size());
        for (const auto& [name, call] : known)
            if (names.compare(at, end - at, name) == 0) calls |= call;
        at = end + 1;
    }
    return calls;
}

__attribute__((constructor)) void configure() {
    namespace t = test_support;
    const std::string ms = environment("VELL_SLOW_MS");
    std::string folder = environment("VELL_SLOW_FOLDER");
    const char* prefix = std::getenv("VELL_SLOW_PREFIX");
    if (ms.empty() || (folder.empty() && prefix == nullptr)) return;
    if (prefix == nullptr && folder.back() != '/') folder += '/';
    t::slow_paths({}, {prefix != nullptr ? std::string(prefix) : folder});
    t::SlowDisk& disk = t::slow_disk();
    if (!untilFile().empty())
        disk.recovered = [] { return ::access(untilFile().c_str(), F_OK) == 0; };
    if (!waitingFile().empty() || !mainCallsFile().empty()) disk.waits = noteWait;
    disk.no_unnamed_files = environment("VELL_SLOW_NO_TMPFILE") == "1";
    t::slow_down(callsNamed(environment("VELL_SLOW_CALLS")), std::atoi(ms.c_str()));
}

}  // namespace
