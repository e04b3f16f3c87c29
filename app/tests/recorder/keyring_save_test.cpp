// vell-test-labels: needs-dbus
// Stop while the keyring does not answer, through the recorder model, the real library, the
// libsecret store and a real D-Bus session bus per case (dbus-run-session with a bus
// configuration of the case's own): the recorder is ready again within 12 s, the user is told,
// the plain recording is listed, and once a real gnome-keyring holding the existing key answers,
// the recording is sealed with that key and no other key is made.
#include "app/recorder/capture/capture_recovery.h"
#include "app/recorder/recorder_model.h"
#include "app/recorder/sealing_retry.h"
#include "app/store/container/recording_container.h"
#include "app/store/container/recording_damage.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_library.h"
#include "app/tests/recorder/fake_recorder_engine.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "platform/audio/audio_probe.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/files/settings_store.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"
#include "platform/threads/task_runner.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_program;
using test_support::TempDir;
using test_support::wait_until;

const char* kCaseVariable = "BV_KEYRING_SAVE_CASE";
const char* kPassword = "keyring-save-test";
// A case takes seconds; one that has not ended by this is hung, and fails with what it said.
constexpr auto kCaseDeadline = std::chrono::milliseconds(150'000);

bool onPath(const std::string& program) {
    std::string out;
    return run_program({"sh", "-c", "command -v " + program}, "", out) == 0;
}

// A session bus of the case's own: `serviceDir`, when given, is where it finds services to
// start on demand.
std::string busConfig(const std::string& serviceDir) {
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
        "<auth>EXTERNAL</auth>";
    if (!serviceDir.empty()) config += "<servicedir>" + serviceDir + "</servicedir>";
    // A desktop session's own limit for a service being started.
    config +=
        "<limit name=\"service_start_timeout\">120000</limit>"
        "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
        "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    return config;
}

// An activation file for `name` whose program never claims it; it writes its process id beside
// itself so the case can end it.
void stuckService(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    const std::string pidFile = (dir / (name + ".pid")).string();
    std::ofstream(dir / (name + ".service"))
        << "[D-BUS Service]\nName=" << name << "\nExec=/bin/sh -c \"echo $$ > " << pidFile
        << "; exec sleep 60 </dev/null >/dev/null 2>&1\"\n";
}

// Runs the case in its own session bus; the child's gtest output tells.
void runCase(const std::string& mode, bool activationFiles,
             const std::string& test = "KeyringSaveCase.Run") {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "libsecret's glib threads are not instrumented for ThreadSanitizer";
#endif
    if (std::getenv(kCaseVariable)) GTEST_SKIP() << "parent case";
    if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon") || !onPath("gdbus"))
        GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or gdbus missing";
    TempDir home;
    fs::create_directory(home.file("run"));
    fs::permissions(home.file("run"), fs::perms::owner_all);
    const fs::path services = home.file("services");
    if (activationFiles) {
        stuckService(services, "org.freedesktop.secrets");
        // A prompt the keyring shows needs a prompter, which never answers either.
        stuckService(services, "org.gnome.keyring.SystemPrompter");
        stuckService(services, "org.gnome.keyring.PrivatePrompter");
    }
    std::ofstream(home.file("bus.conf")) << busConfig(activationFiles ? services.string() : "");
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string out;
    int status = run_program(
        {"dbus-run-session", "--config-file=" + home.file("bus.conf"), "--", "env",
         "HOME=" + home.path(), "XDG_DATA_HOME=" + home.file("data"),
         "XDG_CONFIG_HOME=" + home.file("config"), "XDG_RUNTIME_DIR=" + home.file("run"),
         "DISPLAY=", "WAYLAND_DISPLAY=", std::string(kCaseVariable) + "=" + mode, self,
         "--gtest_filter=" + test},
        "", out, kCaseDeadline);
    if (fs::exists(services))
        for (const auto& entry : fs::directory_iterator(services))
            if (entry.path().extension() == ".pid") {
                std::ifstream in(entry.path());
                pid_t pid = 0;
                if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
            }
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    // The case's figures, for the log.
    for (size_t at = out.find("[ case "); at != std::string::npos; at = out.find("[ case ", at + 1))
        std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
}

TEST(KeyringSave, ActivatableKeyringThatNeverStartsAtTheProductsBound) {
    runCase("activation", true);
}

TEST(KeyringSave, BusWithNoKeyring) {
    runCase("nothing", false);
}

TEST(KeyringSave, LockedKeyringWhosePromptIsNeverAnswered) {
    runCase("locked", true);
}

TEST(KeyringSave, AnItemThatIsNotAKeyIsToldAndItsRemovalSeals) {
    runCase("not-a-key", false, "KeyringSaveCase.ItemThatIsNotAKey");
}

TEST(KeyringSave, RecordingsAnEarlierRunLeftPlainAreToldOnceAtStart) {
    runCase("earlier", false, "KeyringSaveCase.LeftPlainByAnEarlierRun");
}

TEST(KeyringSave, AKeyTheKeyringLostIsToldOnceAndByEachRecordingSealedWithIt) {
    runCase("lost", false, "KeyringSaveCase.KeyLost");
}

TEST(KeyringSave, AKeyClearedWhileRunningIsStoredBackAndOpensEverythingAtTheNextStart) {
    runCase("cleared", false, "KeyringSaveCase.KeyClearedWhileRunning");
}

// --- inside the case's own bus ---------------------------------------------------------------

bool secretsOwned() {
    std::string out;
    run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                 "org.freedesktop.secrets"},
                "", out);
    return out.find("true") != std::string::npos;
}

