// vell-test-labels: unit
#include "app/recorder/recorder_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/recorder/capture/capture_recovery.h"
#include "app/recorder/recorder_settings.h"
#include "app/recorder/sealing_retry.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/recording_titles.h"
#include "app/tests/recorder/fake_recorder_engine.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/audio_probe.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeMicrophoneReminder;
using testing::FakeRecorderEngine;
using testing::FakeSendOffer;
using testing::FakeSoundDevices;
using testing::FakeWindowService;
using State = RecorderModel::State;
using Notice = RecorderModel::Notice;

SoundDeviceSnapshot devices(std::vector<CaptureSource> microphones, std::string defaultInput = "",
                            bool monitor = true) {
    SoundDeviceSnapshot s;
    s.reachable = true;
    s.microphones = std::move(microphones);
    s.defaultInput = std::move(defaultInput);
    s.defaultOutput = monitor ? "speakers" : "";
    s.outputHasMonitor = monitor;
    return s;
}

const CaptureSource kStudio{"studio", "Studio Mic"};
const CaptureSource kUsb{"usb", "USB Mic"};
const CaptureSource kBlackHole{"bh", "BlackHole 2ch"};
const CaptureSource kTeams{"teams", "Microsoft Teams Audio"};

class RecorderModelTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(folder); }

    // Makes the model on the given devices and runs what its creation queued.
    RecorderModel& make(SoundDeviceSnapshot initial = devices({kStudio, kUsb}, "studio")) {
        RecorderModelEnvironment env;
        env.mainThread = &main;
        auto e = std::make_unique<FakeRecorderEngine>();
        engine = e.get();
        env.engine = std::move(e);
        auto d = std::make_unique<FakeSoundDevices>(main);
        d->set(std::move(initial));
        sound = d.get();
        env.devices = std::move(d);
        auto r = std::make_unique<FakeMicrophoneReminder>();
        reminder = r.get();
        env.reminder = std::move(r);
        env.windows = &windows;
        env.settings = &settings;
        env.background = [](std::function<void()> job) { job(); };
        env.wallClock = [this] { return wallClock(); };
        env.seal = [this](const fs::path& plain) -> ContainerResult<fs::path> {
            if (sealFails)
                return RecordingContainerError::of(RecordingContainerError::Kind::cipher);
            if (sealError) return *sealError;
            if (sealWithKeys) return RecordingContainer::protect(plain, keys);
            const RecordingKey key = testing::fixedKey();
            return RecordingContainer::protect(plain, key);
        };
        env.recoverCaptures = [this] {
            CaptureRecoveryOptions options;
            options.seal = [this](const fs::path& plain, Date created) {
                const RecordingKey key = testing::fixedKey();
                if (sealFails)
                    return ContainerResult<RecordingContainer::Sealed>(
                        RecordingContainerError::keyUnavailable(-2));
                return RecordingContainer::seal(plain, key, created);
            };
            options.freeBytes = [this](const std::string&) { return freeBytes; };
            return recoverCaptureFolders(folder.string(), keys, options);
        };
        model = std::make_unique<RecorderModel>(library, keys, send.offer(), std::move(env));
        main.runPending();
        return *model;
    }

    // A recording that the engine has started.
    RecorderModel& recording(SoundDeviceSnapshot initial = devices({kStudio, kUsb}, "studio")) {
        make(std::move(initial));
        model->start();
        main.runPending();
        engine->finishStart();
        main.runPending();
        EXPECT_EQ(model->state(), State::recording);
        return *model;
    }

    // The engine's stop answers with a mixed file in the recordings folder.
    void finishStopWithFile(std::vector<std::string> warnings = {}, double seconds = 0) {
        const fs::path mixed = folder / "combined-call-2025-01-01-10-00-00.m4a";
        std::ofstream(mixed) << "audio";
        RecordingResult result{mixed.string(), std::move(warnings)};
        result.seconds = seconds;
        engine->finishStop(result);
        main.runPending();
    }

    // The library's listing opens sealed recordings with this key: a throw-away store keeps it
    // away from the desktop's keyring.
    platform::FakeSecretStore secrets;
    RecordingKeyProvider keys{secrets};
    test_support::TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    platform::FakeSettingsStore settings;
    RecordingLibrary library{[this] {
                                 return platform::FolderResult{folder, {}};
                             },
                             fs::path(dir.path()) / "transfer-state.json",
                             main,
                             keys,
                             probe,
                             [](std::function<void()> job) { job(); }};
    FakeSendOffer send;
    FakeWindowService windows;
    std::function<Date()> wallClock = currentDate;
    bool sealFails = false;
    std::optional<RecordingContainerError> sealError;
    bool sealWithKeys = false;  // sealed with the provider's key, as the application does
    std::optional<uint64_t> freeBytes = uint64_t(1) << 40;
    std::unique_ptr<RecorderModel> model;
    FakeRecorderEngine* engine = nullptr;
    FakeSoundDevices* sound = nullptr;
    FakeMicrophoneReminder* reminder = nullptr;
};

TEST(RecorderModelStateTest, LevelsAndElapsedText) {
    std::vector<float> history(24, 0.5f);
    RecorderModel::pushLevel(1.5f, history);
    RecorderModel::pushLevel(-0.2f, history);
    ASSERT_EQ(history.size(), 24u);
    EXPECT_EQ(history[22], 1.0f);
    EXPECT_EQ(history[23], 0.0f);
    EXPECT_EQ(meetingApplicationIdentifiers().size(), 31u);
}

// What the model requires of its environment is checked as it is made, not met later as a null.
TEST_F(RecorderModelTest, AnEnvironmentWithoutItsMainThreadOrSettingsIsRefused) {
    for (bool hasMainThread : {false, true}) {
        RecorderModelEnvironment env;
        env.mainThread = hasMainThread ? &main : nullptr;
        env.settings = hasMainThread ? nullptr : &settings;
        EXPECT_THROW(RecorderModel(library, keys, send.offer(), std::move(env)),
                     std::invalid_argument);
    }
}

