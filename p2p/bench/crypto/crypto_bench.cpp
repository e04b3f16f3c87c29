// Our primitives beside OpenSSL's EVP on the same data, with the ratio printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "p2p/crypto/cpu_features.h"
#include "p2p/crypto/sha1.h"
#include "vell/vell_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills the buffer with a repeatable byte sequence: 7, 138, 13 and so on, each value cut to 8
// bits. As 131 is odd, the sequence runs through all 256 byte values before it repeats. Both
// libraries thus get identical keys and data.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
    return b;
}

constexpr size_t kAeadBlock = 64 * 1024;
// The 16 bytes are the authentication tag: 65519 bytes of payload plus the tag make 65535, the
// largest Noise message. Unlike kAeadBlock this is no multiple of the 64-byte ChaCha20 block, so
// the last block is partial.
constexpr size_t kNoisePayload = 65535 - 16;
constexpr size_t kHashInput = 1024 * 1024;

// The output has room for the ciphertext and the 16-byte tag behind it. Key and nonce stay the
// same, so each iteration repeats the same work; the throughput counts plaintext bytes without the
// tag.
void ours_chachapoly_seal(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    Bytes key = pattern(32), nonce(12, 0), in = pattern(size), out(size + 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(vell_chachapoly_encrypt(key.data(), nonce.data(), nullptr, 0,
                                                         in.data(), in.size(), out.data()));
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void ours_chachapoly_open(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    Bytes key = pattern(32), nonce(12, 0), in = pattern(size), sealed(size + 16), out(size);
    // Sealed once, outside the timing. Opening writes to a separate buffer, so the sealed input
    // stays intact for the next iteration.
    vell_chachapoly_encrypt(key.data(), nonce.data(), nullptr, 0, in.data(), in.size(),
                            sealed.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(vell_chachapoly_decrypt(key.data(), nonce.data(), nullptr, 0,
                                                         sealed.data(), sealed.size(), out.data()));
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void openssl_chachapoly_seal(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    Bytes key = pattern(32), nonce(12, 0), in = pattern(size), out(size + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        // Key and nonce are set in each iteration because our call takes them each time too. The
        // context itself is allocated once, outside the loop.
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        // OpenSSL has the tag ready after the final call, so the order matters. It goes right
        // behind the ciphertext, the layout our seal produces.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void openssl_chachapoly_open(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    Bytes key = pattern(32), nonce(12, 0), in = pattern(size), sealed(size + 16), out(size);
    // The input is sealed by our code and opened by OpenSSL, so this run also shows whether the
    // two agree on ciphertext and tag.
    vell_chachapoly_encrypt(key.data(), nonce.data(), nullptr, 0, in.data(), in.size(),
                            sealed.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
        EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), int(size));
        // The expected tag must be in place before the final call, which does the comparison. The
        // update above gets the ciphertext length without the tag.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size);
        if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1)
            state.SkipWithError("OpenSSL rejected the tag");
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// Key and nonce are set up before the loop here and in the OpenSSL counterpart, so both time the
// bulk encryption alone. The key length is given in bits: 256 for 32 bytes.
void ours_chacha20(benchmark::State& state) {
    Bytes key = pattern(32), nonce(8, 0), in = pattern(kAeadBlock), out(kAeadBlock);
    vell_chacha_ctx ctx;
    vell_chacha_keysetup(&ctx, key.data(), 256);
    vell_chacha_ivsetup(&ctx, nonce.data(), nullptr);
    for (auto _ : state)
        vell_chacha_encrypt_bytes(&ctx, in.data(), out.data(), uint32_t(in.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * kAeadBlock));
}

void openssl_chacha20(benchmark::State& state) {
    // OpenSSL's ChaCha20 takes a 16-byte IV that holds the block counter as well as the nonce,
    // while ours takes an 8-byte nonce. A stream cipher has no padding, so the loop needs no final
    // call.
    Bytes key = pattern(32), iv(16, 0), in = pattern(kAeadBlock), out(kAeadBlock);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data());
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations() * kAeadBlock));
}

void ours_poly1305(benchmark::State& state) {
    Bytes key = pattern(32), in = pattern(kAeadBlock), tag(16);
    for (auto _ : state) vell_poly1305_auth(tag.data(), in.data(), in.size(), key.data());
    state.SetBytesProcessed(int64_t(state.iterations() * kAeadBlock));
}

void openssl_poly1305(benchmark::State& state) {
    Bytes key = pattern(32), in = pattern(kAeadBlock), tag(16);
    // The algorithm lookup and the context stay outside the loop. The init inside it is needed
    // because each tag starts afresh with the key, which our one-shot call also takes each time.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    for (auto _ : state) {
        size_t len = 0;
        EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
        EVP_MAC_update(ctx, in.data(), in.size());
        EVP_MAC_final(ctx, tag.data(), &len, tag.size());
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(int64_t(state.iterations() * kAeadBlock));
}

void ours_sha256(benchmark::State& state) {
    Bytes in = pattern(kHashInput), digest(32);
    for (auto _ : state) vell_sha256_hash(digest.data(), in.data(), in.size());
    state.SetBytesProcessed(int64_t(state.iterations() * kHashInput));
}

// Shared by SHA-256 and BLAKE2s-256, which both give 32 bytes; a longer digest would not fit the
// buffer. EVP_Digest sets up a context in each call, a cost that is small beside hashing 1 MiB.
void openssl_digest(benchmark::State& state, const EVP_MD* md) {
    Bytes in = pattern(kHashInput), digest(32);
    unsigned len = 32;
    for (auto _ : state) EVP_Digest(in.data(), in.size(), digest.data(), &len, md, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations() * kHashInput));
}
void openssl_sha256(benchmark::State& state) {
    openssl_digest(state, EVP_sha256());
}

