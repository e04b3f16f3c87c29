// vell-test-labels: unit
#include "BrindlecastVezareMac/shell/updater.h"
#include "BrindlecastVezareMac/shell/update_controller.h"
#include "BrindlecastVezareMac/shell/update_signature.h"
#include "BrindlecastVezareMac/tests/fake_app_models.h"
#include "BrindlecastVezareMac/tests/fake_dialogs.h"
#include "BrindlecastVezareMac/tests/qt_test_app.h"
#include "p2p/tests/support/test_support.h"
#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QThread>

#include <fstream>

namespace {
namespace fs = std::filesystem;
using bv::RecorderActivity;
using Outcome = bv::UpdateController::Outcome;
using libvell::testing::run_program;

// Tests the updater from its switches down to version and signature checks. The first tests use
// fakes for settings, dialogs and recorder, and cover a missing configuration and an install held
// back by a recording. The UpdateFeed tests run a real check: publish() writes an archive and its
// feed into the folder a local server hands out, and check() runs a controller against it and
// returns the outcome. Each publish() overwrites the same feed.json, so a check has to follow the
// publish it is about.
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
        // Without a controller the switch stays off and nothing is written to the settings, so no
        // choice is stored that the user could not see.
        updater.setAutomaticallyChecksForUpdates(true);
        EXPECT_FALSE(updater.automaticallyChecksForUpdates());
        EXPECT_FALSE(settings.stringForKey(bv::Updater::kAutomaticChecksKey));
        updater.checkForUpdates();  // nothing happens
    }
    // A key line that is present but has no value counts as missing, just like the empty strings
    // above.
    libvell::testing::TempDir folder;
    std::ofstream(folder.file("update.conf"))
        << "SUFeedURL = https://example.invalid/feed.json\nSUPublicEDKey=\n";
    EXPECT_FALSE(bv::UpdateConfig::load(folder.file("update.conf")).isComplete());
}

TEST(Updater, TheInstallWaitsWhileTheRecorderIsBusy) {
    bv::test::qtApplication();
    platform::FakeSettingsStore settings;
    bv::test::FakeDialogs dialogs;
    // An empty configuration is enough here: holding back an install does not depend on a
    // controller.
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
        // The end of the save releases the held install, and the later ready state must not run it
        // twice. Over three rounds the replaced callback runs 0 times and its successor 3 times.
        recorder.set(RecorderActivity::saved);
        EXPECT_FALSE(updater.hasPendingInstall());
        recorder.set(RecorderActivity::ready);
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 3);
    bv::test::settle();
    // Three rounds with two postponements each give six notices; the idle call at the start adds
    // none.
    ASSERT_EQ(dialogs.notices.size(), 6u);
    EXPECT_EQ(dialogs.notices[0],
              "The update will install after this recording / Brindlecast Vezare restarts to "
              "finish updating once "
              "the recording is saved.");
}

// A feed and its archives served over loopback by Python's http.server, signed with keys the
// openssl command line makes.
class UpdateFeed : public ::testing::Test {
  protected:
    void SetUp() override {
        bv::test::qtApplication();
        root_ = folder_.path();
        // Both pairs are valid, but only the public half of "good" is given to the controller, so
        // "other" stands for a well-formed signature by the wrong key.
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
        std::string pub = libvell::testing::read_whole_file(file("good.pub"));
        ASSERT_EQ(pub.size(), 44u);  // 12 bytes of key info, then the raw 32-byte key
        publicKey_ = QByteArray::fromStdString(pub.substr(12)).toBase64();

        port_ = libvell::testing::free_tcp_port();
        // Serving root_ itself means that whatever publish() writes is available at once, without
        // a restart.
        server_.setWorkingDirectory(QString::fromStdString(root_));
        server_.start(QString::fromStdString(libvell::testing::python3_path()),
                      {"-m", "http.server", "--bind", "127.0.0.1", QString::number(port_)});
        // Tells only that the process runs, not that it accepts connections yet; check() covers
        // that gap by retrying.
        ASSERT_TRUE(server_.waitForStarted(5000));
    }
    void TearDown() override {
        server_.kill();
        // Waits for the killed process to end, so the server is gone before its QProcess and the
        // folder are destroyed.
        server_.waitForFinished(5000);
    }

    std::string file(const std::string& name) const { return root_ + "/" + name; }
    QString url(const std::string& name) const {
        return QStringLiteral("http://127.0.0.1:%1/%2")
            .arg(port_)
            .arg(QString::fromStdString(name));
    }

    std::string sign(const std::string& key, const std::string& name) {
        std::string out;
        // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. EXPECT
        // is used because ASSERT needs a function that returns void.
        EXPECT_EQ(run_program({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                               file(key) + ".pem", "-in", file(name), "-out", file(name) + ".sig"},
                              "", out),
                  0);
        return QByteArray::fromStdString(libvell::testing::read_whole_file(file(name) + ".sig"))
            .toBase64()
            .toStdString();
    }

