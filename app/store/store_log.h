#pragma once

#include "platform/system/system_log.h"

namespace bv {

// The store's channel of the system log: the application's identifier, category "store".
const platform::SystemLog& storeLog();

}  // namespace bv
