// vell-test-labels: unit threaded
#include "filedrop/service_resolver.h"

#include "filedrop/discovered_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace filedrop {
namespace {

// A resolution whose handler stays callable after cancel, as a backend's queue may still be
// inside it when the main thread cancels.
struct StableResolution final : PlatformResolution {
    // Keeps the handler where the tests can call it, so they play the part of the backend's queue.
    void setStateHandler(StateHandler h) override { handler = std::move(h); }
    void start() override { started = true; }
    // Counts and leaves the handler in place, so a state can still be delivered after the cancel
    // and the resolver has to ignore it by itself. The counter is atomic because in the race test
    // the main thread's cancel can meet the one the resolver makes while it delivers on the queue
    // thread.
    void removeHandlerAndCancel() override { cancels.fetch_add(1); }
    StateHandler handler;
    bool started = false;
    std::atomic<int> cancels{0};
};

struct OneResolutionBackend final : DnsSdBackend {
    std::unique_ptr<PlatformBrowser> makeBrowser(const std::string&, const std::string&) override {
        return nullptr;
    }
    std::unique_ptr<PlatformResolution> makeResolution(const ServiceEndpoint& endpoint) override {
        asked = endpoint;
        auto resolution = std::make_unique<StableResolution>();
        // The caller owns the resolution; this pointer refers to the newest one and is good only
        // while its resolver keeps it.
        last = resolution.get();
        return resolution;
    }
    ServiceEndpoint asked;
    StableResolution* last = nullptr;
};

// With hostPort false the state is still ready and still filled in, but its remote is marked as
// something other than a host and port.
ResolutionState ready(ResolvedHost host, uint16_t port, bool hostPort = true) {
    ResolutionState state;
    state.kind = ResolutionState::Kind::ready;
    state.remote = ResolutionState::Remote{hostPort, std::move(host), port};
    return state;
}

TEST(ServiceResolver, DeliversOneOutcomeThenCancelsItself) {
    OneResolutionBackend backend;
    std::vector<ServiceResolver::Outcome> outcomes;
    auto resolver =
        ServiceResolver::start(backend, {"Phone", "_zelphor._tcp", "local."},
                               [&](const ServiceResolver::Outcome& o) { outcomes.push_back(o); });
    ASSERT_TRUE(backend.last->started) << "created started";
    EXPECT_EQ(backend.asked, (ServiceEndpoint{"Phone", "_zelphor._tcp", "local."}));
    auto& handler = backend.last->handler;

    handler({ResolutionState::Kind::waiting, {}, {}});
    handler(ready({ResolvedHost::Kind::ipv4, "10.0.0.1"}, 0));                // port 0: no answer
    handler(ready({ResolvedHost::Kind::other, "?"}, 9, /*hostPort=*/false));  // not host and port
    handler({ResolutionState::Kind::preparing, {}, {}});                      // no path yet
    EXPECT_TRUE(outcomes.empty());
    // The first usable answer. The %3 scope suffix is gone from the host that is delivered, and
    // neither the second address nor the failure after it may add an outcome.
    handler(ready({ResolvedHost::Kind::ipv4, "10.0.0.1%3"}, 48123));
    handler(ready({ResolvedHost::Kind::ipv4, "10.0.0.2"}, 48123));
    handler({ResolutionState::Kind::failed, NetworkError::posix(ENETDOWN), {}});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].resolved);
    EXPECT_EQ(outcomes[0].host, "10.0.0.1");
    EXPECT_EQ(outcomes[0].port, 48123);
    EXPECT_GE(backend.last->cancels.load(), 1);
}

TEST(ServiceResolver, FailureCarriesTheErrorTextAndCancelSilences) {
    OneResolutionBackend backend;
    std::vector<ServiceResolver::Outcome> outcomes;
    auto failing =
        ServiceResolver::start(backend, {"A", "_t._tcp", "local."},
                               [&](const ServiceResolver::Outcome& o) { outcomes.push_back(o); });
    backend.last->handler({ResolutionState::Kind::failed, NetworkError::dnssd(-65537), {}});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].resolved);
    EXPECT_EQ(outcomes[0].error, networkErrorText(NetworkError::dnssd(-65537)));

    auto cancelled =
        ServiceResolver::start(backend, {"B", "_t._tcp", "local."},
                               [&](const ServiceResolver::Outcome& o) { outcomes.push_back(o); });
    cancelled->cancel();
    // The second start replaced last, so this reaches the cancelled resolver. The answer itself is
    // usable, which leaves the cancel as the reason for silence; the count of 1 is the earlier
    // failure.
    backend.last->handler(ready({ResolvedHost::Kind::ipv4, "10.0.0.3"}, 1));
    EXPECT_EQ(outcomes.size(), 1u) << "nothing after cancel";
}

// Cancel on the main thread while the queue delivers: at most one outcome, whoever wins.
TEST(ServiceResolver, CancelRacingAnAnswerDeliversAtMostOnce) {
    for (int round = 0; round < 200; ++round) {
        OneResolutionBackend backend;
        std::atomic<int> outcomes{0};
        auto resolver =
            ServiceResolver::start(backend, {"R", "_t._tcp", "local."},
                                   [&](const ServiceResolver::Outcome&) { outcomes.fetch_add(1); });
        // A copy, so the thread does not read the resolution's member while the main thread
        // cancels.
        auto handler = backend.last->handler;
        std::thread queue([&] {
            // Two usable answers, so a round in which the cancel comes late also checks that the
            // second is dropped.
            handler(ready({ResolvedHost::Kind::ipv4, "10.0.0.4"}, 2));
            handler(ready({ResolvedHost::Kind::ipv4, "10.0.0.4"}, 2));
        });
        resolver->cancel();
        // Joined before the count is read, and before the locals the thread refers to go away.
        queue.join();
        EXPECT_LE(outcomes.load(), 1);
    }
}

}  // namespace
}  // namespace filedrop