    // Writes an archive and a feed offering it, signed by `key`.
    void publish(const std::string& version, const std::string& key, bool tamper = false) {
        std::string archive = "vezare-" + version + ".tar.gz";
        std::ofstream(file(archive), std::ios::binary) << "archive of version " << version;
        // Signed before any tampering, while the size is read after it. For 1.4.0 the 24 bytes
        // become 21 and the feed says 21, so the size agrees and the signature is what fails.
        std::string signature = sign(key, archive);
        if (tamper)
            std::ofstream(file(archive), std::ios::binary)
                << "archive of version " << version.substr(0, 1) << "!";
        size_t size = libvell::testing::read_whole_file(file(archive)).size();
        std::ofstream(file("feed.json"))
            << R"({"version": ")" << version << R"(", "url": ")" << archive << R"(", "size": )"
            << size << R"(, "signature": ")" << signature << "\"}";
    }

    Outcome check(const QString& feed, int* handedOver = nullptr) {
        // A new controller for each call, always as version 1.0.0, so no outcome carries over from
        // an earlier check. The hand-over callback counts and drops the function it is given, so
        // nothing gets installed.
        bv::UpdateController controller({feed, QString::fromLatin1(publicKey_)}, "1.0.0",
                                        root_ + "/Updates",
                                        [handedOver](std::function<void()>, QString) {
                                            if (handedOver) ++*handedOver;
                                        });
        bool done = false;
        controller.finished = [&](Outcome, bool) { done = true; };
        // The server may still be starting: a refused feed is retried.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // Reset for each attempt, or the wait would end at once on the previous attempt's
            // result.
            done = false;
            controller.check(true);
            EXPECT_TRUE(bv::test::waitUntil([&] { return done; }, 20000));
            // Any other outcome is final. A feed that stays invalid is tried 50 times with 49
            // pauses of 100 ms, about 5 s on top of the checks, and then returned as it is.
            if (controller.lastOutcome() != Outcome::feedInvalid || attempt == 49) break;
            QThread::msleep(100);
        }
        return controller.lastOutcome();
    }

    // Declared before server_, so it is destroyed after it and the folder outlasts the process
    // serving it.
    libvell::testing::TempDir folder_;
    std::string root_;
    QByteArray publicKey_;
    uint16_t port_ = 0;
    QProcess server_;
};

TEST_F(UpdateFeed, OnlyANewerArchiveWithAGoodSignatureIsKept) {
    int handedOver = 0;
    publish("1.2.0", "good");
    EXPECT_EQ(check(url("feed.json"), &handedOver), Outcome::readyToInstall);
    EXPECT_EQ(handedOver, 1);
    EXPECT_EQ(libvell::testing::read_whole_file(file("Updates/1.2.0.tar.gz")),
              "archive of version 1.2.0");

    publish("1.3.0", "other");  // signed by a key we do not trust
    EXPECT_EQ(check(url("feed.json"), &handedOver), Outcome::badSignature);
    publish("1.4.0", "good", true);  // changed after signing
    EXPECT_EQ(check(url("feed.json"), &handedOver), Outcome::badSignature);
    // A refused archive must not stay in the folder where the accepted one is kept.
    EXPECT_FALSE(fs::exists(file("Updates/1.3.0.tar.gz")) ||
                 fs::exists(file("Updates/1.4.0.tar.gz")));

    // 0.9.5 is lower, and 1.0 equals 1.0.0 because missing parts count as zero. All three are
    // properly signed, so the version alone holds them back.
    for (const char* old : {"0.9.5", "1.0.0", "1.0"}) {  // downgrades and the same version
        publish(old, "good");
        EXPECT_EQ(check(url("feed.json"), &handedOver), Outcome::upToDate) << old;
    }
    EXPECT_EQ(handedOver, 1);
    EXPECT_EQ(check("http://192.0.2.1/feed.json"),
              Outcome::refusedAddress);  // plain http beyond loopback
    EXPECT_EQ(check("file:///etc/passwd"), Outcome::refusedAddress);
}

TEST(UpdateSignature, VersionsAndMalformedInput) {
    // Parts compare as numbers: 9 is below 10, though as text "1.9" would sort after "1.10".
    EXPECT_LT(bv::compareVersions(*bv::parseVersion("1.9"), *bv::parseVersion("1.10")), 0);
    EXPECT_EQ(bv::compareVersions(*bv::parseVersion("2"), *bv::parseVersion("2.0.0")), 0);
    for (const char* bad : {"", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1 .2"})
        EXPECT_FALSE(bv::parseVersion(bad)) << bad;
    EXPECT_FALSE(bv::verifyEd25519("not base64!", "AAAA", "data"));
    // Valid base64 this time: 44 characters decode to 32 bytes and 88 to 64, the lengths of an
    // Ed25519 key and signature, so the refusal cannot come from decoding as it can above.
    EXPECT_FALSE(
        bv::verifyEd25519(std::string(43, 'A') + "=", std::string(86, 'A') + "==", "data"));
}

}  // namespace
