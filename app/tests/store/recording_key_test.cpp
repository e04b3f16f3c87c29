// vell-test-labels: unit threaded
#include "app/store/container/recording_key.h"

#include "app/store/container/recording_container.h"
#include "app/store/container/recording_damage.h"
#include "app/store/library/recording_export.h"
#include "platform/crypto/aes_gcm.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

// Every thread a case starts is a std::jthread, declared after what it uses: a failed assertion
// joins it on the way out (each waits for a provider's bounded wait at most), so it costs that
// case only.
namespace {
using bv::RecordingKeyProvider;
using Kind = bv::RecordingContainerError::Kind;
using test_support::wait_until;
using namespace std::chrono_literals;

const std::string kService = "com.morvane.brindlecast.vezare.recordings";
namespace fs = std::filesystem;

// A recordings folder and a data folder, as the application has them, for a LostKeyRecord.
struct KeyFolders {
    KeyFolders() {
        fs::create_directory(recordings);
        fs::create_directory(data);
    }
    bv::LostKeyRecord record() const {
        return bv::LostKeyRecord(
            [this] {
                return platform::FolderResult{recordings, {}};
            },
            [this] {
                return platform::FolderResult{data, {}};
            });
    }
    bool kept() const { return fs::exists(data / bv::LostKeyRecord::kFileName); }

    test_support::TempDir dir;
    fs::path recordings = fs::path(dir.path()) / "Recordings";
    fs::path data = fs::path(dir.path()) / "data";
};

TEST(RecordingKey, ServiceAndAccountNames) {
    EXPECT_EQ(RecordingKeyProvider::serviceName(), kService);
    EXPECT_STREQ(RecordingKeyProvider::kAccount, "sus-l2");
}

TEST(RecordingKey, FirstUseAddsOneKeyThenServesItFromMemory) {
    platform::FakeSecretStore store;
    RecordingKeyProvider provider(store);
    auto first = provider.recordingKey();
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ(store.addCalls(), 1);
    std::vector<uint8_t> stored = store.bytes(kService, "sus-l2");
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), first->data()));
    EXPECT_NE(stored, std::vector<uint8_t>(32, 0));

    store.setFindFailure(-99);  // the store is not asked again
    auto second = provider.recordingKey();
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(store.findCalls(), 1);

    // A new process (provider) reads the stored key instead of making one.
    store.setFindFailure(0);
    RecordingKeyProvider later(store);
    auto read = later.recordingKey();
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), first.value());
    EXPECT_EQ(store.addCalls(), 1);
}

// An item in the key's place that is not a key is never replaced: the user is told to remove
// it, by its label, and once it is gone the next lookup adds a key.
TEST(RecordingKey, ItemsOfTheWrongSizeAreNeverReplacedAndAKeyFollowsTheirRemoval) {
    for (size_t size : {size_t{5}, size_t{33}, size_t{0}}) {
        SCOPED_TRACE(size);
        platform::FakeSecretStore store;
        store.put(kService, "sus-l2", std::vector<uint8_t>(size, 7));
        RecordingKeyProvider provider(store);
        for (int call = 0; call < 2; ++call) {
            auto key = provider.recordingKey();
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().kind, Kind::keyUnavailable);
            EXPECT_TRUE(key.error().isKeyItemNotAKey());
            EXPECT_EQ(key.error().description(),
                      "The keyring holds an item for the recording key that is not a key, so "
                      "recordings stay unencrypted until it is removed. Remove the item "
                      "\u201c" +
                          kService +
                          "\u201d with your desktop's passwords and keys app; recordings are "
                          "encrypted as soon as it is gone.");
        }
        EXPECT_EQ(store.addCalls(), 0);
        EXPECT_EQ(store.bytes(kService, "sus-l2"), std::vector<uint8_t>(size, 7));

        store.remove(kService, "sus-l2");
        auto key = provider.recordingKey();
        ASSERT_TRUE(key) << key.error().description();
        std::vector<uint8_t> handedOut(key->data(), key->data() + bv::RecordingKey::kSize);
        EXPECT_EQ(store.bytes(kService, "sus-l2"), handedOut);
    }
}