TEST_F(RecorderModelTest, CreationPicksTheDefaultAndStartsTheReminderOnlyWhenStored) {
    settings.setBool(kMicrophoneReminderEnabledKey, true);
    RecorderModel& m = make();
    EXPECT_EQ(m.selectedMicrophoneID(), "studio");
    EXPECT_TRUE(m.microphonePermissionGranted());
    EXPECT_TRUE(m.screenCapturePermissionGranted());
    EXPECT_TRUE(m.isMicrophoneReminderEnabled());
    EXPECT_EQ(reminder->starts, 1);
    EXPECT_FALSE(reminder->askIsRecording());
    EXPECT_EQ(m.systemDefaultTitle(), "System default (Studio Mic)");
    EXPECT_EQ(m.elapsedText(), "00:00");
}

// What is added to the message is said once while it is unread: a condition that comes back
// meanwhile (a key stored back again) adds nothing; once read, it is news again.
TEST_F(RecorderModelTest, TheSameWordsAreNotAddedWhileUnread) {
    RecorderModel& m = make();
    m.addErrorMessage("The key was stored back.");
    m.addErrorMessage("The folder is now yours alone.");
    m.addErrorMessage("The key was stored back.");
    m.addErrorMessage("The folder is now yours alone.");
    EXPECT_EQ(m.errorMessage(), "The key was stored back.\n\nThe folder is now yours alone.");
    m.addErrorMessage("The key was stored back. Again.");
    EXPECT_EQ(m.errorMessage(),
              "The key was stored back.\n\nThe folder is now yours alone."
              "\n\nThe key was stored back. Again.");
    m.setErrorMessage(std::nullopt);
    m.addErrorMessage("The key was stored back.");
    EXPECT_EQ(m.errorMessage(), "The key was stored back.");
}

// The device examples: sorting, automatic choice and its exclusions.
TEST_F(RecorderModelTest, AutomaticMicrophoneChoice) {
    struct Case {
        std::vector<CaptureSource> listed;
        std::string defaultInput;
        std::vector<std::string> order;
        std::string chosen;
    } cases[] = {
        {{kStudio, kBlackHole, kTeams}, "", {"bh", "teams", "studio"}, "studio"},
        {{kTeams, kBlackHole}, "", {"bh", "teams"}, "bh"},
        {{kStudio, kBlackHole}, "bh", {"bh", "studio"}, "bh"},
        {{kStudio}, "missing", {"studio"}, "studio"},
        {{}, "", {}, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        model.reset();
        RecorderModel& m = make(devices(cases[i].listed, cases[i].defaultInput));
        std::vector<std::string> order;
        for (const auto& s : m.microphoneDevices()) order.push_back(s.id);
        EXPECT_EQ(order, cases[i].order) << "case " << i;
        EXPECT_EQ(m.selectedMicrophoneID(), cases[i].chosen) << "case " << i;
    }
    EXPECT_EQ(model->systemDefaultTitle(), "System default");
    EXPECT_FALSE(model->canStart());
}

TEST_F(RecorderModelTest, ChoiceSurvivesRefreshesUntilItsDeviceGoes) {
    RecorderModel& m = make();
    m.selectMicrophone("usb");
    EXPECT_FALSE(m.followsDefaultMicrophone());
    sound->become(devices({kStudio, kUsb, kBlackHole}, "studio"));
    main.advance(3s);
    EXPECT_EQ(m.selectedMicrophoneID(), "usb");
    sound->become(devices({kStudio}, "studio"));  // the chosen one is unplugged while idle
    main.runPending();
    EXPECT_EQ(m.selectedMicrophoneID(), "studio");
    EXPECT_TRUE(m.followsDefaultMicrophone());

    m.selectMicrophone(RecorderModel::kNoMicrophone);
    sound->become(devices({kUsb}, "usb"));
    main.advance(3s);
    EXPECT_EQ(m.selectedMicrophoneID(), RecorderModel::kNoMicrophone);
    EXPECT_EQ(m.selectedMicrophoneName(), "No microphone");
    EXPECT_TRUE(m.canStart());

    sound->become(devices({kUsb}, ""));
    m.selectMicrophone(RecorderModel::kSystemDefault);  // no default: only the flag changes
    EXPECT_TRUE(m.followsDefaultMicrophone());
    EXPECT_EQ(m.selectedMicrophoneID(), RecorderModel::kNoMicrophone);
}

TEST_F(RecorderModelTest, RecordingFromStartToTheSentRecording) {
    settings.setString(kAfterRecordingKey, "ask");
    RecorderModel& m = make();
    m.setNotice(Notice::offer(7, "Zoom"));
    m.start();
    EXPECT_EQ(m.state(), State::starting);
    EXPECT_FALSE(m.notice());
    EXPECT_EQ(m.recordingApp(), "Zoom");
    EXPECT_EQ(reminder->removals, 1);
    EXPECT_TRUE(reminder->askIsRecording());
    main.runPending();
    EXPECT_EQ(engine->calls, std::vector<std::string>{"start studio +computer"});
    // The recording began at the press; its sources take their time to start.
    EXPECT_TRUE(m.microphoneWaiting());
    EXPECT_TRUE(m.computerAudioWaiting());
    main.advance(1400ms);
    engine->finishStart();
    main.runPending();
    EXPECT_EQ(m.state(), State::recording);
    EXPECT_EQ(m.activeMicrophoneName(), "Studio Mic");
    EXPECT_EQ(m.elapsedSeconds(), 1);  // the timer counts from the press

    // Each source stops waiting with its first sound.
    engine->microphoneLevel(0.25f);
    main.runPending();
    EXPECT_FALSE(m.microphoneWaiting());
    EXPECT_TRUE(m.computerAudioWaiting());
    engine->applicationLevel(2.0f);
    main.runPending();
    EXPECT_FALSE(m.computerAudioWaiting());
    EXPECT_EQ(m.microphoneLevels().back(), 0.25f);
    EXPECT_EQ(m.applicationLevels().back(), 1.0f);

    main.advance(599ms);
    EXPECT_EQ(m.elapsedSeconds(), 1);
    main.advance(1ms);
    EXPECT_EQ(m.elapsedSeconds(), 2);
    main.advance(500ms);
    EXPECT_EQ(m.elapsedSeconds(), 2);
    m.togglePause();
    EXPECT_EQ(m.state(), State::paused);
    EXPECT_EQ(m.microphoneLevels().back(), 0.0f);
    EXPECT_EQ(m.microphoneLevels()[22], 0.25f);  // exactly one zero pushed
    main.advance(10s);
    EXPECT_EQ(m.elapsedSeconds(), 2);
    m.togglePause();
    main.advance(999ms);
    EXPECT_EQ(m.elapsedSeconds(), 2);  // a fresh second starts at the resume
    main.advance(1ms);
    EXPECT_EQ(m.elapsedSeconds(), 3);

    m.stop();
    EXPECT_EQ(m.state(), State::saving);
    finishStopWithFile();
    EXPECT_EQ(m.state(), State::saved);
    EXPECT_FALSE(m.errorMessage());
    ASSERT_EQ(library.items().size(), 1u);
    EXPECT_EQ(library.items()[0].pathExtension, "m4a");
    EXPECT_EQ(library.items()[0].url.extension(), ".bcrecording");
    EXPECT_EQ(library.items()[0].title.rfind("Zoom", 0), 0u) << library.items()[0].title;
    ASSERT_EQ(send.offers.size(), 1u);
    EXPECT_EQ(send.offers[0], library.items());
    EXPECT_EQ(engine->calls,
              (std::vector<std::string>{"start studio +computer", "pause", "resume", "stop"}));
    main.advance(5s);
    EXPECT_EQ(m.elapsedSeconds(), 3);  // kept until the next start
}

// The window's thread held by other work (a busy machine, a stopped process): the timer fires
// late or several seconds' firings come as one, and the time shown is still the whole seconds
// recorded since the press, less the pauses, on the window's, the panel's and the stopped-at text.
TEST_F(RecorderModelTest, TheTimeShownIsTheTimeRecordedHoweverLateTheTimerFires) {
    RecorderModel& m = recording();
    main.advance(2s);
    EXPECT_EQ(m.elapsedText(), "00:02");
    // Held 3 s: the firings of three seconds come as one, late.
    main.stall(3s);
    main.advance(0ms);
    EXPECT_EQ(m.elapsedText(), "00:05");
    // Held in steps of 1.3 s, 40 times: each firing comes late, and 52 s have passed.
    for (int i = 0; i < 40; ++i) {
        main.stall(1300ms);
        main.advance(0ms);
    }
    EXPECT_EQ(m.elapsedText(), "00:57");
    // A pause while a firing is overdue counts the seconds up to it; the part of a second before
    // it is not counted, and the time stands still while paused.
    main.advance(500ms);
    main.stall(1800ms);
    m.togglePause();
    EXPECT_EQ(m.elapsedText(), "00:59");
    main.stall(10s);
    main.advance(10s);
    EXPECT_EQ(m.elapsedText(), "00:59");
    m.togglePause();
    main.advance(999ms);
    EXPECT_EQ(m.elapsedText(), "00:59");
    main.stall(4s);
    main.advance(1ms);
    EXPECT_EQ(m.elapsedText(), "01:04");
    // A track the disk no longer takes, told while a firing is overdue: stopped where it was.
    main.stall(2500ms);
    engine->storageFailed({ENOSPC, "Could not write /r/mic.pcm: No space left on device"});
    main.runPending();
    EXPECT_EQ(m.state(), State::saving);
    EXPECT_EQ(m.elapsedText(), "01:06");
    finishStopWithFile();
    EXPECT_EQ(m.errorMessage(),
              "The disk is full. Recording stopped at 01:06. What was recorded until then was "
              "saved.");
}

TEST_F(RecorderModelTest, RefusedOperationsChangeNothing) {
    RecorderModel& m = make(devices({}, ""));
    m.start();
    EXPECT_EQ(m.errorMessage(), "Select a microphone first.");
    EXPECT_EQ(m.state(), State::ready);
    m.togglePause();
    m.stop();
    main.runPending();
    EXPECT_TRUE(engine->calls.empty());

    model.reset();
    RecorderModel& r = recording();
    r.selectMicrophone("usb");  // a switch under way refuses pause and a new start
    r.togglePause();
    r.start();
    EXPECT_EQ(r.state(), State::recording);
    EXPECT_EQ(r.errorMessage(), "Select a microphone first.");
    EXPECT_FALSE(r.canChooseMicrophone());
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"start studio +computer", "switch usb"}));
}

