// The Noise handshake reader on untrusted bytes: the first input byte picks which message the
// rest stands for (0 to a fresh responder, 1 to an initiator that sent message 0, 2 to a
// responder that answered a genuine message 0). Keys are fixed so runs repeat exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/link/noise.h"
#include "p2p/link/security.h"

namespace {

using namespace libvell;

NoiseKeyPair fixed_pair(uint8_t seed) {
    NoiseKeyPair pair;
    std::memset(pair.private_key, seed, 32);
    noise_derive_public_key(pair.private_key, pair.public_key);
    pair.valid = true;
    return pair;
}

void start(NoiseSession& s, bool initiator, const NoiseKeyPair& key, uint8_t ephemeral_seed) {
    static const std::vector<uint8_t> prologue = make_prologue("fuzz/1");
    if (s.start(initiator, &key, prologue.data(), prologue.size()) != NoiseError::Ok) std::abort();
    uint8_t e[32];
    std::memset(e, ephemeral_seed, 32);
    s.handshake_state().set_fixed_ephemeral_for_test(e);
}

std::vector<uint8_t> step(NoiseSession& s, const uint8_t* in, size_t size, NoiseError* err) {
    std::vector<uint8_t> out(kNoiseMaxHandshakeMessage);
    size_t written = out.size();
    bool has_output = false;
    *err = s.handshake_step(in, size, out.data(), written, has_output);
    if (has_output && written > out.size()) std::abort();
    out.resize(has_output ? written : 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        Logger::getInstance().set_min_level(LogLevel::ERROR + 1);
        return true;
    }();
    (void)quiet;
    if (size == 0 || size - 1 > kNoiseMaxHandshakeMessage) return 0;
    const uint8_t which = data[0] % 3;
    const uint8_t* msg = data + 1;
    const size_t len = size - 1;
    static const NoiseKeyPair init_key = fixed_pair(1), resp_key = fixed_pair(2);
    NoiseError err;
    NoiseSession init, resp;
    start(init, true, init_key, 3);
    start(resp, false, resp_key, 4);
    if (which == 0) {
        step(resp, msg, len, &err);
    } else if (which == 1) {
        step(init, nullptr, 0, &err);
        step(init, msg, len, &err);
        // Forging message 1 needs the responder's keys: it must never authenticate.
        if (err == NoiseError::Ok && init.is_handshake_complete() && len > 0) {
            std::vector<uint8_t> genuine_m0;
            NoiseSession probe_i, probe_r;
            start(probe_i, true, init_key, 3);
            start(probe_r, false, resp_key, 4);
            std::vector<uint8_t> m0 = step(probe_i, nullptr, 0, &err);
            std::vector<uint8_t> m1 = step(probe_r, m0.data(), m0.size(), &err);
            if (m1.size() != len || std::memcmp(m1.data(), msg, len) != 0) std::abort();
        }
    } else {
        std::vector<uint8_t> m0 = step(init, nullptr, 0, &err);
        step(resp, m0.data(), m0.size(), &err);
        step(resp, msg, len, &err);
    }
    return 0;
}
