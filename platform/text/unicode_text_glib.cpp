/*
 * Compares, searches, checks and trims UTF-8 text through GLib. Comparing and searching both work
 * on the forms caseFoldedForComparison() makes, so they agree on which letters are equal. GLib's
 * character functions need valid UTF-8, so text is validated first and invalid text takes a
 * bytewise path.
 */
#include "platform/text/unicode_text.h"

#include <glib.h>

#include <memory>

namespace platform {
namespace {

struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFree>;

}  // namespace

std::string caseFoldedForComparison(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    GString lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
    if (!lower) return std::string(text);
    // Makes both spellings of an accented letter equal: U+00C9 is lowered to U+00E9, then split
    // into "e" and U+0301, just as "E" plus U+0301 ends up.
    GString decomposed(g_utf8_normalize(lower.get(), -1, G_NORMALIZE_NFD));
    return decomposed ? std::string(decomposed.get()) : std::string(lower.get());
}

bool isPlainUtf8Text(std::string_view text) {
    // With a length, GLib refuses a NUL byte inside it as well.
    return text.empty() || g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    const std::string left = caseFoldedForComparison(a);
    const std::string right = caseFoldedForComparison(b);
    // An invalid text keeps its bytes in its form, so it is still invalid here and the pair is
    // ordered by bytes.
    if (!g_utf8_validate(left.c_str(), -1, nullptr) || !g_utf8_validate(right.c_str(), -1, nullptr))
        return left.compare(right);
    return g_utf8_collate(left.c_str(), right.c_str());
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part) {
    // An empty part is found in every text, and a plain "e" in an accented one, whose form starts
    // with "e".
    return caseFoldedForComparison(text).find(caseFoldedForComparison(part)) != std::string::npos;
}

std::string trimmedWhitespace(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        // Only ASCII white space is trimmed here, as single bytes.
        size_t begin = text.find_first_not_of(" \t\n\r\v\f");
        if (begin == std::string_view::npos) return {};
        size_t end = text.find_last_not_of(" \t\n\r\v\f");
        return std::string(text.substr(begin, end - begin + 1));
    }
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin)))
        begin = g_utf8_next_char(begin);
    // Stops at begin, which the first loop left at end if all was white space; the result is then
    // empty.
    while (end > begin) {
        const char* previous = g_utf8_find_prev_char(begin, end);
        if (!previous || !g_unichar_isspace(g_utf8_get_char(previous))) break;
        end = previous;
    }
    return std::string(begin, end);
}

}  // namespace platform