TEST(RecordingKey, FailuresAreReportedAndNotCached) {
    platform::FakeSecretStore store;
    RecordingKeyProvider provider(store);
    store.setFindFailure(platform::kSecretCollectionLocked);
    auto locked = provider.recordingKey();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().status, platform::kSecretCollectionLocked);
    EXPECT_EQ(locked.error().description(),
              "The recording key couldn't be read: the keyring is locked. Unlock it with your "
              "desktop's passwords and keys app, or log out and back in.");
    EXPECT_EQ(store.addCalls(), 0);  // a locked store never leads to a new key

    store.setFindFailure(0);
    store.setAddFailure(platform::kSecretDuplicateItem);
    auto addFailed = provider.recordingKey();
    ASSERT_FALSE(addFailed);
    EXPECT_EQ(addFailed.error().status, -25299);
    EXPECT_FALSE(store.has(kService, "sus-l2"));

    store.setAddFailure(0);
    EXPECT_TRUE(provider.recordingKey());
    EXPECT_TRUE(store.has(kService, "sus-l2"));
}

TEST(RecordingKey, ConcurrentFirstCallsAddExactlyOneItem) {
    platform::FakeSecretStore store;
    RecordingKeyProvider provider(store);
    std::vector<bv::RecordingKey> keys(16);
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] {
            auto key = provider.recordingKey();
            if (key) keys[i] = key.value();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store.addCalls(), 1);
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    EXPECT_NE(keys[0], bv::RecordingKey());
}

// A keyring that does not answer holds each caller for the provider's wait only; callers meanwhile
// share the one lookup, which goes on, adds one key when the keyring answers at last, and says
// so.
TEST(RecordingKey, SlowKeyringHoldsCallersForTheWaitAndLetsOneLookupAnswerLate) {
    for (bool prompting : {false, true}) {
        platform::FakeSecretStore store;
        store.hold(true);
        store.setPrompting(prompting);
        std::atomic<int> arrived{0};  // told by the provider's thread, which it outlives
        RecordingKeyProvider provider(store, kService, 150ms);
        provider.setKeyArrived([&] { ++arrived; });
        std::atomic<int> refused{0};
        std::vector<std::jthread> callers;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            callers.emplace_back([&] {
                auto key = provider.recordingKey();
                if (!key && key.error().status == (prompting ? platform::kSecretCollectionLocked
                                                             : platform::kSecretServiceNoAnswer))
                    ++refused;
            });
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(refused, 3);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_EQ(store.findCalls(), 1);

        store.hold(false);
        ASSERT_TRUE(wait_until([&] { return arrived == 1; }));
        auto key = provider.recordingKey();
        ASSERT_TRUE(key);
        EXPECT_EQ(store.addCalls(), 1);
        std::vector<uint8_t> stored = store.bytes(kService, "sus-l2");
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), key->data()));
    }
}

// The window's thread waits its own short while, however long the others would.
TEST(RecordingKey, TheMainThreadIsNeverHeldForTheWholeWait) {
    platform::FakeSecretStore store;
    store.hold(true);
    RecordingKeyProvider provider(store, kService, 60s);
    provider.setMainThread(std::this_thread::get_id(), 50ms);
    const auto began = std::chrono::steady_clock::now();
    auto key = provider.recordingKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().status, platform::kSecretServiceNoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    store.hold(false);
}

// An add cut off when the keyring changed may land after all, or not: whichever, the key stored
// is the one this provider hands out, and it never offers a second one. Made while sealed
// recordings exist, it is told once either way.
TEST(RecordingKey, AnAddCutOffIsRetriedWithTheSameKey) {
    for (bool lands : {false, true}) {
        KeyFolders folders;
        std::ofstream(folders.recordings / "combined-call-2026-12-01-09-00-00.bcrecording") << "x";
        platform::FakeSecretStore store;
        store.setAddLandsWhenCut(lands);
        std::atomic<int> told{0};
        // Only the first caller waits a short while, and the held add makes it give up; the
        // caller after the change waits as long as a busy machine needs for the retried add.
        RecordingKeyProvider provider(store, kService, 60s, folders.record());
        provider.setKeyLost([&] { ++told; });
        store.hold(true);
        std::jthread first([&] {
            provider.setMainThread(std::this_thread::get_id(), 100ms);
            EXPECT_FALSE(provider.recordingKey());
        });
        ASSERT_TRUE(wait_until([&] { return store.heldCalls() == 1; }));
        store.releaseHeld();  // the find answers "not found"; the add is held
        ASSERT_TRUE(wait_until([&] { return store.addCalls() == 1 && store.heldCalls() == 1; }));
        first.join();
        provider.keyringChanged();
        ASSERT_TRUE(wait_until([&] { return store.heldCalls() == 0; }));
        store.hold(false);

        // On a busy machine the retried lookup may still be under way when a caller asks: it
        // waits for that same lookup, and asking again changes nothing.
        std::optional<bv::RecordingKey> key;
        ASSERT_TRUE(wait_until([&] {
            auto got = provider.recordingKey();
            if (got) key = got.value();
            return got.ok();
        })) << lands;
        std::vector<uint8_t> handedOut(key->data(), key->data() + bv::RecordingKey::kSize);
        EXPECT_EQ(store.bytes(kService, "sus-l2"), handedOut);
        for (const auto& offered : store.offered()) EXPECT_EQ(offered, handedOut) << lands;
        EXPECT_EQ(store.addCalls(), lands ? 1 : 2);
        EXPECT_TRUE(provider.replacesLostKey());
        EXPECT_TRUE(wait_until([&] { return told == 1; })) << lands;
    }
}