// A stop (a quit, the session ending) made while the microphone is being switched is not
// lost: it is applied when the switch ends, whether the switch worked or not, and only once.
TEST_F(RecorderModelTest, AStopDuringASwitchIsAppliedWhenTheSwitchEnds) {
    for (bool switchWorks : {true, false}) {
        model.reset();
        RecorderModel& m = recording();
        m.selectMicrophone("usb");
        m.stop();
        m.stop();
        main.advance(30s);
        EXPECT_EQ(m.state(), State::recording) << switchWorks;
        EXPECT_EQ(engine->calls.back(), "switch usb") << switchWorks;
        if (switchWorks)
            engine->finishSwitch();
        else
            engine->finishSwitch(Failure(RecorderError::deviceUnavailable("microphone")));
        main.runPending();
        EXPECT_EQ(m.state(), State::saving) << switchWorks;
        EXPECT_EQ(m.selectedMicrophoneID(), switchWorks ? "usb" : "studio");
        EXPECT_EQ(engine->calls,
                  (std::vector<std::string>{"start studio +computer", "switch usb", "stop"}))
            << switchWorks;
        finishStopWithFile();
        EXPECT_EQ(m.state(), State::saved) << switchWorks;
        EXPECT_FALSE(library.items().empty()) << switchWorks;
    }
}

