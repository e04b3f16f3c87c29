// vell-test-labels: unit
#include "p2p/base/network_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "p2p/tests/base/net_test_support.h"

namespace libvell::network_utils {
namespace {

using testing::LogCapture;

TEST(NetworkUtils, IsValidIpv4Table) {
    for (const char* ok : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.0.1"})
        EXPECT_TRUE(is_valid_ipv4(ok)) << ok;
    for (const char* bad : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "1.2.3.4.", "1..2.3", "256.1.1.1",
                            "99999999999.1.1.1", "", ".", "...", ".1.2.3", "1.2.3.-4", " 1.2.3.4",
                            "1.2.3.4 ", "a.b.c.d", "::1", "1.2.3.00"}) {
        EXPECT_FALSE(is_valid_ipv4(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_ipv6("::1"));
    // An IPv6 text may end in dotted IPv4 form, but a plain IPv4 address is not IPv6, and a zone
    // suffix such as %eth0 is refused.
    EXPECT_TRUE(is_valid_ipv6("::ffff:1.2.3.4"));
    EXPECT_FALSE(is_valid_ipv6("1.2.3.4"));
    EXPECT_FALSE(is_valid_ipv6("fe80::1%eth0"));
}

TEST(NetworkUtils, IsHostnameTable) {
    for (const char* ok : {"example.com", "my_host", "a", "a-b.c", "xn--bcher-kva.example"}) {
        EXPECT_TRUE(is_hostname(ok)) << ok;
    }
    for (const char* bad : {"-a.b", "a.b.", "a..b", ".", "10.0.0.1", "::1", "a:b", "my host", "a/b",
                            "", "a-", ".a", "a@b"}) {
        EXPECT_FALSE(is_hostname(bad)) << bad;
    }
    // The limit applies to the whole name. This one is a single label of 253 letters, so no
    // shorter limit per label is enforced.
    EXPECT_TRUE(is_hostname(std::string(253, 'a')));
    EXPECT_FALSE(is_hostname(std::string(254, 'a')));
}

TEST(NetworkUtils, IsPublicIpTable) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"172.15.0.1", true},
        {"172.31.255.255", false},
        {"172.16.0.0", false},
        {"172.32.0.1", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"0.1.2.3", false},
        {"10.1.2.3", false},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"169.253.1.1", true},
        {"192.168.1.1", false},
        {"192.169.1.1", true},
        {"192.0.2.1", true},
        {"8.8.8.8", true},
        {"2001:db8::1", true},
        {"fd00::1", false},
        {"fc00::1", false},
        {"febf::1", false},
        {"fe80::1", false},
        {"fec0::1", true},
        {"ff02::1", false},
        {"::", false},
        {"::1", false},
        {"::2", true},
        {"::ffff:10.0.0.1", true},
        {"example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_ip(c.text), c.expected) << c.text;
    // A default-constructed address counts as not public.
    EXPECT_FALSE(is_public_ip(IpAddress{}));
    EXPECT_TRUE(is_public_ip(IpAddress::from_v4({8, 8, 4, 4})));
}

TEST(NetworkUtils, ResolveLiteralsWithoutLookup) {
    LogCapture log;
    EXPECT_EQ(resolve_hostname("10.0.0.1"), "10.0.0.1");
    EXPECT_TRUE(log.has("Already an IP address: 10.0.0.1"));
    EXPECT_EQ(resolve_hostname(""), "");
    EXPECT_EQ(resolve_hostname_v6("::1"), "::1");
    EXPECT_TRUE(log.has("Already an IPv6 address: ::1"));
    // An IPv4 literal is not converted to a mapped IPv6 address; the result is empty and the log
    // gives the reason.
    EXPECT_EQ(resolve_hostname_v6("10.0.0.1"), "");
    EXPECT_TRUE(log.has("IPv4 literal has no IPv6 form: 10.0.0.1"));
    EXPECT_EQ(resolve_hostname_v6(""), "");
    EXPECT_TRUE(log.has("Empty hostname provided"));
    // From the hosts file, never a name server.
    EXPECT_EQ(resolve_hostname("localhost"), "127.0.0.1");
}

TEST(NetworkUtils, LocalAddressesListIPv4First) {
    auto v4 = get_local_interface_addresses_v4();
    auto all = get_local_interface_addresses();
    EXPECT_NE(std::find(v4.begin(), v4.end(), "127.0.0.1"), v4.end());
    // This must hold before the comparison below, because std::equal with three iterators reads
    // v4.size() elements from all without checking its end.
    ASSERT_GE(all.size(), v4.size());
    EXPECT_TRUE(std::equal(v4.begin(), v4.end(), all.begin()));
    // Everything behind the IPv4 part must parse as an address and be IPv6, so the two families
    // are never mixed.
    for (size_t i = v4.size(); i < all.size(); ++i) {
        auto ip = IpAddress::parse(all[i]);
        ASSERT_TRUE(ip.has_value()) << all[i];
        EXPECT_TRUE(ip->is_v6()) << all[i];
    }
}

// Builds rtnetlink route messages the way the kernel lays them out.
class RouteDump {
  public:
    // dst_len 0 is a default route; dst and gateway may be empty (attribute left out).
    RouteDump& route(uint8_t family, uint8_t dst_len, const char* dst, const char* gateway,
                     uint8_t type = RTN_UNICAST) {
        // The body starts with the route header, padded to the netlink alignment; the attributes
        // are appended behind it.
        std::vector<uint8_t> body(NLMSG_ALIGN(sizeof(rtmsg)));
        rtmsg rt{};
        rt.rtm_family = family;
        rt.rtm_dst_len = dst_len;
        rt.rtm_type = type;
        rt.rtm_table = RT_TABLE_MAIN;
        std::memcpy(body.data(), &rt, sizeof rt);
        if (dst) attr(body, RTA_DST, family, dst);
        if (gateway) attr(body, RTA_GATEWAY, family, gateway);
        // Added last, because the length in the message header is taken from the finished body.
        message(RTM_NEWROUTE, body);
        return *this;
    }
    RouteDump& done() {
        message(NLMSG_DONE, std::vector<uint8_t>(4));
        return *this;
    }
    std::vector<uint8_t> bytes;

