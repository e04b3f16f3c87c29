#pragma once

#include "app/store/container/lost_key_record.h"
#include "app/store/container/recording_container_error.h"
#include "platform/keyring/secret_store.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace bv {

// Told once when the keyring held no recording key while sealed recordings exist.
inline constexpr const char* kLostKeyNotice =
    "The keyring no longer holds the recording key, so a new one was made. Recordings encrypted "
    "before can\u2019t be opened without the earlier key. If your keyring was reset or replaced "
    "(a new login keyring, say), look in your desktop's passwords and keys app for the earlier "
    "keyring: only it can open them.";

// Told when the keyring came to hold another recording key while this run held one, and
// recordings sealed with the one held are in the folder.
inline constexpr const char* kKeyReplacedNotice =
    "The keyring now holds a different recording key, so recordings are encrypted with it from "
    "now on. Recordings encrypted before can\u2019t be opened without the earlier key: if the "
    "earlier keyring is still somewhere, put it back with your desktop's passwords and keys app "
    "to open them.";

// Follows the keyring's own words when its item for the recording key came to hold something
// that is not a key while this run held the key.
inline constexpr const char* kKeyDisplacedAdvice =
    " Remove it before you quit: the recording key this run holds is then stored back, and every "
    "recording can still be opened.";

// Told when the keyring lost the recording key while this run held it, and it was stored again.
inline constexpr const char* kKeyRestoredNotice =
    "The recording key was missing from the keyring, so it was stored there again. Every "
    "recording can still be opened.";

// The 256-bit key that seals every recording of this user. Wiped when it goes.
class RecordingKey {
  public:
    static constexpr size_t kSize = 32;

    RecordingKey() = default;
    explicit RecordingKey(const uint8_t* bytes) { std::copy(bytes, bytes + kSize, bytes_.begin()); }
    RecordingKey(const RecordingKey&) = default;
    RecordingKey& operator=(const RecordingKey&) = default;
    ~RecordingKey();

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    bool operator==(const RecordingKey& other) const { return bytes_ == other.bytes_; }

  private:
    std::array<uint8_t, kSize> bytes_{};
};

// Finds the recording key in the secret store, or creates and stores it on first need, and
// keeps it for the life of the object. Thread-safe.
//
// The secret store is asked on a thread of the provider's own, one lookup at a time, so a
// keyring that does not answer holds a caller for `wait` at most (kSecretServiceNoAnswer, or
// kSecretCollectionLocked while the keyring asks the user to unlock it), never for the bus's
// own limits. The lookup goes on after its callers gave up: concurrent and later callers wait
// for that same lookup rather than starting another, and when it brings the key, keyArrived
// runs. So a keyring that answers late can never race a second lookup into adding a second key;
// and the one fresh key this provider offers the store is offered again on every later add,
// so an add that was cut off but reached the keyring after all stores that same key.
// A key is handed out only after it was stored; failures are never cached.
// A key to seal with is one the keyring was seen to hold since it last may have changed
// (sealingKey): a lookup confirms it after the keyring's change signals (confirmKey,
// keyringChanged) and after a lookup that failed, once for however many seals follow, so a run
// of seals costs no keyring round trip each. A keyring that lost the item while the key is held
// gets that same key back (told once per loss), so nothing is sealed with a key no keyring holds.
// Given a LostKeyRecord, a key made while sealed recordings exist is one made in place of a key
// the keyring lost: that is kept in the record, with the names of those recordings, before the
// key is stored, and told once. A keyring found holding another key while one is held is
// followed from then on by the same rule: the new key is kept in the record with the names of
// the sealed recordings of the folder, and told once. A seal that used the key held before such
// a change adds its recording to the record (sealedWith). Lookups run on one thread of the
// provider's own, started with the first.
// The application makes one over the desktop's keyring and hands it to everything that seals or
// opens a recording.
class RecordingKeyProvider {
  public:
    static constexpr const char* kAccount = "sus-l2";
    static constexpr std::chrono::milliseconds kWait{10000};

