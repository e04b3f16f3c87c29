// vell-test-labels: threaded
// A received file placed on another file system: its copy goes a slice at a time, and a
// destination disk that stalls its writes never takes the node's pool from the rest of the node.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/event_loop.h"
#include "p2p/dht/dht_client.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/slow_system_calls.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/tests/transfer/transfer_test_support.h"
#include "p2p/transfer/file_transfer.h"
#include "p2p/transfer/safe_place.h"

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

// A folder in /dev/shm, removed with what it holds; empty when /dev/shm is on the same file
// system as `beside` (or missing), and the test is then skipped.
struct ShmDir {
    std::string path;
    explicit ShmDir(const std::string& beside) {
        struct stat a, b;
        if (::stat(beside.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
            return;
        char name[] = "/dev/shm/vell-place-XXXXXX";
        if (::mkdtemp(name) != nullptr) path = name;
    }
    ~ShmDir() {
        if (path.empty()) return;
        for (const std::string& f : testing::files_under(path)) ::unlink((path + "/" + f).c_str());
        ::rmdir(path.c_str());
    }
};

std::vector<std::string> part_files(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& f : testing::files_under(folder))
        if (f.size() > 5 && f.compare(f.size() - 5, 5, ".part") == 0) out.push_back(f);
    return out;
}

uint64_t size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Each step copies no more than its budget, the flush and the rename come in a step of their own
// with nothing at the destination before it, and a copy given up (or destroyed, as a
// transfer's record is at a cancel or a stop) leaves neither its temporary file nor a change at
// the destination, the staging file kept.
TEST(PlacingCopy, GoesInBoundedStepsAndLeavesNothingWhenGivenUp) {
    TempDir dir;
    ShmDir shm(dir.path());
    if (shm.path.empty()) GTEST_SKIP() << "needs /dev/shm on another file system";
    const std::string dest = dir.file("out/file.bin");
    write_file(dest, "old contents");
    const std::string bytes = random_bytes(5 * PlacingCopy::kPieceBytes + 123, 7);
    const std::string staged = shm.path + "/staged";
    write_file(staged, bytes);

    {
        PlacingCopy given_up;
        ASSERT_EQ(place_file(staged, dest, "", nullptr, &given_up), Placed::copying);
        uint64_t budget = 2 * PlacingCopy::kPieceBytes;
        ASSERT_EQ(given_up.advance(budget), PlacingCopy::Step::more);
        ASSERT_EQ(part_files(dir.file("out")).size(), 1u);
    }
    EXPECT_TRUE(part_files(dir.file("out")).empty());
    EXPECT_EQ(read_whole_file(dest), "old contents");
    EXPECT_EQ(read_whole_file(staged), bytes);

    PlacingCopy copy;
    PlacedFolder folder;
    ASSERT_EQ(place_file(staged, dest, "", &folder, &copy), Placed::copying);
    const uint64_t kBudget = 2 * PlacingCopy::kPieceBytes;
    std::vector<uint64_t> copied;  // by each step
    int steps = 0;
    PlacingCopy::Step step = PlacingCopy::Step::more;
    while (step == PlacingCopy::Step::more && ++steps < 100) {
        const std::vector<std::string> parts = part_files(dir.file("out"));
        ASSERT_EQ(parts.size(), 1u);
        const uint64_t before = size_of(dir.file("out/" + parts[0]));
        EXPECT_EQ(read_whole_file(dest), "old contents") << "placed only by the last step";
        uint64_t budget = kBudget;
        step = copy.advance(budget);
        if (step != PlacingCopy::Step::more) break;
        copied.push_back(size_of(dir.file("out/" + parts[0])) - before);
        EXPECT_EQ(budget, 0u) << "each step takes its slice";
    }
    ASSERT_EQ(step, PlacingCopy::Step::done);
    // Three steps of bytes (the last one finds the end), then the flush and the rename.
    EXPECT_EQ(copied, (std::vector<uint64_t>{kBudget, kBudget, bytes.size() - 2 * kBudget}));
    EXPECT_EQ(steps, 4);
    EXPECT_FALSE(copy.active());
    EXPECT_EQ(read_whole_file(dest), bytes);
    EXPECT_TRUE(part_files(dir.file("out")).empty());
    EXPECT_TRUE(testing::files_under(shm.path).empty()) << "the staging file goes once placed";
}

// Two nodes on loopback, the receiver staging on another file system than its destination
// folder (out/), whose writes stall from the start until the test lets them go (at its end at the
// latest, before the nodes stop: a stop waits for the slices under way).
class StalledDestination : public ::testing::Test {
  protected:
    void SetUp() override {
        if (shm.path.empty()) GTEST_SKIP() << "needs /dev/shm on another file system";
        FileTransfer::Config sender;
        sender.staging_dir = dir.file("stage-a");
        FileTransfer::Config receiver;
        receiver.staging_dir = shm.path;
        pair = std::make_unique<NodePair<FileTransfer, FileTransfer>>(
            std::make_unique<FileTransfer>(sender), std::make_unique<FileTransfer>(receiver));
        ra.hook(*pair->sa);
        rb.hook(*pair->sb);
        ASSERT_TRUE(pair->connect());
        rb.decide = [this](const FileTransfer::Offer& o) { return dir.file("out/" + o.name); };
        test_support::slow_paths({}, {dir.file("out") + "/"});
        test_support::hold(test_support::kWrite);
    }
    // Sends a file of `size` bytes from a to b under `name`; its bytes in `bytes`.
    uint64_t send(const std::string& name, size_t size, uint32_t seed, std::string* bytes) {
        *bytes = random_bytes(size, seed);
        write_file(dir.file(name), *bytes);
        return pair->sa->send_file(pair->b->local_id(), dir.file(name));
    }

