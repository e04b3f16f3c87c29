#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

// The application's identifier, which names its data and configuration folders and its
// secret-store service. Computed once, thread-safely, on first use; fixed for the process.
const std::string& applicationIdentifier();

// The identifier used when the process was started without one of its own.
inline constexpr const char* kFallbackApplicationIdentifier = "com.morvane.brindlecast.vezare";

// A folder operation's outcome: the folder's path, or the error of the step that failed
// (the path is then empty).
struct FolderResult {
    std::filesystem::path path;
    std::error_code error;

    bool ok() const { return !error; }
};

// $XDG_DATA_HOME/<applicationIdentifier()> (else ~/.local/share/...). Created with mode 0700
// when missing, intermediate folders included; an existing folder is left as it is. Nothing is
// cached: every call repeats the steps, so a folder removed meanwhile is made again.
// Any thread may call.
[[nodiscard]] FolderResult applicationSupportFolder();

// applicationSupportFolder() / "Recordings", made the same way.
[[nodiscard]] FolderResult recordingsFolder();

// $XDG_CONFIG_HOME/<applicationIdentifier()> (else ~/.config/...), made the same way. Holds the
// settings file.
[[nodiscard]] FolderResult configurationFolder();

// Where configurationFolder() is, without making it; empty when no base folder is known.
std::filesystem::path configurationFolderLocation();

// Makes `path` and its missing parents with mode 0700 (an existing folder is no error).
[[nodiscard]] std::error_code createPrivateDirectories(const std::filesystem::path& path);

}  // namespace platform
