#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Status codes of a secret store. 0 is success; kSecretItemNotFound is reported only when the
// store definitely holds no such item; every other failure has its own non-zero code, so a
// locked or absent store can never be mistaken for a missing item.
inline constexpr int32_t kSecretItemNotFound = -25300;
inline constexpr int32_t kSecretDuplicateItem = -25299;
inline constexpr int32_t kSecretServiceUnavailable = -1;   // no session bus or no Secret Service
inline constexpr int32_t kSecretCollectionLocked = -2;     // the keyring (or the item) is locked
inline constexpr int32_t kSecretNoDefaultCollection = -3;  // the keyring was never set up
inline constexpr int32_t kSecretServiceFailure = -4;       // any other failure of the service

// Secret bytes that are wiped when they go.
class SecretBytes {
  public:
    SecretBytes() = default;
    SecretBytes(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    std::span<const uint8_t> view() const { return {bytes_.data(), bytes_.size()}; }

  private:
    std::vector<uint8_t> bytes_;
};

struct SecretLookup {
    int32_t status = kSecretServiceFailure;  // 0: `secret` holds the item's bytes
    SecretBytes secret;
};

// A per-user store of secrets, one value per (service, account). Thread-safe; calls may block
// (a D-Bus round trip). Never keeps a secret on disk in clear.
class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // Status 0 with the bytes, kSecretItemNotFound, or another failure status.
    virtual SecretLookup find(const std::string& service, const std::string& account) = 0;
    // Adds a new item; never replaces one (an existing item gives kSecretDuplicateItem).
    virtual int32_t add(const std::string& service, const std::string& account,
                        std::span<const uint8_t> secret) = 0;
};

// The desktop's Secret Service (gnome-keyring, KWallet...) through libsecret, in the default
// collection. A lookup reports "not found" only after an empty search while the default
// collection exists and is unlocked; items are added only to that unlocked collection. Nothing
// prompts: a locked keyring is a failure.
class LibsecretStore final : public SecretStore {
  public:
    SecretLookup find(const std::string& service, const std::string& account) override;
    int32_t add(const std::string& service, const std::string& account,
                std::span<const uint8_t> secret) override;

  private:
    std::mutex mutex_;
};

// In-memory store for tests, with failure injection and call counts.
class FakeSecretStore final : public SecretStore {
  public:
    SecretLookup find(const std::string& service, const std::string& account) override;
    int32_t add(const std::string& service, const std::string& account,
                std::span<const uint8_t> secret) override;

    // Puts an item in place as if another program had stored it.
    void put(const std::string& service, const std::string& account, std::vector<uint8_t> bytes);
    bool has(const std::string& service, const std::string& account) const;
    std::vector<uint8_t> bytes(const std::string& service, const std::string& account) const;

    void setFindFailure(int32_t status);  // 0 clears it
    void setAddFailure(int32_t status);   // 0 clears it
    int findCalls() const;
    int addCalls() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> items_;
    int32_t findFailure_ = 0;
    int32_t addFailure_ = 0;
    int findCalls_ = 0;
    int addCalls_ = 0;
};

}  // namespace platform
