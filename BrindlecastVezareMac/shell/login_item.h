#pragma once

#include <filesystem>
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

// A user-facing description of a setLaunchAtLogin() failure.
std::string launchAtLoginErrorText(std::error_code error, bool on);

// The absolute path of this executable (/proc/self/exe).
std::filesystem::path currentExecutable();

}  // namespace bv
