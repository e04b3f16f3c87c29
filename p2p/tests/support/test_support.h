#pragma once

// libvell's own test helpers, beside the shared ones of test_support/.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_support/files.h"
#include "test_support/network.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace libvell::testing {

// Bytes the kernel holds in the receive queue of the local UDP port (IPv4, from /proc/net/udp);
// -1 when no such socket is listed.
long udp_queued_bytes(uint16_t port);

// What one datagram of `size` bytes costs in a UDP receive queue on loopback (measured on a
// probe socket); -1 when it cannot be measured. Lets a test wait until every datagram it sent
// has landed: loopback hands them over in the kernel's own time.
long udp_queue_cost(size_t size);

// Benchmarks: true for the full run (VELL_BENCH_FULL=1), false for the short smoke run.
bool bench_full_mode();

// The p-quantile of the samples (p in [0, 1]); 0 when there are none.
double percentile(std::vector<double> samples, double p);

}  // namespace libvell::testing
