#pragma once

#include <filesystem>
#include <functional>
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

// Finds (and makes when missing) a folder each time it is called: the recordings folder, say.
using FolderOperation = std::function<FolderResult()>;

// $XDG_DATA_HOME/<applicationIdentifier()> (else ~/.local/share/...). Created with mode 0700
// when missing, intermediate folders included; an existing folder of the user's that is open to
// others is made 0700, said once on standard error (a link to it is followed). Nothing is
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

// A folder for the app's own files that others must not plant files in or read: checked on the
// opened folder, never through a link (a link in its place is errc::too_many_symbolic_link_levels,
// whatever it points to), it must be a folder (errc::not_a_directory) of this
// process's user (errc::permission_denied). Group and others lose any access they had to a
// folder of the user's own (it is made 0700). checkOwnFolder() makes nothing: a missing folder
// is errc::no_such_file_or_directory; makeOwnFolder() makes it, and missing parents, 0700.
[[nodiscard]] std::error_code checkOwnFolder(const std::filesystem::path& path);
[[nodiscard]] std::error_code makeOwnFolder(const std::filesystem::path& path);

// Told of each folder of the app's that was found open to others and made 0700 (once per folder
// and process; those made so before the listener came are told at once). Called on the thread
// that looked at the folder, under a lock that setting another listener waits for: after
// whenFolderMadePrivate({}) returns, the last listener is never called again.
using FolderTold = std::function<void(const std::filesystem::path& folder)>;
void whenFolderMadePrivate(FolderTold listener);
// What the user is told of such a folder.
std::string folderMadePrivateText(const std::filesystem::path& folder);

// $XDG_STATE_HOME/<applicationIdentifier()> (else ~/.local/state/...), not made; empty when no
// base folder is known.
std::filesystem::path stateFolderLocation();

// Where a run keeps its small files of the session (the journals' first choice, the
// single-instance lock when the runtime folder itself is shared or takes no file):
// $XDG_RUNTIME_DIR/<application
// id>, made or checked with makeOwnFolder(). Empty when $XDG_RUNTIME_DIR is not set or that
// folder is not the user's own (another user made it first in a shared runtime folder, or it is
// a link): the state folder is used then, which is said once on standard error.
std::filesystem::path runtimeFolder();

// $XDG_RUNTIME_DIR itself when it is a folder of this user that no one else may write in, as
// the session makes it; empty otherwise (unset, shared with other users, another user's).
std::filesystem::path ownRuntimeBase();

}  // namespace platform
