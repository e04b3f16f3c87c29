#pragma once

#include <optional>
#include <string>

namespace platform {

// The computer's name as the user set it: the PRETTY_HOSTNAME of /etc/machine-info, else the
// host name (gethostname). Nothing when neither can be read or both are empty. Read afresh on
// every call; any thread.
std::optional<std::string> computerName();

}  // namespace platform