TEST_F(RecorderModelTest, StartFailures) {
    struct Case {
        SoundDeviceSnapshot afterCreation;
        std::optional<Failure> engineFailure;
        std::string message;
    } cases[] = {
        // The chosen microphone gone at the press: said by its name, with no engine asked...
        {devices({}, ""), std::nullopt,
         "Studio Mic is no longer connected. Connect it again or choose another microphone."},
        // ...or gone between the press and its stream, as the engine found.
        {devices({kStudio}, "studio"), Failure(RecorderError::deviceNotFound("microphone")),
         "Studio Mic is no longer connected. Connect it again or choose another microphone."},
        // No sound server to ask: no access to any microphone.
        {SoundDeviceSnapshot{}, std::nullopt,
         RecorderError::microphonePermissionDenied().localizedDescription()},
        {devices({kStudio}, "studio", false), std::nullopt,
         RecorderError::screenCapturePermissionDenied().localizedDescription()},
        {devices({kStudio}, "studio"), Failure(RecorderError::deviceUnavailable("microphone")),
         RecorderError::deviceUnavailable("microphone").localizedDescription()},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        model.reset();
        RecorderModel& m = make(devices({kStudio}, "studio"));
        sound->set(cases[i].afterCreation);
        m.start("Meet");
        main.runPending();
        if (cases[i].engineFailure) {
            m.stop();  // made while starting: dropped with the failed start
            engine->finishStart(*cases[i].engineFailure);
            main.runPending();
        }
        EXPECT_EQ(m.state(), State::failed) << i;
        EXPECT_EQ(m.errorMessage(), cases[i].message) << i;
        EXPECT_EQ(m.recordingApp(), "Meet");
        EXPECT_EQ(engine->calls.size(), cases[i].engineFailure ? 1u : 0u) << i;
        EXPECT_TRUE(m.canStart());
    }
}

// Pause, a microphone choice and stop made while the engine is still starting are applied in
// order once it runs.
TEST_F(RecorderModelTest, ActionsDuringTheStartAreQueued) {
    RecorderModel& m = make();
    m.start();
    main.runPending();
    m.togglePause();
    m.selectMicrophone("usb");
    m.stop();
    EXPECT_EQ(m.state(), State::starting);
    engine->finishStart();
    main.runPending();
    EXPECT_EQ(m.state(), State::paused);
    EXPECT_TRUE(m.isSwitchingMicrophone());
    engine->finishSwitch();
    main.runPending();
    EXPECT_EQ(m.state(), State::saving);
    EXPECT_EQ(m.selectedMicrophoneID(), "usb");
    EXPECT_EQ(engine->calls,
              (std::vector<std::string>{"start studio +computer", "pause", "switch usb", "stop"}));
}

TEST_F(RecorderModelTest, SaveFailuresKeepTheFileAndSayWhere) {
    RecorderModel& m = recording();
    m.stop();
    engine->finishStop(Failure::system("Mixdown failed. The recorded tracks were kept in /x."));
    main.runPending();
    EXPECT_EQ(m.state(), State::failed);
    EXPECT_EQ(m.errorMessage(), "Mixdown failed. The recorded tracks were kept in /x.");
    EXPECT_TRUE(library.items().empty());

    sealFails = true;
    m.start();
    main.runPending();
    engine->finishStart();
    main.runPending();
    m.stop();
    finishStopWithFile();
    EXPECT_EQ(m.state(), State::failed);
    ASSERT_EQ(library.items().size(), 1u);
    EXPECT_EQ(library.items()[0].url.extension(), ".m4a");
    EXPECT_NE(m.errorMessage()->find(library.items()[0].url.string()), std::string::npos)
        << *m.errorMessage();
    EXPECT_TRUE(send.offers.empty());
}

// Without the key the recording is saved and listed plain, the recorder is ready, and the
// retry seals it once the keyring may answer, not before the recorder is idle again.
TEST_F(RecorderModelTest, KeyringWithoutAnswerKeepsTheRecordingPlainUntilItAnswers) {
    RecorderModel& m = recording();
    SealingRetry retry(m, library, main, keys, false);
    sealError = RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
    m.stop();
    finishStopWithFile();
    EXPECT_EQ(m.state(), State::saved);
    EXPECT_TRUE(m.canStart());
    EXPECT_EQ(m.errorMessage(),
              "The recording key couldn't be read: the keyring didn't answer. This recording was "
              "saved unencrypted for now; it will be encrypted as soon as the keyring answers.");
    ASSERT_EQ(library.items().size(), 1u);
    const fs::path plain = library.items()[0].url;
    EXPECT_EQ(plain.extension(), ".m4a");

    sealError.reset();
    m.start();
    main.runPending();
    engine->finishStart();
    main.runPending();
    retry.keyringMayAnswer();
    main.runPending();
    EXPECT_TRUE(fs::exists(plain));  // nothing is sealed while recording
    m.stop();
    const fs::path second = folder / "combined-call-2025-01-01-11-00-00.m4a";
    std::ofstream(second) << "audio";
    engine->finishStop(RecordingResult{second.string(), {}});
    main.runPending();
    EXPECT_EQ(m.state(), State::saved);
    EXPECT_FALSE(fs::exists(plain));
    ASSERT_EQ(library.items().size(), 2u);
    for (const RecordingItem& item : library.items())
        EXPECT_TRUE(RecordingContainer::isContainerPath(item.url)) << item.url;
}

// The keyring loses the key's item while the app runs and at first refuses it back: the next
// recording is kept plain (listed, told), not sealed with a key no keyring holds. Once the
// keyring takes the same key back, that is told once and the recording is sealed, and the next
// start opens every recording.
TEST_F(RecorderModelTest, AKeyTheKeyringLostIsStoredBackBeforeAnythingIsSealedWithIt) {
    sealWithKeys = true;
    RecorderModel& m = recording();
    SealingRetry retry(m, library, main, keys, false);
    m.stop();
    finishStopWithFile();
    ASSERT_EQ(library.items().size(), 1u);
    ASSERT_TRUE(RecordingContainer::isContainerPath(library.items()[0].url));
    EXPECT_FALSE(m.errorMessage());

    const std::string service = RecordingKeyProvider::serviceName();
    secrets.remove(service, RecordingKeyProvider::kAccount);
    secrets.setAddFailure(platform::kSecretServiceFailure);
    keys.confirmKey();  // the keyring's ItemDeleted: its lookup is refused the key back
    ASSERT_TRUE(test_support::wait_until([&] { return secrets.addCalls() == 2; }));
    m.start();
    main.runPending();
    engine->finishStart();
    main.runPending();
    m.stop();
    const fs::path second = folder / "combined-call-2025-01-01-11-00-00.m4a";
    std::ofstream(second) << "audio";
    engine->finishStop(RecordingResult{second.string(), {}});
    main.runPending();
    EXPECT_EQ(m.state(), State::saved);
    ASSERT_EQ(library.items().size(), 2u);
    EXPECT_TRUE(fs::exists(second));
    ASSERT_TRUE(m.errorMessage());
    EXPECT_NE(m.errorMessage()->find("saved unencrypted for now"), std::string::npos)
        << *m.errorMessage();

    secrets.setAddFailure(0);
    keys.confirmKey();  // what the keyring's change signal does
    ASSERT_TRUE(test_support::wait_until([&] {
        main.runPending();
        return !fs::exists(second) &&
               std::all_of(library.items().begin(), library.items().end(), [](const auto& item) {
                   return RecordingContainer::isContainerPath(item.url);
               });
    }));
    ASSERT_TRUE(test_support::wait_until([&] {
        main.runPending();
        return m.errorMessage() && m.errorMessage()->find(kKeyRestoredNotice) != std::string::npos;
    }));
    const std::string told = *m.errorMessage();
    EXPECT_EQ(told.find(kKeyRestoredNotice), told.rfind(kKeyRestoredNotice)) << told;
    // The first key; refused at the signal and at the seal; the same key again.
    EXPECT_EQ(secrets.addCalls(), 4);

    platform::FakeSecretStore nextKeyring;  // the next start, with what the keyring holds
    nextKeyring.put(service, RecordingKeyProvider::kAccount,
                    secrets.bytes(service, RecordingKeyProvider::kAccount));
    RecordingKeyProvider nextRun(nextKeyring);
    for (const RecordingItem& item : library.items()) {
        auto opened = RecordingContainer::open(item.url, nextRun);
        EXPECT_TRUE(opened) << item.url << ": " << opened.error().description();
    }
}

