#pragma once

#include "app/store/container/local_recording_header.h"
#include "app/store/container/recording_container_error.h"
#include "app/store/container/recording_key.h"

#include "platform/files/byte_source.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace bv {

class FileReader;

// The sealed-recording file ("bcrecording"):
//   "BCLOCAL1\n" | header length N (u32 LE, 1..65536) | N bytes of JSON header
//   | AES-256-GCM ciphertext of the whole plain file | 16-byte tag
// The additional data is everything before the ciphertext; the 12-byte nonce is in the header.
//
// All operations are stateless, synchronous on the calling thread and thread-safe. Those that
// need the key take it as given, or from the caller's RecordingKeyProvider before touching any
// file.
namespace RecordingContainer {

inline constexpr char kMagic[] = "BCLOCAL1\n";  // 9 bytes without the terminator
inline constexpr size_t kMagicSize = 9;
inline constexpr size_t kFixedOverhead = 9 + 4 + 16;
inline constexpr uint32_t kMaxHeaderLength = 65536;
inline constexpr const char* kExtension = "bcrecording";

struct Opened {
    std::vector<uint8_t> audio;
    LocalRecordingHeader header;
};

struct Sealed {
    std::filesystem::path container;
    // The plain file had been sealed before (an earlier seal put an identical container in
    // place but could not delete the plain file); that container is returned and the plain
    // file removed now.
    bool alreadySealed = false;
};

// Whether the path's extension, lower-cased, is "bcrecording".
bool isContainerPath(const std::filesystem::path& path);

// Where sealing `plain` puts its container, before a free name is sought: its name with the
// extension "bcrecording"; a name that would pass the file system's limit is cut (on a character
// boundary) so that it fits, with room left for the "-N" of a free name. The header keeps the
// whole original name.
std::filesystem::path containerPathFor(const std::filesystem::path& plain);

// Seals a plain recording next to it and deletes it, reading, encrypting and writing it in 1 MiB
// pieces (the file laid out as above, byte for byte what one pass over the whole would give).
// The container is written to a hidden temporary file, fsync'ed, proved by opening it again
// and comparing every piece with the plain file read anew, moved into place without ever
// replacing a file, and the folder fsync'ed, all before the plain file is deleted. When that
// deletion fails the seal still succeeds (the container is complete): the plain file is
// recognised as already sealed and removed by a later seal of it. A path that is already a
// container comes back unchanged, without asking for a key.
[[nodiscard]] ContainerResult<std::filesystem::path> protect(const std::filesystem::path& plain,
                                                             RecordingKeyProvider& keys);
[[nodiscard]] ContainerResult<std::filesystem::path> protect(const std::filesystem::path& plain,
                                                             const RecordingKey& key);
// `created`, when given, is the recording's date instead of the plain file's creation time (a
// recording finished long after it was made).
[[nodiscard]] ContainerResult<Sealed> seal(const std::filesystem::path& plain,
                                           RecordingKeyProvider& keys,
                                           std::optional<Date> created = std::nullopt);
[[nodiscard]] ContainerResult<Sealed> seal(const std::filesystem::path& plain,
                                           const RecordingKey& key,
                                           std::optional<Date> created = std::nullopt);

// Authenticates and decrypts a whole container in memory.
[[nodiscard]] ContainerResult<Opened> open(const std::filesystem::path& container,
                                           RecordingKeyProvider& keys);
[[nodiscard]] ContainerResult<Opened> open(const std::filesystem::path& container,
                                           const RecordingKey& key);

// Decrypts a container into the open file `out` in 1 MiB pieces, so memory stays flat whatever
// the recording's length. The tag is checked at the end: on any error the bytes already written
// are unauthenticated and the caller must discard the file. Returns the header. `cancelled`, when
// given, is asked before each piece (true ends with ECANCELED); `written`, when given, hears after
// each piece how many bytes of how many are written.
using DecryptProgress = std::function<void(uint64_t written, uint64_t total)>;
[[nodiscard]] ContainerResult<LocalRecordingHeader> decryptTo(
    const std::filesystem::path& container, int out, RecordingKeyProvider& keys,
    const std::function<bool()>& cancelled = {}, const DecryptProgress& written = {});
[[nodiscard]] ContainerResult<LocalRecordingHeader> decryptTo(
    const std::filesystem::path& container, int out, const RecordingKey& key,
    const std::function<bool()>& cancelled = {}, const DecryptProgress& written = {});
// As above, handing each decrypted piece in order to `sink` instead of writing it to a file: for
// a caller that does more with the bytes than store them. A non-zero code from `sink` ends the
// pass with it (a file-system error). What `sink` has seen is unauthenticated until the call
// succeeds.
using PlainSink = std::function<std::error_code(std::span<const uint8_t> piece)>;
[[nodiscard]] ContainerResult<LocalRecordingHeader> decryptTo(
    const std::filesystem::path& container, const PlainSink& sink, RecordingKeyProvider& keys,
    const std::function<bool()>& cancelled = {});
[[nodiscard]] ContainerResult<LocalRecordingHeader> decryptTo(
    const std::filesystem::path& container, const PlainSink& sink, const RecordingKey& key,
    const std::function<bool()>& cancelled = {});

// The audio of a container every byte of which has been authenticated, decrypted where it is
// read: for looking at a few places of a long recording (its length) without holding it. It
// keeps the file open; one thread at a time.
class SealedAudio final : public platform::ByteSource {
  public:
    ~SealedAudio() override;
    uint64_t size() const override { return size_; }
    bool readAt(uint64_t offset, std::span<uint8_t> out) override;
    const LocalRecordingHeader& header() const { return header_; }

