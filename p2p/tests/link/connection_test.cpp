// vell-test-labels: unit
#include "p2p/link/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p2p/link/noise.h"
#include "p2p/link/noise_keypair.h"
#include "p2p/link/noise_security.h"
#include "p2p/link/reactor.h"

namespace libvell {
namespace {

Identity fresh_identity() {
    Identity id;
    EXPECT_TRUE(noise_generate_keypair(id.keypair));
    id.id = PeerId::from_public_key(id.keypair.public_key, 32);
    return id;
}

// The two ends of a Noise session, from a handshake run in memory.
struct SessionPair {
    std::unique_ptr<Session> sender, receiver;
};

SessionPair noise_sessions() {
    NoiseSecurity a(fresh_identity(), "zelphor/1.0"), b(fresh_identity(), "zelphor/1.0");
    std::unique_ptr<Handshaker> ends[2] = {a.create(ConnRole::Outbound),
                                           b.create(ConnRole::Inbound)};
    SessionPair pair;
    std::vector<uint8_t> message;
    EXPECT_TRUE(ends[0]->start(message));
    for (int turn = 1; !message.empty() && turn < 8; ++turn) {
        std::vector<uint8_t> out;
        HandshakeResult r = ends[turn % 2]->step(ByteView(message), out);
        EXPECT_NE(r.status, HandshakeStatus::Failed);
        if (r.status == HandshakeStatus::Done)
            (turn % 2 == 0 ? pair.sender : pair.receiver) = std::move(r.session);
        message = std::move(out);
    }
    EXPECT_TRUE(pair.sender && pair.receiver);
    return pair;
}

// A byte stream handed out in reads no larger than the next of `cuts` (cycled).
class ScriptedLink : public Link {
  public:
    std::vector<uint8_t> stream;
    std::vector<size_t> cuts{size_t(1) << 30};
    size_t pos = 0;
    bool ended = false;

    TransportKind kind() const override { return TransportKind::Tcp; }
    IoResult read(ByteSpan into) override {
        if (pos == stream.size()) return {0, ended ? IoStatus::EndOfStream : IoStatus::WouldBlock};
        const size_t n = std::min({into.size, cuts[turn_++ % cuts.size()], stream.size() - pos});
        std::memcpy(into.data, stream.data() + pos, n);
        pos += n;
        return {n, IoStatus::Ok};
    }
    // Stops at a cut like a socket's vectored read: across both spans.
    bool reads_two() const override { return true; }
    IoResult read_two(ByteSpan first, ByteSpan second) override {
        const IoResult r = read(first);
        if (r.status != IoStatus::Ok || r.bytes < first.size) return r;
        const size_t room = cuts[(turn_ - 1) % cuts.size()] - r.bytes;
        const size_t n = std::min({second.size, room, stream.size() - pos});
        std::memcpy(second.data, stream.data() + pos, n);
        pos += n;
        return {r.bytes + n, IoStatus::Ok};
    }
    IoResult write(const ByteView* views, size_t count) override {
        size_t n = 0;
        for (size_t i = 0; i < count; ++i) n += views[i].size;
        return {n, IoStatus::Ok};
    }
    bool connect_completed() override { return true; }
    void want_write(bool) override {}
    std::optional<Address> remote_endpoint() const override { return std::nullopt; }
    int fd() const override { return -1; }
    void set_conn_id(uint64_t) override {}
    CloseReason close_reason() const override { return CloseReason::PeerReset; }
    void close(CloseReason) override {}

  private:
    size_t turn_ = 0;
};

// Records every frame. With `keep`, it takes each block offered, leaving the next of
// `replacements` (cycled) in its place, and holds the payload where it lies.
class Keeper : public ConnectionDelegate {
  public:
    struct Got {
        std::string payload;  // copied on arrival
        bool offered = false;
        bool inside = false;  // the payload lies in the block offered
        std::vector<uint8_t> kept;
        ByteView kept_payload;
    };
    bool keep = true;
    size_t keep_from = 0;  // frames before this one are not kept
    std::vector<std::vector<uint8_t>> replacements;
    std::vector<Got> got;

    bool admit_inbound() override { return true; }
    void on_established(Connection&) override {}
    void on_frame(Connection&, const Frame& f) override {
        Got g;
        g.payload.assign(reinterpret_cast<const char*>(f.payload.data), f.payload.size);
        g.offered = f.block != nullptr;
        if (f.block) {
            const uint8_t* begin = f.block->data();
            g.inside = f.payload.data >= begin &&
                       f.payload.data + f.payload.size <= begin + f.block->size();
            if (keep && got.size() >= keep_from) {
                g.kept = std::move(*f.block);
                *f.block = replacements[taken_++ % replacements.size()];
                g.kept_payload = f.payload;
            }
        }
        got.push_back(std::move(g));
    }
    void on_closed(Connection&, CloseReason) override {}
    void on_writable_changed(Connection&, bool) override {}
    void on_dial_aborted(uint8_t, uint64_t, const std::string&, uint16_t) override {}

