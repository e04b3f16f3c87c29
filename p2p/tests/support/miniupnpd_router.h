#pragma once

// Debian's miniupnpd (UPnP IGD and NAT-PMP) as a real gateway for the port-mapping tests and
// benchmark: a router namespace between an inner and an outer veth pair, set up by
// p2p/tests/nat/miniupnpd_netns.sh under unshare, and removed again by the destructor.
// The thread that calls enter_inner() (and every thread and program it starts afterwards) sits
// at 192.168.77.2 behind the gateway 192.168.77.1, whose external address is 11.22.33.2.

#include <string>
#include <vector>

#include "p2p/tests/support/test_support.h"

namespace libvell::testing {

class MiniupnpdRouter {
  public:
    static constexpr const char* kGateway = "192.168.77.1";
    static constexpr const char* kInner = "192.168.77.2";
    static constexpr const char* kExternal = "11.22.33.2";
    static constexpr const char* kDescription = "http://192.168.77.1:5000/rootDesc.xml";

    // Sets up the namespaces and waits (up to about 20 s) for miniupnpd.
    MiniupnpdRouter();
    ~MiniupnpdRouter();
    MiniupnpdRouter(const MiniupnpdRouter&) = delete;
    MiniupnpdRouter& operator=(const MiniupnpdRouter&) = delete;

    // Empty when it runs; else why not (no root, a missing program, a failed step).
    const std::string& problem() const { return problem_; }
    // Moves the calling thread into the inner namespace / back where it was.
    bool enter_inner();
    void leave();
    // Runs a program in the router's namespace (nft), keeping its output; its exit status.
    int run_in_router(const std::vector<std::string>& argv, std::string& output) const;
    std::string log() const;
    // Stops (SIGSTOP) or resumes miniupnpd: a stopped gateway takes connections (the kernel
    // completes them) and datagrams but answers nothing.
    bool pause_gateway(bool pause);

  private:
    test_support::TempDir dir_;
    test_support::Child ns_;
    std::string problem_;
    std::string inner_ns_;
    int home_ns_ = -1;
};

}  // namespace libvell::testing
