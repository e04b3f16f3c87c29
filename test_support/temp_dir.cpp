/*
 * Makes a uniquely named folder for a test, throwing if it can't, and deletes the tree on
 * destruction.
 */
#include "test_support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace test_support {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp");
    tmpl += '/';
    tmpl += prefix;
    tmpl += ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it gets a writable, zero-ended copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // With ec, a failed removal doesn't throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
