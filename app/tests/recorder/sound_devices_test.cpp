// vell-test-labels: threaded
#include "app/recorder/capture/sound_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio/fake_sound_server.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/wait.h"

namespace bv {
namespace {

using Event = SoundDeviceEvent;

class SoundDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sound->addSource("speakers.monitor", true, "Monitor of Speakers");
        sound->addSource("usb-mic", false, "USB Mic");
        sound->setDefaultSink("speakers");
        sound->setDefaultSource("usb-mic");
        devices = makeSoundDevices(sound, main);
        devices->onChange = [this](Event e) { events.push_back(e); };
    }
    // Runs the main thread until `done` holds (real time; the probes run on their own thread).
    bool runUntil(const std::function<bool()>& done) {
        return test_support::wait_until(
            [&] {
                main.runPending();
                return done();
            },
            std::chrono::seconds(5));
    }
    bool saw(Event e) { return std::find(events.begin(), events.end(), e) != events.end(); }

    std::shared_ptr<platform::FakeSoundServer> sound =
        std::make_shared<platform::FakeSoundServer>();
    platform::ManualScheduler main;
    std::unique_ptr<SoundDevices> devices;
    std::vector<Event> events;
};

TEST_F(SoundDevicesTest, FollowsTheServersChangesWithoutTheMainThreadAsking) {
    ASSERT_TRUE(runUntil([&] { return devices->snapshot().reachable; }));
    const SoundDeviceSnapshot& s = devices->snapshot();
    ASSERT_EQ(s.microphones.size(), 1u);  // monitors are not microphones
    EXPECT_EQ(s.microphones[0], (CaptureSource{"usb-mic", "USB Mic"}));
    EXPECT_EQ(s.defaultInput, "usb-mic");
    EXPECT_EQ(s.defaultOutput, "speakers");
    EXPECT_TRUE(s.outputHasMonitor);

    events.clear();
    sound->addSource("headset-mic", false, "Headset");
    ASSERT_TRUE(runUntil([&] { return saw(Event::connected); }));
    sound->removeSource("usb-mic");
    ASSERT_TRUE(runUntil([&] { return saw(Event::disconnected); }));
    sound->addSource("headphones.monitor", true);
    sound->setDefaultSink("headphones");
    ASSERT_TRUE(runUntil([&] { return saw(Event::defaultOutputChanged); }));
    sound->setDefaultSource("headset-mic");
    ASSERT_TRUE(runUntil([&] { return saw(Event::defaultInputChanged); }));
    EXPECT_EQ(devices->snapshot().defaultOutput, "headphones");

    bool refreshed = false;
    sound->setReachable(false);
    devices->refresh([&] { refreshed = true; });
    ASSERT_TRUE(runUntil([&] { return refreshed; }));
    EXPECT_FALSE(devices->snapshot().reachable);
    EXPECT_TRUE(devices->snapshot().microphones.empty());
}

// A server that is gone announces nothing, not even its return: it is asked again every 2 s
// until a subscription holds, and then only its own notices lead to probes.
TEST_F(SoundDevicesTest, AServerThatCannotBeWatchedIsAskedAgainUntilItAnswers) {
    int updates = 0;
    devices->onUpdate = [&] { ++updates; };
    EXPECT_TRUE(devices->followsChanges());
    ASSERT_TRUE(runUntil([&] { return devices->snapshot().reachable; }));

    sound->setReachable(false);
    ASSERT_TRUE(runUntil([&] { return !devices->snapshot().reachable; }));
    EXPECT_GE(updates, 1);
    // This probe finds no server to subscribe to: the old subscription goes.
    bool refreshed = false;
    devices->refresh([&] { refreshed = true; });
    ASSERT_TRUE(runUntil([&] { return refreshed; }));

    updates = 0;
    sound->setReachable(true);  // heard by no one
    main.advance(std::chrono::seconds(2));
    ASSERT_TRUE(runUntil([&] { return devices->snapshot().reachable; }));
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(devices->snapshot().defaultInput, "usb-mic");

    events.clear();
    sound->removeSource("usb-mic");  // subscribed again: the server says so itself
    ASSERT_TRUE(runUntil([&] { return saw(Event::disconnected); }));
}

TEST_F(SoundDevicesTest, GoesAwayWhileTheServerChanges) {
    std::atomic<int> changes{0};
    std::atomic<bool> stop{false};
    // Changes until the list is gone, so it surely goes while the server changes under it.
    std::thread churn([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 2 == 0)
                sound->addSource("mic-" + std::to_string(i % 64));
            else
                sound->removeSource("mic-" + std::to_string((i - 1) % 64));
            changes.fetch_add(1);
        }
    });
    // ... once a probe's result waits for the main thread.
    const bool changing =
        test_support::wait_until([&] { return changes.load() >= 10 && main.pendingCount() > 0; });
    devices.reset();
    stop.store(true);
    churn.join();
    ASSERT_TRUE(changing);
    // The results left behind find no one to tell: each would be news to a list that never
    // took one.
    EXPECT_GT(main.runPending(), 0u);
    sound->addSource("late");
    main.runPending();
    EXPECT_TRUE(events.empty()) << events.size() << " changes told after the list went away";
}

}  // namespace
}  // namespace bv
