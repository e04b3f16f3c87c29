#pragma once

#include <string>

namespace libvell::testing {

// Moves the calling thread, and every thread and program it starts afterwards, into a network
// namespace of its own whose loopback is up: 127.0.0.0/8 and ::1, nothing else. Done once per
// process (later calls give the first outcome); call it from the test's main thread before any
// socket is opened. Empty on success, else why it could not be made (the test then skips).
std::string enter_private_network();

}  // namespace libvell::testing
