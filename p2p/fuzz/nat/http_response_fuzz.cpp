#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/nat/http_client.h"

using libvell::ByteView;
using libvell::http::ResponseReader;

// Input: one control byte (body limit, HEAD or not, how the stream ends, piece size), then the
// response bytes, fed in pieces as a socket would deliver them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const uint64_t limits[4] = {0, 7, 4096, UINT64_MAX};
    const auto end = static_cast<ResponseReader::End>((control >> 3) % 3);
    const size_t piece = (control >> 5) == 0 ? size : (control >> 5) * 13;
    ResponseReader reader(limits[control & 3], (control & 4) != 0);

    for (size_t at = 1; at < size && reader.status() == ResponseReader::Status::NeedMore;
         at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        reader.feed(ByteView(data + at, n));
    }
    reader.finish(end);

    const auto& r = reader.response();
    if (r.body.size() > limits[control & 3]) __builtin_trap();
    if (reader.status() == ResponseReader::Status::Done && (r.status < 100 || r.status > 599))
        __builtin_trap();
    return 0;
}
