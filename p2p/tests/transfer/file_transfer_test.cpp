// vell-test-labels: threaded
#include "p2p/transfer/file_transfer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <set>

#include "p2p/tests/support/test_support.h"
#include "p2p/tests/transfer/transfer_test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::read_whole_file;
using test_support::TempDir;
using test_support::wait_until;
using testing::NodePair;
using testing::random_bytes;
using testing::Recorder;
using testing::write_file;

FileTransfer::Config config_for(const std::string& staging) {
    FileTransfer::Config c;
    c.staging_dir = staging;
    return c;
}

bool no_part_files(const std::string& dir) {
    for (auto& f : testing::files_under(dir))
        if (f.size() > 5 && f.compare(f.size() - 5, 5, ".part") == 0) return false;
    return true;
}

class TransferPair : public ::testing::Test {
  protected:
    TempDir dir;
    Recorder ra, rb;  // outlive the nodes
    std::unique_ptr<NodePair<FileTransfer, FileTransfer>> pair;

    void start(FileTransfer::Config ca, FileTransfer::Config cb) {
        pair = std::make_unique<NodePair<FileTransfer, FileTransfer>>(
            std::make_unique<FileTransfer>(ca), std::make_unique<FileTransfer>(cb));
        ra.hook(*pair->sa);
        rb.hook(*pair->sb);
        ASSERT_TRUE(pair->connect());
    }
    void start() { start(config_for(dir.file("stage-a")), config_for(dir.file("stage-b"))); }
    FileTransfer& a() { return *pair->sa; }
    FileTransfer& b() { return *pair->sb; }
    PeerId a_id() { return pair->a->local_id(); }
    PeerId b_id() { return pair->b->local_id(); }
    // Stops both nodes: once stop has returned no callback runs, so every report a racing thread
    // was still making has been counted.
    void stop_both() {
        pair->a->stop();
        pair->b->stop();
    }
};

TEST_F(TransferPair, FilesOfEdgeSizesArriveWhole) {
    start();
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
    const size_t sizes[] = {0, 1, 65535, 65536, 65537, 10 * 1000 * 1000};
    // Ids start anywhere but count up by one: a first transfer shows where.
    write_file(dir.file("src/first"), "");
    uint64_t next = a().send_file(b_id(), dir.file("src/first"));
    ASSERT_NE(next, 0u);
    ASSERT_TRUE(ra.wait_outcome(next));
    uint32_t seed = 1;
    for (size_t size : sizes) {
        const std::string name = "f" + std::to_string(size) + ".bin";
        const std::string bytes = random_bytes(size, seed++);
        write_file(dir.file("src/" + name), bytes);
        ++next;
        // A leftover staging file with more bytes must not survive into the result.
        write_file(dir.file("stage-b/" + a_id().to_hex() + "." + std::to_string(next) + ".0.part"),
                   std::string(size + 100, 'x'));
        const uint64_t id = a().send_file(b_id(), dir.file("src/" + name));
        ASSERT_EQ(id, next);
        ASSERT_TRUE(ra.wait_outcome(id)) << size;
        ASSERT_TRUE(rb.wait_outcome(id)) << size;
        EXPECT_TRUE(ra.outcome(id)->ok) << size;
        EXPECT_EQ(ra.outcome(id)->path, dir.file("src/" + name));
        EXPECT_TRUE(rb.outcome(id)->ok) << size;
        EXPECT_EQ(rb.outcome(id)->path, dir.file("out/" + name));
        EXPECT_EQ(read_whole_file(dir.file("out/" + name)) == bytes, true) << size;
    }
    // An independent digest of the largest file.
    std::string a_sum, b_sum;
    ASSERT_EQ(
        test_support::run_program({"/usr/bin/sha256sum", dir.file("src/f10000000.bin")}, "", a_sum),
        0);
    ASSERT_EQ(
        test_support::run_program({"/usr/bin/sha256sum", dir.file("out/f10000000.bin")}, "", b_sum),
        0);
    EXPECT_EQ(a_sum.substr(0, 64), b_sum.substr(0, 64));
    EXPECT_TRUE(no_part_files(dir.file("stage-b")));
    EXPECT_EQ(a().stats().transfers_completed, 7u);
    EXPECT_EQ(b().stats().bytes_received, 10000000u + 65535 + 65536 + 65537 + 1);
    // The receiving side reported its files one by one and a final Completed; the first report
    // of each transfer and direction starts the clock.
    {
        std::lock_guard l(rb.mutex);
        EXPECT_EQ(rb.progress.back().state, uint32_t(TransferState::Completed));
        EXPECT_EQ(rb.progress.back().direction, 1u);
    }
    for (Recorder* r : {&ra, &rb}) {
        std::lock_guard l(r->mutex);
        std::set<uint64_t> seen;
        for (auto& p : r->progress) {
            if (!seen.insert(p.id).second) continue;
            EXPECT_EQ(p.elapsed_ms, 0);
            EXPECT_EQ(p.average_bps, 0);
            EXPECT_EQ(p.eta_ms, 0);
        }
        EXPECT_EQ(seen.size(), 7u);
    }
}

