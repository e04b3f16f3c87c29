/*
 * Helpers that read a file into a string, test whether a path exists and find the source root.
 */
#include "test_support/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace test_support {

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a dangling link counts as absent.
    return ::stat(path.c_str(), &info) == 0;
}

std::string source_dir() {
    const char* s = std::getenv("VELL_SOURCE_DIR");
    return s ? s : ".";
}

}  // namespace test_support
