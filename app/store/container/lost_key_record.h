#pragma once

#include "platform/files/app_folders.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace bv {

// What this computer knows of a recording key the keyring lost. A key is made anew only when
// the keyring holds none, and another is followed when the keyring comes to hold it while a run
// holds the key; if sealed recordings are in the recordings folder then, they were sealed with a
// key that is gone, and they cannot be opened without it. That is kept in the data folder as a
// fingerprint of the key now in use (a SHA-256 of a fixed label and the key, which tells nothing
// of the key) on the first line, followed by the file names of those recordings, one a line, so
// that later runs, which find that key in the keyring, still know which recordings do not open
// with it, without opening them. A record of the fingerprint alone (written by earlier versions)
// names no recording. The record speaks only of the key it names: once the keyring holds another
// (the earlier keyring put back, say), it says nothing.
//
// Used on the key provider's threads: it lists a folder and reads and writes a file.
class LostKeyRecord {
  public:
    // The file in the data folder.
    static constexpr const char* kFileName = "replaced-recording-key";

    LostKeyRecord(platform::FolderOperation recordings, platform::FolderOperation data);
    // Over the application's recordings and data folders.
    static LostKeyRecord standard();

    // The file names of the sealed recordings of the library in the recordings folder; none
    // also when it cannot be listed.
    std::vector<std::string> sealedRecordings() const;
    // Whether the recordings folder holds a sealed recording of the library; false also when it
    // cannot be listed.
    bool sealedRecordingsExist() const { return !sealedRecordings().empty(); }
    // Keeps that `key` is used in place of a key the keyring lost, and that the recordings
    // `lost` were sealed with a lost key (written durably).
    [[nodiscard]] std::error_code keep(std::span<const uint8_t> key,
                                       const std::vector<std::string>& lost = {}) const;
    // When `key` is the one kept as used in place of a lost key: the names of the recordings
    // kept as sealed with a lost key (none for a record of earlier versions). Nothing otherwise.
    std::optional<std::vector<std::string>> lostWith(std::span<const uint8_t> key) const;
    // Whether `key` is the one kept as used in place of a lost key.
    bool replacesLostKey(std::span<const uint8_t> key) const { return lostWith(key).has_value(); }

    // The largest record read: a library of well over a hundred thousand recordings.
    static constexpr size_t kMaxRecordSize = 16 * 1024 * 1024;

  private:
    static std::string fingerprint(std::span<const uint8_t> key);

    platform::FolderOperation recordings_;
    platform::FolderOperation data_;
};

}  // namespace bv
