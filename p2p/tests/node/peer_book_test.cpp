// vell-test-labels: unit threaded
#include "p2p/node/peer_book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "p2p/base/json.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"
#include "test_support/special_files.h"

namespace libvell {
namespace {

using test_support::TempDir;

// Exercises PeerBook through its file and through its calls. The file tests write JSON by hand or
// let save() produce it, load it into a book and compare the entries, often through a second book
// on the same path so that only what reached the disk counts. The others feed a book sightings,
// connections and failures with made-up times, then check ranking, pruning and the exact text of
// encode(). The last test shares one book between writing threads while a reader watches the file.
Address addr(const char* text) {
    return *Address::parse(text);
}

// Every byte gets the same value, so n must not be 0 where a known id is wanted: that gives the
// zero id, which the book treats as no id.
PeerId id_of(uint8_t n) {
    PeerId id;
    id.bytes.fill(n);
    return id;
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// text is on file before a following load() opens it.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A bad object costs only itself, while text that is no JSON array gives an empty book. The cases
// share one path, each overwriting the last.
TEST(PeerBookTest, LoadSkipsBadObjectsAndKeepsTheRest) {
    TempDir dir;
    const std::string path = dir.file("peers.json");
    struct Case {
        const char* what;
        const char* text;
        // Must be listed in sorted order, because the result is sorted before the comparison.
        std::vector<std::string> loaded;  // address texts
    };
    // A port must lie in 1 to 65535: cut to 16 bits, 70000 would become 70000 - 65536 = 4464 and
    // pass for a real port. A string where a number belongs drops the object even for a mere
    // count, but a float is cut (80.9 gives 80) and a bool is no reason to drop it.
    const Case cases[] = {
        {"empty array", "[]", {}},
        {"not an array", R"({"ip":"10.0.0.1","port":1})", {}},
        {"not JSON", "[{", {}},
        {"port 0", R"([{"ip":"10.0.0.1","port":0},{"ip":"10.0.0.2","port":2}])", {"10.0.0.2:2"}},
        {"port 65536",
         R"([{"ip":"10.0.0.1","port":65536},{"ip":"10.0.0.2","port":2}])",
         {"10.0.0.2:2"}},
        {"port 70000 (would wrap to 4464)", R"([{"ip":"10.0.0.1","port":70000}])", {}},
        {"port absent", R"([{"ip":"10.0.0.1"}])", {}},
        {"ip no address", R"([{"ip":"example.org","port":1},{"ip":"::1","port":3}])", {"[::1]:3"}},
        {"string for the port", R"([{"ip":"10.0.0.1","port":"80"}])", {}},
        {"string for a count", R"([{"ip":"10.0.0.1","port":80,"connect_count":"2"}])", {}},
        {"not an object", R"([7,"x",{"ip":"10.0.0.9","port":9}])", {"10.0.0.9:9"}},
        {"port as float and bool keys",
         R"([{"ip":"10.0.0.1","port":80.9,"fail_streak":true}])",
         {"10.0.0.1:80"}},
    };
    for (const Case& c : cases) {
        write(path, c.text);
        PeerBook book(path);
        book.load();
        std::vector<std::string> got;
        for (const Address& a : book.all()) got.push_back(a.to_string());
        // The order in which all() returns addresses is not part of what is tested.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.loaded) << c.what;
    }
}

// A missing file is the normal state of a first start, so it must stay silent, unlike the special
// files in the next test, which must be logged.
TEST(PeerBookTest, NoBookYetLoadsEmptyWithoutComplaint) {
    TempDir dir;
    testing::LogCapture log;
    PeerBook book(dir.file("peers.json"));
    book.load();
    EXPECT_EQ(book.size(), 0u);
    EXPECT_EQ(log.text(), "");
}

// Whatever stands where the book belongs and is not a file (a FIFO once held the node's start
// for good) reads as no book at once and is told; the next save puts a book in its place, as
// over a damaged one, unless a folder is in the way.
TEST(PeerBookTest, SpecialFileInPlaceOfTheBookReadsAsNoneAtOnce) {
    for (test_support::SpecialFile kind : test_support::kEverySpecialFile) {
        SCOPED_TRACE(test_support::special_file_name(kind));
        TempDir dir;
        const std::string path = dir.file("peers.json");
        ASSERT_TRUE(test_support::make_special_file(kind, path));
        PeerBook book(path);
        testing::LogCapture log;
        // Opening a FIFO for reading can block until a writer appears, so load() runs under a time
        // limit instead of hanging the whole test.
        EXPECT_TRUE(
            test_support::returns_within([&] { book.load(); }, test_support::fifos_of(kind, path)));
        EXPECT_EQ(book.size(), 0u);
        EXPECT_TRUE(log.has("Failed to open file for reading: " + path)) << log.text();
        // Gives save() one entry to write, so the reload can tell a new book (1 entry) from a path
        // that still cannot be read (0 entries).
        book.note_seen(addr("10.0.0.1:1"), 5);
        const bool folder = kind == test_support::SpecialFile::directory;
        EXPECT_EQ(book.save(), !folder);
        PeerBook again(path);
        again.load();
        EXPECT_EQ(again.size(), folder ? 0u : 1u);
    }
}

// Starts from a file with one address listed twice, adds entries through the note calls, and
// follows them through save() and a fresh load().
TEST(PeerBookTest, FieldsRoundTripAndLaterDuplicateWins) {
    TempDir dir;
    const std::string path = dir.file("peers.json");
    write(path, R"([{"ip":"10.0.0.1","port":5,"connect_count":1,"fail_streak":1.7},
                    {"ip":"10.0.0.1","port":5,"connect_count":9,"last_seen":99999999999,
                     "fail_streak":5000000000}])");
    PeerBook book(path);
    book.load();
    ASSERT_EQ(book.size(), 1u);
    PeerBook::Entry e = book.records()[0];
    EXPECT_EQ(e.connect_count, 9u);
    EXPECT_EQ(e.last_seen, 99999999999u);
    // 5000000000 is above the 32-bit maximum of 4294967295. Cutting it to 32 bits would leave
    // 705032704, a believable but false streak.
    EXPECT_EQ(e.fail_streak, 0xffffffffu);  // saturated, not cut
    EXPECT_TRUE(e.id.is_zero());

    // A zero id is left out of the file and never erases a known one.
    book.note_connected(addr("10.0.0.2:6"), PeerId{}, 10);
    book.note_connected(addr("10.0.0.3:7"), id_of(0xab), 10);
    book.note_failure(addr("10.0.0.3:7"), 11);
    book.note_connected(addr("10.0.0.3:7"), PeerId{}, 12);
    book.note_failure(addr("10.0.0.4:8"), 12);  // unknown: nothing created
    ASSERT_TRUE(book.save());
    PeerBook again(path);
    again.load();
    ASSERT_EQ(again.size(), 3u);
    for (const PeerBook::Entry& r : again.records()) {
        if (r.address == addr("10.0.0.2:6")) {
            EXPECT_TRUE(r.id.is_zero());
        }
        if (r.address != addr("10.0.0.3:7")) continue;
        EXPECT_EQ(r.id, id_of(0xab));
        EXPECT_EQ(r.connect_count, 2u);
        EXPECT_EQ(r.fail_streak, 0u);
        EXPECT_EQ(r.first_seen, 10u);
        EXPECT_EQ(r.last_connected, 12u);
    }

    // An independent reader sees the documented keys in order.
    std::string out;
    // Sorting by port puts the entries in the order 5, 6, 7, so only the third line, for the peer
    // with a known id, shows the id key.
    const std::string script =
        "import json,sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "for o in sorted(d, key=lambda o: o['port']): print(','.join(o.keys()))\n";
    ASSERT_EQ(
        test_support::run_program({test_support::python3_path(), "-c", script, path}, "", out), 0);
    EXPECT_EQ(out,
              "ip,port,first_seen,last_seen,last_connected,connect_count,fail_streak\n"
              "ip,port,first_seen,last_seen,last_connected,connect_count,fail_streak\n"
              "ip,port,id,first_seen,last_seen,last_connected,connect_count,fail_streak\n");
    // The file was first made by write(), whose mode follows the umask, so save() has to bring
    // about the owner-only mode itself. The mask removes the file type bits.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Builds the same array with the general JSON writer and compares text, so key order, indentation
// and number format all count.
TEST(PeerBookTest, TextIsTheGeneralWritersTwoSpaceForm) {
    std::vector<PeerBook::Entry> entries(2);
    entries[0].address = addr("[2001:db8::1]:65535");
    entries[0].id = id_of(0xcd);
    // The largest 64-bit and 32-bit values and the highest port show that encode() neither narrows
    // a number nor prints it as negative.
    entries[0].last_seen = 0xffffffffffffffffull;
    entries[1].address = addr("10.0.0.1:1");
    entries[1].connect_count = 0xffffffffu;
    // Covers the empty array, a single object, and two objects with a separator between them.
    for (size_t n : {0, 1, 2}) {
        Json array = Json::array();
        for (size_t i = 0; i < n; ++i) {
            const PeerBook::Entry& e = entries[i];
            Json o = Json::object();
            o["ip"] = e.address.ip.to_string();
            o["port"] = static_cast<uint64_t>(e.address.port);
            if (!e.id.is_zero()) o["id"] = e.id.to_hex();
            o["first_seen"] = e.first_seen;
            o["last_seen"] = e.last_seen;
            o["last_connected"] = e.last_connected;
            o["connect_count"] = static_cast<uint64_t>(e.connect_count);
            o["fail_streak"] = static_cast<uint64_t>(e.fail_streak);
            array.push_back(std::move(o));
        }
        EXPECT_EQ(
            PeerBook::encode(std::vector<PeerBook::Entry>(entries.begin(), entries.begin() + n)),
            array.dump(2))
            << n;
    }
}

TEST(PeerBookTest, RankingAgeAndCapacity) {
    PeerBook book("");
    const uint64_t now = 1000;
    book.note_connected(addr("10.0.0.1:1"), id_of(1), 10);  // connected long ago
    book.note_seen(addr("10.0.0.2:1"), 999);                // seen a moment ago, never connected
    book.note_seen(addr("10.0.0.3:1"), 500);
    book.note_failure(addr("10.0.0.3:1"), 501);  // one failure
    book.note_seen(addr("10.0.0.4:1"), 400);     // no failure, seen earlier than .2
    book.note_connected(addr("10.0.0.5:1"), id_of(5), 20);
    book.note_connected(addr("10.0.0.5:1"), id_of(5), 20);  // same time, more connections
    book.note_connected(addr("10.0.0.6:1"), id_of(6), 20);
    const std::vector<Address> expected = {addr("10.0.0.5:1"), addr("10.0.0.6:1"),
                                           addr("10.0.0.1:1"), addr("10.0.0.2:1"),
                                           addr("10.0.0.4:1"), addr("10.0.0.3:1")};
    EXPECT_EQ(book.best(10, now, 0), expected);
    EXPECT_EQ(book.best(2, now, 0), std::vector<Address>(expected.begin(), expected.begin() + 2));
    EXPECT_TRUE(book.best(0, now, 0).empty());
    // More than 600 before now: the connected ones, seen at 10 and 20.
    EXPECT_EQ(book.best(10, now, 600),
              (std::vector<Address>{addr("10.0.0.2:1"), addr("10.0.0.4:1"), addr("10.0.0.3:1")}));
    // Zero switches off both the age limit and the size cap. With a cap of 2, prune() removes 6 -
    // 2 = 4 entries and keeps the two that best() ranks highest.
    EXPECT_EQ(book.prune(now, 0, 0), 0u);
    EXPECT_EQ(book.prune(now, 0, 2), 4u);
    EXPECT_EQ(book.best(10, now, 0), std::vector<Address>(expected.begin(), expected.begin() + 2));

    // The cap also holds when no peer was ever connected: 5 - 2 = 3 entries go.
    PeerBook five("");
    for (int i = 1; i <= 5; ++i)
        five.note_seen(addr(("10.0.1." + std::to_string(i) + ":1").c_str()), i);
    EXPECT_EQ(five.prune(100, 0, 2), 3u);
}

TEST(PeerBookTest, NeverSeenEntriesSurviveEveryAgeLimit) {
    TempDir dir;
    write(dir.file("p.json"),
          R"([{"ip":"10.0.0.1","port":1},{"ip":"10.0.0.2","port":1,"last_seen":5}])");
    PeerBook book(dir.file("p.json"));
    book.load();
    // The second entry, seen at 5, is far older than the limit of 1. The first has no last_seen,
    // and that must not be read as a sighting at time 0, which would make it the oldest of all.
    EXPECT_EQ(book.prune(1'000'000, 1, 0), 1u);
    EXPECT_EQ(book.all(), std::vector<Address>{addr("10.0.0.1:1")});
}

// Eight threads each add ten addresses of their own and save after each one, so saves overlap and
// may finish out of order.
TEST(PeerBookTest, ConcurrentSavesLeaveACompleteNewestFile) {
    TempDir dir;
    const std::string path = dir.file("peers.json");
    PeerBook book(path);
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = test_support::read_whole_file(path);
            // With exceptions turned off, a half-written file parses to a discarded value, which
            // is no array and is counted. Empty text is let through because no file exists before
            // the first save.
            if (!text.empty() && !Json::parse(text, nullptr, false).is_array()) ++broken;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                book.note_seen(
                    addr(("10.1." + std::to_string(t) + "." + std::to_string(i) + ":7").c_str()),
                    1 + i);
                (void)book.save();
            }
        });
    for (auto& th : threads) th.join();
    // Runs after all writers have joined, so this save must hold every entry. The reader is
    // stopped only afterwards and so watches this save too.
    ASSERT_TRUE(book.save());
    done = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0);
    PeerBook again(path);
    again.load();
    // 8 threads times 10 addresses, all different. Fewer would mean a lost entry or an older
    // snapshot left on top of a newer one.
    EXPECT_EQ(again.size(), 80u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace libvell
