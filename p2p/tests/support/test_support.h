#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace libvell::testing {

// A private temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

// Runs a program with a fixed argument vector (no shell), feeding `input` to its standard input.
// Returns its exit status (-1 if it could not run) and fills `output` with its standard output.
int run_program(const std::vector<std::string>& argv, const std::string& input, std::string& output);

// The Python interpreter used as an independent reference by some tests.
std::string python3_path();

// Reads a whole file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

// The source tree's root (from VELL_SOURCE_DIR, set by CTest).
std::string source_dir();

}  // namespace libvell::testing
