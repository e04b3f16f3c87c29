// vell-test-labels: unit
#include "app/shell/updater.h"
#include "app/ports/app_version.h"
#include "app/shell/login_item.h"
#include "app/shell/update_controller.h"
#include "app/shell/update_install.h"
#include "app/shell/update_signature.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_dialogs.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/shell/signal_state.h"
#include "platform/files/app_folders.h"
#include "platform/files/settings_store.h"
#include "test_support/files.h"
#include "test_support/network.h"
#include "test_support/process.h"
#include "test_support/special_files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using bv::RecorderActivity;
using Outcome = bv::UpdateController::Outcome;
using test_support::run_program;

TEST(Updater, WithoutFeedOrKeyThereIsNoController) {
    bv::test::qtApplication();
    platform::FakeSettingsStore settings;
    bv::test::FakeDialogs dialogs;
    for (bv::UpdateConfig config :
         {bv::UpdateConfig{}, bv::UpdateConfig{"https://example.invalid/feed", ""},
          bv::UpdateConfig{"", "key"}}) {
        bv::Updater updater(config, settings, dialogs);
        EXPECT_FALSE(updater.hasController());
        EXPECT_FALSE(updater.canCheckForUpdates());
        updater.setAutomaticallyChecksForUpdates(true);
        EXPECT_FALSE(updater.automaticallyChecksForUpdates());
        EXPECT_FALSE(settings.stringForKey(bv::Updater::kAutomaticChecksKey));
        updater.checkForUpdates();  // nothing happens
    }
    test_support::TempDir folder;
    std::ofstream(folder.file("update.conf"))
        << "SUFeedURL = https://example.invalid/feed.json\nSUPublicEDKey=\n";
    EXPECT_FALSE(bv::UpdateConfig::load(folder.file("update.conf")).isComplete());
}

// update.conf is read before any window: a FIFO in its place leaves the updater off, at once.
TEST(Updater, FifoAsTheConfigurationLeavesTheUpdaterOffAtOnce) {
    test_support::TempDir folder;
    const std::string file = folder.file("update.conf");
    ASSERT_TRUE(test_support::make_special_file(test_support::SpecialFile::fifo, file));
    bv::UpdateConfig config{"https://example.invalid/feed.json", "key"};
    EXPECT_TRUE(
        test_support::returns_within([&] { config = bv::UpdateConfig::load(file); }, {file}));
    EXPECT_FALSE(config.isComplete());
    fs::remove(file);
    std::ofstream(file) << "SUFeedURL = https://example.invalid/feed.json\nSUPublicEDKey=abc\n";
    config = bv::UpdateConfig::load(file);
    EXPECT_EQ(config.feedURL, QStringLiteral("https://example.invalid/feed.json"));
    EXPECT_EQ(config.publicKey, QStringLiteral("abc"));
}

TEST(Updater, TheInstallWaitsWhileTheRecorderIsBusy) {
    bv::test::qtApplication();
    platform::FakeSettingsStore settings;
    bv::test::FakeDialogs dialogs;
    bv::Updater updater({}, settings, dialogs);
    bv::test::FakeRecorder recorder;
    updater.observe(recorder);
    int first = 0, second = 0;
    EXPECT_FALSE(updater.postponeRelaunch([&] { ++first; }));  // idle: install now
    EXPECT_EQ(first, 0);

    for (auto busy :
         {RecorderActivity::starting, RecorderActivity::recording, RecorderActivity::saving}) {
        recorder.set(busy);
        EXPECT_TRUE(updater.postponeRelaunch([&] { ++first; }));
        EXPECT_TRUE(updater.postponeRelaunch([&] { ++second; }));  // replaces the held one
        recorder.set(RecorderActivity::paused);  // pausing and resuming keeps it held
        recorder.set(RecorderActivity::recording);
        EXPECT_TRUE(updater.hasPendingInstall());
        recorder.set(RecorderActivity::saved);
        EXPECT_FALSE(updater.hasPendingInstall());
        recorder.set(RecorderActivity::ready);
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 3);
    bv::test::settle();
    ASSERT_EQ(dialogs.notices.size(), 6u);
    EXPECT_EQ(dialogs.notices[0],
              "The update will install after this recording / Brindlecast Vezare restarts to "
              "finish updating once "
              "the recording is saved.");
}

// The Qt event loop runs while a test waits for an update's steps.
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    return bv::test::waitUntil(done, ms);
}

// A stand-in for one version of the program, as a launcher or the old version starts it: with
// an update channel it says it started, waits for the old version to end and notes that it
// took over; without one it prints its version.
std::string programScript(const std::string& version, const std::string& notes, bool starts) {
    if (!starts) return "#!/bin/sh\nexit 1\n";
    return "#!/bin/sh\n"
           "case \"$*\" in\n"
           "*--relaunched*--update-channel=3*)\n"
           "  printf 'started\\n' >&3\n"
           "  cat <&3 >/dev/null\n"
           "  echo " +
           version + " > '" + notes +
           "/took-over'\n"
           "  ;;\n"
           "*) echo " +
           version +
           " ;;\n"
           "esac\n";
}

