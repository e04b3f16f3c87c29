/*
 * Rules out forbidden bytes and a leading slash first, then compares each component between
 * slashes with ".." as a whole, so "a..b" passes and "a/../b" does not.
 */
#include "filedrop/peer_name.h"

namespace filedrop {

bool isSafePeerName(std::string_view name) {
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') return false;
    }
    if (!name.empty() && name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace filedrop
