// vell-test-labels: unit
#include "p2p/link/framer.h"

#include <gtest/gtest.h>

#include <vector>

namespace libvell {
namespace {

using framer::TakeStatus;

// The length need not match any real body, so a case can announce more bytes than it then
// supplies.
std::vector<uint8_t> header_for(uint32_t length) {
    std::vector<uint8_t> h(4);
    framer::encode_block_header(h.data(), length);
    return h;
}

TEST(Framer, TakeBlockBoundaries) {
    struct Case {
        uint32_t announced;
        size_t present_body;
        TakeStatus status;
        // The size of the whole block with its 4-byte header, not the bytes still missing: 100
        // announced with 10 present gives 104. A refused length gives 0.
        size_t needed;
    };
    // 67108864 (64 MiB) is the largest body accepted and asks for 67108864 + 4 bytes. One more is
    // refused from the header alone, before any body arrives. An announced 0 is a complete block
    // made of its header.
    const Case cases[] = {
        {100, 10, TakeStatus::NeedMore, 104},          {0, 0, TakeStatus::Ok, 4},
        {67108864, 0, TakeStatus::NeedMore, 67108868}, {67108865, 0, TakeStatus::TooLarge, 0},
        {0xffffffff, 0, TakeStatus::TooLarge, 0},      {5, 5, TakeStatus::Ok, 9},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = header_for(c.announced);
        // Growing the buffer keeps the header and fills only the added bytes with 0xab.
        buf.resize(4 + c.present_body, 0xab);
        framer::TakeResult r = framer::try_take_block(buf.data(), buf.size());
        EXPECT_EQ(c.status, r.status) << c.announced;
        EXPECT_EQ(c.needed, r.needed) << c.announced;
        if (r.status == TakeStatus::Ok) {
            // On success the header counts as consumed, and the body is a view into the caller's
            // buffer at offset 4, not a copy, so it is good only while that buffer is.
            EXPECT_EQ(4 + c.announced, r.consumed);
            EXPECT_EQ(c.announced, r.body.size);
            EXPECT_EQ(buf.data() + 4, r.body.data);
        } else {
            EXPECT_EQ(0u, r.consumed);
        }
    }
    // Three bytes cannot hold the length, so the total is still unknown: NeedMore then comes with
    // 0, which must not be read as a size already reached.
    uint8_t three[3] = {0, 0, 0};
    framer::TakeResult r = framer::try_take_block(three, 3);
    EXPECT_EQ(TakeStatus::NeedMore, r.status);
    EXPECT_EQ(0u, r.needed);
}

TEST(Framer, BlocksBackToBack) {
    std::vector<uint8_t> stream;
    const std::vector<uint8_t> first = {1, 2, 3}, second = {9};
    framer::encode_block(stream, ByteView(first));
    framer::encode_block(stream, ByteView(second));
    // Lengths are written with the high byte first, and each call appends: 4 + 3 bytes, then 4 +
    // 1.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 1, 9}), stream);
    framer::TakeResult a = framer::try_take_block(stream.data(), stream.size());
    ASSERT_EQ(TakeStatus::Ok, a.status);
    EXPECT_EQ(first, std::vector<uint8_t>(a.body.begin(), a.body.end()));
    // The first block consumed 7 of the 12 bytes, so the second is parsed from the remaining 5.
    framer::TakeResult b =
        framer::try_take_block(stream.data() + a.consumed, stream.size() - a.consumed);
    ASSERT_EQ(TakeStatus::Ok, b.status);
    EXPECT_EQ(second, std::vector<uint8_t>(b.body.begin(), b.body.end()));
}

TEST(Framer, MessageEncodeAndParse) {
    ChunkBuffer out = {0xee};  // appends after what is there
    const std::vector<uint8_t> payload = {7, 8};
    framer::encode_message(out, FrameHeader{1, 0, 0x1234}, ByteView(payload));
    EXPECT_EQ((ChunkBuffer{0xee, 1, 0, 0x12, 0x34, 7, 8}), out);

    // The view skips the 0xee, so the message's own 4-byte header ends at offset 5 of the buffer,
    // where the payload view must point.
    auto frame = framer::parse_message(ByteView(out.data() + 1, out.size() - 1));
    ASSERT_TRUE(frame);
    EXPECT_EQ(1, frame->type);
    EXPECT_EQ(0x1234, frame->channel);
    EXPECT_EQ(2u, frame->payload.size);
    EXPECT_EQ(out.data() + 5, frame->payload.data);

    // Four bytes are a whole message with an empty payload; three cannot hold the header.
    auto empty = framer::parse_message(ByteView(out.data() + 1, 4));
    ASSERT_TRUE(empty);
    EXPECT_EQ(0u, empty->payload.size);
    EXPECT_FALSE(framer::parse_message(ByteView(out.data() + 1, 3)));
}

}  // namespace
}  // namespace libvell