  private:
    friend ContainerResult<std::unique_ptr<SealedAudio>> openAudio(const std::filesystem::path&,
                                                                   const RecordingKey&,
                                                                   const std::function<bool()>&);
    SealedAudio() = default;

    std::unique_ptr<FileReader> reader_;
    RecordingKey key_;
    std::vector<uint8_t> nonce_;
    LocalRecordingHeader header_;
    uint64_t headerEnd_ = 0;
    uint64_t size_ = 0;
    std::vector<uint8_t> piece_;
};

// Authenticates a whole container in 1 MiB pieces (memory stays flat) and gives its audio to
// read. `cancelled`, when given, is asked before each piece: true ends the pass (a file-system
// error, ECANCELED). Errors as open(), a failed tag with what it says of the file.
[[nodiscard]] ContainerResult<std::unique_ptr<SealedAudio>> openAudio(
    const std::filesystem::path& container, RecordingKeyProvider& keys,
    const std::function<bool()>& cancelled = {});
[[nodiscard]] ContainerResult<std::unique_ptr<SealedAudio>> openAudio(
    const std::filesystem::path& container, const RecordingKey& key,
    const std::function<bool()>& cancelled = {});

// Parses container bytes already in memory (no key lookup: `key` is required).
[[nodiscard]] ContainerResult<Opened> openBytes(std::span<const uint8_t> bytes,
                                                const RecordingKey& key);

// Reads only the magic, the length and the header (13 + N bytes); a truncated container still
// yields its header.
[[nodiscard]] ContainerResult<LocalRecordingHeader> readHeader(
    const std::filesystem::path& container);

// Plain audio size from the file size and the header length (0 when the file is too short).
[[nodiscard]] ContainerResult<uint64_t> payloadSize(const std::filesystem::path& container);

struct Summary {
    LocalRecordingHeader header;
    uint64_t payloadSize = 0;
};
// readHeader() and payloadSize() together, for listing many recordings: one read where the
// header is short, the plain size from `fileSize` (the size the caller has just seen), the
// same errors as readHeader().
[[nodiscard]] ContainerResult<Summary> readSummary(const std::filesystem::path& container,
                                                   uint64_t fileSize);

// `wanted`, or the first of name-1.ext, name-2.ext... at whose path nothing exists.
std::filesystem::path uniqueURL(const std::filesystem::path& wanted);

// The header-length rule: exactly 4 bytes, little-endian, 1..65536.
bool headerLengthValid(std::span<const uint8_t> bytes, uint32_t& length);

}  // namespace RecordingContainer

}  // namespace bv
