// vell-test-labels: threaded
// A process killed while it saves a recording, in a real child run of this program, at the two
// moments that leave a plain file beside the capture folder: the recovery of that folder killed
// once its mix has the recording's name but before it is sealed, and the save after Stop killed
// once the mixdown's file is created. The next start must list the call once, sendable, and keep
// no ledger entry without its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/recorder/capture/capture_recovery.h"
#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/recorder_model.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "app/tests/recorder/child_process.h"
#include "app/tests/recorder/fake_recorder_engine.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "app/tests/recorder/recorder_model_on_disk.h"
#include "app/tests/store/library_inside.h"
#include "platform/audio/fake_sound_server.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

using bv::testing::LibraryInside;

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

constexpr const char* kFolderVariable = "BV_KILLED_SAVE_FOLDER";
constexpr const char* kStamp = "20261215-225100";
constexpr const char* kMic = "usb-mic";
constexpr const char* kMonitor = "speakers.monitor";

[[noreturn]] void killSelf() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// 0.1 s of a sine at `freq` Hz.
std::vector<float> tenth(double freq, size_t index) {
    std::vector<float> out(4800);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.2f * float(std::sin(2 * M_PI * freq * double(index * 4800 + i) / 48000));
    return out;
}

// Kill point (a): the recovery has renamed the mix to "combined-call-<stamp>.m4a" and asks for
// it to be sealed.
TEST(KilledSaveChild, DISABLED_RecoveryKilledBeforeSealing) {
    const char* folder = std::getenv(kFolderVariable);
    if (!folder) GTEST_SKIP() << "only as the child of KilledSaveTest";
    CaptureRecoveryOptions options;
    options.seal = [](const fs::path&, Date) -> ContainerResult<RecordingContainer::Sealed> {
        killSelf();
    };
    testing::TestKey key;
    (void)recoverCaptureFolders(folder, key.provider, options);
    FAIL() << "the recovery never sealed";
}

// The mixdown's file writer of the killed save: the real one, until it is handed audio.
class KilledOnFirstWrite final : public platform::AudioFileWriter {
  public:
    explicit KilledOnFirstWrite(std::unique_ptr<platform::AudioFileWriter> real)
        : real_(std::move(real)) {}
    bool write(const float*, size_t, platform::ErrorReport&) override { killSelf(); }
    bool finish(platform::ErrorReport& error) override { return real_->finish(error); }

  private:
    std::unique_ptr<platform::AudioFileWriter> real_;
};

// Kill point (b): a second of sound recorded through the real engine on the fake sound server,
// then Stop, killed once the mixdown's file exists and before any audio is in it.
TEST(KilledSaveChild, DISABLED_SaveKilledAfterStop) {
    const char* folder = std::getenv(kFolderVariable);
    if (!folder) GTEST_SKIP() << "only as the child of KilledSaveTest";
    auto sound = std::make_shared<platform::FakeSoundServer>();
    sound->addSource(kMonitor, true);
    sound->addSource(kMic);
    sound->setDefaultSink("speakers");
    EngineEnvironment env;
    env.sound = sound;
    env.recordingsFolder = [folder]() -> Outcome<std::string> { return std::string(folder); };
    env.wallClock = [] {
        std::tm start{};  // the stamp's moment, in the parent's time zone (UTC)
        start.tm_year = 2026 - 1900;
        start.tm_mon = 11;
        start.tm_mday = 15;
        start.tm_hour = 22;
        start.tm_min = 51;
        return ::timegm(&start);
    };
    env.audioFiles =
        [](const std::string& path, const platform::AudioFileSettings& settings,
           platform::ErrorReport& error) -> std::unique_ptr<platform::AudioFileWriter> {
        auto real = platform::openAacFileWriter(path, settings, error);
        if (!real) return nullptr;
        return std::make_unique<KilledOnFirstWrite>(std::move(real));
    };
    auto engine = DualAudioRecorder::make(env);
    auto started = engine->start(std::string(kMic), true, nullptr, nullptr);
    ASSERT_TRUE(started.ok()) << started.failure().description();
    for (size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(sound->latest(kMic)->deliver(platform::makeFloatBuffer(tenth(1000, i))));
        ASSERT_TRUE(sound->latest(kMonitor)->deliver(platform::makeFloatBuffer(tenth(440, i))));
    }
    const fs::path capture = fs::path(folder) / (std::string(".capture-") + kStamp);
    ASSERT_TRUE(test_support::wait_until([&] {
        std::error_code ec;
        return fs::file_size(capture / "mic.pcm", ec) >= 192000 &&
               fs::file_size(capture / "application.pcm", ec) >= 192000;
    }));
    (void)engine->stop();
    FAIL() << "the save never wrote its mixdown";
}

class KilledSaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);  // the child's stamp, and the titles
        ::tzset();
    }

    // Runs the child test and expects it to die by SIGKILL.
    void runChild(const std::string& test) {
        const pid_t child = testing::spawnChild("KilledSaveChild.DISABLED_" + test, kFolderVariable,
                                                recordings.string());
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(fs::is_directory(capture)) << "the kill came too late";
        ASSERT_TRUE(fs::exists(plain));
    }

    // What a scan of the killed process would have given the plain file: a default title.
    void seedLedger() {
        RecordingLedger ledger;
        ledger.setDefaultTitle("Recording 15 Dec 2026 22.51", plain.filename().string());
        ASSERT_FALSE(ledger.save(ledgerPath));
    }

    // The next start as the application makes it: the library lists the folder at once, the
    // recovery runs, then the sealing of leftover plain files.
    void nextStartListsTheCallOnce() {
        testing::RecorderModelOnDisk rig(recordings, ledgerPath, &platform::AudioProbe::standard());
        EXPECT_TRUE(rig.library.items().empty()) << rig.library.items()[0].fileName();
        RecorderModelEnvironment env = rig.environment();
        env.engine = std::make_unique<testing::FakeRecorderEngine>();
        env.devices = std::make_unique<testing::FakeSoundDevices>(rig.main);
        RecorderModel model(rig.library, rig.testKey.provider, rig.send.offer(), std::move(env));
        bool done = false;
        model.recoverInterruptedRecordings(
            [&] { rig.library.sealing().protectLegacyRecordings([&] { done = true; }); });
        rig.main.advance(1s);
        ASSERT_TRUE(done);
        EXPECT_FALSE(model.errorMessage()) << *model.errorMessage();

        ASSERT_EQ(rig.library.items().size(), 1u);
        const RecordingItem& item = rig.library.items()[0];
        EXPECT_EQ(item.title.rfind("Recovered recording ", 0), 0u) << item.title;
        // Selected by default as waiting, and sendable.
        EXPECT_EQ(item.status, DeliveryStatus::waiting);
        EXPECT_FALSE(item.damage) << *item.damage;
        ASSERT_TRUE(item.duration);
        EXPECT_GT(*item.duration, 0.9);
        for (const auto& e : fs::directory_iterator(recordings))
            EXPECT_EQ(e.path().extension(), ".bcrecording") << e.path();
        LibraryInside::waitForLedgerSaves(rig.library);
        const auto ledger = RecordingLedger::decode(test_support::read_whole_file(ledgerPath));
        ASSERT_TRUE(ledger);
        for (const auto& [name, entry] : ledger->recordings)
            EXPECT_TRUE(fs::exists(recordings / name)) << name;
    }

    TempDir dir;
    const fs::path recordings = fs::path(dir.path()) / "Recordings";
    const fs::path ledgerPath = fs::path(dir.path()) / "transfer-state.json";
    const fs::path capture = recordings / (std::string(".capture-") + kStamp);
    const fs::path plain = recordings / (std::string("combined-call-") + kStamp + ".m4a");
};

TEST_F(KilledSaveTest, RecoveryKilledBeforeSealingLeavesOneRecording) {
    fs::create_directories(capture);
    for (const char* track : {"mic.pcm", "application.pcm"}) {
        std::ofstream out(capture / track, std::ios::binary);
        for (size_t i = 0; i < 20; ++i) {
            const std::vector<float> audio = tenth(track[0] == 'm' ? 1000 : 440, i);
            out.write(reinterpret_cast<const char*>(audio.data()),
                      static_cast<std::streamsize>(audio.size() * sizeof(float)));
        }
    }
    runChild("RecoveryKilledBeforeSealing");
    EXPECT_GT(fs::file_size(plain), 10'000u);  // the whole mix, under the recording's name
    seedLedger();
    nextStartListsTheCallOnce();
}

TEST_F(KilledSaveTest, SaveKilledAfterStopLeavesOneRecording) {
    fs::create_directories(recordings);
    runChild("SaveKilledAfterStop");
    EXPECT_LT(fs::file_size(plain), 1024u);  // the mixdown's header, nothing more
    seedLedger();
    nextStartListsTheCallOnce();
}

}  // namespace
}  // namespace bv
