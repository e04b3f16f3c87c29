#pragma once

// What counts as a recording of the library: the one rule every listing of the folder keeps.

#include <filesystem>
#include <string>
#include <vector>

namespace bv {

enum class MemberKind { none, plain, sealed };

// A file belongs to the library when its name begins with "combined-call-" and its extension
// is exactly "wav", "m4a" (plain) or "bcrecording" (sealed); both tests are case-sensitive.
MemberKind libraryMemberKind(const std::string& fileName);

// A recording's capture folder, ".capture-<stamp>" beside "combined-call-<stamp>.<ext>": the raw
// tracks that its save, or a recovery after a crash, mixes into that plain file.
inline constexpr const char* kCaptureFolderPrefix = ".capture-";

// Whether `fileName` in `folder` is a plain library member whose capture folder is still there:
// a mix being written or sealed, or one that a kill cut short, which the recovery of that folder
// replaces. Such a file is no recording of its own yet.
bool isOwnedByCaptureFolder(const std::filesystem::path& folder, const std::string& fileName);

// The names in `folder` in the file system's order, hidden ones ("." first) and folders never.
// False when the folder cannot be listed (`names` is then empty).
bool listFolder(const std::filesystem::path& folder, std::vector<std::string>& names);

}  // namespace bv
