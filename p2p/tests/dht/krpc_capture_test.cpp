// vell-test-labels: needs-netns nosan
#include <gtest/gtest.h>
#include <unistd.h>

#include "p2p/base/file_helpers.h"
#include "p2p/base/json.h"
#include "p2p/dht/krpc.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/tests/support/vector_file.h"

// tshark, reading our datagrams as DHT traffic, sees the fields we meant: captured on the loopback
// of a network namespace of the test's own.
namespace libvell {
namespace {

// Every string leaf of the dissection in document order, as "field=value".
void flatten(const Json& v, const std::string& name, std::vector<std::string>& out) {
    // Only string leaves are kept; a number, boolean or null in the dissection is dropped without
    // a trace.
    if (v.is_string()) {
        out.push_back(name + "=" + v.as_string());
    } else if (v.is_array()) {
        // Array elements keep the name of the array, so ["x","y"] under k gives "k=x" and "k=y".
        for (const Json& e : v.as_array()) flatten(e, name, out);
    } else if (v.is_object()) {
        // A member goes by its own key alone, without the path to it, so expected fields need not
        // say how deeply the dissector nests them.
        for (const auto& [key, member] : v.as_object()) flatten(member, key, out);
    }
}

// Tests for a subsequence: other leaves may stand between the wanted ones. With {a, b, a}, {b, a}
// passes and {b, b} fails; an empty want list passes.
bool in_order(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& w : want) {
        while (at < have.size() && have[at] != w) ++at;
        if (at == have.size()) return false;
        // Steps past the match, so that one leaf cannot serve two wanted entries.
        ++at;
    }
    return true;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "  " + x + "\n";
    return s;
}

// Each message is encoded to a line of hex and the helper script runs in a fresh network
// namespace; then packet k of the resulting JSON is compared with case k.
TEST(KrpcCapture, TsharkDissectsOurDatagrams) {
    for (const char* tool : {"/usr/bin/tshark", "/usr/bin/unshare"})
        if (!file_exists(tool)) GTEST_SKIP() << tool << " is missing";
    NodeId a{}, b{};
    a.fill(0x61);
    b.fill(0x62);
    // Twenty bytes of 0x61 become "61" repeated twenty times, the form in which the dissection
    // shows the id.
    const auto ida = testing::to_hex(a.data(), a.size());
    struct Case {
        KrpcMessage msg;
        std::vector<std::string> fields;  // must appear in this order
    };
    std::vector<Case> cases = {
        {KrpcProtocol::create_ping_query("aa", a),
         {"bt-dht.bencoded.string=q", "bt-dht.bencoded.string=ping"}},
        {KrpcProtocol::create_get_peers_query("ab", a, b), {"bt-dht.bencoded.string=get_peers"}},
        {KrpcProtocol::create_announce_peer_query("ac", a, b, 6881, "tok", true),
         {"bt-dht.bencoded.string=announce_peer"}},
        {KrpcProtocol::create_get_peers_response(
             "ad", a, {Address("192.0.2.1", 1), Address("198.51.100.2", 2)}, "tk"),
         {"bt-dht.ip=192.0.2.1", "bt-dht.port=1", "bt-dht.ip=198.51.100.2", "bt-dht.port=2"}},
        {KrpcProtocol::create_find_node_response(
             "ae", a, {{b, Address("203.0.113.9", 6881)}, {a, Address("192.0.2.7", 7)}}),
         {"bt-dht.ip=203.0.113.9", "bt-dht.port=6881", "bt-dht.ip=192.0.2.7", "bt-dht.port=7"}},
        // The dissector shows an error's list and stops there.
        {KrpcProtocol::create_error("af", KrpcErrorCode::ProtocolError, "Invalid token"),
         {"bt-dht.bencoded.string=e", "bt-dht.bencoded.int=203",
          "bt-dht.bencoded.string=Invalid token"}},
    };
    test_support::TempDir dir;
    std::string hex;
    // The order of the lines matters, because packets are matched to cases by index alone.
    for (const Case& c : cases) hex += testing::to_hex(KrpcProtocol::encode_message(c.msg)) + "\n";
    ASSERT_TRUE(create_file(dir.file("msgs.hex"), hex));
    // The remainder keeps the port between 20000 and 39999: process 45123 gets 25123.
    const std::string port = std::to_string(20000 + ::getpid() % 20000);
    std::string out;
    // --net gives the script its own empty network, and --kill-child ends the forked shell if
    // unshare itself dies.
    const int status =
        test_support::run_program({"/usr/bin/unshare", "--net", "--fork", "--kill-child", "/bin/sh",
                                   test_support::source_dir() + "/p2p/tests/dht/krpc_capture.sh",
                                   dir.path(), port, std::to_string(cases.size())},
                                  "", out);
    // This has to come before the status check: a "failed" file that begins with "no lo" is a
    // skip, while other contents are printed by the assertion below.
    if (file_exists(dir.file("failed").c_str()) &&
        test_support::read_whole_file(dir.file("failed")).find("no lo") == 0)
        GTEST_SKIP() << "no network namespace here";
    ASSERT_EQ(status, 0) << test_support::read_whole_file(dir.file("failed"))
                         << test_support::read_whole_file(dir.file("tshark.err"));
    const Json packets = Json::parse(test_support::read_whole_file(dir.file("dissected.json")));
    // Fatal on a mismatch, since the loop indexes packets with the case number.
    ASSERT_EQ(packets.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("datagram " + std::to_string(k));
        const Json::Object& layers = packets[k]["_source"]["layers"].as_object();
        const Json* dht = layers.find("bt-dht");
        ASSERT_NE(dht, nullptr) << "not read as DHT traffic";
        std::vector<std::string> leaves;
        flatten(*dht, "bt-dht", leaves);
        const KrpcMessage& m = cases[k].msg;
        // A copy, because the fields common to queries and responses are appended to it.
        std::vector<std::string> want = cases[k].fields;
        if (m.type != KrpcMessageType::Error) {
            // The id, then the transaction id (shown as hex) and the kind.
            const std::string y = m.type == KrpcMessageType::Query ? "q" : "r";
            // The transaction id is text in the message but hex in the dissection: "aa" is looked
            // for as "6161".
            const std::vector<uint8_t> tid(m.transaction_id.begin(), m.transaction_id.end());
            EXPECT_TRUE(
                in_order(leaves, {"bt-dht.bencoded.string=id", "bt-dht.bencoded.string=" + ida}))
                << joined(leaves);
            // Bencoded dictionaries are sorted by key, so t and y follow a, q and r and belong at
            // the end. For the ping the full list is q, ping, t, 6161, y, q.
            want.insert(want.end(), {"bt-dht.bencoded.string=t",
                                     "bt-dht.bencoded.string=" + testing::to_hex(tid),
                                     "bt-dht.bencoded.string=y", "bt-dht.bencoded.string=" + y});
        }
        EXPECT_TRUE(in_order(leaves, want)) << joined(leaves);
    }
}

}  // namespace
}  // namespace libvell
