#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace bv {

// A title turned into a safe file base name: the nine characters / \ : * ? " < > | and control
// or format characters become "-", runs of white space one space, "." and " " trimmed at both
// ends, at most 150 bytes of UTF-8 (cut by whole user-perceived characters); "Recording" when
// nothing is left. White space that is also a control character (tab, line breaks) counts as
// white space.
std::string sanitizedFileName(std::string_view title);

// sanitizedFileName(base), with " (2)", " (3)"... appended until its lower-cased form is not in
// `taken`; that form is added to `taken`. Returns the name with "." + extension unless the
// extension is empty. Only base names take part in the comparison.
std::string uniqueFileName(std::string_view base, std::string_view extension,
                           std::set<std::string>& taken);

// The extension a staged copy gets from a file name: that of its last path component when it is
// 1 to 10 ASCII letters or digits, else "m4a". Used for names read from a container's header,
// which are never used as paths.
std::string stagedExtension(std::string_view fileName);

}  // namespace bv
