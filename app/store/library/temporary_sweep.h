#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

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
// In `recordingsFolder` (one of `folders`), on a file system that takes no user extended
// attributes (ramfs, some network and FUSE file systems), a seal's temporary
// (".<name>.bcrecording.<16 digits>.tmp"), which nothing could mark, goes on the other terms.
// Returns how many went.
//
// Blocking (it lists, opens and removes), for a worker.
size_t sweepTemporaries(const std::vector<std::filesystem::path>& folders,
                        std::chrono::system_clock::time_point startedAt,
                        const std::filesystem::path& recordingsFolder = {});

// Which file an export's temporary was when it was made.
struct TemporaryId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const TemporaryId&) const = default;
};

// Whether an open file carries our mark, lacks it, or sits where no user attribute is taken.
enum class TemporaryMark { marked, unmarked, notTaken };
TemporaryMark temporaryMark(int fd);

// Removes the temporary at `path`, which our own record names, only when it is provably the one
// the record speaks of: named as our temporaries are, the same file (`id`) as when it was made,
// marked as ours where its file system takes the mark, a regular file last written before
// `startedAt`, whose lock no writer holds. Whether it went. Blocking, for a worker.
bool removeKnownTemporary(const std::filesystem::path& path, const TemporaryId& id,
                          std::chrono::system_clock::time_point startedAt);

// When this process was loaded, before anything of it could write.
std::chrono::system_clock::time_point processStartTime();

}  // namespace bv
