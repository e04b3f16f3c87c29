#pragma once

// A loopback TCP port with something other than a peer behind it, for tests of how a dial that
// reaches no peer ends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace test_support {

// refuse: bound, never listening. silent: listening, its connections left in the kernel's queue
// and never read. garbage: accepts and answers whatever it is sent with bytes that are no
// handshake. close: accepts and closes at once.
//
// The port's number is held for datagrams too, and what arrives there is never read: a dial
// that also tries UDP finds nothing behind it. Left free, the number may belong to another
// program's datagram socket (a node of another test answers, and the dial reaches that node).
class NotAPeer {
  public:
    enum class Mode { refuse, silent, garbage, close };

    explicit NotAPeer(Mode mode) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        for (int attempt = 0; attempt < 100 && udp_ < 0; ++attempt) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof a;
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
            EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
            const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (::bind(udp, reinterpret_cast<sockaddr*>(&a), len) == 0)
                udp_ = udp;
            else
                ::close(udp);
        }
        EXPECT_GE(udp_, 0) << "no loopback port free for both TCP and UDP";
        port = ntohs(a.sin_port);
        if (mode == Mode::refuse) return;
        EXPECT_EQ(::listen(fd_, 4), 0);
        if (mode == Mode::silent) return;
        server_ = std::thread([this, mode] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (mode == Mode::garbage) {
                const char reply[] =
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"
                    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
                for (int i = 0; i < 8; ++i) (void)!::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                char sink[512];
                while (::recv(c, sink, sizeof sink, 0) > 0) {
                }
            }
            ::close(c);
        });
    }
    ~NotAPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        ::close(fd_);
        if (udp_ >= 0) ::close(udp_);
    }
    NotAPeer(const NotAPeer&) = delete;
    NotAPeer& operator=(const NotAPeer&) = delete;

    uint16_t port = 0;

  private:
    int fd_ = -1;
    int udp_ = -1;
    std::thread server_;
};

}  // namespace test_support