// A recording pressed minutes before its stop, when its mix is written, is dated from its start
// as its title is: sealed at once, kept plain while the keyring is silent, and sealed later.
TEST_F(RecorderModelTest, ARecordingIsDatedFromItsStartWhereverItIsListed) {
    const Date now = std::chrono::floor<std::chrono::seconds>(currentDate());
    const std::vector<Date> presses = {now - 5min, now - 2min};
    Date pressed = presses[0];
    wallClock = [&pressed] { return pressed; };
    RecorderModel& m = recording();
    SealingRetry retry(m, library, main, keys, false);
    auto expectStarts = [&] {
        ASSERT_EQ(library.items().size(), presses.size());
        for (const RecordingItem& item : library.items()) {
            SCOPED_TRACE(item.url.filename().string());
            EXPECT_TRUE(std::any_of(presses.begin(), presses.end(), [&](Date start) {
                return item.title == defaultRecordingTitle(std::nullopt, start) &&
                       std::chrono::abs(item.created - start) < 1s;
            })) << item.title;
        }
    };
    m.stop();
    finishStopWithFile();
    ASSERT_EQ(library.items().size(), 1u);

    sealError = RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
    pressed = presses[1];
    m.start();
    main.runPending();
    engine->finishStart();
    main.runPending();
    m.stop();
    const fs::path plain = folder / "combined-call-2025-01-01-11-00-00.m4a";
    std::ofstream(plain) << "audio";
    engine->finishStop(RecordingResult{plain.string(), {}});
    main.runPending();
    ASSERT_TRUE(fs::exists(plain));
    expectStarts();

    sealError.reset();
    retry.keyringMayAnswer();
    main.runPending();
    ASSERT_FALSE(fs::exists(plain));
    expectStarts();
    for (const RecordingItem& item : library.items())
        EXPECT_TRUE(RecordingContainer::isContainerPath(item.url)) << item.url;
}

TEST_F(RecorderModelTest, AnIncompleteTrackIsANotice) {
    RecorderModel& m = recording();
    m.stop();
    // Each track's report is its own sentence, however it ended.
    finishStopWithFile({"The microphone track is incomplete: No space left on device",
                        "The computer audio track is incomplete: No space left on device."});
    EXPECT_EQ(m.state(), State::saved);
    EXPECT_EQ(m.notice(), Notice::recordingIncomplete(
                              "The microphone track is incomplete: No space left on device. The "
                              "computer audio track is incomplete: No space left on device."));
    EXPECT_TRUE(send.offers.empty());  // no stored choice reads as "queue"
}

