/*
 * Zeroes memory through explicit_bzero, ignoring a null pointer or zero size.
 */
#include "p2p/crypto/wipe.h"

#include <string.h>

namespace libvell::crypto {

void wipe(void* data, size_t size) {
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

}  // namespace libvell::crypto
