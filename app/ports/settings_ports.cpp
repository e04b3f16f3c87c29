/*
 * Turns a failed login-item switch into one sentence that ends with the system's error message.
 */
#include "app/ports/settings_ports.h"

namespace bv::recorder {

std::string launchAtLoginErrorText(std::error_code error, bool on) {
    std::string action = on ? "turn on" : "turn off";
    return "Couldn’t " + action + " starting at login: " + error.message() + ".";
}

}  // namespace bv::recorder
