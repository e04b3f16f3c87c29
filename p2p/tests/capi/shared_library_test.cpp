// vell-test-labels: unit threaded
#include "vell/vell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/capi/vell_handle.h"
#include "p2p/tests/support/test_support.h"
#include "test_support/gtest/not_a_peer.h"

namespace libvell {
namespace {

using test_support::wait_until;

// The library is tested from two sides. The CapiTest cases call the flat functions in this process
// and at times look through the handle at the node's configuration; the CapiLibraryTest cases take
// the built libvell.so and its headers as an outside program would, by compiling C, running C and
// Python callers and listing symbols. Callbacks receive an Inbox as their user pointer and append
// lines to it, which the tests await with wait_until. Connection and dial-failure handlers are
// registered before the start because a running node refuses them.
const char kZeroId[] = "0000000000000000000000000000000000000000000000000000000000000000";

// UDP stays enabled and is merely not preferred, so two such nodes connect over TCP first and add
// UDP afterwards. JsonOnceOnOffAcrossTwoNodes relies on that order.
vell_node_t* loopback_node() {
    vell_config_t c;
    vell_config_default(&c);
    c.bind_address = "127.0.0.1";
    c.prefer_udp = 0;
    return vell_create_config(&c);
}

// Copies the id and releases the library's string at once, so callers own an ordinary std::string.
std::string local_id(vell_node_t* n) {
    char* id = vell_local_id(n);
    std::string out(id);
    vell_string_free(id);
    return out;
}

TEST(CapiTest, CodesTextsAndVersion) {
    // The codes are written as numbers, not as enumerators, so that renumbering them, which would
    // break callers already built, fails here. Numbers outside the known range, 8 and -1, still
    // give a printable text.
    EXPECT_STREQ(vell_error_str(0), "VELL_OK");
    EXPECT_STREQ(vell_error_str(3), "VELL_ERR_ALREADY_STARTED");
    EXPECT_STREQ(vell_error_str(7), "VELL_ERR_INTERNAL");
    EXPECT_STREQ(vell_error_str(8), "VELL_ERR_UNKNOWN");
    EXPECT_STREQ(vell_error_str(-1), "VELL_ERR_UNKNOWN");
    EXPECT_STREQ(vell_close_reason_str(0), "VELL_CLOSE_LOCAL");
    EXPECT_STREQ(vell_close_reason_str(7), "VELL_CLOSE_SHUTDOWN");
    EXPECT_STREQ(vell_close_reason_str(12), "VELL_CLOSE_UNKNOWN");
    EXPECT_STREQ(vell_version_string(), "2.3.7.847");
    EXPECT_STREQ(vell_git_describe(), "2.3.7-6-gfedc188");
    // One byte for each of the first three version parts: 2.3.7 becomes 0x02, 0x03, 0x07. The
    // build number 847 is not part of it.
    EXPECT_EQ(vell_abi(), 0x020307u);
    int minor = 0, build = 0;
    // A caller may pass null for the parts it does not want.
    vell_version(nullptr, &minor, nullptr, &build);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(build, 847);
    // Callers in other languages declare the code as a 32-bit integer, so its width is part of the
    // interface.
    EXPECT_EQ(sizeof(vell_error_t), 4u);
}

TEST(CapiTest, ConfigurationTranslation) {
    vell_config_t c;
    vell_config_default(&c);
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.enable_listen, 1);
    EXPECT_EQ(c.prefer_udp, 1);
    EXPECT_EQ(c.fallback_delay_ms, 1200);
    EXPECT_EQ(c.bind_address, nullptr);

