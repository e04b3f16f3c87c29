// vell-test-labels: unit
#include "p2p/base/address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unordered_set>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

// Two lower-case digits per byte, high half first (0x0a gives "0a"), the same form as Python's
// bytes.hex(), so the strings can be compared directly.
std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Python's ipaddress module as an independent parser and printer. Each input line is either
// "P <text>" (parse) or "B <32 hex digits>" (print those IPv6 bytes); each output line is
// "- " for a refused text, "Z " for a text Python takes only with a zone id, or
// "<version> <packed hex> <text>".
const char* kReferenceScript = R"PY(
import ipaddress, sys
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    kind, arg = line[0], line[2:]
    try:
        if kind == "B":
            a = ipaddress.IPv6Address(bytes.fromhex(arg))
        else:
            a = ipaddress.ip_address(arg)
    except ValueError:
        print("- ")
        continue
    if getattr(a, "scope_id", None):
        print("Z ")
        continue
    print(a.version, a.packed.hex(), str(a))
)PY";

// One output line of the reference script. For the verdicts "-" and "Z" the other two fields stay
// empty; otherwise packed holds 8 hex digits for version 4 and 32 for version 6.
struct Reference {
    std::string verdict;  // "-", "Z", "4" or "6"
    std::string packed;
    std::string text;
};

// Runs the script once for the whole batch and returns the answers in input order, so callers
// match them up by index. That holds only if each entry is one non-empty line: the script skips
// empty lines without answering, which would shift the answers after it.
std::vector<Reference> ask_python(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    std::string out;
    int rc = test_support::run_program({test_support::python3_path(), "-c", kReferenceScript},
                                       input, out);
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void. A
    // failed run therefore still returns, and callers check the size again before they index.
    EXPECT_EQ(rc, 0);
    std::vector<Reference> refs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Reference r;
        std::istringstream fields(line);
        fields >> r.verdict >> r.packed >> r.text;
        refs.push_back(r);
    }
    EXPECT_EQ(refs.size(), lines.size());
    return refs;
}

// inet_ntop shows an address whose first 96 bits are zero (and ::ffff:a.b.c.d) with a dotted tail;
// Python writes hex groups for those. Both must still name the same bytes.
bool has_dotted_tail(const IpAddress& a) {
    return a.is_v6() && a.to_string().find('.') != std::string::npos;
}

