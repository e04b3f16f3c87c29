// vell-test-labels: unit
#include "p2p/base/wire_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace libvell {
namespace {

TEST(WireReader, ReadsFieldsInOrderBigEndian) {
    const std::vector<uint8_t> in{7, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0,   0,   0,
                                  0, 0,    0,    0x01, 0x00, 0,    2,    'h', 'i', 0xee};
    WireReader r(in);
    uint8_t a;
    uint16_t b;
    uint32_t c;
    uint64_t d;
    std::string s;
    ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d) && r.text(s));
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 0x0102);
    EXPECT_EQ(c, 0x01020304u);
    EXPECT_EQ(d, 0x100u);
    EXPECT_EQ(s, "hi");
    EXPECT_EQ(r.left(), 1u);
    EXPECT_EQ(r.rest()[0], 0xee);
}

// A field cut short by the end of the message is refused and takes nothing, so what follows it
// in the message is still there to read; a text whose length is there but whose bytes are not
// gives its length back too.
TEST(WireReader, AFieldPastTheEndTakesNothing) {
    const std::vector<uint8_t> in{0, 5, 'a', 'b', 'c'};
    struct Case {
        const char* field;
        bool (*read)(WireReader&);
    };
    const Case cases[] = {
        {"text",
         [](WireReader& r) {
             std::string s;
             return r.text(s);
         }},
        {"text in place",
         [](WireReader& r) {
             std::string_view s;
             return r.text(s);
         }},
        {"u64",
         [](WireReader& r) {
             uint64_t v;
             return r.u64(v);
         }},
        {"bytes",
         [](WireReader& r) {
             ByteView v;
             return r.bytes(6, v);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        WireReader r(in);
        EXPECT_FALSE(c.read(r));
        EXPECT_EQ(r.left(), in.size());
        uint16_t n;
        ASSERT_TRUE(r.u16(n));
        EXPECT_EQ(n, 5);
    }
}

}  // namespace
}  // namespace libvell