    explicit RecordingKeyProvider(platform::SecretStore& store, std::string service = serviceName(),
                                  std::chrono::milliseconds wait = kWait,
                                  std::optional<LostKeyRecord> lostKeys = std::nullopt);
    // Cuts off a lookup still under way and waits for its thread.
    ~RecordingKeyProvider();
    RecordingKeyProvider(const RecordingKeyProvider&) = delete;
    RecordingKeyProvider& operator=(const RecordingKeyProvider&) = delete;

    // Blocks for `wait` at most, or for the main thread's wait when called there. Once known,
    // the key is handed out at once: it opens what was sealed with it whatever the keyring holds.
    [[nodiscard]] ContainerResult<RecordingKey> recordingKey();
    // The key to seal with: at once while the keyring was seen to hold it since it last may have
    // changed; otherwise once a lookup begun after this call saw it there (a keyring that no
    // longer holds the key gets it back first). Blocks as recordingKey(). A caller that goes
    // without it has the next lookup that brings the key run keyArrived.
    [[nodiscard]] ContainerResult<RecordingKey> sealingKey();
    // A seal with `key` (from sealingKey) put the recording `fileName` in the folder: when the
    // keyring has come to hold another key meanwhile, it is kept among the recordings sealed
    // with a lost key. Any thread; touches the disk then.
    void sealedWith(const RecordingKey& key, const std::string& fileName);
    // The keyring may no longer hold the key (it deleted, changed or added an item, or came on
    // the bus): a lookup confirms it, storing it back if it is gone, and the next seal waits for
    // it. Does nothing before the key is known. Any thread; never waits.
    void confirmKey();
    // At a start: looks the key up in the background, so that a key lost while the application
    // was not running is known (and made anew, by the rule above, when sealed recordings
    // exist; none is made for an empty folder). Nothing when a key is known or a lookup runs.
    // Any thread; never waits.
    void lookUpSoon();
    // The file names of the recordings the record keeps as sealed with a lost key, for the key
    // handed out (none before it is known). Any thread.
    std::shared_ptr<const std::unordered_set<std::string>> lostRecordings();
    // `changed` runs (on a thread of the provider's or of a seal) each time lostRecordings()
    // changes; returns what removeLostRecordingsWatch takes. Any thread.
    uint64_t watchLostRecordings(std::function<void()> changed);
    // Returns once a call in progress of that watch has ended.
    void removeLostRecordingsWatch(uint64_t watch);
    // The thread that must never be held long (the window's), and how long it may wait: what
    // it asks for on a user's click (play, export) fails at once if the keyring is slow.
    void setMainThread(std::thread::id thread, std::chrono::milliseconds wait);

    // The keyring on the bus has changed (appeared, gone or replaced): a lookup under way talks
    // to one that is gone, so it is cut off, and the next caller asks afresh. Any thread.
    void keyringChanged();
    // Runs on the lookup's thread when a lookup brings the key after some caller had gone
    // without it; empty: nothing. Any thread; returns once a call in progress has ended.
    void setKeyArrived(std::function<void()> arrived);
    // Whether the key handed out was made in place of one the keyring lost (in this run or an
    // earlier one): a recording that does not open with it is one of those sealed before. Any
    // thread; false until the key is known.
    bool replacesLostKey();
    // Runs, once, when a key was made in place of one the keyring lost while sealed recordings
    // exist: on the lookup's thread, or at once when that happened before it was set. Empty:
    // nothing. Any thread; returns once a call in progress has ended.
    void setKeyLost(std::function<void()> lost);
    // Runs when the keyring was found holding another key than the one this run held while
    // recordings sealed with that one are in the folder, once for each time: on the lookup's
    // thread, or at once when that happened before it was set. Empty: nothing. Any thread;
    // returns once a call in progress has ended.
    void setKeyReplaced(std::function<void()> replaced);
    // Runs when the keyring's item for the key was found holding something that is not a key
    // while this run held the key, with why it cannot be used: once until the key is found or
    // stored back again. On the lookup's thread; not when none was set then. Any thread;
    // returns once a call in progress has ended.
    void setKeyDisplaced(std::function<void(const RecordingContainerError&)> displaced);
    // Runs when a key the keyring had lost while this run held it was stored back, once for each
    // time it was found gone: on the lookup's thread, or at once when that happened before it
    // was set. Empty: nothing. Any thread; returns once a call in progress has ended.
    void setKeyRestored(std::function<void()> restored);

