#pragma once

#include "app/store/container/lost_key_record.h"
#include "app/store/container/recording_container_error.h"
#include "platform/keyring/secret_store.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bv {

// Told once when the keyring held no recording key while sealed recordings exist.
inline constexpr const char* kLostKeyNotice =
    "The keyring no longer holds the recording key, so a new one was made. Recordings encrypted "
    "before can\u2019t be opened without the earlier key. If your keyring was reset or replaced "
    "(a new login keyring, say), look in your desktop's passwords and keys app for the earlier "
    "keyring: only it can open them.";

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
// A key to seal with is asked of the keyring anew each time (sealingKey): a keyring that lost
// the item while the key is held gets that same key back (told once per loss), so nothing is
// ever sealed with a key no keyring holds; one holding another key is followed from then on.
// Given a LostKeyRecord, a key made while sealed recordings exist is one made in place of a key
// the keyring lost: that is kept in the record before the key is stored, and told once.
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
    // The key to seal with, once the keyring was seen to hold it by a lookup begun after this
    // call: a keyring that no longer holds the key gets it back first. Blocks as recordingKey().
    // A caller that goes without it has the next lookup that brings the key run keyArrived.
    [[nodiscard]] ContainerResult<RecordingKey> sealingKey();
    // The keyring may no longer hold the key (it deleted an item, or came on the bus): a lookup
    // confirms it, storing it back if it is gone. Does nothing before the key is known. Any
    // thread; never waits.
    void confirmKey();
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
    // Runs when a key the keyring had lost while this run held it was stored back, once for each
    // time it was found gone: on the lookup's thread, or at once when that happened before it
    // was set. Empty: nothing. Any thread; returns once a call in progress has ended.
    void setKeyRestored(std::function<void()> restored);

    // applicationIdentifier() + ".recordings".
    static std::string serviceName();

  private:
    void startLookup(std::unique_lock<std::mutex>& lock);
    void lookUp();
    // A key found or made, and whether it replaces a lost key; `madeNow`: it was made so now;
    // `restored`: the key held was stored back into a keyring that had lost it.
    struct Found {
        RecordingKey key;
        bool replacesLost = false;
        bool madeNow = false;
        bool restored = false;
    };
    void beginLookup();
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
    bool lastFound_ = false;  // the last lookup brought the key
    bool again_ = false;      // another lookup follows the one under way
    bool sealWaits_ = false;  // a seal went without a key since the last one found
    std::optional<RecordingContainerError> lastError_;
    bool closing_ = false;
    std::thread thread_;
    std::mutex arrivedMutex_;  // held while keyArrived runs
    std::function<void()> keyArrived_;
    std::function<void()> keyLost_;
    bool lostUntold_ = false;  // a key was made in place of a lost one, and keyLost_ was empty
    std::function<void()> keyRestored_;
    bool restoredUntold_ = false;  // the key was stored back, and keyRestored_ was empty
};

}  // namespace bv
