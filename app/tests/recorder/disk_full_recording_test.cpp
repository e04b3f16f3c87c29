// vell-test-labels: threaded
// Recordings whose disk fills up: the recordings folder on a small tmpfs, mounted in a private
// mount namespace (unshare -rm) in a child run of this program. Skipped where namespaces or
// tmpfs mounts are not allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/recorder_engine_maker.h"
#include "app/recorder/recorder_model.h"
#include "app/recorder/sealing_retry.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "app/tests/recorder/child_process.h"
#include "app/tests/recorder/fake_recorder_engine.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "app/tests/recorder/recorder_model_on_disk.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/fake_sound_server.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using State = RecorderModel::State;

constexpr const char* kChildMark = "BV_DISK_FULL_CHILD";
constexpr const char* kMic = "usb-mic";
constexpr const char* kMonitor = "speakers.monitor";

// 0.1 s of a sine at `freq` Hz.
std::vector<float> tenth(double freq, size_t index) {
    std::vector<float> out(4800);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.2f * float(std::sin(2 * M_PI * freq * double(index * 4800 + i) / 48000));
    return out;
}

// No sentence runs into the next: a capital that follows a space follows a sentence's mark or
// a colon, never a word ("…No space left on device The computer audio track…").
void expectWholeSentences(const std::string& text) {
    for (size_t i = 2; i < text.size(); ++i) {
        if (!std::isupper(static_cast<unsigned char>(text[i])) || text[i - 1] != ' ') continue;
        EXPECT_NE(std::string(".!?:;").find(text[i - 2]), std::string::npos)
            << "run together at \"" << text.substr(i - std::min<size_t>(i, 20), 40) << "\" in "
            << text;
    }
    EXPECT_EQ(text.back(), '.') << text;
}

// A small tmpfs mounted at `dir`/disk with a Recordings folder on it; nothing when this
// namespace mounts none.
std::optional<fs::path> smallDisk(const TempDir& dir, const char* options) {
    const fs::path disk = fs::path(dir.path()) / "disk";
    fs::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options) != 0) return std::nullopt;
    fs::create_directory(disk / "Recordings");
    return disk;
}

// The real engine, recording the fake sound server's microphone and the default output's
// monitor into `recordings`.
std::unique_ptr<RecorderEngine> realEngine(std::shared_ptr<platform::FakeSoundServer> sound,
                                           const fs::path& recordings) {
    sound->addSource(kMonitor, true);
    sound->addSource(kMic);
    sound->setDefaultSink("speakers");
    EngineEnvironment engineEnv;
    engineEnv.sound = std::move(sound);
    engineEnv.recordingsFolder = [recordings]() -> Outcome<std::string> {
        return recordings.string();
    };
    return makeRecorderEngine(DualAudioRecorder::make(engineEnv));
}

// The recorder model over a recordings folder on the small disk, with the real library, one
// microphone and an output whose monitor can be recorded; new recordings sealed with the test
// key. `engine` records. Keeps each error message told (a repeat of the last one once).
struct RecorderOverDisk {
    RecorderOverDisk(const fs::path& recordings, const fs::path& ledger,
                     std::unique_ptr<RecorderEngine> engine)
        : rig(recordings, ledger),
          model(rig.library, rig.testKey.provider, rig.send.offer(),
                environment(std::move(engine))),
          seen(model.changes().subscribe([this] {
              if (model.errorMessage() &&
                  (messages.empty() || messages.back() != *model.errorMessage()))
                  messages.push_back(*model.errorMessage());
          })) {}

    // Runs the window's thread's jobs until `done`, under the generous deadline.
    bool until(const std::function<bool()>& done) {
        return test_support::wait_until([&] {
            rig.main.runPending();
            return done();
        });
    }

    testing::RecorderModelOnDisk rig;
    RecorderModel model;
    std::vector<std::string> messages;

  private:
    RecorderModelEnvironment environment(std::unique_ptr<RecorderEngine> engine) {
        RecorderModelEnvironment env = rig.environment();
        env.engine = std::move(engine);
        auto devices = std::make_unique<testing::FakeSoundDevices>(rig.main);
        SoundDeviceSnapshot snapshot;
        snapshot.reachable = true;
        snapshot.microphones = {{kMic, "USB Mic"}};
        snapshot.defaultInput = kMic;
        snapshot.defaultOutput = "speakers";
        snapshot.outputHasMonitor = true;
        devices->set(snapshot);
        env.devices = std::move(devices);
        env.seal = [this](const fs::path& plain) {
            return RecordingContainer::protect(plain, rig.testKey.key);
        };
        return env;
    }

    platform::Observable::Subscription seen;
};