    // The left half is what a C caller sets, the `want_` half what the node's NodeConfig must then
    // hold.
    struct Case {
        int tcp, udp, security, prefer_udp;
        const char* protocol;
        bool want_tcp, want_udp;
        int want_security, want_preferred;
        const char* want_protocol;
    };
    // With TCP and UDP both 0 the node gets both, as the first row shows. Of the security values
    // only 1 is carried over; 2 and -1 become 0. A prefer_udp of 5 counts as 1. A null protocol
    // gives the default name, whereas an empty one is kept as empty.
    const Case cases[] = {
        {0, 0, 0, 1, nullptr, true, true, 0, 1, "libvell/1.0"},
        {0, 1, 1, 0, "", false, true, 1, 0, ""},
        {1, 0, 2, 5, "x/2", true, false, 0, 1, "x/2"},
        {1, 1, -1, 0, nullptr, true, true, 0, 0, "libvell/1.0"},
    };
    for (const Case& k : cases) {
        // Reset for each row, so that no field set by the row before can carry over.
        vell_config_default(&c);
        c.enable_tcp = k.tcp;
        c.enable_udp = k.udp;
        c.security = k.security;
        c.prefer_udp = k.prefer_udp;
        c.protocol = k.protocol;
        c.max_peers = 4;
        vell_node_t* n = vell_create_config(&c);
        // Refers to the configuration inside the node, so it must not be used after vell_destroy
        // at the end of the round.
        const NodeConfig& cfg = n->node->config();
        EXPECT_EQ(cfg.enable_tcp, k.want_tcp);
        EXPECT_EQ(cfg.enable_udp, k.want_udp);
        EXPECT_EQ(cfg.security, k.want_security);
        EXPECT_EQ(cfg.preferred_transport, k.want_preferred);
        EXPECT_EQ(cfg.protocol, k.want_protocol);
        // No row sets these two; they are what the C interface chooses by itself.
        EXPECT_EQ(cfg.reactor_count, 1u);
        EXPECT_TRUE(cfg.network_monitor);
        EXPECT_EQ(vell_max_peers(n), 4u);
        char* p = vell_protocol(n);
        EXPECT_STREQ(p, k.want_protocol);
        vell_string_free(p);
        vell_destroy(n);
    }
    // A null configuration stands for the defaults, here seen in the preferred transport. Before
    // the start there is no port and no active transport to report, and both calls answer 0.
    vell_node_t* d = vell_create_config(nullptr);
    EXPECT_EQ(d->node->config().preferred_transport, 1);
    EXPECT_EQ(vell_listen_port(d), 0);
    EXPECT_EQ(vell_transports(d), 0);
    vell_set_max_peers(d, 9);
    EXPECT_EQ(vell_max_peers(d), 9u);
    vell_destroy(d);
    vell_node_t* ex = vell_create_ex(0, 0, "127.0.0.1", 1);
    EXPECT_FALSE(ex->node->config().enable_listen);
    EXPECT_EQ(ex->node->config().security, 1);
    EXPECT_EQ(ex->node->config().bind_address, "127.0.0.1");
    vell_destroy(ex);
}

// Handlers that do nothing, one for each callback signature the tests need. They are for checks of
// the result code alone, where null would be refused for a different reason.
void ignore_peer(void*, const char*) {}
void ignore_json(void*, const char*, const char*) {}
void ignore_message(void*, const char*, const uint8_t*, size_t) {}
void ignore_disconnect(void*, const char*, int) {}

// Pins which error wins when several apply. For vell_send_json a null argument is reported first,
// then JSON not being enabled, then a malformed id or bad JSON, and an unknown peer last. Callers
// see these codes, so reordering the checks inside the library changes behaviour.
TEST(CapiTest, ArgumentsAreCheckedInOrder) {
    vell_node_t* n = loopback_node();
    // Without JSON enabled, the enable check comes before the id check.
    EXPECT_EQ(vell_send_json(n, "bad", "t", "{}"), VELL_ERR_NOT_ENABLED);
    // JSON is still not enabled here, so the result shows that the null check comes even earlier.
    EXPECT_EQ(vell_send_json(n, nullptr, "t", "{}"), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_on_json(n, "t", ignore_json, nullptr), VELL_ERR_NOT_ENABLED);
    EXPECT_EQ(vell_off_json(n, nullptr), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_enable_json(n), VELL_OK);
    // Enabling twice has to keep the same object; a new one would lose the handlers registered on
    // the first.
    MessageJson* first = n->json;
    EXPECT_EQ(vell_enable_json(n), VELL_OK);
    EXPECT_EQ(n->json, first);

    // One character short of a full id of 64, so it is refused as malformed and not looked up as
    // an unknown peer.
    const std::string id63(63, 'a');
    EXPECT_EQ(vell_send(n, id63.c_str(), "c", nullptr, 0), VELL_ERR_INVALID_ARG);
    // Null data with length 0 is a valid empty message: the call gets as far as looking for the
    // peer.
    EXPECT_EQ(vell_send(n, kZeroId, "c", nullptr, 0), VELL_ERR_NO_SUCH_PEER);
    EXPECT_EQ(vell_send(n, kZeroId, nullptr, nullptr, 0), VELL_ERR_INVALID_ARG);
    // The peer is unknown in this call too, so the result shows that the JSON is checked before
    // the peer is looked up. The next call, with valid JSON, reaches the lookup.
    EXPECT_EQ(vell_send_json(n, kZeroId, "t", "{"), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_send_json(n, kZeroId, "t", "[1]"), VELL_ERR_NO_SUCH_PEER);
    // 65536 characters are one more than a 16-bit length can express.
    const std::string long_type(65536, 't');
    EXPECT_EQ(vell_send_json(n, kZeroId, long_type.c_str(), "1"), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_broadcast_json(n, long_type.c_str(), "1"), VELL_ERR_INVALID_ARG);
    // A broadcast with no peers connected succeeds, but its arguments are still checked, as the
    // next call shows.
    EXPECT_EQ(vell_broadcast_json(n, "t", "1"), VELL_OK);
    EXPECT_EQ(vell_broadcast_json(n, "t", "nope"), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_broadcast(n, nullptr, nullptr, 0), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_connect(n, nullptr, 1), VELL_ERR_INVALID_ARG);
    // These queries have no error code to return: an unknown or null peer is simply not writable,
    // and the transport queries answer -1.
    EXPECT_EQ(vell_peer_writable(n, kZeroId), 0);
    EXPECT_EQ(vell_peer_writable(n, nullptr), 0);
    EXPECT_EQ(vell_peer_transport(n, kZeroId), -1);
    EXPECT_EQ(vell_peer_transports(n, "zz"), -1);
    EXPECT_EQ(vell_peer_dial_address(n, kZeroId, nullptr), nullptr);
    EXPECT_EQ(vell_on(n, "c", nullptr, nullptr), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_on_peer_connected(n, nullptr, nullptr), VELL_ERR_INVALID_ARG);
    // Starts at 5 so that the 0 expected below can only have been written by vell_peer_ids.
    size_t count = 5;
    EXPECT_EQ(vell_peer_ids(n, &count), nullptr);
    EXPECT_EQ(count, 0u);
    // The count must not be acted on when the array is null.
    vell_free_peer_ids(nullptr, 3);
    EXPECT_EQ(vell_nat_mapping(n), 0);
    vell_destroy(n);
    vell_destroy(nullptr);
}

// Follows one handle through start, stop and a second start. Registration is closed only while the
// node runs: the connect handler refused after the first start is accepted after the stop.
TEST(CapiTest, RegistrationAfterStartIsRefusedAndRestartWorks) {
    vell_node_t* n = loopback_node();
    ASSERT_EQ(vell_start(n), VELL_OK);
    EXPECT_EQ(vell_start(n), VELL_ERR_ALREADY_STARTED);
    EXPECT_EQ(vell_enable_json(n), VELL_ERR_ALREADY_STARTED);
    EXPECT_EQ(vell_on(n, "c", ignore_message, nullptr), VELL_ERR_ALREADY_STARTED);
    EXPECT_EQ(vell_on_peer_connected(n, ignore_peer, nullptr), VELL_ERR_ALREADY_STARTED);
    EXPECT_EQ(vell_on_peer_disconnected(n, ignore_disconnect, nullptr), VELL_ERR_ALREADY_STARTED);
    EXPECT_EQ(vell_on_peer_writable(n, ignore_peer, nullptr), VELL_ERR_ALREADY_STARTED);
    EXPECT_NE(vell_listen_port(n), 0);
    // 3 stands for TCP and UDP both being up; after the stop the value goes back to 0, while the
    // port stays readable.
    EXPECT_EQ(vell_transports(n), 3);
    const uint16_t port = vell_listen_port(n);
    vell_stop(n);
    EXPECT_EQ(vell_transports(n), 0);
    EXPECT_EQ(vell_listen_port(n), port);
    EXPECT_EQ(vell_on_peer_connected(n, ignore_peer, nullptr), VELL_OK);
    EXPECT_EQ(vell_enable_json(n), VELL_OK);
    EXPECT_EQ(vell_start(n), VELL_OK);
    vell_stop(n);
    // The second stop finds the node already stopped and has to return without effect.
    vell_stop(n);
    vell_destroy(n);
}

// Collects what the callbacks report, one line per call. Access goes through the mutex while a
// node that may still report is running; it must outlive the registrations that point to it.
struct Inbox {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(s));
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

// Four characters of the peer id are enough to tell the sender in these tests and keep the
// expected lines short.
void record_json(void* user, const char* peer, const char* json) {
    static_cast<Inbox*>(user)->add(std::string(peer).substr(0, 4) + " " + json);
}
void record_connected(void* user, const char* peer) {
    static_cast<Inbox*>(user)->add(std::string("up ") + peer);
}
void record_disconnected(void* user, const char* peer, int reason) {
    static_cast<Inbox*>(user)->add(std::string("down ") + peer + " " +
                                   vell_close_reason_str(reason));
}

// Takes two nodes through handlers, both transports, the dial address, sending, broadcasting, the
// peer list and an orderly close. The counts awaited along the way depend on how many handlers are
// registered at each step.
TEST(CapiTest, JsonOnceOnOffAcrossTwoNodes) {
    vell_node_t* a = loopback_node();
    vell_node_t* b = loopback_node();
    Inbox inbox, peers_a, peers_b;
    ASSERT_EQ(vell_enable_json(a), VELL_OK);
    ASSERT_EQ(vell_enable_json(b), VELL_OK);
    ASSERT_EQ(vell_on_peer_connected(a, record_connected, &peers_a), VELL_OK);
    // Registering the same function again adds to the first instead of replacing it, so a single
    // connection puts two lines into peers_a.
    ASSERT_EQ(vell_on_peer_connected(a, record_connected, &peers_a), VELL_OK);
    ASSERT_EQ(vell_on_peer_disconnected(b, record_disconnected, &peers_b), VELL_OK);
    // With one once-handler and one lasting handler, the first message is recorded twice and the
    // second once, which makes the three lines awaited below.
    ASSERT_EQ(vell_once_json(b, "select", record_json, &inbox), VELL_OK);
    ASSERT_EQ(vell_on_json(b, "select", record_json, &inbox), VELL_OK);
    ASSERT_EQ(vell_start(a), VELL_OK);
    ASSERT_EQ(vell_start(b), VELL_OK);
    const std::string id_a = local_id(a), id_b = local_id(b);
    ASSERT_EQ(vell_connect(a, "127.0.0.1", vell_listen_port(b)), VELL_OK);
    ASSERT_TRUE(wait_until([&] { return peers_a.size() == 2 && vell_peer_count(b) == 1; }));
    EXPECT_EQ(peers_a.lines[0], "up " + id_b);
    EXPECT_EQ(vell_peer_transport(a, id_b.c_str()), 0);
    // The connection counts as established over TCP alone; the UDP part joins later and has to be
    // waited for.
    ASSERT_TRUE(wait_until([&] { return vell_peer_transports(a, id_b.c_str()) == 3; }));
    EXPECT_EQ(vell_peer_writable(a, id_b.c_str()), 1);
    // The dialling side knows where it reached the peer; the listening side dialled nothing.
    uint16_t dialed_port = 0;
    char* dialed_host = vell_peer_dial_address(a, id_b.c_str(), &dialed_port);
    ASSERT_NE(dialed_host, nullptr);
    EXPECT_EQ(std::string(dialed_host), "127.0.0.1");
    EXPECT_EQ(dialed_port, vell_listen_port(b));
    vell_string_free(dialed_host);
    EXPECT_EQ(vell_peer_dial_address(b, id_a.c_str(), &dialed_port), nullptr);

    ASSERT_EQ(vell_send_json(a, id_b.c_str(), "select", "[ 1 , 2 ]"), VELL_OK);
    ASSERT_EQ(vell_send_json(a, id_b.c_str(), "select", "\"two\""), VELL_OK);
    ASSERT_TRUE(wait_until([&] { return inbox.size() == 3; }));
    const std::string p = id_a.substr(0, 4);
    // The receiver gets the JSON in compact form: "[ 1 , 2 ]" was sent and "[1,2]" arrives.
    EXPECT_EQ(inbox.lines, (std::vector<std::string>{p + " [1,2]", p + " [1,2]", p + " \"two\""}));
    ASSERT_EQ(vell_off_json(b, "select"), VELL_OK);
    // Nobody handles this message any more. Were it still recorded, it would take the fourth
    // place, which the check on the last line expects to hold the broadcast.
    ASSERT_EQ(vell_send_json(a, id_b.c_str(), "select", "3"), VELL_OK);
    ASSERT_EQ(vell_on_json(b, "other", record_json, &inbox), VELL_OK);  // allowed while running
    ASSERT_EQ(vell_broadcast_json(a, "other", "{\"k\":null}"), VELL_OK);
    ASSERT_TRUE(wait_until([&] { return inbox.size() == 4; }));
    EXPECT_EQ(inbox.lines.back(), p + " {\"k\":null}");

    size_t count = 0;
    char** ids = vell_peer_ids(a, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(ids[0]), id_b);
    // The array is released together with the count it was returned with.
    vell_free_peer_ids(ids, count);

    // The side that stops closes in an orderly way, so the other one reports PEER_CLOSED and not a
    // reset or a timeout.
    vell_stop(a);
    ASSERT_TRUE(wait_until([&] { return peers_b.size() == 1; }));
    EXPECT_EQ(peers_b.lines[0], "down " + id_a + " VELL_CLOSE_PEER_CLOSED");
    vell_destroy(a);
    vell_destroy(b);
}

// ---- the shared library as outside callers see it ----

std::string build_dir() {
    char self[4096];
    // readlink writes no terminator; asking for one byte less than the buffer holds leaves room to
    // add it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string path(self);
    // Drops the name of the test program: "/b/some_test" becomes "/b".
    return path.substr(0, path.rfind('/'));
}

// Expects the library in the folder of the test program. An empty result means that it is not
// there or not readable, and callers assert on that.
std::string shared_library() {
    const std::string path = build_dir() + "/libvell.so";
    return ::access(path.c_str(), R_OK) == 0 ? path : "";
}

// The sanitizer runtime the library was built with, for programs linked against it.
std::vector<std::string> sanitizer_flags() {
#if defined(__SANITIZE_ADDRESS__)
    return {"-fsanitize=address,undefined"};
#elif defined(__SANITIZE_THREAD__)
    return {"-fsanitize=thread"};
#else
    return {};
#endif
}

// Derived from the flags, so the two cannot disagree about the build.
bool sanitized() {
    return !sanitizer_flags().empty();
}

// Returns the first of the three that can be executed, or an empty string if there is none.
std::string compiler() {
    for (const char* cc : {"/usr/bin/cc", "/usr/bin/gcc", "/usr/bin/clang"})
        if (::access(cc, X_OK) == 0) return cc;
    return "";
}

TEST(CapiLibraryTest, HeaderCompilesAsStrictC99) {
    const std::string cc = compiler();
    ASSERT_FALSE(cc.empty());
    test_support::TempDir tmp;
    const std::string src = tmp.file("use.c");
    {
        // The inner block closes the stream, and so writes out the source, before the compiler
        // reads it.
        std::ofstream file(src);
        file << "#include \"vell/vell.h\"\n"
                "int main(void) { vell_config_t c; vell_config_default(&c); return 0; }\n";
    }
    std::string out;
    // With -pedantic and -Werror any construct beyond C99 in the header becomes a failure;
    // -fsyntax-only leaves no output to clean up.
    const int rc = test_support::run_program(
        {cc, "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", "-fsyntax-only",
         "-I" + test_support::source_dir() + "/p2p/include", src},
        "", out);
    EXPECT_EQ(rc, 0) << out;
}

TEST(CapiLibraryTest, PlainCProgramExchangesMessages) {
    const std::string lib = shared_library();
    ASSERT_FALSE(lib.empty()) << "build the vell target first";
    test_support::TempDir tmp;
    const std::string exe = tmp.file("exchange");
    std::string out;
    // Strict C99 hides the POSIX declarations, hence the _POSIX_C_SOURCE definition. The rpath
    // lets the program find the library in the build folder when it runs, with no environment
    // variable.
    std::vector<std::string> argv = {compiler(),
                                     "-std=c99",
                                     "-D_POSIX_C_SOURCE=200809L",
                                     "-Wall",
                                     "-Werror",
                                     "-I" + test_support::source_dir() + "/p2p/include",
                                     test_support::source_dir() + "/p2p/tests/capi/exchange.c",
                                     "-o",
                                     exe,
                                     lib,
                                     "-Wl,-rpath," + build_dir(),
                                     "-lpthread"};
    // An instrumented library needs its runtime in the program that loads it, so the program is
    // built with the same flags.
    for (const std::string& flag : sanitizer_flags()) argv.push_back(flag);
    const int rc = test_support::run_program(argv, "", out);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_EQ(test_support::run_program({exe}, "", out), 0) << out;
    // The disconnect seen by the dialler after its peer stopped: an orderly close.
    // The program leaves the library's log level alone: connections, the exchange and the
    // close write nothing at the default level.
    EXPECT_EQ(out, "ok 1\n");
    ASSERT_EQ(test_support::run_program({exe, "udp"}, "", out), 0) << out;
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // output begins with "ok ".
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;

    // The returned strings and id arrays are released by their own functions: no leak, no
    // invalid access. Over UDP, every byte handed to the kernel is set (batched segments carry
    // a control message).
    if (sanitized() || ::access("/usr/bin/valgrind", X_OK) != 0) return;
    for (const char* mode : {"tcp", "udp"}) {
        // Without --error-exitcode valgrind would pass on the program's own status 0 and its
        // findings would go unnoticed.
        const int vg = test_support::run_program(
            {"/usr/bin/valgrind", "-q", "--error-exitcode=9", "--leak-check=full",
             "--errors-for-leak-kinds=definite,indirect", "--log-fd=1", exe, mode},
            "", out);
        EXPECT_EQ(vg, 0) << mode << "\n" << out;
    }
}

TEST(CapiLibraryTest, PythonCtypesCallerExchangesJson) {
    if (sanitized())
        GTEST_SKIP() << "the interpreter cannot load a sanitized library without its runtime";
    const std::string lib = shared_library();
    ASSERT_FALSE(lib.empty()) << "build the vell target first";
    std::string out;
    const int rc = test_support::run_program(
        {"/usr/bin/python3", test_support::source_dir() + "/p2p/tests/capi/exchange.py", lib}, "",
        out);
    EXPECT_EQ(rc, 0) << out;
    // The status alone would not show that the script got as far as its final line.
    EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
}

// Collects the function names that a header marks for export. The pattern runs from VELL_EXPORT to
// the name before the first parenthesis and cannot cross a semicolon, so it stays within one
// declaration: "VELL_EXPORT int vell_stop(" would give "vell_stop". The text is kept in a local
// variable because the iterators point into it.
std::set<std::string> declared_functions(const std::string& header) {
    std::set<std::string> names;
    const std::string text =
        test_support::read_whole_file(test_support::source_dir() + "/" + header);
    const std::regex decl(R"(VELL_EXPORT[^;(]*\b(vell_[a-z0-9_]+)\s*\()");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), decl);
         it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