TEST_F(TransferPair, DirectoryTreeWithDotFilesAndWithoutLinkLoops) {
    start();
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
    const std::string root = dir.file("tree");
    write_file(root + "/a.txt", "alpha");
    write_file(root + "/.hidden", "dot");
    write_file(root + "/sub/deeper/b.bin", random_bytes(200000, 7));
    write_file(root + "/sub/.cfg/c", "");
    create_directories(root + "/empty/inner");
    // More small files than the writer keeps waiting for their digests, some without data.
    std::vector<std::string> expected{".hidden", "a.txt", "sub/.cfg/c", "sub/deeper/b.bin"};
    for (int i = 0; i < 40; ++i) {
        const std::string rel = "many/f" + std::to_string(100 + i);
        write_file(root + "/" + rel, random_bytes(i % 5 == 0 ? 0 : 700 * i, 100 + i));
        expected.push_back(rel);
    }
    // A link to a file is sent as the file it names.
    ASSERT_EQ(::symlink((root + "/a.txt").c_str(), (root + "/alias.txt").c_str()), 0);
    expected.push_back("alias.txt");
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(::symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (root + "/outside").c_str()), 0);
    const uint64_t id = a().send_directory(b_id(), root);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(ra.wait_outcome(id));
    ASSERT_TRUE(rb.wait_outcome(id));
    ASSERT_TRUE(ra.outcome(id)->ok);
    ASSERT_TRUE(rb.outcome(id)->ok);
    {
        std::lock_guard l(rb.mutex);
        ASSERT_EQ(rb.offers.size(), 1u);
        EXPECT_TRUE(rb.offers[0].is_directory);
        EXPECT_EQ(rb.offers[0].name, "tree");
        for (auto& f : rb.offers[0].files) EXPECT_NE(f.path.rfind("tree/", 0), 0u) << f.path;
    }
    EXPECT_EQ(testing::files_under(dir.file("out/tree")), expected);
    for (auto& rel : expected)
        EXPECT_EQ(read_whole_file(dir.file("out/tree/" + rel)), read_whole_file(root + "/" + rel))
            << rel;
    // diff agrees, apart from the folders that hold no file and the links (compared above).
    std::string out;
    EXPECT_EQ(test_support::run_program(
                  {"/usr/bin/diff", "-r", "--no-dereference", "-x", "empty", "-x", "loop", "-x",
                   "outside", "-x", "alias.txt", root, dir.file("out/tree")},
                  "", out),
              0)
        << out;
}

