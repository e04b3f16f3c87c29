#pragma once

// libvell's own test helpers, beside the shared ones of test_support/.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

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

// The libvell.so built beside this test's program, for programs it starts that load it (empty
// when there is none).
std::string shared_library_beside_test();

// A field of /proc/<pid>/status ("VmRSS", "VmHWM"), in bytes (the kernel gives kB); 0 if absent.
size_t process_status_bytes(pid_t pid, const std::string& field);

// The descriptors this process holds open (the entries of /proc/self/fd).
size_t open_descriptors();

// Starts the process's peak memory (VmHWM) over from its present size.
void reset_peak_memory(pid_t pid);

}  // namespace libvell::testing
