#pragma once

#include <string>

namespace platform {

// A fresh random UUID (version 4) in upper-case text form: 36 characters, as
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Callers only need a name nobody else holds and create
// what they name exclusively, so when the random source fails the bits come from the clock and
// the process id instead.
std::string newUuid();

}  // namespace platform