TEST_F(TransferPair, StagingOnAnotherFileSystemIsCopiedThenRenamed) {
    if (!directory_exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    char shm[] = "/dev/shm/vell-xfer-XXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    start(config_for(dir.file("stage-a")), config_for(shm));
    const std::string dest = dir.file("out/moved.bin");
    write_file(dest, "old contents that must be replaced");
    rb.decide = [&](const FileTransfer::Offer&) { return dest; };
    const std::string bytes = random_bytes(300000, 3);
    write_file(dir.file("src.bin"), bytes);
    const uint64_t id = a().send_file(b_id(), dir.file("src.bin"));
    ASSERT_TRUE(rb.wait_outcome(id));
    EXPECT_TRUE(rb.outcome(id)->ok);
    EXPECT_EQ(read_whole_file(dest), bytes);
    EXPECT_TRUE(testing::files_under(shm).empty());
    EXPECT_EQ(testing::files_under(dir.file("out")), std::vector<std::string>{"moved.bin"});

    // A tree of more files than the writer runs ahead of their digests, empty ones and one of
    // several slices among them: each copied in turn, none left behind.
    std::vector<std::string> names;
    for (int i = 0; i < 24; ++i) {
        names.push_back("d" + std::to_string(i % 3) + "/f" + std::to_string(i));
        const size_t size = i == 7 ? (5u << 20) + 17 : i % 4 == 0 ? 0 : 1000u * i;
        write_file(dir.file("tree/" + names.back()), random_bytes(size, 20 + i));
    }
    std::sort(names.begin(), names.end());
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
    const uint64_t tree = a().send_directory(b_id(), dir.file("tree"));
    ASSERT_TRUE(rb.wait_outcome(tree));
    EXPECT_TRUE(rb.outcome(tree)->ok);
    EXPECT_EQ(testing::files_under(dir.file("out/tree")), names);
    for (const std::string& name : names)
        EXPECT_EQ(read_whole_file(dir.file("out/tree/" + name)),
                  read_whole_file(dir.file("tree/" + name)))
            << name;
    EXPECT_TRUE(testing::files_under(shm).empty());
    ::rmdir(shm);
}

TEST_F(TransferPair, RejectAndRejectOfActiveTransferReportOnce) {
    start();
    rb.decide = [](const FileTransfer::Offer&) { return std::string(); };
    write_file(dir.file("src.bin"), "abc");
    const uint64_t refused = a().send_file(b_id(), dir.file("src.bin"));
    ASSERT_TRUE(ra.wait_outcome(refused));
    ASSERT_TRUE(rb.wait_outcome(refused));
    EXPECT_FALSE(ra.outcome(refused)->ok);
    EXPECT_EQ(rb.outcome(refused)->path, "");

    // Accepted, under way, then refused: the same as cancel, one outcome on each side.
    FileTransfer::Config slow = config_for(dir.file("stage-a"));
    write_file(dir.file("big.bin"), random_bytes(30 << 20, 5));
    std::atomic<uint64_t> active{0};
    rb.decide = [&](const FileTransfer::Offer& o) {
        active = o.id;
        return dir.file("out/big.bin");
    };
    const uint64_t id = a().send_file(b_id(), dir.file("big.bin"));
    ASSERT_TRUE(wait_until([&] { return rb.bytes_done(id, 1) > 0; }));
    b().reject(a_id(), id);
    b().reject(a_id(), id);
    ASSERT_TRUE(ra.wait_outcome(id));
    ASSERT_TRUE(rb.wait_outcome(id));
    stop_both();
    EXPECT_EQ(ra.count(id), 1u);
    EXPECT_EQ(rb.count(id), 1u);
    EXPECT_FALSE(ra.outcome(id)->ok);
    EXPECT_FALSE(file_exists(dir.file("out/big.bin")));
    EXPECT_TRUE(wait_until([&] { return no_part_files(dir.file("stage-b")); }));
}

TEST_F(TransferPair, PauseResumeAndCancel) {
    FileTransfer::Config ca = config_for(dir.file("stage-a"));
    ca.window_size = 256 * 1024;
    start(ca, config_for(dir.file("stage-b")));
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
    const std::string bytes = random_bytes(40 << 20, 9);
    write_file(dir.file("p.bin"), bytes);
    const uint64_t id = a().send_file(b_id(), dir.file("p.bin"));
    ASSERT_TRUE(wait_until([&] { return ra.bytes_done(id, 0) > 0; }));
    EXPECT_FALSE(a().resume(b_id(), id));  // active, not paused
    ASSERT_TRUE(a().pause(b_id(), id));
    // What was in flight settles: the sender counts all the receiver took, and that count has
    // held over a whole tick (the receiver tells what it wrote of the data in flight at its next
    // tick), however long the machine takes; then it must stay put while paused.
    const auto settled = std::chrono::nanoseconds(FileTransfer::kTickEvery) + 250ms;
    uint64_t paused_at = ra.bytes_done(id, 0);
    auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            const uint64_t now = ra.bytes_done(id, 0);
            if (std::exchange(paused_at, now) != now) changed = std::chrono::steady_clock::now();
            return now == rb.bytes_done(id, 1) &&
                   std::chrono::steady_clock::now() - changed >= settled;
        },
        60s));
    std::this_thread::sleep_for(500ms);  // only a pause that does not hold can move the count
    EXPECT_EQ(ra.bytes_done(id, 0), paused_at);
    EXPECT_LT(paused_at, bytes.size());
    ASSERT_TRUE(a().resume(b_id(), id));
    ASSERT_TRUE(rb.wait_outcome(id)) << ra.bytes_done(id, 0) << " " << rb.bytes_done(id, 1);
    EXPECT_TRUE(rb.outcome(id)->ok);
    EXPECT_EQ(read_whole_file(dir.file("out/p.bin")) == bytes, true);

    // A receiver's cancel ends the sender as cancelled, once each.
    const uint64_t second = a().send_file(b_id(), dir.file("p.bin"));
    ASSERT_TRUE(wait_until([&] { return rb.bytes_done(second, 1) > 0; }));
    EXPECT_TRUE(b().cancel(a_id(), second));
    EXPECT_FALSE(b().cancel(a_id(), second));
    ASSERT_TRUE(ra.wait_outcome(second));
    EXPECT_FALSE(ra.outcome(second)->ok);
    EXPECT_EQ(rb.count(second), 1u);
    EXPECT_FALSE(a().pause(b_id(), second));
    std::lock_guard l(ra.mutex);
    EXPECT_EQ(ra.progress.back().state, uint32_t(TransferState::Cancelled));
}

