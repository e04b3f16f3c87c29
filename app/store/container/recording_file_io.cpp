#include "app/store/container/recording_file_io.h"

#include "p2p/base/regular_file.h"
#include "platform/base/system_error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bv {
namespace {

using platform::lastError;

// A whole recording read into new memory first-touches one 4 KiB page at a time: some 7,000
// page faults for an hour of audio, which cost more than reading and decrypting it. Asked for
// huge pages before it is touched, the same buffer takes a fault every 2 MiB.
void prepareLargeBuffer(std::vector<uint8_t>& out, size_t count) {
    constexpr size_t kHugePage = size_t{2} << 20;
    if (count < 2 * kHugePage || out.capacity() >= count) return;
    out.reserve(count);
    const auto begin = reinterpret_cast<uintptr_t>(out.data());
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + count) & ~(kHugePage - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Reads until `count` bytes or the end of the file; `offset` < 0 reads at the current position.
std::error_code readFully(int fd, int64_t offset, size_t count, std::vector<uint8_t>& out) {
    prepareLargeBuffer(out, count);
    out.resize(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = offset < 0 ? ::read(fd, out.data() + done, count - done)
                               : ::pread(fd, out.data() + done, count - done,
                                         static_cast<off_t>(offset + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return {};
}

}  // namespace

std::error_code readWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out,
                              uint64_t maxBytes) {
    const auto tooLarge = std::make_error_code(std::errc::file_too_large);
    FileReader reader;
    if (auto ec = reader.open(path)) return ec;
    out.clear();
    // One buffer of the file's size: every fresh page of a 30 MB recording costs a fault.
    uint64_t expected = reader.size();
    if (expected > maxBytes) return tooLarge;
    if (expected > 0) {
        if (auto ec = reader.read(static_cast<size_t>(expected), out)) return ec;
        if (out.size() < expected) return {};  // shrank meanwhile: what is there is the file
    }
    std::vector<uint8_t> chunk;
    for (;;) {  // grown meanwhile, or a file whose size the file system does not report
        if (auto ec = reader.read(1 << 20, chunk)) return ec;
        if (chunk.empty()) return {};
        if (chunk.size() > maxBytes - out.size()) {
            out.clear();
            return tooLarge;
        }
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
}

std::error_code writeNewFileDurably(const std::filesystem::path& path,
                                    std::span<const uint8_t> bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return lastError();
    std::error_code ec;
    for (size_t done = 0; done < bytes.size() && !ec;) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            ec = lastError();
        else
            done += static_cast<size_t>(n);
    }
    if (!ec && ::fsync(fd) != 0) ec = lastError();
    if (::close(fd) != 0 && !ec) ec = lastError();
    if (ec) ::unlink(path.c_str());
    return ec;
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Opened without waiting: a FIFO, a device or a stalled special file named like a recording
// would otherwise hold the caller in open() or read() for good. Only a regular file is kept.
std::error_code FileReader::open(const std::filesystem::path& path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = libvell::open_regular_file(path.c_str());
    return fd_ < 0 ? lastError() : std::error_code{};
}

uint64_t FileReader::size() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)
               ? static_cast<uint64_t>(st.st_size)
               : 0;
}

std::error_code FileReader::read(size_t count, std::vector<uint8_t>& out) {
    return readFully(fd_, -1, count, out);
}

std::error_code FileReader::readAt(uint64_t offset, size_t count, std::vector<uint8_t>& out) {
    return readFully(fd_, static_cast<int64_t>(offset), count, out);
}

}  // namespace bv
