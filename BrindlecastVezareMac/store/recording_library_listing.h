#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bv {

enum class MemberKind { none, plain, sealed };

// A file belongs to the library when its name begins with "combined-call-" and its extension
// is exactly "wav", "m4a" (plain) or "bcrecording" (sealed); both tests are case-sensitive.
MemberKind libraryMemberKind(const std::string& fileName);

// The names in `folder` in the file system's order, hidden ones ("." first) only when asked,
// folders never. False when the folder cannot be listed (`names` is then empty).
bool listFolder(const std::filesystem::path& folder, bool includeHidden,
                std::vector<std::string>& names);

}  // namespace bv
