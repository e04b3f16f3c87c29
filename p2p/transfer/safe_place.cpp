#include "p2p/transfer/safe_place.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <vector>

#include "p2p/base/file_helpers.h"

namespace libvell {

bool is_plain_peer_path(const std::string& path) {
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    return true;
}

int open_temp_file(const std::string& temp) {
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

namespace {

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
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies `temp` into a new file of `dir` and renames it to `leaf` there.
bool copy_into(const std::string& temp, int dir, const std::string& leaf) {
    static std::atomic<uint64_t> counter{0};
    Fd in(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd < 0) return false;
    char name[96];
    std::snprintf(name, sizeof name, ".vell-%ld-%llu.part", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    Fd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.fd < 0) return false;
    std::vector<uint8_t> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t r = ::read(in.fd, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        if (!write_all(out.fd, buffer.data(), static_cast<size_t>(r))) {
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out.fd) != 0) ok = false;
    if (::close(out.fd) != 0) ok = false;
    out.fd = -1;
    if (ok && ::renameat(dir, name, dir, leaf.c_str()) != 0) ok = false;
    if (!ok) ::unlinkat(dir, name, 0);
    return ok;
}

// Renames `temp` to `leaf` in `dir`; across file systems, copies it there instead.
bool rename_into(const std::string& temp, int dir, const std::string& leaf) {
    // A folder at `leaf` is never replaced: renaming a file over one fails (EISDIR), and so does
    // the copy's own rename. Renaming over a symbolic link replaces the link itself.
    if (::renameat(AT_FDCWD, temp.c_str(), dir, leaf.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    if (!copy_into(temp, dir, leaf)) return false;
    ::unlink(temp.c_str());
    return true;
}

}  // namespace

void PlacedFolder::forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    base_.clear();
    inside_.clear();
}

bool place_file(const std::string& temp, const std::string& root, const std::string& relative,
                PlacedFolder* folder) {
    std::string parent;
    const std::string* base = &root;
    // Kept per thread: placing a file allocates nothing once names fit their strings.
    thread_local std::vector<std::string> parts;
    parts.clear();
    if (relative.empty()) {
        // The whole destination is the caller's own path: its parent is trusted.
        parent = get_parent_directory(root);
        if (parent.empty()) parent = ".";
        base = &parent;
        std::string leaf = get_filename_from_path(root);
        if (leaf.empty() || leaf == "." || leaf == "..") return false;
        parts.push_back(std::move(leaf));
    } else if (!split(relative, parts)) {
        return false;
    }
    const std::string& leaf = parts.back();
    const size_t slash = relative.rfind('/');
    const std::string_view inside(relative.data(), slash == std::string::npos ? 0 : slash);
    if (folder != nullptr && folder->fd_ >= 0) {
        if (folder->base_ == *base && folder->inside_ == inside &&
            rename_into(temp, folder->fd_, leaf))
            return true;
        folder->forget();
    }
    create_directories(*base);
    Fd dir(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return false;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return false;
        int next =
            ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        ::close(dir.fd);
        dir.fd = next;
    }
    if (!rename_into(temp, dir.fd, leaf)) return false;
    if (folder != nullptr) {
        folder->base_ = *base;
        folder->inside_ = inside;
        folder->fd_ = dir.fd;
        dir.fd = -1;
    }
    return true;
}

}  // namespace libvell
