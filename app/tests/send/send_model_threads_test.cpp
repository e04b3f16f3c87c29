// vell-test-labels: threaded
// The send model with its default background runner: staging, with the digests taken as the
// files are written, on a thread of its own, its result handed back through the scheduler.
#include "app/send/send_model.h"

#include "app/tests/send/send_threads_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

class SendModelThreads : public testing::SendThreadsFixture {};

TEST_F(SendModelThreads, StagingAndDigestsComeBackToTheMainThread) {
    {
        SendModel model(library, keys.provider, node, browser, main, settings, options());
        const std::string phone(64, 'a');
        node.connectPeer(phone);
        // A first attempt cancelled while its threads run, then one that goes through.
        model.present(library.items(), SendModelContext::manual);
        model.choose({"10.0.0.7", 9, phone, "Phone", DeviceKind::iphone, false, false});
        model.cancel();
        model.present(library.items(), SendModelContext::manual);
        model.choose({"10.0.0.7", 9, phone, "Phone", DeviceKind::iphone, false, false});
        ASSERT_TRUE(
            runPendingUntil([&] { return model.phase().kind == SendPhase::Kind::awaitingAccept; }));
        ASSERT_EQ(node.manifests.size(), 1u);
        ASSERT_TRUE(node.manifests[0].hashes);
        EXPECT_EQ(node.manifests[0].hashes->size(), 2u);
        model.transferFinished(node.offers[0].id, phone, true);
        EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent)));
        // The cancelled attempt's late staging leaves nothing behind.
        EXPECT_TRUE(runPendingUntil(
            [&] { return fs::is_empty(fs::path(dir.path()) / "data" / "outbox"); }));
    }
    main.runPending();
}

}  // namespace
}  // namespace bv
