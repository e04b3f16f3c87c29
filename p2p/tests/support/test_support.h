#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace libvell::testing {

// Checks `done` every few milliseconds until it holds or `limit` passes; returns its last value.
// Tests wait for the condition itself, never for a guessed time: CI machines are busy.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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

// Bytes the kernel holds in the receive queue of the local UDP port (IPv4, from /proc/net/udp);
// -1 when no such socket is listed.
long udp_queued_bytes(uint16_t port);

// What one datagram of `size` bytes costs in a UDP receive queue on loopback (measured on a
// probe socket); -1 when it cannot be measured. Lets a test wait until every datagram it sent
// has landed: loopback hands them over in the kernel's own time.
long udp_queue_cost(size_t size);

// Runs a program with a fixed argument vector (no shell), feeding `input` to its standard input.
// Returns its exit status (-1 if it could not run) and fills `output` with its standard output.
int run_program(const std::vector<std::string>& argv, const std::string& input,
                std::string& output);

// The Python interpreter used as an independent reference by some tests.
std::string python3_path();

// Reads a whole file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

// The source tree's root (from VELL_SOURCE_DIR, set by CTest).
std::string source_dir();

}  // namespace libvell::testing
