#pragma once

// coturn's turnserver as a throw-away STUN-only server on 127.0.0.1 and ::1 at a free port
// (it also takes the port above for its RFC 5780 answers). Started with a fixed argument vector
// and no configuration file; stopped (SIGTERM, then SIGKILL) by the destructor.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "p2p/tests/support/test_support.h"

namespace libvell::testing {

class CoturnServer {
  public:
    static constexpr const char* kTurnserver = "/usr/bin/turnserver";
    static constexpr const char* kStunclient = "/usr/bin/turnutils_stunclient";

    // Starts the server and waits (up to about 10 s) until it answers a Binding request.
    CoturnServer();
    ~CoturnServer();
    CoturnServer(const CoturnServer&) = delete;
    CoturnServer& operator=(const CoturnServer&) = delete;

    bool ok() const { return ready_; }
    uint16_t port() const { return port_; }
    // The server's log, for failure messages.
    std::string log() const;

  private:
    bool start_once();
    void stop();

    test_support::TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
};

// A UDP port free on 127.0.0.1 and ::1 whose next port is free too, or 0.
uint16_t free_udp_port_pair();

}  // namespace libvell::testing
