#pragma once

namespace libvell::crypto {

// Instruction-set extensions the fast paths may use, detected once from CPUID. Tests can turn
// a path off to run every implementation on the same vectors; the choice is read with relaxed
// atomics, so turning it off between calls is safe.
struct CpuFeatures {
    bool avx2 = false;
    bool sha_ni = false;
    bool avx512vl = false;  // AVX-512F and VL, with the OS saving the 512-bit state
};

CpuFeatures cpu_features();

// What the hardware offers, ignoring any override.
CpuFeatures detected_cpu_features();

// Limits the fast paths to those set in `allowed` (and present); pass detected_cpu_features()
// to restore.
void restrict_cpu_features_for_test(CpuFeatures allowed);

}  // namespace libvell::crypto
