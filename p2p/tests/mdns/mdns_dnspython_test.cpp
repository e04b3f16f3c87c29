// vell-test-labels: unit
// Our DNS messages against Debian's dnspython (mdns_dnspython.py): it reads what we write field
// by field, and we read the compressed messages it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "p2p/mdns/mdns_client.h"
#include "p2p/mdns/mdns_message.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

// Exchanges messages with a Python script as hex text, so that an independent implementation
// checks both directions. In "read" mode the script takes our serialized message and prints its
// fields; in "build" mode it prints a message that `MdnsClient` then handles as a received
// datagram. Both tests skip when the script exits with `kSkip`.
std::string script() {
    return test_support::source_dir() + "/p2p/tests/mdns/mdns_dnspython.py";
}

constexpr int kSkip = 77;  // the script's exit status without dnspython

std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    // Two digits and the terminating null that `snprintf` writes.
    char buf[3];
    for (uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> b;
    // Stops before an unpaired last character, so a newline after the digits is ignored.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
    return b;
}

// Returns the script's exit status, which callers check before they trust `out`.
int dnspython_reads(const std::vector<uint8_t>& wire, std::string& out) {
    return test_support::run_program({test_support::python3_path(), script(), "read"}, hex(wire),
                                     out);
}

TEST(MdnsDnspython, ReadsOurQueryAndAnnouncement) {
    std::string out;
    const int rc =
        dnspython_reads(serialize_dns_message(create_query_message(kLibvellServiceType)), out);
    // Comes before the check for 0, so that a missing package skips the test instead of failing
    // it.
    if (rc == kSkip) GTEST_SKIP() << "python3-dnspython is not installed";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, "header 0 0 1 0 0 0\nquestion _libvell._tcp.local. 12 1\n");

    MdnsAnnouncement a;
    a.service_name = "vell-1a2b3c4d";
    a.service_port = 4000;
    // The empty value is deliberate: it is expected back as a bare "v", without an equals sign.
    a.txt_records = {{"id", "abc"}, {"v", ""}};
    a.hostname = "studio";
    a.local_ip = "10.0.0.2";
    ASSERT_EQ(dnspython_reads(serialize_dns_message(create_announcement_message(a)), out), 0);
    // The class 32769 is 32768 + 1: class IN with the top bit set, which mDNS uses as the
    // cache-flush flag.
    EXPECT_EQ(out,
              "header 0 33792 0 3 0 1\n"
              "answer _libvell._tcp.local. 32769 12 120 vell-1a2b3c4d._libvell._tcp.local.\n"
              "answer vell-1a2b3c4d._libvell._tcp.local. 32769 33 120 0 0 4000 studio.local.\n"
              "answer vell-1a2b3c4d._libvell._tcp.local. 32769 16 120 \"id=abc\" \"v\"\n"
              "additional studio.local. 32769 1 120 10.0.0.2\n");
}

TEST(MdnsDnspython, WeReadItsCompressedResponseWithTwoInstances) {
    std::string out;
    const int rc =
        test_support::run_program({test_support::python3_path(), script(), "build"}, "", out);
    if (rc == kSkip) GTEST_SKIP() << "python3-dnspython is not installed";
    ASSERT_EQ(rc, 0);
    const std::vector<uint8_t> wire = unhex(out);
    // A DNS header alone takes 12 bytes, so the message must hold more than that.
    ASSERT_GT(wire.size(), 12u);

    MdnsClient client("self", 5000, "10.0.0.10");
    client.set_local_subnets(
        {{*IpAddress::parse("10.0.0.10"), *IpAddress::parse("255.255.255.0")}});
    client.handle_received_packet(wire, Address("10.0.0.99", 5353), monotonic_ns());
    const auto services = client.get_discovered_services();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].service_name, "a._libvell._tcp.local");
    EXPECT_EQ(services[0].host_name, "ha.local");
    EXPECT_EQ(services[0].ip_address, "10.0.0.41");
    EXPECT_EQ(services[0].port, 4001);
    // Each instance must get its own TXT and SRV data, not that of its neighbour in the same
    // message.
    EXPECT_EQ(services[0].txt_records.at("k"), "a");
    EXPECT_EQ(services[1].service_name, "b._libvell._tcp.local");
    EXPECT_EQ(services[1].ip_address, "10.0.0.42");
    EXPECT_EQ(services[1].port, 4002);
    EXPECT_EQ(services[1].txt_records.at("k"), "b");
}

}  // namespace
}  // namespace libvell
