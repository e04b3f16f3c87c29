#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bv {

// Whether `name` is shaped as the temporaries our writers make beside the file they write:
// "." + that file's name (cut to fit the name limit) + "." + a random part + ".tmp", the random
// part as they draw it (16 lower-case hexadecimal digits; an upper-case UUID in the seals of
// earlier versions). The shape alone does not make a file ours: see sweepTemporaries().
bool isOwnTemporaryName(const std::string& name);

// Removes, from each of `folders` (not below them), what writes cut short by a quit past its
// deadline, a kill or a power loss left: the regular files named as our temporaries that carry
// our mark (platform::OwnTemporary), were last written before `startedAt`, and whose lock no
// writer holds. A seal of an earlier version, which marked nothing, counts as ours when it begins
// as a container does. A write under way, of this run or of another run on the same folders,
// holds its lock and stays; so does a look-alike another program made, and everything else.
// Returns how many went.
//
// Blocking (it lists, opens and removes), for a worker.
size_t sweepTemporaries(const std::vector<std::filesystem::path>& folders,
                        std::chrono::system_clock::time_point startedAt);

// Removes the temporary at `path`, which our own record names (the record is what marks it ours),
// on the terms above but for the mark: named as our temporaries are, a regular file last written
// before `startedAt`, whose lock no writer holds. Whether it went. Blocking, for a worker.
bool removeKnownTemporary(const std::filesystem::path& path,
                          std::chrono::system_clock::time_point startedAt);

// When this process was loaded, before anything of it could write.
std::chrono::system_clock::time_point processStartTime();

}  // namespace bv
