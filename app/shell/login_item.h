#pragma once

#include "app/ports/settings_ports.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

// Launch at login: an XDG autostart entry for this application whose command carries
// --login-item, so that a launch by the session can be told from a normal one.
namespace bv {

inline constexpr std::string_view kLoginItemArgument = "--login-item";

// $XDG_CONFIG_HOME/autostart/<application id>.desktop (else ~/.config/autostart/...).
std::filesystem::path autostartEntryPath();

// The Exec value for `program` with --login-item: the program quoted by the Desktop Entry
// rules (reserved characters inside double quotes with `"`, `` ` ``, `$` and `\` escaped, then
// `\` escaped again for the string value, and `%` doubled).
std::string autostartExecValue(const std::filesystem::path& program);

// The whole entry for `program`.
std::string autostartEntry(const std::filesystem::path& program);

// Writes (true) or removes (false) our own entry; `program` is this executable's absolute
// path. Errors carry the failing step's code; nothing else in the autostart folder is touched.
[[nodiscard]] std::error_code setLaunchAtLogin(bool on, const std::filesystem::path& program);

// The entry exists and is not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
bool launchAtLoginIsOn();

// Whether this launch came from the autostart entry.
bool launchedAsLoginItem(int argc, const char* const* argv);

// The user's launcher entry for this application: $XDG_DATA_HOME/applications/<id>.desktop
// (else ~/.local/share/applications/...), which takes precedence over one of the system's.
std::filesystem::path launcherEntryPath();

// `entry` with the program of every Exec and TryExec key replaced by `program`, the arguments
// and field codes after it kept.
std::string launcherEntryWithProgram(const std::string& entry,
                                     const std::filesystem::path& program);

// Points the application's launcher at `program`: the user's entry, else a copy of the first
// system entry ($XDG_DATA_DIRS) in the user's place. Without any launcher entry nothing is
// written.
[[nodiscard]] std::error_code pointLauncherAt(const std::filesystem::path& program);

// The absolute path of this executable (/proc/self/exe).
std::filesystem::path currentExecutable();

// The autostart entry as the settings sheet switches it: the entry starts what
// `launchedProgram` names when switched on (what launchers start: the current version's link
// when this executable is that version). Asked at each switch, since an update moves it.
recorder::LoginItemSwitch autostartLoginItem(
    std::function<std::filesystem::path()> launchedProgram);

}  // namespace bv