// The process that owns the Secret Service's name now; 0 when none does.
pid_t secretsOwner() {
    std::string out;
    run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method",
                 "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"},
                "", out);
    const size_t at = out.find("uint32 ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

// Starts gnome-keyring with the login keyring unlocked (made on first use).
void startKeyring() {
    std::string out;
    EXPECT_EQ(
        run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, kPassword, out),
        0)
        << out;
    run_program({"gnome-keyring-daemon", "--start", "--components=secrets"}, "", out);
    EXPECT_TRUE(wait_until(secretsOwned, 10s));
}

void stopKeyring() {
    const pid_t pid = secretsOwner();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until([] { return !secretsOwned(); }, 10s));
}

void lockLoginKeyring() {
    std::string out;
    ASSERT_EQ(run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                           "--object-path", "/org/freedesktop/secrets", "--method",
                           "org.freedesktop.Secret.Service.Lock",
                           "['/org/freedesktop/secrets/collection/login']"},
                          "", out),
              0)
        << out;
}

// The key an earlier run stored, put in place by hand.
RecordingKey storeExistingKey() {
    RecordingKey key;
    EXPECT_TRUE(platform::secureRandom({key.data(), RecordingKey::kSize}));
    platform::LibsecretStore store;
    EXPECT_EQ(store.add(RecordingKeyProvider::serviceName(), RecordingKeyProvider::kAccount,
                        {key.data(), RecordingKey::kSize}),
              0);
    return key;
}

SoundDeviceSnapshot oneMicrophone() {
    SoundDeviceSnapshot s;
    s.reachable = true;
    s.microphones = {{"studio", "Studio Mic"}};
    s.defaultInput = "studio";
    s.defaultOutput = "speakers";
    s.outputHasMonitor = true;
    return s;
}

