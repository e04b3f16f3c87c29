#pragma once

// Placing received files without trusting the sender's relative paths. Every component below the
// destination root is created or opened relative to its parent's descriptor with O_NOFOLLOW, so a
// symbolic link planted anywhere in the tree can never redirect a write; the final step is a
// rename within one folder, so an existing file is replaced atomically and never deleted first.
// Stateless: any thread.

#include <cstdint>
#include <memory>
#include <string>

namespace libvell {

// False for a NUL, a control character (below 0x20, and 0x7f) or a backslash anywhere.
bool is_plain_peer_path(const std::string& path);

// What placing a file came to: placed, a copy begun (across file systems), or nothing changed.
enum class Placed { done, copying, failed };
class PlacingCopy;

// The folder the last file of a transfer went to, kept open: the files after it in the same
// folder are placed with one rename, without opening the way to it again. Should the folder be
// gone meanwhile, the next file takes the whole way again (creating what is missing).
class PlacedFolder {
  public:
    PlacedFolder() = default;
    PlacedFolder(const PlacedFolder&) = delete;
    PlacedFolder& operator=(const PlacedFolder&) = delete;
    ~PlacedFolder() { forget(); }

  private:
    friend Placed place_file(const std::string&, const std::string&, const std::string&,
                             PlacedFolder*, PlacingCopy*);
    void forget();

    std::string base_;    // the folder the way starts from
    std::string inside_;  // the relative folder beneath it ("" for the base itself)
    int fd_ = -1;
};

// A staging file being copied into its destination folder on another file system, a piece at a
// time, so that no one call waits for a whole file's bytes as well as their flush. The copy goes
// into a fresh temporary file beside the destination; once every byte is there, a call of its own
// syncs it, renames it into place and removes the staging file. Given up (or destroyed)
// before then, the temporary file is removed and the staging file left to its owner. One thread
// at a time; calls may come from different threads one after another.
class PlacingCopy {
  public:
    enum class Step { more, done, failed };
    // Bytes at most one call of advance() reads and writes in one go.
    static constexpr size_t kPieceBytes = 1 << 20;

    PlacingCopy() = default;
    PlacingCopy(const PlacingCopy&) = delete;
    PlacingCopy& operator=(const PlacingCopy&) = delete;
    ~PlacingCopy() { abandon(); }

    // Between the place_file() that began it and the advance() that ends it.
    bool active() const { return dir_ >= 0; }
    // Copies up to `budget` bytes, taking what it copied from `budget`; once the bytes are all
    // there, the next call (with a budget left) syncs the copy and places it (done). A call that
    // syncs, or that finds the last bytes copied, sets `budget` to 0: the flush of a whole file
    // is a step of its own. failed: nothing at the destination has changed, the staging file is
    // left.
    Step advance(uint64_t& budget);
    // Removes the unfinished copy; the staging file stays.
    void abandon();

  private:
    friend Placed place_file(const std::string&, const std::string&, const std::string&,
                             PlacedFolder*, PlacingCopy*);
    bool begin(const std::string& temp, int dir, const std::string& leaf);
    void close_all();

    enum class Phase { copying, syncing } phase_ = Phase::copying;
    int in_ = -1;
    int out_ = -1;
    int dir_ = -1;  // the destination folder, its own descriptor
    std::string temp_;
    std::string name_;  // of the temporary file in dir_
    std::string leaf_;
    std::unique_ptr<uint8_t[]> buffer_;
};

// Moves `temp` (a file of the local staging folder) to `root`/`relative`, creating missing folders
// beneath `root` (`root` itself is the caller's and may be created with its parents). An empty
// `relative` places at `root` itself. When the rename crosses file systems the bytes are copied
// into a fresh temporary file in the destination folder, synced, and renamed into place; the
// staging file is then removed. Here that copy is only begun in `copy` (copying), and the caller
// carries it on with copy->advance(); the overload below does it before it returns. failed when
// anything fails; nothing at the destination has changed then, and `temp` is left for the caller
// to remove. With `folder`, the destination folder is taken from it when it is the same as the
// last one, and kept in it.
Placed place_file(const std::string& temp, const std::string& root, const std::string& relative,
                  PlacedFolder* folder, PlacingCopy* copy);
// The whole placing, the copy included: true when placed.
bool place_file(const std::string& temp, const std::string& root, const std::string& relative,
                PlacedFolder* folder = nullptr);

// Opens the staging file of one received file, created empty (any leftover content is dropped).
// -1 on failure.
int open_temp_file(const std::string& temp);

}  // namespace libvell
