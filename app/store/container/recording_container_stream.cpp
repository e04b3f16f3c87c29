/*
 * Reads a sealed container from front to back, a piece at a time, and works out why a failing one
 * does not open. readLayout() comes first: it leaves the reader at the ciphertext and yields the
 * nonce, additional data and sizes that the rest depends on. authenticate() reads on from that
 * place, so both need the same reader with no other sequential read in between. When the tag does
 * not match, diagnose() goes back by absolute offset, decrypting a few bytes through peek() to
 * compare the audio's own stated length with what is present.
 */
#include "app/store/container/recording_container_stream.h"

#include "platform/crypto/aes_gcm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bv::RecordingContainer::stream {
using Kind = RecordingContainerError::Kind;
using Finding = RecordingContainerError::Finding;

namespace {

uint32_t bigEndian32(const uint8_t* p) {
    // The casts come before the shifts: a byte of 0x80 or more moved up 24 bits would not fit a
    // plain 32-bit int. The bytes 00 00 01 00 give 256.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint32_t littleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Decrypts `count` bytes of audio at `offset` (fewer where the file ends) without
// authenticating them: only to look at the structure of a file already found damaged.
std::vector<uint8_t> peek(FileReader& reader, const Layout& layout, const RecordingKey& key,
                          uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes;
    // GCM ciphertext is as long as its plaintext and in the same order, so an audio offset is a
    // file offset once the header is added. A failed read gives an empty vector, which callers
    // treat as too few bytes.
    if (reader.readAt(layout.headerEnd() + offset, count, bytes)) return {};
    if (platform::aesGcmDecryptAt({key.data(), RecordingKey::kSize}, layout.nonce, offset, bytes,
                                  bytes.data()) != platform::CipherStatus::ok)
        return {};
    return bytes;
}

// Where the MP4 boxes laid end to end from the start say the file ends; nothing when a box
// does not say (a size of 0 runs to the end of the file; one below 8 is no box).
std::optional<uint64_t> mp4End(FileReader& reader, const Layout& layout, const RecordingKey& key) {
    // Bounds the walk when a file is made of very many tiny boxes. Stopping here returns a place
    // still inside the ciphertext, which diagnose() takes as altered, not cut short.
    constexpr int kMostBoxes = 4096;
    uint64_t at = 0;
    for (int i = 0; i < kMostBoxes && at < layout.cipherSize; ++i) {
        std::vector<uint8_t> box = peek(reader, layout, key, at, 16);
        if (box.size() < 8) return at + 8;  // the file ends inside a box's own header
        uint64_t size = bigEndian32(box.data());
        // A 32-bit size of 1 means the real size is the 64-bit number after the box type, in bytes
        // 8 to 15.
        if (size == 1) {
            if (box.size() < 16) return at + 16;
            size = uint64_t{bigEndian32(box.data() + 8)} << 32 | bigEndian32(box.data() + 12);
        }
        if (size == 0 || size < 8) return std::nullopt;
        // Saturates instead of wrapping: a wrapped sum could land back inside the file and hide
        // that the box runs past its end.
        if (size > UINT64_MAX - at) return UINT64_MAX;
        at += size;
    }
    return at;
}

}  // namespace

ContainerResult<Layout> readLayout(FileReader& reader) {
    Layout layout;
    layout.fileSize = reader.size();
    if (auto ec = reader.read(13, layout.aad)) return RecordingContainerError::fileSystem(ec);
    if (layout.aad.size() < kMagicSize || std::memcmp(layout.aad.data(), kMagic, kMagicSize) != 0)
        return RecordingContainerError::of(Kind::notARecording);
    if (layout.aad.size() < 13)
        return RecordingContainerError::of(Kind::notARecording, Finding::cutShort);
    uint32_t n = 0;
    if (!headerLengthValid({layout.aad.data() + kMagicSize, 4}, n))
        return RecordingContainerError::of(layout.fileSize < kFixedOverhead ? Kind::notARecording
                                                                            : Kind::invalidHeader);
    std::vector<uint8_t> headerBytes;
    if (auto ec = reader.read(n, headerBytes)) return RecordingContainerError::fileSystem(ec);
    if (layout.fileSize < kFixedOverhead)
        return RecordingContainerError::of(Kind::notARecording, Finding::cutShort);
    // Added in 64 bits and checked before the subtraction below, which would otherwise wrap. With
    // a header of 200 bytes the file needs at least 13 + 200 + 16 = 229.
    if (headerBytes.size() < n || layout.fileSize < 13 + uint64_t{n} + platform::kAesGcmTagSize)
        return RecordingContainerError::of(Kind::invalidHeader, Finding::cutShort);
    auto header = LocalRecordingHeader::decode(
        {reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size()});
    if (!header) return header.error();
    if (!decodeNonceText(header->nonceBase64Url, layout.nonce))
        return RecordingContainerError::of(Kind::invalidHeader);
    layout.header = std::move(header.value());
    // Must come before the next line, since headerEnd() is the size of aad. For a 1000-byte file
    // with a 200-byte header, headerEnd() becomes 213 and cipherSize 771.
    layout.aad.insert(layout.aad.end(), headerBytes.begin(), headerBytes.end());
    layout.cipherSize = layout.fileSize - layout.headerEnd() - platform::kAesGcmTagSize;
    return layout;
}

std::optional<RecordingContainerError> authenticate(FileReader& reader, const Layout& layout,
                                                    const RecordingKey& key,
                                                    const std::function<bool()>& cancelled,
                                                    const PieceSink& sink) {
    platform::AesGcmStreamOpener opener({key.data(), RecordingKey::kSize}, layout.nonce,
                                        layout.aad);
    std::vector<uint8_t> piece;
    struct Wipe {
        std::vector<uint8_t>& bytes;
        ~Wipe() {
            // A short last piece leaves earlier audio beyond the vector's size, so it is grown to
            // its capacity to wipe that too. Being declared after piece, this runs before piece is
            // freed, on every return.
            bytes.resize(bytes.capacity());
            platform::wipe(bytes.data(), bytes.size());
        }
    } wipe{piece};
    for (uint64_t remaining = layout.cipherSize; remaining > 0;) {
        if (cancelled && cancelled())
            return RecordingContainerError::fileSystem({ECANCELED, std::generic_category()});
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kPiece));
        if (auto ec = reader.read(want, piece)) return RecordingContainerError::fileSystem(ec);
        if (piece.size() != want)  // shrank since it was sized
            return RecordingContainerError::of(Kind::invalidHeader, Finding::cutShort);
        // Decrypts in place, so from here until the next read piece holds plain audio.
        if (!opener.update(piece, piece.data()))
            return RecordingContainerError::cipher(platform::describe(opener.status()));
        if (sink)
            if (auto error = sink(piece)) return error;
        remaining -= want;
    }
    std::vector<uint8_t> tag;
    if (auto ec = reader.read(platform::kAesGcmTagSize, tag))
        return RecordingContainerError::fileSystem(ec);
    if (tag.size() != platform::kAesGcmTagSize)
        return RecordingContainerError::of(Kind::invalidHeader, Finding::cutShort);
    const auto status = opener.finish(tag);
    if (status == platform::CipherStatus::ok) return std::nullopt;
    // Only a tag mismatch says something about the file; other cipher failures carry no finding.
    const Finding finding = status == platform::CipherStatus::authenticationFailed
                                ? diagnose(reader, layout, key)
                                : Finding::none;
    return RecordingContainerError::cipher(platform::describe(status), finding);
}