TEST(KeyringSaveCase, Run) {
    const char* mode = std::getenv(kCaseVariable);
    if (!mode) GTEST_SKIP() << "runs inside its own session bus only";
    const std::string which = mode;
    const auto bound = which == "activation" ? RecordingKeyProvider::kWait : 2000ms;

    startKeyring();
    const RecordingKey existing = storeExistingKey();
    if (which == "locked")
        lockLoginKeyring();
    else
        stopKeyring();

    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::create_directory(folder);
    platform::LibsecretStore secrets(bound);
    RecordingKeyProvider keys(secrets, RecordingKeyProvider::serviceName(), bound);
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    platform::FakeSettingsStore settings;
    testing::FakeSendOffer send;
    testing::FakeWindowService windows;
    platform::TaskRunner workers;
    RecordingLibrary library(
        [folder] {
            return platform::FolderResult{folder, {}};
        },
        fs::path(dir.path()) / "transfer-state.json", main, keys, probe, workers.runner());
    RecorderModelEnvironment env;
    env.mainThread = &main;
    auto engineMade = std::make_unique<testing::FakeRecorderEngine>();
    testing::FakeRecorderEngine& engine = *engineMade;
    env.engine = std::move(engineMade);
    auto devices = std::make_unique<testing::FakeSoundDevices>(main);
    devices->set(oneMicrophone());
    env.devices = std::move(devices);
    env.reminder = std::make_unique<testing::FakeMicrophoneReminder>();
    env.windows = &windows;
    env.settings = &settings;
    env.background = workers.runner();
    env.recoverCaptures = [] { return CaptureRecoveryReport{}; };
    {
        RecorderModel model(library, keys, send.offer(), std::move(env));
        SealingRetry retry(model, library, main, keys);
        retry.watch()->waitUntilWatching();
        auto pumped = [&](const std::function<bool()>& done) {
            return [&main, done] {
                // The library hands what its workers read over in batches, on a timer.
                main.advance(std::chrono::milliseconds(10));
                return done();
            };
        };

        model.start();
        main.runPending();
        engine.finishStart();
        main.runPending();
        ASSERT_EQ(model.state(), RecorderModel::State::recording);
        const fs::path mixed = folder / "combined-call-2026-12-16-01-00-00.m4a";
        std::ofstream(mixed) << "the call's audio";

        const auto pressed = std::chrono::steady_clock::now();
        model.stop();
        main.runPending();
        engine.finishStop(RecordingResult{mixed.string(), {}});
        // Told once the library has listed the recording (its file is looked at on a worker).
        ASSERT_TRUE(
            wait_until(pumped([&] { return !model.isBusy() && model.errorMessage(); }), 60s));
        const auto ready = std::chrono::steady_clock::now() - pressed;
        std::printf("[ case %s ] Stop to ready: %lld ms\n", mode,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(ready).count()));
        EXPECT_LT(ready, 12s);
        EXPECT_TRUE(model.canStart());
        ASSERT_TRUE(model.errorMessage());
        std::printf("[ case %s ] told: %s\n", mode, model.errorMessage()->c_str());
        EXPECT_NE(model.errorMessage()->find(RecordingFlow::kKeptUnencrypted), std::string::npos);
        ASSERT_EQ(library.items().size(), 1u);
        EXPECT_EQ(library.items()[0].url, mixed);
        EXPECT_TRUE(fs::exists(mixed));

        // A real keyring that holds the existing key answers now.
        if (which == "locked") stopKeyring();
        startKeyring();
        auto sealed = [&] {
            return library.items().size() == 1 &&
                   RecordingContainer::isContainerPath(library.items()[0].url) &&
                   !fs::exists(mixed);
        };
        ASSERT_TRUE(wait_until(pumped(sealed), 30s));
        auto opened = RecordingContainer::open(library.items()[0].url, existing);
        ASSERT_TRUE(opened) << opened.error().description();
        EXPECT_EQ(std::string(opened->audio.begin(), opened->audio.end()), "the call's audio");
        workers.waitIdle();
    }
    std::string out;
    run_program({"secret-tool", "search", "--all", "service", RecordingKeyProvider::serviceName(),
                 "account", RecordingKeyProvider::kAccount},
                "", out);
    const std::string itemPath = "label = " + RecordingKeyProvider::serviceName() + "\n";
    size_t items = 0;
    for (size_t at = out.find(itemPath); at != std::string::npos; at = out.find(itemPath, at + 1))
        ++items;
    EXPECT_EQ(items, 1u) << out;
    stopKeyring();
}

// The recorder model over the real library in a folder of its own and the libsecret store of
// the case's bus, with the sealing retry watching that bus. `earlier`: recordings an earlier run
// left, copied into its folder before anything looks there.
struct Rig {
    explicit Rig(std::chrono::milliseconds bound, const std::vector<fs::path>& earlier = {})
        : secrets(bound),
          keys(secrets, RecordingKeyProvider::serviceName(), bound,
               LostKeyRecord(
                   [this] {
                       return platform::FolderResult{folder, {}};
                   },
                   [this] {
                       return platform::FolderResult{dir.path(), {}};
                   })) {
        fs::create_directory(folder);
        for (const fs::path& file : earlier) fs::copy_file(file, folder / file.filename());
        library.emplace(
            [this] {
                return platform::FolderResult{folder, {}};
            },
            fs::path(dir.path()) / "transfer-state.json", main, keys, probe, workers.runner());
        RecorderModelEnvironment env;
        env.mainThread = &main;
        auto engineMade = std::make_unique<testing::FakeRecorderEngine>();
        engine = engineMade.get();
        env.engine = std::move(engineMade);
        auto devices = std::make_unique<testing::FakeSoundDevices>(main);
        devices->set(oneMicrophone());
        env.devices = std::move(devices);
        env.reminder = std::make_unique<testing::FakeMicrophoneReminder>();
        env.windows = &windows;
        env.settings = &settings;
        env.background = workers.runner();
        env.recoverCaptures = [] { return CaptureRecoveryReport{}; };
        model.emplace(*library, keys, send.offer(), std::move(env));
        retry.emplace(*model, *library, main, keys);
        retry->watch()->waitUntilWatching();
    }
    ~Rig() {
        retry.reset();
        model.reset();
        workers.waitIdle();
        library.reset();
    }