// Hand-picked texts go through both parsers first, then random byte patterns through both
// printers. Where our text has a dotted tail the spellings may differ, so those texts are
// collected in reprint and given back to Python at the end, which must read the same bytes from
// them.
TEST(IpAddress, ParserAndPrinterAgreeWithPython) {
    const std::vector<std::string> inputs = {"1.2.3.4",
                                             "0.0.0.0",
                                             "255.255.255.255",
                                             "256.1.1.1",
                                             "01.2.3.4",
                                             "1.2.3.04",
                                             "1.2.3",
                                             "1.2.3.4.5",
                                             "1.2.3.4.",
                                             " 1.2.3.4",
                                             "1.2.3.4 ",
                                             "1..2.3",
                                             "0x1.2.3.4",
                                             "1.2.3.-4",
                                             "",
                                             "::",
                                             "::1",
                                             "1::",
                                             "2001:db8::1",
                                             "2001:DB8::1",
                                             "2001:0db8:0000:0000:0000:0000:0000:0001",
                                             "2001:db8:0:0:1:0:0:1",
                                             "2001:db8::1:0:0:1",
                                             "1:0:0:1:0:0:0:1",
                                             "1:2:3:4:5:6:7:8",
                                             "1:2:3:4:5:6:7:8:9",
                                             "1:2:3:4:5:6:7::",
                                             "::2:3:4:5:6:7:8",
                                             "1::2::3",
                                             "12345::",
                                             "00001::",
                                             "0001::",
                                             ":::",
                                             "1:",
                                             ":1",
                                             "::ffff:1.2.3.4",
                                             "::ffff:01.2.3.4",
                                             "::1.2.3.4",
                                             "64:ff9b::192.0.2.33",
                                             "1:2:3:4:5:6:1.2.3.4",
                                             "1:2:3:4:5:6:7:1.2.3.4",
                                             "::ffff:1.2.3",
                                             "::ffff:256.2.3.4",
                                             "fe80::1%eth0",
                                             "fe80::1%",
                                             "[::1]",
                                             "::1:8080x",
                                             "localhost",
                                             "fe80::",
                                             "ff02::1",
                                             "::ffff:0:0",
                                             "::0.0.0.1",
                                             "1.2.3.4/24",
                                             "g::1",
                                             std::string(40, '1') + ".1.1.1",
                                             "0:0:0:0:0:0:0:0",
                                             "0:0:0:0:0:0:0:1"};
    std::vector<std::string> lines;
    // The "P " prefix also keeps the empty input from becoming an empty line, which the script
    // would skip.
    for (const auto& s : inputs) lines.push_back("P " + s);
    auto refs = ask_python(lines);
    ASSERT_EQ(refs.size(), inputs.size());

    std::vector<std::string> reprint;  // our texts with a dotted tail, checked by a second pass
    std::vector<std::string> reprint_packed;
    size_t accepted = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("input '" + inputs[i] + "'");
        auto ours = IpAddress::parse(inputs[i]);
        const Reference& ref = refs[i];
        if (ref.verdict == "-" || ref.verdict == "Z") {  // zone ids are refused here by design
            EXPECT_FALSE(ours.has_value());
            continue;
        }
        // Fatal, because the lines below dereference ours.
        ASSERT_TRUE(ours.has_value());
        ++accepted;
        EXPECT_EQ(ours->family, ref.verdict == "4" ? IpFamily::V4 : IpFamily::V6);
        size_t n = ours->is_v4() ? 4 : 16;
        EXPECT_EQ(hex(ours->bytes.data(), n), ref.packed);
        // An IPv4 address fills the first four of the 16 bytes and the rest must be zero: the hash
        // runs over all 16, so leftovers there would give equal addresses different hashes.
        for (size_t k = n; k < 16; ++k) EXPECT_EQ(ours->bytes[k], 0);
        if (has_dotted_tail(*ours)) {
            reprint.push_back("P " + ours->to_string());
            reprint_packed.push_back(ref.packed);
        } else {
            EXPECT_EQ(ours->to_string(), ref.text);
        }
    }
    EXPECT_GT(accepted, 25u);  // guards against a reference that refuses everything

    // The printer over many zero-run shapes: random groups, each zero with probability one half.
    std::mt19937 rng(7);
    std::vector<std::array<uint8_t, 16>> samples;
    for (int i = 0; i < 300; ++i) {
        std::array<uint8_t, 16> b{};
        for (int g = 0; g < 8; ++g) {
            // Leaves the group at zero, as b starts out zeroed.
            if (rng() % 2) continue;
            // The high byte is zero at least two times in three, so many groups have leading zeros
            // to drop: bytes 00 0b must print as "b".
            b[2 * g] = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
            // Setting the lowest bit keeps a group meant to be non-zero from coming out as zero,
            // which would skew the one-half chance.
            b[2 * g + 1] = static_cast<uint8_t>(rng() | 1);
        }
        samples.push_back(b);
    }
    lines.clear();
    // "B" lines hand Python the raw bytes, so this pass tests our printer without relying on our
    // parser.
    for (const auto& b : samples) lines.push_back("B " + hex(b.data(), 16));
    refs = ask_python(lines);
    ASSERT_EQ(refs.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        IpAddress a = IpAddress::from_v6(samples[i]);
        SCOPED_TRACE("bytes " + hex(samples[i].data(), 16));
        if (has_dotted_tail(a)) {
            reprint.push_back("P " + a.to_string());
            reprint_packed.push_back(refs[i].packed);
        } else {
            EXPECT_EQ(a.to_string(), refs[i].text);
        }
        // Our own text must read back as the same address, whether or not it has a dotted tail.
        auto back = IpAddress::parse(a.to_string());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, a);
    }

    // At least four dotted texts must have been collected, or the second pass would prove little.
    EXPECT_GT(reprint.size(), 3u);
    refs = ask_python(reprint);
    ASSERT_EQ(refs.size(), reprint.size());
    for (size_t i = 0; i < reprint.size(); ++i) {
        // Only the bytes are compared, since Python's own spelling of these addresses may differ
        // from ours.
        EXPECT_EQ(refs[i].packed, reprint_packed[i]) << reprint[i];
    }
}

