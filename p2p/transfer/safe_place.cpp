/*
 * Puts a finished staging file in its final place beneath a destination root. place_file() checks
 * the relative path, then either reuses the descriptor kept in a PlacedFolder or walks down from
 * the root one folder at a time, and renames the file into the last folder. Only when that rename
 * crosses file systems does PlacingCopy take over: begin() opens both ends, repeated advance()
 * calls copy, sync and rename, and abandon() undoes whatever is unfinished. The shorter
 * place_file() drives that copy to its end itself.
 */
#include "p2p/transfer/safe_place.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string_view>
#include <vector>

#include "p2p/base/file_helpers.h"

namespace libvell {

bool is_plain_peer_path(const std::string& path) {
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they
    // would fall below 0x20. Slashes and ".." are not judged here but in split().
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    return true;
}

int open_temp_file(const std::string& temp) {
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

namespace {

// Closes its descriptor on every way out of place_file(). Copying is deleted because two owners
// would close the same number twice; setting fd to -1 gives the descriptor away.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool split(const std::string& rel, std::vector<std::string>& parts) {
    size_t start = 0;
    // With <= a trailing slash is still seen: "a/" leaves start at 2, equal to the size, so one
    // more round finds an empty part and refuses it. A leading or doubled slash and an empty path
    // fail the same way, while "a/b" ends with start at 4.
    while (start <= rel.size()) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        std::string part = rel.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(std::move(part));
        start = slash + 1;
    }
    return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, since retrying it could loop without end.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Renames `temp` to `leaf` in `dir`: done, failed, or copying when the rename crosses file
// systems (nothing done yet).
Placed rename_into(const std::string& temp, int dir, const std::string& leaf) {
    // A folder at `leaf` is never replaced: renaming a file over one fails (EISDIR), and so does
    // the copy's own rename. Renaming over a symbolic link replaces the link itself.
    if (::renameat(AT_FDCWD, temp.c_str(), dir, leaf.c_str()) == 0) return Placed::done;
    return errno == EXDEV ? Placed::copying : Placed::failed;
}

}  // namespace

void PlacedFolder::forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    base_.clear();
    inside_.clear();
}

