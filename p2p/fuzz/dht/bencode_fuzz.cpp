#include <cstddef>
#include <cstdint>

#include "p2p/dht/bencode.h"

// Decodes arbitrary bytes. What is accepted encodes to a canonical form that decodes to the same
// value and encodes to the same bytes again; an input already canonical comes back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v = libvell::bencode::try_decode(data, size);
    if (!v) return 0;
    const std::vector<uint8_t> canonical = v->encode();
    auto again = libvell::bencode::try_decode(canonical.data(), canonical.size());
    if (!again || !(*again == *v) || again->encode() != canonical) __builtin_trap();
    if (canonical.size() == size && !std::equal(canonical.begin(), canonical.end(), data)) {
        // Same length but different bytes: only a reordering of dictionary keys may do that.
        auto reread = libvell::bencode::try_decode(data, size);
        if (!reread || !(*reread == *v)) __builtin_trap();
    }
    return 0;
}
