/*
 * Takes measurements for tests and benchmarks, largely from Linux's /proc: socket queues, process
 * status, open descriptors and the running program's own path. The cost of a queued datagram is
 * found by sending one to a probe socket and polling the queue reader until it shows up; the other
 * helpers work independently and keep no state between calls.
 */
#include "p2p/tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace libvell::testing {

long udp_queued_bytes(uint16_t port) {
    std::istringstream table(test_support::read_whole_file("/proc/net/udp"));
    char local[16];
    // The table prints ports as four upper-case hex digits, so 5353 is looked for as ":14E9".
    std::snprintf(local, sizeof local, ":%04X", port);
    for (std::string line; std::getline(table, line);) {
        // "sl local remote st tx_queue:rx_queue ..."
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        // Comparing only the last five characters matches the port on whatever local address it is
        // bound to, and passes over the heading line.
        if (address.size() < 5 || address.compare(address.size() - 5, 5, local) != 0) continue;
        const size_t colon = queues.find(':');
        // The receive queue is the hex number after the colon: "00000000:00000300" gives 768.
        if (colon != std::string::npos) return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
    return -1;
}

// The kernel charges a queue for its buffers, not just the payload, so the cost is measured. The
// socket sends to itself and never reads, which keeps the datagram queued.
long udp_queue_cost(size_t size) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    long cost = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        const std::vector<uint8_t> bytes(size, 0);
        if (::sendto(fd, bytes.data(), size, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
            static_cast<ssize_t>(size))
            test_support::wait_until(
                [&] { return (cost = udp_queued_bytes(ntohs(sa.sin_port))) > 0; });
    }
    ::close(fd);
    return cost;
}

bool bench_full_mode() {
    const char* full = std::getenv("VELL_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // The clamp is for p = 1: four samples give index 4, cut to 3, the largest. With p = 0.5 the
    // index is 2.
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
}

std::string shared_library_beside_test() {
    char self[4096];
    // readlink does not terminate the string, so one byte is kept back for the zero.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    const std::string path =
        std::string(self).substr(0, std::string(self).rfind('/')) + "/libvell.so";
    return ::access(path.c_str(), R_OK) == 0 ? path : "";
}

size_t process_status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The colon keeps a field from matching a longer name. stoull skips the padding and stops at
    // the unit: "VmRSS:  2048 kB" gives 2097152.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// The count includes the descriptor the iterator itself opens, which cancels out when two counts
// are compared.
size_t open_descriptors() {
    namespace fs = std::filesystem;
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

void reset_peak_memory(pid_t pid) {
    // The temporary stream is destroyed at the end of this statement, which flushes the write to
    // the kernel before the function returns.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace libvell::testing
