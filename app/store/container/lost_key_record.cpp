/*
 * Keeps a small text record that ties the recording key in use to sealed recordings it cannot
 * open. keep() writes the key's fingerprint and the names, and lostWith() gives the names back
 * only for a key with that same fingerprint. Both rely on fingerprint() and on one entry a line,
 * so a change to either makes records already on disk unreadable. The two folder operations are
 * called anew on each use; nothing is cached between calls.
 */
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

std::vector<std::string> LostKeyRecord::sealedRecordings() const {
    const platform::FolderResult folder = recordings_();
    std::vector<std::string> names;
    if (!folder.ok() || !listFolder(folder.path, names)) return {};
    // A name that would break the record's lines is no name the library gives.
    std::erase_if(names, [](const std::string& name) {
        return libraryMemberKind(name) != MemberKind::sealed ||
               name.find_first_of("\r\n") != std::string::npos;
    });
    return names;
}

std::error_code LostKeyRecord::keep(std::span<const uint8_t> key,
                                    const std::vector<std::string>& lost) const {
    const platform::FolderResult folder = data_();
    if (!folder.ok()) return folder.error;
    std::string text = fingerprint(key) + "\n";
    for (const std::string& name : lost) {
        // A line break inside a name would come back from lostWith() as two names, so such a name
        // is left out.
        if (name.empty() || name.find_first_of("\r\n") != std::string::npos) continue;
        text += name;
        text += '\n';
    }
    return platform::writeFileDurably(folder.path / kFileName, text);
}

std::optional<std::vector<std::string>> LostKeyRecord::lostWith(
    std::span<const uint8_t> key) const {
    const platform::FolderResult folder = data_();
    if (!folder.ok()) return std::nullopt;
    std::string text;
    if (platform::readRegularFile(folder.path / kFileName, text, kMaxRecordSize))
        return std::nullopt;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its newline still counts; `start` then becomes the size plus 1 and
        // ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    if (lines.empty() || lines.front() != fingerprint(key)) return std::nullopt;
    lines.erase(lines.begin());
    return lines;
}

std::string LostKeyRecord::fingerprint(std::span<const uint8_t> key) {
    static constexpr char kLabel[] = "Brindlecast Vezare recording key fingerprint\n";
    platform::Sha256 hash;
    // The size less 1 leaves the literal's terminating zero byte out of the hash.
    hash.update(kLabel, sizeof kLabel - 1);
    hash.update(key.data(), key.size());
    return hash.finishHex();
}

}  // namespace bv