    TempDir dir;
    ShmDir shm{dir.path()};
    Recorder ra, rb;
    std::unique_ptr<NodePair<FileTransfer, FileTransfer>> pair;
    const test_support::DiskHealed healed;
};

// Two files received at once onto a destination whose writes stall, while the node looks a name
// up and its DHT client saves its table every few milliseconds: both go on, since no more than
// one slice of the transfers ever waits on the disk; once the disk comes back, both files arrive.
TEST_F(StalledDestination, LookUpsAndSavesOnTheNodeGoOnWhileCopiesWait) {
    testing::LogCapture log(LogLevel::DEBUG);
    Node& b = *pair->b;
    DhtClient dht(0, "127.0.0.1", dir.file("dht"), AddressFamily::IPv4,
                  *b.services().find<EventLoop>());
    dht.set_blocking_pool(b.services().find<BlockingPool>());
    dht.set_autosave_period_for_test(from_ms(20));
    ASSERT_TRUE(dht.start());

    std::vector<uint64_t> ids;
    std::vector<std::string> contents(2);
    for (int i = 0; i < 2; ++i)
        ids.push_back(send("src" + std::to_string(i) + ".bin", 3 << 20, 11 + i, &contents[i]));
    ASSERT_TRUE(wait_until([] { return test_support::slow_disk().waiting.load() > 0; }, 60s));

    // A few rounds, each a look-up and a save begun after it: a pool whose workers all wait on
    // the disk does neither.
    for (int round = 0; round < 3; ++round) {
        const int looked_up = testing::lookups_finished.load();
        b.connect("nobody-" + std::to_string(round) + ".unresolvable.test", 9);
        const size_t saves = log.count("autosaved 0 contact(s)");
        EXPECT_TRUE(wait_until(
            [&] {
                return testing::lookups_finished.load() > looked_up &&
                       log.count("autosaved 0 contact(s)") > saves;
            },
            30s))
            << "round " << round << ": the pool waits on the stalled disk";
    }
    EXPECT_EQ(test_support::slow_disk().most_at_once.load(), 1)
        << "the transfers held more than one worker on the stalled disk";

    test_support::heal();
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(rb.wait_outcome(ids[i]));
        EXPECT_TRUE(rb.outcome(ids[i])->ok);
        EXPECT_EQ(read_whole_file(dir.file("out/src" + std::to_string(i) + ".bin")), contents[i]);
    }
    EXPECT_TRUE(part_files(dir.file("out")).empty());
    dht.stop();
}

// A transfer cancelled while its copy waits on the disk leaves nothing behind once the disk
// comes back: not the copy, not the staging file, nothing at the destination.
TEST_F(StalledDestination, ACancelDuringTheCopyLeavesNothing) {
    std::string bytes;
    const uint64_t id = send("big.bin", 6 << 20, 5, &bytes);
    ASSERT_TRUE(wait_until([] { return test_support::slow_disk().waiting.load() > 0; }, 60s));
    EXPECT_TRUE(pair->sb->cancel(pair->a->local_id(), id));
    test_support::heal();
    ASSERT_TRUE(rb.wait_outcome(id));
    EXPECT_FALSE(rb.outcome(id)->ok);
    EXPECT_TRUE(wait_until([&] {
        return testing::files_under(dir.file("out")).empty() &&
               testing::files_under(shm.path).empty();
    })) << "left: "
        << testing::files_under(dir.file("out")).size() << " at the destination, "
        << testing::files_under(shm.path).size() << " staged";
}

}  // namespace
}  // namespace libvell
