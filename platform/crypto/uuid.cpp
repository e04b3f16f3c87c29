/*
 * Makes a version 4 UUID from 16 random bytes, or from clock and process id when those fail, then
 * sets the fixed bits and formats it.
 */
#include "platform/crypto/uuid.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "platform/crypto/aes_gcm.h"

namespace platform {

std::string newUuid() {
    uint8_t b[16];
    if (!secureRandom({b, sizeof b})) {
        auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (int i = 0; i < 16; ++i)
            b[i] =
                static_cast<uint8_t>((t >> (8 * (i % 8))) ^ static_cast<uint64_t>(::getpid()) ^ i);
    }
    // The high four bits become version 4 and, below, the top two bits the variant 10: 0xFF turns
    // into 0x4F and 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace platform
