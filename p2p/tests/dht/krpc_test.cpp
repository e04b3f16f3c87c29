/*
 * Checks the KRPC encoder and decoder against literal wire bytes, in both directions. Published
 * examples fix the normal form; further tests cover optional keys, input that is tolerated, input
 * that is refused, and compact address lengths. The fixture captures log lines, because a refusal
 * shows itself as a null result plus one line of log. Those lines pass through a throttle that
 * outlives a single test, so it is reset before each one, and a test that replaces its clock has
 * to put the real one back.
 */
#include "p2p/dht/krpc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "p2p/tests/base/net_test_support.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

// The characters become the id bytes as they are, so an id can be read directly in the expected
// wire text.
NodeId id_of(const std::string& text) {
    return KrpcProtocol::string_to_node_id(text);
}
std::string str(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}
// The length is passed along, so zero bytes inside a message do not cut it short.
std::unique_ptr<KrpcMessage> decode(const std::string& s) {
    return KrpcProtocol::decode_message(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The example messages of the DHT protocol description, by name.
std::map<std::string, std::string> bep5_examples() {
    // Each entry is a name, a space and the message. A file that cannot be opened yields an empty
    // map, which the count check in the test catches.
    std::ifstream in(test_support::source_dir() + "/p2p/tests/dht/vectors/bep5_krpc.txt");
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first space only, because a message may contain spaces itself, as "A
        // Generic Error Ocurred" does.
        const size_t space = line.find(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

class Krpc : public ::testing::Test {
  protected:
    // Without the reset, lines logged by an earlier test could use up the budget and hide the ones
    // a test waits for.
    void SetUp() override { KrpcProtocol::log_throttle().reset(); }
    testing::LogCapture log;
};

TEST_F(Krpc, ConstructorsEncodeThePublishedExamples) {
    const auto ex = bep5_examples();
    // Eight examples for the eight entries built below: an example added to the file fails here
    // until it gets a message of its own.
    ASSERT_EQ(ex.size(), 8u);
    const NodeId a = id_of("abcdefghij0123456789"), m = id_of("mnopqrstuvwxyz123456");
    const std::map<std::string, KrpcMessage> built = {
        {"ping_query", KrpcProtocol::create_ping_query("aa", a)},
        {"ping_response", KrpcProtocol::create_ping_response("aa", m)},
        {"find_node_query", KrpcProtocol::create_find_node_query("aa", a, m)},
        {"get_peers_query", KrpcProtocol::create_get_peers_query("aa", a, m)},
        {"get_peers_response_values",
         KrpcProtocol::create_get_peers_response(
             "aa", a, KrpcProtocol::parse_compact_peer_info("axje.uidhtnm"), "aoeusnth")},
        {"announce_peer_query",
         KrpcProtocol::create_announce_peer_query("aa", a, m, 6881, "aoeusnth", true)},
        {"announce_peer_response", KrpcProtocol::create_announce_peer_response("aa", m)},
        {"error",
         KrpcProtocol::create_error("aa", KrpcErrorCode::GenericError, "A Generic Error Ocurred")},
    };
    for (const auto& [name, msg] : built) {
        SCOPED_TRACE(name);
        // at() throws for a name the file lacks, so a misspelt key cannot pass unnoticed.
        const std::string& wire = ex.at(name);
        EXPECT_EQ(str(KrpcProtocol::encode_message(msg)), wire);
        // Decoding gives the message back: its encoding is the same bytes.
        auto back = decode(wire);
        ASSERT_TRUE(back);
        EXPECT_EQ(str(KrpcProtocol::encode_message(*back)), wire);
    }
    // Round trips alone would miss a field that encoder and decoder both misplace, so some fields
    // are read one by one. No null check is needed: the loop above decoded the same texts, and its
    // fatal assertion would have ended the test.
    auto announce = decode(ex.at("announce_peer_query"));
    EXPECT_EQ(announce->query_type, KrpcQueryType::AnnouncePeer);
    EXPECT_EQ(announce->sender_id, a);
    EXPECT_EQ(announce->info_hash, m);
    EXPECT_EQ(announce->port, 6881);
    EXPECT_TRUE(announce->implied_port);
    EXPECT_EQ(announce->token, "aoeusnth");
    auto values = decode(ex.at("get_peers_response_values"));
    ASSERT_EQ(values->values.size(), 2u);
    // The first four characters are the address and the last two the port, high byte first: '.' is
    // 46 and 'u' is 117, so 46 * 256 + 117 = 11893.
    EXPECT_EQ(values->values[0].to_string(), "97.120.106.101:11893");  // "axje.u"
    auto error = decode(ex.at("error"));
    EXPECT_EQ(error->error_code, KrpcErrorCode::GenericError);
    EXPECT_EQ(error->error_message, "A Generic Error Ocurred");
}

TEST_F(Krpc, OptionalKeysAppearOnlyUnderTheirConditions) {
    const NodeId a = id_of("abcdefghij0123456789"), m = id_of("mnopqrstuvwxyz123456");
    // An announce writes its token even when it is empty, as "5:token0:", but drops implied_port
    // when that is false.
    EXPECT_EQ(
        str(KrpcProtocol::encode_message(
            KrpcProtocol::create_announce_peer_query("aa", a, m, 6881, "", false))),
        "d1:ad2:id20:abcdefghij01234567899:info_hash20:mnopqrstuvwxyz1234564:porti6881e5:token0:e"
        "1:q13:announce_peer1:t2:aa1:y1:qe");

    KrpcMessage find = KrpcProtocol::create_find_node_query("tt", a, m);
    // The want list belongs to the query's arguments and follows "target", as the keys are sorted.
    find.want = {"n4", "n6"};
    EXPECT_EQ(str(KrpcProtocol::encode_message(find)),
              "d1:ad2:id20:abcdefghij01234567896:target20:mnopqrstuvwxyz1234564:wantl2:n42:n6ee"
              "1:q9:find_node1:t2:tt1:y1:qe");

    // No contacts and an empty token: neither "nodes", "nodes6" nor "token".
    EXPECT_EQ(str(KrpcProtocol::encode_message(
                  KrpcProtocol::create_get_peers_response_with_nodes("aa", a, {}, ""))),
              "d1:rd2:id20:abcdefghij0123456789e1:t2:aa1:y1:re");

    const KrpcNode v4{m, Address("192.0.2.1", 0x1A2B)};
    const KrpcNode v6{a, Address("2001:db8::1", 6881)};
    // The IPv6 contact is passed first on purpose: the order after decoding then shows that the
    // contacts were split by family.
    KrpcMessage reply =
        KrpcProtocol::create_get_peers_response_with_nodes("aa", a, {v6, v4}, "tok");
    reply.ip = Address("198.51.100.7", 0x0102);
    const std::string wire = str(KrpcProtocol::encode_message(reply));
    // 17 bytes are 7 for "d2:ip6:", 6 for address and port, and 4 for "1:rd". The ip key sits in
    // the outer dictionary, ahead of "r".
    EXPECT_EQ(wire.substr(0, 17),
              "d2:ip6:\xc6\x33\x64\x07\x01\x02"
              "1:rd");
    EXPECT_NE(wire.find("5:nodes26:mnopqrstuvwxyz123456\xc0\x00\x02\x01\x1a\x2b"),
              std::string::npos);
    // 38 bytes per IPv6 contact: 20 of id, 16 of address and 2 of port.
    EXPECT_NE(wire.find("6:nodes638:abcdefghij0123456789"), std::string::npos);
    auto back = decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ip, reply.ip);
    EXPECT_EQ(back->token, "tok");
    // IPv4 contacts first ("nodes" is read before "nodes6").
    ASSERT_EQ(back->nodes.size(), 2u);
    EXPECT_EQ(back->nodes[0], v4);
    EXPECT_EQ(back->nodes[1], v6);

    EXPECT_EQ(str(KrpcProtocol::encode_message(
                  KrpcProtocol::create_error("xy", KrpcErrorCode::ProtocolError, "Invalid token"))),
              "d1:eli203e13:Invalid tokene1:t2:xy1:y1:ee");

    KrpcMessage odd;
    // A value outside the enumeration gives empty output and an error line, not a datagram without
    // a kind.
    odd.type = static_cast<KrpcMessageType>(7);
    EXPECT_TRUE(KrpcProtocol::encode_message(odd).empty());
    EXPECT_TRUE(log.has("[ERROR] [dht.krpc] Unknown message type: 7"));
}

TEST_F(Krpc, LenientReading) {
    const std::string id25 = "abcdefghij0123456789VWXYZ";
    // An unknown method with a usable id still decodes, and its query type reads as Ping. Of the
    // 25 id bytes the first 20 count.
    auto vote = decode("d1:ad2:id25:" + id25 + "e1:q4:vote1:t1:x1:y1:qe");
    ASSERT_TRUE(vote);
    EXPECT_EQ(vote->query_type, KrpcQueryType::Ping);
    EXPECT_EQ(vote->sender_id, id_of(id25.substr(0, 20)));

    // An id that is too short is filled up with zero bytes at the end. The missing target does not
    // make the decoder refuse the query either.
    auto short_id = decode("d1:ad2:id3:abce1:q9:find_node1:t1:x1:y1:qe");
    ASSERT_TRUE(short_id);
    NodeId padded{};
    padded[0] = 'a', padded[1] = 'b', padded[2] = 'c';
    EXPECT_EQ(short_id->sender_id, padded);

    auto port =
        decode("d1:ad2:id20:abcdefghij01234567894:porti70000ee1:q13:announce_peer1:t1:x1:y1:qe");
    ASSERT_TRUE(port);
    // Only the low 16 bits of the port are kept: 70000 - 65536 = 4464.
    EXPECT_EQ(port->port, 4464);
    EXPECT_EQ(port->token, "");

    // An error code keeps its number, even one outside the known codes.
    auto err = decode("d1:eli999e1:xi5ee1:t1:x1:y1:ee");
    ASSERT_TRUE(err);
    EXPECT_EQ(static_cast<int32_t>(err->error_code), 999);
}

// Each of these inputs must give a null result and exactly one log line holding the expected text.
TEST_F(Krpc, RefusedShapesAndTheirLines) {
    struct Case {
        std::string wire;
        std::string line;
    };
    // Wrong shapes found by the decoder's own checks are logged as errors; a value of the wrong
    // bencode type or truncated input ends in the debug line. Control bytes in the kind are
    // expected in escaped form, such as \x0a for a newline.
    const Case cases[] = {
        {"le", "[ERROR] [dht.krpc] Root is not a dictionary"},
        {"d1:t1:xe", "[ERROR] [dht.krpc] Missing required fields 't' or 'y'"},
        {"d1:t1:x1:y1:qe", "[ERROR] [dht.krpc] Missing required query fields 'q' or 'a'"},
        {"d1:ai1e1:q4:ping1:t1:x1:y1:qe", "[ERROR] [dht.krpc] Invalid arguments in query"},
        {"d1:ade1:q4:ping1:t1:x1:y1:qe", "[ERROR] [dht.krpc] Invalid arguments in query"},
        {"d1:t1:x1:y1:re", "[ERROR] [dht.krpc] Missing required response field 'r'"},
        {"d1:rd5:token1:xe1:t1:x1:y1:re", "[ERROR] [dht.krpc] Invalid response data"},
        {"d1:t1:x1:y1:ee", "[ERROR] [dht.krpc] Missing required error field 'e'"},
        {"d1:eli201ee1:t1:x1:y1:ee", "[ERROR] [dht.krpc] Invalid error data"},
        {"d1:t1:x1:y1:ze", "[ERROR] [dht.krpc] Unknown message type: z"},
        {"d1:t1:x1:y2:qqe", "[ERROR] [dht.krpc] Unknown message type: qq"},
        {"d1:t1:x1:y2:\n\x01"
         "e",
         "[ERROR] [dht.krpc] Unknown message type: \\x0a\\x01"},
        {"d1:ti5e1:y1:qe",
         "[DEBUG] [dht.krpc] Failed to decode KRPC message: BencodeValue is not a string"},
        {"d1:rd2:id20:abcdefghij01234567895:nodeslee1:t1:x1:y1:re",
         "[DEBUG] [dht.krpc] Failed to decode KRPC message: BencodeValue is not a string"},
        {"d1:t1:x", "[DEBUG] [dht.krpc] Failed to decode KRPC message: Invalid bencode data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        // Several cases log the same text, so without a reset per case the throttle could hold
        // back the later ones.
        KrpcProtocol::log_throttle().reset();
        testing::LogCapture capture;
        EXPECT_EQ(decode(c.wire), nullptr);
        const std::string text = capture.text();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // Counting newlines also proves the escaping: a raw newline from the datagram would make
        // it two.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST_F(Krpc, CompactLengths) {
    const std::string id = "abcdefghij0123456789";
    // 27 bytes of "nodes": that field is emptied with a warning, the rest of the reply stands.
    auto bad_nodes = decode("d1:rd2:id20:" + id + "5:nodes27:" + std::string(27, 'n') +
                            "5:token2:tke1:t1:x1:y1:re");
    ASSERT_TRUE(bad_nodes);
    EXPECT_TRUE(bad_nodes->nodes.empty());
    EXPECT_EQ(bad_nodes->token, "tk");
    EXPECT_TRUE(
        log.has("[WARN ] [dht.krpc] Invalid compact node info size: 27 (expected multiple of 26)"));
    // The flag selects the IPv6 record size. Without it 38 bytes are no multiple of 26 and give
    // nothing; with it 76 bytes are two records of 38.
    EXPECT_TRUE(KrpcProtocol::parse_compact_node_info(std::string(38, 'x'), false).empty());
    EXPECT_EQ(KrpcProtocol::parse_compact_node_info(std::string(76, 'x'), true).size(), 2u);
    EXPECT_TRUE(KrpcProtocol::parse_compact_node_info("", true).empty());

    // "values": 7 bytes contribute nothing, 6 one IPv4 peer, 18 one IPv6 peer, 36 six IPv4 peers.
    const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
                           "\x01"
                           "\x1a\xe1";
    // The explicit length 6 is needed because the literal contains zero bytes.
    auto values = decode("d1:rd2:id20:" + id + "6:valuesl7:1234567" +
                         "6:" + std::string("\xc0\x00\x02\x05\x00\x50", 6) + "18:" + v6 +
                         "36:" + std::string(36, '\x01') + "ee1:t1:x1:y1:re");
    ASSERT_TRUE(values);
    // 0 + 1 + 1 + 6 = 8. The 36-byte string would also divide into two IPv6 peers, but it is read
    // as six IPv4 ones.
    ASSERT_EQ(values->values.size(), 8u);
    EXPECT_EQ(values->values[0].to_string(), "192.0.2.5:80");
    EXPECT_EQ(values->values[1].to_string(), "[2001:db8::1]:6881");
    EXPECT_EQ(values->values[2].to_string(), "1.1.1.1:257");
    EXPECT_TRUE(log.has("[WARN ] [dht.krpc] Invalid compact peer info size: 7"));

    // A contact or peer without family goes out as 0.0.0.0.
    EXPECT_EQ(KrpcProtocol::compact_peer_info(Address()), std::string(6, '\0'));
    EXPECT_EQ(KrpcProtocol::compact_node_info(KrpcNode{}).size(), 26u);
}

TEST_F(Krpc, GarbageFloodsAreRateLimited) {
    Nanos now = 0;
    // The throttle now reads a local variable by reference, so the clock must be restored before
    // this function returns. That is why the test uses only non-fatal checks: a fatal one would
    // leave early.
    KrpcProtocol::log_throttle().set_clock([&now] { return now; });
    // The first of the 500 is logged and 499 are held back.
    for (int i = 0; i < 500; ++i) EXPECT_EQ(decode("d1:t1:x1:y1:ze"), nullptr);
    EXPECT_EQ(decode("le"), nullptr);  // another text has its own budget
    now += from_ms(999);
    // Still inside the first second, so this is the 500th line held back. A different letter does
    // not give the message a budget of its own.
    EXPECT_EQ(decode("d1:t1:x1:y1:we"), nullptr);
    // Exactly 1000 ms after the first line the budget opens again, and the next line reports how
    // many were left out.
    now += from_ms(1);
    EXPECT_EQ(decode("d1:t1:x1:y1:ve"), nullptr);
    const std::string text = log.text();
    // Three lines: the first "z", the root error, and the "v" line with the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_TRUE(log.has("Unknown message type: z\n"));
    EXPECT_TRUE(log.has("Root is not a dictionary\n"));
    EXPECT_TRUE(log.has("Unknown message type: v (500 more like it left out)\n"));
    KrpcProtocol::log_throttle().set_clock(monotonic_ns);
}

}  // namespace
}  // namespace libvell
