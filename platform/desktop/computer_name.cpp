/*
 * Looks up the computer's display name, first in the machine-info text and then from the host
 * name.
 */
#include "platform/desktop/computer_name.h"

#include "platform/files/regular_file_text.h"

#include <unistd.h>

#include <sstream>

namespace platform {
namespace {

// A machine-info value: optionally quoted, with backslash escapes.
std::string unquoted(std::string value) {
    // Only a matching pair is removed; a lone quote character stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // The character after a backslash is taken literally, so \" gives a quote; a backslash at
        // the very end is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> computerName() {
    std::string text;
    (void)readRegularFile("/etc/machine-info", text, 1 << 20);  // none read: the host name
    std::istringstream info(text);
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = unquoted(line.substr(16));
        if (!value.empty()) return value;
    }
    // The last byte stays zero, so even a truncated name is terminated.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
    return std::nullopt;
}

}  // namespace platform
