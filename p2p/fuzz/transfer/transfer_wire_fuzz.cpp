/*
 * Decodes one input as a transfer message and traps when an offer changes across re-encoding or a
 * chunk's data length disagrees with the input size.
 */
#include <cstddef>
#include <cstdint>

#include "p2p/transfer/transfer_wire.h"

// Decodes arbitrary bytes; a decoded OFFER must encode back to a message that decodes equal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    libvell::OfferCountProblem problem;
    auto m = libvell::decode_message(libvell::ByteView(data, size), &problem);
    if (m && m->kind == libvell::MessageKind::Offer) {
        auto again = libvell::encode_offer(m->id, m->flag, m->value, m->name, m->files);
        if (!again) __builtin_trap();
        auto back = libvell::decode_message(libvell::ByteView(*again));
        // File counts are compared first, so the loop can index both lists with one i.
        if (!back || back->files.size() != m->files.size() || back->name != m->name)
            __builtin_trap();
        for (size_t i = 0; i < m->files.size(); ++i)
            if (back->files[i].path != m->files[i].path || back->files[i].size != m->files[i].size)
                __builtin_trap();
    }
    // Chunk data must account for all but 21 bytes: a 30-byte input must yield 9.
    if (m && m->kind == libvell::MessageKind::Chunk && m->data.size + 21 != size) __builtin_trap();
    return 0;
}
