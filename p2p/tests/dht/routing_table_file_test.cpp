/*
 * Saves an own id and a list of contacts as JSON, loads them back, and checks what survives, what
 * is refused and what is logged. Most tests write a file by hand in a temporary folder and pass
 * the loader an id and a contact list that already hold values, so that an unwanted change shows.
 * Damage to the file as a whole makes the load fail and leaves both untouched, while a bad entry
 * or own id is passed over and the rest still loads. The last test lowers a limit of the whole
 * process and must restore it before going on.
 */
#include "p2p/dht/routing_table_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "p2p/base/file_helpers.h"
#include "p2p/tests/base/net_test_support.h"
#include "p2p/tests/support/test_support.h"
#include "test_support/special_files.h"

namespace libvell::dht {
namespace {

const Nanos kLoadTime = from_seconds(7 * 3600);

NodeId id_of(uint8_t b) {
    NodeId id;
    id.fill(b);
    return id;
}

// Sets verified, which the file does not store, so that the round trip can show a loaded contact
// starting out unverified.
NodeEntry contact(uint8_t b, const char* ip, uint16_t port, uint16_t rtt, uint8_t fails = 0) {
    NodeEntry e;
    e.id = id_of(b);
    e.address = Address(*IpAddress::parse(ip), port);
    e.rtt = rtt;
    e.fail_count = fails;
    e.verified = true;
    return e;
}

const std::string kHexA(40, 'a');
std::string hex_of(uint8_t b) {
    return node_id_to_hex(id_of(b));
}

// Four contacts go in and two come back: the third has two failures and the fourth never answered,
// so neither is written. An unknown rtt is written by leaving its key out, and the missing key
// loads as unknown again.
TEST(RoutingTableFile, RoundTripKeepsAnsweredContacts) {
    test_support::TempDir dir;
    const std::string path = dir.file("dht_routing.json");
    const std::vector<NodeEntry> contacts = {
        contact(1, "192.0.2.1", 6881, 40), contact(2, "2001:db8::2", 1, kRttUnknown),
        contact(3, "192.0.2.3", 3, 10, 2), contact(4, "192.0.2.4", 4, 10, kNeverAnswered)};
    ASSERT_TRUE(save_routing_table(path, id_of(0xEE), contacts));
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));

    NodeId own = id_of(0x11);
    std::vector<NodeEntry> loaded;
    ASSERT_TRUE(load_routing_table(path, own, loaded, kLoadTime));
    EXPECT_EQ(own, id_of(0xEE));
    ASSERT_EQ(loaded.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(loaded[k].id, contacts[k].id);
        EXPECT_EQ(loaded[k].address, contacts[k].address);
        EXPECT_EQ(loaded[k].rtt, contacts[k].rtt);
        EXPECT_EQ(loaded[k].fail_count, 0);
        EXPECT_FALSE(loaded[k].verified);
        EXPECT_EQ(loaded[k].last_seen, kLoadTime);
    }

    // An independent reader sees the keys in order, with their JSON types, and no newline at the
    // end.
    const std::string script =
        "import json,sys\n"
        "t=open(sys.argv[1]).read()\n"
        "d=json.loads(t)\n"
        "print(t.endswith('}'), list(d), type(d['version']).__name__, d['version'], d['node_id'])\n"
        "for n in d['nodes']: print(list(n), type(n['port']).__name__, n['ip'])\n";
    std::string out;
    ASSERT_EQ(
        test_support::run_program({test_support::python3_path(), "-c", script, path}, "", out), 0);
    EXPECT_EQ(
        out,
        "True ['version', 'node_id', 'nodes'] int 1 " + hex_of(0xEE) +
            "\n['id', 'ip', 'port', 'rtt'] int 192.0.2.1\n['id', 'ip', 'port'] int 2001:db8::2\n");

    ASSERT_TRUE(save_routing_table(path, id_of(0xEE), {}));
    EXPECT_NE(test_support::read_whole_file(path).find("\"nodes\": []"), std::string::npos);
    // The list still holds the two contacts from the first load, so finding it empty shows that a
    // load replaces the contents instead of appending.
    ASSERT_TRUE(load_routing_table(path, own, loaded, kLoadTime));
    EXPECT_TRUE(loaded.empty());
}

