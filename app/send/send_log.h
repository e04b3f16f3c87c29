#pragma once

#include "platform/system/system_log.h"

namespace bv {

// The send flow's channel of the system log: the application's identifier, category "send".
const platform::SystemLog& sendLog();

}  // namespace bv
