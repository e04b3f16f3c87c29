#pragma once

// The backslash escapes of key-file text: the "key=value" lines of desktop entries and of the
// settings file. A backslash, a line feed and a carriage return are always escaped ("\\", "\n",
// "\r"), so that a value stays on its one line.

#include <string>
#include <string_view>

namespace platform {

struct KeyFileEscapes {
    bool tab = false;     // "\t": desktop entries; the settings file keeps its tabs as they are
    bool equals = false;  // "\=": the settings file's keys, which may hold "="
};

std::string escapeKeyFileText(std::string_view text, KeyFileEscapes also = {});

}  // namespace platform
