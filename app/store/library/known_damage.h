#pragma once

#include "platform/files/file_times.h"
#include "platform/files/settings_store.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace bv {

// Sealed recordings whose length cannot be learnt for a reason that stays while the file stays
// as it is (cut short, altered, audio that cannot be decoded), remembered by file name, size and
// modification time in the settings store: a long one is not read whole again at every start,
// and once it changes it is measured anew. A recording that does not open with this computer's
// key is not remembered, as the key may come back.
//
// Thread-safe: measuring workers remember (and write the store), the main thread looks up in
// memory only.
class KnownDamage {
  public:
    enum class Found { cutShort, altered, undecodable };

    // `settings` null: remembered for this run only. Reads what the store holds.
    explicit KnownDamage(platform::SettingsStore* settings);

    static constexpr const char* kSettingsKey = "BrindlecastUnmeasurableRecordings";
    static constexpr size_t kMostEntries = 256;

    // What was found of the file, while its size and modification time are those remembered.
    std::optional<Found> find(const std::string& fileName, uint64_t fileSize,
                              std::optional<platform::FileTime> modified) const;
    // Remembers the file at `url` as it was when it was read (`size`, `modified`), and forgets
    // files no longer in its folder. Writes the store: never on the main thread.
    void remember(const std::filesystem::path& url, uint64_t size,
                  std::optional<platform::FileTime> modified, Found found);

  private:
    struct Entry {
        Found found = Found::undecodable;
        uint64_t size = 0;
        int64_t modified = 0;  // microseconds since the epoch
    };

    // One line per file: "<found>\t<size>\t<modified, microseconds>\t<file name>".
    void load();
    std::string encodeLocked() const;

    platform::SettingsStore* settings_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The text the list shows for what was found.
const char* knownDamageText(KnownDamage::Found found);

}  // namespace bv
