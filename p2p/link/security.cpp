#include "p2p/link/security.h"

namespace libvell {

std::vector<uint8_t> make_prologue(const std::string& protocol) {
    static const char kTag[] = "libvell-proto";
    std::vector<uint8_t> prologue(kTag, kTag + sizeof kTag - 1);
    prologue.push_back(0x1F);
    prologue.insert(prologue.end(), protocol.begin(), protocol.end());
    return prologue;
}

}  // namespace libvell
