#pragma once

// Two homes behind NAT routers and a public network, in namespaces that die with the lab
// (p2p/tests/punch/punch_nat_netns.sh under unshare), with libvell nodes started inside them:
//   "pub" 203.0.113.10 and .11 (and .20, .21), "h1" 10.0.1.2 behind r1, "h2" 10.0.2.2 behind r2.
// A node's threads and sockets belong to the namespace it was started in.

#include <functional>
#include <memory>
#include <string>

#include "p2p/tests/support/capi_peers.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "vell/vell.h"

namespace libvell::testing {

class NatLab {
  public:
    // `random_first_router`: r1 masquerades with fully random ports (an endpoint-dependent
    // mapping); `loss_percent`: UDP datagrams each router drops on the way through.
    NatLab(bool random_first_router, int loss_percent);
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    // Empty when the lab runs; else why not (not root, no namespaces or nftables here).
    const std::string& skip_reason() const { return skip_; }

    // A started datagram-only node bound to `address` in namespace `ns`; `setup` runs before the
    // start (enable services there). Null when it could not start.
    vell_node_t* start_node(const std::string& ns, const std::string& address,
                            const std::function<void(vell_node_t*)>& setup = {});

  private:
    std::string skip_;
    std::unique_ptr<test_support::TempDir> dir_;
    test_support::Child lab_;
};

}  // namespace libvell::testing
