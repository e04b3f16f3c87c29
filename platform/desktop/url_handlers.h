#pragma once

#include <optional>
#include <string>

namespace platform {

// The desktop's registry of applications by URL scheme (XDG mimeapps.list and the desktop
// entries of the XDG data folders, as the desktop's own "open" uses them).

// The desktop id ("name.desktop") of the user's default application for URLs of `scheme`
// (the type "x-scheme-handler/<scheme>"), or nothing when none is set or it is not installed.
std::optional<std::string> defaultApplicationForScheme(const std::string& scheme);

// Starts the application of `desktopId` with `url` as its one argument, as its desktop entry's
// command line says (the entry's words, never a shell). The outcome of the start is not waited
// for. False with `error` when there is no such application or it cannot be started.
bool openUrlWithApplication(const std::string& desktopId, const std::string& url,
                            std::string& error);

}  // namespace platform