TEST(IpAddress, EmbeddedNulIsRefused) {
    // The explicit length 12 covers the seven characters of the address, the NUL and "junk". A
    // parser that stopped at the NUL, as C string functions do, would accept this as 1.2.3.4.
    EXPECT_FALSE(IpAddress::parse(std::string_view("1.2.3.4\0junk", 12)).has_value());
    // Far longer than any address text, so a parser that copies into a fixed buffer has to check
    // the length first.
    EXPECT_FALSE(IpAddress::parse(std::string(200, '1')).has_value());
}

TEST(IpAddress, MakersAndSockaddrRoundTrip) {
    EXPECT_EQ(IpAddress{}.family, IpFamily::None);
    const uint8_t four[4] = {10, 0, 0, 1};
    // The byte count picks the family: 4 bytes make IPv4 and 16 make IPv6, while the lengths 5 and
    // 0 below are refused.
    EXPECT_EQ(IpAddress::from_bytes(four, 4), IpAddress::from_v4({10, 0, 0, 1}));
    EXPECT_EQ(IpAddress::from_bytes(ByteView(four, 4)), IpAddress::from_v4({10, 0, 0, 1}));
    const uint8_t five[5] = {};
    EXPECT_FALSE(IpAddress::from_bytes(five, 5).has_value());
    EXPECT_FALSE(IpAddress::from_bytes(ByteView()).has_value());
    // The parsed temporary lives until the end of this full expression, so the view into its bytes
    // is still valid while from_bytes reads it.
    auto v6 = IpAddress::from_bytes(ByteView(IpAddress::parse("2001:db8::7")->bytes.data(), 16));
    ASSERT_TRUE(v6.has_value());
    EXPECT_TRUE(v6->is_v6());

    // The mapped form folds to IPv4 only through from_sockaddr.
    std::array<uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, mapped.data(), 16);
    auto folded = IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sin6));
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(*folded, IpAddress::from_v4({10, 0, 0, 1}));
    // Equal addresses must hash alike, whichever maker built them, or a hashed container would
    // hold both.
    EXPECT_EQ(folded->hash(), IpAddress::from_v4({10, 0, 0, 1}).hash());
    // from_v6 keeps the family and all 16 bytes as given, so the mapped form and the plain IPv4
    // address count as two different addresses.
    EXPECT_NE(IpAddress::from_v6(mapped), *folded);
    EXPECT_EQ(IpAddress::from_v6(mapped).to_string(), "::ffff:10.0.0.1");
    EXPECT_FALSE(IpAddress::from_sockaddr(nullptr).has_value());
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    // A family other than IPv4 or IPv6 gives an empty result, just as the null pointer above does.
    EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&unix_family)).has_value());

    // to_sockaddr and back, with the port in network order.
    for (const char* text : {"192.0.2.7", "2001:db8::1"}) {
        auto a = *IpAddress::parse(text);
        sockaddr_storage ss;
        // The filler exposes fields that to_sockaddr does not write: an unset sin6_scope_id would
        // read 0xABABABAB instead of the 0 expected below.
        std::memset(&ss, 0xAB, sizeof ss);
        uint32_t len = a.to_sockaddr(ss, 4000);
        // The return value is the size of the family's own struct, not of sockaddr_storage.
        EXPECT_EQ(len, a.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        uint16_t port = a.is_v4() ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        EXPECT_EQ(port, 4000);
        if (a.is_v6()) {
            EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 0u);
            EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_flowinfo, 0u);
        }
        // The port has no place in an IpAddress, so the way back compares the address alone.
        EXPECT_EQ(IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)), a);
    }
    sockaddr_storage untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    // An address without a family has no socket form: the length is 0 and the buffer's first byte
    // keeps its filler.
    EXPECT_EQ(IpAddress{}.to_sockaddr(&untouched, 80), 0u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&untouched)[0], 0xAB);
    EXPECT_EQ(IpAddress{}.to_string(), "");
}