// SHA-1 at the size of a DHT token input (an IPv6 address, a port and a 32-byte secret) and
// at 1 MiB.
constexpr size_t kTokenInput = 52;

// With 52 bytes, the padding byte and the 8-byte length make 61, which fits one 64-byte SHA-1
// block. That size therefore shows the cost per call, while 1 MiB shows bulk speed.
void ours_sha1(benchmark::State& state, size_t size) {
    Bytes in = pattern(size);
    for (auto _ : state) benchmark::DoNotOptimize(libvell::SHA1::hash_raw(in.data(), in.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
// One context reused, so OpenSSL's per-call algorithm lookup does not count against it.
void openssl_sha1(benchmark::State& state, size_t size) {
    Bytes in = pattern(size), digest(20);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    for (auto _ : state) {
        unsigned len = 20;
        // Starts a new digest in the reused context; without it the next update would follow a
        // context that is already finished.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, digest.data(), &len);
    }
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
// The size is fixed in a wrapper, not passed with Arg, so the reported name is the plain function
// name. The reporter pairs it with the openssl_ name that has the same ending.
void ours_sha1_52B(benchmark::State& state) {
    ours_sha1(state, kTokenInput);
}
void openssl_sha1_52B(benchmark::State& state) {
    openssl_sha1(state, kTokenInput);
}
void ours_sha1_1MiB(benchmark::State& state) {
    ours_sha1(state, kHashInput);
}
void openssl_sha1_1MiB(benchmark::State& state) {
    openssl_sha1(state, kHashInput);
}
void openssl_blake2s(benchmark::State& state) {
    openssl_digest(state, EVP_blake2s256());
}

void ours_blake2s(benchmark::State& state) {
    Bytes in = pattern(kHashInput), digest(32);
    for (auto _ : state) {
        vell_blake2s_ctx ctx;
        vell_blake2s_reset(&ctx);
        vell_blake2s_update(&ctx, in.data(), in.size());
        vell_blake2s_finish(&ctx, digest.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kHashInput));
}

void ours_x25519(benchmark::State& state) {
    Bytes scalar = pattern(32), point(32, 0), out(32);
    // 9 is the standard base point of Curve25519, stored in little-endian order.
    point[0] = 9;
    for (auto _ : state) {
        vell_curve25519_donna(out.data(), scalar.data(), point.data());
        // Each result is the next input point, so an iteration cannot start before the previous
        // one is done, and no result goes unused.
        point = out;
    }
    // kIsRate divides the iteration count by the measured time. This counter is for the table; the
    // final ratios come from the time per iteration.
    state.counters["ops/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void openssl_x25519(benchmark::State& state) {
    Bytes scalar = pattern(32), peer(32), out(32);
    Bytes other = pattern(32);
    other[0] ^= 1;
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
    EVP_PKEY* other_key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, other.data(), 32);
    size_t len = 32;
    // The derivation needs a peer's public key, which is computed here from a second private key.
    // Key objects, context and peer are all prepared before the loop, so only the derivation is
    // timed.
    EVP_PKEY_get_raw_public_key(other_key, peer.data(), &len);
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, pub);
    for (auto _ : state) {
        // len is the buffer size on the way in and the number of bytes written on the way out, so
        // it is set again before each call.
        len = 32;
        EVP_PKEY_derive(ctx, out.data(), &len);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(other_key);
    EVP_PKEY_free(priv);
    state.counters["ops/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Collects the run and prints ours / OpenSSL for every pair at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The full name includes the argument, as in ours_chachapoly_seal/65536, so each size is
        // stored apart. When a benchmark is repeated, a later run with the same name replaces the
        // earlier one.
        for (const Run& run : runs)
            seconds_per_iteration_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    // The library calls this once after the last benchmark, when both halves of each pair have
    // been stored.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nours / OpenSSL (higher is better; goals: sha256 >= 0.8, sha1 >= 0.5, chachapoly >= "
            "0.4, x25519 >= 0.5)\n");
        for (const auto& [name, ours] : seconds_per_iteration_) {
            if (name.rfind("ours_", 0) != 0) continue;
            // Dropping the five characters of ours_ and putting openssl_ in front gives the
            // partner: ours_sha256 looks up openssl_sha256. A pair with one side filtered out
            // prints nothing.
            auto it = seconds_per_iteration_.find("openssl_" + name.substr(5));
            if (it != seconds_per_iteration_.end() && ours > 0)
                std::printf("  %-22s %.2f\n", name.substr(5).c_str(), it->second / ours);
        }
    }

  private:
    // CPU time per iteration in the run's time unit, nanoseconds by default. Both sides use the
    // same unit, so it cancels in the ratio. As it is OpenSSL's time over ours, 1 ms against our 2
    // ms prints 0.50.
    std::map<std::string, double> seconds_per_iteration_;
};

}  // namespace

// 64 KiB, and the largest Noise message's payload, which leaves a tail of 495 bytes.
BENCHMARK(ours_chachapoly_seal)->Arg(kAeadBlock)->Arg(kNoisePayload);
// Both sides of a pair need the same arguments, since these are part of the name the reporter
// matches.
BENCHMARK(openssl_chachapoly_seal)->Arg(kAeadBlock)->Arg(kNoisePayload);
BENCHMARK(ours_chachapoly_open)->Arg(kAeadBlock)->Arg(kNoisePayload);
BENCHMARK(openssl_chachapoly_open)->Arg(kAeadBlock)->Arg(kNoisePayload);
BENCHMARK(ours_chacha20);
BENCHMARK(openssl_chacha20);
BENCHMARK(ours_poly1305);
BENCHMARK(openssl_poly1305);
BENCHMARK(ours_sha256);
BENCHMARK(openssl_sha256);
BENCHMARK(ours_sha1_52B);
BENCHMARK(openssl_sha1_52B);
BENCHMARK(ours_sha1_1MiB);
BENCHMARK(openssl_sha1_1MiB);
BENCHMARK(ours_blake2s);
BENCHMARK(openssl_blake2s);
BENCHMARK(ours_x25519);
BENCHMARK(openssl_x25519);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // VELL_BENCH_PATHS=portable or =avx2 measures a narrower path than the processor offers.
    auto f = libvell::crypto::detected_cpu_features();
    // Unset, the detected features stay as they are. portable clears them all, while avx2 clears
    // just avx512vl and leaves sha_ni as detected; another value changes nothing. This has to
    // happen before the benchmarks run.
    if (const char* paths = std::getenv("VELL_BENCH_PATHS")) {
        if (std::string(paths) == "portable")
            f = {};
        else if (std::string(paths) == "avx2")
            f.avx512vl = false;
        libvell::crypto::restrict_cpu_features_for_test(f);
    }
    // Printed after the restriction, so the line shows the feature set chosen for this run, not
    // necessarily all that the processor has.
    std::printf("fast paths: avx2=%d avx512vl=%d sha_ni=%d\n", f.avx2, f.avx512vl, f.sha_ni);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
