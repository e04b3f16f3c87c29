/*
 * Wraps POSIX calls and C streams in functions that report trouble through their return value,
 * with an ERROR log line at most steps that open, read or write a file. Small private helpers
 * carry the shared rules: stat-based type checks, a seek that refuses offsets it cannot represent,
 * and one finishing step that flushes, optionally syncs, and closes. Whole-file and chunk
 * functions open, use and close a stream within one call, while FileStream keeps a stream open
 * between calls. Writers that may meet existing data open for update first and create only when no
 * regular file is there, so existing bytes survive.
 */
#include "p2p/base/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "p2p/base/logger.h"
#include "p2p/base/regular_file.h"

namespace libvell {

namespace {

constexpr const char* kModule = "FS";
// Size of the buffer copy_file keeps on its stack, so raising it costs stack space in the calling
// thread.
constexpr size_t kCopyBufferSize = 4096;

// The text is built only when the logger admits ERROR.
void log_failure(const char* what, const char* subject) {
    VELL_LOG(ERROR, kModule, std::string(what) + subject);
}

// Separate from log_failure because the message carries a number; the text is built inside the
// macro argument here too.
void log_seek_failure(uint64_t offset, const char* path) {
    VELL_LOG(ERROR, kModule,
             "Failed to seek to offset " + std::to_string(offset) + " in file: " + path);
}

// Follows symbolic links, so a link counts as what it points to. The null test comes first because
// callers pass their path unchecked; `st` may be read only after a true result.
bool stat_path(const char* path, struct stat& st) {
    return path != nullptr && ::stat(path, &st) == 0;
}

// Whole file-type comparisons: a bit test would take a block device for a directory and a
// socket for a regular file.
bool stat_is_directory(const char* path) {
    struct stat st {};
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool stat_is_regular(const char* path) {
    struct stat st {};
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

// Both kinds count on every platform, so a backslash inside a POSIX file name is treated as a
// separator too.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Positions beyond what off_t holds cannot be reached; refuse them instead of wrapping.
bool seek_to(std::FILE* f, uint64_t offset) {
    // The range test must come before the cast: an offset of 2^63 would turn negative as a signed
    // 64-bit value. Seeking past the end succeeds, and a later write there leaves a gap that reads
    // as zeros.
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// fsync reports EINVAL/EROFS for files that cannot be synced (devices, pipes): nothing to wait for.
bool sync_stream(std::FILE* f) {
    // errno is looked at only when fsync has failed, so a value left by an earlier call cannot
    // matter.
    return ::fsync(::fileno(f)) == 0 || errno == EINVAL || errno == EROFS;
}

// Flushes the stream's buffer (optionally syncing to the device) and closes it in every case.
// Buffered writes only fail here when the device is full or broken, so this is the step that
// tells whether the bytes reached the file.
bool finish_stream(std::FILE* f, bool sync) {
    bool ok = std::fflush(f) == 0;
    // Syncing has to follow the flush, because fsync sees only what has left the stream's own
    // buffer. After a failed flush it is skipped, as the result is already false.
    if (ok && sync) ok = sync_stream(f);
    // fclose stands on the left of && so that it runs even when `ok` is false; swapping the
    // operands would leak the stream after a failed flush.
    return std::fclose(f) == 0 && ok;
}

// Opens for update, creating a missing file without ever truncating one that appeared since
// the caller looked ("w+b" would truncate a file another writer just created).
std::FILE* open_or_create_for_update(const char* path) {
    // O_CREAT without O_TRUNC or O_EXCL accepts both outcomes: a file that exists by now is opened
    // with its contents, a missing one is created. The mode 0666 is reduced by the process umask.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "r+b");
    // On success the stream owns the descriptor and fclose releases it; only when fdopen fails is
    // it still ours to close.
    if (f == nullptr) ::close(fd);
    return f;
}

// The readers open through here: a FIFO or a device where a file is expected would otherwise hold
// the caller in fopen() or fread() for good. Only a regular file is opened.
std::FILE* open_for_reading(const char* path) {
    const int fd = open_regular_file(path);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace

// ---- Queries ----

bool supports_unicode() {
    static const bool supported = true;  // paths are byte strings, UTF-8 passes through unchanged
    return supported;
}

// Accepts an entry of any kind, devices and sockets included. access follows symbolic links, so a
// link whose target is gone counts as absent.
bool file_or_directory_exists(const char* path) {
    return path != nullptr && ::access(path, F_OK) == 0;
}

bool file_exists(const char* path) {
    return stat_is_regular(path);
}
bool is_file(const char* path) {
    return stat_is_regular(path);
}
bool directory_exists(const char* path) {
    return stat_is_directory(path);
}
bool is_directory(const char* path) {
    return stat_is_directory(path);
}

// -1 marks failure because 0 is the valid size of an empty file.
int64_t get_file_size(const char* path) {
    struct stat st {};
    return stat_path(path, st) ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t get_file_modified_time(const char* path) {
    struct stat st {};
    return stat_path(path, st) ? static_cast<int64_t>(st.st_mtime) : 0;
}

// With must_be_directory the path itself need not exist: "out/a.bin" passes when "out" is a
// folder, and "a.bin" passes because its parent text is empty, meaning the working directory.
bool validate_path(const char* path, bool must_be_directory) {
    if (path == nullptr) return false;
    if (!must_be_directory) return stat_is_regular(path);
    const std::string parent = get_parent_directory(path);
    return parent.empty() || stat_is_directory(parent.c_str());
}

bool get_current_directory(char* buffer, size_t size) {
    // getcwd also fails when the path and its terminating zero do not fit in `size` bytes.
    return buffer != nullptr && size > 0 && ::getcwd(buffer, size) != nullptr;
}

// The working directory belongs to the whole process, so a change alters how relative paths
// resolve on every thread.
bool set_current_directory(const char* path) {
    return path != nullptr && ::chdir(path) == 0;
}

// ---- Path texts ----

std::string get_file_extension(const char* path) {
    if (path == nullptr) return {};
    const char* dot = std::strrchr(path, '.');
    // The extension keeps its dot and starts at the last one: "a.tar.gz" gives ".gz". A dot at the
    // very start marks a hidden name, not an extension, so ".profile" gives "".
    if (dot == nullptr || dot == path) return {};
    return dot;
}

std::string get_filename_from_path(const char* path) {
    if (path == nullptr) return {};
    const char* cut = std::strrchr(path, '/');
    // The backslash is tried only when there is no '/' at all: "a\b" gives "b", while "a/b\c"
    // gives "b\c". A path that ends in its separator gives "".
    if (cut == nullptr) cut = std::strrchr(path, '\\');
    return cut == nullptr ? std::string(path) : std::string(cut + 1);
}

std::string get_parent_directory(const char* path) {
    if (path == nullptr) return {};
    const std::string p(path);
    const size_t cut = p.find_last_of("/\\");
    // A separator at position 0 gives "" as well, so "/a" and "a" both have an empty parent, which
    // callers take as nothing to check or create. "x/y/z" gives "x/y".
    if (cut == std::string::npos || cut == 0) return {};
    return p.substr(0, cut);
}

// Joins with exactly one '/' added where needed and turns backslashes into '/': "a\b" and "\c"
// give "a/b/c". When either side is empty, the other comes back unchanged, backslashes included.
std::string combine_paths(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::string out = a;
    for (char& c : out) c = c == '\\' ? '/' : c;
    if (out.back() != '/') out += '/';
    // Only one leading separator of `b` is dropped, so an absolute `b` is placed below `a` instead
    // of replacing it.
    const size_t from = is_separator(b.front()) ? 1 : 0;
    for (size_t i = from; i < b.size(); ++i) out += b[i] == '\\' ? '/' : b[i];
    return out;
}

// ---- Whole files ----

bool create_file(const char* path, const char* text) {
    if (path == nullptr) return false;
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        log_failure("Failed to create file: ", path);
        return false;
    }
    // A null text is treated as an empty one and creates an empty file.
    const size_t len = text == nullptr ? 0 : std::strlen(text);
    bool ok = len == 0 || std::fwrite(text, 1, len, f) == len;
    // finish_stream comes before `&& ok` so the stream is closed even after a short write. A
    // failure leaves the partly written file in place.
    ok = finish_stream(f, true) && ok;
    if (!ok) log_failure("Failed to write complete content to file: ", path);
    return ok;
}

bool create_file_binary(const char* path, const void* data, size_t size) {
    if (path == nullptr) return false;
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        log_failure("Failed to create binary file: ", path);
        return false;
    }
    bool ok = data == nullptr || size == 0 || std::fwrite(data, 1, size, f) == size;
    ok = finish_stream(f, true) && ok;
    if (!ok) log_failure("Failed to write complete binary data to file: ", path);
    return ok;
}

bool append_to_file(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) return false;
    std::FILE* f = std::fopen(path, "ab");
    if (f == nullptr) {
        log_failure("Failed to open file for appending: ", path);
        return false;
    }
    const size_t len = std::strlen(text);
    bool ok = len == 0 || std::fwrite(text, 1, len, f) == len;
    // No sync here, unlike the create functions: success means the system accepted the bytes, not
    // that they are on the device.
    ok = finish_stream(f, false) && ok;
    if (!ok) log_failure("Failed to append complete content to file: ", path);
    return ok;
}

char* read_file_text(const char* path, size_t* size) {
    if (path == nullptr) return nullptr;
    struct stat st {};
    if (::stat(path, &st) != 0) {
        log_failure("Failed to stat file: ", path);
        return nullptr;
    }
    std::FILE* f = open_for_reading(path);
    if (f == nullptr) {
        log_failure("Failed to open file for reading: ", path);
        return nullptr;
    }
    // The size comes from the stat above, so bytes appended to the file after it are not read.
    const size_t expected = static_cast<size_t>(st.st_size);
    // The extra byte holds the terminator, so an empty file still gives a valid one-byte buffer
    // holding "".
    char* buffer = static_cast<char*>(std::malloc(expected + 1));
    if (buffer == nullptr) {
        log_failure("Failed to allocate memory for file: ", path);
        std::fclose(f);
        return nullptr;
    }
    // A file that shrank since the stat gives what is there.
    const size_t got = std::fread(buffer, 1, expected, f);
    buffer[got] = '\0';
    std::fclose(f);
    if (size != nullptr) *size = got;
    return buffer;
}

// `size` is required here, whereas read_file_text lets it be null: binary data has no terminator,
// so the count is the only way to find its end.
uint8_t* read_file_binary(const char* path, size_t* size) {
    if (path == nullptr || size == nullptr) return nullptr;
    std::FILE* f = open_for_reading(path);
    if (f == nullptr) {
        log_failure("Failed to open binary file for reading: ", path);
        return nullptr;
    }
    ::fseeko(f, 0, SEEK_END);
    // The position after seeking to the end is the file's size; the stream is then rewound for the
    // read.
    const off_t end = ::ftello(f);
    if (end < 0) {
        log_failure("Failed to get binary file size: ", path);
        std::fclose(f);
        return nullptr;
    }
    ::fseeko(f, 0, SEEK_SET);
    const size_t expected = static_cast<size_t>(end);
    // One byte at least, so an empty file still gives a buffer rather than "failed".
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(expected > 0 ? expected : 1));
    if (buffer == nullptr) {
        log_failure("Failed to allocate memory for binary file: ", path);
        std::fclose(f);
        return nullptr;
    }
    *size = std::fread(buffer, 1, expected, f);
    std::fclose(f);
    return buffer;
}

// Pairs with the malloc in both readers; releasing their buffers with delete would be undefined
// behaviour.
void free_file_buffer(void* buffer) {
    std::free(buffer);
}

bool create_file_with_size(const char* path, uint64_t size) {
    if (path == nullptr) return false;
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        log_failure("Failed to create file with size: ", path);
        return false;
    }
    // For size 10 this seeks to 9 and writes one byte, making bytes 0 to 9. Size 0 is tested first
    // because size - 1 would wrap around; opening with "wb" has already made the file empty.
    bool ok = size == 0 || (seek_to(f, size - 1) && std::fputc(0, f) != EOF);
    ok = finish_stream(f, false) && ok;
    if (!ok) log_failure("Failed to create file with size: ", path);
    return ok;
}

namespace {

// Device and inode numbers together identify a file, so hard links, symbolic links and different
// spellings of one path are all recognised. A destination that does not exist fails the stat and
// counts as different.
bool same_file(std::FILE* source, const char* to) {
    struct stat a {
    }, b{};
    return ::fstat(::fileno(source), &a) == 0 && ::stat(to, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Only a regular file is ours to remove: a failed copy onto a device must not delete the node.
void remove_failed_copy(const char* to) {
    struct stat st {};
    // lstat examines the entry itself, so a destination that is a symbolic link is left in place.
    if (::lstat(to, &st) == 0 && S_ISREG(st.st_mode)) ::remove(to);
}

}  // namespace

bool copy_file(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    std::FILE* source = std::fopen(from, "rb");
    if (source == nullptr) {
        log_failure("Failed to open source file for copying: ", from);
        return false;
    }
    // Opening the destination would truncate the source, and cleaning up would delete it.
    std::FILE* destination = same_file(source, to) ? nullptr : std::fopen(to, "wb");
    if (destination == nullptr) {
        log_failure("Failed to open destination file for copying: ", to);
        std::fclose(source);
        return false;
    }
    unsigned char buffer[kCopyBufferSize];
    bool ok = false;
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, source);
        // A zero count means either the end of the file or a read error; `ok` is set provisionally
        // and the ferror test after the loop tells them apart. A 10000-byte file passes through as
        // 4096, 4096 and 1808 bytes before the zero.
        if (got == 0) {
            ok = true;
            break;
        }
        if (std::fwrite(buffer, 1, got, destination) != got) {
            log_failure("Failed to write to destination file: ", to);
            break;
        }
    }
    if (std::ferror(source)) {
        log_failure("Error reading from source file: ", from);
        ok = false;
    }
    std::fclose(source);
    if (ok) {
        // The copy must be on the device before anyone removes the source.
        ok = finish_stream(destination, true);
        if (!ok) log_failure("Failed to write to destination file: ", to);
    } else {
        // The copy has already failed, so the result of closing adds nothing; the stream is closed
        // before its file is removed.
        std::fclose(destination);
    }
    if (!ok) remove_failed_copy(to);
    return ok;
}

bool move_file(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    if (::rename(from, to) == 0) return true;
    // The source is removed only after copy_file has synced the copy. If that removal fails, the
    // result is false although both files exist.
    return copy_file(from, to) && ::remove(from) == 0;
}

// Without move_file's fallback: a target on another file system fails. An existing target file is
// replaced.
bool rename_file(const char* from, const char* to) {
    return from != nullptr && to != nullptr && ::rename(from, to) == 0;
}

bool delete_file(const char* path) {
    // remove also deletes an empty directory, not just files.
    return path != nullptr && ::remove(path) == 0;
}

// ---- Directories ----

bool create_directory(const char* path) {
    if (path == nullptr) return false;
    return stat_is_directory(path) || ::mkdir(path, 0755) == 0;
}

bool create_directories(const char* path) {
    if (path == nullptr) return false;
    if (stat_is_directory(path)) return true;
    std::string copy;
    try {
        copy = path;
    } catch (const std::bad_alloc&) {
        VELL_LOG(ERROR, kModule, "Failed to allocate memory for path copy in create_directories");
        return false;
    }
    // Position 0 is never a split point, so an absolute path gives no empty prefix.
    for (size_t i = 1; i < copy.size(); ++i) {
        if (!is_separator(copy[i])) continue;
        // Cuts the string in place so that c_str() reads as the prefix so far: "a/b/c" is tried as
        // "a", then "a/b", and the whole path is left to the last call.
        copy[i] = '\0';
        const char* prefix = copy.c_str();
        // Someone else creating the same folder at the same moment is not a failure.
        const bool made = stat_is_directory(prefix) || ::mkdir(prefix, 0755) == 0 ||
                          (errno == EEXIST && stat_is_directory(prefix));
        if (!made) return false;
        // Puts back '/' whichever separator stood here, so the next prefix passes through the
        // folder just made.
        copy[i] = '/';
    }
    // The second test covers another creator making the last folder between create_directory's
    // check and its mkdir.
    return create_directory(copy.c_str()) || stat_is_directory(copy.c_str());
}

bool delete_directory(const char* path) {
    return path != nullptr && ::rmdir(path) == 0;
}

bool list_directory(const char* path, std::vector<DirectoryEntry>& entries) {
    if (!stat_is_directory(path)) return false;
    // Cleared once the path is known to be a directory; if opendir then fails, the result is false
    // with an empty list.
    entries.clear();
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    const std::string base(path);
    while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirectoryEntry entry;
        entry.name = e->d_name;
        entry.path = combine_paths(base, entry.name);
        struct stat st {};
        // An entry that cannot be examined, such as a link with a missing target, is still listed,
        // with the default values of its fields.
        if (::stat(entry.path.c_str(), &st) == 0) {
            entry.is_directory = S_ISDIR(st.st_mode);
            entry.size = entry.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
            entry.modified_time = static_cast<int64_t>(st.st_mtime);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return true;
}

// ---- Chunks ----

bool write_file_chunk(const char* path, uint64_t offset, const void* data, size_t size) {
    if (path == nullptr || data == nullptr) return false;
    std::FILE* f = std::fopen(path, "r+b");
    if (f == nullptr) {
        // A regular file that exists but will not open for update is reported as a failure,
        // without any attempt to create over it.
        if (stat_is_regular(path)) {
            log_failure("Failed to open existing file for chunk writing: ", path);
            return false;
        }
        const std::string parent = get_parent_directory(path);
        if (!parent.empty() && !stat_is_directory(parent.c_str()) &&
            !create_directories(parent.c_str())) {
            log_failure("Failed to create directory: ", parent.c_str());
            return false;
        }
        // Not fopen with "w+b": another writer may have created the file since the first attempt,
        // and its bytes must survive.
        f = open_or_create_for_update(path);
        if (f == nullptr) {
            log_failure("Failed to create file for chunk writing: ", path);
            return false;
        }
    }
    if (!seek_to(f, offset)) {
        log_seek_failure(offset, path);
        std::fclose(f);
        return false;
    }
    // A size of 0 writes nothing and succeeds, but the file has been created by now if it was
    // missing.
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    ok = finish_stream(f, false) && ok;
    if (!ok) log_failure("Failed to write complete chunk to file: ", path);
    return ok;
}

bool read_file_chunk(const char* path, uint64_t offset, void* buffer, size_t size) {
    if (path == nullptr || buffer == nullptr) return false;
    std::FILE* f = open_for_reading(path);
    if (f == nullptr) {
        log_failure("Failed to open file for chunk reading: ", path);
        return false;
    }
    if (!seek_to(f, offset)) {
        log_seek_failure(offset, path);
        std::fclose(f);
        return false;
    }
    const size_t got = std::fread(buffer, 1, size, f);
    std::fclose(f);
    // A chunk reaching past the end of the file fails, though the bytes that were there are
    // already in the buffer.
    if (got != size) {
        log_failure("Failed to read complete chunk from file: ", path);
        return false;
    }
    return true;
}

// ---- FileStream ----

FileStream::~FileStream() {
    close();
}

// Leaves `other` without a file, so its destructor does not close the stream that now belongs
// here.
FileStream::FileStream(FileStream&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

FileStream& FileStream::operator=(FileStream&& other) noexcept {
    // Without this test, moving a stream onto itself would close its file and leave it empty.
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

void log_open_failure(OpenFor use, const std::string& path) {
    log_failure(use == OpenFor::reading ? "FileStream: cannot open for reading: "
                                        : "FileStream: cannot open for writing: ",
                path.c_str());
}

bool FileStream::open_read(const char* path) {
    // Runs before the null test, so even a rejected path leaves the stream closed.
    close();
    if (path == nullptr) return false;
    file_ = open_for_reading(path);
    if (file_ == nullptr) log_open_failure(OpenFor::reading, path);
    return file_ != nullptr;
}

bool FileStream::open_write(const char* path) {
    close();
    if (path == nullptr) return false;
    file_ = std::fopen(path, "r+b");
    if (file_ != nullptr) return true;
    // An existing regular file that cannot be opened for update is never recreated (truncated).
    if (!stat_is_regular(path)) {
        const std::string parent = get_parent_directory(path);
        // The result is not checked: if the folders could not be made, the open below fails and
        // that failure is logged.
        if (!parent.empty() && !stat_is_directory(parent.c_str()))
            create_directories(parent.c_str());
        file_ = open_or_create_for_update(path);
    }
    if (file_ == nullptr) log_open_failure(OpenFor::writing, path);
    return file_ != nullptr;
}

bool FileStream::seek(uint64_t offset) {
    return file_ != nullptr && seek_to(file_, offset);
}

// Continues from wherever the last seek, read or write left the position, so sequential reads need
// no seek between them.
size_t FileStream::read(void* buffer, size_t size) {
    if (file_ == nullptr || buffer == nullptr) return 0;
    return std::fread(buffer, 1, size, file_);
}

bool FileStream::write_at(uint64_t offset, const void* data, size_t size) {
    if (file_ == nullptr || data == nullptr) return false;
    // The seek also meets the C rule for update streams that a write may not directly follow a
    // read; the flush at the end does the same for a read after this write.
    if (!seek_to(file_, offset)) return false;
    if (std::fwrite(data, 1, size, file_) != size) return false;
    // Flushed here so a full disk shows in this result and not in a later close nobody checks.
    return std::fflush(file_) == 0;
}

bool FileStream::close() {
    if (file_ == nullptr) return true;
    // The member is cleared before fclose runs, because the stream is gone even when fclose
    // reports an error. A second close then finds null and returns true.
    return std::fclose(std::exchange(file_, nullptr)) == 0;
}

}  // namespace libvell
