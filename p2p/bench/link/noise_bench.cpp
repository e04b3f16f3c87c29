// Full Noise XX handshakes (both sides, three messages, split) and transport sealing.
#include <benchmark/benchmark.h>

#include <vector>

#include "p2p/base/logger.h"
#include "p2p/link/noise_security.h"

namespace {

using namespace libvell;

Identity make_identity() {
    Identity identity;
    if (!noise_generate_keypair(identity.keypair)) std::abort();
    identity.id = PeerId::from_public_key(identity.keypair.public_key, 32);
    return identity;
}

// The key pairs are made once, outside the timed loop, while both handshake objects are new in
// each pass. The initiator is done as soon as it has read m1 and written m2, but the responder
// only after reading m2, so the expected statuses differ.
void noise_full_handshake(benchmark::State& state) {
    Logger::getInstance().set_min_level(LogLevel::WARN);
    NoiseSecurity a(make_identity(), "bench/1"), b(make_identity(), "bench/1");
    for (auto _ : state) {
        auto init = a.create(ConnRole::Outbound), resp = b.create(ConnRole::Inbound);
        std::vector<uint8_t> m0, m1, m2, none;
        // The && chain stops at the first failed step, so no later step works on a message that
        // was never produced.
        bool ok = init->start(m0) && resp->start(none);
        ok = ok && resp->step(ByteView(m0), m1).status == HandshakeStatus::Continue;
        ok = ok && init->step(ByteView(m1), m2).status == HandshakeStatus::Done;
        ok = ok && resp->step(ByteView(m2), none).status == HandshakeStatus::Done;
        if (!ok) state.SkipWithError("handshake failed");
    }
    // kIsRate divides the number of passes by the elapsed time.
    state.counters["handshakes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void noise_seal_64k(benchmark::State& state) {
    Logger::getInstance().set_min_level(LogLevel::WARN);
    NoiseSecurity a(make_identity(), "bench/1"), b(make_identity(), "bench/1");
    auto init = a.create(ConnRole::Outbound), resp = b.create(ConnRole::Inbound);
    std::vector<uint8_t> m0, m1, m2, none;
    (void)init->start(m0);
    (void)resp->step(ByteView(m0), m1);
    // The handshake stops here because the initiator already has its session after m1. Nothing is
    // opened on the other side, so m2 need not be delivered.
    HandshakeResult done = init->step(ByteView(m1), m2);
    std::vector<uint8_t> block(65536, 7), sealed;
    for (auto _ : state)
        if (!done.session->seal(block.data(), block.size(), sealed))
            state.SkipWithError("seal failed");
    // Counts plaintext bytes only, 65,536 per pass, without what sealing adds.
    state.SetBytesProcessed(int64_t(state.iterations() * block.size()));
}

}  // namespace

BENCHMARK(noise_full_handshake);
BENCHMARK(noise_seal_64k);
BENCHMARK_MAIN();