TEST_F(TransferPair, PeerLossFailsBothDirectionsOnce) {
    start();
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out-b/" + o.name); };
    ra.decide = [&](const FileTransfer::Offer& o) { return dir.file("out-a/" + o.name); };
    write_file(dir.file("big.bin"), random_bytes(60 << 20, 11));
    // Each node counts its own ids; one finished transfer first keeps the two directions apart.
    write_file(dir.file("tiny.bin"), "t");
    const uint64_t first = a().send_file(b_id(), dir.file("tiny.bin"));
    ASSERT_TRUE(rb.wait_outcome(first));
    ASSERT_TRUE(ra.wait_outcome(first));
    const uint64_t to_b = a().send_file(b_id(), dir.file("big.bin"));
    const uint64_t to_a = b().send_file(a_id(), dir.file("big.bin"));
    ASSERT_NE(to_a, to_b);
    ASSERT_TRUE(
        wait_until([&] { return rb.bytes_done(to_b, 1) > 0 && ra.bytes_done(to_a, 1) > 0; }));
    pair->a->peer(b_id())->disconnect();
    // Outcomes of the two big transfers, told from the tiny one by their paths.
    auto big = [](Recorder& r, uint64_t id, bool& ok) {
        std::lock_guard l(r.mutex);
        size_t n = 0;
        for (auto& o : r.outcomes)
            if (o.id == id && o.path.find("big.bin") != std::string::npos) {
                ++n;
                ok = o.ok;
            }
        return n;
    };
    bool ok = true;
    ASSERT_TRUE(wait_until(
        [&] {
            return big(ra, to_b, ok) && big(ra, to_a, ok) && big(rb, to_b, ok) && big(rb, to_a, ok);
        },
        10s));
    stop_both();
    for (Recorder* r : {&ra, &rb})
        for (uint64_t id : {to_b, to_a}) {
            ok = true;
            EXPECT_EQ(big(*r, id, ok), 1u);
            EXPECT_FALSE(ok);
        }
    EXPECT_FALSE(file_exists(dir.file("out-b/big.bin")));
    EXPECT_TRUE(wait_until(
        [&] { return no_part_files(dir.file("stage-a")) && no_part_files(dir.file("stage-b")); }));
}

