#pragma once

// A scriptable STUN server on loopback for tests of STUN clients: it records every request with
// its arrival time and answers through a behaviour function, which may delay replies and send
// them from another loopback address. Runs one thread; stop() (or the destructor) joins it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/nat/stun_message.h"

namespace libvell::testing {

class StunStubServer {
  public:
    using Clock = std::chrono::steady_clock;

    struct Reply {
        std::vector<uint8_t> bytes;
        int delay_ms = 0;
        std::string from_host;  // empty: the server's own socket; else a loopback address
    };
    struct Request {
        std::vector<uint8_t> bytes;
        Address from;
        Clock::time_point at;  // when the kernel received it
    };
    // Called on the server thread for each datagram with the request number (0 first).
    using Behaviour = std::function<std::vector<Reply>(const StunMessage& request,
                                                       const Address& from, size_t index)>;

    // Binds host (127.0.0.1 or ::1) on a free port. ok() tells whether that worked.
    explicit StunStubServer(Behaviour behaviour, const std::string& host = "127.0.0.1");
    ~StunStubServer();
    StunStubServer(const StunStubServer&) = delete;
    StunStubServer& operator=(const StunStubServer&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    std::vector<Request> requests() const;
    void stop();

    // Behaviours and reply builders.
    static Behaviour silent();
    // A Binding success with XOR-MAPPED-ADDRESS of the sender, as a real server answers.
    static Behaviour reflect();
    static std::vector<uint8_t> success_for(const StunMessage& request, const Address& from);

  private:
    void run();

    Behaviour behaviour_;
    std::string host_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace libvell::testing
