// vell-test-labels: unit
#include "p2p/transfer/transfer_wire.h"

#include <gtest/gtest.h>

#include "p2p/transfer/file_transfer.h"

namespace libvell {
namespace {

// Writes an offer's fixed part by hand, so that a test can claim a count its entries do not match.
// Kind 1, id 8, flag 1, value 8, name length 2 and count 4 make 24 bytes, plus the name.
std::vector<uint8_t> offer_head(uint64_t id, const std::string& name, uint32_t count) {
    std::vector<uint8_t> out{1};
    append_u64_be(out, id);
    out.push_back(1);
    append_u64_be(out, 0);
    append_u16_be(out, static_cast<uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    append_u32_be(out, count);
    return out;
}

TEST(TransferWire, OfferRoundTripAndBounds) {
    std::vector<FileEntry> files{{"a.txt", 5}, {"sub/b.txt", 150000}};
    auto bytes = encode_offer(12, true, 150005, "dir", files);
    ASSERT_TRUE(bytes);
    // Each entry costs 10 bytes, a 2-byte path length and an 8-byte size, plus its path: 24 + 3 +
    // 15 + 19 = 61.
    EXPECT_EQ(bytes->size(), 24u + 3 + (10 + 5) + (10 + 9));
    auto m = decode_message(*bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, MessageKind::Offer);
    EXPECT_EQ(m->id, 12u);
    EXPECT_TRUE(m->flag);
    EXPECT_EQ(m->value, 150005u);
    EXPECT_EQ(m->name, "dir");
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[1].path, "sub/b.txt");
    EXPECT_EQ(m->files[1].size, 150000u);

    // Exactly 24 bytes plus the name, no files: valid.
    auto empty = offer_head(3, "n", 0);
    EXPECT_EQ(empty.size(), 25u);
    ASSERT_TRUE(decode_message(empty));
    EXPECT_TRUE(decode_message(empty)->files.empty());

    // 7 files claimed, 60 bytes left: dropped with the figures for the warning.
    auto seven = offer_head(4, "n", 7);
    // Seven entries need at least 7 * 10 = 70 bytes, so 60 cannot hold them whatever they contain.
    seven.resize(seven.size() + 60, 0);
    OfferCountProblem problem;
    EXPECT_FALSE(decode_message(seven, &problem));
    EXPECT_EQ(problem.count, 7u);
    EXPECT_EQ(problem.remaining, 60u);
    // 70 bytes left: read, and dropped silently when an entry then runs past the end.
    seven.resize(seven.size() + 10, 0);
    OfferCountProblem none;
    EXPECT_TRUE(decode_message(seven, &none));  // seven entries of empty path and size 0
    // The count check passes, as 2 + 68 = 70 bytes follow the count. The first entry then takes 2
    // + 60 + 8 = 70 and leaves nothing for the second. The problem stays at count 0, since the
    // claimed count itself was plausible.
    auto runs_over = offer_head(4, "n", 7);
    append_u16_be(runs_over, 60);
    runs_over.resize(runs_over.size() + 68, 'x');
    EXPECT_FALSE(decode_message(runs_over, &none));
    EXPECT_EQ(none.count, 0u);

    // A name or path that does not fit its 16-bit length is refused, never cut.
    EXPECT_FALSE(encode_offer(1, false, 0, std::string(65536, 'n'), {}));
    EXPECT_FALSE(encode_offer(1, true, 0, "d", {{std::string(65536, 'p'), 1}}));
    // 65535 is the largest length 16 bits hold; 65536 would wrap to 0.
    EXPECT_TRUE(encode_offer(1, true, 0, std::string(65535, 'n'), {{std::string(65535, 'p'), 1}}));
}

TEST(TransferWire, ManyFilesAreAllRead) {
    // More entries than a 16-bit count could express, at 11 bytes each. The count is bounded by
    // the bytes that follow it, not by a small fixed limit.
    std::vector<FileEntry> files(100000, FileEntry{"f", 1});
    auto bytes = encode_offer(1, true, 100000, "d", files);
    ASSERT_TRUE(bytes);
    auto m = decode_message(*bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->files.size(), 100000u);
}

TEST(TransferWire, FixedSizesAndKinds) {
    // A chunk header is 21 bytes: kind 1, id 8, file index 4, offset 8. A header with no data
    // behind it still decodes, as an empty chunk.
    std::vector<uint8_t> chunk(21, 0);
    chunk[0] = 3;
    auto m = decode_message(chunk);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data.size, 0u);
    std::vector<uint8_t> buf(21 + 4);
    // Every byte of the id differs, so a swapped or shifted byte would show. The 4 bytes after the
    // header come back as data.
    write_chunk_header(buf.data(), 0x0102030405060708ull, 7, 65536);
    m = decode_message(buf);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 0x0102030405060708ull);
    EXPECT_EQ(m->file_index, 7u);
    EXPECT_EQ(m->value, 65536u);
    EXPECT_EQ(m->data.size, 4u);

    // Only the first byte is set, so checking bytes 0 and 31 shows that the digest is copied from
    // its start and to its full length.
    uint8_t digest[32] = {9};
    auto fe = encode_file_end(0x0102030405060708ull, 0x0a0b0c0d, digest);
    EXPECT_EQ(fe.size(), 45u);
    m = decode_message(fe);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, MessageKind::FileEnd);
    EXPECT_EQ(m->id, 0x0102030405060708ull);
    EXPECT_EQ(m->file_index, 0x0a0b0c0du);
    EXPECT_EQ(m->digest[0], 9);
    EXPECT_EQ(m->digest[31], 0);
    // 44 bytes instead of 1 + 8 + 4 + 32 = 45: a message cut by one byte is refused, as is the
    // result below.
    fe.pop_back();
    EXPECT_FALSE(decode_message(fe));
    auto result = encode_result(5, true);
    EXPECT_EQ(result.size(), 10u);
    result.pop_back();
    EXPECT_FALSE(decode_message(result));
    EXPECT_EQ(encode_ack(1, 2).size(), 17u);
    EXPECT_EQ(decode_message(encode_ack(1, 1234))->value, 1234u);
    EXPECT_EQ(encode_simple(MessageKind::Pause, 1).size(), 9u);
    // Kind bytes 0 and 10 are refused, and so is a view too short to have a kind byte.
    std::vector<uint8_t> k0(20, 0), k10(20, 0);
    k10[0] = 10;
    EXPECT_FALSE(decode_message(k0));
    EXPECT_FALSE(decode_message(k10));
    EXPECT_FALSE(decode_message(ByteView()));
}

TEST(TransferWire, SafeRelativePaths) {
    // Both slashes separate parts. An empty part, "." or ".." makes a path unsafe, but dots that
    // merely begin a longer name do not, and "C" is a plain name where "C:x" is refused.
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {{"a/b.txt", true}, {"a\\b.txt", true}, {"..a", true}, {".hidden", true},
                 {"C", true},       {"", false},        {"/a", false}, {"\\a", false},
                 {"C:x", false},    {"a//b", false},    {"a/", false}, {"./a", false},
                 {"a/..", false},   {"a/../b", false}};
    for (const auto& c : cases)
        EXPECT_EQ(FileTransfer::is_safe_relative_path(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace libvell
