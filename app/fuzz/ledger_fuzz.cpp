// A delivery ledger (transfer-state.json), any bytes: decoding never throws or crashes, and a
// ledger that decodes is one this application can write and then read back whole, and again
// the same: the next start finds what this one kept, nothing left out.
#include "app/store/recording_ledger.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<bv::RecordingLedger> ledger =
        bv::RecordingLedger::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!ledger) return 0;
    // Texts come back as valid UTF-8 (a stray byte written as U+FFFD), so the first reading may
    // differ from what was decoded; from then on the ledger stays as it is.
    const bv::RecordingLedger once = writtenAndRead(*ledger);
    if (!(writtenAndRead(once) == once)) std::abort();
    return 0;
}