// A lookup waiting on a keyring that has since changed is cut off, and a caller still waiting
// asks the new one within its own wait.
TEST(RecordingKey, KeyringChangeMakesTheWaitingCallerAskAgain) {
    platform::FakeSecretStore store;
    store.put(kService, "sus-l2", std::vector<uint8_t>(32, 9));
    RecordingKeyProvider provider(store, kService, 10s);
    store.hold(true);
    std::optional<bool> got;
    std::jthread caller([&] { got = provider.recordingKey().ok(); });
    ASSERT_TRUE(wait_until([&] { return store.heldCalls() == 1; }));
    provider.keyringChanged();
    ASSERT_TRUE(wait_until([&] { return store.findCalls() == 2 && store.heldCalls() == 1; }));
    store.hold(false);
    caller.join();
    EXPECT_EQ(got, true);
    EXPECT_EQ(store.addCalls(), 0);
}

// The keyring loses the key's item while the key is held (the user cleared it, a reset login
// keyring): its signal has the key confirmed before the next seal, which stores that same key
// back and tells it once for each loss; the seals after it ask nothing more. One whose key
// cannot be stored back seals nothing, and the first lookup that can store it runs keyArrived,
// so what waited is sealed then. A keyring holding another key is followed. Opening never waits
// for the keyring once the key is known.
TEST(RecordingKey, ASealAfterTheKeyringLostTheKeyStoresTheSameKeyBack) {
    KeyFolders folders;
    platform::FakeSecretStore store;
    RecordingKeyProvider provider(store, kService, RecordingKeyProvider::kWait, folders.record());
    std::atomic<int> restored{0}, arrived{0};
    provider.setKeyRestored([&] { ++restored; });
    provider.setKeyArrived([&] { ++arrived; });
    auto held = provider.recordingKey();
    ASSERT_TRUE(held) << held.error().description();
    const std::vector<uint8_t> key(held->data(), held->data() + bv::RecordingKey::kSize);
    auto keyring = [&] {
        return store.has(kService, "sus-l2") ? store.bytes(kService, "sus-l2")
                                             : std::vector<uint8_t>{};
    };

    store.remove(kService, "sus-l2");
    const int finds = store.findCalls();
    ASSERT_TRUE(provider.recordingKey());  // opening: from memory
    EXPECT_EQ(store.findCalls(), finds);
    provider.confirmKey();  // the keyring's ItemDeleted
    for (int seal = 0; seal < 2; ++seal) {
        auto sealing = provider.sealingKey();
        ASSERT_TRUE(sealing) << sealing.error().description();
        EXPECT_EQ(sealing.value(), held.value());
        EXPECT_EQ(keyring(), key);
    }
    EXPECT_EQ(store.findCalls(), finds + 1);
    ASSERT_TRUE(wait_until([&] { return restored == 1; }));

    // Lost again, and the keyring refuses it for a while.
    store.remove(kService, "sus-l2");
    store.setAddFailure(platform::kSecretServiceFailure);
    provider.confirmKey();
    const fs::path plain = folders.recordings / "combined-call-2026-12-01-09-00-00.m4a";
    std::ofstream(plain) << "audio";
    auto refused = bv::RecordingContainer::seal(plain, provider);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::keyUnavailable);
    EXPECT_TRUE(fs::exists(plain));
    EXPECT_EQ(std::distance(fs::directory_iterator(folders.recordings), fs::directory_iterator()),
              1);
    EXPECT_EQ(arrived, 0);
    store.setAddFailure(0);
    provider.confirmKey();  // the keyring said it changed
    ASSERT_TRUE(wait_until([&] { return arrived == 1 && restored == 2; }));
    EXPECT_EQ(keyring(), key);
    const int findsBeforeSeal = store.findCalls();
    auto sealed = bv::RecordingContainer::seal(plain, provider);
    ASSERT_TRUE(sealed) << sealed.error().description();
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_EQ(store.findCalls(), findsBeforeSeal);  // confirmed by the signal's lookup
    const int adds = store.addCalls();  // the key, its store-backs and the refused ones'
    EXPECT_GE(adds, 4);
    EXPECT_FALSE(folders.kept());  // nothing was made anew
    {
        RecordingKeyProvider nextRun(store);  // the next start
        auto opened = bv::RecordingContainer::open(sealed->container, nextRun);
        EXPECT_TRUE(opened) << opened.error().description();
    }

    // Another key in the keyring (an earlier keyring put back) is the one sealed with from now.
    store.remove(kService, "sus-l2");
    store.put(kService, "sus-l2", std::vector<uint8_t>(32, 9));
    provider.confirmKey();  // the keyring's ItemCreated
    auto other = provider.sealingKey();
    ASSERT_TRUE(other);
    EXPECT_EQ(std::vector<uint8_t>(other->data(), other->data() + bv::RecordingKey::kSize),
              std::vector<uint8_t>(32, 9));
    EXPECT_EQ(provider.recordingKey().value(), other.value());
    EXPECT_EQ(store.addCalls(), adds);
    EXPECT_EQ(restored, 2);
}

