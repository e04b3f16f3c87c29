// vell-test-labels: threaded
// What a send shows when its receiver stops part-way: the send model over the real library,
// sending two recordings on loopback to a receiver node (the file-drop test companion) that
// takes some of the data and then stops at a chunk: its writer is held there, so it takes
// nothing more; the library has long handed every byte to the network by then. The rows, the
// progress figure and the words must follow what the receiver took (it tells the sender, also
// short of its acknowledgement step): after a Cancel, and after the receiver closes the
// connection (a relay between the two ends closes both of its sides, as a receiver that goes
// away).
#include "app/send/send_model.h"
#include "app/send/send_texts.h"
#include "app/tests/send/loopback_relay.h"
#include "app/tests/send/send_fixture.h"
#include "filedrop/tests/companion_node.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "filedrop/wire_contract.h"
#include "platform/text/date_text.h"

#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

// Two recordings of 100 KB and 250 KB. Each is more than one chunk and less than one
// acknowledgement step of the library: what the receiver takes of a file short of its end, it
// tells only in its own time.
class SendStoppedReceiver : public ::testing::Test, public testing::SendFixture {
  public:
    void SetUp() override {
        fs::create_directories(folder);
        testing::writeFile(folder / "combined-call-a.m4a", testing::randomAudio(100'000, 1));
        testing::writeFile(folder / "combined-call-b.m4a", testing::randomAudio(250'000, 2));
        library.refresh();
        library.rename(folder / "combined-call-a.m4a", "Alpha");
        library.rename(folder / "combined-call-b.m4a", "Beta");
        ASSERT_EQ(library.items().size(), 2u);
        receiver.acceptFolders();
    }
    void TearDown() override { fileDrop->stop(); }

    // Sends both recordings to `port` (the receiver's, or a relay's) and waits until the
    // receiver holds at its first chunk past `wholeFiles` of them (in the offer's order), and
    // the sender shows what it took: those files and that chunk. Returns that figure.
    uint64_t sendUntilTheReceiverStops(uint16_t port, size_t wholeFiles = 1) {
        model.present(library.items(), SendModelContext::manual);
        EXPECT_EQ(model.startError(), std::nullopt);
        model.setManualAddress("127.0.0.1:" + std::to_string(port));
        model.connectToAddress();
        // Staged before anything is offered: the batch gives the order the files go in.
        EXPECT_TRUE(pumpUntil([&] { return model.batch().has_value(); }));
        if (!model.batch()) return 0;
        uint64_t whole = 0;
        for (size_t i = 0; i < wholeFiles; ++i) whole += model.batch()->files.at(i).size;
        receiver.holdFirstChunk(whole);
        EXPECT_TRUE(
            pumpUntil([&] { return receiver.waitFor([](auto& c) { return c.holding(); }, 0ms); }));
        const uint64_t taken = whole + kChunk;
        EXPECT_TRUE(pumpUntil([&] { return model.bytesSent() == taken; }))
            << model.bytesSent() << " confirmed";
        return taken;
    }
    static constexpr uint64_t kChunk = 65536;  // the library's, less than either file
    std::vector<std::string> rowTexts() const {
        std::vector<std::string> texts;
        const bool failed = model.phase().kind == SendPhase::Kind::finished;
        const auto states = model.fileStates();
        for (size_t i = 0; i < states.size(); ++i) {
            switch (states[i].kind) {
                case FileState::Kind::done:
                    texts.push_back("done");
                    break;
                case FileState::Kind::waiting:
                    texts.push_back(failed ? "not sent" : "waiting");
                    break;
                case FileState::Kind::active:
                    texts.push_back(failed ? "stopped" : "active");
                    break;
            }
        }
        return texts;
    }
    OutcomeTexts words() const {
        return sendOutcomeTexts(model.phase().outcome, model.targetName(), "device", 350'000,
                                static_cast<int64_t>(library.unsentItems().size()));
    }

    filedrop::testing::Companion receiver{dir.file("receiver")};
    std::shared_ptr<filedrop::FileDropNode> fileDrop = filedrop::FileDropNode::create(main);
    FileDropSendNode node{fileDrop};
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser{filedrop::WireContract::serviceType,
                                     filedrop::WireContract::domain, dnsSd, main};
    SendModel model{library, keys.provider, node, browser, main, settings, options()};
};

TEST_F(SendStoppedReceiver, StalledThenCancelledShowsOnlyWhatTheReceiverTook) {
    const uint64_t taken = sendUntilTheReceiverStops(receiver.port());
    ASSERT_GT(taken, kChunk);
    // Stalled: every byte has gone to the network, the receiver took the first file and a
    // chunk of the second.
    EXPECT_EQ(model.phase().kind, SendPhase::Kind::sending);
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"done", "active"}));
    EXPECT_EQ(model.bytesSent(), taken);

    model.cancel();
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == SendPhase::Kind::finished; }));
    EXPECT_EQ(model.phase(),
              SendPhase::finished(SendOutcome::of(SendOutcome::Kind::cancelledHere)));
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"done", "stopped"}));
    EXPECT_EQ(model.bytesSent(), taken);
    EXPECT_EQ(words(), (OutcomeTexts{"Cancelled", "The recordings are still waiting."}));
    for (const RecordingItem& item : library.items())
        EXPECT_EQ(item.status, DeliveryStatus::waiting) << item.title;
}

// The receiver takes the first chunk of the first file and stops, and then goes: the stall and
// the words name that chunk, not "Zero KB".
TEST_F(SendStoppedReceiver, AReceiverThatClosesIsToldFromOneThatWentQuiet) {
    testing::LoopbackRelay relay(receiver.port());
    const uint64_t taken = sendUntilTheReceiverStops(relay.port(), 0);
    ASSERT_EQ(taken, kChunk);
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"active", "waiting"}));

    relay.close();
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == SendPhase::Kind::finished; }));
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::closedAfter(taken)));
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"stopped", "not sent"}));
    const std::string name = "127.0.0.1:" + std::to_string(relay.port());
    EXPECT_EQ(words(), (OutcomeTexts{name + " closed the connection",
                                     "The transfer stopped after " +
                                         platform::byteCountText(int64_t(kChunk)) + " of " +
                                         platform::byteCountText(350'000) +
                                         ". The recordings are still waiting, so you can send "
                                         "them again."}));
    for (const RecordingItem& item : library.items())
        EXPECT_EQ(item.status, DeliveryStatus::waiting) << item.title;
}

}  // namespace
}  // namespace bv
