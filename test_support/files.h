#pragma once

#include <string>

namespace test_support {

// Reads a whole file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

// Whether anything exists at `path`.
bool file_exists(const std::string& path);

// The source tree's root (from VELL_SOURCE_DIR, set by CTest); "." when unset.
std::string source_dir();

}  // namespace test_support
