// vell-test-labels: unit interop
#include <gtest/gtest.h>

#include "p2p/base/file_helpers.h"
#include "p2p/dht/krpc.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/tests/support/vector_file.h"

// The npm bencode package (installed by scripts/setup into build/npm) reads our KRPC datagrams to
// the same values, and we read what it writes.
namespace libvell {
namespace {

// The first folder that holds the program wins; an empty result means neither does, which the test
// turns into a skip.
std::string find_node_program() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/node";
        if (file_exists(path.c_str())) return path;
    }
    return "";
}

// Our messages go to the script as lines of hex. It has to print the same lines back and then one
// message of its own, which is decoded here.
TEST(KrpcInterop, NpmBencodeReadsAndWritesTheSameMessages) {
    const std::string npm_dir = test_support::source_dir() + "/build/npm";
    const std::string node = find_node_program();
    if (node.empty() || !directory_exists((npm_dir + "/node_modules/bencode").c_str()))
        GTEST_SKIP() << "node or the npm bencode package is missing (scripts/setup installs them)";
    // Bare imports resolve beside the script, so it runs from the package folder.
    const std::string script = npm_dir + "/bencode_interop.mjs";
    ASSERT_TRUE(
        copy_file((test_support::source_dir() + "/p2p/tests/dht/bencode_interop.mjs").c_str(),
                  script.c_str()));

    NodeId a{}, b{};
    a.fill(0x61);
    b.fill(0x62);
    // The list mixes IPv4 and IPv6 contacts, an announce with and without implied port, and an
    // error. Two entries are changed by index below, so a new message belongs at the end.
    std::vector<KrpcMessage> messages = {
        KrpcProtocol::create_ping_query("aa", a),
        KrpcProtocol::create_find_node_query("ab", a, b),
        KrpcProtocol::create_get_peers_query("ac", a, b),
        KrpcProtocol::create_announce_peer_query("ad", a, b, 6881, "token", true),
        KrpcProtocol::create_announce_peer_query("ae", a, b, 6881, "", false),
        KrpcProtocol::create_get_peers_response(
            "af", a, {Address("192.0.2.1", 1), Address("2001:db8::1", 2)}, "tk"),
        KrpcProtocol::create_find_node_response(
            "ag", a, {{b, Address("203.0.113.9", 6881)}, {a, Address("2001:db8::9", 6881)}}),
        KrpcProtocol::create_error("ah", KrpcErrorCode::ProtocolError, "Invalid token"),
    };
    // Entry 1 is the find_node query and entry 6 the find_node response; want and ip are set by
    // hand because these create calls do not take them.
    messages[1].want = {"n4", "n6"};
    messages[6].ip = Address("198.51.100.7", 80);
    std::string input;
    std::vector<std::string> ours;
    for (const KrpcMessage& m : messages) {
        ours.push_back(testing::to_hex(KrpcProtocol::encode_message(m)));
        input += ours.back() + "\n";
    }
    std::string out;
    ASSERT_EQ(test_support::run_program({node, script}, input, out), 0) << out;
    std::vector<std::string> lines;
    // Splits at newlines: "ab\ncd\n" gives "ab" and "cd". Text after the last newline is not
    // counted as a line.
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    // One line more than we sent, the extra one being the script's own message. Fatal, as the
    // indexing and lines.back() below depend on it.
    ASSERT_EQ(lines.size(), ours.size() + 1) << out;
    // Comparing hex makes the check exact to the byte, including key order and integer form.
    for (size_t k = 0; k < ours.size(); ++k) EXPECT_EQ(lines[k], ours[k]) << "message " << k;

    auto theirs = KrpcProtocol::decode_message(testing::from_hex(lines.back()));
    // decode_message gives a null pointer for input it refuses, so this must hold before the
    // fields are read.
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->type, KrpcMessageType::Response);
    EXPECT_EQ(theirs->transaction_id, "zz");
    EXPECT_EQ(theirs->response_id, a);
    EXPECT_EQ(theirs->token, "tok");
    EXPECT_EQ(theirs->values, std::vector<Address>{Address("192.0.2.9", 6881)});
    EXPECT_EQ(theirs->ip, Address("198.51.100.7", 80));
    // Encoding the decoded message again must reproduce the script's bytes, so no field was lost
    // or reordered on the way through.
    EXPECT_EQ(testing::to_hex(KrpcProtocol::encode_message(*theirs)), lines.back())
        << "canonical on both sides";
}

}  // namespace
}  // namespace libvell
