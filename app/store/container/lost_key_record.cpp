#include "app/store/container/lost_key_record.h"

#include "app/store/library_membership.h"
#include "platform/crypto/sha256.h"
#include "platform/files/durable_file.h"
#include "platform/files/regular_file_text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace bv {

LostKeyRecord::LostKeyRecord(platform::FolderOperation recordings, platform::FolderOperation data)
    : recordings_(std::move(recordings)), data_(std::move(data)) {}

LostKeyRecord LostKeyRecord::standard() {
    return LostKeyRecord([] { return platform::recordingsFolder(); },
                         [] { return platform::applicationSupportFolder(); });
}

bool LostKeyRecord::sealedRecordingsExist() const {
    const platform::FolderResult folder = recordings_();
    std::vector<std::string> names;
    if (!folder.ok() || !listFolder(folder.path, names)) return false;
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return libraryMemberKind(name) == MemberKind::sealed;
    });
}

std::error_code LostKeyRecord::keep(std::span<const uint8_t> key) const {
    const platform::FolderResult folder = data_();
    if (!folder.ok()) return folder.error;
    return platform::writeFileDurably(folder.path / kFileName, fingerprint(key) + "\n");
}

bool LostKeyRecord::replacesLostKey(std::span<const uint8_t> key) const {
    const platform::FolderResult folder = data_();
    if (!folder.ok()) return false;
    std::string text;
    if (platform::readRegularFile(folder.path / kFileName, text, 256)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text == fingerprint(key);
}

std::string LostKeyRecord::fingerprint(std::span<const uint8_t> key) {
    static constexpr char kLabel[] = "Brindlecast Vezare recording key fingerprint\n";
    platform::Sha256 hash;
    hash.update(kLabel, sizeof kLabel - 1);
    hash.update(key.data(), key.size());
    return hash.finishHex();
}

}  // namespace bv