// Inside the namespace: a recording on the fake sound server into the small tmpfs, through the
// real engine, writers, mixer, model and library.
TEST(DiskFullChild, DISABLED_RecordsOntoASmallTmpfs) {
    if (!std::getenv(kChildMark)) GTEST_SKIP() << "only as the child of DiskFullRecordingTest";
    TempDir dir;
    const std::optional<fs::path> disk = smallDisk(dir, "size=2m,mode=0700");
    if (!disk) GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    const fs::path recordings = *disk / "Recordings";
    auto sound = std::make_shared<platform::FakeSoundServer>();
    RecorderOverDisk over(recordings, fs::path(dir.path()) / "transfer-state.json",
                          realEngine(sound, recordings));
    platform::ManualScheduler& main = over.rig.main;
    RecordingLibrary& library = over.rig.library;
    const RecordingKey& key = over.rig.testKey.key;
    RecorderModel& model = over.model;
    std::vector<std::string>& messages = over.messages;
    main.runPending();
    auto until = [&](const std::function<bool()>& done) { return over.until(done); };

    model.start();
    ASSERT_TRUE(until([&] { return model.state() == State::recording; }))
        << messages.size() << " " << (messages.empty() ? "" : messages.back());
    // 2 MiB hold about 5.5 s of the two tracks (4 bytes a frame each). Feed 12 s of sound, a
    // tenth at a time, and see where the model learns of the full disk.
    size_t fedWhenStopped = 0;
    for (size_t i = 0; i < 120 && !fedWhenStopped; ++i) {
        ASSERT_TRUE(sound->latest(kMic)->deliver(platform::makeFloatBuffer(tenth(1000, i))));
        ASSERT_TRUE(sound->latest(kMonitor)->deliver(platform::makeFloatBuffer(tenth(440, i))));
        // Each tenth is written before the next is fed, as a live source would pace it.
        ASSERT_TRUE(test_support::wait_until([&] {
            auto capture =
                std::find_if(fs::directory_iterator(recordings), fs::directory_iterator(),
                             [](const fs::directory_entry& e) {
                                 return e.path().filename().string().rfind(".capture-", 0) == 0;
                             });
            main.runPending();
            if (model.state() != State::recording) return true;
            if (capture == fs::directory_iterator()) return false;
            std::error_code ec;
            const auto a = fs::file_size(capture->path() / "mic.pcm", ec);
            const auto b = fs::file_size(capture->path() / "application.pcm", ec);
            return a >= (i + 1) * 19200 && b >= (i + 1) * 19200;
        })) << "tenth "
            << i;
        if (model.state() != State::recording) fedWhenStopped = i + 1;
    }
    // Stopped within a tenth of the disk filling up, not at some later Stop.
    ASSERT_GT(fedWhenStopped, 0u) << "the recording went on";
    EXPECT_GE(fedWhenStopped, 50u);
    EXPECT_LE(fedWhenStopped, 56u);

    // The mix does not fit either: the user is told, once, what is true then: the recording
    // stopped, and its tracks are kept where they wait for free space.
    ASSERT_TRUE(until([&] { return !model.isBusy(); }));
    EXPECT_EQ(model.state(), State::failed);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("The disk is full. Recording stopped at 00:0", 0), 0u)
        << messages[0];
    EXPECT_NE(messages[0].find("were kept in " + recordings.string() + "/.capture-"),
              std::string::npos)
        << messages[0];
    EXPECT_NE(messages[0].find("when there is enough free space."), std::string::npos)
        << messages[0];
    EXPECT_EQ(messages[0].find("saved."), std::string::npos) << messages[0];
    expectWholeSentences(messages[0]);
    EXPECT_TRUE(library.items().empty());
    model.setErrorMessage(std::nullopt);  // read

    // Space comes back: within 30 s the recording is finished and listed, and the raw tracks go.
    ASSERT_EQ(::mount(nullptr, disk->c_str(), nullptr, MS_REMOUNT, "size=8m,mode=0700"), 0)
        << std::strerror(errno);
    main.advance(30s);
    ASSERT_EQ(library.items().size(), 1u) << messages.back();
    // And then that it has been saved.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].rfind("The recording interrupted on ", 0), 0u) << messages[1];
    EXPECT_NE(messages[1].find("whose tracks were kept in " + recordings.string() + "/.capture-"),
              std::string::npos)
        << messages[1];
    EXPECT_NE(messages[1].find(", has been saved."), std::string::npos) << messages[1];
    EXPECT_EQ(library.items()[0].title.rfind("Recovered recording ", 0), 0u);
    for (const auto& e : fs::directory_iterator(recordings))
        EXPECT_EQ(e.path().extension(), ".bcrecording") << e.path();
    auto opened = RecordingContainer::open(library.items()[0].url, key);
    ASSERT_TRUE(opened.ok());
    EXPECT_GT(opened->audio.size(), 20'000u);  // about 5 s of AAC at 64 kbit/s
}

