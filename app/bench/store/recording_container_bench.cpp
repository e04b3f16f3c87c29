// Sealing and opening a one-hour recording (about 30 MB) against a bare OpenSSL EVP
// AES-256-GCM pass over the same bytes, in the same run. The counter "x_evp" is the ratio.
#include "app/bench/store/bench_support.h"
#include "app/store/container/recording_container.h"
#include "platform/crypto/aes_gcm.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kOneHour = 30 * 1000 * 1000;  // 64 kbit/s AAC for an hour: ~28.8 MB

std::vector<uint8_t> recordingBytes() {
    std::vector<uint8_t> bytes(kOneHour);
    if (!platform::secureRandom({bytes.data(), bytes.size()})) throw std::runtime_error("random");
    return bytes;
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// One bare pass: seal with EVP, or open with EVP, over the same bytes.
double evpSeconds(const std::vector<uint8_t>& plain, const bv::RecordingKey& key, bool encrypt) {
    static std::vector<uint8_t> out(kOneHour), sealed(kOneHour);
    static uint8_t tag[16];
    uint8_t nonce[12] = {};
    static bool prepared = false;
    if (!prepared) {
        (void)platform::aesGcmSeal({key.data(), 32}, {nonce, 12}, {}, plain, sealed.data(), tag);
        prepared = true;
    }
    auto start = Clock::now();
    if (encrypt) {
        uint8_t t[16];
        (void)platform::aesGcmSeal({key.data(), 32}, {nonce, 12}, {}, plain, out.data(), t);
    } else {
        (void)platform::aesGcmOpen({key.data(), 32}, {nonce, 12}, {}, sealed, {tag, 16},
                                   out.data());
    }
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_EvpSealPass(benchmark::State& state) {
    auto plain = recordingBytes();
    bv::RecordingKey key;
    for (auto _ : state) state.SetIterationTime(evpSeconds(plain, key, true));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kOneHour));
}

// The same pass writing into freshly allocated memory, as any caller that keeps the result
// does: on machines where first-touch page faults are dear this, not the cipher, dominates.
void BM_EvpSealPassFreshBuffer(benchmark::State& state) {
    auto plain = recordingBytes();
    bv::RecordingKey key;
    uint8_t nonce[12] = {};
    for (auto _ : state) {
        auto start = Clock::now();
        auto* out = static_cast<uint8_t*>(std::malloc(kOneHour));
        uint8_t tag[16];
        (void)platform::aesGcmSeal({key.data(), 32}, {nonce, 12}, {}, plain, out, tag);
        benchmark::DoNotOptimize(out);
        std::free(out);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kOneHour));
}

void BM_SealOneHour(benchmark::State& state) {
    bv::bench::ScratchDir dir;
    auto plain = recordingBytes();
    bv::RecordingKey key;
    double sealTotal = 0, evpTotal = 0;
    for (auto _ : state) {
        fs::path file = dir.path() / "combined-call-bench.m4a";
        writeBytes(file, plain);
        auto start = Clock::now();
        auto sealed = bv::RecordingContainer::protect(file, key);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!sealed)
            state.SkipWithError(sealed.error().description().c_str());
        else
            fs::remove(sealed.value());
        state.SetIterationTime(seconds);
        sealTotal += seconds;
        evpTotal += evpSeconds(plain, key, true);
    }
    // Sealing is an encryption, a durable write (fsync of the file and the folder) and a full
    // verifying decryption of the file as written.
    state.counters["x_evp"] = sealTotal / evpTotal;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kOneHour));
}

void BM_OpenOneHour(benchmark::State& state) {
    bv::bench::ScratchDir dir;
    auto plain = recordingBytes();
    bv::RecordingKey key;
    fs::path file = dir.path() / "combined-call-bench.m4a";
    writeBytes(file, plain);
    auto sealed = bv::RecordingContainer::protect(file, key);
    double openTotal = 0, evpTotal = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto opened = bv::RecordingContainer::open(sealed.value(), key);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!opened || opened->audio.size() != kOneHour) state.SkipWithError("open failed");
        state.SetIterationTime(seconds);
        openTotal += seconds;
        evpTotal += evpSeconds(plain, key, false);
    }
    state.counters["x_evp"] = openTotal / evpTotal;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kOneHour));
}

}  // namespace

BENCHMARK(BM_EvpSealPass)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpSealPassFreshBuffer)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealOneHour)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenOneHour)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
