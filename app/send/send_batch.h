#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace bv {

class RecordingKeyProvider;

// One file of a batch as offered: its name (unique within the batch, case-insensitively), its
// size as staged, and the lower-case hex SHA-256 of the staged bytes, taken as they were written
// (none for a file sent as it is, which is read for its digest).
struct SendFile {
    std::string name;
    uint64_t size = 0;
    std::optional<std::string> sha256 = std::nullopt;
    bool operator==(const SendFile&) const = default;
};

// The plain files one send attempt offers, staged in a private folder of the outbox:
//   one plain recording whose name fits   -> the library file itself, nothing staged
//   one recording otherwise               -> outbox/<id>/<name>
//   two or more                           -> outbox/<id>/Brindlecast recordings/<name> each
// Sealed recordings are decrypted into the staged copy. Folders are made 0700, files 0600.
// A value; staging, re-staging and removal run on the main thread, digests on any thread.
struct SendBatch {
    std::filesystem::path path;                             // what the node is asked to send
    std::optional<std::filesystem::path> stagingDirectory;  // outbox/<id>; none when in place
    std::vector<SendFile> files;                            // offer order
    std::map<std::string, std::filesystem::path> sources;   // offered name -> library file

    struct Recording {
        std::filesystem::path url;
        std::string title;
    };
    struct Prepared;

    // Stages `recordings` under `outbox`. A container whose header cannot be read fails before
    // anything is made; any later failure removes outbox/<id> first. The error's text is
    // user-facing. `keys` opens sealed recordings.
    static Prepared prepare(const std::vector<Recording>& recordings,
                            const std::filesystem::path& outbox, RecordingKeyProvider& keys);

    // The digests taken while staging, in `files` order; nothing unless every file has one.
    std::optional<std::vector<std::string>> stagedDigests() const;
    // One lower-case hex SHA-256 per file in `files` order, each file read for it; nothing when
    // a file cannot be read.
    std::optional<std::vector<std::string>> fileHashes() const;
    std::vector<uint64_t> fileSizes() const;

    // A batch of only the chosen names (compared with the batch's own names, never used as
    // paths); the dropped staged files are removed. Nothing when nothing is to be cut: in place,
    // one file, no known name, or every name kept.
    std::optional<SendBatch> restage(const std::vector<std::string>& chosen) const;

    // Removes the staging folder when there is one (errors ignored); never the library file.
    void removeStaging() const;

    bool operator==(const SendBatch&) const = default;
};

struct SendBatch::Prepared {
    std::optional<SendBatch> batch;
    std::string error;                       // set when batch is none
    std::optional<std::string> failedTitle;  // the recording that could not be staged, if one
    // It could not be staged for good: it was sealed with a key the keyring lost.
    bool keyLost = false;
};

// The file names of `recordings` in a batch, in order: each title made safe, with the audio's
// extension (for a sealed recording, from its header's original name), unique within the batch
// case-insensitively. Nothing, with the error's user-facing text, when a header cannot be read;
// `failed` is then that recording's index.
std::optional<std::vector<std::string>> batchFileNames(
    const std::vector<SendBatch::Recording>& recordings, std::string& error,
    size_t* failed = nullptr);

// Writes the plain audio of `recording` into the new private file `to` (0600, made exclusively,
// never through a link): a copy of a plain file, or a sealed recording decrypted a piece at a
// time. The error's text on failure; the caller removes what was written. `sha256`, when given,
// is set on success to the lower-case hex SHA-256 of the bytes written, each piece fed to it once
// its write succeeded. `keyLost`, when given, is set when the recording was sealed with a key
// the keyring lost.
std::optional<std::string> writePlainCopy(const std::filesystem::path& recording,
                                          const std::filesystem::path& to,
                                          RecordingKeyProvider& keys, std::string* sha256 = nullptr,
                                          bool* keyLost = nullptr);

// Streams a file through SHA-256 in 1 MiB reads; lower-case hex, or nothing on a read error.
std::optional<std::string> sha256Hex(const std::filesystem::path& file);
// 0 when the size cannot be read.
uint64_t fileSize(const std::filesystem::path& file);

// Removes `outbox` (never following a link) and makes it again, empty, mode 0700.
std::error_code resetOutbox(const std::filesystem::path& outbox);

}  // namespace bv