void writeProgramFolder(const fs::path& folder, const std::string& version,
                        const std::string& notes, bool starts = true) {
    fs::create_directories(folder);
    std::ofstream(folder / "brindlecast-vezare") << programScript(version, notes, starts);
    fs::permissions(folder / "brindlecast-vezare", fs::perms::owner_all);
    std::ofstream(folder / "version") << version << "\n";
    std::ofstream(folder / "update.conf") << "SUFeedURL=https://example.invalid/feed.json\n";
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The address sanitizer keeps freed blocks in quarantine (up to 256 MiB), so there the
// resident memory says nothing of what the code under test holds: it is measured only with the
// real allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Peak resident memory since the last reset, in bytes.
long peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    }
    return -1;
}

// What Qt's network thread may copy out of the download's socket in one read: all the kernel has
// queued there, which can grow to the receive buffer's ceiling (the maximum of net.ipv4.tcp_rmem,
// towards which the kernel grows a fast connection's buffer). Under load that thread was seen
// holding 14 MB of such copies, in its own allocator arena, while the updater's own thread held
// under 1 MB: the transport reading ahead, freed as the updater writes the bytes out.
long socketReadAhead() {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_rmem");
    long least = 0, initial = 0, most = 0;
    limits >> least >> initial >> most;
    return most > 0 ? most : 6L << 20;
}

// A feed and its archives served over loopback, signed with keys the openssl command line
// makes; archives are made with tar, as the updater unpacks them.
class UpdateFeed : public ::testing::Test {
  protected:
    void SetUp() override {
        bv::test::qtApplication();
        root_ = folder_.path();
        for (const char* key : {"good", "other"}) {
            std::string out;
            ASSERT_EQ(run_program({"openssl", "genpkey", "-algorithm", "ed25519", "-out",
                                   file(key) + ".pem"},
                                  "", out),
                      0);
        }
        std::string der;
        ASSERT_EQ(run_program({"openssl", "pkey", "-in", file("good") + ".pem", "-pubout",
                               "-outform", "DER", "-out", file("good.pub")},
                              "", der),
                  0);
        std::string pub = test_support::read_whole_file(file("good.pub"));
        ASSERT_EQ(pub.size(), 44u);  // 12 bytes of key info, then the raw 32-byte key
        publicKey_ = QByteArray::fromStdString(pub.substr(12)).toBase64();
        places_.downloads = file("cache/Updates");
        places_.versions = file("data/Versions");

        port_ = test_support::free_tcp_port();
        ASSERT_NO_FATAL_FAILURE(serve(server_, port_, {}));
    }
    void TearDown() override {
        for (QProcess* server : {&server_, &tlsServer_}) {
            server->kill();
            server->waitForFinished(5000);
        }
        if (trusted_) QSslConfiguration::setDefaultConfiguration(*trusted_);
    }

    void serve(QProcess& server, uint16_t port, QStringList more) {
        server.setWorkingDirectory(QString::fromStdString(root_));
        server.start(QString::fromStdString(test_support::python3_path()),
                     QStringList{QString::fromStdString(test_support::source_dir() +
                                                        "/app/tests/shell/update_feed_server.py"),
                                 QString::number(port)} +
                         more);
        ASSERT_TRUE(server.waitForStarted(5000));
        ASSERT_TRUE(waitFor([&] {
            if (server.state() != QProcess::Running) return true;  // reported below
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(1000);
        }));
        ASSERT_EQ(server.state(), QProcess::Running) << server.readAllStandardError().toStdString();
    }

