#pragma once

#include <cstdint>

namespace test_support {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

}  // namespace test_support
