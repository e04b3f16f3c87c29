/*
 * Clears leftover temporary files by walking each folder's entries: a name must first pass
 * isOwnTemporaryName, then the entry must be a regular file last modified before startedAt, and it
 * is unlinked after that. Checking the name first spares a stat call for everything else. Both the
 * stat and the removal go through the open directory's descriptor, so they act on the folder that
 * was opened even if its path changes meanwhile. A folder or entry that fails a step is skipped
 * and the sweep goes on.
 */
#include "app/store/temporary_sweep.h"

#include "app/store/store_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace bv {
namespace {

// Taken while the program's statics are initialised, so a late first call to processStartTime
// still gets the early moment.
const std::chrono::system_clock::time_point kLoadedAt = std::chrono::system_clock::now();

// The caller checks the length first, since text[i] is not bounds-checked. Digits pass in either
// case mode.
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
    // 36 characters are 8, 4, 4, 4 and 12 digits with four dashes between them.
    for (size_t dash : {8u, 13u, 18u, 23u})
        if (part[dash] != '-') return false;
    return allOf(part, 0, 8, true) && allOf(part, 9, 4, true) && allOf(part, 14, 4, true) &&
           allOf(part, 19, 4, true) && allOf(part, 24, 12, true);
}

}  // namespace

std::chrono::system_clock::time_point processStartTime() {
    return kLoadedAt;
}

bool isOwnTemporaryName(const std::string& name) {
    static const std::string kSuffix = ".tmp";
    // The shortest match is 23 characters: dot, one-character name, dot, 16 digits, ".tmp".
    // Testing the size first also keeps the subtraction below from wrapping.
    if (name.size() < 1 + 1 + 1 + 16 + kSuffix.size() || name[0] != '.' ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    const std::string stem = name.substr(1, name.size() - 1 - kSuffix.size());
    // The last dot splits the stem, so ".a.m4a.0123456789abcdef.tmp" yields the file name "a.m4a"
    // and the 16 digits.
    const size_t dot = stem.rfind('.');
    return dot != std::string::npos && dot > 0 && isRandomPart(stem.substr(dot + 1));
}

size_t sweepTemporaries(const std::vector<std::filesystem::path>& folders,
                        std::chrono::system_clock::time_point startedAt) {
    size_t removed = 0;
    for (const auto& folder : folders) {
        const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) continue;
        // On success the stream owns dirFd and closedir closes it; on failure it must be closed
        // here.
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!isOwnTemporaryName(name)) continue;
            struct stat st {};
            // A symbolic link is examined itself, not its target, so it is not a regular file and
            // stays.
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            const auto written = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // A file stamped exactly at startedAt stays.
            if (written >= startedAt) continue;
            if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
                ++removed;
                storeLog().info("Removed %s, left by a write cut short", name.c_str());
            }
        }
        ::closedir(dir);
    }
    return removed;
}

}  // namespace bv