TEST_F(TransferPair, UnansweredOfferTimesOutOnBothSides) {
    FileTransfer::Config ca = config_for(dir.file("stage-a"));
    FileTransfer::Config cb = config_for(dir.file("stage-b"));
    ca.answer_timeout_sec = 1;
    cb.answer_timeout_sec = 1;
    start(ca, cb);  // b leaves the offer pending
    write_file(dir.file("s.bin"), "x");
    const uint64_t id = a().send_file(b_id(), dir.file("s.bin"));
    ASSERT_TRUE(ra.wait_outcome(id, 10s));
    ASSERT_TRUE(rb.wait_outcome(id, 10s));
    EXPECT_FALSE(ra.outcome(id)->ok);
    EXPECT_FALSE(rb.outcome(id)->ok);
    EXPECT_EQ(rb.outcome(id)->path, "");
}

TEST_F(TransferPair, StopLeavesNoTemporaryFilesAndReportsNothing) {
    FileTransfer::Config ca = config_for(dir.file("stage-a"));
    ca.window_size = 128 * 1024;
    start(ca, config_for(dir.file("stage-b")));
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
    write_file(dir.file("big.bin"), random_bytes(20 << 20, 13));
    const uint64_t id = a().send_file(b_id(), dir.file("big.bin"));
    ASSERT_TRUE(wait_until([&] { return rb.bytes_done(id, 1) > 0; }));
    b().stop();
    EXPECT_EQ(rb.count(id), 0u);
    // A chunk the reactor is handling as stop runs holds the last reference to its transfer, and
    // the temporary file goes with that reference a moment after stop returns.
    EXPECT_TRUE(wait_until([&] { return no_part_files(dir.file("stage-b")); }));
}

// Small files are read and hashed ahead of their turn; pauses that land inside one of them must
// leave its digest whole when the transfer goes on.
TEST_F(TransferPair, PausedDirectoryOfSmallFilesResumesWhole) {
    FileTransfer::Config ca = config_for(dir.file("stage-a"));
    ca.chunk_size = 16 * 1024;
    ca.window_size = 32 * 1024;
    FileTransfer::Config cb = config_for(dir.file("stage-b"));
    cb.window_size = ca.window_size;  // acknowledges every 16 KiB, within the sender's window
    start(ca, cb);
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
    const std::string root = dir.file("small");
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        names.push_back("f" + std::to_string(100 + i));
        write_file(root + "/" + names.back(), random_bytes(1 + 811 * i, 300 + i));
    }
    const uint64_t id = a().send_directory(b_id(), root);
    ASSERT_NE(id, 0u);
    uint64_t seen = 0;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(wait_until([&] { return ra.bytes_done(id, 0) > seen || ra.count(id) > 0; }));
        if (!a().pause(b_id(), id)) break;
        seen = ra.bytes_done(id, 0);
        ASSERT_TRUE(a().resume(b_id(), id));
    }
    ASSERT_TRUE(rb.wait_outcome(id));
    ASSERT_TRUE(ra.wait_outcome(id));
    EXPECT_TRUE(rb.outcome(id)->ok);
    EXPECT_TRUE(ra.outcome(id)->ok);
    for (const auto& name : names)
        EXPECT_EQ(
            read_whole_file(dir.file("out/small/" + name)) == read_whole_file(root + "/" + name),
            true)
            << name;
}

