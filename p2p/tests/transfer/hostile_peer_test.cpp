// vell-test-labels: threaded
// A hand-written peer on a plaintext connection plays a hostile sender or receiver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <numeric>

#include "p2p/tests/support/test_support.h"
#include "p2p/tests/transfer/transfer_test_support.h"
#include "p2p/transfer/safe_place.h"
#include "vell/vell_crypto.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::read_whole_file;
using test_support::TempDir;
using test_support::wait_until;
using testing::NodePair;
using testing::RawWire;
using testing::Recorder;
using testing::write_file;

using Msgs = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> chunk(uint64_t id, uint32_t index, uint64_t offset, const std::string& data) {
    std::vector<uint8_t> out(kChunkHeaderSize + data.size());
    write_chunk_header(out.data(), id, index, offset);
    std::memcpy(out.data() + kChunkHeaderSize, data.data(), data.size());
    return out;
}

std::vector<uint8_t> file_end(uint64_t id, uint32_t index, const std::string& data) {
    uint8_t digest[32];
    vell_sha256_hash(digest, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return encode_file_end(id, index, digest);
}

std::vector<uint8_t> offer(uint64_t id, bool dir, const std::vector<FileEntry>& files) {
    uint64_t total = 0;
    for (auto& f : files) total += f.size;
    return *encode_offer(id, dir, total, "incoming", files);
}

class HostilePeer : public ::testing::Test {
  protected:
    TempDir dir;
    Recorder victim;
    std::unique_ptr<NodePair<FileTransfer, RawWire>> pair;

    void start(uint32_t idle = 60, std::function<void(FileTransfer::Config&)> adjust = {}) {
        FileTransfer::Config c;
        c.staging_dir = dir.file("stage");
        c.max_queued_bytes = 64 * 1024;
        c.idle_timeout_sec = idle;
        c.window_size = 64 * 1024;
        c.chunk_size = 16 * 1024;
        if (adjust) adjust(c);
        NodeConfig nc = testing::transfer_node_config();
        nc.security = 1;  // plaintext
        pair = std::make_unique<NodePair<FileTransfer, RawWire>>(std::make_unique<FileTransfer>(c),
                                                                 std::make_unique<RawWire>(), nc);
        victim.hook(*pair->sa);
        victim.decide = [this](const FileTransfer::Offer& o) {
            return dir.file("dest" + std::to_string(o.id));
        };
        ASSERT_TRUE(pair->connect());
    }
    RawWire& wire() { return *pair->sb; }
    // The victim handles the wire's messages in order: once it has refused a fresh offer, it
    // has handled everything sent before.
    void handled_so_far(uint64_t probe) {
        victim.decide = [](const FileTransfer::Offer&) { return std::string(); };
        send(offer(probe, false, {{"probe", 1}}));
        ASSERT_TRUE(answered(probe, false));
    }
    PeerId victim_id() { return pair->a->local_id(); }
    void send(const std::vector<uint8_t>& m) { wire().send(victim_id(), m); }
    bool answered(uint64_t id, bool accepted) {
        auto m = wire().wait_kind(MessageKind::Answer, id);
        return m && decode_message(*m)->flag == accepted;
    }
    bool result(uint64_t id, bool ok,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        auto m = wire().wait_kind(MessageKind::Result, id, limit);
        return m && decode_message(*m)->flag == ok;
    }
};

TEST_F(HostilePeer, UnsafeManifestPathsAreRefusedBeforeAnyCallback) {
    start();
    const std::string with_nul("a\0b", 3);
    const std::vector<std::string> paths{"../evil", "a/../../evil", "/abs/evil", "a\\b", "ok/\x01x",
                                         with_nul,  "C:evil",       "a//b",      "",     "x/\x7f"};
    uint64_t id = 100;
    for (auto& p : paths) {
        send(offer(++id, true, {{"fine.txt", 1}, {p, 1}}));
        EXPECT_TRUE(answered(id, false)) << p;
    }
    std::lock_guard l(victim.mutex);
    EXPECT_TRUE(victim.offers.empty());
    EXPECT_TRUE(victim.outcomes.empty());
}

// Offers waiting for an answer are bounded per peer, by count and by what their file lists
// hold: past a bound an offer is answered no at once and never reaches the callback. An answer
// either way makes room again.
TEST_F(HostilePeer, OffersWaitingForAnAnswerAreBounded) {
    start(60, [](FileTransfer::Config& c) {
        c.max_offers_per_peer = 2;
        c.max_offer_bytes_per_peer = 256 * 1024;
    });
    victim.decide = [](const FileTransfer::Offer&) { return std::string("-"); };  // unanswered
    const auto seen = [&] {
        std::lock_guard l(victim.mutex);
        std::vector<uint64_t> ids;
        for (const auto& o : victim.offers) ids.push_back(o.id);
        return ids;
    };
    const PeerId wire_id = pair->b->local_id();
    for (uint64_t id : {1, 2, 3}) send(offer(id, false, {{"take.m4a", 1}}));
    ASSERT_TRUE(answered(3, false));
    EXPECT_EQ(seen(), (std::vector<uint64_t>{1, 2}));

    pair->sa->accept(wire_id, 1, dir.file("dest1"));
    pair->sa->reject(wire_id, 2);
    for (uint64_t id : {4, 5, 6}) send(offer(id, false, {{"take.m4a", 1}}));
    ASSERT_TRUE(answered(6, false));
    EXPECT_EQ(seen(), (std::vector<uint64_t>{1, 2, 4, 5}));

    // Nothing waits now; a file list past the bytes' bound is refused all the same.
    pair->sa->reject(wire_id, 4);
    pair->sa->reject(wire_id, 5);
    std::vector<FileEntry> many(2000);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = {"calls/" + std::string(100, 'n') + std::to_string(i) + ".m4a", 1};
    send(offer(7, true, many));
    ASSERT_TRUE(answered(7, false));
    send(offer(8, false, {{"take.m4a", 1}}));
    ASSERT_TRUE(wait_until([&] { return seen().size() == 5; }));
    EXPECT_EQ(seen(), (std::vector<uint64_t>{1, 2, 4, 5, 8}));
}

// A path of `levels` folders named `part`, ending in a file of that name.
std::string nested(const std::string& part, size_t levels) {
    std::string path = part;
    for (size_t i = 1; i < levels; ++i) path += "/" + part;
    return path;
}

// Reads a file one component at a time: the whole path may be longer than the kernel takes.
std::string read_beneath(const std::string& root, const std::string& relative) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (fd >= 0) {
        const size_t sep = relative.find('/', start);
        const std::string part = relative.substr(start, sep - start);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        ::close(fd);
        fd = next;
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    std::string text;
    char buf[64];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    if (fd >= 0) ::close(fd);
    return text;
}

TEST_F(HostilePeer, DirectoryOffersWithinTheBoundsArePlacedPastThemRefused) {
    start();
    // 4,096 bytes: twenty 200-byte names and a 76-byte one, with their separators.
    const std::string long_path = nested(std::string(200, 'p'), 20) + "/" + std::string(76, 'q');
    ASSERT_EQ(long_path.size(), 4096u);
    struct Case {
        const char* what;
        std::string path;
        bool accepted;
    } cases[] = {
        {"64 levels", nested("d", 64), true},
        {"65 levels", nested("d", 65), false},
        {"a 255-byte name", "a/" + std::string(255, 'n'), true},
        {"a 256-byte name", "a/" + std::string(256, 'n'), false},
        {"a 4,096-byte path", long_path, true},
        {"a 4,097-byte path", long_path + "q", false},
    };
    uint64_t id = 200;
    for (const auto& c : cases) {
        send(offer(++id, true, {{"first.txt", 2}, {c.path, 2}}));
        ASSERT_TRUE(answered(id, c.accepted)) << c.what;
        const std::string dest = dir.file("dest" + std::to_string(id));
        if (!c.accepted) {
            EXPECT_FALSE(file_or_directory_exists(dest)) << c.what;
            continue;
        }
        for (uint32_t file = 0; file < 2; ++file) {
            send(chunk(id, file, 0, "ok"));
            send(file_end(id, file, "ok"));
        }
        ASSERT_TRUE(result(id, true)) << c.what;
        EXPECT_EQ(read_beneath(dest, c.path), "ok") << c.what;
    }

    // Entries: 100,000 are taken (the transfer is then cancelled), one more is refused.
    for (size_t entries : {kMaxOfferEntries, kMaxOfferEntries + 1}) {
        std::vector<FileEntry> files(entries);
        for (size_t i = 0; i < entries; ++i) files[i] = {"f" + std::to_string(i), 1};
        send(offer(++id, true, files));
        const bool within = entries == kMaxOfferEntries;
        ASSERT_TRUE(answered(id, within)) << entries;
        if (within) pair->sa->cancel(pair->b->local_id(), id);
        EXPECT_TRUE(testing::files_under(dir.file("dest" + std::to_string(id))).empty());
    }
    std::lock_guard l(victim.mutex);
    EXPECT_EQ(victim.offers.size(), 4u);  // refused offers never reach the callback
}

TEST_F(HostilePeer, PlantedLinksNeverRedirectAWrite) {
    start();
    const std::string outside = dir.file("outside");
    create_directories(outside);
    write_file(outside + "/target", "precious");
    // A folder link on the way to the file, and a link where the file itself goes.
    create_directories(dir.file("dest1"));
    ASSERT_EQ(::symlink(outside.c_str(), dir.file("dest1/link").c_str()), 0);
    send(offer(1, true, {{"link/evil.txt", 4}}));
    ASSERT_TRUE(answered(1, true));
    send(chunk(1, 0, 0, "evil"));
    send(file_end(1, 0, "evil"));
    ASSERT_TRUE(result(1, false));
    ASSERT_TRUE(victim.wait_outcome(1));
    EXPECT_FALSE(victim.outcome(1)->ok);
    EXPECT_FALSE(file_or_directory_exists(outside + "/evil.txt"));

    create_directories(dir.file("dest2"));
    ASSERT_EQ(::symlink((outside + "/target").c_str(), dir.file("dest2/leaf").c_str()), 0);
    send(offer(2, true, {{"leaf", 3}}));
    ASSERT_TRUE(answered(2, true));
    send(chunk(2, 0, 0, "new"));
    send(file_end(2, 0, "new"));
    ASSERT_TRUE(result(2, true));
    EXPECT_EQ(read_whole_file(outside + "/target"), "precious");
    EXPECT_EQ(read_whole_file(dir.file("dest2/leaf")), "new");
    struct stat st;
    ASSERT_EQ(::lstat(dir.file("dest2/leaf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(HostilePeer, BrokenStreamsFailOnceAndPlaceNothing) {
    start();
    struct Case {
        const char* what;
        Msgs (*messages)(uint64_t id);
    };
    const Case cases[] = {
        {"chunk for the second file first",
         [](uint64_t id) { return Msgs{chunk(id, 1, 0, "xy")}; }},
        {"repeated offset",
         [](uint64_t id) {
             return Msgs{chunk(id, 0, 0, "ab"), chunk(id, 0, 0, "ab")};
         }},
        {"gap in offsets", [](uint64_t id) { return Msgs{chunk(id, 0, 2, "cd")}; }},
        {"past the declared size", [](uint64_t id) { return Msgs{chunk(id, 0, 0, "abcdef")}; }},
        {"file end before the data",
         [](uint64_t id) {
             return Msgs{chunk(id, 0, 0, "ab"), file_end(id, 0, "ab")};
         }},
        {"file end out of order", [](uint64_t id) { return Msgs{file_end(id, 1, "")}; }},
        {"wrong digest",
         [](uint64_t id) {
             return Msgs{chunk(id, 0, 0, "abcd"), file_end(id, 0, "abce")};
         }},
        // The writer goes on with the second file while the first one's digest is taken: the
        // second, whole and sound, must not be placed either.
        {"wrong digest, the next file already written",
         [](uint64_t id) {
             return Msgs{chunk(id, 0, 0, "abcd"), file_end(id, 0, "abce"), chunk(id, 1, 0, "x"),
                         file_end(id, 1, "x")};
         }},
        {"window flooding past the cap",
         [](uint64_t id) { return Msgs{chunk(id, 0, 0, std::string(80 * 1024, 'f'))}; }},
        // The file end comes right behind the data, so the last chunks may still be in the
        // hashing stage when it is handled: the digest must wait for them, and fail.
        {"wrong digest after many chunks",
         [](uint64_t id) {
             Msgs m;
             std::string all;
             for (int i = 0; i < 12; ++i) {
                 const std::string piece(4096, char('a' + i));
                 m.push_back(chunk(id, 0, all.size(), piece));
                 all += piece;
             }
             all.back() = 'z';
             m.push_back(file_end(id, 0, all));
             return m;
         }},
    };
    uint64_t id = 10;
    for (const auto& c : cases) {
        ++id;
        const std::string what = c.what;
        const uint64_t size = what == "window flooding past the cap"     ? 100 * 1024
                              : what == "wrong digest after many chunks" ? 12 * 4096
                                                                         : 4;
        send(offer(id, true, {{"one.bin", size}, {"two.bin", 1}}));
        ASSERT_TRUE(answered(id, true)) << c.what;
        for (auto& m : c.messages(id)) send(m);
        EXPECT_TRUE(result(id, false)) << c.what;
        ASSERT_TRUE(victim.wait_outcome(id)) << c.what;
        EXPECT_FALSE(victim.outcome(id)->ok) << c.what;
        // Anything further for the failed transfer is ignored.
        send(chunk(id, 0, 0, "ab"));
        send(file_end(id, 0, "abcd"));
    }
    handled_so_far(999);
    for (uint64_t i = 11; i <= id; ++i) {
        EXPECT_EQ(victim.count(i), 1u) << i;
        EXPECT_TRUE(testing::files_under(dir.file("dest" + std::to_string(i))).empty()) << i;
    }
    EXPECT_TRUE(wait_until([&] { return testing::files_under(dir.file("stage")).empty(); }));
}

// Chunks must come at the next expected offset: one that arrives out of order fails the
// transfer instead of being written at its offset, and nothing past the in-order part is ever
// written. The first row sends them in order and shows the chunks themselves are sound.
TEST_F(HostilePeer, ChunksInShuffledOrderFailTheTransfer) {
    start();
    constexpr size_t kPieces = 8, kPiece = 4096;
    const std::string bytes = testing::random_bytes(kPieces * kPiece, 31);
    std::vector<int> in_order(kPieces);
    std::iota(in_order.begin(), in_order.end(), 0);
    std::vector<int> shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    const std::vector<std::vector<int>> orders{
        in_order,
        {0, 1, 2, 3, 4, 5, 7, 6},  // the last two swapped
        {1, 0, 2, 3, 4, 5, 6, 7},  // the first two swapped
        {7, 6, 5, 4, 3, 2, 1, 0},
        {0, 2, 4, 6, 1, 3, 5, 7},
        shuffled,
    };
    uint64_t id = 40;
    for (const auto& order : orders) {
        ++id;
        size_t prefix = 0;  // pieces that came in order before the first that did not
        while (prefix < order.size() && order[prefix] == int(prefix)) ++prefix;
        send(offer(id, false, {{"f", bytes.size()}}));
        ASSERT_TRUE(answered(id, true)) << id;
        for (int piece : order)
            send(chunk(id, 0, piece * kPiece, bytes.substr(piece * kPiece, kPiece)));
        send(file_end(id, 0, bytes));
        const bool whole = prefix == order.size();
        EXPECT_TRUE(result(id, whole)) << id;
        ASSERT_TRUE(victim.wait_outcome(id)) << id;
        EXPECT_EQ(victim.outcome(id)->ok, whole) << id;
        EXPECT_LE(victim.bytes_done(id, 1), prefix * kPiece) << id;
        const std::string dest = dir.file("dest" + std::to_string(id));
        if (whole)
            EXPECT_EQ(read_whole_file(dest), bytes) << id;
        else
            EXPECT_FALSE(file_exists(dest)) << id;
    }
    handled_so_far(999);
    for (uint64_t i = 41; i <= id; ++i) EXPECT_EQ(victim.count(i), 1u) << i;
    EXPECT_TRUE(wait_until([&] { return testing::files_under(dir.file("stage")).empty(); }));
}

TEST_F(HostilePeer, ForeignIdsAndEarlyChunksChangeNothing) {
    start();
    for (auto kind : {MessageKind::Cancel, MessageKind::Pause, MessageKind::Resume})
        send(encode_simple(kind, 777));
    send(encode_ack(777, 1));
    send(encode_result(777, false));
    send(chunk(777, 0, 0, "zz"));
    // An offer that is still pending takes no data.
    victim.decide = [](const FileTransfer::Offer&) { return std::string("-"); };
    send(offer(5, false, {{"f", 2}}));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard l(victim.mutex);
        return victim.offers.size() == 1;
    }));
    send(chunk(5, 0, 0, "ab"));
    send(file_end(5, 0, "ab"));
    handled_so_far(998);
    pair->sa->accept(pair->b->local_id(), 5, dir.file("dest5"));
    ASSERT_TRUE(answered(5, true));
    send(chunk(5, 0, 0, "ok"));
    send(file_end(5, 0, "ok"));
    ASSERT_TRUE(result(5, true));
    EXPECT_EQ(read_whole_file(dir.file("dest5")), "ok");
    EXPECT_EQ(victim.count(777), 0u);
}

TEST_F(HostilePeer, SilentSenderTimesOut) {
    start(/*idle=*/1);
    send(offer(3, false, {{"f", 10}}));
    ASSERT_TRUE(answered(3, true));
    // Timed-out transfers are found by a scan every two seconds; a starved machine delays it.
    EXPECT_TRUE(result(3, false, 30s));
    ASSERT_TRUE(victim.wait_outcome(3, 30s));
    EXPECT_FALSE(victim.outcome(3)->ok);
}

TEST_F(HostilePeer, OversizedAckIsClampedNotAStall) {
    start();
    const std::string bytes = testing::random_bytes(1 << 20, 21);
    write_file(dir.file("src.bin"), bytes);
    // Every chunk is answered with an absurd acknowledgement.
    std::atomic<uint64_t> received{0};
    wire().set_on_receive([&](const std::vector<uint8_t>& m) {
        auto d = decode_message(m);
        if (d && d->kind == MessageKind::Chunk) {
            received += d->data.size;
            wire().send(victim_id(), encode_ack(d->id, uint64_t(1) << 62));
        }
    });
    const uint64_t id = pair->sa->send_file(pair->b->local_id(), dir.file("src.bin"));
    ASSERT_TRUE(wire().wait_kind(MessageKind::Offer, id));
    send(encode_answer(id, true));
    EXPECT_TRUE(wire().wait_kind(MessageKind::FileEnd, id, 5s));
    EXPECT_EQ(received.load(), bytes.size());
    wire().set_on_receive(nullptr);
    send(encode_result(id, true));
    ASSERT_TRUE(victim.wait_outcome(id));
    EXPECT_TRUE(victim.outcome(id)->ok);
}

// The folder kept open from one file to the next only ever receives files of that same folder,
// and a folder taken away or swapped for a link between two files never sends one outside.
TEST(SafePlace, KeptFolderNeverLeadsOutsideTheDestination) {
    TempDir dir;
    const std::string root = dir.file("dest");
    const std::string outside = dir.file("outside");
    create_directories(root);
    create_directories(outside);
    PlacedFolder folder;
    int n = 0;
    auto place = [&](const std::string& relative) {
        const std::string temp = dir.file("staged" + std::to_string(n++));
        write_file(temp, relative);
        return place_file(temp, root, relative, &folder);
    };
    for (const char* relative : {"a/x", "a/y", "b/z", "top", "b/c/d", "a/w"}) {
        ASSERT_TRUE(place(relative)) << relative;
        EXPECT_EQ(read_whole_file(root + "/" + relative), relative);
    }

    // The kept folder is removed: it is made again.
    for (const char* leaf : {"x", "y", "w"}) ASSERT_EQ(::unlink((root + "/a/" + leaf).c_str()), 0);
    ASSERT_EQ(::rmdir((root + "/a").c_str()), 0);
    ASSERT_TRUE(place("a/v"));
    EXPECT_EQ(read_whole_file(root + "/a/v"), "a/v");

    // The kept folder is moved aside and a link to elsewhere put in its place: the next file
    // stays in the folder that was opened, beneath the destination.
    ASSERT_EQ(::rename((root + "/a").c_str(), (root + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/a").c_str()), 0);
    ASSERT_TRUE(place("a/u"));
    EXPECT_FALSE(file_or_directory_exists(outside + "/u"));
    EXPECT_EQ(read_whole_file(root + "/moved/u"), "a/u");
    // Once another folder was used, the way to the link is taken afresh, and refused.
    ASSERT_TRUE(place("b/e"));
    EXPECT_FALSE(place("a/t"));
    EXPECT_FALSE(file_or_directory_exists(outside + "/t"));
}

}  // namespace
}  // namespace libvell
