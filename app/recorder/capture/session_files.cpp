#include "app/recorder/capture/session_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

namespace bv {
namespace {

constexpr const char* kResultPrefix = "combined-call-";

// Stamps already taken by a recording in the folder ("combined-call-<stamp>.<ext>").
std::set<std::string> takenStamps(const std::string& folder) {
    std::set<std::string> taken;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return taken;
    const std::string prefix = kResultPrefix;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot <= prefix.size()) continue;
        taken.insert(name.substr(prefix.size(), dot - prefix.size()));
    }
    closedir(dir);
    return taken;
}

// Gives the locked claim folder its final name, never over an existing one.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: rename() would replace an empty folder, so the name
    // is tested first (the gap is one between two of our own sessions, a second apart).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string recordingTimeStamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

Outcome<ActiveFiles> claimSessionFiles(const std::string& recordingsFolder, std::time_t when) {
    std::string claim = recordingsFolder + "/" + kClaimFolderPrefix + "XXXXXX";
    if (!::mkdtemp(claim.data()))  // mode 0700
        return Failure::systemError("Could not create a session folder in " + recordingsFolder,
                                    errno);
    int lockError = 0;
    std::optional<CaptureFolderLock> lock = CaptureFolderLock::tryLock(claim, &lockError);
    if (!lock) {
        ::rmdir(claim.c_str());
        return Failure::systemError("Could not lock " + claim, lockError ? lockError : EWOULDBLOCK);
    }
    const std::string base = recordingTimeStamp(when);
    const std::set<std::string> taken = takenStamps(recordingsFolder);
    int err = EEXIST;
    for (int n = 0; n < 10000; ++n) {
        const std::string stamp = n == 0 ? base : base + "-" + std::to_string(n);
        if (taken.count(stamp)) continue;
        const std::string session = recordingsFolder + "/" + kCaptureFolderPrefix + stamp;
        // The rename claims the stamp atomically: a folder that exists belongs to another session.
        err = renameNoReplace(claim, session);
        if (err == EEXIST || err == ENOTEMPTY) continue;
        if (err != 0) break;
        return ActiveFiles{session + "/mic.pcm",
                           session + "/application.pcm",
                           recordingsFolder + "/" + kResultPrefix + stamp + ".m4a",
                           recordingsFolder,
                           session,
                           std::make_shared<CaptureFolderLock>(std::move(*lock))};
    }
    ::rmdir(claim.c_str());
    return Failure::systemError("Could not create a session folder in " + recordingsFolder, err);
}

}  // namespace bv