TEST_F(TransferPair, SourceChangingAfterTheOffer) {
    start();
    std::mutex m;
    std::vector<FileTransfer::Offer> pending;
    rb.decide = [&](const FileTransfer::Offer& o) {
        std::lock_guard l(m);
        pending.push_back(o);
        return std::string("-");
    };
    const std::string bytes = random_bytes(200000, 17);
    write_file(dir.file("shrinks.bin"), bytes);
    write_file(dir.file("grows.bin"), bytes);
    const uint64_t shrinks = a().send_file(b_id(), dir.file("shrinks.bin"));
    const uint64_t grows = a().send_file(b_id(), dir.file("grows.bin"));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard l(m);
        return pending.size() == 2;
    }));
    ASSERT_EQ(::truncate(dir.file("shrinks.bin").c_str(), 100000), 0);
    append_to_file(dir.file("grows.bin").c_str(), "more bytes past the offered size");
    b().accept(a_id(), shrinks, dir.file("out/shrinks.bin"));
    b().accept(a_id(), grows, dir.file("out/grows.bin"));
    ASSERT_TRUE(rb.wait_outcome(shrinks));
    ASSERT_TRUE(ra.wait_outcome(shrinks));
    EXPECT_FALSE(ra.outcome(shrinks)->ok);
    EXPECT_FALSE(rb.outcome(shrinks)->ok);
    EXPECT_FALSE(file_exists(dir.file("out/shrinks.bin")));
    ASSERT_TRUE(rb.wait_outcome(grows));
    EXPECT_TRUE(rb.outcome(grows)->ok);
    EXPECT_EQ(read_whole_file(dir.file("out/grows.bin")) == bytes, true);

    // In a directory, a small file is read ahead while the one before it is sent: one that
    // shrank (here in the middle of its second chunk) is still refused as a read error, not sent
    // short.
    write_file(dir.file("tree/a.bin"), bytes);
    write_file(dir.file("tree/b.bin"), bytes.substr(0, 150000));
    const uint64_t tree = a().send_directory(b_id(), dir.file("tree"));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard l(m);
        return pending.size() == 3;
    }));
    ASSERT_EQ(::truncate(dir.file("tree/b.bin").c_str(), 100000), 0);
    b().accept(a_id(), tree, dir.file("out/tree"));
    ASSERT_TRUE(rb.wait_outcome(tree));
    ASSERT_TRUE(ra.wait_outcome(tree));
    EXPECT_FALSE(ra.outcome(tree)->ok);
    EXPECT_FALSE(rb.outcome(tree)->ok);
    EXPECT_FALSE(file_exists(dir.file("out/tree/b.bin")));
}

TEST_F(TransferPair, FailingDiskFailsTheTransferOnce) {
    start();
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
    write_file(dir.file("big.bin"), random_bytes(4 << 20, 19));
    // Writes past 1 MiB fail with EFBIG instead of a signal.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const uint64_t id = a().send_file(b_id(), dir.file("big.bin"));
    const bool both = ra.wait_outcome(id) && rb.wait_outcome(id);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_TRUE(both);
    EXPECT_FALSE(ra.outcome(id)->ok);
    EXPECT_FALSE(rb.outcome(id)->ok);
    stop_both();
    EXPECT_EQ(rb.count(id), 1u);
    EXPECT_FALSE(file_exists(dir.file("out/big.bin")));
    EXPECT_TRUE(wait_until([&] { return no_part_files(dir.file("stage-b")); }));
}

TEST_F(TransferPair, CancelAndRejectRacingCompletionReportOnce) {
    start();
    rb.decide = [&](const FileTransfer::Offer& o) {
        return dir.file("out/" + std::to_string(o.id) + ".bin");
    };
    write_file(dir.file("s.bin"), random_bytes(150000, 23));
    std::vector<uint64_t> ids;
    for (int i = 0; i < 24; ++i) ids.push_back(a().send_file(b_id(), dir.file("s.bin")));
    // Cancels from the sender, refusals from the receiver, each at some point of the transfer.
    std::thread sender([&] {
        for (size_t i = 0; i < ids.size(); i += 3) a().cancel(b_id(), ids[i]);
    });
    std::thread receiver([&] {
        for (size_t i = 1; i < ids.size(); i += 3) {
            std::this_thread::sleep_for(1ms);
            b().reject(a_id(), ids[i]);
        }
    });
    sender.join();
    receiver.join();
    for (uint64_t id : ids) {
        ASSERT_TRUE(ra.wait_outcome(id)) << id;
        ASSERT_TRUE(rb.wait_outcome(id)) << id;
    }
    stop_both();
    for (uint64_t id : ids) {
        EXPECT_EQ(ra.count(id), 1u) << id;
        EXPECT_EQ(rb.count(id), 1u) << id;
        // A cancel may reach either end after the file was placed, so the two ends can differ;
        // what must hold is that the receiver's success means the whole file, and that nothing
        // partial is ever left at the destination.
        const std::string out = dir.file("out/" + std::to_string(id) + ".bin");
        if (rb.outcome(id)->ok || file_exists(out)) {
            EXPECT_EQ(get_file_size(out), 150000) << id;
        }
    }
    EXPECT_TRUE(wait_until([&] { return no_part_files(dir.file("stage-b")); }));
}