TEST(IpAddress, HashIsFnv1aOverFamilyThenBytes) {
    // Reference values computed by Python over the same 17 bytes.
    const char* script =
        "import sys\n"
        "for line in sys.stdin.read().split():\n"
        "    h = 0xcbf29ce484222325\n"
        "    for b in bytes.fromhex(line):\n"
        "        h = ((h ^ b) * 0x100000001b3) % 2**64\n"
        "    g = h ^ (((h << 6) + (h >> 2) + 0x9e3779b97f4a7c15 + 4000) % 2**64)\n"
        "    print(h, g)\n";
    std::vector<IpAddress> addrs = {IpAddress{}, IpAddress::from_v4({0, 0, 0, 0}),
                                    *IpAddress::parse("10.0.0.1"), *IpAddress::parse("2001:db8::1"),
                                    *IpAddress::parse("::ffff:10.0.0.1")};
    std::string input;
    for (const auto& a : addrs) {
        // The enum's numeric value is the first byte hashed, so renumbering IpFamily would change
        // the hashes.
        uint8_t fam = static_cast<uint8_t>(a.family);
        // One family byte and 16 address bytes make 34 hex digits per line. IPv4 addresses send
        // their 12 zero bytes too.
        input += hex(&fam, 1) + hex(a.bytes.data(), 16) + "\n";
    }
    std::string out;
    ASSERT_EQ(test_support::run_program({test_support::python3_path(), "-c", script}, input, out),
              0);
    std::istringstream in(out);
    for (const auto& a : addrs) {
        // Both start at zero, so if the script prints too few lines the comparison is made against
        // 0 and not against the previous address's values.
        uint64_t h = 0, g = 0;
        in >> h >> g;
        EXPECT_EQ(a.hash(), h) << a.to_string();
        // The port is mixed into the finished address hash. The script has 4000 written into its
        // formula, so the port here must be changed together with it.
        EXPECT_EQ(Address(a, 4000).hash(), g) << a.to_string();
        EXPECT_EQ(std::hash<Address>{}(Address(a, 4000)), g);
    }
    // The family byte is covered: 0.0.0.0 is neither equal to nor hashed like the empty address.
    EXPECT_NE(addrs[0], addrs[1]);
    EXPECT_NE(addrs[0].hash(), addrs[1].hash());
}

TEST(IpAddress, OrderIsFamilyFirstThenBytes) {
    // The set iterates in operator< order, so walking it shows the sorting directly: no family
    // first, then IPv4 by bytes, then IPv6.
    std::set<IpAddress> s = {*IpAddress::parse("::1"), *IpAddress::parse("255.255.255.255"),
                             IpAddress{}, *IpAddress::parse("1.2.3.4"),
                             *IpAddress::parse("1.2.3.3")};
    std::vector<std::string> order;
    for (const auto& a : s) order.push_back(a.to_string());
    EXPECT_EQ(order,
              (std::vector<std::string>{"", "1.2.3.3", "1.2.3.4", "255.255.255.255", "::1"}));
    EXPECT_TRUE(*IpAddress::parse("255.255.255.255") < *IpAddress::parse("::"));
}

