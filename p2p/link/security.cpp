/*
 * Builds the handshake prologue and supplies the default in-place seal and open, which go through
 * a temporary vector and the Session's own seal() and open().
 */
#include "p2p/link/security.h"

#include <cstring>

namespace libvell {

std::vector<uint8_t> make_prologue(const std::string& protocol) {
    static const char kTag[] = "libvell-proto";
    std::vector<uint8_t> prologue(kTag, kTag + sizeof kTag - 1);
    prologue.push_back(0x1F);
    prologue.insert(prologue.end(), protocol.begin(), protocol.end());
    return prologue;
}

bool Session::seal_in_place(ChunkBuffer& buffer, size_t from) {
    std::vector<uint8_t> sealed;
    // The range test must come first, or buffer.size() - from could wrap around.
    if (from > buffer.size() || !seal(buffer.data() + from, buffer.size() - from, sealed))
        return false;
    buffer.resize(from);
    append_bytes(buffer, sealed.data(), sealed.size());
    return true;
}

bool Session::open_in_place(uint8_t* data, size_t size, size_t& plain) {
    std::vector<uint8_t> opened;
    // Plaintext longer than the block is refused, since copying it back would overrun data.
    if (!open(data, size, opened) || opened.size() > size) return false;
    if (!opened.empty()) std::memcpy(data, opened.data(), opened.size());
    plain = opened.size();
    return true;
}

}  // namespace libvell