Placed place_file(const std::string& temp, const std::string& root, const std::string& relative,
                  PlacedFolder* folder, PlacingCopy* copy) {
    std::string parent;
    const std::string* base = &root;
    // Kept per thread: placing a file allocates nothing once names fit their strings.
    thread_local std::vector<std::string> parts;
    // split() only appends, so the names left by this thread's previous call must go first.
    parts.clear();
    if (relative.empty()) {
        // The whole destination is the caller's own path: its parent is trusted.
        parent = get_parent_directory(root);
        if (parent.empty()) parent = ".";
        base = &parent;
        std::string leaf = get_filename_from_path(root);
        if (leaf.empty() || leaf == "." || leaf == "..") return Placed::failed;
        parts.push_back(std::move(leaf));
    } else if (!split(relative, parts)) {
        return Placed::failed;
    }
    const std::string& leaf = parts.back();
    const size_t slash = relative.rfind('/');
    // The folder part of the path, which together with the base identifies the kept folder:
    // "a/b/c.txt" gives "a/b", and "c.txt" gives "".
    const std::string_view inside(relative.data(), slash == std::string::npos ? 0 : slash);
    // Across file systems, the copy is begun in the folder's own descriptor.
    auto place_in = [&](int dir) {
        const Placed placed = rename_into(temp, dir, leaf);
        if (placed != Placed::copying) return placed;
        return copy->begin(temp, dir, leaf) ? Placed::copying : Placed::failed;
    };
    if (folder != nullptr && folder->fd_ >= 0) {
        if (folder->base_ == *base && folder->inside_ == inside) {
            const Placed placed = place_in(folder->fd_);
            // A failure here may only mean that the kept folder was removed, so it is not final:
            // the folder is forgotten and the whole way is walked once more.
            if (placed != Placed::failed) return placed;
        }
        folder->forget();
    }
    create_directories(*base);
    // The base may itself be reached through a symbolic link, as it is the caller's choice;
    // O_NOFOLLOW starts with the folders beneath it.
    Fd dir(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return Placed::failed;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // EEXIST does not say what exists. The openat() that follows settles it, refusing anything
        // but a real folder.
        if (::mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return Placed::failed;
        int next =
            ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return Placed::failed;
        ::close(dir.fd);
        // The parent is closed only after the child was opened relative to it; from here on dir
        // owns the child.
        dir.fd = next;
    }
    const Placed placed = place_in(dir.fd);
    if (placed == Placed::failed) return placed;
    // The folder is kept even while a copy is under way, because begin() duplicated the
    // descriptor. folder->fd_ is -1 at this point, so nothing open is overwritten.
    if (folder != nullptr) {
        folder->base_ = *base;
        folder->inside_ = inside;
        folder->fd_ = dir.fd;
        dir.fd = -1;
    }
    return placed;
}

bool place_file(const std::string& temp, const std::string& root, const std::string& relative,
                PlacedFolder* folder) {
    PlacingCopy copy;
    Placed placed = place_file(temp, root, relative, folder, &copy);
    for (;;) {
        if (placed != Placed::copying) return placed == Placed::done;
        // The budget is renewed each round because advance() zeroes it at the end of the data, and
        // the sync needs a budget above 0.
        uint64_t budget = UINT64_MAX;
        const PlacingCopy::Step step = copy.advance(budget);
        if (step != PlacingCopy::Step::more)
            placed = step == PlacingCopy::Step::done ? Placed::done : Placed::failed;
    }
}

bool PlacingCopy::begin(const std::string& temp, int dir, const std::string& leaf) {
    static std::atomic<uint64_t> counter{0};
    abandon();
    in_ = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in_ < 0) return false;
    // A duplicate lets the copy outlive the caller's descriptor, which may be closed as soon as
    // place_file() returns.
    dir_ = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (dir_ < 0) {
        close_all();
        return false;
    }
    char name[96];
    // Process id and counter keep concurrent copies apart, and O_EXCL below refuses a name that is
    // already taken instead of writing into that file.
    std::snprintf(name, sizeof name, ".vell-%ld-%llu.part", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    out_ = ::openat(dir_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out_ < 0) {
        close_all();
        return false;
    }
    // Set only once the file exists, so abandon() cannot unlink something this copy did not
    // create.
    name_ = name;
    temp_ = temp;
    leaf_ = leaf;
    phase_ = Phase::copying;
    return true;
}

PlacingCopy::Step PlacingCopy::advance(uint64_t& budget) {
    if (!active()) return Step::failed;
    switch (phase_) {
        case Phase::copying: {
            if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(kPieceBytes);
            while (budget > 0) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(budget, kPieceBytes));
                const ssize_t r = ::read(in_, buffer_.get(), want);
                if (r < 0 && errno == EINTR) continue;
                // Leaving the loop on an error keeps the budget above 0, which is how the check
                // after the loop tells a failure from a spent budget.
                if (r < 0) break;
                if (r == 0) {
                    phase_ = Phase::syncing;
                    budget = 0;
                    return Step::more;
                }
                if (!write_all(out_, buffer_.get(), static_cast<size_t>(r))) break;
                budget -= std::min<uint64_t>(budget, static_cast<uint64_t>(r));
            }
            if (budget == 0) return Step::more;
            break;
        }
        case Phase::syncing: {
            // Never with a spent budget: a flush does not follow a slice's worth of writes.
            if (budget == 0) return Step::more;
            budget = 0;
            const bool synced = ::fsync(out_) == 0;
            // close() is checked as well, since it can report a late write error. out_ is reset at
            // once so that abandon() does not close the number again.
            const bool closed = ::close(out_) == 0;
            out_ = -1;
            if (!synced || !closed) break;
            // The rename follows the sync, so the final name never refers to data that has not
            // been flushed.
            if (::renameat(dir_, name_.c_str(), dir_, leaf_.c_str()) != 0) break;
            name_.clear();  // placed: nothing of it to remove
            ::unlink(temp_.c_str());
            close_all();
            return Step::done;
        }
    }
    abandon();
    return Step::failed;
}

void PlacingCopy::abandon() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    // Must come before close_all(), which closes the folder descriptor the unlink needs. After a
    // successful placing name_ is empty and nothing is removed.
    if (dir_ >= 0 && !name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
    close_all();
}

void PlacingCopy::close_all() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (dir_ >= 0) ::close(dir_);
    // Resetting all three makes a second call harmless and turns active() false.
    in_ = out_ = dir_ = -1;
    buffer_.reset();
}

}  // namespace libvell
