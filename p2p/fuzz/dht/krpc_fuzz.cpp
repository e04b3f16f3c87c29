#include <cstddef>
#include <cstdint>

#include "p2p/base/logger.h"
#include "p2p/dht/krpc.h"

// Decodes arbitrary datagrams. A message that is accepted encodes to bytes that decode again, and
// that encoding is a fixed point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        libvell::Logger::getInstance().set_min_level(libvell::ERROR + 1);
        return true;
    }();
    (void)quiet;
    auto m = libvell::KrpcProtocol::decode_message(data, size);
    if (!m) return 0;
    const std::vector<uint8_t> wire = libvell::KrpcProtocol::encode_message(*m);
    auto back = libvell::KrpcProtocol::decode_message(wire);
    if (!back || libvell::KrpcProtocol::encode_message(*back) != wire) __builtin_trap();
    if (back->transaction_id != m->transaction_id || back->nodes.size() > m->nodes.size() ||
        back->values != m->values)
        __builtin_trap();
    return 0;
}
