#pragma once

// Messages of the file-transfer service: the payload of frames of type MessageType::FileTransfer.
// Byte 0 is the kind; integers are unsigned big-endian. Pure functions, no state: any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/byte_order.h"
#include "p2p/base/byte_view.h"

namespace libvell {

enum class MessageKind : uint8_t {
    Offer = 1,
    Answer = 2,
    Chunk = 3,
    FileEnd = 4,
    Ack = 5,
    Result = 6,
    Cancel = 7,
    Pause = 8,
    Resume = 9,
};

struct FileEntry {
    std::string path;
    uint64_t size = 0;
};

constexpr size_t kChunkHeaderSize = 21;
constexpr size_t kAckSize = 17;
constexpr size_t kFileEndSize = 45;
// Names and paths travel with a 16-bit length.
constexpr size_t kMaxWireText = 65535;

// What a receiver takes in one offer. Paths stay within what the file system allows, and a
// folder deeper or fuller than any real folder of recordings is refused before anything is made.
constexpr size_t kMaxOfferPathBytes = 4096;
constexpr size_t kMaxOfferComponentBytes = 255;
constexpr size_t kMaxOfferDepth = 64;
constexpr size_t kMaxOfferEntries = 100000;

// A decoded message. Which fields are meaningful depends on `kind`: `flag` is is_directory
// (OFFER), accepted (ANSWER) or ok (RESULT); `value` is total_size (OFFER), the offset (CHUNK) or
// the bytes written (ACK); `data` views the input and lives only as long as it.
struct WireMessage {
    MessageKind kind = MessageKind::Offer;
    uint64_t id = 0;
    bool flag = false;
    uint64_t value = 0;
    uint32_t file_index = 0;
    std::string name;
    std::vector<FileEntry> files;
    ByteView data;
    std::array<uint8_t, 32> digest{};
};

// Why an OFFER was dropped, for the one warning the decoder asks its caller to log.
struct OfferCountProblem {
    uint64_t id = 0;
    uint64_t count = 0;
    uint64_t remaining = 0;
};

// Empty for anything malformed, short or of an unknown kind. When an OFFER claims more entries
// than its remaining bytes can hold, `count_problem` (when given) receives the figures.
std::optional<WireMessage> decode_message(ByteView payload,
                                          OfferCountProblem* count_problem = nullptr);

// Empty when the name or a path does not fit its 16-bit length field.
std::optional<std::vector<uint8_t>> encode_offer(uint64_t id, bool is_directory,
                                                 uint64_t total_size, const std::string& name,
                                                 const std::vector<FileEntry>& files);
std::vector<uint8_t> encode_answer(uint64_t id, bool accepted);
std::vector<uint8_t> encode_result(uint64_t id, bool ok);
// Kind and id; `extra` bytes that the caller appends are reserved with them.
std::vector<uint8_t> encode_simple(MessageKind kind, uint64_t id, size_t extra = 0);
std::vector<uint8_t> encode_ack(uint64_t id, uint64_t bytes_written);
std::vector<uint8_t> encode_file_end(uint64_t id, uint32_t index, const uint8_t digest[32]);
// Writes the ACK of encode_ack at `out` (kAckSize bytes), for a caller that keeps it off the heap.
void write_ack(uint8_t* out, uint64_t id, uint64_t bytes_written);
// Writes the FILE_END of encode_file_end at `out` (kFileEndSize bytes), the same way.
void write_file_end(uint8_t* out, uint64_t id, uint32_t index, const uint8_t digest[32]);
// Writes the 21-byte CHUNK header at `out`.
void write_chunk_header(uint8_t* out, uint64_t id, uint32_t index, uint64_t offset);

}  // namespace libvell
