#include "app/store/container/recording_key.h"

#include "app/store/store_log.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/files/app_folders.h"

#include <utility>

namespace bv {

RecordingKey::~RecordingKey() {
    platform::wipe(bytes_.data(), bytes_.size());
}

RecordingKeyProvider::RecordingKeyProvider(platform::SecretStore& store, std::string service,
                                           std::chrono::milliseconds wait,
                                           std::optional<LostKeyRecord> lostKeys)
    : store_(store), service_(std::move(service)), wait_(wait), lostKeys_(std::move(lostKeys)) {}

RecordingKeyProvider::~RecordingKeyProvider() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        if (looking_) store_.interrupt();
    }
    if (thread_.joinable()) thread_.join();
}

std::string RecordingKeyProvider::serviceName() {
    return platform::applicationIdentifier() + ".recordings";
}

ContainerResult<RecordingKey> RecordingKeyProvider::recordingKey() {
    std::unique_lock lock(mutex_);
    const bool main = mainThread_ == std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + (main ? mainWait_ : wait_);
    for (;;) {
        if (cached_) return *cached_;
        if (closing_)
            return RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
        if (!looking_) startLookup(lock);
        const uint64_t mine = started_;
        if (!ended_.wait_until(lock, deadline, [&] { return cached_ || finished_ >= mine; })) {
            someoneGaveUp_ = true;
            return RecordingContainerError::keyUnavailable(store_.pendingStatus());
        }
        if (cached_) return *cached_;
        // A lookup cut off because the keyring changed says nothing: ask the new one.
        if (!lastCut_) return *lastError_;
    }
}

ContainerResult<RecordingKey> RecordingKeyProvider::sealingKey() {
    std::unique_lock lock(mutex_);
    const bool main = mainThread_ == std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + (main ? mainWait_ : wait_);
    // A lookup under way may have looked before the keyring changed: the answer must come from
    // one begun after this call.
    uint64_t wanted = started_ + 1;
    for (;;) {
        if (closing_)
            return RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
        if (!looking_ && started_ < wanted) startLookup(lock);
        if (finished_ >= wanted) {
            if (lastFound_ && cached_) return *cached_;
            // A lookup cut off because the keyring changed says nothing: ask the new one.
            if (lastCut_) {
                wanted = started_ + 1;
                continue;
            }
            sealWaits_ = true;
            return *lastError_;
        }
        if (!ended_.wait_until(lock, deadline,
                               [&] { return finished_ >= wanted || !looking_ || closing_; })) {
            someoneGaveUp_ = true;
            sealWaits_ = true;
            return RecordingContainerError::keyUnavailable(store_.pendingStatus());
        }
    }
}

void RecordingKeyProvider::confirmKey() {
    std::unique_lock lock(mutex_);
    if (closing_ || !cached_) return;
    if (looking_) {
        again_ = true;
        return;
    }
    startLookup(lock);
}

void RecordingKeyProvider::startLookup(std::unique_lock<std::mutex>&) {
    beginLookup();
    someoneGaveUp_ = false;
    // The last lookup has ended: its thread is at most telling of the key.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { lookUp(); });
}

// Under the lock.
void RecordingKeyProvider::beginLookup() {
    looking_ = true;
    lookupCut_ = false;
    again_ = false;
    ++started_;
}

void RecordingKeyProvider::lookUp() {
    for (;;) {
        ContainerResult<Found> result = findOrAdd();
        bool arrived = false, lost = false, restored = false, again = false;
        {
            std::lock_guard lock(mutex_);
            if (result) {
                cached_ = result->key;
                replacesLost_ = result->replacesLost;
                offered_.reset();
                arrived = someoneGaveUp_ || sealWaits_;
                someoneGaveUp_ = false;
                sealWaits_ = false;
                lost = result->madeNow;
                restored = result->restored;
            } else {
                lastError_ = result.error();
            }
            lastFound_ = static_cast<bool>(result);
            lastCut_ = lookupCut_;
            looking_ = false;
            ++finished_;
            // The keyring changed while this lookup looked: it may have seen the item go.
            if (again_ && !closing_) {
                beginLookup();
                again = true;
            }
            ended_.notify_all();
        }
        if (arrived) {
            std::lock_guard lock(arrivedMutex_);
            if (keyArrived_) keyArrived_();
        }
        if (lost) {
            std::lock_guard lock(arrivedMutex_);
            if (keyLost_)
                keyLost_();
            else
                lostUntold_ = true;
        }
        if (restored) {
            std::lock_guard lock(arrivedMutex_);
            if (keyRestored_)
                keyRestored_();
            else
                restoredUntold_ = true;
        }
        if (!again) return;
    }
}

ContainerResult<RecordingKeyProvider::Found> RecordingKeyProvider::findOrAdd() {
    ContainerResult<Found> result = findOrAddOnce();
    if (!result && !result.error().isKeyItemNotAKey())
        storeLog().warning("The recording key is not available: keyring status %d",
                           static_cast<int>(result.error().status));
    return result;
}