// A receiver that has written one chunk and then takes no more: short of an acknowledgement
// step, it still tells the sender what it took, whose progress shows it.
TEST_F(TransferPair, SenderCountsWhatAStalledReceiverTook) {
    start();
    rb.decide = [&](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
    rb.hold_past(0);
    struct Release {
        Recorder& r;
        ~Release() { r.release(); }  // before the nodes stop, which wait for the writer
    } release{rb};
    write_file(dir.file("src/call.m4a"), random_bytes(320000, 9));
    const uint64_t id = a().send_file(b_id(), dir.file("src/call.m4a"));
    ASSERT_TRUE(rb.wait_holding());
    EXPECT_TRUE(wait_until([&] { return ra.bytes_done(id, 0) == 65536; }, 10s))
        << ra.bytes_done(id, 0) << " bytes shown";
    rb.release();
    ASSERT_TRUE(ra.wait_outcome(id));
    EXPECT_TRUE(ra.outcome(id)->ok);
    EXPECT_EQ(ra.bytes_done(id, 0), 320000u);
}

TEST(FileTransferLocal, RefusalsConsumeNoId) {
    TempDir dir;
    FileTransfer ft(dir.path());
    PeerId peer;
    peer.bytes.fill(1);
    EXPECT_EQ(ft.send_file(peer, dir.path()), 0u);
    EXPECT_EQ(ft.send_file(peer, dir.file("missing")), 0u);
    EXPECT_EQ(ft.send_directory(peer, dir.file("missing")), 0u);
    write_file(dir.file("f"), "1");
    const uint64_t first = ft.send_file(peer, dir.file("f"));
    EXPECT_NE(first, 0u);
    EXPECT_EQ(ft.send_directory(peer, dir.path()), first + 1);
    EXPECT_FALSE(ft.cancel(peer, first + 2));
    EXPECT_FALSE(ft.pause(peer, first));  // offered, not active
    EXPECT_TRUE(ft.cancel(peer, first));
}

// A control message acts on the transfer of its id in either direction, so the two ends must not
// number their transfers alike: a peer cancelling its own transfer must leave ours alone.
TEST_F(TransferPair, CancellingOwnTransferLeavesThePeersTransferAlone) {
    start();
    write_file(dir.file("src/f"), "data");
    const uint64_t ours = a().send_file(b_id(), dir.file("src/f"));
    const uint64_t theirs = b().send_file(a_id(), dir.file("src/f"));
    ASSERT_NE(ours, 0u);
    ASSERT_NE(theirs, ours);
    FileTransfer other(dir.path());
    EXPECT_NE(other.send_file(b_id(), dir.file("src/f")), ours) << "each instance starts afresh";
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard la(ra.mutex);
        std::lock_guard lb(rb.mutex);
        return ra.offers.size() == 1 && rb.offers.size() == 1;
    }));
    // B takes back its own offer (its CANCEL reaches A), then answers ours.
    EXPECT_TRUE(b().cancel(a_id(), theirs));
    ASSERT_TRUE(ra.wait_outcome(theirs));
    b().accept(a_id(), ours, dir.file("out/f"));
    ASSERT_TRUE(ra.wait_outcome(ours));
    EXPECT_TRUE(ra.outcome(ours)->ok);
    EXPECT_EQ(read_whole_file(dir.file("out/f")), "data");
}

}  // namespace
}  // namespace libvell