    // The same files over https, with a certificate for 127.0.0.1 this process trusts.
    void serveTls() {
        std::string out;
        ASSERT_EQ(run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                               file("tls.key"), "-out", file("tls.pem")},
                              "", out),
                  0)
            << out;
        tlsPort_ = test_support::free_tcp_port();
        ASSERT_NO_FATAL_FAILURE(
            serve(tlsServer_, tlsPort_,
                  {QStringLiteral("--tls"), QString::fromStdString(file("tls.pem")),
                   QString::fromStdString(file("tls.key"))}));
        trusted_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration withOurs = *trusted_;
        withOurs.addCaCertificates(
            QSslCertificate::fromPath(QString::fromStdString(file("tls.pem"))));
        QSslConfiguration::setDefaultConfiguration(withOurs);
    }
    QString tlsUrl(const std::string& name) const {
        return QStringLiteral("https://127.0.0.1:%1/%2")
            .arg(tlsPort_)
            .arg(QString::fromStdString(name));
    }

    std::string file(const std::string& name) const { return root_ + "/" + name; }
    QString url(const std::string& name) const {
        return QStringLiteral("http://127.0.0.1:%1/%2")
            .arg(port_)
            .arg(QString::fromStdString(name));
    }

    std::string sign(const std::string& key, const std::string& name) {
        std::string out;
        EXPECT_EQ(run_program({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                               file(key) + ".pem", "-in", file(name), "-out", file(name) + ".sig"},
                              "", out),
                  0);
        return QByteArray::fromStdString(test_support::read_whole_file(file(name) + ".sig"))
            .toBase64()
            .toStdString();
    }

    void writeFeed(const std::string& version, const std::string& url, long long size,
                   const std::string& signature) {
        std::ofstream(file("feed.json"))
            << R"({"version": ")" << version << R"(", "url": ")" << url << R"(", "size": )" << size
            << R"(, "signature": ")" << signature << "\"}";
    }

    // Packs a program folder of version `inside`, signs it with `key` and offers it as
    // `offered`; `tamper` changes the archive after signing.
    void publish(const std::string& offered, const std::string& inside, const std::string& key,
                 bool tamper = false) {
        std::string source = "src-" + inside, archive = "vezare-" + inside + ".tar.gz";
        writeProgramFolder(file(source), inside, root_);
        std::string out;
        ASSERT_EQ(run_program({"tar", "-czf", file(archive), "-C", file(source), "."}, "", out), 0);
        std::string signature = sign(key, archive);
        if (tamper) std::ofstream(file(archive), std::ios::binary | std::ios::app) << "!";
        writeFeed(offered, archive, test_support::read_whole_file(file(archive)).size(), signature);
    }

    Outcome check(const QString& feed, const bv::UpdateController::Limits& limits = {}) {
        bv::UpdateController controller({feed, QString::fromLatin1(publicKey_)}, "1.0.0", places_,
                                        [this](QString version, fs::path folder) {
                                            handedOver_.push_back({version, folder});
                                        });
        controller.limits = limits;
        bool done = false;
        controller.finished = [&](Outcome, bool) { done = true; };
        controller.check(true);
        EXPECT_TRUE(waitFor([&] { return done; }));
        return controller.lastOutcome();
    }

    test_support::TempDir folder_;
    std::string root_;
    QByteArray publicKey_;
    bv::UpdatePlaces places_;
    uint16_t port_ = 0, tlsPort_ = 0;
    QProcess server_, tlsServer_;
    std::optional<QSslConfiguration> trusted_;
    std::vector<std::pair<QString, fs::path>> handedOver_;
};

// tar begins as any program does, though the application blocks the termination signals in
// every thread and ignores SIGPIPE (through its sound library): else it would not end on SIGTERM.
TEST_F(UpdateFeed, TarStartsWithDefaultSignals) {
    publish("1.2.0", "1.2.0", "good");
    // From here "tar" is a program that writes its signal state as it began, and unpacks nothing.
    const std::string report = file("tar-status");
    fs::create_directories(file("bin"));
    fs::create_symlink(BV_SIGNAL_REPORT, file("bin/tar"));
    const std::string path = std::getenv("PATH");
    setenv("PATH", (file("bin") + ":" + path).c_str(), 1);
    setenv("BV_SIGNAL_REPORT_FILE", report.c_str(), 1);
    sigset_t blocked, mask;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &mask);
    struct sigaction ignore {
    }, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);

    const Outcome outcome = check(url("feed.json"));

    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    unsetenv("BV_SIGNAL_REPORT_FILE");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(outcome, Outcome::notNewer);  // nothing was unpacked
    ASSERT_TRUE(fs::exists(report)) << "tar was not started";
    bv::test::expectDefaultSignals(test_support::read_whole_file(report));
}

