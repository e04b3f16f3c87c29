// vell-test-labels: threaded nosan
// nosan: the silent listener costs the node's whole 15 s handshake wait, too long to pay in
// every build; the node's threads are checked under the sanitizers by its own suites.
// Connection codes for real loopback ports, dialled by the real node: a port where nothing
// listens, and a listener that takes the connection and never says anything. The window says
// which, and says it when the node knows, not after a wait of its own.
#include "app/send/send_model.h"

#include "app/send/send_texts.h"
#include "app/tests/send/send_fixture.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "test_support/gtest/not_a_peer.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

// The connection code of 127.0.0.1:port: six bytes and their sum's two low bits, in ten
// symbols of five bits.
std::string codeFor(uint16_t port) {
    const uint32_t bytes[6] = {127, 0, 0, 1, uint32_t{port} >> 8, uint32_t{port} & 0xFFu};
    uint64_t v = 0;
    uint32_t sum = 0;
    for (uint32_t b : bytes) {
        v = (v << 8) | b;
        sum += b;
    }
    v = (v << 2) | (sum % 4);
    std::string code(10, '0');
    for (int i = 9; i >= 0; --i, v >>= 5)
        code[static_cast<size_t>(i)] = connectionCodeAlphabet[v & 31];
    return code;
}

class SendDialOutcomes : public ::testing::Test, public testing::SendFixture {};

TEST_F(SendDialOutcomes, ACodeSaysWhetherAnythingAcceptedTheConnection) {
    fs::create_directories(folder);
    testing::writeFile(folder / "combined-call-1.m4a", "audio");
    library.refresh();
    ASSERT_FALSE(settings.setString(kDeviceNameKey, "Studio"));
    auto fileDrop = filedrop::FileDropNode::create(main);
    FileDropSendNode node(fileDrop);
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser("_zelphor._tcp", "local.", dnsSd, main);
    SendModel model(library, keys.provider, node, browser, main, settings, options());
    // Past the model's own wait.
    auto pumpUntilTold = [&](auto done) { return pumpUntil(done, kDialWait + 20s); };

    model.present(library.items(), SendModelContext::manual);
    ASSERT_EQ(model.startError(), std::nullopt);
    const struct {
        bool listens;
        DialEnd end;
        std::chrono::milliseconds atLeast, below;
    } cases[] = {
        {false, DialEnd::nothingAccepted, 0ms, 10s},
        // The node's handshake wait is 15 s; the model's own is longer, so the node says first.
        {true, DialEnd::silent, 14s, kDialWait},
    };
    for (const auto& c : cases) {
        test_support::NotAPeer target(c.listens ? test_support::NotAPeer::Mode::silent
                                                : test_support::NotAPeer::Mode::refuse);
        model.setManualCode(codeFor(target.port));
        const auto started = std::chrono::steady_clock::now();
        model.connectWithCode();
        ASSERT_TRUE(pumpUntilTold([&] { return model.manualError().has_value(); })) << c.listens;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        const SendTarget code{
            "127.0.0.1",         target.port, {},  hostPortText("127.0.0.1", target.port),
            DeviceKind::unknown, true,        true};
        EXPECT_EQ(model.manualError(), manualDialErrorText(code, c.end)) << c.listens;
        EXPECT_EQ(model.phase().kind, SendPhase::Kind::discovering);
        EXPECT_GE(took, c.atLeast) << c.listens;
        EXPECT_LT(took, c.below) << c.listens;
    }
    fileDrop->stop();
}

}  // namespace
}  // namespace bv
