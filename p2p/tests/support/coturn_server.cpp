/*
 * Runs turnserver as a child process on the loopback addresses and holds it for the life of the
 * object. The constructor makes up to three tries; a try picks a port pair, forks, execs, then
 * sends Binding requests until one is answered, the child exits or the time runs out. pid_ ties
 * the steps together: above zero it names a child that has not been reaped yet, and stop() relies
 * on that to end and reap it.
 */
#include "p2p/tests/support/coturn_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "p2p/nat/stun_client.h"

namespace libvell::testing {
namespace {

// The answer holds only for the moment of the call, because the socket is closed again before
// returning. Where IPv6 loopback cannot be bound, every port counts as taken and
// free_udp_port_pair() returns 0.
bool udp_port_free(uint16_t port, bool v6) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    bool ok;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        sa.sin6_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

uint16_t free_udp_port_pair() {
    for (int tries = 0; tries < 50; ++tries) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // Stays 0 when bind or getsockname fails, which makes this try count as a miss.
        uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        ::close(fd);
        // If the kernel hands out 40000, both 40000 and 40001 must bind on IPv4 and IPv6. 65535 is
        // refused because the port above it would wrap to 0.
        if (port != 0 && port < 65535 && udp_port_free(port, false) && udp_port_free(port, true) &&
            udp_port_free(uint16_t(port + 1), false) && udp_port_free(uint16_t(port + 1), true))
            return port;
    }
    return 0;
}

CoturnServer::CoturnServer() {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
        // A try that timed out leaves its child running, so it is ended before the next fork
        // overwrites pid_. On the first pass pid_ is -1 and this does nothing.
        stop();
        ready_ = start_once();
    }
}

CoturnServer::~CoturnServer() {
    stop();
}

std::string CoturnServer::log() const {
    return test_support::read_whole_file(dir_.file("turnserver.log"));
}

bool CoturnServer::start_once() {
    port_ = free_udp_port_pair();
    if (port_ == 0 || ::access(kTurnserver, X_OK) != 0) return false;
    const std::vector<std::string> argv = {kTurnserver,
                                           "-n",
                                           "--no-cli",
                                           "--stun-only",
                                           "-L",
                                           "127.0.0.1",
                                           "-L",
                                           "::1",
                                           "-p",
                                           std::to_string(port_),
                                           "--no-tls",
                                           "--no-dtls",
                                           "--no-tcp",
                                           "-m",
                                           "1",
                                           "--log-file",
                                           dir_.file("turnserver.log"),
                                           "--simple-log",
                                           "--no-stdout-log",
                                           "--pidfile",
                                           dir_.file("turnserver.pid"),
                                           "-b",
                                           dir_.file("turndb")};
    // Made before the fork: the child of a process with threads may not allocate.
    std::vector<char*> args;
    // The pointers refer to the strings inside argv, which must stay alive and unchanged until the
    // exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // If execv fails, _exit ends the child without running the parent's exit handlers or
        // flushing its copied stdio buffers. The parent's waitpid below then sees the exit and
        // gives up early.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Ready once it answers; each probe waits at most 200 ms.
    const StunClient probe(StunClientConfig{100, 1, 200, "libvell"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped and its number may be reused, so stop() must not signal it.
            pid_ = -1;
            return false;
        }
        if (probe.binding_request("127.0.0.1", port_).success) return true;
    }
    // The child is still running here and pid_ still names it; the next stop() ends it.
    return false;
}

void CoturnServer::stop() {
    // kill() with -1 or 0 would signal whole sets of processes instead of one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // 0 means still running; the child's pid or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::usleep(10000);  // polling the child's exit; nothing else to wait on
    }
    pid_ = -1;
}

}  // namespace libvell::testing