// Statuses the user can act on name the cause and the remedy; no text shows a status number.
TEST(RecordingKey, KeyringFailuresSayWhatHappened) {
    const struct {
        int32_t status;
        const char* text;
    } cases[] = {
        {platform::kSecretServiceUnavailable,
         "The recording key couldn't be read: no keyring service is running. Install or start "
         "one, such as gnome-keyring, then log out and back in."},
        {platform::kSecretNoDefaultCollection,
         "The recording key couldn't be read: the keyring has no default collection. Create one "
         "with your desktop's passwords and keys app."},
        {platform::kSecretServiceNoAnswer,
         "The recording key couldn't be read: the keyring didn't answer."},
        {platform::kSecretCollectionLocked,
         "The recording key couldn't be read: the keyring is locked. Unlock it with your "
         "desktop's passwords and keys app, or log out and back in."},
        {platform::kSecretServiceFailure,
         "The recording key couldn't be read: the keyring reported an error."},
        {platform::kSecretDuplicateItem,
         "The recording key couldn't be read: the keyring reported an error."},
        {-99, "The recording key couldn't be read: the keyring reported an error."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bv::RecordingContainerError::keyUnavailable(c.status).description(), c.text)
            << c.status;
    const std::string notAKey =
        bv::RecordingContainerError::keyItemNotAKey("Old key \"sus-l2\"").description();
    EXPECT_NE(notAKey.find("Remove the item \u201cOld key \"sus-l2\"\u201d"), std::string::npos)
        << notAKey;
}

// The keyring holds no key while sealed recordings exist (a new login keyring, a cleared one):
// the key made then replaces a lost one. That is told once, to a listener set before or after,
// and known to every later run that finds that key, until the keyring holds another (the earlier
// keyring put back).
TEST(RecordingKey, AKeyMadeWhileSealedRecordingsExistReplacesALostOne) {
    for (bool listenFirst : {true, false}) {
        SCOPED_TRACE(listenFirst);
        KeyFolders folders;
        std::ofstream(folders.recordings / "combined-call-2026-12-01-09-00-00.bcrecording") << "x";
        platform::FakeSecretStore store;
        std::atomic<int> told{0};
        {
            RecordingKeyProvider provider(store, kService, RecordingKeyProvider::kWait,
                                          folders.record());
            if (listenFirst) provider.setKeyLost([&] { ++told; });
            EXPECT_FALSE(provider.replacesLostKey());
            ASSERT_TRUE(provider.recordingKey());
            EXPECT_TRUE(provider.replacesLostKey());
            EXPECT_TRUE(folders.kept());
            if (!listenFirst) provider.setKeyLost([&] { ++told; });
            ASSERT_TRUE(wait_until([&] { return told == 1; }));
            ASSERT_TRUE(provider.recordingKey());
        }
        EXPECT_EQ(told, 1);

        RecordingKeyProvider nextRun(store, kService, RecordingKeyProvider::kWait,
                                     folders.record());
        nextRun.setKeyLost([&] { ++told; });
        ASSERT_TRUE(nextRun.recordingKey());
        EXPECT_TRUE(nextRun.replacesLostKey());
        EXPECT_EQ(store.addCalls(), 1);

        store.remove(kService, "sus-l2");
        store.put(kService, "sus-l2", std::vector<uint8_t>(32, 9));
        RecordingKeyProvider restored(store, kService, RecordingKeyProvider::kWait,
                                      folders.record());
        ASSERT_TRUE(restored.recordingKey());
        EXPECT_FALSE(restored.replacesLostKey());
        EXPECT_EQ(told, 1);
    }
}

// A first key, or one made when nothing sealed is there to lose, replaces nothing.
TEST(RecordingKey, AKeyMadeWithNoSealedRecordingsReplacesNothing) {
    const std::vector<std::string> cases[] = {
        {},
        {"combined-call-2026-12-01-09-00-00.m4a", "combined-call-2026-12-01-10-00-00.wav"},
        {"notes.bcrecording", ".combined-call-2026-12-01-09-00-00.bcrecording.1234.tmp"},
    };
    for (const auto& names : cases) {
        SCOPED_TRACE(names.size());
        KeyFolders folders;
        for (const auto& name : names) std::ofstream(folders.recordings / name) << "x";
        platform::FakeSecretStore store;
        std::atomic<int> told{0};
        {
            RecordingKeyProvider provider(store, kService, RecordingKeyProvider::kWait,
                                          folders.record());
            provider.setKeyLost([&] { ++told; });
            ASSERT_TRUE(provider.recordingKey());
            EXPECT_FALSE(provider.replacesLostKey());
        }  // its lookup's thread has ended
        EXPECT_EQ(told, 0);
        EXPECT_FALSE(folders.kept());
    }
}

// A recording sealed before the key was lost says so wherever it is opened; with no record of a
// lost key it is one encrypted elsewhere, as before.
TEST(RecordingKey, ARecordingSealedWithTheLostKeySaysSo) {
    KeyFolders folders;
    const fs::path plain = folders.recordings / "combined-call-2026-12-01-09-00-00.m4a";
    std::ofstream(plain) << std::string(
                                "\0\0\0\x18"
                                "ftypM4A ",
                                12)
                         << std::string(4096, 'a');
    bv::RecordingKey lost;
    ASSERT_TRUE(platform::secureRandom({lost.data(), bv::RecordingKey::kSize}));
    auto sealed = bv::RecordingContainer::protect(plain, lost);
    ASSERT_TRUE(sealed) << sealed.error().description();
    const fs::path container = sealed.value();

    platform::FakeSecretStore store;  // the keyring lost it
    RecordingKeyProvider keys(store, kService, RecordingKeyProvider::kWait, folders.record());
    auto opened = bv::RecordingContainer::open(container, keys);
    ASSERT_FALSE(opened);
    EXPECT_EQ(bv::unreadableRecordingText(opened.error()), bv::kLostKeyText);
    auto audio = bv::RecordingContainer::openAudio(container, keys);
    ASSERT_FALSE(audio);
    EXPECT_EQ(bv::unreadableRecordingText(audio.error()), bv::kLostKeyText);
    bv::RecordingItem item;
    item.url = container;
    EXPECT_EQ(bv::exportRecording(item, fs::path(folders.dir.path()) / "call.m4a", keys),
              bv::kLostKeyText);

    platform::FakeSecretStore elsewhere;
    RecordingKeyProvider noRecord(elsewhere);
    auto foreign = bv::RecordingContainer::open(container, noRecord);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(bv::unreadableRecordingText(foreign.error()), bv::kOtherKeyText);
}

// A plain recording of a few bytes in `folder`, named as the recorder names them.
fs::path plainRecording(const fs::path& folder, const std::string& stamp) {
    const fs::path plain = folder / ("combined-call-" + stamp + ".m4a");
    std::ofstream(plain) << std::string(
                                "\0\0\0\x18"
                                "ftypM4A ",
                                12)
                         << std::string(512, 'a');
    return plain;
}

// Seals asked one after another are a run: the keyring is asked once for all of them, again
// only after a sign that it may have changed (a change signal, the keyring replaced on the bus,
// a lookup that failed), and then once more for however many seals follow.
TEST(RecordingKey, ARunOfSealsAsksTheKeyringOnceUntilItMayHaveChanged) {
    KeyFolders folders;
    platform::FakeSecretStore store;
    RecordingKeyProvider provider(store, kService, RecordingKeyProvider::kWait, folders.record());
    auto sealRun = [&](int seals) {
        for (int i = 0; i < seals; ++i) ASSERT_TRUE(provider.sealingKey());
    };
    sealRun(50);
    EXPECT_EQ(store.findCalls(), 1);
    EXPECT_EQ(store.addCalls(), 1);

    // A change signal: one lookup confirms the key, for every seal after it.
    provider.confirmKey();
    sealRun(50);
    EXPECT_EQ(store.findCalls(), 2);

    // Another keyring on the bus.
    provider.keyringChanged();
    sealRun(50);
    EXPECT_EQ(store.findCalls(), 3);

    // A lookup that failed leaves the key unconfirmed: the next seal asks again.
    store.setFindFailure(platform::kSecretCollectionLocked);
    provider.confirmKey();
    ASSERT_TRUE(wait_until([&] { return store.findCalls() == 4; }));
    EXPECT_FALSE(provider.sealingKey());  // a lookup begun after it: locked
    store.setFindFailure(0);
    const int before = store.findCalls();
    sealRun(50);
    EXPECT_EQ(store.findCalls(), before + 1);

    // The key the keyring lost while held goes back at the signal, before any seal uses it.
    store.remove(kService, "sus-l2");
    provider.confirmKey();
    sealRun(1);
    EXPECT_TRUE(store.has(kService, "sus-l2"));
    EXPECT_EQ(store.addCalls(), 2);
}

// Another program stores a different key in the key's place while the application holds one:
// the start's rule at once. The new key is kept in the record with the recordings sealed with
// the one held, told once, and used for every later seal; those recordings are known as sealed
// with a lost key at every later start, without opening them; a seal that had used the key held
// before the change adds its recording.
TEST(RecordingKey, AnotherKeyInTheKeyringIsFollowedKeptAndTold) {
    KeyFolders folders;
    platform::FakeSecretStore store;
    std::atomic<int> replaced{0}, lostChanged{0};
    std::string first, stale, after;
    bv::RecordingKey held;
    {
        RecordingKeyProvider provider(store, kService, RecordingKeyProvider::kWait,
                                      folders.record());
        provider.setKeyReplaced([&] { ++replaced; });
        const uint64_t watch = provider.watchLostRecordings([&] { ++lostChanged; });
        auto sealedA = bv::RecordingContainer::protect(
            plainRecording(folders.recordings, "2026-12-01-09-00-00"), provider);
        ASSERT_TRUE(sealedA) << sealedA.error().description();
        first = sealedA->filename().string();
        held = provider.sealingKey().value();
        EXPECT_TRUE(provider.lostRecordings()->empty());

        const std::vector<uint8_t> other(32, 7);
        store.remove(kService, "sus-l2");
        store.put(kService, "sus-l2", other);
        provider.confirmKey();  // the keyring's ItemChanged
        ASSERT_TRUE(wait_until([&] { return replaced == 1; }));
        EXPECT_EQ(provider.lostRecordings()->count(first), 1u);
        EXPECT_TRUE(provider.replacesLostKey());
        EXPECT_GE(lostChanged, 1);
        auto record = folders.record().lostWith(other);
        ASSERT_TRUE(record);
        EXPECT_EQ(*record, std::vector<std::string>{first});

        // A seal after the change uses the keyring's key and is not lost.
        auto sealedB = bv::RecordingContainer::protect(
            plainRecording(folders.recordings, "2026-12-01-10-00-00"), provider);
        ASSERT_TRUE(sealedB) << sealedB.error().description();
        after = sealedB->filename().string();
        EXPECT_TRUE(bv::RecordingContainer::open(*sealedB, bv::RecordingKey(other.data())));
        EXPECT_EQ(provider.lostRecordings()->count(after), 0u);
        EXPECT_TRUE(store.has(kService, "sus-l2"));
        EXPECT_EQ(store.bytes(kService, "sus-l2"), other);

        // A seal that took the key held before the change, and ended after it.
        auto sealedC = bv::RecordingContainer::protect(
            plainRecording(folders.recordings, "2026-12-01-11-00-00"), held);
        ASSERT_TRUE(sealedC);
        stale = sealedC->filename().string();
        provider.sealedWith(held, stale);
        EXPECT_EQ(provider.lostRecordings()->count(stale), 1u);
        provider.sealedWith(bv::RecordingKey(other.data()), after);  // its own key: nothing
        EXPECT_EQ(provider.lostRecordings()->count(after), 0u);
        provider.removeLostRecordingsWatch(watch);
    }
    EXPECT_EQ(replaced, 1);

    // The next start knows them from the record, before anything is opened.
    RecordingKeyProvider nextRun(store, kService, RecordingKeyProvider::kWait, folders.record());
    std::atomic<int> known{0};
    const uint64_t watch = nextRun.watchLostRecordings([&] { ++known; });
    nextRun.lookUpSoon();
    ASSERT_TRUE(wait_until([&] { return known == 1; }));
    auto lost = nextRun.lostRecordings();
    EXPECT_EQ(*lost, (std::unordered_set<std::string>{first, stale}));
    nextRun.removeLostRecordingsWatch(watch);
}

// A value that is no key stored in the key's place while the key is held: sealing waits, the
// user is told at once (once, however many lookups see it), and once the item is removed the
// key held goes back, so nothing sealed with it is lost.
TEST(RecordingKey, AValueThatIsNoKeyInTheKeysPlaceIsToldAndTheKeyGoesBackAfterIt) {
    KeyFolders folders;
    platform::FakeSecretStore store;
    RecordingKeyProvider provider(store, kService, RecordingKeyProvider::kWait, folders.record());
    std::atomic<int> displaced{0}, restored{0};
    std::string told;
    provider.setKeyDisplaced([&](const bv::RecordingContainerError& why) {
        told = why.description();
        ++displaced;
    });
    provider.setKeyRestored([&] { ++restored; });
    auto held = provider.sealingKey();
    ASSERT_TRUE(held);

    store.remove(kService, "sus-l2");
    store.put(kService, "sus-l2", std::vector<uint8_t>(10, 1));
    provider.confirmKey();
    ASSERT_TRUE(wait_until([&] { return displaced == 1; }));
    EXPECT_TRUE(provider.sealingKey().error().isKeyItemNotAKey());
    provider.confirmKey();
    EXPECT_FALSE(provider.sealingKey());
    EXPECT_EQ(displaced, 1);
    EXPECT_NE(told.find("is not a key"), std::string::npos) << told;

    store.remove(kService, "sus-l2");  // as told
    provider.confirmKey();
    auto back = provider.sealingKey();
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(back.value(), held.value());
    EXPECT_EQ(store.bytes(kService, "sus-l2"),
              std::vector<uint8_t>(held->data(), held->data() + bv::RecordingKey::kSize));
    EXPECT_TRUE(wait_until([&] { return restored == 1; }));
    EXPECT_FALSE(folders.kept());
}

// At a start the key is looked up in the background: a key the keyring lost while the
// application was not running is made anew at once when sealed recordings exist (and their
// names kept), and none is made for a folder with nothing sealed.
TEST(RecordingKey, TheStartLooksTheKeyUpAndMakesOneOnlyInPlaceOfALostOne) {
    for (bool sealedThere : {false, true}) {
        SCOPED_TRACE(sealedThere);
        KeyFolders folders;
        const std::string name = "combined-call-2026-12-01-09-00-00.bcrecording";
        if (sealedThere) std::ofstream(folders.recordings / name) << "x";
        platform::FakeSecretStore store;
        std::atomic<int> told{0};
        RecordingKeyProvider provider(store, kService, RecordingKeyProvider::kWait,
                                      folders.record());
        provider.setKeyLost([&] { ++told; });
        provider.lookUpSoon();
        ASSERT_TRUE(wait_until([&] { return store.findCalls() == 1; }));
        if (sealedThere) {
            ASSERT_TRUE(wait_until([&] { return told == 1; }));
            EXPECT_EQ(*provider.lostRecordings(), std::unordered_set<std::string>{name});
        } else {
            // Its lookup ends without a key; the first need makes one.
            ASSERT_TRUE(wait_until([&] { return provider.recordingKey().ok(); }));
            EXPECT_EQ(told, 0);
            EXPECT_TRUE(provider.lostRecordings()->empty());
            EXPECT_FALSE(folders.kept());
        }
        EXPECT_EQ(store.addCalls(), 1);
    }
}

}  // namespace
