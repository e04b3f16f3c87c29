/*
 * Classifies code points, converts between UTF-8 and UTF-32 and finds the last grapheme cluster,
 * through ICU. Neither conversion reports failure: what cannot be converted becomes U+FFFD and the
 * rest goes on. The cluster search opens its own iterator in each call, so calls share no state.
 */
#include "platform/text/unicode_text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

namespace platform {

bool isControlOrFormat(char32_t c) {
    int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isWhiteSpace(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        // Moves i past the sequence it reads and gives a negative c for an ill-formed one.
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        uint8_t buffer[4];
        int32_t n = 0;
        UBool error = false;
        // Sets error for a surrogate or a value above U+10FFFF.
        U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
        if (error) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
    }
    return out;
}

size_t lastGraphemeClusterStart(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    size_t start = 0;
    // ICU calls do nothing once status holds a failure, so one check covers both opens.
    if (U_SUCCESS(status)) {
        ubrk_setUText(it, utext, &status);
        int32_t last = ubrk_last(it);
        // The last boundary is the text's end, so the cluster starts at the one before: for "ae"
        // plus U+0301, 4 bytes, last is 4 and previous is 1.
        int32_t previous = U_SUCCESS(status) ? ubrk_preceding(it, last) : UBRK_DONE;
        if (previous != UBRK_DONE) start = static_cast<size_t>(previous);  // native UTF-8 offsets
    }
    ubrk_close(it);
    utext_close(utext);
    if (U_FAILURE(status)) {
        // Fall back to the last code point.
        size_t i = text.size() - 1;
        while (i > 0 && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) --i;
        return i;
    }
    return start;
}

}  // namespace platform
