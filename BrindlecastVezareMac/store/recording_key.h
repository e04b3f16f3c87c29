#pragma once

#include "BrindlecastVezareMac/store/recording_container_error.h"
#include "platform/secret_store.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace bv {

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
// keeps it for the life of the object. Thread-safe: one lock serialises every call and is held
// across the secret-store calls (which may block), so concurrent first calls create one key.
// A key is handed out only after it was stored; failures are never cached.
class RecordingKeyProvider {
  public:
    static constexpr const char* kAccount = "sus-l2";

    explicit RecordingKeyProvider(platform::SecretStore& store,
                                  std::string service = serviceName());

    [[nodiscard]] ContainerResult<RecordingKey> recordingKey();

    // applicationIdentifier() + ".recordings".
    static std::string serviceName();

    // The process-wide provider over the desktop's Secret Service, made on first use; or the
    // one installed by useShared() (tests).
    static RecordingKeyProvider& shared();
    // Makes `provider` the shared one (nullptr restores the default). Tests only; call while no
    // other thread asks for the key.
    static void useShared(RecordingKeyProvider* provider);

  private:
    platform::SecretStore& store_;
    std::string service_;
    std::mutex mutex_;
    std::optional<RecordingKey> cached_;
};

}  // namespace bv