Finding diagnose(FileReader& reader, const Layout& layout, const RecordingKey& key) {
    // Everything after the header, the tag's place included: a file cut short has no tag.
    const uint64_t present = layout.fileSize - layout.headerEnd();
    std::vector<uint8_t> start = peek(reader, layout, key, 0, 12);
    if (start.size() < 12) return present < 12 ? Finding::cutShort : Finding::none;
    const bool wav =
        std::memcmp(start.data(), "RIFF", 4) == 0 && std::memcmp(start.data() + 8, "WAVE", 4) == 0;
    const bool mp4 = std::memcmp(start.data() + 4, "ftyp", 4) == 0;
    if (!wav && !mp4) return Finding::otherKey;
    // A RIFF size leaves out its own first 8 bytes: a stored 1036 means the audio ends at 1044.
    std::optional<uint64_t> end =
        wav ? std::optional<uint64_t>(uint64_t{littleEndian32(start.data() + 4)} + 8)
            : mp4End(reader, layout, key);
    if (!end) return Finding::altered;
    // In a cut file the last 16 bytes left are counted as the tag, so losing even one byte makes
    // cipherSize smaller than the stated end: 1043 against 1044 is cut short, 1044 against 1044 is
    // altered.
    return *end > layout.cipherSize ? Finding::cutShort : Finding::altered;
}

}  // namespace bv::RecordingContainer::stream
