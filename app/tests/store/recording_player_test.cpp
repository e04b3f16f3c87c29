// vell-test-labels: unit
#include "app/store/recording_player.h"

#include <gtest/gtest.h>

#include "app/store/recording_damage.h"
#include "app/tests/store/store_test_support.h"
#include "platform/fake_audio_player.h"
#include "platform/manual_scheduler.h"
#include "platform/secret_store.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FakeAudioPlayer;

class RecordingPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RecordingKeyProvider::useShared(&provider);
        key = provider.recordingKey().value();
        testing::writeContainer(sealed, key, "combined-call-a.m4a", currentDate(), "audio:sealed");
        testing::writeFile(plain, "audio:plain");
    }
    void TearDown() override { RecordingKeyProvider::useShared(nullptr); }

    std::unique_ptr<RecordingPlayer> make() {
        return std::make_unique<RecordingPlayer>(main, settings,
                                                 FakeAudioPlayer::factory(players, 30.0),
                                                 [this] { return recorderBusy; });
    }
    std::string bytesOf(size_t player) const {
        const auto& b = (*players)[player]->bytes;
        return std::string(b.begin(), b.end());
    }

    platform::FakeSecretStore store;
    RecordingKeyProvider provider{store};
    RecordingKey key;
    test_support::TempDir dir;
    fs::path sealed = fs::path(dir.path()) / "combined-call-a.bcrecording";
    fs::path plain = fs::path(dir.path()) / "combined-call-b.wav";
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    std::shared_ptr<std::vector<std::shared_ptr<FakeAudioPlayer::State>>> players =
        std::make_shared<std::vector<std::shared_ptr<FakeAudioPlayer::State>>>();
    bool recorderBusy = false;
};

TEST_F(RecordingPlayerTest, RememberedVolume) {
    struct Case {
        std::optional<std::string> stored;
        double volume;
    } cases[] = {{std::nullopt, 1.0}, {"1.7", 1.0}, {"-0.2", 0.0}, {"loud", 1.0}, {"0.35", 0.35}};
    for (const Case& c : cases) {
        if (c.stored)
            (void)settings.setString(RecordingPlayer::kVolumeKey, *c.stored);
        else
            (void)settings.remove(RecordingPlayer::kVolumeKey);
        EXPECT_EQ(make()->volume(), c.volume) << c.stored.value_or("(none)");
    }
    auto player = make();
    player->play(sealed);
    player->setVolume(0.6);
    EXPECT_FLOAT_EQ((*players)[0]->volume, 0.6f);
    player->setVolume(1.5);  // stored as set, clamped when read back
    EXPECT_EQ(settings.doubleForKey(RecordingPlayer::kVolumeKey), 1.5);
    EXPECT_EQ(make()->volume(), 1.0);
}

TEST_F(RecordingPlayerTest, PlaysSealedAndPlainRecordingsOneAtATime) {
    auto player = make();
    player->toggle(sealed);
    ASSERT_EQ(players->size(), 1u);
    EXPECT_EQ(bytesOf(0), "audio:sealed");  // decrypted in memory
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(player->url(), sealed);
    EXPECT_EQ(player->duration(), 30.0);
    (*players)[0]->position = 4.0;
    main.advance(100ms);
    EXPECT_EQ(player->currentTime(), 4.0);

    player->toggle(sealed);  // pause, then resume where it was, without loading again
    EXPECT_FALSE(player->isPlaying());
    (*players)[0]->position = 4.5;
    main.advance(1s);
    EXPECT_EQ(player->currentTime(), 4.0);
    player->toggle(sealed);
    EXPECT_TRUE((*players)[0]->playing);
    EXPECT_EQ(players->size(), 1u);

    player->toggle(plain);  // another recording unloads the first
    EXPECT_FALSE((*players)[0]->playing);
    ASSERT_EQ(players->size(), 2u);
    EXPECT_EQ(bytesOf(1), "audio:plain");
    EXPECT_EQ(player->url(), plain);
    EXPECT_EQ(player->currentTime(), 0.0);

    player->seek(99);
    EXPECT_EQ(player->currentTime(), 30.0);
    player->pause();
    player->stop();
    EXPECT_FALSE(player->url());
    EXPECT_EQ(player->currentTime(), 0.0);
    EXPECT_EQ(player->duration(), 0.0);
    EXPECT_FALSE(player->player());
}

TEST_F(RecordingPlayerTest, TheEndRewindsAndTheNextToggleStartsOver) {
    auto player = make();
    player->play(plain);
    (*players)[0]->position = 29.9;
    main.advance(100ms);
    (*players)[0]->playing = false;  // the end was reached
    main.advance(100ms);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->currentTime(), 0.0);
    EXPECT_EQ(player->url(), plain);
    player->toggle(plain);
    EXPECT_TRUE((*players)[0]->playing);
    EXPECT_EQ((*players)[0]->position, 0.0);
    EXPECT_EQ(players->size(), 1u);
}

TEST_F(RecordingPlayerTest, UnplayableRecordingsLoadNothingAndSayWhy) {
    RecordingKey other = testing::fixedKey(9);
    const fs::path foreign = fs::path(dir.path()) / "combined-call-c.bcrecording";
    testing::writeContainer(foreign, other, "combined-call-c.m4a", currentDate(), "audio:x");
    const fs::path damaged = fs::path(dir.path()) / "combined-call-d.bcrecording";
    testing::writeContainer(damaged, key, "combined-call-d.m4a", currentDate(),
                            testing::mp4Like(500));
    std::string bytes = test_support::read_whole_file(damaged.string());
    bytes[bytes.size() - 20] ^= 1;
    testing::writeFile(damaged, bytes);
    const fs::path text = fs::path(dir.path()) / "notes.wav";
    testing::writeFile(text, "not audio at all");

    auto player = make();
    const std::string cannot = RecordingPlayer::kCannotPlay;
    const std::pair<fs::path, std::string> cases[] = {
        {foreign, cannot + kOtherKeyText},
        {damaged, cannot + kAlteredText},
        {text, cannot + "Its audio can\u2019t be decoded."},
        {fs::path(dir.path()) / "missing.m4a", cannot + "The file can\u2019t be read."},
    };
    for (const auto& [url, message] : cases) {
        player->play(plain);
        EXPECT_FALSE(player->errorMessage());
        player->play(url);
        EXPECT_FALSE(player->url()) << url;
        EXPECT_FALSE(player->isPlaying()) << url;
        EXPECT_EQ(player->errorMessage(), message) << url;
        player->setErrorMessage(std::nullopt);  // as the view does once it has shown it
    }
}

TEST_F(RecordingPlayerTest, NothingPlaysWhileTheRecorderIsBusy) {
    auto player = make();
    recorderBusy = true;
    player->toggle(sealed);
    EXPECT_TRUE(players->empty());
    EXPECT_FALSE(player->url());
    EXPECT_EQ(player->errorMessage(), RecordingPlayer::kRefusedWhileRecording);
}

}  // namespace
}  // namespace bv