    // applicationIdentifier() + ".recordings".
    static std::string serviceName();

  private:
    void startLookup(std::unique_lock<std::mutex>& lock);
    void serve();
    void lookUp();
    // A key found or made, and whether it replaces a lost key; `madeNow`: it was made so now;
    // `restored`: the key held was stored back into a keyring that had lost it; `replaced`:
    // another key than the one held was found, and recordings sealed with that one are lost;
    // `lost`: the recordings sealed with a lost key, when known anew.
    struct Found {
        RecordingKey key;
        bool replacesLost = false;
        bool madeNow = false;
        bool restored = false;
        bool replaced = false;
        std::optional<std::vector<std::string>> lost;
    };
    void beginLookup();
    void invalidate();
    void notifyLostWatches();
    ContainerResult<Found> followAnother(const RecordingKey& key);
    ContainerResult<Found> storeBack(const RecordingKey& held);
    ContainerResult<Found> findOrAdd();
    ContainerResult<Found> findOrAddOnce();
    std::optional<RecordingKey> offeredKey();

    platform::SecretStore& store_;
    const std::string service_;
    const std::chrono::milliseconds wait_;
    const std::optional<LostKeyRecord> lostKeys_;
    std::thread::id mainThread_;
    std::chrono::milliseconds mainWait_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<RecordingKey> cached_;
    bool replacesLost_ = false;            // of the cached key
    std::optional<RecordingKey> offered_;  // the fresh key, until a key is cached
    bool looking_ = false;                 // a lookup runs
    bool lookupCut_ = false;               // ... and was cut off because the keyring changed
    bool someoneGaveUp_ = false;           // ... and a caller went without its answer
    uint64_t started_ = 0, finished_ = 0;  // lookups
    bool lastCut_ = false;
    bool lastFound_ = false;       // the last lookup brought the key
    bool again_ = false;           // another lookup follows the one under way
    bool sealWaits_ = false;       // a seal went without a key since the last one found
    bool makeOnlyIfLost_ = false;  // the lookup under way makes a key only in place of a lost one
    // The cached key was seen in the keyring by a lookup begun after the last sign that the
    // keyring may have changed (lookups up to staleUpTo_ began before it).
    bool confirmed_ = false;
    uint64_t staleUpTo_ = 0;
    std::shared_ptr<const std::unordered_set<std::string>> lost_ =
        std::make_shared<const std::unordered_set<std::string>>();
    std::condition_variable wake_;  // the lookup thread: a lookup is asked for, or closing
    std::optional<RecordingContainerError> lastError_;
    bool closing_ = false;
    std::thread thread_;
    std::mutex arrivedMutex_;  // held while keyArrived runs
    std::function<void()> keyArrived_;
    std::function<void()> keyLost_;
    bool lostUntold_ = false;  // a key was made in place of a lost one, and keyLost_ was empty
    std::function<void()> keyRestored_;
    bool restoredUntold_ = false;  // the key was stored back, and keyRestored_ was empty
    std::function<void()> keyReplaced_;
    std::function<void(const RecordingContainerError&)> keyDisplaced_;
    bool displacedTold_ = false;  // since the key was last found
    int replacedUntold_ = 0;      // another key was followed, and keyReplaced_ was empty
    // Held while the record is written for another key, and while a seal checks its key: a seal
    // with the key held before a change is either listed by the change or added after it.
    std::mutex recordMutex_;
    std::mutex watchMutex_;  // held while a watch of lostRecordings() runs
    std::map<uint64_t, std::function<void()>> lostWatches_;
    uint64_t nextWatch_ = 0;
};

}  // namespace bv
