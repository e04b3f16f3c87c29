// vell-test-labels: threaded nosan
// A sparse 2 GiB file between two nodes: offsets past 32 bits and a long run of chunks.
#include <gtest/gtest.h>

#include "p2p/tests/support/test_support.h"
#include "p2p/tests/transfer/transfer_test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;

TEST(LargeFile, SparseTwoGiBArrivesWhole) {
    test_support::TempDir dir;
    testing::Recorder ra, rb;
    FileTransfer::Config ca, cb;
    ca.staging_dir = dir.file("stage-a");
    cb.staging_dir = dir.file("stage-b");
    testing::NodePair<FileTransfer, FileTransfer> pair(std::make_unique<FileTransfer>(ca),
                                                       std::make_unique<FileTransfer>(cb));
    ra.hook(*pair.sa);
    rb.hook(*pair.sb);
    rb.decide = [&](const FileTransfer::Offer&) { return dir.file("out.bin"); };
    ASSERT_TRUE(pair.connect());
    const uint64_t size = 2ull << 30;
    ASSERT_TRUE(create_file_with_size(dir.file("sparse.bin").c_str(), size));
    // Data at both ends; the last lies past what a signed 32-bit offset can reach.
    ASSERT_TRUE(write_file_chunk(dir.file("sparse.bin").c_str(), 0, "head", 4));
    ASSERT_TRUE(write_file_chunk(dir.file("sparse.bin").c_str(), size - 100, "tail", 4));
    const uint64_t id = pair.sa->send_file(pair.b->local_id(), dir.file("sparse.bin"));
    ASSERT_TRUE(rb.wait_outcome(id, 300s));
    ASSERT_TRUE(rb.outcome(id)->ok);
    EXPECT_EQ(get_file_size(dir.file("out.bin")), int64_t(size));
    std::string a_sum, b_sum;
    ASSERT_EQ(test_support::run_program({"/usr/bin/sha256sum", dir.file("sparse.bin")}, "", a_sum),
              0);
    ASSERT_EQ(test_support::run_program({"/usr/bin/sha256sum", dir.file("out.bin")}, "", b_sum), 0);
    EXPECT_EQ(a_sum.substr(0, 64), b_sum.substr(0, 64));
    ASSERT_TRUE(ra.wait_outcome(id));
    EXPECT_TRUE(ra.outcome(id)->ok);
}

}  // namespace
}  // namespace libvell