// A source the engine received nothing from is told once, after the stop, by its name, with
// what else the recording misses; a recording without a microphone has nothing to say of it.
TEST_F(RecorderModelTest, ASourceThatDeliveredNothingIsToldAfterTheStop) {
    const std::string microphone =
        "Nothing was received from Studio Mic during this recording; its track is silent.";
    const std::string computer =
        "Nothing was received from the computer audio during this recording; its track is "
        "silent.";
    const std::string full = "The computer audio track is incomplete: No space left on device";
    struct Case {
        bool withMicrophone, microphoneEmpty, computerEmpty;
        std::vector<std::string> warnings;
        std::optional<std::string> notice;
    } cases[] = {
        {true, false, false, {}, std::nullopt},
        {true, true, false, {}, microphone},
        {true, false, true, {}, computer},
        {true, true, true, {full}, full + ". " + microphone + " " + computer},
        {false, true, false, {}, std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        model.reset();
        engine = nullptr;
        RecorderModel& m = make(devices({kStudio, kUsb}, "studio"));
        if (!cases[i].withMicrophone) m.selectMicrophone(RecorderModel::kNoMicrophone);
        m.start();
        main.runPending();
        engine->finishStart();
        main.runPending();
        m.stop();
        const fs::path mixed = folder / ("combined-call-" + std::to_string(i) + ".m4a");
        std::ofstream(mixed) << "audio";
        RecordingResult result{mixed.string(), cases[i].warnings};
        result.microphoneEmpty = cases[i].microphoneEmpty;
        result.computerAudioEmpty = cases[i].computerEmpty;
        engine->finishStop(result);
        main.runPending();
        EXPECT_EQ(m.state(), State::saved) << i;
        if (cases[i].notice)
            EXPECT_EQ(m.notice(), Notice::recordingIncomplete(*cases[i].notice)) << i;
        else
            EXPECT_EQ(m.notice(), std::nullopt) << i;
    }
}

TEST_F(RecorderModelTest, LosingTheRecordedMicrophone) {
    // With a default input the switch is immediate.
    RecorderModel& m = recording(devices({kStudio, kUsb}, "studio"));
    sound->become(devices({kUsb}, "usb"));
    main.runPending();
    EXPECT_EQ(engine->calls.back(), "switch usb");
    engine->finishSwitch();
    main.runPending();
    EXPECT_EQ(m.notice(),
              Notice::microphoneSwitched("Studio Mic disconnected. Now recording from USB Mic."));
    EXPECT_EQ(m.activeMicrophoneName(), "USB Mic");

    // Without one nothing moves, not even at the settle step, and the selection stays.
    sound->become(devices({kStudio}, ""));
    main.advance(5s);
    EXPECT_EQ(engine->calls.back(), "switch usb");
    EXPECT_EQ(m.selectedMicrophoneID(), "usb");
    // The default that appears later is taken at the settle step.
    sound->become(devices({kStudio}, "studio"));
    main.advance(2s);
    EXPECT_EQ(engine->calls.back(), "switch studio");
}

// A recorded source that goes away is named as gone, not as a missing permission or as still
// capturing, and its meter drops to nothing rather than standing at its last level.
TEST_F(RecorderModelTest, ALostSourceIsSaidAndItsLevelShowsNothing) {
    RecorderModel& m = recording(devices({kStudio}, "studio"));
    engine->microphoneLevel(0.8f);
    engine->applicationLevel(0.6f);
    main.runPending();
    EXPECT_FALSE(m.computerAudioTrouble());
    EXPECT_FALSE(m.microphoneTrouble());
    EXPECT_EQ(m.microphoneLevels().back(), 0.8f);

    // The sound server stops: both sources wait for it.
    SoundDeviceSnapshot gone;
    sound->become(gone);
    main.advance(3s);
    EXPECT_EQ(m.computerAudioTrouble(), "Sound server stopped — reconnecting");
    EXPECT_EQ(m.microphoneTrouble(), "Sound server stopped — reconnecting");
    EXPECT_EQ(m.microphoneLevels().back(), 0.0f);
    EXPECT_EQ(m.applicationLevels().back(), 0.0f);
    EXPECT_EQ(m.state(), State::recording);
    for (const std::string& call : engine->calls)
        EXPECT_NE(call.rfind("switch", 0), 0u) << call;  // nothing to switch to

    // It is back, without the microphone (and without a default to move to).
    sound->become(devices({}, ""));
    main.advance(3s);
    EXPECT_FALSE(m.computerAudioTrouble());
    EXPECT_EQ(m.microphoneTrouble(), "Microphone disconnected — recording continues without it");
    EXPECT_EQ(m.activeMicrophoneName(), "Studio Mic");
    engine->applicationLevel(0.5f);
    main.runPending();
    EXPECT_EQ(m.applicationLevels().back(), 0.5f);

    // The microphone comes back: heard again.
    sound->become(devices({kStudio}, "studio"));
    main.advance(3s);
    EXPECT_FALSE(m.microphoneTrouble());

    // Outside a recording there is nothing to report.
    m.stop();
    main.runPending();
    sound->become(gone);
    EXPECT_FALSE(m.computerAudioTrouble());
    EXPECT_FALSE(m.microphoneTrouble());
}

// The sound server killed five seconds into a recording and not back: the saved recording says
// how much it holds and why; afterwards both rows say the server is not running, not that a
// permission or a microphone is missing, until it is back.
TEST_F(RecorderModelTest, ASoundServerThatStoppedIsToldAfterTheStopAndOnTheRows) {
    RecorderModel& m = recording(devices({kStudio}, "studio"));
    main.advance(5s);
    SoundDeviceSnapshot gone;
    gone.probed = true;
    sound->become(gone);
    main.advance(22s);
    EXPECT_EQ(m.elapsedText(), "00:27");
    EXPECT_EQ(m.computerAudioTrouble(), "Sound server stopped — reconnecting");

    m.stop();
    main.runPending();
    finishStopWithFile({}, 5.99);
    ASSERT_EQ(m.state(), State::saved);
    EXPECT_EQ(m.notice(),
              Notice::recordingIncomplete(
                  "The recording holds 6 s, because the sound server stopped at 00:05."));
    EXPECT_EQ(m.computerAudioTrouble(), "Sound server not running");
    EXPECT_EQ(m.microphoneTrouble(), "Sound server not running");

    sound->become(devices({kStudio}, "studio"));
    main.runPending();
    EXPECT_FALSE(m.computerAudioTrouble());
    EXPECT_FALSE(m.microphoneTrouble());
    EXPECT_EQ(m.selectedMicrophoneID(), "studio");

    // A server that went and came back while the whole recording was kept leaves nothing to say.
    m.setNotice(std::nullopt);
    m.start();
    main.runPending();
    engine->finishStart();
    main.runPending();
    main.advance(2s);
    sound->become(gone);
    main.advance(1s);
    sound->become(devices({kStudio}, "studio"));
    main.advance(2s);
    m.stop();
    main.runPending();
    finishStopWithFile({}, 5.0);
    EXPECT_EQ(m.state(), State::saved);
    EXPECT_FALSE(m.notice());
}

// The recorded microphone unplugged with nothing to move to, then Stop: the picker shows one
// state, no microphone, following the system default for the next one that appears.
TEST_F(RecorderModelTest, AMicrophoneLostDuringTheRecordingIsSettledAtTheStop) {
    RecorderModel& m = recording(devices({kStudio}, "studio"));
    sound->become(devices({}, ""));
    main.advance(3s);
    EXPECT_EQ(m.microphoneTrouble(), "Microphone disconnected — recording continues without it");
    m.stop();
    main.runPending();
    finishStopWithFile();
    EXPECT_EQ(m.state(), State::saved);
    EXPECT_EQ(m.selectedMicrophoneID(), "");
    EXPECT_FALSE(m.selectedMicrophoneName());
    EXPECT_TRUE(m.followsDefaultMicrophone());
    EXPECT_FALSE(m.microphoneTrouble());

    sound->become(devices({kUsb}, "usb"));
    main.advance(3s);
    EXPECT_EQ(m.selectedMicrophoneID(), "usb");
}

TEST_F(RecorderModelTest, DeviceBurstGivesOneSettleTwoSecondsAfterTheLast) {
    RecorderModel& m = recording(devices({kStudio, kUsb}, "studio"));
    sound->become(devices({kStudio, kUsb, kBlackHole}, "studio"));
    main.advance(400ms);
    sound->become(devices({kStudio, kUsb, kBlackHole}, "usb"));
    main.advance(400ms);
    sound->become(devices({kStudio, kUsb}, "usb"));
    main.advance(1999ms);
    EXPECT_EQ(engine->calls.size(), 1u);
    main.advance(1ms);
    EXPECT_EQ(engine->calls.back(), "switch usb");
    EXPECT_EQ(engine->calls.size(), 2u);
    engine->finishSwitch();
    main.runPending();
    EXPECT_EQ(m.notice(),
              Notice::microphoneSwitched("Now recording from USB Mic, the new system default."));

    // A choice of one's own is not moved by the default.
    m.selectMicrophone("studio");
    engine->finishSwitch();
    sound->become(devices({kStudio, kUsb}, "studio"));
    sound->become(devices({kStudio, kUsb}, "usb"));
    main.advance(3s);
    EXPECT_EQ(engine->calls.back(), "switch studio");
}

TEST_F(RecorderModelTest, FailedHotSwitchRestoresTheChoice) {
    RecorderModel& m = recording();
    m.selectMicrophone("usb");
    EXPECT_EQ(m.selectedMicrophoneID(), "usb");
    engine->finishSwitch(Failure(RecorderError::deviceUnavailable("microphone")));
    main.runPending();
    EXPECT_EQ(m.selectedMicrophoneID(), "studio");
    EXPECT_FALSE(m.isSwitchingMicrophone());
    EXPECT_FALSE(m.notice());
    EXPECT_EQ(m.errorMessage(),
              "Could not switch the source: " +
                  RecorderError::deviceUnavailable("microphone").localizedDescription() +
                  " The recording continues.");
    EXPECT_EQ(m.activeMicrophoneName(), "Studio Mic");
}

TEST_F(RecorderModelTest, ComputerAudioFollowsTheDefaultOutput) {
    recording();
    SoundDeviceSnapshot headphones = devices({kStudio, kUsb}, "studio");
    headphones.defaultOutput = "headphones";
    sound->become(headphones);
    main.runPending();
    EXPECT_EQ(engine->calls.back(), "follow output");
}

TEST_F(RecorderModelTest, ReminderAnswers) {
    RecorderModel& m = make();
    reminder->userAnswers({3, 100, "Zoom", true}, false);
    main.runPending();
    EXPECT_EQ(m.notice(), Notice::offer(3, "Zoom"));
    EXPECT_EQ(windows.mainWindowOpens, 1);
    reminder->applicationEnded(4);
    EXPECT_TRUE(m.notice());
    reminder->applicationEnded(3);
    EXPECT_FALSE(m.notice());

    reminder->userAnswers({3, 100, "Zoom", false}, true);  // no longer active
    main.runPending();
    EXPECT_EQ(m.state(), State::ready);

    windows.panelExists = windows.panelVisible = true;
    reminder->userAnswers({5, std::nullopt, "Teams", true}, true);
    main.runPending();
    EXPECT_EQ(m.state(), State::starting);
    EXPECT_EQ(m.recordingApp(), "Teams");
    EXPECT_EQ(windows.panelOrderedFront, 1);
    reminder->userAnswers({6, std::nullopt, "Slack", true}, true);  // busy: only forward
    EXPECT_EQ(windows.panelOrderedFront, 2);
    EXPECT_EQ(m.recordingApp(), "Teams");

    reminder->notificationsDenied();
    EXPECT_FALSE(m.isMicrophoneReminderEnabled());
    EXPECT_EQ(settings.boolForKey(kMicrophoneReminderEnabledKey), false);
    // Refused only where no notification server answers: nothing to enable, and it says so.
    EXPECT_EQ(m.errorMessage(),
              "No notification service is available on this desktop, so Brindlecast Vezare "
              "can't offer to record when the microphone turns on.");
    m.setMicrophoneReminderEnabled(true);
    EXPECT_EQ(reminder->starts, 1);
    EXPECT_EQ(settings.boolForKey(kMicrophoneReminderEnabledKey), true);
}

TEST_F(RecorderModelTest, RefreshWithFeedbackAndPoll) {
    RecorderModel& m = make(devices({kStudio}, "studio", false));
    EXPECT_FALSE(m.screenCapturePermissionGranted());
    m.refreshSourcesAndPermissions(true, true);
    m.refreshSourcesAndPermissions(true, true);  // one at a time
    main.runPending();
    EXPECT_EQ(sound->refreshes, 1);
    EXPECT_NE(m.errorMessage()->find("computer audio"), std::string::npos);
    EXPECT_FALSE(m.isRefreshingSources());

    platform::TaskHandle poll = m.pollSourcesAndPermissions();
    sound->set(devices({kStudio}, "studio", true));
    main.advance(4s);
    EXPECT_EQ(sound->refreshes, 3);
    EXPECT_TRUE(m.screenCapturePermissionGranted());
    poll.cancel();
    main.advance(4s);
    EXPECT_EQ(sound->refreshes, 3);
}

// Devices that report the server's changes are never polled: a change shows when it is
// reported, even one that adds or removes nothing (a renamed microphone).
TEST_F(RecorderModelTest, DevicesThatFollowTheServerAreNotPolled) {
    RecorderModel& m = make(devices({kStudio}, "studio", false));
    sound->follows = true;
    platform::TaskHandle poll = m.pollSourcesAndPermissions();
    main.advance(10s);
    EXPECT_EQ(sound->refreshes, 0);

    sound->become(devices({{"studio", "Studio Mic (renamed)"}}, "studio", true));
    main.runPending();
    ASSERT_EQ(m.microphoneDevices().size(), 1u);
    EXPECT_EQ(m.microphoneDevices()[0].name, "Studio Mic (renamed)");
    EXPECT_TRUE(m.screenCapturePermissionGranted());
    poll.cancel();
}

TEST_F(RecorderModelTest, AudioTest) {
    RecorderModel& m = make();
    m.startTest();
    EXPECT_TRUE(m.isTesting());
    main.runPending();
    EXPECT_EQ(engine->calls.back(), "monitor studio +computer");
    engine->microphoneLevel(0.5f);
    main.runPending();
    EXPECT_EQ(m.microphoneLevels().back(), 0.5f);

    m.selectMicrophone("usb");  // meters reset, the test moves on
    EXPECT_EQ(m.microphoneLevels(), std::vector<float>(24, 0.0f));
    main.runPending();
    EXPECT_EQ(engine->calls.back(), "monitor usb +computer");

    m.stopTest();  // while the monitor is still starting
    engine->microphoneLevel(0.7f);
    engine->finishMonitor();
    main.runPending();
    EXPECT_EQ(m.microphoneLevels(), std::vector<float>(24, 0.0f));
    EXPECT_EQ(engine->calls.back(), "stop monitor");

    // A start during the test stops the test's capture first.
    m.startTest();
    main.runPending();
    m.start();
    EXPECT_FALSE(m.isTesting());
    main.runPending();
    EXPECT_EQ(engine->calls.back(), "start usb +computer");
    EXPECT_EQ(engine->calls[engine->calls.size() - 2], "stop monitor");
    EXPECT_FALSE(m.canTest());
}

}  // namespace
}  // namespace bv