    bool until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
        return wait_until(
            [&] {
                // The library hands what its workers read over in batches, on a timer.
                main.advance(std::chrono::milliseconds(10));
                return done();
            },
            deadline);
    }
    // A recording made and stopped now; its plain file.
    fs::path record(const std::string& name) {
        model->start();
        main.runPending();
        engine->finishStart();
        main.runPending();
        EXPECT_EQ(model->state(), RecorderModel::State::recording);
        const fs::path mixed = folder / name;
        std::ofstream(mixed) << "audio of " << name;
        model->stop();
        main.runPending();
        engine->finishStop(RecordingResult{mixed.string(), {}});
        EXPECT_TRUE(until([&] { return !model->isBusy(); }));
        return mixed;
    }
    // `count` recordings are listed, each of them sealed.
    bool allSealed(size_t count) const {
        if (library->items().size() != count) return false;
        for (const auto& item : library->items())
            if (!RecordingContainer::isContainerPath(item.url)) return false;
        return true;
    }
    // Each listed recording opens with the key the keyring holds now.
    void expectOpenWithTheKeyringsKey() const {
        platform::LibsecretStore store;
        platform::SecretLookup found =
            store.find(RecordingKeyProvider::serviceName(), RecordingKeyProvider::kAccount);
        ASSERT_EQ(found.status, 0);
        ASSERT_EQ(found.secret.size(), RecordingKey::kSize);
        const RecordingKey key(found.secret.data());
        for (const auto& item : library->items()) {
            auto opened = RecordingContainer::open(item.url, key);
            EXPECT_TRUE(opened) << opened.error().description();
        }
    }

    TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    platform::LibsecretStore secrets;
    RecordingKeyProvider keys;
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    platform::FakeSettingsStore settings;
    testing::FakeSendOffer send;
    testing::FakeWindowService windows;
    platform::TaskRunner workers;
    std::optional<RecordingLibrary> library;
    testing::FakeRecorderEngine* engine = nullptr;
    std::optional<RecorderModel> model;
    std::optional<SealingRetry> retry;
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A number in brackets, as a status code would show.
bool showsANumber(const std::string& text) {
    for (size_t at = text.find('('); at != std::string::npos; at = text.find('(', at + 1)) {
        size_t i = at + 1;
        if (i < text.size() && text[i] == '-') ++i;
        if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) return true;
    }
    return false;
}

