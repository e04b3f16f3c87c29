/*
 * Wipes secret bytes before their memory is given up, and implements an in-memory store whose
 * calls a test can hold open, cut off or make fail. find() and add() count themselves under the
 * mutex and pass through waitWhileHeld() before they look at an injected failure or the items.
 * Releases and interrupts raise counters that the waiting calls compare with the values they
 * started from.
 */
#include "platform/keyring/secret_store.h"

#include "platform/crypto/aes_gcm.h"

#include <thread>

namespace platform {

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // Wiped first, since the assignment may free the old buffer or leave its tail: 16 bytes
        // copied over 32 would leave the last 16 in spare capacity. Without the self check this
        // would wipe the very bytes to be copied.
        wipe(bytes_.data(), bytes_.size());
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe(bytes_.data(), bytes_.size());
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    wipe(bytes_.data(), bytes_.size());
}

bool FakeSecretStore::waitWhileHeld(std::unique_lock<std::mutex>& lock) {
    // Compared with these copies, a release shows even when the hold is back at once: hold(false)
    // then hold(true) takes `releases_` from 4 to 5, and a call that saw 4 leaves. An interrupt
    // made before the call began has no effect on it.
    const uint64_t interrupts = interrupts_, releases = releases_;
    ++heldCalls_;
    released_.notify_all();
    released_.wait(lock,
                   [&] { return !held_ || releases_ != releases || interrupts_ != interrupts; });
    --heldCalls_;
    // A call both released and interrupted before it wakes counts as cut off.
    return interrupts_ == interrupts;
}

SecretLookup FakeSecretStore::find(const std::string& service, const std::string& account) {
    std::unique_lock lock(mutex_);
    ++findCalls_;
    if (!waitWhileHeld(lock)) return {kSecretServiceNoAnswer, {}, {}};
    // Read after the wait, so a failure set while the call is held applies to it.
    if (findFailure_ != 0) return {findFailure_, {}, {}};
    auto it = items_.find({service, account});
    if (it == items_.end()) return {kSecretItemNotFound, {}, {}};
    return {0, SecretBytes(it->second.data(), it->second.size()), service};
}

int32_t FakeSecretStore::add(const std::string& service, const std::string& account,
                             std::span<const uint8_t> secret) {
    std::unique_lock lock(mutex_);
    ++addCalls_;
    // Recorded before the wait, so a cut-off or refused secret is listed too.
    offered_.emplace_back(secret.begin(), secret.end());
    if (!waitWhileHeld(lock)) {
        // An existing item is kept even here, and the status is the same whether or not the item
        // landed.
        if (addLandsWhenCut_ && !items_.count({service, account}))
            items_[{service, account}] = std::vector<uint8_t>(secret.begin(), secret.end());
        return kSecretServiceNoAnswer;
    }
    if (addFailure_ != 0) return addFailure_;
    if (items_.count({service, account})) return kSecretDuplicateItem;
    // Widen the window in which a second unserialised caller could slip in.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    // Another add may have stored the item while the lock was open; the later one then gets
    // kSecretDuplicateItem and the first one's bytes stay.
    if (items_.count({service, account})) return kSecretDuplicateItem;
    items_[{service, account}] = std::vector<uint8_t>(secret.begin(), secret.end());
    return 0;
}

void FakeSecretStore::interrupt() {
    std::lock_guard lock(mutex_);
    ++interrupts_;
    released_.notify_all();
}

int32_t FakeSecretStore::pendingStatus() const {
    std::lock_guard lock(mutex_);
    return prompting_ ? kSecretCollectionLocked : kSecretServiceNoAnswer;
}

void FakeSecretStore::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    if (!held) ++releases_;
    released_.notify_all();
}

void FakeSecretStore::releaseHeld() {
    std::lock_guard lock(mutex_);
    // Waiting calls leave by the raised count, while a call that starts later copies the new count
    // and waits.
    held_ = true;
    ++releases_;
    released_.notify_all();
}

void FakeSecretStore::setPrompting(bool prompting) {
    std::lock_guard lock(mutex_);
    prompting_ = prompting;
}

void FakeSecretStore::setAddLandsWhenCut(bool lands) {
    std::lock_guard lock(mutex_);
    addLandsWhenCut_ = lands;
}

int FakeSecretStore::heldCalls() const {
    std::lock_guard lock(mutex_);
    return heldCalls_;
}

std::vector<std::vector<uint8_t>> FakeSecretStore::offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
}

void FakeSecretStore::put(const std::string& service, const std::string& account,
                          std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // Replaces an existing item, unlike add().
    items_[{service, account}] = std::move(bytes);
}

void FakeSecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    items_.erase({service, account});
}

bool FakeSecretStore::has(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    return items_.count({service, account}) != 0;
}

std::vector<uint8_t> FakeSecretStore::bytes(const std::string& service,
                                            const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    // A missing item and an empty one both give an empty vector; has() tells them apart.
    return it == items_.end() ? std::vector<uint8_t>{} : it->second;
}

void FakeSecretStore::setFindFailure(int32_t status) {
    std::lock_guard lock(mutex_);
    findFailure_ = status;
}

void FakeSecretStore::setAddFailure(int32_t status) {
    std::lock_guard lock(mutex_);
    addFailure_ = status;
}

int FakeSecretStore::findCalls() const {
    std::lock_guard lock(mutex_);
    return findCalls_;
}

int FakeSecretStore::addCalls() const {
    std::lock_guard lock(mutex_);
    return addCalls_;
}

}  // namespace platform
