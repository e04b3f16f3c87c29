// Identify messages come from any peer that finished a handshake: decoding must never read past
// the input, and what decodes must encode back to a message that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/node/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<libvell::IdentifyMessage> m =
        libvell::IdentifyMessage::decode(libvell::ByteView(data, size));
    if (!m) return 0;
    const std::vector<uint8_t> again = m->encode();
    std::optional<libvell::IdentifyMessage> back =
        libvell::IdentifyMessage::decode(libvell::ByteView(again));
    if (!back || back->listen_port != m->listen_port || back->transports != m->transports ||
        back->has_observed != m->has_observed)
        std::abort();
    return 0;
}