  private:
    size_t taken_ = 0;
};

std::string pattern(size_t n, size_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// Large blocks are read into a buffer of their own that the handler may keep, so a kept payload
// is never copied and never overwritten by what is read after it. Whatever the reads' sizes,
// every message arrives whole and in order, the buffer is offered for blocks past one read and
// up to about a megabyte, and a handler may leave any buffer in its place (none, a small one, a
// large one). A block cut off by the end of the stream is not delivered.
TEST(Connection, LargeBlocksAreReadIntoABufferTheHandlerMayKeep) {
    struct Message {
        size_t size;
        bool offered;
    };
    // Blocks add 24 bytes: length, message header and the seal's tag.
    const std::vector<Message> messages = {
        {10, false},
        {20000, true},
        {65536 + 21, true},
        {7, false},
        {300000, true},
        {16300, false},
        {16372, true},
        {3, false},
        {1048576 + 4072, true},
        {1048576 + 4073, false},
        {40000, true},
        {0, false},
        {65536 + 21, true},
        {34000, true},
    };
    const std::vector<std::vector<size_t>> cut_patterns = {
        {size_t(1) << 30}, {1, 2, 3}, {3, 5, 4096}, {16383, 70000}, {9000}, {16384 + 100}};
    for (const bool keep : {true, false}) {
        for (const auto& cuts : cut_patterns) {
            SCOPED_TRACE(std::string(keep ? "keeping" : "not keeping") + ", first cut " +
                         std::to_string(cuts[0]));
            SessionPair sessions = noise_sessions();
            NoiseSecurity provider(fresh_identity(), "zelphor/1.0");
            Keeper keeper;
            keeper.keep = keep;
            keeper.replacements = {{}, std::vector<uint8_t>(100), std::vector<uint8_t>(2 << 20)};
            Reactor reactor(0, keeper, provider);
            auto owned = std::make_unique<ScriptedLink>();
            ScriptedLink& link = *owned;
            link.cuts = cuts;
            for (size_t i = 0; i < messages.size(); ++i) {
                const std::string text = pattern(messages[i].size, i);
                std::vector<uint8_t> block;
                framer::build_block(block, FrameHeader{5, 0, 0}, ByteView(std::string_view(text)),
                                    sessions.sender->overhead());
                ASSERT_TRUE(sessions.sender->seal_in_place(block, 4));
                framer::encode_block_header(block.data(), static_cast<uint32_t>(block.size() - 4));
                link.stream.insert(link.stream.end(), block.begin(), block.end());
            }
            // The start of one more large block, cut off by the end of the stream.
            const uint8_t cut_off[] = {0, 1, 0, 0, 9, 9, 9, 9, 9};
            link.stream.insert(link.stream.end(), cut_off, cut_off + sizeof cut_off);

            Connection conn(1, std::move(owned), ConnRole::Inbound, reactor, keeper);
            conn.state = ConnState::Established;
            conn.session = std::move(sessions.receiver);
            for (size_t calls = 0; link.pos < link.stream.size() && calls < 10000000; ++calls)
                ASSERT_TRUE(conn.on_readable());
            EXPECT_TRUE(conn.on_readable());  // nothing more for now
            link.ended = true;
            EXPECT_FALSE(conn.on_readable());
            EXPECT_EQ(conn.close_reason, CloseReason::PeerClosed);

            ASSERT_EQ(keeper.got.size(), messages.size());
            for (size_t i = 0; i < messages.size(); ++i) {
                const Keeper::Got& g = keeper.got[i];
                SCOPED_TRACE("message " + std::to_string(i));
                const std::string text = pattern(messages[i].size, i);
                EXPECT_TRUE(g.payload == text);
                // A handler that keeps is offered every large block; one that does not, the
                // first, then only now and then again.
                if (keep || i == 1)
                    EXPECT_EQ(g.offered, messages[i].offered);
                else if (!messages[i].offered)
                    EXPECT_FALSE(g.offered);
                EXPECT_EQ(g.inside, g.offered);
                if (!g.kept.empty()) {
                    // Still whole, where it was, once everything after it was read.
                    EXPECT_TRUE(g.kept_payload.data >= g.kept.data());
                    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(g.kept_payload.data),
                                            g.kept_payload.size) == text);
                }
            }
        }
    }
}

// A handler that did not keep a block is offered one again later, and keeps it where it lies.
TEST(Connection, AHandlerThatDidNotKeepABlockIsOfferedOneAgain) {
    SessionPair sessions = noise_sessions();
    NoiseSecurity provider(fresh_identity(), "zelphor/1.0");
    Keeper keeper;
    keeper.keep_from = 1;
    keeper.replacements = {std::vector<uint8_t>(65536)};
    Reactor reactor(0, keeper, provider);
    auto owned = std::make_unique<ScriptedLink>();
    ScriptedLink& link = *owned;
    link.cuts = {9000};
    const size_t count = 200;
    for (size_t i = 0; i < count; ++i) {
        const std::string text = pattern(20000, i);
        std::vector<uint8_t> block;
        framer::build_block(block, FrameHeader{5, 0, 0}, ByteView(std::string_view(text)),
                            sessions.sender->overhead());
        ASSERT_TRUE(sessions.sender->seal_in_place(block, 4));
        framer::encode_block_header(block.data(), static_cast<uint32_t>(block.size() - 4));
        link.stream.insert(link.stream.end(), block.begin(), block.end());
    }
    Connection conn(1, std::move(owned), ConnRole::Inbound, reactor, keeper);
    conn.state = ConnState::Established;
    conn.session = std::move(sessions.receiver);
    while (link.pos < link.stream.size()) ASSERT_TRUE(conn.on_readable());
    ASSERT_EQ(keeper.got.size(), count);
    EXPECT_TRUE(keeper.got[0].offered);
    EXPECT_FALSE(keeper.got[1].offered);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        const Keeper::Got& g = keeper.got[i];
        EXPECT_TRUE(g.payload == pattern(20000, i)) << i;
        if (g.kept.empty()) continue;
        ++kept;
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(g.kept_payload.data),
                                g.kept_payload.size) == g.payload)
            << i;
    }
    // Kept from the first offer after the refusal on.
    EXPECT_GT(kept, count / 2);
}

}  // namespace
}  // namespace libvell
