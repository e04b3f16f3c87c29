// vell-test-labels: unit
#include "p2p/link/message_router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "p2p/base/logger.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using libvell::testing::LogCapture;

// The router never looks inside a Peer; a stand-in address is enough to see it passed along.
alignas(64) const unsigned char kPeerStorage[64] = {};
// Every call gives the same address, so a handler can check by identity that it received the peer
// that was dispatched.
const Peer& some_peer() {
    return *reinterpret_cast<const Peer*>(kPeerStorage);
}

// A frame carries only this number, not the channel's name, so both ends must derive the same
// value. A changed result would send messages to another handler or to none.
TEST(MessageRouter, ChannelIds) {
    EXPECT_EQ(7385, MessageRouter::channel_id(""));
    EXPECT_EQ(52512, MessageRouter::channel_id("a"));
    EXPECT_EQ(23520, MessageRouter::channel_id("chat"));
    // These two names share one id; the collision test below depends on it.
    EXPECT_EQ(14346, MessageRouter::channel_id("gh"));
    EXPECT_EQ(14346, MessageRouter::channel_id("ne"));
}

// Handlers are kept by id, so a name with the same id displaces the earlier one just as a repeated
// name does. Only the first case is logged.
TEST(MessageRouter, CollisionWarnsAndTheLaterRegistrationWins) {
    LogCapture log;
    MessageRouter router;
    int gh = 0, ne = 0;
    router.on_channel("gh", [&](const Peer&, ByteView) { ++gh; });
    // The same name again is a plain replacement and must not warn.
    router.on_channel("gh", [&](const Peer&, ByteView) { ++gh; });
    EXPECT_EQ(std::string::npos, log.text().find("collision"));
    router.on_channel("ne", [&](const Peer&, ByteView) { ++ne; });
    EXPECT_NE(std::string::npos,
              log.text().find("Channel id collision: 'ne' and 'gh' both hash to 14346"))
        << log.text();
    // Dispatch sees only the number 14346, so both frames look alike and both reach the handler of
    // "ne". The result is true even for the channel whose handler was displaced.
    EXPECT_TRUE(router.dispatch(some_peer(), Frame{1, 0, MessageRouter::channel_id("gh"), {}}));
    EXPECT_TRUE(router.dispatch(some_peer(), Frame{1, 0, MessageRouter::channel_id("ne"), {}}));
    EXPECT_EQ(0, gh);
    EXPECT_EQ(2, ne);
}

// Type 1 frames are looked up by channel id and the others here by their type. The result tells
// whether a handler was found, so the caller can notice a frame nobody took.
TEST(MessageRouter, DispatchByTypeAndChannel) {
    MessageRouter router;
    const uint8_t bytes[] = {4, 5};
    int pings = 0, chats = 0;
    router.on_type(MessageType::Ping, [&](const Peer& from, ByteView payload) {
        // Compares addresses: the handler must get the very peer passed to dispatch.
        EXPECT_EQ(&some_peer(), &from);
        EXPECT_EQ(2u, payload.size);
        ++pings;
    });
    router.on_channel("chat", [&](const Peer&, ByteView) { ++chats; });

    EXPECT_TRUE(
        router.dispatch(some_peer(), Frame{5, 0xff, 0, ByteView(bytes, 2)}));  // flags ignored
    EXPECT_EQ(1, pings);
    EXPECT_FALSE(router.dispatch(some_peer(), Frame{1, 0, 999, {}}));  // unregistered channel
    EXPECT_FALSE(router.dispatch(some_peer(), Frame{7, 0, 0, {}}));    // no type handler
    // 23520 is the id of "chat", as pinned above.
    EXPECT_TRUE(router.dispatch(some_peer(), Frame{1, 0, 23520, {}}));
    EXPECT_EQ(1, chats);
    // Registering an empty handler therefore removes the old one, and dispatch reports false
    // instead of calling an empty function.
    router.on_type(MessageType::Ping, {});  // an empty handler counts as absent
    EXPECT_FALSE(router.dispatch(some_peer(), Frame{5, 0, 0, {}}));
}

}  // namespace
}  // namespace libvell
