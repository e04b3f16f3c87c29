/*
 * Supplies the key that recordings are sealed with. recordingKey() answers from its cache, then
 * from the secret store, and creates a key only when the store has none. shared() picks the
 * provider that the rest of the process uses.
 */
#include "BrindlecastVezareMac/store/recording_key.h"

#include "platform/aes_gcm.h"
#include "platform/app_folders.h"

#include <atomic>

namespace bv {
namespace {

std::atomic<RecordingKeyProvider*> installedProvider{nullptr};

}  // namespace

RecordingKey::~RecordingKey() {
    // Each copy of a key wipes its own bytes, the cached one included.
    platform::wipe(bytes_.data(), bytes_.size());
}

RecordingKeyProvider::RecordingKeyProvider(platform::SecretStore& store, std::string service)
    : store_(store), service_(std::move(service)) {}

std::string RecordingKeyProvider::serviceName() {
    return platform::applicationIdentifier() + ".recordings";
}

ContainerResult<RecordingKey> RecordingKeyProvider::recordingKey() {
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;

    platform::SecretLookup found = store_.find(service_, kAccount);
    // Only a definite "not found" may create a key: after any other failure an older key may still
    // exist, and a new one couldn't open what that one sealed.
    if (found.status == platform::kSecretItemNotFound) {
        RecordingKey fresh;
        if (!platform::secureRandom({fresh.data(), RecordingKey::kSize}))
            return RecordingContainerError::keyUnavailable(platform::kSecretServiceFailure);
        int32_t added = store_.add(service_, kAccount, {fresh.data(), RecordingKey::kSize});
        if (added != 0) return RecordingContainerError::keyUnavailable(added);
        cached_ = fresh;
        return fresh;
    }
    if (found.status != 0) return RecordingContainerError::keyUnavailable(found.status);
    // A stored item of any other size is someone else's or damaged: leave it alone, use nothing.
    if (found.secret.size() != RecordingKey::kSize)
        return RecordingContainerError::keyUnavailable(0);
    // This constructor reads kSize bytes unchecked, so the size test above must stay before it.
    cached_ = RecordingKey(found.secret.data());
    return *cached_;
}

RecordingKeyProvider& RecordingKeyProvider::shared() {
    if (RecordingKeyProvider* installed = installedProvider.load()) return *installed;
    // Declared before the provider, which keeps a reference to it, and so destroyed after it.
    static platform::LibsecretStore store;
    static RecordingKeyProvider provider(store);
    return provider;
}

void RecordingKeyProvider::useShared(RecordingKeyProvider* provider) {
    // Takes no ownership: the provider must outlive its time as the shared one.
    installedProvider.store(provider);
}

}  // namespace bv
