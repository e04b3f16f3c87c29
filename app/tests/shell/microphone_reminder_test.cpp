// vell-test-labels: unit
#include "app/shell/microphone_reminder.h"
#include "app/shell/microphone_users.h"

#include "platform/audio/fake_sound_server.h"
#include "platform/threads/manual_scheduler.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace bv {
namespace {

using Controller = MicrophoneReminderController;

// Stands in for the sound server: each poll gets the list the test set last, and the count of
// polls shows whether the controller's timer is running and how often it fires.
class FakeDetector final : public MicrophoneDetector {
  public:
    std::vector<MicrophoneInputApplication> microphoneInputApplications() override {
        ++polls;
        return using_;
    }
    void set(std::vector<MicrophoneInputApplication> apps) { using_ = std::move(apps); }
    std::vector<MicrophoneInputApplication> using_;
    int polls = 0;
};

class FakeNotifier final : public ReminderNotifier {
  public:
    void checkAuthorization(std::function<void(bool)> answer) override {
        // The answer is kept and not given at once, so a test can place a stop() or a second
        // start() between the question and the answer.
        pendingAnswer = std::move(answer);
    }
    void post(const ReminderNotification& n) override { posted.push_back(n); }
    void withdraw(const std::string& requestId) override { withdrawn.push_back(requestId); }
    void withdrawAll() override { ++withdrawAlls; }
    void allow(bool allowed) {
        // Taken out before it is called, so one question gets one answer at most, and a new
        // question asked during the call is not wiped afterwards. With no question open, allow()
        // does nothing.
        auto answer = std::exchange(pendingAnswer, nullptr);
        if (answer) answer(allowed);
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& n : posted) out.push_back(n.title);
        return out;
    }

    std::function<void(bool)> pendingAnswer;
    std::vector<ReminderNotification> posted;
    std::vector<std::string> withdrawn;
    int withdrawAlls = 0;
};

// Uses the same number for both ids, which keeps the expected offers short.
MicrophoneInputApplication app(int32_t key, std::string name) {
    return {key, key, std::move(name)};
}

class MicrophoneReminderTest : public ::testing::Test {
  public:
    MicrophoneReminderTest() {
        controller.isRecording = [this] { return recording; };
        controller.respond = [this](const MicrophoneOffer& offer, bool start) {
            responses.push_back({offer, start});
        };
        controller.ended = [this](int32_t key) { endedKeys.push_back(key); };
        controller.authorizationDenied = [this] { ++denied; };
    }
    // The first look at the detector happens here: what is set before this call counts as already
    // in use, and what is set after it as a new use.
    void startPolling() {
        controller.start();
        notifier.allow(true);
        // In a helper a failed ASSERT leaves only the helper; the test is marked as failed but
        // goes on.
        ASSERT_TRUE(controller.isPolling());
    }

    platform::ManualScheduler main;
    FakeDetector detector;
    FakeNotifier notifier;
    // Has to follow the scheduler, detector and notifier, since it is built from them.
    Controller controller{main, detector, notifier};
    bool recording = false;
    std::vector<std::pair<MicrophoneOffer, bool>> responses;
    std::vector<int32_t> endedKeys;
    int denied = 0;
};

TEST_F(MicrophoneReminderTest, OfferedAfterOneSecondOnceAndWithdrawnAfterAMinute) {
    startPolling();
    main.advance(1s);
    detector.set({app(40, "Zoom")});
    main.advance(1s);  // first seen
    EXPECT_TRUE(notifier.posted.empty());
    main.advance(1s);  // seen for 1 s: offered
    ASSERT_EQ(notifier.posted.size(), 1u);
    const ReminderNotification& n = notifier.posted[0];
    EXPECT_EQ(n.requestId, "brindlecast-microphone-started-40");
    EXPECT_EQ(n.title, "Zoom is using your microphone");
    EXPECT_EQ(n.body, "Would you like to record it with Brindlecast?");
    // The posted offer is not marked active; that is worked out only when an answer comes, as
    // AnswersReachTheRecorder shows.
    EXPECT_EQ(n.offer, (MicrophoneOffer{40, 40, "Zoom", false}));
    // A pause under a minute gives no second offer.
    detector.set({});
    // Last seen at second 3, so 59 seconds bring the clock to 62, one short of the minute.
    main.advance(59s);
    detector.set({app(40, "Zoom")});
    // Five more polls with the application back in use: enough for a new offer if the pause had
    // ended the old use.
    main.advance(5s);
    EXPECT_EQ(notifier.posted.size(), 1u);
    EXPECT_TRUE(endedKeys.empty());
    // A minute without it: withdrawn, ended, and a later use is a new offer.
    detector.set({});
    main.advance(59s);
    EXPECT_TRUE(endedKeys.empty());
    // Last seen at second 67. The minute is full at 127 and not at 126, so the use ends on the
    // poll at exactly 60 seconds.
    main.advance(1s);
    EXPECT_EQ(endedKeys, std::vector<int32_t>{40});
    EXPECT_EQ(notifier.withdrawn, std::vector<std::string>{"brindlecast-microphone-started-40"});
    detector.set({app(40, "Zoom")});
    // A use takes two polls to be offered: the first notes it, the second finds it a second old.
    main.advance(2s);
    EXPECT_EQ(notifier.posted.size(), 2u);
}

