// vell-test-labels: unit
#include "p2p/mdns/mdns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/tests/base/net_test_support.h"

namespace libvell {
namespace {

using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

Bytes name_bytes(std::string_view name) {
    Bytes b;
    write_dns_name(b, name);
    return b;
}

// Builds a 12-byte header of six big-endian words with an id of 0. The counts are written as
// given, so a test can announce records that do not follow.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    Bytes b;
    for (uint16_t w : {uint16_t(0), flags, qd, an, ns, ar}) write_uint16(b, w);
    return b;
}

TEST(MdnsMessage, QueryIsTheFixed37Bytes) {
    // 12 header bytes, then 9 + 5 + 6 for the three labels with their length bytes, 1 for the
    // closing zero and 4 for type 12 (PTR) and class 1, which makes 37.
    const Bytes expected = {0,   0,   0,   0,   0,   1,   0,   0,   0,    0,   0,   0,   8,
                            '_', 'l', 'i', 'b', 'v', 'e', 'l', 'l', 4,    '_', 't', 'c', 'p',
                            5,   'l', 'o', 'c', 'a', 'l', 0,   0,   0x0C, 0,   1};
    EXPECT_EQ(serialize_dns_message(create_query_message(kLibvellServiceType)), expected);
}

TEST(MdnsMessage, AnnouncementReadsBackRecordByRecord) {
    MdnsAnnouncement a;
    a.service_name = "studio.one";  // the dot is not a label boundary of the instance
    a.service_port = 4000;
    a.txt_records = {{"id", "abc"}, {"v", ""}};
    a.hostname = "studio";
    a.local_ip = "192.168.1.20";
    DnsMessage m;
    ASSERT_TRUE(deserialize_dns_message(serialize_dns_message(create_announcement_message(a)), m));
    EXPECT_EQ(m.flags, 0x8400);
    ASSERT_EQ(m.answers.size(), 3u);
    ASSERT_EQ(m.additionals.size(), 1u);
    for (const auto* r : {&m.answers[0], &m.answers[1], &m.answers[2], &m.additionals[0]}) {
        // Class 1 with the top bit set, which in mDNS asks receivers to flush older cached records
        // of that name and type.
        EXPECT_EQ(r->dns_class, 0x8001);
        EXPECT_EQ(r->ttl, 120u);
    }
    // Names inside record data are read from the whole packet, because a compression pointer
    // counts from the packet's start. read_dns_name moves the offset, so it gets a copy.
    size_t off = m.answers[0].data_offset;
    EXPECT_EQ(m.answers[0].name, "_libvell._tcp.local");
    EXPECT_EQ(read_dns_name(m.raw_packet, off), "studio-one._libvell._tcp.local");
    // The 9s differ from the expected zeros, so the checks below hold only if decode_srv_record
    // writes both fields.
    uint16_t prio = 9, weight = 9, port = 0;
    std::string target;
    ASSERT_TRUE(
        decode_srv_record(m.raw_packet, m.answers[1].data_offset, prio, weight, port, target));
    EXPECT_EQ(prio, 0);
    EXPECT_EQ(weight, 0);
    EXPECT_EQ(port, 4000);
    EXPECT_EQ(target, "studio.local");
    EXPECT_EQ(m.answers[2].data, Bytes({6, 'i', 'd', '=', 'a', 'b', 'c', 1, 'v'}));
    EXPECT_EQ(m.additionals[0].name, "studio.local");
    EXPECT_EQ(m.additionals[0].data, Bytes({192, 168, 1, 20}));
}

TEST(MdnsMessage, NamesAreWrittenOneWay) {
    const Bytes ab = {1, 'a', 1, 'b', 0};
    // Empty labels are dropped wherever they stand, since a zero length byte in the middle would
    // end the name early.
    for (const char* n : {"a.b", "a.b.", "a..b", ".a.b"}) EXPECT_EQ(name_bytes(n), ab) << n;
    EXPECT_EQ(name_bytes(""), Bytes({0}));

    LogCapture log;
    const std::string long_label(70, 'x');
    const Bytes b = name_bytes(long_label + ".local");
    // The 70-byte label is cut to 63, the longest a length byte can state beside the two pointer
    // bits. The next label's length byte is therefore at 1 + 63 = 64.
    ASSERT_EQ(b.size(), 1 + 63 + 1 + 5 + 1u);
    EXPECT_EQ(b[0], 63);
    EXPECT_EQ(b[64], 5);
    EXPECT_TRUE(log.has("DNS label too long, truncating: " + long_label));
}

TEST(MdnsMessage, TxtEntries) {
    EXPECT_EQ(encode_txt_record({}), Bytes({0}));
    EXPECT_TRUE(decode_txt_record({0}).empty());
    {
        LogCapture log;
        const Bytes b = encode_txt_record({{std::string(300, 'k'), ""}});
        EXPECT_EQ(b.size(), 256u);
        EXPECT_EQ(b[0], 255);
        EXPECT_TRUE(log.has("TXT record entry too long, truncating: "));
    }
    struct Case {
        Bytes data;
        std::map<std::string, std::string> expected;
    };
    // The first equals sign splits an entry, a repeated key keeps the later value, and a
    // zero-length or overrunning string ends the decoding while earlier entries stay.
    const Case cases[] = {
        {{5, 'a', '=', 'b', '=', 'c'}, {{"a", "b=c"}}},
        {{2, '=', 'x'}, {{"", "x"}}},
        {{1, 'v'}, {{"v", ""}}},
        {{3, 'a', '=', '1', 3, 'a', '=', '2'}, {{"a", "2"}}},
        {{3, 'a', '=', '1', 9, 'b'}, {{"a", "1"}}},  // the second string runs past the end
        {{3, 'a', '=', '1', 0, 3, 'b', '=', '2'}, {{"a", "1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_txt_record(c.data), c.expected);
}

TEST(MdnsMessage, CompressionPointersForwardLoopAndOutside) {
    // A forward pointer: the question's name continues at a later "local" label.
    {
        Bytes b = header(0, 1, 0, 0, 0);
        b.insert(b.end(), {3, 'f', 'o', 'o', 0xC0, 0});
        // 12 header bytes plus 6 of name make 18, and type and class end at 22, where "local"
        // starts. That offset fits the pointer's low byte, so 0xC0 can stay.
        const size_t at = b.size() + 4;  // after type and class
        b[b.size() - 1] = static_cast<uint8_t>(at);
        b.insert(b.end(), {0, 12, 0, 1});
        b.insert(b.end(), {5, 'l', 'o', 'c', 'a', 'l', 0});
        DnsMessage m;
        ASSERT_TRUE(deserialize_dns_message(b, m));
        EXPECT_EQ(m.questions.at(0).name, "foo.local");
        EXPECT_EQ(m.questions.at(0).type, 12);
    }
    // Two pointers at each other: the tenth pointer ends the name and reading goes on after the
    // first pointer.
    {
        LogCapture log;
        Bytes b = header(0, 1, 0, 0, 0);
        // The name starts at 12 and its pointer at 14 leads to 20, which leads to 22 and back to
        // 20. Type 12 is read at 16, right after the first pointer.
        b.insert(b.end(), {1, 'a', 0xC0, 20, 0, 12, 0, 1, 0xC0, 22, 0xC0, 20});
        DnsMessage m;
        ASSERT_TRUE(deserialize_dns_message(b, m));
        EXPECT_EQ(m.questions.at(0).name, "a");
        EXPECT_EQ(m.questions.at(0).type, 12);
        EXPECT_TRUE(log.has("Too many DNS compression jumps, possible loop"));
    }
    // A chain of nine jumps is followed to the end.
    {
        Bytes b;
        // Pointer i stands at 2 * i and leads to the next one; the ninth, at 16, leads to the
        // label at 18. The offset still ends at 2, after the first pointer.
        for (int i = 0; i < 9; ++i) b.insert(b.end(), {0xC0, static_cast<uint8_t>(2 * i + 2)});
        b.insert(b.end(), {1, 'z', 0});
        size_t off = 0;
        EXPECT_EQ(read_dns_name(b, off), "z");
        EXPECT_EQ(off, 2u);
    }
    // A target beyond the datagram keeps the labels read before it.
    {
        LogCapture log;
        // 0xC1 0x00 carries the offset 0x100 = 256 in its low 14 bits, far outside the 5 bytes.
        Bytes b = {2, 'h', 'i', 0xC1, 0x00};
        size_t off = 0;
        EXPECT_EQ(read_dns_name(b, off), "hi");
        EXPECT_EQ(off, b.size());
        EXPECT_TRUE(log.has("Invalid DNS compression pointer: 256 >= 5"));
    }
}

TEST(MdnsMessage, RejectedDatagrams) {
    LogCapture log;
    DnsMessage m;
    EXPECT_FALSE(deserialize_dns_message(Bytes(11, 0), m));
    EXPECT_EQ(log.text(), "");

    EXPECT_FALSE(deserialize_dns_message(header(0x8400, 0, 2, 0, 0), m));  // counts beyond it
    EXPECT_TRUE(log.has("Exception while deserializing DNS message: Buffer too small for uint16"));

    Bytes b = header(0x8400, 0, 1, 0, 0);
    b.insert(b.end(),
             {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0});  // 4 data bytes announced, 2 there
    // The outer capture already holds the line from the previous case, so this one needs its own
    // to show that short record data is refused silently.
    LogCapture quiet;
    EXPECT_FALSE(deserialize_dns_message(b, m));
    EXPECT_EQ(quiet.text(), "");
}

TEST(MdnsMessage, NameHelpers) {
    EXPECT_TRUE(is_libvell_service("_LIBVELL._TCP.LOCAL", kLibvellServiceType));
    EXPECT_TRUE(is_libvell_service("_libvell._tcp.local..", kLibvellServiceType));
    EXPECT_FALSE(is_libvell_service("_other._tcp.local", kLibvellServiceType));
    EXPECT_EQ(create_a_record("h.local.", "not an address", 120).data, Bytes(4, 0));
    EXPECT_EQ(create_service_instance_name("a b_c.d", kLibvellServiceType),
              "a-b-c-d._libvell._tcp.local.");
    EXPECT_EQ(create_service_instance_name("", kLibvellServiceType),
              "libvell-node._libvell._tcp.local.");
    EXPECT_EQ(extract_instance_name_from_service("x1._libvell._tcp.local", kLibvellServiceType),
              "x1");
    EXPECT_EQ(extract_instance_name_from_service("x1.other", kLibvellServiceType), "x1.other");
}

}  // namespace
}  // namespace libvell
