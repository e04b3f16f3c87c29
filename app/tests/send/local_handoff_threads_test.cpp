// vell-test-labels: threaded
// The hand-off with the model's default background runner: the batch is written on a thread of
// its own and its result handed back through the scheduler; a cancelled write leaves nothing.
#include "app/send/local_handoffs.h"
#include "app/send/send_model.h"

#include "app/tests/send/send_threads_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

class LocalHandoffThreads : public testing::SendThreadsFixture {};

TEST_F(LocalHandoffThreads, TheWriterComesBackToTheMainThread) {
    const fs::path inbox = fs::path(dir.path()) / "group" / "Inbox";
    SendModel::Options options = this->options();
    LocalBrindlecast::Environment environment;
    environment.container = [&]() -> std::optional<fs::path> { return inbox.parent_path(); };
    environment.schemeHandler = [] {
        return std::optional<std::string>(LocalBrindlecast::companionIds()[0]);
    };
    environment.open = [](const std::string&, const std::string&) {};
    options.local = std::make_shared<LocalBrindlecast>(environment);
    {
        SendModel model(library, keys.provider, node, browser, main, settings, options);
        auto batches = [&] {
            size_t n = 0;
            if (fs::exists(inbox))
                for ([[maybe_unused]] const auto& e : fs::directory_iterator(inbox)) ++n;
            return n;
        };
        // A first hand-off cancelled while its writer runs, then one that goes through.
        model.present(library.items(), SendModelContext::manual);
        model.chooseLocal();
        model.cancel();
        model.present(library.items(), SendModelContext::manual);
        model.chooseLocal();
        ASSERT_TRUE(
            runPendingUntil([&] { return model.phase().kind == SendPhase::Kind::awaitingAccept; }));
        const auto stored = readLocalHandoffs(settings);
        ASSERT_EQ(stored.size(), 1u);
        // The cancelled write leaves nothing behind; the awaited batch stays until taken.
        EXPECT_TRUE(runPendingUntil([&] { return batches() == 1; }));
        fs::remove_all(inbox / stored.begin()->first);
        main.advance(500ms);
        EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent)));
    }
    main.runPending();
}

}  // namespace
}  // namespace bv
