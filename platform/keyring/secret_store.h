#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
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
inline constexpr int32_t kSecretServiceNoAnswer = -5;      // no answer within the call's bound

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
    std::string label;  // status 0: the item's label, as the desktop's keyring app shows it
};

// A per-user store of secrets, one value per (service, account). Thread-safe; calls may block
// (a D-Bus round trip, or a prompt on screen), so never make them on the main thread. Never
// keeps a secret on disk in clear.
class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // Status 0 with the bytes, kSecretItemNotFound, or another failure status.
    virtual SecretLookup find(const std::string& service, const std::string& account) = 0;
    // Adds a new item; never replaces one (an existing item gives kSecretDuplicateItem). An add
    // that failed with kSecretServiceNoAnswer may still land in the store later.
    virtual int32_t add(const std::string& service, const std::string& account,
                        std::span<const uint8_t> secret) = 0;
    // Ends the call in progress, if any, at once with kSecretServiceNoAnswer (the service it
    // talks to went away, or its caller is going); later calls run as usual. Any thread.
    virtual void interrupt() {}
    // Why the call in progress has not answered yet: kSecretCollectionLocked while the store
    // waits for the user to unlock it, else kSecretServiceNoAnswer. Any thread.
    virtual int32_t pendingStatus() const { return kSecretServiceNoAnswer; }
};

// The desktop's Secret Service (gnome-keyring, KWallet...) through libsecret, in the default
// collection. A lookup reports "not found" only after an empty search while the default
// collection exists and is unlocked; items are added only to that unlocked collection. A locked
// collection or item is unlocked through the service, which may show the user a prompt: that
// wait has no bound (the user may be typing), and a dismissed prompt is kSecretCollectionLocked.
// Every other D-Bus call is cut off after `callBound` (kSecretServiceNoAnswer), so a service
// that is being started but never answers cannot hold the caller for the bus's own limits.
class LibsecretStore final : public SecretStore {
  public:
    static constexpr std::chrono::milliseconds kCallBound{10000};

    explicit LibsecretStore(std::chrono::milliseconds callBound = kCallBound);
    ~LibsecretStore() override;

    SecretLookup find(const std::string& service, const std::string& account) override;
    int32_t add(const std::string& service, const std::string& account,
                std::span<const uint8_t> secret) override;
    void interrupt() override;
    int32_t pendingStatus() const override;

    class Watchdog;

  private:
    std::mutex mutex_;  // one call at a time
    std::unique_ptr<Watchdog> watchdog_;
};

// In-memory store for tests, with failure injection, call counts and calls held open.
class FakeSecretStore final : public SecretStore {
  public:
    SecretLookup find(const std::string& service, const std::string& account) override;
    int32_t add(const std::string& service, const std::string& account,
                std::span<const uint8_t> secret) override;
    // Ends held calls with kSecretServiceNoAnswer (an add still lands if landsWhenCut).
    void interrupt() override;
    int32_t pendingStatus() const override;

    // While held, calls wait (a keyring that does not answer) until released or interrupted;
    // hold(false) releases the calls waiting then, even if hold(true) follows at once.
    void hold(bool held);
    // Releases the calls waiting now and holds every later one, in one step: no call can slip
    // through between a release and the next hold.
    void releaseHeld();
    // A held call reports that it waits for the user to unlock the store.
    void setPrompting(bool prompting);
    // An add cut off by interrupt() stores its item anyway (the call reached the service).
    void setAddLandsWhenCut(bool lands);
    // Calls waiting in hold() now.
    int heldCalls() const;
    // The secrets offered to add(), in order, whatever became of them.
    std::vector<std::vector<uint8_t>> offered() const;

    // Puts an item in place as if another program had stored it; its label is `service`.
    void put(const std::string& service, const std::string& account, std::vector<uint8_t> bytes);
    // Removes an item, as the user can in the desktop's keyring app.
    void remove(const std::string& service, const std::string& account);
    bool has(const std::string& service, const std::string& account) const;
    std::vector<uint8_t> bytes(const std::string& service, const std::string& account) const;

    void setFindFailure(int32_t status);  // 0 clears it
    void setAddFailure(int32_t status);   // 0 clears it
    int findCalls() const;
    int addCalls() const;

  private:
    // False when the call was cut off.
    bool waitWhileHeld(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> items_;
    std::vector<std::vector<uint8_t>> offered_;
    bool held_ = false;
    bool prompting_ = false;
    bool addLandsWhenCut_ = false;
    int heldCalls_ = 0;
    uint64_t interrupts_ = 0;
    uint64_t releases_ = 0;
    int32_t findFailure_ = 0;
    int32_t addFailure_ = 0;
    int findCalls_ = 0;
    int addCalls_ = 0;
};

}  // namespace platform
