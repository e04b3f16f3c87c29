/*
 * Makes file names for staged copies out of free text. sanitizedFileName() cleans a title,
 * uniqueFileName() builds on it and numbers clashes through the caller's `taken` set, and
 * stagedExtension() picks an extension by itself. One `taken` set has to serve all names of a
 * folder, or clashes go unseen.
 */
#include "app/send/file_names.h"

#include "platform/text/unicode_text.h"

namespace bv {
namespace {

constexpr size_t kMaxNameBytes = 150;
constexpr std::u32string_view kForbidden = U"/\\:*?\"<>|";

std::string trimDotsAndSpaces(std::string text) {
    size_t begin = text.find_first_not_of(". ");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(". ");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string sanitizedFileName(std::string_view title) {
    std::u32string joined;
    bool pendingSpace = false;
    for (char32_t c : platform::decodeUtf8(title)) {
        if (platform::isWhiteSpace(c)) {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing white space vanish: "  a \t b " becomes "a b".
            pendingSpace = !joined.empty();
            continue;
        }
        if (pendingSpace) joined.push_back(U' ');
        pendingSpace = false;
        bool replace =
            kForbidden.find(c) != std::u32string_view::npos || platform::isControlOrFormat(c);
        joined.push_back(replace ? U'-' : c);
    }
    std::string name = trimDotsAndSpaces(platform::encodeUtf8(joined));
    while (name.size() > kMaxNameBytes) name.resize(platform::lastGraphemeClusterStart(name));
    // The cut can leave a dot or space at the new end, hence the second trim.
    name = trimDotsAndSpaces(std::move(name));
    return name.empty() ? "Recording" : name;
}

std::string uniqueFileName(std::string_view base, std::string_view extension,
                           std::set<std::string>& taken) {
    std::string name = sanitizedFileName(base);
    if (taken.count(platform::caseFoldedForComparison(name))) {
        // With "memo" and "memo (2)" taken, "Memo" becomes "Memo (3)". The suffix comes on top of
        // the 150 bytes.
        for (int k = 2;; ++k) {
            std::string candidate = name + " (" + std::to_string(k) + ")";
            if (!taken.count(platform::caseFoldedForComparison(candidate))) {
                name = std::move(candidate);
                break;
            }
        }
    }
    taken.insert(platform::caseFoldedForComparison(name));
    return extension.empty() ? name : name + "." + std::string(extension);
}

std::string stagedExtension(std::string_view fileName) {
    size_t slash = fileName.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    size_t dot = last.rfind('.');
    // A leading dot marks no extension: ".memo" gives "m4a", while "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0) return "m4a";
    std::string_view extension = last.substr(dot + 1);
    if (extension.empty() || extension.size() > 10) return "m4a";
    for (char c : extension) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return "m4a";
    }
    return std::string(extension);
}

}  // namespace bv