// The keyring answers, but the recording key's item holds 5 bytes (stored with secret-tool under
// a label of its own): the user is told what is so, where to remove it, and that recordings
// wait; it is never replaced; once it is removed, every waiting recording is sealed with a new
// key that the keyring holds.
TEST(KeyringSaveCase, ItemThatIsNotAKey) {
    if (!std::getenv(kCaseVariable)) GTEST_SKIP() << "runs inside its own session bus only";
    startKeyring();
    std::string out;
    ASSERT_EQ(run_program(
                  {"secret-tool", "store", "--label=Old recorder secret", "service",
                   RecordingKeyProvider::serviceName(), "account", RecordingKeyProvider::kAccount},
                  "12345", out),
              0)
        << out;
    {
        Rig rig(2000ms);
        std::ofstream(rig.folder / "combined-call-2026-12-15-09-00-00.m4a") << "an earlier call";
        const std::string notAKey =
            "The keyring holds an item for the recording key that is not a key, so recordings "
            "stay unencrypted until it is removed. Remove the item \u201cOld recorder "
            "secret\u201d with your desktop's passwords and keys app; recordings are encrypted "
            "as soon as it is gone.";

        rig.retry->protectAtStart();
        ASSERT_TRUE(rig.until([&] { return rig.model->errorMessage().has_value(); }));
        EXPECT_EQ(*rig.model->errorMessage(), "1 recording is still unencrypted. " + notAKey);

        rig.model->setErrorMessage(std::nullopt);
        const fs::path mixed = rig.record("combined-call-2026-12-16-01-00-00.m4a");
        // Told once the library has listed it (its file is looked at on a worker).
        ASSERT_TRUE(rig.until([&] { return rig.model->errorMessage().has_value(); }));
        const std::string told = *rig.model->errorMessage();
        std::printf("[ case not-a-key ] told: %s\n", told.c_str());
        EXPECT_NE(told.find(notAKey + " " + RecordingFlow::kKeptUnencryptedUntilRemoved),
                  std::string::npos)
            << told;
        EXPECT_EQ(told.find("as soon as the keyring answers"), std::string::npos) << told;
        EXPECT_FALSE(showsANumber(told)) << told;
        EXPECT_TRUE(fs::exists(mixed));
        ASSERT_TRUE(rig.until([&] { return rig.library->items().size() == 2; }));

        // Never replaced: it is still there, as it was.
        run_program({"secret-tool", "lookup", "service", RecordingKeyProvider::serviceName(),
                     "account", RecordingKeyProvider::kAccount},
                    "", out);
        EXPECT_EQ(out, "12345");

        // The user removes it: both recordings are sealed, with a key the keyring now holds.
        ASSERT_EQ(
            run_program({"secret-tool", "clear", "service", RecordingKeyProvider::serviceName(),
                         "account", RecordingKeyProvider::kAccount},
                        "", out),
            0)
            << out;
        ASSERT_TRUE(rig.until([&] { return rig.allSealed(2); }));
        rig.expectOpenWithTheKeyringsKey();
        EXPECT_FALSE(fs::exists(mixed));
    }
    stopKeyring();
}

// An earlier run left two recordings plain; this one starts while no keyring is on the bus:
// one message says so, for both; when a keyring comes, both are sealed.
TEST(KeyringSaveCase, LeftPlainByAnEarlierRun) {
    if (!std::getenv(kCaseVariable)) GTEST_SKIP() << "runs inside its own session bus only";
    {
        Rig rig(2000ms);
        std::ofstream(rig.folder / "combined-call-2026-12-15-09-00-00.m4a") << "one";
        std::ofstream(rig.folder / "combined-call-2026-12-15-10-00-00.m4a") << "two";
        rig.retry->protectAtStart();
        ASSERT_TRUE(rig.until([&] { return rig.model->errorMessage().has_value(); }));
        // Whatever else runs to the end of the pass, nothing more is said.
        rig.workers.waitIdle();
        rig.main.runPending();
        EXPECT_EQ(*rig.model->errorMessage(),
                  "2 recordings are still unencrypted. The recording key couldn't be read: no "
                  "keyring service is running. Install or start one, such as gnome-keyring, then "
                  "log out and back in. They will be encrypted as soon as the keyring answers.");

        startKeyring();
        ASSERT_TRUE(rig.until([&] { return rig.allSealed(2); }));
        rig.expectOpenWithTheKeyringsKey();
        EXPECT_EQ(occurrences(*rig.model->errorMessage(), "still unencrypted"), 1u);
    }
    stopKeyring();
}

