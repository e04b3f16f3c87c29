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
        wake_.notify_all();
        ended_.notify_all();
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
    // A lookup under way vouches for the key only when it began after the last sign that the
    // keyring may have changed; otherwise the answer must come from one begun after this call.
    uint64_t wanted = looking_ && started_ > staleUpTo_ ? started_ : started_ + 1;
    for (;;) {
        if (closing_)
            return RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
        // Seen in the keyring since it last may have changed: no round trip per seal.
        if (cached_ && confirmed_) return *cached_;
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
    invalidate();
    if (looking_) {
        again_ = true;
        return;
    }
    startLookup(lock);
}

void RecordingKeyProvider::lookUpSoon() {
    std::unique_lock lock(mutex_);
    if (closing_ || cached_ || looking_) return;
    startLookup(lock);
    makeOnlyIfLost_ = true;
}

// Under the lock: what a lookup under way saw may be from before the change.
void RecordingKeyProvider::invalidate() {
    confirmed_ = false;
    staleUpTo_ = started_;
}

void RecordingKeyProvider::startLookup(std::unique_lock<std::mutex>&) {
    beginLookup();
    someoneGaveUp_ = false;
    if (!thread_.joinable())
        thread_ = std::thread([this] { serve(); });
    else
        wake_.notify_one();
}

// The lookup thread: one lookup (and those that follow it) at a time, until closing.
void RecordingKeyProvider::serve() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || looking_; });
            if (closing_) return;
        }
        lookUp();
    }
}

// Under the lock.
void RecordingKeyProvider::beginLookup() {
    looking_ = true;
    lookupCut_ = false;
    again_ = false;
    makeOnlyIfLost_ = false;
    ++started_;
}