  private:
    // Appends one address attribute. Its length field covers the 4-byte attribute header and the
    // address, so 8 for IPv4 and 20 for IPv6. The text must belong to the given family.
    static void attr(std::vector<uint8_t>& body, uint16_t type, uint8_t family, const char* text) {
        uint8_t addr[16];
        size_t n = family == AF_INET ? 4 : 16;
        inet_pton(family, text, addr);
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(n)), type};
        // An offset is kept instead of a pointer, because resize() may move the buffer.
        size_t at = body.size();
        body.resize(at + RTA_SPACE(n));
        std::memcpy(body.data() + at, &a, sizeof a);
        std::memcpy(body.data() + at + RTA_LENGTH(0), addr, n);
    }
    void message(uint16_t type, const std::vector<uint8_t>& body) {
        nlmsghdr h{};
        // The header states the length without padding, while the buffer grows by the padded size.
        // A default route with only an IPv4 gateway has 12 bytes of route header and 8 of
        // attribute, so the length is 16 + 20 = 36.
        h.nlmsg_len = NLMSG_LENGTH(body.size());
        h.nlmsg_type = type;
        size_t at = bytes.size();
        bytes.resize(at + NLMSG_SPACE(body.size()));
        std::memcpy(bytes.data() + at, &h, sizeof h);
        std::memcpy(bytes.data() + at + NLMSG_HDRLEN, body.data(), body.size());
    }
};

