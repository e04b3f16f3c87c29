#pragma once

// Names that peers choose (offered file and folder names) end up in paths the receiving side
// builds beneath its destination. The library checks the paths inside a folder offer, but not
// the offer's own name, and this module reaches the library only through its flat interface.

#include <string_view>

namespace filedrop {

// False for a NUL, a control character (below 0x20, and 0x7f), a backslash, an absolute path
// or a ".." component anywhere. An empty name passes: it names nothing beneath a destination.
bool isSafePeerName(std::string_view name);

}  // namespace filedrop
