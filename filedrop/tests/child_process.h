#pragma once

// Helpers of the Avahi tests: programs started with fixed argument vectors, and files.

#include <string>

#include "test_support/files.h"
#include "test_support/process.h"

namespace filedrop::testing {

using Child = test_support::Child;

inline std::string findProgram(const std::string& name) {
    return test_support::find_program(name);
}

inline bool fileExists(const std::string& path) {
    return test_support::file_exists(path);
}

}  // namespace filedrop::testing
