#pragma once

// Placing received files without trusting the sender's relative paths. Every component below the
// destination root is created or opened relative to its parent's descriptor with O_NOFOLLOW, so a
// symbolic link planted anywhere in the tree can never redirect a write; the final step is a
// rename within one folder, so an existing file is replaced atomically and never deleted first.
// Stateless: any thread.

#include <cstdint>
#include <string>

namespace libvell {

// False for a NUL, a control character (below 0x20, and 0x7f) or a backslash anywhere.
bool is_plain_peer_path(const std::string& path);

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
    friend bool place_file(const std::string&, const std::string&, const std::string&,
                           PlacedFolder*);
    void forget();

    std::string base_;    // the folder the way starts from
    std::string inside_;  // the relative folder beneath it ("" for the base itself)
    int fd_ = -1;
};

// Moves `temp` (a file of the local staging folder) to `root`/`relative`, creating missing folders
// beneath `root` (`root` itself is the caller's and may be created with its parents). An empty
// `relative` places at `root` itself. When the rename crosses file systems the bytes are copied
// into a fresh temporary file in the destination folder, synced, and renamed into place; the
// staging file is then removed. False when anything fails; nothing at the destination has changed
// then, and `temp` is left for the caller to remove. With `folder`, the destination folder is
// taken from it when it is the same as the last one, and kept in it.
bool place_file(const std::string& temp, const std::string& root, const std::string& relative,
                PlacedFolder* folder = nullptr);

// Opens the staging file of one received file, created empty (any leftover content is dropped).
// -1 on failure.
int open_temp_file(const std::string& temp);

}  // namespace libvell