namespace bv {
namespace {

// A track the disk no longer takes ends the recording at once, and once its save has ended the
// user learns why and where it stopped, and what became of what was written: saved, or kept
// where it waits. The other track's report changes nothing more.
TEST_F(RecorderModelTest, AFullDiskStopsTheRecordingAtOnce) {
    RecorderModel& m = recording();
    main.advance(5s);
    engine->storageFailed({ENOSPC, "Could not write /r/mic.pcm: No space left on device"});
    engine->storageFailed({ENOSPC, "Could not write /r/application.pcm: No space left on device"});
    main.runPending();
    EXPECT_EQ(m.state(), State::saving);
    EXPECT_FALSE(m.errorMessage());  // nothing is claimed before the save has ended
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "stop"), 1);
    finishStopWithFile({"The microphone track is incomplete: No space left on device"});
    EXPECT_EQ(m.state(), State::saved);
    EXPECT_EQ(library.items().size(), 1u);
    EXPECT_EQ(m.errorMessage(),
              "The disk is full. Recording stopped at 00:05. What was recorded until then was "
              "saved.");
    m.setErrorMessage(std::nullopt);

    // Any other write failure, during a pause, ends it the same way with its own text.
    m.start();
    main.runPending();
    engine->finishStart();
    main.runPending();
    m.togglePause();
    engine->storageFailed({EIO, "Could not write /r/mic.pcm: Input/output error"});
    main.runPending();
    EXPECT_EQ(m.state(), State::saving);
    engine->finishStop(Failure::system("The tracks were kept in /r/.capture-x"));
    main.runPending();
    EXPECT_EQ(m.state(), State::failed);
    EXPECT_EQ(m.errorMessage(),
              "A track could not be written (Could not write /r/mic.pcm: Input/output error). "
              "Recording stopped at 00:00. The tracks were kept in /r/.capture-x.");

