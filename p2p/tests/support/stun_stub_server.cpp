/*
 * Serves UDP requests from one thread: each pass of its loop sends the replies that have fallen
 * due, polls briefly, records one datagram and asks the behaviour for answers, which wait in a
 * list only that thread touches. Arrival times start as kernel wall-clock stamps and are moved
 * onto the steady clock, so the constructor waits for stamping to work before it starts the
 * thread. Callers share just the recorded requests, under a mutex, and an atomic stop flag. The
 * socket must outlive the thread, so stopping joins first and closes after.
 */
#include "p2p/tests/support/stun_stub_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"

namespace libvell::testing {
namespace {

AddressFamily family_of(const std::string& host) {
    return host.find(':') != std::string::npos ? AddressFamily::IPv6 : AddressFamily::IPv4;
}

// The socket is bound with port 0, so the kernel picks the port and it has to be read back here; 0
// means the lookup failed.
uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// One datagram with the time the kernel received it, so a busy test thread does not shift
// the arrival times the tests compare.
ssize_t receive_stamped(int fd, uint8_t* buf, size_t size, Address& from,
                        StunStubServer::Clock::time_point& at) {
    sockaddr_storage ss{};
    iovec iov{buf, size};
    // The CMSG macros read headers in place, hence the alignment; CMSG_SPACE counts the header and
    // padding as well as the timespec.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) return -1;
    // Read right after the datagram, so that taking off the stamp's age below gives the arrival;
    // without a stamp this read time stands.
    at = StunStubServer::Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            // The stamp is wall-clock time, which cannot be compared with the steady clock, so
            // only its age is carried over. A stamp of 10.9 s read at 11.1 s gives 1 s - 800 ms =
            // 200 ms.
            const auto age = std::chrono::seconds(now.tv_sec - ts.tv_sec) +
                             std::chrono::nanoseconds(now.tv_nsec - ts.tv_nsec);
            // If the wall clock was set back in between, the age is not positive and the read time
            // is kept instead of one in the future.
            if (age.count() > 0)
                at -= std::chrono::duration_cast<StunStubServer::Clock::duration>(age);
        }
    }
    auto ip = IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    uint16_t port = 0;
    if (ss.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    else if (ss.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    from = ip ? Address(*ip, port) : Address();
    return n;
}

double realtime_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The kernel turns receive stamping on for the whole system a moment after the first socket
// asks for it; until then a datagram is stamped when it is read. Waits (up to a second) until
// a datagram sent to ourselves carries a stamp from before its read.
void wait_for_receive_stamps() {
    const int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(b, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Binding to port 0 takes a free port; getsockname then overwrites sa with the real one, which
    // the probes are sent to.
    if (a >= 0 && b >= 0 && ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(b, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        const auto deadline = StunStubServer::Clock::now() + std::chrono::seconds(1);
        while (StunStubServer::Clock::now() < deadline) {
            const uint8_t probe = 0;
            ::sendto(a, &probe, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            const timespec pause{0, 2000000};  // a gap the stamp must show
            nanosleep(&pause, nullptr);
            const double before_read = realtime_seconds();
            uint8_t buf[16];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (recvmsg(b, &msg, 0) < 0) break;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c != nullptr && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                // A stamp made on arrival is about 2 ms old after the pause, while one made during
                // the read is no older than before_read. The 1 ms margin tells them apart;
                // otherwise the loop sends another probe.
                if (double(ts.tv_sec) + double(ts.tv_nsec) / 1e9 < before_read - 0.001) break;
            }
        }
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
}

}  // namespace

// When the socket cannot be created, fd_ stays negative, port_ stays 0 and no thread starts. The
// thread comes last because run() uses fd_ as soon as it begins.
StunStubServer::StunStubServer(Behaviour behaviour, const std::string& host)
    : behaviour_(std::move(behaviour)), host_(host) {
    fd_ = create_udp_socket(0, host, family_of(host), UdpPortMode::Exclusive);
    if (fd_ < 0) return;
    port_ = bound_port(fd_);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    wait_for_receive_stamps();
    thread_ = std::thread([this] { run(); });
}

StunStubServer::~StunStubServer() {
    stop();
}

// The order matters: run() uses fd_ without a lock, so the descriptor is closed only once the
// thread has ended. A second call finds nothing to join or close, which lets the destructor follow
// an explicit stop(). Recorded requests stay readable.
void StunStubServer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close_socket(fd_, false);
    fd_ = -1;
}

// Returns a copy, so a test can look through it while the server thread goes on appending.
std::vector<StunStubServer::Request> StunStubServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void StunStubServer::run() {
    struct Pending {
        Clock::time_point due;
        Reply reply;
        Address to;
    };
    std::vector<Pending> pending;
    size_t index = 0;
    while (!stopping_) {
        // Send what is due, then wait for a datagram, the next due reply or a stop check.
        const auto now = Clock::now();
        // Replies due in the same pass go out in the order they were queued, not by due time.
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            if (it->reply.from_host.empty()) {
                send_udp_to(fd_, it->reply.bytes.data(), it->reply.bytes.size(), it->to,
                            family_of(host_));
            } else {
                const AddressFamily f = family_of(it->reply.from_host);
                // Port 0 gives this socket its own free port, so the client sees both another
                // address and another port than it wrote to.
                int other = create_udp_socket(0, it->reply.from_host, f, UdpPortMode::Exclusive);
                if (other >= 0) {
                    send_udp_to(other, it->reply.bytes.data(), it->reply.bytes.size(), it->to, f);
                    close_socket(other, false);
                }
            }
            it = pending.erase(it);
        }
        // This cap bounds how long stop() waits for an idle loop to see the flag.
        int wait_ms = 20;
        for (const auto& p : pending) {
            // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and spin
            // until the reply is due. With 7 ms left the wait drops from 20 to 7; an overdue reply
            // gives 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.due - Clock::now());
            wait_ms = std::max(0, std::min(wait_ms, int(left.count())));
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) <= 0) continue;
        uint8_t buf[2048];
        Address from;
        Clock::time_point at;
        const ssize_t n = receive_stamped(fd_, buf, sizeof buf, from, at);
        if (n < 0) continue;
        std::vector<uint8_t> bytes(buf, buf + n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before parsing, so a datagram that is not valid STUN still shows in
            // requests(), though it gets no reply and does not advance index.
            requests_.push_back(Request{bytes, from, at});
        }
        auto request = StunMessage::deserialize(bytes);
        if (!request) continue;
        // Delays count from the arrival, so time spent in the behaviour does not add to them. The
        // mutex is already released, so a behaviour may itself call requests().
        for (auto& reply : behaviour_(*request, from, index))
            pending.push_back(Pending{at + std::chrono::milliseconds(reply.delay_ms), reply, from});
        ++index;
    }
}

// The empty list means no answer, yet the request is still recorded and numbered.
StunStubServer::Behaviour StunStubServer::silent() {
    return [](const StunMessage&, const Address&, size_t) { return std::vector<Reply>{}; };
}

StunStubServer::Behaviour StunStubServer::reflect() {
    return [](const StunMessage& request, const Address& from, size_t) {
        return std::vector<Reply>{Reply{success_for(request, from), 0, ""}};
    };
}

std::vector<uint8_t> StunStubServer::success_for(const StunMessage& request, const Address& from) {
    StunMessage response;
    response.type = kStunBindingSuccess;
    // A STUN client matches a response to its request by this id, so it is echoed unchanged.
    response.transaction_id = request.transaction_id;
    response.add_xor_mapped_address(
        StunMappedAddress{uint8_t(from.ip.is_v4() ? 1 : 2), from.ip.to_string(), from.port});
    return response.serialize();
}

}  // namespace libvell::testing