TEST_F(MicrophoneReminderTest, ShortUsesAndUsesAtStartAreNotOffered) {
    detector.set({app(7, "Teams")});
    startPolling();  // already using it: seeded
    main.advance(1s);
    detector.set({app(8, "Slack")});
    main.advance(1s);  // Slack first seen, Teams gone
    detector.set({});
    main.advance(1s);  // Slack gone within its second
    // Key 8 is noted as new again, as its earlier second was cut short and does not add up. Key 7
    // was away for less than a minute, so it is still the use from the start and gets no offer.
    detector.set({app(8, "Slack"), app(7, "Teams")});
    main.advance(1s);
    EXPECT_TRUE(notifier.posted.empty());
    detector.set({});
    main.advance(61s);  // Teams ended without ever being offered
    // Key 7 is reported as ended although it was never offered, while key 8, which was only seen
    // briefly, is not reported.
    EXPECT_EQ(endedKeys, std::vector<int32_t>{7});
    detector.set({app(7, "Teams")});
    // Being in use at the start exempts only that one use; after it has ended the same key is
    // offered like any other.
    main.advance(2s);
    EXPECT_EQ(notifier.titles(), std::vector<std::string>{"Teams is using your microphone"});
}

TEST_F(MicrophoneReminderTest, OffersOfOnePollGoOutByNameInCodePointOrder) {
    startPolling();
    // The keys run against the expected order, so sorting by key would fail. By code point a
    // capital Z (U+005A) comes before a small z (U+007A), and É (U+00C9) after both.
    detector.set({app(1, "zoom"), app(2, "Zoom"), app(3, "Élan"), app(4, "Discord")});
    main.advance(2s);
    EXPECT_EQ(notifier.titles(), (std::vector<std::string>{
                                     "Discord is using your microphone",
                                     "Zoom is using your microphone",
                                     "zoom is using your microphone",
                                     "Élan is using your microphone",
                                 }));
}

TEST_F(MicrophoneReminderTest, NothingIsPostedWhileRecordingNorOfferedLater) {
    startPolling();
    recording = true;
    detector.set({app(5, "Zoom")});
    // Covers the first sighting and the poll on which the offer would be due, both while
    // recording.
    main.advance(3s);
    recording = false;
    // The use goes on for 30 seconds after the recording has ended, yet the offer that was passed
    // over is not made up for.
    main.advance(30s);
    EXPECT_TRUE(notifier.posted.empty());
}

TEST_F(MicrophoneReminderTest, AnswersReachTheRecorder) {
    startPolling();
    detector.set({app(5, "Zoom")});
    main.advance(2s);
    ASSERT_EQ(notifier.posted.size(), 1u);
    // A copy, because the answers below hand back the offer as it was posted, even after the
    // controller has stopped.
    const MicrophoneOffer posted = notifier.posted[0].offer;
    struct Case {
        const char* action;
        // How often the recorder is called. A click on the notification calls it without starting,
        // the start button calls it with start set, and "Not Now" or an unknown action does not
        // call it.
        int calls;
        bool start;
    } cases[] = {{"default", 1, false},
                 {"BRINDLECAST_START_RECORDING", 1, true},
                 {"BRINDLECAST_NOT_NOW", 0, false},
                 {"something-else", 0, false}};
    for (const Case& c : cases) {
        responses.clear();
        notifier.answered(posted, c.action);
        ASSERT_EQ(static_cast<int>(responses.size()), c.calls) << c.action;
        if (c.calls) {
            EXPECT_EQ(responses[0].second, c.start);
            // The offer was posted as not active and arrives as active: the controller looks up
            // whether the use is still going on when the answer comes.
            EXPECT_EQ(responses[0].first, (MicrophoneOffer{5, 5, "Zoom", true}));
        }
    }
    // No longer active once stopped: the recorder only brings its window forward.
    controller.stop();
    responses.clear();
    notifier.answered(posted, "BRINDLECAST_START_RECORDING");
    ASSERT_EQ(responses.size(), 1u);
    // Stopping clears what the controller knows of current uses, so the same answer now arrives as
    // not active although the detector still lists the application.
    EXPECT_FALSE(responses[0].first.isActive);
}