// A run seals a recording; the keyring then loses the key's item (the user cleared it, or a new
// login keyring took the old one's place). The next run makes a new key as it seals a recording
// and tells the user once that the recordings sealed before cannot be opened without the earlier
// key; the earlier recording says the same where it is listed, and the one sealed now opens.
TEST(KeyringSaveCase, KeyLost) {
    if (!std::getenv(kCaseVariable)) GTEST_SKIP() << "runs inside its own session bus only";
    startKeyring();
    TempDir kept;
    fs::path earlier;
    {
        Rig rig(2000ms);
        rig.record("combined-call-2026-12-15-09-00-00.m4a");
        ASSERT_TRUE(rig.until([&] { return rig.allSealed(1); }));
        EXPECT_FALSE(rig.model->errorMessage());  // a first key replaces nothing
        earlier = fs::path(kept.path()) / rig.library->items()[0].url.filename();
        fs::copy_file(rig.library->items()[0].url, earlier);
    }
    std::string out;
    ASSERT_EQ(run_program({"secret-tool", "clear", "service", RecordingKeyProvider::serviceName(),
                           "account", RecordingKeyProvider::kAccount},
                          "", out),
              0)
        << out;
    {
        Rig rig(2000ms, {earlier});
        rig.record("combined-call-2026-12-16-01-00-00.m4a");
        ASSERT_TRUE(rig.until([&] { return rig.model->errorMessage().has_value(); }));
        const std::string told = *rig.model->errorMessage();
        std::printf("[ case lost ] told: %s\n", told.c_str());
        EXPECT_NE(told.find("Recordings encrypted before can\u2019t be opened without the "
                            "earlier key."),
                  std::string::npos)
            << told;
        EXPECT_NE(told.find("passwords and keys app"), std::string::npos) << told;
        EXPECT_FALSE(showsANumber(told)) << told;

        ASSERT_TRUE(rig.until([&] { return rig.allSealed(2); }));
        auto damageOf = [&](const std::string& name) -> std::optional<std::string> {
            for (const auto& item : rig.library->items())
                if (item.fileName() == name) return item.damage;
            return std::nullopt;
        };
        ASSERT_TRUE(rig.until([&] { return damageOf(earlier.filename()).has_value(); }));
        EXPECT_EQ(*damageOf(earlier.filename()), kLostKeyText);
        for (const auto& item : rig.library->items())
            EXPECT_EQ(item.lostKey, item.fileName() == earlier.filename()) << item.fileName();
        auto opened = RecordingContainer::open(rig.folder / earlier.filename(), rig.keys);
        ASSERT_FALSE(opened);
        EXPECT_EQ(unreadableRecordingText(opened.error()), kLostKeyText);
        auto sealedNow = RecordingContainer::open(
            rig.folder / "combined-call-2026-12-16-01-00-00.bcrecording", rig.keys);
        EXPECT_TRUE(sealedNow) << sealedNow.error().description();
        rig.workers.waitIdle();
        rig.main.runPending();
        EXPECT_EQ(occurrences(*rig.model->errorMessage(), "Recordings encrypted before"), 1u);
    }
    stopKeyring();
}

// A run seals a recording; the keyring's item is cleared while the run goes on (secret-tool
// clear), and it records another. The key the run holds goes back into the keyring before
// anything is sealed with it, the user is told once, and the next start (a store and provider of
// its own) opens both recordings without making a key.
TEST(KeyringSaveCase, KeyClearedWhileRunning) {
    if (!std::getenv(kCaseVariable)) GTEST_SKIP() << "runs inside its own session bus only";
    startKeyring();
    TempDir kept;
    std::vector<fs::path> sealed;
    {
        Rig rig(2000ms);
        rig.record("combined-call-2026-12-17-09-00-00.m4a");
        ASSERT_TRUE(rig.until([&] { return rig.allSealed(1); }));
        std::string out;
        ASSERT_EQ(
            run_program({"secret-tool", "clear", "service", RecordingKeyProvider::serviceName(),
                         "account", RecordingKeyProvider::kAccount},
                        "", out),
            0)
            << out;
        rig.record("combined-call-2026-12-17-10-00-00.m4a");
        ASSERT_TRUE(rig.until([&] { return rig.allSealed(2); }));
        EXPECT_TRUE(rig.until(
            [&] {
                return rig.model->errorMessage() &&
                       rig.model->errorMessage()->find(kKeyRestoredNotice) != std::string::npos;
            },
            10s));
        rig.workers.waitIdle();
        rig.main.runPending();
        const std::string told = rig.model->errorMessage().value_or("");
        std::printf("[ case cleared ] told: %s\n", told.c_str());
        EXPECT_EQ(occurrences(told, kKeyRestoredNotice), 1u);
        rig.expectOpenWithTheKeyringsKey();
        for (const auto& item : rig.library->items()) {
            sealed.push_back(fs::path(kept.path()) / item.url.filename());
            fs::copy_file(item.url, sealed.back());
        }
    }
    {
        Rig nextStart(2000ms, sealed);
        for (const fs::path& file : sealed) {
            auto opened =
                RecordingContainer::open(nextStart.folder / file.filename(), nextStart.keys);
            EXPECT_TRUE(opened) << file.filename() << ": " << opened.error().description();
        }
        nextStart.workers.waitIdle();
        nextStart.main.runPending();
        EXPECT_FALSE(nextStart.keys.replacesLostKey());
        const std::string told = nextStart.model->errorMessage().value_or("");
        EXPECT_EQ(told.find("Recordings encrypted before"), std::string::npos) << told;
    }
    stopKeyring();
}

}  // namespace
}  // namespace bv
