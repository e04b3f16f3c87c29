/*
 * Fills a buffer from getrandom or from an installed test source, and wipes the whole buffer on
 * failure so that no partial output survives.
 */
#include "p2p/crypto/secure_random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "p2p/crypto/wipe.h"

namespace libvell::crypto {
namespace {
std::atomic<RandomSource> g_test_source{nullptr};
}

void set_random_source_for_test(RandomSource source) {
    g_test_source.store(source);
}

bool secure_random_bytes(uint8_t* out, size_t size) {
    if (RandomSource source = g_test_source.load()) {
        if (source(out, size)) return true;
        wipe(out, size);
        return false;
    }
    size_t filled = 0;
    while (filled < size) {
        // getrandom may return fewer bytes than asked, so each call resumes behind what is already
        // filled.
        ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            wipe(out, size);
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace libvell::crypto