TEST(RoutingTableFile, WholeFileRefusals) {
    test_support::TempDir dir;
    const std::string path = dir.file("t.json");
    // A port of the wrong JSON type refuses the whole file, whereas an entry with no port is
    // merely skipped in BadEntriesAreSkippedAndCounted. The version is required, but a missing
    // node_id is not an error. Two expected lines stop at the opening bracket, which leaves the
    // JSON parser's own wording free to change.
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {R"({"version":1,"node_id":")" + kHexA + R"(","nodes":[{"id":")" + kHexA +
             R"(","ip":"1.2.3.4","port":"80"}]})",
         "malformed routing table at " + path + " (Json: value is not a number), ignoring"},
        {R"({"node_id":")" + kHexA + R"(","nodes":[]})",
         "routing table at " + path + " missing required fields, ignoring"},
        {R"([1,2])", "routing table at " + path + " missing required fields, ignoring"},
        {R"({"version":1,"nodes":[)", "malformed routing table at " + path + " ("},
        {R"({"version":1,"node_id":7,"nodes":[]})",
         "malformed routing table at " + path + " (Json: value is not a string)"},
        {"", "malformed routing table at " + path + " ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(create_file(path, c.text));
        testing::LogCapture log;
        NodeId own = id_of(0x11);
        // One contact is already in the list, so a loader that cleared it before failing would be
        // caught.
        std::vector<NodeEntry> contacts = {contact(9, "192.0.2.9", 9, 9)};
        EXPECT_FALSE(load_routing_table(path, own, contacts, kLoadTime));
        EXPECT_EQ(own, id_of(0x11));
        EXPECT_EQ(contacts.size(), 1u);
        EXPECT_TRUE(log.has("[WARN ] [dht] " + c.line)) << log.text();
    }
    NodeId own{};
    std::vector<NodeEntry> contacts;
    testing::LogCapture log;
    // A file that does not exist also returns false, but without a log line.
    EXPECT_FALSE(load_routing_table(dir.file("missing.json"), own, contacts, kLoadTime));
    EXPECT_EQ(log.text(), "");
}

// A FIFO where the table belongs once held the loading thread for good: anything but a regular
// file is refused at once, told, and left for the next save to replace.
TEST(RoutingTableFile, SpecialFileInPlaceOfTheTableIsRefusedAtOnce) {
    for (test_support::SpecialFile kind : test_support::kEverySpecialFile) {
        SCOPED_TRACE(test_support::special_file_name(kind));
        test_support::TempDir dir;
        const std::string path = dir.file("t.json");
        ASSERT_TRUE(test_support::make_special_file(kind, path));
        testing::LogCapture log;
        NodeId own = id_of(0x11);
        std::vector<NodeEntry> contacts;
        // Starts as true, so the check for false below passes only if the load really returned
        // false.
        bool loaded = true;
        // Opening a FIFO for reading normally blocks until a writer comes, so the load runs under
        // a time limit and a hang becomes a test failure.
        EXPECT_TRUE(test_support::returns_within(
            [&] { loaded = load_routing_table(path, own, contacts, kLoadTime); },
            test_support::fifos_of(kind, path)));
        EXPECT_FALSE(loaded);
        EXPECT_EQ(own, id_of(0x11));
        EXPECT_TRUE(log.has("[WARN ] [dht] cannot read routing table at " + path + " ("))
            << log.text();
        // A plain file cannot take the place of a directory, so the save below is tried for the
        // other kinds only.
        if (kind == test_support::SpecialFile::directory) continue;
        ASSERT_TRUE(save_routing_table(path, own, {contact(9, "192.0.2.9", 9, 9)}));
        EXPECT_TRUE(load_routing_table(path, own, contacts, kLoadTime));
        EXPECT_EQ(contacts.size(), 1u);
    }
}