TEST_F(UpdateFeed, OnlyAVerifiedNewerArchiveIsUnpackedAndNothingElseStays) {
    publish("1.2.0", "1.2.0", "good");
    EXPECT_EQ(check(url("feed.json")), Outcome::readyToInstall);
    ASSERT_EQ(handedOver_.size(), 1u);
    EXPECT_EQ(handedOver_[0].first, "1.2.0");
    EXPECT_EQ(handedOver_[0].second, places_.versions / "1.2.0");
    std::string out;
    EXPECT_EQ(run_program({(places_.versions / "1.2.0/brindlecast-vezare").string()}, "", out), 0);
    EXPECT_EQ(out, "1.2.0\n");
    EXPECT_EQ(entriesOf(places_.downloads), std::vector<std::string>{});  // the archive went
    fs::remove_all(places_.versions / "1.2.0");

    const auto signature = [this](const std::string& name) { return sign("good", name); };
    std::ofstream(file("small")) << "x";
    // The updater may hold 16 MiB of a body, beside one read-ahead of the transport. A body it
    // kept would hold all it read: the large case declares more than that bound by far, so such a
    // fault shows however large the read-ahead may grow on this machine.
    const long held = 16L << 20;
    const long bound = held + socketReadAhead();
    const long large =
        kMeasuresMemory ? std::min<long>(bound + (48L << 20), bv::UpdateController::kArchiveCeiling)
                        : 48L << 20;
    struct Case {
        const char* name;
        std::function<void()> serve;
        Outcome outcome;
        long maxGrowth = 0;  // bytes of resident memory the check may add, when measured
    } cases[] = {
        {"signed by a key we do not trust", [&] { publish("1.3.0", "1.3.0", "other"); },
         Outcome::badSignature},
        {"changed after signing", [&] { publish("1.4.0", "1.4.0", "good", true); },
         Outcome::badSignature},
        {"an old signed archive offered as new", [&] { publish("9.0.0", "0.9.0", "good"); },
         Outcome::notNewer},
        {"our own version offered as new", [&] { publish("1.5.0", "1.0.0", "good"); },
         Outcome::notNewer},
        {"the feed's version is ours", [&] { publish("1.0", "1.6.0", "good"); }, Outcome::upToDate},
        {"the feed's version is older", [&] { publish("0.9.5", "1.6.0", "good"); },
         Outcome::upToDate},
        {"an endless body, small size declared",
         [&] { writeFeed("2.0.0", "endless", 4096, signature("small")); }, Outcome::badSignature,
         bound},
        {"an endless body, large size declared",
         [&] { writeFeed("2.0.0", "endless", large, signature("small")); }, Outcome::badSignature,
         bound},
        {"a size beyond the ceiling",
         [&] { writeFeed("2.0.0", "endless", 500L << 20, signature("small")); },
         Outcome::feedInvalid, held},
        {"a feed that is not one", [&] { std::ofstream(file("feed.json")) << "<html>"; },
         Outcome::feedInvalid},
        {"no feed there (404)", [&] { fs::remove(file("feed.json")); }, Outcome::feedInvalid},
        {"a feed too long to be one",
         [&] { std::ofstream(file("feed.json")) << std::string(200 * 1024, ' '); },
         Outcome::feedInvalid},
    };
    for (const auto& c : cases) {
        c.serve();
        long before = 0;
        if (c.maxGrowth && kMeasuresMemory) {
            std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
            before = peakResidentBytes();
        }
        EXPECT_EQ(check(url("feed.json")), c.outcome) << c.name;
        if (c.maxGrowth && kMeasuresMemory) {
            EXPECT_LT(peakResidentBytes() - before, c.maxGrowth) << c.name;
        }
        EXPECT_EQ(entriesOf(places_.downloads), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(entriesOf(places_.versions), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(handedOver_.size(), 1u);
    EXPECT_EQ(
        check(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(test_support::free_tcp_port())),
        Outcome::feedUnreachable);
    EXPECT_EQ(check("http://192.0.2.1/feed.json"), Outcome::refusedAddress);  // not loopback
    EXPECT_EQ(check("file:///etc/passwd"), Outcome::refusedAddress);
}

// Limits short enough for a test: a second for the feed, three for the archive, and at least
// 1 KiB/s over each half second.
bv::UpdateController::Limits quickLimits() {
    bv::UpdateController::Limits limits;
    limits.feedDeadlineMs = 1000;
    limits.downloadDeadlineMs = 3000;
    limits.minBytesPerSecond = 1024;
    limits.rateWindowMs = 500;
    return limits;
}

// A server that never stops answering, only slowly, does not hold the check: past the deadline,
// or below the rate, the transfer is dropped with what came of it, and the next check runs.
TEST_F(UpdateFeed, ASlowFeedOrArchiveEndsTheCheckAndALaterOneRuns) {
    publish("1.2.0", "1.2.0", "good");
    const std::string feed = test_support::read_whole_file(file("feed.json"));
    EXPECT_EQ(check(url("trickle/feed.json"), quickLimits()), Outcome::feedTooSlow);

    // 10 bytes a second; then 40 KiB a second, fast enough, of 1 MiB: 25 s, past the deadline.
    std::ofstream(file("large"), std::ios::binary) << std::string(1 << 20, 'v');
    const std::string large = sign("good", "large");
    bv::UpdateController controller({url("feed.json"), QString::fromLatin1(publicKey_)}, "1.0.0",
                                    places_, [this](QString version, fs::path folder) {
                                        handedOver_.push_back({version, folder});
                                    });
    controller.limits = quickLimits();
    std::vector<Outcome> outcomes;
    controller.finished = [&](Outcome outcome, bool) { outcomes.push_back(outcome); };
    const auto run = [&](const std::function<void()> serve) {
        serve();
        const size_t before = outcomes.size();
        EXPECT_TRUE(controller.canCheck());
        controller.check(true);
        EXPECT_TRUE(waitFor([&] { return outcomes.size() > before; }));
        EXPECT_EQ(entriesOf(places_.downloads), std::vector<std::string>{});
        return outcomes.back();
    };
    EXPECT_EQ(run([&] {
                  writeFeed("1.2.0", "trickle/vezare-1.2.0.tar.gz",
                            test_support::read_whole_file(file("vezare-1.2.0.tar.gz")).size(),
                            sign("good", "vezare-1.2.0.tar.gz"));
              }),
              Outcome::downloadTooSlow);
    EXPECT_EQ(run([&] { writeFeed("1.2.0", "paced/large", 1 << 20, large); }),
              Outcome::downloadTooSlow);
    EXPECT_EQ(run([&] { std::ofstream(file("feed.json")) << feed; }), Outcome::readyToInstall);
    EXPECT_EQ(handedOver_.size(), 1u);
}

// A redirect is followed only to where the feed itself could be, and never from https to http.
TEST_F(UpdateFeed, RedirectsNeverLeaveHttpsForHttp) {
    ASSERT_NO_FATAL_FAILURE(serveTls());
    const std::string archive = "vezare-1.2.0.tar.gz";
    const auto redirect = [](const QString& from, const QString& to) {
        return from + QStringLiteral("?to=") + QString::fromLatin1(QUrl::toPercentEncoding(to));
    };
    struct Case {
        const char* name;
        QString feed;
        QString archive;  // as the feed names it
        Outcome outcome;
    } cases[] = {
        {"the feed, from https to http", redirect(tlsUrl("redirect"), url("feed.json")),
         QString::fromStdString(archive), Outcome::refusedRedirect},
        {"the archive, from https to http", tlsUrl("feed.json"),
         redirect(tlsUrl("redirect"), url(archive)), Outcome::refusedArchiveRedirect},
        {"the archive, from https to https", tlsUrl("feed.json"),
         redirect(tlsUrl("redirect"), tlsUrl(archive)), Outcome::readyToInstall},
        {"the archive, from loopback http to http", url("feed.json"),
         redirect(url("redirect"), url(archive)), Outcome::readyToInstall},
    };
    for (const auto& c : cases) {
        publish("1.2.0", "1.2.0", "good");
        const std::string signature = sign("good", archive);
        writeFeed("1.2.0", c.archive.toStdString(),
                  test_support::read_whole_file(file(archive)).size(), signature);
        EXPECT_EQ(check(c.feed), c.outcome) << c.name;
        EXPECT_EQ(entriesOf(places_.downloads), std::vector<std::string>{}) << c.name;
        fs::remove_all(places_.versions);
    }
    const auto notice = bv::Updater::checkNotice(Outcome::refusedRedirect, tlsUrl("feed.json"), "");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->message + " / " + notice->informativeText,
              "Couldn’t check for updates / The update server 127.0.0.1 sent the update to an "
              "address that isn’t secure (https), so it wasn’t followed. Brindlecast Vezare 1.0.0 "
              "stays as it is.");
    // The archive's refused redirect comes after a check that went well: told as the download's.
    const auto download =
        bv::Updater::checkNotice(Outcome::refusedArchiveRedirect, tlsUrl("feed.json"), "1.2.0");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->message + " / " + download->informativeText,
              "Couldn’t install the update / Version 1.2.0 was found, but the update server "
              "127.0.0.1 sent its download to an address that isn’t secure (https), so it "
              "wasn’t followed. Brindlecast Vezare 1.0.0 stays as it is.");
    EXPECT_TRUE(bv::UpdateController::isAllowedRedirect(QUrl("http://127.0.0.1/a"),
                                                        QUrl("https://example.org/b")));
    EXPECT_FALSE(bv::UpdateController::isAllowedRedirect(QUrl("http://127.0.0.1/a"),
                                                         QUrl("http://192.0.2.1/b")));
}

// Every member of a verified archive is a folder or a regular file: a link as the program (or as
// anything else) or a FIFO refuses the whole archive, and nothing of it stays.
TEST_F(UpdateFeed, AnArchiveOfAnythingButFoldersAndRegularFilesIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"the program is a link to another program",
         [](const fs::path& folder) {
             fs::remove(folder / "brindlecast-vezare");
             fs::create_symlink("/bin/true", folder / "brindlecast-vezare");
         }},
        {"another member is a link",
         [](const fs::path& folder) {
             fs::remove(folder / "update.conf");
             fs::create_symlink("/etc/passwd", folder / "update.conf");
         }},
        {"a FIFO beside the program",
         [](const fs::path& folder) {
             fs::create_directories(folder / "lib");
             ASSERT_EQ(::mkfifo((folder / "lib/pipe").c_str(), 0600), 0);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string version = "1.3." + std::to_string(++n);
        const std::string source = "odd-" + version, archive = "odd-" + version + ".tar.gz";
        writeProgramFolder(file(source), version, root_);
        c.change(file(source));
        std::string out;
        ASSERT_EQ(run_program({"tar", "-czf", file(archive), "-C", file(source), "."}, "", out), 0);
        writeFeed(version, archive, test_support::read_whole_file(file(archive)).size(),
                  sign("good", archive));
        EXPECT_EQ(check(url("feed.json")), Outcome::badArchive) << c.name;
        EXPECT_EQ(entriesOf(places_.versions), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(entriesOf(places_.downloads), std::vector<std::string>{}) << c.name;
    }
    EXPECT_TRUE(handedOver_.empty());
}

// A check the user asked for that ends without an update says why, and what to do next.
TEST_F(UpdateFeed, AFailedCheckSaysWhyAndWhatToDo) {
    const QString unreachable =
        QStringLiteral("http://127.0.0.1:%1/feed.json").arg(test_support::free_tcp_port());
    struct Case {
        const char* name;
        std::function<void()> serve;
        QString feed;
        QString notice;
    } cases[] = {
        {"nothing answers at the feed's address", [] {}, unreachable,
         "Couldn’t check for updates / The update server 127.0.0.1 couldn’t be reached. Check "
         "that this computer is online, then try again."},
        {"the answer is no feed", [&] { std::ofstream(file("feed.json")) << "<html>"; },
         url("feed.json"),
         "Couldn’t check for updates / The update server 127.0.0.1 answered, but not with an "
         "update feed. Brindlecast Vezare 1.0.0 stays as it is; try again later."},
        {"the archive's signature does not verify", [&] { publish("1.3.0", "1.3.0", "other"); },
         url("feed.json"),
         "Couldn’t install the update / Version 1.3.0 was downloaded, but its signature doesn’t "
         "verify, so it was deleted without being opened. Brindlecast Vezare 1.0.0 stays as it "
         "is; try again later."},
        {"the archive comes too slowly",
         [&] {
             publish("1.4.0", "1.4.0", "good");
             writeFeed("1.4.0", "trickle/vezare-1.4.0.tar.gz",
                       test_support::read_whole_file(file("vezare-1.4.0.tar.gz")).size(),
                       sign("good", "vezare-1.4.0.tar.gz"));
         },
         url("feed.json"),
         "Couldn’t install the update / Version 1.4.0 was coming too slowly from 127.0.0.1, so "
         "the download was stopped and deleted. Check that this computer is online, then try "
         "again."},
    };
    ASSERT_EQ(std::string(bv::kAppVersion), "1.0.0");
    for (const auto& c : cases) {
        c.serve();
        platform::FakeSettingsStore settings;
        bv::test::FakeDialogs dialogs;
        bv::Updater updater({c.feed, QString::fromLatin1(publicKey_)}, settings, dialogs, places_);
        updater.controller()->limits = quickLimits();
        updater.checkForUpdates();
        EXPECT_TRUE(waitFor([&] { return !dialogs.notices.empty(); })) << c.name;
        EXPECT_EQ(dialogs.notices, std::vector<QString>{c.notice}) << c.name;
        EXPECT_TRUE(updater.canCheckForUpdates()) << c.name;  // the user can try again at once
    }
}

// Installing, from the old version's side, with real processes through the "current" link.
class UpdateInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        bv::test::qtApplication();
        root_ = folder_.path();
        for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) {
            const char* old = std::getenv(variable);
            saved_.push_back({variable, old ? std::optional<std::string>(old) : std::nullopt});
        }
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
        versions_ = root_ / "data/Versions";
        fs::create_directories(versions_);
        installed_ = root_ / "opt/vezare";
        writeProgramFolder(installed_, "1.0.0", root_.string());
        // The system's launcher and the user's autostart entry start the installed program.
        fs::create_directories(root_ / "system/applications");
        std::ofstream(root_ / "system/applications" /
                      (platform::applicationIdentifier() + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Brindlecast Vezare\nExec="
            << (installed_ / "brindlecast-vezare").string() << " %U\n";
        ASSERT_FALSE(bv::setLaunchAtLogin(true, installed_ / "brindlecast-vezare"));
    }
    void TearDown() override {
        for (const auto& [variable, value] : saved_) {
            if (value) {
                setenv(variable.c_str(), value->c_str(), 1);
            } else {
                unsetenv(variable.c_str());
            }
        }
    }

    // Installs `folder` over what "current" names (else the installed program); true when the
    // new version started.
    bool install(const fs::path& folder, int deadlineMs = 30000) {
        fs::path previous = bv::currentVersionFolder(versions_);
        installation_ = std::make_unique<bv::UpdateInstallation>(
            bv::UpdateInstallation::Places{versions_, previous.empty() ? installed_ : previous,
                                           folder},
            deadlineMs);
        std::optional<bool> result;
        installation_->started = [&] { result = true; };
        installation_->failed = [&](const std::string&) { result = false; };
        installation_->start();
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        return result.value_or(false);
    }

    // What a launch through the launcher runs.
    std::string launch() {
        std::string out;
        EXPECT_EQ(
            run_program({(bv::currentLink(versions_) / "brindlecast-vezare").string()}, "", out),
            0);
        return out;
    }

    test_support::TempDir folder_;
    fs::path root_, versions_, installed_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::unique_ptr<bv::UpdateInstallation> installation_;
};

TEST_F(UpdateInstall, TheNewVersionRunsNextTimeAndTheOldOneStaysUntilItStarted) {
    std::string link = (bv::currentLink(versions_) / "brindlecast-vezare").string();
    writeProgramFolder(versions_ / "1.1.0", "1.1.0", root_.string());
    ASSERT_TRUE(install(versions_ / "1.1.0"));
    EXPECT_EQ(launch(), "1.1.0\n");
    std::string launcher = test_support::read_whole_file(bv::launcherEntryPath().string());
    EXPECT_NE(launcher.find("Exec=" + link + " %U\n"), std::string::npos) << launcher;
    std::string autostart = test_support::read_whole_file(bv::autostartEntryPath().string());
    EXPECT_NE(autostart.find("Exec=" + link + " --login-item\n"), std::string::npos) << autostart;
    // The new version waits for the old one to end before it takes over.
    EXPECT_FALSE(fs::exists(root_ / "took-over"));
    installation_.reset();
    // (the file shows before its line does)
    EXPECT_TRUE(waitFor([&] {
        return test_support::read_whole_file((root_ / "took-over").string()) == "1.1.0\n";
    }));

    writeProgramFolder(versions_ / "1.2.0", "1.2.0", root_.string());
    ASSERT_TRUE(install(versions_ / "1.2.0"));
    EXPECT_EQ(launch(), "1.2.0\n");
    EXPECT_TRUE(fs::exists(versions_ / "1.1.0"));           // kept while the new one only started
    bv::removeOldVersions(versions_, versions_ / "1.1.0");  // the old one cleans nothing
    EXPECT_TRUE(fs::exists(versions_ / "1.1.0"));
    installation_.reset();
    bv::removeOldVersions(versions_, versions_ / "1.2.0");  // once the new one runs
    EXPECT_EQ(entriesOf(versions_), (std::vector<std::string>{"1.2.0", "current"}));
    EXPECT_TRUE(fs::exists(installed_ / "brindlecast-vezare"));  // never ours to remove
    EXPECT_EQ(bv::launchProgram(versions_, versions_ / "1.2.0/brindlecast-vezare").string(), link);
    EXPECT_EQ(bv::launchProgram(versions_, installed_ / "brindlecast-vezare"),
              installed_ / "brindlecast-vezare");
}

TEST_F(UpdateInstall, AVersionThatDoesNotStartIsRolledBack) {
    writeProgramFolder(versions_ / "1.1.0", "1.1.0", root_.string());
    ASSERT_TRUE(install(versions_ / "1.1.0"));
    installation_.reset();

    writeProgramFolder(versions_ / "1.2.0", "1.2.0", root_.string(), false);  // exits at once
    EXPECT_FALSE(install(versions_ / "1.2.0"));
    EXPECT_EQ(launch(), "1.1.0\n");
    EXPECT_FALSE(fs::exists(versions_ / "1.2.0"));

    // One that never says it started is stopped at the deadline.
    fs::create_directories(versions_ / "1.3.0");
    std::ofstream(versions_ / "1.3.0/brindlecast-vezare") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(versions_ / "1.3.0/brindlecast-vezare", fs::perms::owner_all);
    EXPECT_FALSE(install(versions_ / "1.3.0", 300));
    pid_t stopped = installation_->newProcess();
    EXPECT_EQ(launch(), "1.1.0\n");
    EXPECT_EQ(entriesOf(versions_), (std::vector<std::string>{"1.1.0", "current"}));
    ASSERT_GT(stopped, 0);
    EXPECT_NE(::kill(stopped, 0), 0);  // stopped and reaped

    // The old version ending before the new one said anything rolls back as well.
    fs::create_directories(versions_ / "1.4.0");
    std::ofstream(versions_ / "1.4.0/brindlecast-vezare") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(versions_ / "1.4.0/brindlecast-vezare", fs::perms::owner_all);
    installation_ = std::make_unique<bv::UpdateInstallation>(
        bv::UpdateInstallation::Places{versions_, versions_ / "1.1.0", versions_ / "1.4.0"});
    installation_->start();
    stopped = installation_->newProcess();
    installation_.reset();
    EXPECT_EQ(launch(), "1.1.0\n");
    EXPECT_EQ(entriesOf(versions_), (std::vector<std::string>{"1.1.0", "current"}));
    ASSERT_GT(stopped, 0);
    EXPECT_NE(::kill(stopped, 0), 0);

    // With no earlier update, the installed program is what launches again.
    fs::remove(bv::currentLink(versions_));
    installation_ = std::make_unique<bv::UpdateInstallation>(
        bv::UpdateInstallation::Places{versions_, installed_, versions_ / "1.2.0"});
    writeProgramFolder(versions_ / "1.2.0", "1.2.0", root_.string(), false);
    bool failed = false;
    installation_->failed = [&](const std::string&) { failed = true; };
    installation_->start();
    ASSERT_TRUE(waitFor([&] { return failed; }));
    EXPECT_EQ(launch(), "1.0.0\n");

    // Nothing launches from the versions without the link: what lies there goes.
    installation_.reset();
    fs::remove(bv::currentLink(versions_));
    bv::removeOldVersions(versions_, installed_);
    EXPECT_EQ(entriesOf(versions_), std::vector<std::string>{});
}

// The whole accepted offer: the new version starts, and the old one ends once it has said so,
// though only after a recording begun meanwhile is saved.
TEST_F(UpdateInstall, AnAcceptedUpdateStartsTheNewVersionThenEndsTheOldOne) {
    platform::FakeSettingsStore settings;
    bv::test::FakeDialogs dialogs;
    bv::Updater updater({}, settings, dialogs, {root_ / "cache", versions_});
    bv::test::FakeRecorder recorder;
    updater.observe(recorder);
    int quits = 0;
    updater.quit = [&] { ++quits; };
    std::function<void(bool)> answer;
    updater.ask = [&](const QString&, std::function<void(bool)> a) { answer = std::move(a); };
    writeProgramFolder(versions_ / "1.1.0", "1.1.0", root_.string());
    updater.offerUpdate("1.1.0", versions_ / "1.1.0");
    ASSERT_TRUE(answer);
    answer(true);
    recorder.set(RecorderActivity::recording);  // begun while the new version starts
    ASSERT_TRUE(waitFor([&] { return updater.hasPendingInstall(); }));
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(launch(), "1.1.0\n");
    recorder.set(RecorderActivity::saved);
    EXPECT_EQ(quits, 1);
}

// A new version that does not start is rolled back, and the notice names the version that stays
// installed (the one "current" names again), which need not be the one running.
TEST_F(UpdateInstall, TheRollbackNoticeNamesTheVersionThatStaysInstalled) {
    writeProgramFolder(versions_ / "7.1.0", "7.1.0", root_.string());
    ASSERT_TRUE(install(versions_ / "7.1.0"));
    installation_.reset();
    ASSERT_NE(std::string(bv::kAppVersion), "7.1.0");

    platform::FakeSettingsStore settings;
    bv::test::FakeDialogs dialogs;
    bv::Updater updater({}, settings, dialogs, {root_ / "cache", versions_});
    updater.quit = [] {};
    updater.ask = [](const QString&, std::function<void(bool)> answer) { answer(true); };
    writeProgramFolder(versions_ / "7.2.0", "7.2.0", root_.string(), false);  // exits at once
    updater.offerUpdate("7.2.0", versions_ / "7.2.0");
    ASSERT_TRUE(waitFor([&] { return !dialogs.notices.empty(); }));
    EXPECT_EQ(dialogs.notices[0],
              "Update Error! / Brindlecast Vezare 7.2.0 did not start, so version 7.1.0 stays "
              "installed.");
    EXPECT_EQ(launch(), "7.1.0\n");
}

// The new version's side of the channel: it says it started, then waits until the old version
// has ended (its end closes), or gives up when told to.
TEST(UpdateChannel, TheNewVersionSaysItStartedAndWaitsForTheOldOneToEnd) {
    const char* argv[] = {"brindlecast-vezare", "--relaunched", "--update-channel=7"};
    EXPECT_EQ(bv::updateChannel(3, argv), std::optional<int>(7));
    for (const char* bad : {"--update-channel=", "--update-channel=2", "--update-channel=7x"}) {
        const char* other[] = {"brindlecast-vezare", bad};
        EXPECT_EQ(bv::updateChannel(2, other), std::nullopt) << bad;
    }
    for (bool oldEnds : {true, false}) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        std::string heard;
        int pauses = 0;
        bool waited = bv::waitForPreviousVersion(ends[1], [&](std::chrono::milliseconds) {
            char buffer[16];
            ssize_t n = ::recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) heard.append(buffer, static_cast<size_t>(n));
            if (++pauses == 3 && oldEnds) ::close(ends[0]);  // the old version ends
            return oldEnds || pauses < 3;
        });
        EXPECT_EQ(waited, oldEnds);
        EXPECT_EQ(heard, "started\n");
        EXPECT_EQ(pauses, 3);
        if (!oldEnds) ::close(ends[0]);
    }
}

