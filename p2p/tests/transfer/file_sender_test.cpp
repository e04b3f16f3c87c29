// vell-test-labels: unit threaded
#include "p2p/transfer/file_sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/tests/transfer/transfer_test_support.h"
#include "p2p/transfer/transfer_wire.h"

namespace libvell {
namespace {

using test_support::TempDir;
using testing::random_bytes;
using testing::write_file;

constexpr uint32_t kChunk = 1024;
constexpr uint64_t kId = 77;

std::array<uint8_t, 32> sha256(const std::string& bytes) {
    std::array<uint8_t, 32> d{};
    vell_sha256_hash(d.data(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return d;
}

// Plays the peer and the service: reassembles each file from its CHUNKs, keeps each FILE_END's
// digest, and pauses the transfer after chosen chunks, as a peer's PAUSE would.
struct FakePeer final : SendTarget {
    explicit FakePeer(SendRecord& r) : record(r) {}

    bool running() const override { return true; }
    Nanos now() const override { return 0; }
    void send(ByteView message) override {
        const auto m = decode_message(message);
        ASSERT_TRUE(m && m->kind == MessageKind::Chunk);
        EXPECT_EQ(m->id, kId);
        // Never a chunk of a file before the FILE_END of the one before it.
        EXPECT_EQ(m->file_index, ends.size());
        std::string& file = files[m->file_index];
        EXPECT_EQ(m->value, file.size()) << "file " << m->file_index;
        file.append(reinterpret_cast<const char*>(m->data.data), m->data.size);
        chunks += 1;
    }
    void count_sent(size_t bytes) override { counted += bytes; }
    void carry_out(TransferStep step) override {
        for (const auto& bytes : step.messages) {
            const auto m = decode_message(ByteView(bytes.data(), bytes.size()));
            if (m && m->kind == MessageKind::Result) results.push_back(m->flag);
        }
        if (step.file_end) {
            EXPECT_EQ(step.file_end->file, ends.size());
            ends.push_back(step.file_end->digest);
        }
        if (step.finished) failed = !step.finished->ok;
        if (pause_after.count(chunks) && !paused_at.count(chunks)) {
            paused_at.insert(chunks);
            std::lock_guard l(record.mutex);
            (void)record.machine.pause();
        }
    }

    SendRecord& record;
    std::map<uint32_t, std::string> files;
    std::vector<std::array<uint8_t, 32>> ends;
    std::vector<bool> results;
    bool failed = false;
    uint64_t chunks = 0;
    uint64_t counted = 0;
    std::set<uint64_t> pause_after, paused_at;
};

struct Files {
    TempDir dir{"vell-sender"};
    std::vector<std::string> contents;
    std::vector<FileEntry> entries;
    std::vector<std::string> paths;

    explicit Files(const std::vector<uint64_t>& sizes) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            contents.push_back(random_bytes(sizes[i], uint32_t(i + 1)));
            paths.push_back(dir.file("f" + std::to_string(i)));
            entries.push_back(FileEntry{"f" + std::to_string(i), sizes[i]});
            write_file(paths.back(), contents.back());
        }
    }
    // The transfer, accepted.
    OutgoingTransfer machine() const {
        OutgoingTransfer m(kId, PeerId{}, "d", dir.path(), true, entries, paths, 0);
        (void)m.on_answer(true, 0);
        return m;
    }
};

// Every file arrives whole and in order, each FILE_END with the digest of its file, however the
// transfer is paused: mid-way through a large file (the next run carries on with the digest the
// run before kept, or, with that lost, hashes the sent part again), and in the middle of or right
// after small files that were read and hashed ahead.
TEST(FileSender, SendsEveryFileWholeWithItsDigestAcrossPauses) {
    // Empty files, files around one chunk, files read ahead (at most four chunks) and not.
    const std::vector<uint64_t> sizes = {
        0, 1, kChunk - 1, kChunk,         kChunk + 1,       4 * kChunk, 3,
        0, 5, 7,          4 * kChunk + 1, 10 * kChunk + 17, 2,          2 * kChunk};
    const Files files(sizes);
    struct Case {
        const char* name;
        std::set<uint64_t> pause_after;  // chunks sent
        bool lose_kept_digest;
    };
    const Case cases[] = {
        {"no pause", {}, false},
        {"mid-way through the large file", {20, 23}, false},
        {"large file, kept digest lost", {20, 23}, true},
        {"among small files read ahead", {10, 11, 12}, false},
        {"within a file read ahead, kept digest lost", {7}, true},
        {"after every chunk",
         {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
         false},
    };
    // Whole runs hashing on the sending thread, and runs in slices of one piece each with the
    // hashing on a pool's workers, a run kept from one slice to the next.
    BlockingPool pool(2);
    FileSender whole(kChunk, 1u << 30);
    FileSender sliced(kChunk, 1u << 30,
                      [&](std::function<void()> job) { return pool.submit_bulk(std::move(job)); });
    for (const auto& [sender, budget] :
         {std::pair{&whole, UINT64_MAX}, std::pair{&sliced, uint64_t(1)}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + std::string(budget == 1 ? ", in slices" : ""));
            SendRecord record(files.machine());
            FakePeer peer(record);
            peer.pause_after = c.pause_after;
            for (size_t runs = 0; runs <= c.pause_after.size(); ++runs) {
                while (sender->run(record, peer, budget) == FileSender::Slice::more) {
                }
                std::lock_guard l(record.mutex);
                if (c.lose_kept_digest) record.sha_file = -1;
                (void)record.machine.resume(0);
            }
            EXPECT_EQ(peer.paused_at, c.pause_after);
            ASSERT_EQ(peer.ends.size(), sizes.size());
            for (size_t i = 0; i < sizes.size(); ++i) {
                EXPECT_EQ(peer.files[uint32_t(i)], files.contents[i]) << "file " << i;
                EXPECT_EQ(peer.ends[i], sha256(files.contents[i])) << "file " << i;
            }
            EXPECT_FALSE(peer.failed);
            EXPECT_EQ(peer.counted, record.machine.total_size());
        }
    }
}

// A source that cannot be read as offered fails the transfer and tells the peer (RESULT no) once
// the files before it have gone whole; nothing of it goes with a FILE_END.
TEST(FileSender, ASourceThatFailsEndsTheTransfer) {
    struct Case {
        const char* name;
        size_t file;     // of sizes below
        int64_t shrink;  // to this many bytes; -1: removed
    };
    const Case cases[] = {
        {"removed", 1, -1},
        {"large, shorter than offered", 1, 3 * kChunk},
        {"small (read ahead), shorter than offered", 2, 10},
        {"small, removed", 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Files files({kChunk + 3, 6 * kChunk, 3 * kChunk, 100});
        if (c.shrink < 0)
            ASSERT_EQ(::unlink(files.paths[c.file].c_str()), 0);
        else
            ASSERT_EQ(::truncate(files.paths[c.file].c_str(), c.shrink), 0);
        SendRecord record(files.machine());
        FakePeer peer(record);
        FileSender sender(kChunk, 1u << 30);
        sender.run(record, peer);
        EXPECT_TRUE(peer.failed);
        EXPECT_EQ(peer.results, std::vector<bool>{false});
        ASSERT_EQ(peer.ends.size(), c.file);
        for (size_t i = 0; i < c.file; ++i) EXPECT_EQ(peer.ends[i], sha256(files.contents[i]));
        std::lock_guard l(record.mutex);
        EXPECT_TRUE(record.machine.finished());
        EXPECT_FALSE(record.machine.next_piece(kChunk));
    }
}

}  // namespace
}  // namespace libvell