TEST(RoutingTableFile, BadEntriesAreSkippedAndCounted) {
    test_support::TempDir dir;
    const std::string path = dir.file("t.json");
    // The rtt is cut to 16 bits, 70001 becoming 4465, while ports are refused. The port 4464 is
    // what 70000 would be cut to, so the number of loaded contacts, not the port, reveals a cut
    // port.
    const std::string good =
        R"({"id":")" + hex_of(1) + R"(","ip":"192.0.2.1","port":4464,"rtt":70001})";
    // A port outside 1..65535 is refused, not cut to 16 bits.
    auto with_port = [](const std::string& port) {
        return R"({"id":")" + hex_of(5) + R"(","ip":"192.0.2.5","port":)" + port + "}";
    };
    // The first case skips an entry without a port, one with a bad address, a bare number and one
    // with a 39-digit id. In the second, nodes is an object and its values are read as entries;
    // the same contact twice loads twice, as the loader does not merge duplicates.
    const struct {
        std::string nodes;
        size_t loaded;
        size_t malformed;
    } cases[] = {
        {"[" + good + R"(,{"id":")" + hex_of(2) + R"(","ip":"192.0.2.2"},{"id":")" + hex_of(3) +
             R"(","ip":"not an ip","port":1},7,{"id":")" + kHexA.substr(1) +
             R"(","ip":"192.0.2.4","port":1}])",
         1, 4},
        {R"({"x":)" + good + R"(,"y":)" + good + "}", 2, 0},
        {good, 0, 4},  // one object as "nodes": its members' values are the elements
        {"5", 0, 1},
        {"[" + with_port("70000") + "," + with_port("65536") + "," + with_port("0") + "," +
             with_port("-1") + "," + good + "]",
         1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes);
        ASSERT_TRUE(create_file(path, R"({"version":1,"nodes":)" + c.nodes + "}"));
        testing::LogCapture log;
        NodeId own = id_of(0x11);
        std::vector<NodeEntry> contacts;
        ASSERT_TRUE(load_routing_table(path, own, contacts, kLoadTime));
        EXPECT_EQ(own, id_of(0x11));  // no "node_id": the caller's id stays
        ASSERT_EQ(contacts.size(), c.loaded);
        if (c.loaded > 0) {
            EXPECT_EQ(contacts[0].address.port, 4464);
            EXPECT_EQ(contacts[0].rtt, 70001 & 0xFFFF);
        }
        // The summary is logged only when something was skipped; a load without malformed entries
        // stays silent.
        if (c.malformed > 0) {
            EXPECT_TRUE(log.has("[DEBUG] [dht] loaded routing table from " + path + ": " +
                                std::to_string(c.loaded) + " contact(s), " +
                                std::to_string(c.malformed) + " malformed entr(ies) skipped"))
                << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

// A malformed or all-zero own id is not adopted: the caller's id stays.
TEST(RoutingTableFile, OwnIdOnlyFromFortyHexDigits) {
    test_support::TempDir dir;
    const std::string path = dir.file("t.json");
    NodeId upper{};
    upper.fill(0xAB);
    // Upper-case digits are accepted. Text of 39 or 42 digits, a final g and forty zeros each
    // leave 0x11 in place, and the load still succeeds.
    const struct {
        std::string node_id;
        NodeId expected;
    } cases[] = {
        {hex_of(0xCD), id_of(0xCD)},
        {std::string(40, 'A').replace(0, 40, "ABABABABABABABABABABABABABABABABABABABAB"), upper},
        {hex_of(0xCD).substr(1), id_of(0x11)},
        {hex_of(0xCD).substr(0, 39) + "g", id_of(0x11)},
        {std::string(40, '0'), id_of(0x11)},
        {hex_of(0xCD) + "00", id_of(0x11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node_id);
        ASSERT_TRUE(
            create_file(path, R"({"version":1,"node_id":")" + c.node_id + R"(","nodes":[]})"));
        NodeId own = id_of(0x11);
        std::vector<NodeEntry> contacts;
        ASSERT_TRUE(load_routing_table(path, own, contacts, kLoadTime));
        EXPECT_EQ(own, c.expected);
    }
}

// A save that cannot finish (the file-size limit: folder modes do not stop root) reports false
// and leaves the earlier file as it was.
TEST(RoutingTableFile, FailedSaveKeepsTheEarlierFile) {
    test_support::TempDir dir;
    const std::string path = dir.file("dht_routing.json");
    ASSERT_TRUE(save_routing_table(path, id_of(0xEE), {contact(1, "192.0.2.1", 1, 1)}));
    const std::string before = test_support::read_whole_file(path);
    // The ids alone take 40 digits each, about 8000 bytes for 200 contacts, far beyond the
    // 1024-byte limit set below.
    std::vector<NodeEntry> many;
    for (int k = 0; k < 200; ++k) many.push_back(contact(uint8_t(k), "192.0.2.7", uint16_t(k), 5));

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error that the save can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered; the hard one stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::LogCapture log;
    // The result is kept and checked later, because a failing check would print, or leave the
    // test, while the limit still holds.
    const bool saved = save_routing_table(path, id_of(0xEF), many);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Restored after the limit: the other way round, a write in between could still end the
    // process.
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(saved);
    EXPECT_TRUE(log.has("[WARN ] [dht] failed writing routing table to " + path));
    EXPECT_EQ(test_support::read_whole_file(path), before);
    // A failed save must clear away its partial file too.
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));
}

}  // namespace
}  // namespace libvell::dht
