/*
 * Finds the application's data, configuration and recordings folders from the XDG variables or the
 * home folder, and creates them on request. Each lookup settles a base folder first, appends the
 * application identifier and then makes whatever is missing, handing back the first error met. The
 * location-only query stops before the creation step and leaves the disk alone.
 */
#include "platform/app_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace fs = std::filesystem;

namespace {

// XDG base folders must be absolute; a relative value is ignored as the XDG rules say.
std::error_code xdgBase(const char* variable, const char* fallbackBelowHome, fs::path& out) {
    // An unset, empty or relative value falls through to the home folder: with XDG_DATA_HOME=data
    // and HOME=/home/u the result is /home/u/.local/share.
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        out = value;
        return {};
    }
    const char* home = std::getenv("HOME");
    std::string homeText = home && home[0] == '/' ? home : "";
    // Without an absolute HOME, the user database's entry for the real user id decides.
    if (homeText.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
            homeText = pw->pw_dir;
    }
    if (homeText.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    out = fs::path(homeText) / fallbackBelowHome;
    return {};
}

FolderResult folderBelow(const char* variable, const char* fallbackBelowHome) {
    fs::path base;
    if (auto ec = xdgBase(variable, fallbackBelowHome, base)) return {{}, ec};
    fs::path folder = base / applicationIdentifier();
    if (auto ec = createPrivateDirectories(folder)) return {{}, ec};
    return {folder, {}};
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
    // stat follows symbolic links, so a link to a folder counts as a folder. An existing folder
    // also ends the recursion.
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? std::error_code{}
                                   : std::make_error_code(std::errc::not_a_directory);
    }
    fs::path parent = path.parent_path();
    // The root is its own parent and a single relative name has an empty one; both stop the climb.
    if (!parent.empty() && parent != path) {
        if (auto ec = createPrivateDirectories(parent)) return ec;
    }
    // Something else may create the folder between the check and this call, so EEXIST is accepted
    // here and the stat below decides whether it really is a folder.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {errno, std::generic_category()};
    if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
    return S_ISDIR(st.st_mode) ? std::error_code{}
                               : std::make_error_code(std::errc::not_a_directory);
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
    fs::path folder = support.path / "Recordings";
    if (auto ec = createPrivateDirectories(folder)) return {{}, ec};
    return {folder, {}};
}

}  // namespace platform