// The user decides: nothing installs without "Install and restart", and an accepted install
// waits while a recording or a send is under way.
TEST(Updater, AnUpdateInstallsOnlyWhenTheUserSaysSoAndNothingIsBusy) {
    bv::test::qtApplication();
    platform::FakeSettingsStore settings;
    bv::test::FakeDialogs dialogs;
    test_support::TempDir temp;
    bv::Updater updater({}, settings, dialogs, {temp.file("cache"), temp.file("versions")});
    bv::test::FakeRecorder recorder;
    updater.observe(recorder);
    bool sending = false;
    platform::Observable sendChanges;
    updater.observeSending([&] { return sending; }, sendChanges);
    std::vector<QString> asked, installed;
    std::function<void(bool)> answer;
    updater.ask = [&](const QString& version, std::function<void(bool)> a) {
        asked.push_back(version);
        answer = std::move(a);
    };
    updater.install = [&](const QString& version, const fs::path&) {
        installed.push_back(version);
    };

    fs::path folder = temp.file("versions/1.2.0");
    fs::create_directories(folder);
    updater.offerUpdate("1.2.0", folder);
    ASSERT_EQ(asked, std::vector<QString>{"1.2.0"});
    answer(false);  // Later
    EXPECT_TRUE(installed.empty());
    EXPECT_FALSE(fs::exists(folder));

    struct Case {
        const char* name;
        std::function<void(bool)> busy;
    } cases[] = {
        {"recording",
         [&](bool on) {
             recorder.set(on ? RecorderActivity::recording : RecorderActivity::saved);
         }},
        {"sending",
         [&](bool on) {
             sending = on;
             sendChanges.notify();
         }},
    };
    for (const auto& c : cases) {
        installed.clear();
        updater.offerUpdate("1.2.0", folder);
        c.busy(true);
        answer(true);
        EXPECT_TRUE(installed.empty()) << c.name;
        EXPECT_TRUE(updater.hasPendingInstall()) << c.name;
        c.busy(false);
        EXPECT_EQ(installed, std::vector<QString>{"1.2.0"}) << c.name;
    }
    installed.clear();
    updater.offerUpdate("1.2.0", folder);
    answer(true);  // idle: at once
    EXPECT_EQ(installed, std::vector<QString>{"1.2.0"});
}

TEST(UpdateSignature, VersionsAndMalformedInput) {
    EXPECT_LT(bv::compareVersions(*bv::parseVersion("1.9"), *bv::parseVersion("1.10")), 0);
    EXPECT_EQ(bv::compareVersions(*bv::parseVersion("2"), *bv::parseVersion("2.0.0")), 0);
    for (const char* bad : {"", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1 .2"})
        EXPECT_FALSE(bv::parseVersion(bad)) << bad;
    EXPECT_FALSE(bv::verifyEd25519("not base64!", "AAAA", "data"));
    EXPECT_FALSE(
        bv::verifyEd25519(std::string(43, 'A') + "=", std::string(86, 'A') + "==", "data"));
}

}  // namespace
