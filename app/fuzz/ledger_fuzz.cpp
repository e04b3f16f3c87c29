// A delivery ledger (transfer-state.json), any bytes: decoding never throws or crashes, reading
// it chunk by chunk gives what decoding the whole text gives, and a ledger that decodes is one
// this application can write and then read back whole, and again the same: the next start
// finds what this one kept, nothing left out.
#include "app/store/ledger/recording_ledger.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// What this application writes of `ledger`, read back: it must read whole.
bv::RecordingLedger writtenAndRead(const bv::RecordingLedger& ledger) {
    std::optional<std::string> text = ledger.encode();
    if (!text) std::abort();  // a ledger it read that it could never save
    size_t leftOut = 0;
    std::optional<bv::RecordingLedger> again = bv::RecordingLedger::decode(*text, &leftOut);
    if (!again || leftOut != 0 || again->recordings.size() != ledger.recordings.size())
        std::abort();
    return std::move(*again);
}

// The text in chunks of a size its first byte chooses (1 to 16 bytes).
std::optional<bv::RecordingLedger> readInChunks(const uint8_t* data, size_t size, size_t& leftOut) {
    const size_t chunkBytes = size > 0 ? data[0] % 16 + 1 : 1;
    size_t at = 0;
    auto next = [&](std::vector<uint8_t>& chunk) -> std::error_code {
        const size_t end = std::min(size, at + chunkBytes);
        chunk.assign(data + at, data + end);
        at = end;
        return {};
    };
    std::error_code error;
    std::optional<bv::RecordingLedger> ledger = bv::RecordingLedger::read(next, error, &leftOut);
    if (error) std::abort();
    return ledger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t leftOut = 0, leftOutInChunks = 0;
    std::optional<bv::RecordingLedger> ledger = bv::RecordingLedger::decode(
        std::string_view(reinterpret_cast<const char*>(data), size), &leftOut);
    std::optional<bv::RecordingLedger> inChunks = readInChunks(data, size, leftOutInChunks);
    if (ledger.has_value() != inChunks.has_value()) std::abort();
    if (!ledger) return 0;
    if (!(*inChunks == *ledger) || leftOutInChunks != leftOut) std::abort();
    // Texts come back as valid UTF-8 (a stray byte written as U+FFFD), so the first reading may
    // differ from what was decoded; from then on the ledger stays as it is.
    const bv::RecordingLedger once = writtenAndRead(*ledger);
    if (!(writtenAndRead(once) == once)) std::abort();
    return 0;
}