TEST(DefaultGateways, RouteDumpParsing) {
    RouteDump dump;
    dump.route(AF_INET, 24, "10.1.2.0", nullptr)         // on-link subnet
        .route(AF_INET, 0, nullptr, "10.1.2.254")        // the default route
        .route(AF_INET, 16, "172.16.0.0", "10.1.2.200")  // a gateway, but not for the default
        .route(AF_INET6, 0, nullptr, "fe80::1")          // IPv6 default
        .route(AF_INET, 0, "0.0.0.0", "10.9.9.9")        // default with an explicit 0.0.0.0
        .route(AF_INET, 0, nullptr, "10.8.8.8", RTN_UNREACHABLE)
        .done()
        .route(AF_INET, 0, nullptr, "10.7.7.7");  // after the end of the dump
    auto found = parse_default_routes(dump.bytes.data(), dump.bytes.size());
    // Both ways of writing a default route count, and the results keep the order of the dump. The
    // unreachable route is left out although it names a gateway, as are the IPv6 default and
    // everything behind the end marker.
    EXPECT_EQ(found, (std::vector<std::string>{"10.1.2.254", "10.9.9.9"}));

    // Every truncation yields a prefix of the full answer and never reads outside the input.
    for (size_t cut = 0; cut < dump.bytes.size(); ++cut) {
        // The copy is exactly as long as the cut, so a read beyond it leaves the buffer, where a
        // memory checker can notice it, instead of hitting the rest of the dump.
        std::vector<uint8_t> part(dump.bytes.begin(), dump.bytes.begin() + cut);
        auto got = parse_default_routes(part.data(), part.size());
        ASSERT_LE(got.size(), found.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), found.begin()));
    }
}

TEST(DefaultGateways, CandidatesTable) {
    EXPECT_EQ(gateway_candidates({"10.1.2.254"}, {"10.1.2.3"}),
              (std::vector<std::string>{"10.1.2.254", "10.1.2.1"}));
    // Only the exact text 127.0.0.1 is skipped; duplicates and empty texts are dropped.
    EXPECT_EQ(gateway_candidates({"192.168.1.1", ""},
                                 {"127.0.0.1", "127.0.0.2", "192.168.1.23", "192.168.1.9", ""}),
              (std::vector<std::string>{"192.168.1.1", "127.0.0.1"}));
    EXPECT_TRUE(gateway_candidates({}, {}).empty());
}

// Runs in a private network namespace (see GatewaysFromTheKernelRouteTable); disabled otherwise.
TEST(DefaultGateways, DISABLED_InsideNamespace) {
    std::string out;
    // Tries the full path first, because /usr/sbin may be missing from PATH.
    const std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "ip";
    const std::vector<std::vector<std::string>> setup = {
        {ip, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {ip, "link", "set", "v0", "up"},
        {ip, "link", "set", "v1", "up"},
        {ip, "addr", "add", "10.1.2.3/24", "dev", "v0"},
        {ip, "route", "add", "default", "via", "10.1.2.254"},
    };
    for (const auto& argv : setup)
        ASSERT_EQ(test_support::run_program(argv, "", out), 0) << argv[1] << " " << argv[2];
    auto gateways = get_default_gateways();
    // The outer test searches for these lines in the output of this process, so their format must
    // match on both sides.
    for (const auto& g : gateways) std::printf("gateway %s\n", g.c_str());
    EXPECT_EQ(gateways, (std::vector<std::string>{"10.1.2.254", "10.1.2.1"}));
}

TEST(DefaultGateways, GatewaysFromTheKernelRouteTable) {
    char self[PATH_MAX];
    // readlink() does not terminate the text, so one byte is kept free for the zero written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    // A trial run with a harmless command separates a system that forbids such namespaces, which
    // is a skip, from a real failure of the inner test.
    if (test_support::run_program({"unshare", "-rn", "true"}, "", out) != 0) {
        GTEST_SKIP() << "no unprivileged network namespaces here";
    }
    // Starts this same test binary again inside a new user and network namespace, with a filter
    // that selects just the disabled test.
    int rc = test_support::run_program({"unshare", "-rn", self, "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=DefaultGateways.DISABLED_InsideNamespace"},
                                       "", out);
    EXPECT_EQ(rc, 0) << out;
    // The exit code is not enough, since a run whose filter matches no test can also end with 0.
    // The printed lines prove that the inner test ran.
    EXPECT_NE(out.find("gateway 10.1.2.254\ngateway 10.1.2.1\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace libvell::network_utils
