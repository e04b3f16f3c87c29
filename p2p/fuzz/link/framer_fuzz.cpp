// Block and message decoding of untrusted stream bytes: take every block the input holds,
// parse each body as a message, and check the views stay inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/link/framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libvell;
    size_t offset = 0;
    while (offset <= size) {
        framer::TakeResult r = framer::try_take_block(data + offset, size - offset);
        if (r.status != framer::TakeStatus::Ok) break;
        if (r.consumed < 4 || r.consumed > size - offset || r.body.data + r.body.size > data + size)
            std::abort();
        if (auto frame = framer::parse_message(r.body)) {
            if (frame->payload.size + 4 != r.body.size) std::abort();
        }
        offset += r.consumed;
    }
    return 0;
}