void record_dial_failed(void* user, const char* host, uint16_t port, int reason) {
    static_cast<Inbox*>(user)->add(std::string(host) + ":" + std::to_string(port) + " " +
                                   vell_close_reason_str(reason));
}

// A dial ends as soon as every transport has failed, and says whether anything answered.
TEST(CapiTest, DialFailureSaysWhetherAnythingAnswered) {
    using Mode = test_support::NotAPeer::Mode;
    // Pairs the behaviour of the receiving end with the reason the dialler must report; or_reason
    // is null where only one reason is acceptable.
    const struct {
        Mode mode;
        int udp;
        const char* reason;
        const char* or_reason;  // a close with the handshake unread may come as a reset
    } cases[] = {
        {Mode::refuse, 0, "VELL_CLOSE_CONNECT_FAILED", nullptr},
        {Mode::close, 0, "VELL_CLOSE_PEER_CLOSED", "VELL_CLOSE_PEER_RESET"},
        {Mode::garbage, 0, "VELL_CLOSE_PROTOCOL_ERROR", nullptr},
        // The UDP attempt that nothing answers does not hide the TCP answer.
        {Mode::garbage, 1, "VELL_CLOSE_PROTOCOL_ERROR", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + " udp " +
                     std::to_string(c.udp));
        test_support::NotAPeer receiver(c.mode);
        vell_config_t config;
        vell_config_default(&config);
        // The node only dials here, so it needs no listener.
        config.enable_listen = 0;
        config.prefer_udp = 0;
        config.enable_udp = c.udp;
        config.enable_tcp = 1;
        Inbox failures;
        // Destroyed before `failures` on every way out of the case: a failure reported after a
        // check gave up would otherwise land in a list that is gone.
        const std::unique_ptr<vell_node_t, void (*)(vell_node_t*)> node(vell_create_config(&config),
                                                                        vell_destroy);
        vell_node_t* n = node.get();
        ASSERT_EQ(vell_on_dial_failed(n, nullptr, nullptr), VELL_ERR_INVALID_ARG);
        ASSERT_EQ(vell_on_dial_failed(n, record_dial_failed, &failures), VELL_OK);
        ASSERT_EQ(vell_start(n), VELL_OK);
        EXPECT_EQ(vell_on_dial_failed(n, record_dial_failed, &failures), VELL_ERR_ALREADY_STARTED);
        ASSERT_EQ(vell_connect(n, "127.0.0.1", receiver.port), VELL_OK);
        EXPECT_TRUE(wait_until([&] { return failures.size() == 1; }));
        {
            // The node is still running and could report again, so the list is read under its
            // lock.
            std::lock_guard lock(failures.mutex);
            // Stops the case before lines[0] is read from an empty list, and also fails if one
            // dial was reported twice.
            ASSERT_EQ(failures.lines.size(), 1u);
            const std::string address = "127.0.0.1:" + std::to_string(receiver.port) + " ";
            // or_reason is tested for null before it is appended, since a std::string cannot be
            // joined with a null pointer.
            EXPECT_TRUE(failures.lines[0] == address + c.reason ||
                        (c.or_reason && failures.lines[0] == address + c.or_reason))
                << failures.lines[0];
        }
    }
}