TEST_F(MicrophoneReminderTest, AuthorisationAndStop) {
    controller.start();
    notifier.allow(false);
    // A refusal is reported once and leaves the controller stopped; it can be started again, as
    // the next step does.
    EXPECT_EQ(denied, 1);
    EXPECT_FALSE(controller.isPolling());
    // Stopped before the answer came: the late answer starts nothing.
    controller.start();
    controller.stop();
    notifier.allow(true);
    EXPECT_FALSE(controller.isPolling());
    startPolling();
    controller.start();
    notifier.allow(true);  // a second start makes no second timer
    const int before = detector.polls;
    main.advance(1s);
    // Two timers would give two polls in this second.
    EXPECT_EQ(detector.polls, before + 1);
    detector.set({app(5, "Zoom")});
    main.advance(2s);
    controller.stop();
    // A lower bound, because the earlier stop() may have withdrawn everything too.
    EXPECT_GE(notifier.withdrawAlls, 1);
    main.advance(10s);
    // One poll from the single second and two from the next two seconds make three; the ten
    // seconds after stop() add none.
    EXPECT_EQ(detector.polls, before + 3);  // no polling after stop
    // Everything was forgotten: polling again seeds afresh.
    startPolling();
    main.advance(5s);
    // The application is still in use when polling starts again, so it counts as present from the
    // start. The one notification is the offer made before the stop.
    EXPECT_EQ(notifier.posted.size(), 1u);
}

// The detector on the sound server's record streams and a table of processes.
TEST(MicrophoneUsersTest, MeetingApplicationsByProgramAndAncestry) {
    auto server = std::make_shared<platform::FakeSoundServer>();
    // Maps a process id to its program names and its parent's id. Parent 1 is not in the table, so
    // a search upwards ends there.
    std::map<int32_t, ProcessRecord> processes = {
        {100, {{"chrome"}, 1}},    // the browser
        {101, {{"chrome"}, 100}},  // its audio helper, capturing
        {102, {{"chrome"}, 100}},  // another helper, capturing
        {200, {{"parecord"}, 1}},  // a client that names itself zoom
        {300, {{"Isolated Web Co", "firefox-esr"}, 301}},
        {301, {{"firefox-esr"}, 1}},
        {400, {{"arecord"}, 1}},  // no meeting application
        {500, {{"helper"}, 501}},
        {501, {{"signal-desktop"}, 1}},
        {600, {{"chromium"}, 1}},  // a web app named Google Meet
        {700, {{"slack"}, 1}},     // paused stream
        {800, {{"discord"}, 1}},   // records a monitor only
        {900, {{"zoom"}, 1}},      // this process
    };
    using platform::RecordingClient;
    // The first flag marks a stream that records a monitor, the second a paused one. Then come the
    // process id, the client's program name and its display name.
    server->setRecordingClients({
        {false, false, 101, "chrome", "Google Chrome"},
        {false, false, 102, "chrome", "Google Chrome"},
        {false, false, 200, "zoom", " Zoom Meetings \n"},
        {false, false, 300, "", "Firefox"},
        {false, false, 400, "arecord", "ALSA plug-in"},
        {false, false, 500, "helper", ""},
        {false, false, 600, "", "Google Meet"},
        {false, true, 700, "slack", "Slack"},
        {true, false, 800, "discord", "Discord"},
        {false, false, 900, "zoom", "Brindlecast Vezare"},
        {false, false, std::nullopt, "zoom", "Zoom"},
    });
    // Replaces the look into the running system's processes. An id missing from the table gives no
    // record. The 900 is the detector's own process, whose stream must not be listed.
    SoundServerMicrophoneDetector detector(server, 900, [&](int32_t pid) {
        auto it = processes.find(pid);
        return it == processes.end() ? std::nullopt : std::optional<ProcessRecord>(it->second);
    });
    // Streams 101 and 102 both lead up to process 100 and make one entry; 300 and 500 are likewise
    // listed under their parents. Process 200 is no meeting application itself and gets in by its
    // stream's program name. The display name is trimmed, and where it is empty, as for 500, the
    // program name takes its place. A stream without a process id is left out.
    EXPECT_EQ(detector.microphoneInputApplications(), (std::vector<MicrophoneInputApplication>{
                                                          {100, 100, "Google Chrome"},
                                                          {200, 200, "Zoom Meetings"},
                                                          {301, 301, "Firefox"},
                                                          {501, 501, "helper"},
                                                          {600, 600, "Google Meet"},
                                                      }));
    // The mixed and upper case rows show that case does not matter, and several Linux program
    // names differ from the application's usual name.
    for (auto [program, bundle] : std::vector<std::pair<const char*, const char*>>{
             {"Zoom", "us.zoom.xos"},
             {"teams-for-linux", "com.microsoft.teams2"},
             {"telegram-desktop", "com.tdesktop.telegram"},
             {"skypeforlinux", "com.skype.skype"},
             {"FIREFOX", "org.mozilla.firefox"}}) {
        const MeetingApplication* found = meetingApplicationForProgram(program);
        ASSERT_TRUE(found) << program;
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(found->bundleIdentifier, bundle);
    }
    // The whole name has to match: a known name with letters added is not found, and neither is an
    // empty one.
    EXPECT_FALSE(meetingApplicationForProgram("zoomer"));
    EXPECT_FALSE(meetingApplicationForProgram(""));
    server->setReachable(false);
    // The clients set above are still there, but a server that cannot be reached gives an empty
    // list and no error.
    EXPECT_TRUE(detector.microphoneInputApplications().empty());
}

}  // namespace
}  // namespace bv
