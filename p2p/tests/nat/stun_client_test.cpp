// vell-test-labels: threaded
// The STUN client: its retransmission schedule in virtual time, and whole exchanges against a
// loopback stub server scripted per case (scaled retransmission times keep them short where
// nothing answers; where the server answers, the first wait outlasts any late reply).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/nat/stun_client.h"
#include "p2p/tests/support/stun_stub_server.h"
#include "p2p/tests/support/test_support.h"

namespace libvell::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Reply = StunStubServer::Reply;
using Clock = std::chrono::steady_clock;

// Runs the schedule with every wait running out: the send times and the end, in ms.
std::pair<std::vector<int64_t>, int64_t> run_schedule(int32_t rto, int32_t max_retx,
                                                      int32_t timeout) {
    StunRetransmitSchedule s(rto, max_retx, timeout);
    std::vector<int64_t> sends;
    int64_t now = 0;
    while (!s.finished()) {
        sends.push_back(now);
        now += s.wait_ms();
        s.wait_over();
    }
    return {sends, now};
}

TEST(StunSchedule, RfcScheduleInVirtualTime) {
    const struct {
        const char* name;
        int32_t rto, max_retx, timeout;
        std::vector<int64_t> sends;
        int64_t end;
    } cases[] = {
        {"defaults", 500, 7, 39500, {0, 500, 1500, 3500, 7500, 15500, 31500}, 39500},
        {"3 s, as DHT discovery asks", 500, 7, 3000, {0, 500, 1500}, 3000},
        {"long timeout: RTO capped at 16 s",
         500,
         7,
         100000,
         {0, 500, 1500, 3500, 7500, 15500, 31500, 47500},
         63500},
        {"no retransmission", 500, 0, 39500, {0}, 500},
        {"no retransmission, shorter timeout", 500, 0, 200, {0}, 200},
        {"negative timeout sends nothing", 500, 7, -1, {}, 0},
        {"negative retransmissions send nothing", 500, -1, 39500, {}, 0},
    };
    for (const auto& c : cases) {
        auto [sends, end] = run_schedule(c.rto, c.max_retx, c.timeout);
        EXPECT_EQ(sends, c.sends) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
    // A wait ended early by an unrelated datagram counts whole, and the RTO still doubles.
    StunRetransmitSchedule s(500, 7, 39500);
    EXPECT_EQ(s.wait_ms(), 500);
    s.wait_over();
    EXPECT_EQ(s.attempt(), 1);
    EXPECT_EQ(s.wait_ms(), 1000);
}

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The stub records a request when its thread reads it, which may be after the call has returned:
// the last send is followed only by the last wait (100 ms in the foreign-id case), which a loaded
// machine can outlast. So the count is awaited before it is compared.
std::vector<StunStubServer::Request> requests_when(const StunStubServer& server, size_t count) {
    test_support::wait_until([&] { return server.requests().size() >= count; });
    return server.requests();
}

StunMessage response_to(const StunMessage& request, uint16_t type) {
    StunMessage r;
    r.type = type;
    r.transaction_id = request.transaction_id;
    return r;
}

TEST(StunClientExchange, AgainstScriptedServer) {
    const StunClientConfig fast{40, 2, 1000, "libvell"};  // sends at 0, 40, 120; ends at 280
    // Where the server answers, a reply that a busy machine delivers late must not count as a
    // retransmission: the first wait is 3 s (the reply ends it at once).
    const StunClientConfig patient{3000, 2, 9000, "libvell"};
    const StunMappedAddress reflexive{1, "198.51.100.7", 6000};
    struct Case {
        const char* name;
        StunStubServer::Behaviour behaviour;
        StunClientConfig config;
        bool success;
        std::optional<StunMappedAddress> address;  // on success, nullopt: the sender's own
        std::optional<StunError> error;
        size_t sends;
    };
    auto answer = [](std::function<StunMessage(const StunMessage&)> make) {
        return [make](const StunMessage& req, const Address&, size_t) {
            return std::vector<Reply>{Reply{make(req).serialize(), 0, ""}};
        };
    };
    const std::vector<Case> cases = {
        {"silent server",
         StunStubServer::silent(),
         fast,
         false,
         {},
         StunError{500, "Request timed out"},
         3},
        {"401 Unauthorized",
         answer([](const StunMessage& q) {
             auto r = response_to(q, kStunBindingError);
             r.add_error_code(401, "Unauthorized");
             return r;
         }),
         patient,
         false,
         {},
         StunError{401, "Unauthorized"},
         1},
        {"error response without ERROR-CODE",
         answer([](const StunMessage& q) { return response_to(q, kStunBindingError); }),
         patient,
         false,
         {},
         {},
         1},
        {"success without an address",
         answer([](const StunMessage& q) { return response_to(q, kStunBindingSuccess); }),
         patient,
         false,
         {},
         StunError{500, "No mapped address in response"},
         1},
        {"both addresses: XOR wins",
         answer([&](const StunMessage& q) {
             auto r = response_to(q, kStunBindingSuccess);
             r.add_attribute(StunAttributeType::MappedAddress, {0, 1, 0x0F, 0xA0, 10, 0, 0, 1});
             r.add_xor_mapped_address(reflexive);
             return r;
         }),
         patient,
         true,
         reflexive,
         {},
         1},
        {"short XOR, good MAPPED",
         answer([](const StunMessage& q) {
             auto r = response_to(q, kStunBindingSuccess);
             r.add_attribute(StunAttributeType::XorMappedAddress, {0, 1, 0xA1, 0x47});
             r.add_attribute(StunAttributeType::MappedAddress, {0, 1, 0x0F, 0xA0, 10, 0, 0, 1});
             return r;
         }),
         patient,
         true,
         StunMappedAddress{1, "10.0.0.1", 4000},
         {},
         1},
        {"indication with our id",
         answer([](const StunMessage& q) { return response_to(q, 0x0011); }),
         patient,
         false,
         {},
         {},
         1},
        {"reflected sender, no SOFTWARE",
         StunStubServer::reflect(),
         StunClientConfig{3000, 2, 9000, ""},
         true,
         std::nullopt,
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StunStubServer server(c.behaviour);
        ASSERT_TRUE(server.ok());
        const Clock::time_point called = Clock::now();
        const StunResult result = StunClient(c.config).binding_request("127.0.0.1", server.port());
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.error, c.error);
        const auto requests = requests_when(server, c.sends);
        ASSERT_EQ(requests.size(), c.sends);
        if (!c.success || c.address)
            EXPECT_EQ(result.mapped_address, c.address);
        else
            EXPECT_EQ(result.mapped_address,
                      (StunMappedAddress{1, "127.0.0.1", requests[0].from.port}));
        // Every send is the same request: one id, SOFTWARE unless configured empty.
        for (const auto& r : requests) {
            EXPECT_EQ(r.bytes, requests[0].bytes);
            EXPECT_EQ(r.bytes.size(), c.config.software.empty() ? 20u : 32u);
        }
        if (c.sends == 3) {  // the silent case: the schedule's shape and the whole time
            // 40 then 80 ms, counted from the client's own start: a send held up between the
            // client's clock and the wire only shortens the gap after it, so the arrivals are
            // read against the call (the third at 120 ms; 80 if the wait did not double), which
            // a busy machine can only make later.
            EXPECT_GE(ms_between(called, requests[1].at), 39);
            EXPECT_GE(ms_between(called, requests[2].at), 119);
            EXPECT_GE(result.rtt_ms, 275);
            EXPECT_LT(result.rtt_ms, 2000);
        }
    }
}

// A datagram from the server with another id ends the wait: the next send comes at once and
// waits the doubled RTO. A reply from any other address is ignored and the wait goes on.
TEST(StunClientExchange, ForeignIdAndForeignSender) {
    {
        StunStubServer server([](const StunMessage& q, const Address&, size_t index) {
            std::vector<Reply> out;
            if (index == 0) {
                StunMessage other = response_to(q, kStunBindingSuccess);
                other.transaction_id[0] ^= 0xFF;
                out.push_back(Reply{other.serialize(), 100, ""});
            }
            return out;
        });
        ASSERT_TRUE(server.ok());
        const StunResult r = StunClient(StunClientConfig{1000, 2, 3100, "libvell"})
                                 .binding_request("127.0.0.1", server.port());
        EXPECT_EQ(r.error, (StunError{500, "Request timed out"}));
        const auto requests = requests_when(server, 3);
        ASSERT_EQ(requests.size(), 3u);
        const int64_t second = ms_between(requests[0].at, requests[1].at);
        const int64_t third = ms_between(requests[1].at, requests[2].at);
        EXPECT_GE(second, 95);
        EXPECT_LT(second, 900);  // well before the 1000 ms RTO
        // The doubled RTO (not 1000), with room for the stub recording one send late.
        EXPECT_GE(third, 1500);
    }
    {
        const StunMappedAddress forged{1, "203.0.113.66", 1};
        StunStubServer server([&](const StunMessage& q, const Address& from, size_t) {
            StunMessage fake = response_to(q, kStunBindingSuccess);
            fake.add_xor_mapped_address(forged);
            return std::vector<Reply>{Reply{fake.serialize(), 0, "127.0.0.2"},
                                      Reply{StunStubServer::success_for(q, from), 60, ""}};
        });
        ASSERT_TRUE(server.ok());
        // The RTO leaves a busy machine time to deliver the 60 ms reply before a resend.
        const StunResult r = StunClient(StunClientConfig{3000, 2, 9000, "libvell"})
                                 .binding_request("127.0.0.1", server.port());
        ASSERT_TRUE(r.success);
        EXPECT_EQ(r.mapped_address->address, "127.0.0.1");
        EXPECT_EQ(server.requests().size(), 1u);  // the forged reply did not end the wait
        EXPECT_GE(r.rtt_ms, 55);
    }
}

// Our own socket, kept open; moved above the select() limit (sockets opened after many
// connections), and an IPv6 server on a dual-stack socket.
TEST(StunClientExchange, CallerSocketHighDescriptorAndIpv6) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 1200 && lim.rlim_max >= 1200) {
        lim.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    if (lim.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit below 1200";
    const int low = create_udp_socket(0, "", AddressFamily::DualStack);
    ASSERT_GE(low, 0);
    const int fd = fcntl(low, F_DUPFD, 1100);
    ASSERT_GE(fd, 1100);
    close_socket(low, false);

    StunStubServer server(StunStubServer::reflect());
    ASSERT_TRUE(server.ok());
    const StunClient client(StunClientConfig{200, 3, 3000, "libvell"});
    for (int round = 0; round < 2; ++round) {
        const StunResult r = client.binding_request_with_socket(fd, "127.0.0.1", server.port());
        ASSERT_TRUE(r.success) << round;
        EXPECT_EQ(r.mapped_address->address, "127.0.0.1");
    }
    EXPECT_GE(fcntl(fd, F_GETFD), 0);  // still the caller's

    // A plain IPv4 socket, as binding_request opens when the kernel has no IPv6.
    const int v4 = create_udp_socket(0, "", AddressFamily::IPv4);
    ASSERT_GE(v4, 0);
    const StunResult on_v4 = client.binding_request_with_socket(v4, "127.0.0.1", server.port());
    close_socket(v4, false);
    ASSERT_TRUE(on_v4.success);
    EXPECT_EQ(on_v4.mapped_address->address, "127.0.0.1");

    StunStubServer v6(StunStubServer::reflect(), "::1");
    EXPECT_TRUE(v6.ok()) << "no IPv6 loopback";
    if (v6.ok()) {
        const StunResult r = client.binding_request_with_socket(fd, "::1", v6.port());
        ASSERT_TRUE(r.success);
        EXPECT_EQ(r.mapped_address->family, 2);
        EXPECT_EQ(r.mapped_address->address, "::1");
    }
    close_socket(fd, false);
}

TEST(StunClientExchange, LimitsAndFailures) {
    StunStubServer server(StunStubServer::silent());
    ASSERT_TRUE(server.ok());
    // A timeout of 0 takes the config's; a negative one sends nothing. (Wide spacing, so a
    // starved machine still sends all three within the limit; the stub's thread may record the
    // last one a little later.)
    StunClient client(StunClientConfig{200, 7, 800, "libvell"});
    StunResult r = client.binding_request("127.0.0.1", server.port(), 0);
    EXPECT_EQ(r.error, (StunError{500, "Request timed out"}));
    EXPECT_GE(r.rtt_ms, 795);
    EXPECT_TRUE(test_support::wait_until([&] { return server.requests().size() >= 3; }));
    EXPECT_EQ(server.requests().size(), 3u);  // 0, 200, 600
    r = client.binding_request("127.0.0.1", server.port(), -5);
    EXPECT_EQ(r.error, (StunError{500, "Request timed out"}));
    EXPECT_LT(r.rtt_ms, 200);  // not even one RTO waited
    EXPECT_EQ(server.requests().size(), 3u);
    // A failed send (an IPv6 server on an IPv4 socket) ends the call at once as timed out.
    const int v4 = create_udp_socket(0, "", AddressFamily::IPv4);
    ASSERT_GE(v4, 0);
    r = client.binding_request_with_socket(v4, "::1", server.port(), 5000);
    close_socket(v4, false);
    EXPECT_EQ(r.error, (StunError{500, "Request timed out"}));
    EXPECT_LT(r.rtt_ms, 1000);
    // Without a transaction id from the kernel's source nothing is sent.
    crypto::set_random_source_for_test([](uint8_t*, size_t) { return false; });
    r = client.binding_request("127.0.0.1", server.port(), 0);
    crypto::set_random_source_for_test(nullptr);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, (StunError{500, "Request timed out"}));
    EXPECT_EQ(server.requests().size(), 3u);

    EXPECT_EQ(StunClient::get_public_stun_servers().size(), 8u);
}

}  // namespace
}  // namespace libvell::testing
