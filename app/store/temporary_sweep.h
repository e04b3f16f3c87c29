#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bv {

// Whether `name` is one of the temporaries our writers make beside the file they write:
// "." + that file's name + "." + a random part + ".tmp", the random part as they draw it
// (16 lower-case hexadecimal digits for a durable save, an upper-case UUID for a sealed
// recording).
bool isOwnTemporaryName(const std::string& name);

// Removes, from each of `folders` (not below them), the regular files named as our temporaries
// that were last written before `startedAt`: what a write cut short by a quit past its deadline,
// a kill or a power loss left. A write of this run, a seal under way among them, is newer and
// stays; so does everything else in the folders. Returns how many went.
//
// Blocking (it lists and removes), for a worker.
size_t sweepTemporaries(const std::vector<std::filesystem::path>& folders,
                        std::chrono::system_clock::time_point startedAt);

// When this process was loaded, before anything of it could write.
std::chrono::system_clock::time_point processStartTime();

}  // namespace bv
