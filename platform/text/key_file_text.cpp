/*
 * Escapes text in one pass over its bytes, so a backslash it adds is never itself escaped.
 */
#include "platform/text/key_file_text.h"

namespace platform {

std::string escapeKeyFileText(std::string_view text, KeyFileEscapes also) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t' && also.tab) {
            out += "\\t";
        } else if (c == '=' && also.equals) {
            out += "\\=";
        } else {
            // Bytes of multi-byte UTF-8 characters land here too, since none equals an ASCII one.
            out += c;
        }
    }
    return out;
}

}  // namespace platform
