/*
 * Finds a time stamp that no session or recording in the folder uses and claims it. Existing
 * recordings are listed once, then candidate stamps are tried in order until mkdir succeeds. Only
 * the session folder is created; the track and result paths are just composed.
 */
#include "BrindlecastVezareMac/recorder/session_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

namespace bv {
namespace {

constexpr const char* kResultPrefix = "combined-call-";

// Stamps already taken by a recording in the folder ("combined-call-<stamp>.<ext>").
std::set<std::string> takenStamps(const std::string& folder) {
    std::set<std::string> taken;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened counts as holding no recordings; if it is missing, mkdir in
    // claimSessionFiles() fails and reports it.
    if (!dir) return taken;
    const std::string prefix = kResultPrefix;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t dot = name.rfind('.');
        // "combined-call-x-1.m4a" yields "x-1"; a name without a dot, or with nothing before it,
        // takes no stamp.
        if (dot == std::string::npos || dot <= prefix.size()) continue;
        taken.insert(name.substr(prefix.size(), dot - prefix.size()));
    }
    closedir(dir);
    return taken;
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
    const std::string base = recordingTimeStamp(when);
    const std::set<std::string> taken = takenStamps(recordingsFolder);
    // Tries the bare stamp, then "-1" to "-9999"; any mkdir error other than EEXIST ends the
    // search at once.
    for (int n = 0; n < 10000; ++n) {
        const std::string stamp = n == 0 ? base : base + "-" + std::to_string(n);
        if (taken.count(stamp)) continue;
        const std::string session = recordingsFolder + "/.capture-" + stamp;
        // mkdir claims the stamp atomically: a folder that exists belongs to another session.
        if (::mkdir(session.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return Failure::system(systemErrorText("Could not create " + session, errno));
        }
        return ActiveFiles{session + "/mic.pcm", session + "/application.pcm",
                           recordingsFolder + "/" + kResultPrefix + stamp + ".m4a",
                           recordingsFolder, session};
    }
    return Failure::system(
        systemErrorText("Could not create a session folder in " + recordingsFolder, EEXIST));
}

}  // namespace bv