// Fills the file system of `folder` up: with bytes, or with empty files until no file can be
// made. True once the file system refused with ENOSPC.
bool fillUp(const fs::path& folder, bool files) {
    for (int n = 0; n < 100000; ++n) {
        const int fd = ::open((folder / ("filler-" + std::to_string(n))).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return errno == ENOSPC;
        if (files) {
            ::close(fd);
            continue;
        }
        const std::string block(64 << 10, 'a');
        ssize_t wrote = 0;
        while ((wrote = ::write(fd, block.data(), block.size())) > 0) {
        }
        const int err = errno;
        ::close(fd);
        return wrote < 0 && err == ENOSPC;
    }
    return false;
}

// Inside the namespace: Record pressed on a full disk, one with no room for a sample and one with
// no room for the session's folder, through the real engine, writers, model and library.
TEST(DiskFullChild, DISABLED_RecordIsPressedOnAFullDisk) {
    if (!std::getenv(kChildMark)) GTEST_SKIP() << "only as the child of DiskFullRecordingTest";
    for (const bool outOfFiles : {false, true}) {
        SCOPED_TRACE(outOfFiles ? "no file can be made" : "no byte can be written");
        TempDir dir;
        const char* options = outOfFiles ? "size=1m,nr_inodes=16,mode=0700" : "size=1m,mode=0700";
        const std::optional<fs::path> disk = smallDisk(dir, options);
        if (!disk) GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
        const fs::path recordings = *disk / "Recordings";
        ASSERT_TRUE(fillUp(recordings, outOfFiles));

        auto sound = std::make_shared<platform::FakeSoundServer>();
        RecorderOverDisk over(recordings, fs::path(dir.path()) / "transfer-state.json",
                              realEngine(sound, recordings));
        RecorderModel& model = over.model;
        const std::vector<std::string>& messages = over.messages;
        auto until = [&](const std::function<bool()>& done) { return over.until(done); };
        over.rig.main.runPending();

        model.start();
        ASSERT_TRUE(until([&] { return model.state() != State::starting; }));
        if (model.state() == State::recording) {  // the call's first sound finds no room
            ASSERT_TRUE(sound->latest(kMic)->deliver(platform::makeFloatBuffer(tenth(1000, 0))));
            ASSERT_TRUE(sound->latest(kMonitor)->deliver(platform::makeFloatBuffer(tenth(440, 0))));
        }
        ASSERT_TRUE(until([&] { return !model.isBusy(); }));

        // One message, which says first, with no path, that nothing was recorded and why, and
        // names no folder that is not there.
        EXPECT_EQ(model.state(), State::failed);
        ASSERT_EQ(messages.size(), 1u);
        const std::string& said = messages[0];
        EXPECT_EQ(said.substr(0, said.find('\n')),
                  "The recording could not start: the disk is full, so nothing was recorded.");
        EXPECT_NE(said.find(recordings.string()), std::string::npos) << said;
        EXPECT_EQ(said.find(".capture-"), std::string::npos) << said;
        EXPECT_EQ(said.find(".pcm"), std::string::npos) << said;
        for (const auto& entry : fs::directory_iterator(recordings))
            EXPECT_EQ(entry.path().filename().string().rfind("filler-", 0), 0u) << entry.path();
        EXPECT_TRUE(over.rig.library.items().empty());
        ::umount(disk->c_str());
    }
}

// Inside the namespace: seals that the small tmpfs has no room for, an earlier run's plain
// recording at start and then a new one, each told once and sealed once space is freed, while
// the application runs.
TEST(DiskFullChild, DISABLED_SealsWhenSpaceIsFreed) {
    if (!std::getenv(kChildMark)) GTEST_SKIP() << "only as the child of DiskFullRecordingTest";
    TempDir dir;
    const std::optional<fs::path> disk = smallDisk(dir, "size=1m,mode=0700");
    if (!disk) GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    const fs::path recordings = *disk / "Recordings";
    auto writeBytes = [](const fs::path& path, size_t size) {
        std::ofstream(path, std::ios::binary) << std::string(size, 'a');
        return fs::file_size(path) == size;
    };
    // Room for it, not for its encrypted copy beside it.
    const fs::path earlier = recordings / "combined-call-2025-01-01-09-00-00.m4a";
    ASSERT_TRUE(writeBytes(earlier, 600 << 10));

    auto engine = std::make_unique<testing::FakeRecorderEngine>();
    testing::FakeRecorderEngine& fakeEngine = *engine;
    RecorderOverDisk over(recordings, fs::path(dir.path()) / "transfer-state.json",
                          std::move(engine));
    platform::ManualScheduler& main = over.rig.main;
    RecordingLibrary& library = over.rig.library;
    RecorderModel& model = over.model;
    const std::vector<std::string>& messages = over.messages;
    SealingRetry retry(model, library, main, over.rig.testKey.provider, false);
    main.runPending();
    auto until = [&](const std::function<bool()>& done) { return over.until(done); };
    auto noTemporaryLeft = [&] {
        for (const auto& e : fs::directory_iterator(recordings))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    };

    retry.protectAtStart();
    ASSERT_TRUE(until(
        [&] { return !library.sealing().isProtecting() && library.sealing().sealFailure(); }));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "A recording could not be encrypted: the disk holding " +
                               recordings.string() +
                               " is full. It is kept unencrypted and will be encrypted when "
                               "there is enough free space.");
    noTemporaryLeft();
    // While the disk stays full, it is neither written to again nor told again.
    for (int i = 0; i < 3; ++i) main.advance(SealingRetry::kSpaceCheck);
    EXPECT_TRUE(fs::exists(earlier));
    EXPECT_EQ(messages.size(), 1u);

    ASSERT_EQ(::mount(nullptr, disk->c_str(), nullptr, MS_REMOUNT, "size=4m,mode=0700"), 0)
        << std::strerror(errno);
    main.advance(SealingRetry::kSpaceCheck);
    ASSERT_TRUE(until([&] { return !fs::exists(earlier) && !library.sealing().isProtecting(); }));
    EXPECT_FALSE(library.sealing().sealFailure());
    EXPECT_EQ(messages.size(), 1u);
    ASSERT_EQ(library.items().size(), 1u);
    EXPECT_EQ(library.items()[0].url.extension(), ".bcrecording");

    // A new recording whose mix fits, but not its encrypted copy.
    const uint64_t free = fs::space(recordings).available;
    const fs::path filler = *disk / "filler";
    ASSERT_TRUE(writeBytes(filler, free - (300 << 10)));
    model.start();
    main.runPending();
    fakeEngine.finishStart();
    main.runPending();
    ASSERT_EQ(model.state(), State::recording);
    model.stop();
    const fs::path mixed = recordings / "combined-call-2025-01-01-10-00-00.m4a";
    ASSERT_TRUE(writeBytes(mixed, 200 << 10));
    fakeEngine.finishStop(RecordingResult{mixed.string(), {}});
    ASSERT_TRUE(until([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[1], "The recording could not be encrypted: the disk holding " +
                               recordings.string() + " is full. It was kept unencrypted at " +
                               mixed.string() +
                               " and will be encrypted when there is enough free space.");
    for (int i = 0; i < 3; ++i) main.advance(SealingRetry::kSpaceCheck);
    main.runPending();
    EXPECT_TRUE(fs::exists(mixed));
    noTemporaryLeft();

    fs::remove(filler);
    main.advance(SealingRetry::kSpaceCheck);
    ASSERT_TRUE(until([&] { return !fs::exists(mixed) && !library.sealing().isProtecting(); }));
    EXPECT_EQ(messages.size(), 2u) << messages.back();
    EXPECT_TRUE(until([&] {
        const auto& items = library.items();
        return items.size() == 2 && std::all_of(items.begin(), items.end(), [](const auto& item) {
                   return RecordingContainer::isContainerPath(item.url);
               });
    }));
}

// Runs the child test `name` in a private user and mount namespace; skipped where there is none.
void runInMountNamespace(const char* name) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-r", "-m"};
    for (const std::string& a : testing::childArguments(name)) argv.push_back(a);
    ::setenv(kChildMark, "1", 1);
    std::string out;
    const int status = test_support::run_program(argv, "", out);
    ::unsetenv(kChildMark);
    if (out.find("[==========]") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << out;
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DiskFullRecordingTest, SealsAreToldAndRetriedWhenSpaceIsFreed) {
    runInMountNamespace("DiskFullChild.DISABLED_SealsWhenSpaceIsFreed");
}

TEST(DiskFullRecordingTest, RecordOnAFullDiskSaysItCouldNotStart) {
    runInMountNamespace("DiskFullChild.DISABLED_RecordIsPressedOnAFullDisk");
}

TEST(DiskFullRecordingTest, StopsAtOnceAndIsSavedWhenSpaceComesBack) {
    runInMountNamespace("DiskFullChild.DISABLED_RecordsOntoASmallTmpfs");
}

}  // namespace
}  // namespace bv
