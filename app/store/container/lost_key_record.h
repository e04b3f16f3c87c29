#pragma once

#include "platform/files/app_folders.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace bv {

// What this computer knows of a recording key the keyring lost. A key is made anew only when
// the keyring holds none; if sealed recordings are in the recordings folder then, they were
// sealed with a key that is gone, and they cannot be opened without it. That is kept in the data
// folder as a fingerprint of the new key (a SHA-256 of a fixed label and the key, which tells
// nothing of the key), so that later runs, which find that key in the keyring, still know why
// the earlier recordings do not open with it. The record speaks only of the key it names: once
// the keyring holds another (the earlier keyring put back, say), it says nothing.
//
// Used on the key provider's lookup thread: it lists a folder and reads and writes a file.
class LostKeyRecord {
  public:
    // The file in the data folder.
    static constexpr const char* kFileName = "replaced-recording-key";

    LostKeyRecord(platform::FolderOperation recordings, platform::FolderOperation data);
    // Over the application's recordings and data folders.
    static LostKeyRecord standard();

    // Whether the recordings folder holds a sealed recording of the library; false also when it
    // cannot be listed.
    bool sealedRecordingsExist() const;
    // Keeps that `key` is made in place of a key the keyring lost (written durably).
    [[nodiscard]] std::error_code keep(std::span<const uint8_t> key) const;
    // Whether `key` is the one kept as made in place of a lost key.
    bool replacesLostKey(std::span<const uint8_t> key) const;

  private:
    static std::string fingerprint(std::span<const uint8_t> key);

    platform::FolderOperation recordings_;
    platform::FolderOperation data_;
};

}  // namespace bv
