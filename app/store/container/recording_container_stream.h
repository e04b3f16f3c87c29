#pragma once

// The container read and checked piece by piece, shared by sealing, opening and measuring:
// memory stays within a few pieces whatever the recording's length.
#include "app/store/container/recording_container.h"
#include "app/store/container/recording_file_io.h"

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace bv::RecordingContainer::stream {

inline constexpr size_t kPiece = size_t{1} << 20;

// What lies before the ciphertext, checked.
struct Layout {
    LocalRecordingHeader header;
    std::vector<uint8_t> aad;  // magic, length and header as stored
    std::vector<uint8_t> nonce;
    uint64_t fileSize = 0;
    uint64_t cipherSize = 0;
    uint64_t headerEnd() const { return aad.size(); }
};

// Reads the magic, the length and the header from a reader at the start of the file and
// leaves it at the ciphertext. A file that ends before its header does, or before there is
// room for a tag, is found cut short.
[[nodiscard]] ContainerResult<Layout> readLayout(FileReader& reader);

// Given each piece of decrypted (not yet authenticated) audio in order; an error ends the pass.
using PieceSink = std::function<std::optional<RecordingContainerError>(std::span<const uint8_t>)>;

// Decrypts the ciphertext from the reader's place in pieces, hands each to `sink` (when given),
// and checks the tag at the end; a tag that fails is examined for what it says of the file.
// `cancelled`, when given, is asked before each piece: true ends the pass with ECANCELED.
[[nodiscard]] std::optional<RecordingContainerError> authenticate(
    FileReader& reader, const Layout& layout, const RecordingKey& key,
    const std::function<bool()>& cancelled, const PieceSink& sink);

// Why a container whose tag failed does not open: a first block that does not decrypt to the
// start of a WAV or MP4 file under `key` was sealed under another key; one that does, whose
// own structure runs past the end of the ciphertext, was cut short; anything else was altered.
RecordingContainerError::Finding diagnose(FileReader& reader, const Layout& layout,
                                          const RecordingKey& key);

}  // namespace bv::RecordingContainer::stream
