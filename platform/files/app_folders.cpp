#include "platform/files/app_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/base/system_error.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// XDG base folders must be absolute; a relative value is ignored as the XDG rules say.
std::error_code xdgBase(const char* variable, const char* fallbackBelowHome, fs::path& out) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        out = value;
        return {};
    }
    const char* home = std::getenv("HOME");
    std::string homeText = home && home[0] == '/' ? home : "";
    if (homeText.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
            homeText = pw->pw_dir;
    }
    if (homeText.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    out = fs::path(homeText) / fallbackBelowHome;
    return {};
}

struct Tightened {
    std::mutex mutex;
    std::vector<fs::path> told;  // under mutex, in the order they were
    FolderTold listener;         // under mutex
};

Tightened& tightened() {
    static Tightened* instance = new Tightened;  // outlives every thread that may still ask
    return *instance;
}

// Said once per folder and process: a folder is looked at each time it is asked for.
void tellTightened(const fs::path& folder) {
    Tightened& state = tightened();
    std::lock_guard lock(state.mutex);
    if (std::find(state.told.begin(), state.told.end(), folder) != state.told.end()) return;
    state.told.push_back(folder);
    std::fprintf(stderr,
                 "brindlecast-vezare: %s was open to other users; it is now yours alone (0700)\n",
                 folder.c_str());
    if (state.listener) state.listener(folder);
}

// Takes group and others' access away from the open folder when it is the user's own.
std::error_code tightenOpened(int fd, const struct stat& status, const fs::path& path) {
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) == 0) return {};
    if (::fchmod(fd, 0700) != 0) return lastError();
    tellTightened(path);
    return {};
}

// A folder of the app's that already existed may have been made open to others (by an older
// tool, a careless copy): the recordings and what is kept about them are the user's alone. The
// folder is taken as it is reached (a link the user made to move it is followed); one of another
// user's is left as it is.
void keepPrivate(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // what the folder's users then meet is theirs to tell
    struct stat status {};
    // A folder that cannot be changed (a read-only file system) is still used: said, not failed.
    if (::fstat(fd, &status) == 0)
        if (const std::error_code error = tightenOpened(fd, status, path))
            std::fprintf(stderr, "brindlecast-vezare: %s is open to other users: %s\n",
                         path.c_str(), error.message().c_str());
    ::close(fd);
}

FolderResult privateFolder(fs::path folder) {
    if (auto ec = createPrivateDirectories(folder)) return {{}, ec};
    keepPrivate(folder);
    return {std::move(folder), {}};
}

FolderResult folderBelow(const char* variable, const char* fallbackBelowHome) {
    fs::path base;
    if (auto ec = xdgBase(variable, fallbackBelowHome, base)) return {{}, ec};
    return privateFolder(base / applicationIdentifier());
}

}  // namespace

const std::string& applicationIdentifier() {
    // Linux processes carry no bundle identifier, so the fixed one names our folders.
    static const std::string identifier = kFallbackApplicationIdentifier;
    return identifier;
}

std::error_code createPrivateDirectories(const fs::path& path) {
    if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? std::error_code{}
                                   : std::make_error_code(std::errc::not_a_directory);
    }
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto ec = createPrivateDirectories(parent)) return ec;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {errno, std::generic_category()};
    if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
    return S_ISDIR(st.st_mode) ? std::error_code{}
                               : std::make_error_code(std::errc::not_a_directory);
}

namespace {

std::error_code checkOpenedFolder(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_DIRECTORY is checked first: a link is told as a link, not as some other file.
        struct stat link {};
        if (errno == ENOTDIR && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return lastError();
    }
    struct stat status {};
    std::error_code error;
    if (::fstat(fd, &status) != 0)
        error = lastError();
    else if (!S_ISDIR(status.st_mode))
        error = std::make_error_code(std::errc::not_a_directory);
    else if (status.st_uid != ::geteuid())
        error = std::make_error_code(std::errc::permission_denied);
    else
        error = tightenOpened(fd, status, path);
    ::close(fd);
    return error;
}

}  // namespace

void whenFolderMadePrivate(FolderTold listener) {
    Tightened& state = tightened();
    std::lock_guard lock(state.mutex);
    state.listener = std::move(listener);
    if (state.listener)
        for (const fs::path& folder : state.told) state.listener(folder);
}

std::string folderMadePrivateText(const fs::path& folder) {
    return "The folder “" + folder.string() +
           "”, where the app keeps your recordings or what it knows about them, was open to other "
           "users of this computer. It is now yours alone.";
}

std::error_code checkOwnFolder(const fs::path& path) {
    if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
    return checkOpenedFolder(path);
}

std::error_code makeOwnFolder(const fs::path& path) {
    if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto ec = createPrivateDirectories(parent)) return ec;
    }
    // Never over anything: what is already there (another user's folder, a link) is checked.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    return checkOpenedFolder(path);
}

fs::path stateFolderLocation() {
    fs::path base;
    if (xdgBase("XDG_STATE_HOME", ".local/state", base)) return {};
    return base / applicationIdentifier();
}

fs::path ownRuntimeBase() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (!value || value[0] != '/') return {};
    const int fd = ::open(value, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat status {};
    const bool own =
        ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & 022) == 0;
    ::close(fd);
    return own ? fs::path(value) : fs::path();
}

fs::path runtimeFolder() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    std::string why = "$XDG_RUNTIME_DIR is not set";
    fs::path folder;
    if (value && value[0] == '/') {
        folder = fs::path(value) / applicationIdentifier();
        const std::error_code error = makeOwnFolder(folder);
        if (!error) return folder;
        why = folder.string() + " cannot be used (" + error.message() + ")";
    }
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        const fs::path state = stateFolderLocation();
        std::fprintf(stderr, "brindlecast-vezare: %s; files of the session are kept in %s\n",
                     why.c_str(), state.empty() ? "no folder" : state.c_str());
    }
    return {};
}

FolderResult applicationSupportFolder() {
    return folderBelow("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path configurationFolderLocation() {
    fs::path base;
    if (xdgBase("XDG_CONFIG_HOME", ".config", base)) return {};
    return base / applicationIdentifier();
}

FolderResult configurationFolder() {
    return folderBelow("XDG_CONFIG_HOME", ".config");
}

FolderResult recordingsFolder() {
    FolderResult support = applicationSupportFolder();
    if (!support.ok()) return support;
    return privateFolder(support.path / "Recordings");
}

}  // namespace platform