ContainerResult<RecordingKeyProvider::Found> RecordingKeyProvider::findOrAddOnce() {
    platform::SecretLookup found = store_.find(service_, kAccount);
    if (found.status == platform::kSecretItemNotFound) {
        std::optional<RecordingKey> held;
        {
            std::lock_guard lock(mutex_);
            held = cached_;
        }
        if (held) return storeBack(*held);
        std::optional<RecordingKey> fresh = offeredKey();
        if (!fresh) return RecordingContainerError::keyUnavailable(platform::kSecretServiceFailure);
        {
            // "Not found" from a keyring that has since changed is no reason to add a key.
            std::lock_guard lock(mutex_);
            if (closing_ || lookupCut_)
                return RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
        }
        // Sealed recordings and no key: the key they were sealed with is gone. Kept before the
        // new key is stored, so that no run can find that key without knowing what it replaced.
        const bool replacesLost = lostKeys_ && lostKeys_->sealedRecordingsExist();
        if (replacesLost) {
            if (auto ec = lostKeys_->keep({fresh->data(), RecordingKey::kSize}))
                storeLog().warning("Could not keep that the recording key was made anew: %s",
                                   ec.message().c_str());
        }
        int32_t added = store_.add(service_, kAccount, {fresh->data(), RecordingKey::kSize});
        if (added != 0) return RecordingContainerError::keyUnavailable(added);
        if (replacesLost)
            storeLog().warning(
                "The keyring held no recording key while sealed recordings exist: "
                "a new key was made");
        return Found{*fresh, replacesLost, replacesLost};
    }
    if (found.status != 0) return RecordingContainerError::keyUnavailable(found.status);
    // A stored item of any other size is someone else's or damaged: leave it alone, use
    // nothing, and say so; once the user removes it, the next lookup adds a key.
    if (found.secret.size() != RecordingKey::kSize) {
        storeLog().warning("The keyring's item for the recording key holds %zu bytes, not a key",
                           found.secret.size());
        return RecordingContainerError::keyItemNotAKey(found.label);
    }
    RecordingKey key(found.secret.data());
    {
        std::lock_guard lock(mutex_);
        if (cached_ && *cached_ == key) return Found{key, replacesLost_, false};
        if (cached_)
            storeLog().warning(
                "The keyring holds another recording key than the one held: it is used from now "
                "on");
    }
    const bool replacesLost =
        lostKeys_ && lostKeys_->replacesLostKey({key.data(), RecordingKey::kSize});
    // The key this provider made, whose add was cut off but landed: made now all the same.
    bool madeHere = false;
    if (replacesLost) {
        std::lock_guard lock(mutex_);
        madeHere = offered_ && *offered_ == key;
    }
    return Found{key, replacesLost, madeHere};
}

// The keyring lost the item while this run held the key: the same key goes back, so that what
// was sealed with it stays readable wherever the keyring is read, and nothing is made anew.
ContainerResult<RecordingKeyProvider::Found> RecordingKeyProvider::storeBack(
    const RecordingKey& held) {
    {
        // "Not found" from a keyring that has since changed is no reason to add anything.
        std::lock_guard lock(mutex_);
        if (closing_ || lookupCut_)
            return RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
    }
    int32_t added = store_.add(service_, kAccount, {held.data(), RecordingKey::kSize});
    if (added != 0) {
        storeLog().warning("The keyring lost the recording key, which could not be stored back");
        return RecordingContainerError::keyUnavailable(added);
    }
    storeLog().warning("The keyring had lost the recording key: it was stored back");
    std::lock_guard lock(mutex_);
    return Found{held, replacesLost_, false, true};
}

// Made once: an add that was cut off may still reach the keyring, so every later add offers
// the same key, and whichever lands, no recording is ever sealed with a key the keyring lacks.
std::optional<RecordingKey> RecordingKeyProvider::offeredKey() {
    std::lock_guard lock(mutex_);
    if (!offered_) {
        RecordingKey fresh;
        if (!platform::secureRandom({fresh.data(), RecordingKey::kSize})) return std::nullopt;
        offered_ = fresh;
    }
    return offered_;
}

void RecordingKeyProvider::setMainThread(std::thread::id thread, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    mainThread_ = thread;
    mainWait_ = wait;
}

void RecordingKeyProvider::keyringChanged() {
    std::lock_guard lock(mutex_);
    if (!looking_) return;
    lookupCut_ = true;
    store_.interrupt();
}

void RecordingKeyProvider::setKeyArrived(std::function<void()> arrived) {
    std::lock_guard lock(arrivedMutex_);
    keyArrived_ = std::move(arrived);
}

bool RecordingKeyProvider::replacesLostKey() {
    std::lock_guard lock(mutex_);
    return cached_ && replacesLost_;
}

void RecordingKeyProvider::setKeyLost(std::function<void()> lost) {
    std::lock_guard lock(arrivedMutex_);
    keyLost_ = std::move(lost);
    if (keyLost_ && std::exchange(lostUntold_, false)) keyLost_();
}

void RecordingKeyProvider::setKeyRestored(std::function<void()> restored) {
    std::lock_guard lock(arrivedMutex_);
    keyRestored_ = std::move(restored);
    if (keyRestored_ && std::exchange(restoredUntold_, false)) keyRestored_();
}

}  // namespace bv