TEST(CapiLibraryTest, SharedLibraryExportsTheDeclaredFunctions) {
    const std::string lib = shared_library();
    ASSERT_FALSE(lib.empty()) << "build the vell target first";
    std::string out;
    ASSERT_EQ(test_support::run_program({"/usr/bin/nm", "-D", "--defined-only", lib}, "", out), 0);
    std::set<std::string> exported_vell;
    std::vector<std::string> ours;
    std::istringstream lines(out);
    std::string addr, kind, name;
    // Each line of nm is read as address, kind and name. This works because --defined-only leaves
    // out undefined symbols, which have no address and would shift the columns.
    while (lines >> addr >> kind >> name) {
        if (name.rfind("vell_", 0) == 0) exported_vell.insert(name);
        // Beginnings of mangled C++ names inside namespace libvell, where 7 is the length of that
        // name: members and functions, const members, virtual tables, type information and type
        // names.
        for (const char* prefix :
             {"_ZN7libvell", "_ZNK7libvell", "_ZTVN7libvell", "_ZTIN7libvell", "_ZTSN7libvell"})
            if (name.rfind(prefix, 0) == 0) ours.push_back(name);
    }
    std::set<std::string> declared = declared_functions("p2p/include/vell/vell.h");
    // Catches a pattern that no longer fits the header and finds only a few names.
    EXPECT_GT(declared.size(), 40u);
    for (const std::string& n : declared_functions("p2p/include/vell/vell_crypto.h"))
        declared.insert(n);
    // Equality works both ways: a declared function that is not exported fails, and so does an
    // exported one that neither header declares.
    EXPECT_EQ(exported_vell, declared);
    // No library internals leak out (templates of the standard library may, until the link
    // applies p2p/capi/libvell.map).
    EXPECT_TRUE(ours.empty()) << ours.size() << " internal symbols exported, e.g. " << ours.front();
}

}  // namespace
}  // namespace libvell
