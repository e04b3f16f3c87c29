/*
 * Reports which instruction-set extensions the fast paths may use. The hardware is probed once
 * through CPUID and the result is kept; each query then ANDs it with three atomic flags, so an
 * override can hide a feature but cannot invent one. On targets other than x86-64 every feature
 * stays false.
 */
#include "p2p/crypto/cpu_features.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace libvell::crypto {
namespace {

CpuFeatures detect() {
    CpuFeatures f;
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        bool os_saves_ymm = false, os_saves_zmm = false;
        unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
        // XGETBV faults unless the OS has enabled it, so the OSXSAVE bit is tested first.
        if (__get_cpuid(1, &a1, &b1, &c1, &d1) && (c1 & (1u << 27)) != 0) {  // OSXSAVE
            unsigned lo = 0, hi = 0;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            // The CPU bit alone is not enough: the OS must also save the wide registers across
            // context switches, or their contents would be lost.
            os_saves_ymm = (lo & 6u) == 6u;
            os_saves_zmm = (lo & 0xE6u) == 0xE6u;
        }
        f.avx2 = os_saves_ymm && (b & (1u << 5)) != 0;
        // If leaf 1 is unavailable c1 stays 0, so this is false.
        bool ssse3_sse41 = (c1 & (1u << 9)) != 0 && (c1 & (1u << 19)) != 0;
        f.sha_ni = ssse3_sse41 && (b & (1u << 29)) != 0;
        f.avx512vl = f.avx2 && os_saves_zmm && (b & (1u << 16)) != 0 && (b & (1u << 31)) != 0;
    }
#endif
    return f;
}

std::atomic<bool> g_allow_avx2{true};
std::atomic<bool> g_allow_sha_ni{true};
std::atomic<bool> g_allow_avx512vl{true};

}  // namespace

CpuFeatures detected_cpu_features() {
    static const CpuFeatures features = detect();
    return features;
}

CpuFeatures cpu_features() {
    CpuFeatures f = detected_cpu_features();
    f.avx2 = f.avx2 && g_allow_avx2.load(std::memory_order_relaxed);
    f.sha_ni = f.sha_ni && g_allow_sha_ni.load(std::memory_order_relaxed);
    f.avx512vl = f.avx512vl && g_allow_avx512vl.load(std::memory_order_relaxed);
    return f;
}

// The three flags are stored separately, so a concurrent reader can see a mix of old and new
// settings.
void restrict_cpu_features_for_test(CpuFeatures allowed) {
    g_allow_avx2.store(allowed.avx2, std::memory_order_relaxed);
    g_allow_sha_ni.store(allowed.sha_ni, std::memory_order_relaxed);
    g_allow_avx512vl.store(allowed.avx512vl, std::memory_order_relaxed);
}

}  // namespace libvell::crypto