void RecordingKeyProvider::lookUp() {
    for (;;) {
        uint64_t number = 0;
        {
            std::lock_guard lock(mutex_);
            number = started_;
        }
        ContainerResult<Found> result = findOrAdd();
        bool arrived = false, lost = false, restored = false, replaced = false, again = false;
        bool lostChanged = false;
        std::optional<RecordingContainerError> displaced;
        {
            std::lock_guard lock(mutex_);
            if (result) {
                cached_ = result->key;
                replacesLost_ = result->replacesLost;
                if (result->lost) {
                    auto names = std::make_shared<const std::unordered_set<std::string>>(
                        result->lost->begin(), result->lost->end());
                    lostChanged = *names != *lost_;
                    lost_ = std::move(names);
                }
                offered_.reset();
                arrived = someoneGaveUp_ || sealWaits_;
                someoneGaveUp_ = false;
                sealWaits_ = false;
                lost = result->madeNow;
                restored = result->restored;
                replaced = result->replaced;
                displacedTold_ = false;
            } else {
                lastError_ = result.error();
                // Not a key where the held key was: the held key is lost at the end of the run
                // unless the item goes first.
                if (result.error().isKeyItemNotAKey() && cached_ && !displacedTold_) {
                    displacedTold_ = true;
                    displaced = result.error();
                }
            }
            // Only a lookup begun after the last sign of a change vouches for the key.
            confirmed_ = result && !lookupCut_ && number > staleUpTo_;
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
        if (replaced) {
            std::lock_guard lock(arrivedMutex_);
            if (keyReplaced_)
                keyReplaced_();
            else
                ++replacedUntold_;
        }
        if (displaced) {
            std::lock_guard lock(arrivedMutex_);
            if (keyDisplaced_) keyDisplaced_(*displaced);
        }
        if (lostChanged) notifyLostWatches();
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
        bool onlyIfLost = false;
        {
            // "Not found" from a keyring that has since changed is no reason to add a key.
            std::lock_guard lock(mutex_);
            if (closing_ || lookupCut_)
                return RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
            onlyIfLost = makeOnlyIfLost_;
        }
        // Sealed recordings and no key: the key they were sealed with is gone. Kept before the
        // new key is stored, so that no run can find that key without knowing what it replaced.
        std::vector<std::string> sealed;
        if (lostKeys_) sealed = lostKeys_->sealedRecordings();
        const bool replacesLost = !sealed.empty();
        if (!replacesLost && onlyIfLost) {
            // Nothing needs a key yet: none is made before the first need. Says nothing to a
            // caller that came meanwhile, which asks again.
            std::lock_guard lock(mutex_);
            lookupCut_ = true;
            return RecordingContainerError::keyUnavailable(platform::kSecretServiceNoAnswer);
        }
        if (replacesLost) {
            if (auto ec = lostKeys_->keep({fresh->data(), RecordingKey::kSize}, sealed))
                storeLog().warning("Could not keep that the recording key was made anew: %s",
                                   ec.message().c_str());
        }
        int32_t added = store_.add(service_, kAccount, {fresh->data(), RecordingKey::kSize});
        if (added != 0) return RecordingContainerError::keyUnavailable(added);
        if (replacesLost)
            storeLog().warning(
                "The keyring held no recording key while sealed recordings exist: "
                "a new key was made");
        Found made{*fresh, replacesLost, replacesLost, false, false, std::nullopt};
        made.lost = std::move(sealed);
        return made;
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
        std::unique_lock lock(mutex_);
        if (cached_ && *cached_ == key)
            return Found{key, replacesLost_, false, false, false, std::nullopt};
        if (cached_) {
            lock.unlock();
            storeLog().warning(
                "The keyring holds another recording key than the one held: it is used from now "
                "on");
            return followAnother(key);
        }
    }
    std::optional<std::vector<std::string>> lost;
    if (lostKeys_) lost = lostKeys_->lostWith({key.data(), RecordingKey::kSize});
    const bool replacesLost = lost.has_value();
    // The key this provider made, whose add was cut off but landed: made now all the same.
    bool madeHere = false;
    if (replacesLost) {
        std::lock_guard lock(mutex_);
        madeHere = offered_ && *offered_ == key;
    }
    Found first{key, replacesLost, madeHere, false, false, std::nullopt};
    first.lost = lost ? std::move(*lost) : std::vector<std::string>{};
    return first;
}

// The keyring holds another key than the one this run held: the start's rule, at once. The
// sealed recordings of the folder were sealed with the key held, or with one lost before it:
// they are kept in the record as lost before the new key is used, and told.
ContainerResult<RecordingKeyProvider::Found> RecordingKeyProvider::followAnother(
    const RecordingKey& key) {
    std::lock_guard record(recordMutex_);
    std::vector<std::string> sealed;
    if (lostKeys_) sealed = lostKeys_->sealedRecordings();
    const bool replacesLost = !sealed.empty();
    if (replacesLost) {
        if (auto ec = lostKeys_->keep({key.data(), RecordingKey::kSize}, sealed))
            storeLog().warning("Could not keep that the recording key was replaced: %s",
                               ec.message().c_str());
    }
    {
        // Held from here: a seal that ends after this sees the key it used is no longer held.
        std::lock_guard lock(mutex_);
        cached_ = key;
        replacesLost_ = replacesLost;
    }
    Found another{key, replacesLost, false, false, replacesLost, std::nullopt};
    another.lost = std::move(sealed);
    return another;
}

void RecordingKeyProvider::sealedWith(const RecordingKey& key, const std::string& fileName) {
    std::lock_guard record(recordMutex_);
    std::optional<RecordingKey> held;
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        if (!cached_ || *cached_ == key || lost_->count(fileName)) return;
        held = cached_;
        names.assign(lost_->begin(), lost_->end());
    }
    names.push_back(fileName);
    storeLog().warning("A recording was sealed with the key the keyring held before it changed");
    if (lostKeys_) {
        if (auto ec = lostKeys_->keep({held->data(), RecordingKey::kSize}, names))
            storeLog().warning("Could not keep that a recording was sealed with a lost key: %s",
                               ec.message().c_str());
    }
    {
        std::lock_guard lock(mutex_);
        if (cached_ != held) return;  // changed again: the change listed the folder anew
        lost_ = std::make_shared<const std::unordered_set<std::string>>(names.begin(), names.end());
        replacesLost_ = true;
    }
    notifyLostWatches();
}

std::shared_ptr<const std::unordered_set<std::string>> RecordingKeyProvider::lostRecordings() {
    std::lock_guard lock(mutex_);
    return lost_;
}

uint64_t RecordingKeyProvider::watchLostRecordings(std::function<void()> changed) {
    std::lock_guard lock(watchMutex_);
    lostWatches_[++nextWatch_] = std::move(changed);
    return nextWatch_;
}

void RecordingKeyProvider::removeLostRecordingsWatch(uint64_t watch) {
    std::lock_guard lock(watchMutex_);
    lostWatches_.erase(watch);
}

void RecordingKeyProvider::notifyLostWatches() {
    std::lock_guard lock(watchMutex_);
    for (auto& [id, changed] : lostWatches_) changed();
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
    return Found{held, replacesLost_, false, true, false, std::nullopt};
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
    invalidate();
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

void RecordingKeyProvider::setKeyReplaced(std::function<void()> replaced) {
    std::lock_guard lock(arrivedMutex_);
    keyReplaced_ = std::move(replaced);
    if (keyReplaced_)
        for (; replacedUntold_ > 0; --replacedUntold_) keyReplaced_();
}

void RecordingKeyProvider::setKeyDisplaced(
    std::function<void(const RecordingContainerError&)> displaced) {
    std::lock_guard lock(arrivedMutex_);
    keyDisplaced_ = std::move(displaced);
}

void RecordingKeyProvider::setKeyRestored(std::function<void()> restored) {
    std::lock_guard lock(arrivedMutex_);
    keyRestored_ = std::move(restored);
    if (keyRestored_ && std::exchange(restoredUntold_, false)) keyRestored_();
}

}  // namespace bv