    // A stop of the user's own says nothing of the last one's reason.
    m.setErrorMessage(std::nullopt);
    m.start();
    main.runPending();
    engine->finishStart();
    main.runPending();
    m.stop();
    main.runPending();
    finishStopWithFile();
    EXPECT_EQ(m.state(), State::saved);
    EXPECT_FALSE(m.errorMessage());
}

// Capture folders nobody holds become recordings titled as recovered from their start time; one
// that cannot be finished is reported once with its path and kept; one that waits for space is
// tried again every 30 s and listed once there is room.
TEST_F(RecorderModelTest, InterruptedRecordingsAreRecoveredAndListed) {
    // Titles on a 24-hour clock, whatever the machine's locale.
    const char* given = std::getenv("LC_ALL");
    const std::optional<std::string> oldLocale =
        given ? std::optional<std::string>(given) : std::nullopt;
    ::setenv("LC_ALL", "en_GB.UTF-8", 1);
    struct Restore {
        const std::optional<std::string>& old;
        ~Restore() { old ? (void)::setenv("LC_ALL", old->c_str(), 1) : (void)::unsetenv("LC_ALL"); }
    } restore{oldLocale};
    RecorderModel& m = make();
    auto capture = [this](const std::string& stamp) {
        const fs::path f = folder / (".capture-" + stamp);
        fs::create_directories(f);
        const std::vector<float> samples(48000, 0.1f);
        std::ofstream(f / "mic.pcm", std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), 48000 * 4);
        return f;
    };
    capture("20250101-100000");
    int done = 0;
    m.recoverInterruptedRecordings([&] { ++done; });
    main.runPending();
    EXPECT_EQ(done, 1);
    ASSERT_EQ(library.items().size(), 1u);
    EXPECT_EQ(library.items()[0].title, "Recovered recording 1 Jan 2025 10.00");
    EXPECT_FALSE(m.errorMessage());

    const fs::path kept = capture("20250102-110000");
    sealFails = true;
    m.recoverInterruptedRecordings();
    main.runPending();
    ASSERT_TRUE(m.errorMessage());
    EXPECT_EQ(*m.errorMessage(),
              "A recording interrupted on 2 Jan 2025 11.00 could not be saved: " +
                  RecordingContainerError::keyUnavailable(-2).description() +
                  " Its tracks were kept in " + kept.string() +
                  "; saving it is tried again at the next start.");
    m.setErrorMessage(std::nullopt);
    m.recoverInterruptedRecordings();
    main.runPending();
    EXPECT_FALSE(m.errorMessage());  // told once
    EXPECT_TRUE(fs::exists(kept / "mic.pcm"));

    sealFails = false;
    freeBytes = 0;
    m.recoverInterruptedRecordings();
    main.runPending();
    EXPECT_EQ(library.items().size(), 1u);
    freeBytes = uint64_t(1) << 40;
    main.advance(29s);
    EXPECT_EQ(library.items().size(), 1u);
    main.advance(1s);
    ASSERT_EQ(library.items().size(), 2u);
    EXPECT_FALSE(fs::exists(kept));
    // Told it was kept, the user is told it has been saved.
    EXPECT_EQ(m.errorMessage(),
              "The recording interrupted on 2 Jan 2025 11.00, whose tracks were "
              "kept in " +
                  kept.string() + ", has been saved.");
    main.advance(60s);
    EXPECT_EQ(main.pendingCount(), 0u);
}

}  // namespace
}  // namespace bv
