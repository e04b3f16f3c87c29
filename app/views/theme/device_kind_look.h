#pragma once

#include "app/send/formatting.h"

#include <string>

namespace bv {

// The symbol that stands for a kind of device in the send window and the delivery history.
std::string deviceKindSymbol(DeviceKind kind);
// The word for it inside sentences ("Keep Brindlecast open on your phone…").
std::string deviceKindWord(DeviceKind kind);

}  // namespace bv
