// Datagrams come straight from the network: decoding must never crash, and whatever decodes must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2p/link/rudp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    libvell::rudp::Packet p;
    if (!libvell::rudp::decode(data, size, p)) return 0;
    uint8_t out[libvell::rudp::kMaxDatagram];
    const size_t n = libvell::rudp::encode(p, out);
    if (n != size || std::memcmp(out, data, n) != 0) std::abort();
    return 0;
}