// An IPv6 address needs brackets, because in "::1:8080" the last group could be port or address.
// Brackets around IPv4 are accepted but not printed back. Ports run from 1 to 65535 and may have
// leading zeros ("00080" prints as 80), while signs, spaces, host names and zone ids are refused.
TEST(Address, ParseAndPrintTable) {
    struct Case {
        const char* text;
        const char* printed;  // nullptr: refused
    } cases[] = {
        {"[::1]:8080", "[::1]:8080"},
        {"::1:8080", nullptr},
        {"localhost:80", nullptr},
        {"1.2.3.4:0", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"1.2.3.4:00080", "1.2.3.4:80"},
        {"[2001:db8::1]:4000", "[2001:db8::1]:4000"},
        {"[1.2.3.4]:80", "1.2.3.4:80"},
        {"[fe80::1%eth0]:80", nullptr},
        {"1.2.3.4:+80", nullptr},
        {"1.2.3.4: 80", nullptr},
        {"1.2.3.4", nullptr},
    };
    for (const auto& c : cases) {
        auto a = Address::parse(c.text);
        if (c.printed == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.text;
        } else {
            ASSERT_TRUE(a.has_value()) << c.text;
            EXPECT_EQ(a->to_string(), c.printed);
        }
    }
    // This constructor has no way to refuse: a text that is no address leaves the family at None
    // but keeps the port. The address part then prints as nothing, which gives ":5000".
    Address named("not-an-ip", 5000);
    EXPECT_EQ(named.ip.family, IpFamily::None);
    EXPECT_EQ(named.port, 5000);
    EXPECT_EQ(named.to_string(), ":5000");
    EXPECT_EQ(Address("192.0.2.7", 4000).to_string(), "192.0.2.7:4000");
    EXPECT_NE(Address("192.0.2.7", 4000), Address("192.0.2.7", 4001));
    std::unordered_set<Address> keyed = {Address("10.0.0.1", 1), Address("10.0.0.1", 1),
                                         Address("10.0.0.1", 2)};
    EXPECT_EQ(keyed.size(), 2u);
}

// The host is split off without being checked as an address, so names and even "any text" in
// brackets pass. It must not be empty, and outside brackets it may not contain a colon, which is
// why "a:b:80" is refused. The brackets are not part of the returned host.
TEST(Address, SplitHostPortAndParsePortTable) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        uint16_t port;
    } cases[] = {
        {"example:80", "example", 80},
        {"[::1]:443", "::1", 443},
        {"[any text]:1", "any text", 1},
        {"[]:80", nullptr, 0},
        {"[::1]", nullptr, 0},
        {"[::1]x80", nullptr, 0},
        {":80", nullptr, 0},
        {"host:", nullptr, 0},
        {"", nullptr, 0},
        {"a:b:80", nullptr, 0},
        {"[::1]:", nullptr, 0},
        {"[::1:80", nullptr, 0},
        {"host:99999999999999999999", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto hp = split_host_port(c.text);
        if (c.host == nullptr) {
            EXPECT_FALSE(hp.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(hp.has_value()) << c.text;
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
    }
    // A named string, because the host points into it and it must outlive hp. The check below
    // compares pointers, so a copy with the same characters would fail.
    std::string text = "peer.local:9";
    auto hp = split_host_port(text);
    ASSERT_TRUE(hp.has_value());
    EXPECT_EQ(hp->host.data(), text.data());  // a view into the caller's text

    EXPECT_EQ(parse_port("1"), 1);
    EXPECT_EQ(parse_port("0080"), 80);
    EXPECT_EQ(parse_port("65535"), 65535);
    // The last text is ten times 2^64 plus 1, so a 64-bit sum that wrapped would end at 1 and pass
    // as a valid port. Likewise 65536 cut to 16 bits would be 0. The range has to be checked
    // before the value is narrowed or can wrap.
    for (const char* bad :
         {"", "0", "000", "65536", "-1", "+1", " 1", "1 ", "1a", "184467440737095516161"}) {
        EXPECT_FALSE(parse_port(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace libvell
