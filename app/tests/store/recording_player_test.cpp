// vell-test-labels: unit threaded
#include "app/store/library/recording_player.h"

#include <gtest/gtest.h>

#include "app/store/container/recording_damage.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"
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
        key = provider.recordingKey().value();
        testing::writeContainer(sealed, key, "combined-call-a.m4a", currentDate(), "audio:sealed");
        testing::writeFile(plain, "audio:plain");
    }

    // Its reads are held here until the test lets them run (finishReads).
    std::unique_ptr<RecordingPlayer> make() {
        return std::make_unique<RecordingPlayer>(
            main, provider, settings, FakeAudioPlayer::factory(players, 30.0),
            [this] { return recorderBusy; },
            [this](std::function<void()> job) { reads.push_back(std::move(job)); });
    }
    // Runs the held reads, oldest first, and hands their results to the main thread.
    void finishReads() {
        std::vector<std::function<void()>> held = std::move(reads);
        reads.clear();
        for (auto& read : held) read();
        main.runPending();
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
    std::vector<std::function<void()>> reads;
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
    finishReads();
    player->setVolume(0.6);
    EXPECT_FLOAT_EQ((*players)[0]->volume, 0.6f);
    player->setVolume(1.5);  // stored as set, clamped when read back
    EXPECT_EQ(settings.doubleForKey(RecordingPlayer::kVolumeKey), 1.5);
    EXPECT_EQ(make()->volume(), 1.0);
}

TEST_F(RecordingPlayerTest, PlaysSealedAndPlainRecordingsOneAtATime) {
    auto player = make();
    player->toggle(sealed);
    finishReads();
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
    finishReads();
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
    finishReads();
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
        finishReads();
        EXPECT_FALSE(player->errorMessage());
        player->play(url);
        finishReads();
        EXPECT_FALSE(player->url()) << url;
        EXPECT_FALSE(player->isLoading()) << url;
        EXPECT_FALSE(player->isPlaying()) << url;
        EXPECT_EQ(player->errorMessage(), message) << url;
        player->setErrorMessage(std::nullopt);  // as the view does once it has shown it
    }
}

TEST_F(RecordingPlayerTest, NothingPlaysWhileTheRecorderIsBusy) {
    auto player = make();
    recorderBusy = true;
    player->toggle(sealed);
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(players->empty());
    EXPECT_FALSE(player->url());
    EXPECT_EQ(player->errorMessage(), RecordingPlayer::kRefusedWhileRecording);

    // The recorder starts while a recording is read: it is not played.
    recorderBusy = false;
    player->setErrorMessage(std::nullopt);
    player->play(plain);
    recorderBusy = true;
    finishReads();
    EXPECT_TRUE(players->empty());
    EXPECT_FALSE(player->isLoading());
    EXPECT_EQ(player->errorMessage(), RecordingPlayer::kRefusedWhileRecording);
}

// The file is read on a worker: the player says it is loading, and plays once the read is back.
TEST_F(RecordingPlayerTest, ReadsOnAWorkerThenPlays) {
    auto player = make();
    int told = 0;
    auto subscription = player->changes().subscribe([&] { ++told; });
    player->play(sealed);
    EXPECT_EQ(reads.size(), 1u);  // nothing read on the calling thread
    EXPECT_TRUE(player->isLoading());
    EXPECT_EQ(player->loadingUrl(), sealed);
    EXPECT_FALSE(player->url());
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(players->empty());
    EXPECT_GT(told, 0);
    player->toggle(sealed);  // a second press while it loads starts no second read
    player->play(sealed);
    EXPECT_EQ(reads.size(), 1u);
    EXPECT_TRUE(player->isLoading());

    reads.front()();  // read, not yet handed back
    EXPECT_TRUE(player->isLoading());
    EXPECT_TRUE(players->empty());
    std::vector<std::function<void()>> done = std::move(reads);
    main.runPending();
    EXPECT_FALSE(player->isLoading());
    EXPECT_FALSE(player->loadingUrl());
    ASSERT_EQ(players->size(), 1u);
    EXPECT_EQ(bytesOf(0), "audio:sealed");
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(player->url(), sealed);
    EXPECT_EQ(player->duration(), 30.0);
}

// The newest request wins: a pause, a stop or another recording pressed while a read is under
// way drops its result, whichever order the reads end in.
TEST_F(RecordingPlayerTest, ARequestWhileLoadingDropsTheOlderRead) {
    struct Case {
        const char* name;
        std::function<void(RecordingPlayer&)> meanwhile;
        std::optional<fs::path> plays;
    };
    const Case cases[] = {
        {"pause", [](RecordingPlayer& p) { p.pause(); }, std::nullopt},
        {"stop", [](RecordingPlayer& p) { p.stop(); }, std::nullopt},
        {"another", [this](RecordingPlayer& p) { p.play(plain); }, plain},
        {"another, then back",
         [this](RecordingPlayer& p) {
             p.play(plain);
             p.play(sealed);
         },
         sealed},
    };
    for (const Case& c : cases) {
        for (bool newestFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (newestFirst ? ", newest read ends first" : ""));
            players->clear();
            auto player = make();
            player->play(sealed);
            c.meanwhile(*player);
            EXPECT_EQ(player->isLoading(), c.plays.has_value());
            if (newestFirst) std::reverse(reads.begin(), reads.end());
            finishReads();
            EXPECT_FALSE(player->isLoading());
            EXPECT_EQ(player->url(), c.plays);
            EXPECT_EQ(player->isPlaying(), c.plays.has_value());
            ASSERT_EQ(players->size(), c.plays ? 1u : 0u);  // a dropped read makes no player
            if (c.plays) {
                EXPECT_EQ(bytesOf(0), c.plays == sealed ? "audio:sealed" : "audio:plain");
            }
            EXPECT_FALSE(player->errorMessage());
        }
    }
}

// A read that fails is told once it is back, and a stale failing read is not told at all.
TEST_F(RecordingPlayerTest, AFailedReadIsToldUnlessOvertaken) {
    const fs::path missing = fs::path(dir.path()) / "missing.bcrecording";
    auto player = make();
    player->play(missing);
    EXPECT_FALSE(player->errorMessage());
    finishReads();
    EXPECT_FALSE(player->isLoading());
    EXPECT_FALSE(player->url());
    ASSERT_TRUE(player->errorMessage());
    EXPECT_EQ(player->errorMessage()->rfind(RecordingPlayer::kCannotPlay, 0), 0u)
        << *player->errorMessage();

    player->setErrorMessage(std::nullopt);
    player->play(missing);
    player->play(plain);
    finishReads();
    EXPECT_FALSE(player->errorMessage());
    EXPECT_EQ(player->url(), plain);
}

// A player that goes while its read is under way: the read's result, back later, is dropped
// (it makes no audio player and touches nothing of the player).
TEST_F(RecordingPlayerTest, DestroyedWhileLoadingSaysNothing) {
    auto player = make();
    player->play(sealed);
    player.reset();
    finishReads();
    EXPECT_TRUE(players->empty());
}

// The default worker is a thread of the player's own, joined when it goes.
TEST_F(RecordingPlayerTest, TheDefaultWorkerReadsOffTheCallingThread) {
    RecordingPlayer player(main, provider, settings, FakeAudioPlayer::factory(players, 30.0));
    player.play(sealed);
    ASSERT_TRUE(main.runInRealTimeUntil([&] { return !player.isLoading(); }, 60s));
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(bytesOf(0), "audio:sealed");
    player.play(plain);  // goes while this read may still run
}

}  // namespace
}  // namespace bv
