// vell-test-labels: threaded
// What the windows say of a send to a real receiver on loopback (the file-drop test companion),
// read as the windows read it: the main window's footer (SendModelPort) and the send window's
// progress rows (SendModelSheet). A cancelled send is told as cancelled, not failed; a transfer
// whose bytes stop moving shows that it waits, not its last rate; and a receiver that took data
// without ever confirming any, then went, is not said to have stopped after "Zero KB".
#include "app/ports/send_model_port.h"
#include "app/ports/send_sheet_model.h"
#include "app/send/send_model.h"
#include "app/send/send_texts.h"
#include "app/tests/send/loopback_relay.h"
#include "app/tests/send/send_fixture.h"
#include "filedrop/tests/companion_node.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "filedrop/wire_contract.h"
#include "platform/text/date_text.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

// Two recordings of 100 KB and 250 KB, sent to the receiver by its address.
class SendOutcomeWords : public ::testing::Test, public testing::SendFixture {
  public:
    void SetUp() override {
        fs::create_directories(folder);
        testing::writeFile(folder / "combined-call-a.m4a", testing::randomAudio(100'000, 1));
        testing::writeFile(folder / "combined-call-b.m4a", testing::randomAudio(250'000, 2));
        library.refresh();
        ASSERT_EQ(library.items().size(), 2u);
        receiver.acceptFolders();
    }
    void TearDown() override { fileDrop->stop(); }

    void sendTo(uint16_t port, std::optional<std::vector<RecordingItem>> items = std::nullopt) {
        model.present(items.value_or(library.items()), SendModelContext::manual);
        ASSERT_EQ(model.startError(), std::nullopt);
        model.setManualAddress("127.0.0.1:" + std::to_string(port));
        model.connectToAddress();
    }
    // The right-hand text of the file row under way, as the send window shows it.
    std::optional<std::string> activeRowText() const {
        const auto states = sheet.fileStates();
        const auto sizes = model.batch() ? model.batch()->fileSizes() : std::vector<uint64_t>{};
        for (size_t i = 0; i < states.size() && i < sizes.size(); ++i)
            if (states[i].kind == FileState::Kind::active)
                return sendingSpeedText(sheet).value_or(
                    platform::byteCountText(static_cast<int64_t>(sizes[i])));
        return std::nullopt;
    }

    filedrop::testing::Companion receiver{dir.file("receiver")};
    std::shared_ptr<filedrop::FileDropNode> fileDrop = filedrop::FileDropNode::create(main);
    FileDropSendNode node{fileDrop};
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser{filedrop::WireContract::serviceType,
                                     filedrop::WireContract::domain, dnsSd, main};
    SendModel model{library, keys.provider, node, browser, main, settings, options()};
    SendModelPort footer{model, library};
    SendModelSheet sheet{model};
};

// The receiver takes a chunk and holds there: nothing moves, and the row under way shows that it
// waits instead of its last rate. Cancelled then, and again after Try again before anything is
// offered: the footer says cancelled each time, with what still waits.
TEST_F(SendOutcomeWords, AStalledSendWaitsAndACancelledOneIsToldAsCancelled) {
    receiver.holdFirstChunk();
    sendTo(receiver.port());
    ASSERT_TRUE(pumpUntil([&] { return model.bytesSent() > 0; }));
    ASSERT_TRUE(activeRowText().has_value());
    EXPECT_TRUE(pumpUntil([&] { return activeRowText() == "Waiting"; }))
        << activeRowText().value_or("no row under way");

    model.cancel();
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == SendPhase::Kind::finished; }));
    ASSERT_EQ(model.phase(),
              SendPhase::finished(SendOutcome::of(SendOutcome::Kind::cancelledHere)));
    EXPECT_EQ(footer.statusLine(), "Cancelled \u00B7 2 recordings still waiting");
    receiver.release();

    model.tryAgain();
    model.cancel();
    ASSERT_EQ(model.phase(),
              SendPhase::finished(SendOutcome::of(SendOutcome::Kind::cancelledHere)));
    EXPECT_EQ(footer.statusLine(), "Cancelled \u00B7 2 recordings still waiting");
}

// A send of one recording of the two, cancelled: the footer counts the send's own recording,
// not every recording of the library still waiting.
TEST_F(SendOutcomeWords, ACancelledSendCountsItsOwnRecordings) {
    sendTo(receiver.port(), std::vector<RecordingItem>{library.items().front()});
    // Cancelled while the offer waits for the receiver's answer.
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == SendPhase::Kind::awaitingAccept; }));
    model.cancel();
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == SendPhase::Kind::finished; }));
    ASSERT_EQ(model.phase().outcome.kind, SendOutcome::Kind::cancelledHere);
    ASSERT_EQ(library.unsentItems().size(), 2u);
    EXPECT_EQ(footer.statusLine(), "Cancelled \u00B7 1 recording still waiting");
}

// The receiver's answers stop once the data flows: it takes bytes and confirms none. When it
// goes, the words say that it confirmed nothing of the whole, not that it stopped after zero.
TEST_F(SendOutcomeWords, AReceiverThatNeverConfirmedIsNotToldAsZero) {
    // Past the handshake, the manifest and the offer's answer: only file data is that long.
    testing::LoopbackRelay relay(receiver.port(), 32 * 1024);
    sendTo(relay.port());
    ASSERT_TRUE(pumpUntil([&] { return relay.muted(); }));
    ASSERT_EQ(model.phase().kind, SendPhase::Kind::sending);
    ASSERT_EQ(model.bytesSent(), 0u);

    relay.close();
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == SendPhase::Kind::finished; }, 30s));
    ASSERT_EQ(model.phase().outcome.kind, SendOutcome::Kind::stopped);
    const std::string name = "127.0.0.1:" + std::to_string(relay.port());
    const OutcomeTexts words =
        sendOutcomeTexts(model.phase().outcome, model.targetName(), "device", 350'000, 2);
    EXPECT_EQ(words.message, "The transfer stopped before " + name +
                                 " confirmed receiving any of the " +
                                 platform::byteCountText(350'000) +
                                 ". The recordings are still waiting, so you can send them again.");
    EXPECT_EQ(footer.statusLine(), sendFailedStatusText(2));
}

}  // namespace
}  // namespace bv
