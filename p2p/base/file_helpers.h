#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace libvell {

// The library's file-system layer over the POSIX calls and C streams. Paths are zero-terminated
// texts used unchanged (relative ones resolve against the working directory); '/' and '\' both
// count as separators where a function splits or joins paths. A null path gives the failure value
// without a log line. Nothing here throws; failures a user could act on are logged once at ERROR
// with module "FS". No shared state: any thread may call; a FileStream is used by one thread at a
// time.
//
// Whole-file writers check every step, the final flush and close included. `create_file`,
// `create_file_binary` and `copy_file` also sync the data to the device before they report
// success, so a caller may rename the result over a file it replaces, or remove the source of a
// copy, without risking both.
//
// The whole-file and chunk readers and FileStream::open_read open only a regular file, and without
// waiting: a FIFO, a device or a folder in its place fails as a file that cannot be opened
// (open_regular_file in regular_file.h).

struct DirectoryEntry {
    std::string name;           // the entry's own name
    std::string path;           // combine_paths(listed directory, name)
    bool is_directory = false;  // from a stat that follows symbolic links; false when it fails
    uint64_t size = 0;          // 0 for directories and when the entry cannot be examined
    int64_t modified_time = 0;  // seconds since the Unix epoch; 0 when it cannot be examined
};

// Queries.
bool supports_unicode();
bool file_or_directory_exists(const char* path);
bool file_exists(const char* path);  // a regular file; a directory does not count
bool is_file(const char* path);
bool directory_exists(const char* path);
bool is_directory(const char* path);
int64_t get_file_size(const char* path);           // -1 when stat fails
int64_t get_file_modified_time(const char* path);  // 0 when stat fails
// must_be_directory true: the parent folder is empty or exists; false: the path is a regular file.
bool validate_path(const char* path, bool must_be_directory);
bool get_current_directory(char* buffer, size_t size);
bool set_current_directory(const char* path);

// Path texts; a null path gives "".
std::string get_file_extension(const char* path);
std::string get_filename_from_path(const char* path);
std::string get_parent_directory(const char* path);
std::string combine_paths(const std::string& a, const std::string& b);

// Whole files.
bool create_file(const char* path, const char* text);
bool create_file_binary(const char* path, const void* data, size_t size);
bool append_to_file(const char* path, const char* text);
// Heap buffers (malloc) owned by the caller, released with free_file_buffer. The text buffer has
// a zero byte after the bytes read; `size` receives the count read.
char* read_file_text(const char* path, size_t* size);
uint8_t* read_file_binary(const char* path, size_t* size);
void free_file_buffer(void* buffer);
// Creates or truncates the file and makes it `size` bytes long by writing one zero byte at the
// last position (the rest is a hole).
bool create_file_with_size(const char* path, uint64_t size);
// Copies in 4096-byte pieces; a failed copy leaves no destination behind. Permissions and times
// are not copied.
bool copy_file(const char* from, const char* to);
// rename, or copy and remove the source when rename fails (another file system).
bool move_file(const char* from, const char* to);
bool rename_file(const char* from, const char* to);
bool delete_file(const char* path);

// Directories (mode 0755).
bool create_directory(const char* path);
bool create_directories(const char* path);
bool delete_directory(const char* path);  // only an empty one
// Entries in the order the system lists them, without "." and ".."; not recursive. False, with
// `entries` untouched, when the path is not a directory.
bool list_directory(const char* path, std::vector<DirectoryEntry>& entries);

// Chunks at an offset. Writing creates a missing file (and its folders) but never truncates an
// existing one; a gap before the offset reads as zero bytes.
bool write_file_chunk(const char* path, uint64_t offset, const void* data, size_t size);
// True only when all `size` bytes were read.
bool read_file_chunk(const char* path, uint64_t offset, void* buffer, size_t size);

// The ERROR line of a file that could not be opened, for code that opens files itself rather
// than through a FileStream and says so in the same words.
enum class OpenFor { reading, writing };
void log_open_failure(OpenFor use, const std::string& path);

// A random-access handle on one open file or none; destroying it closes the file. Every open
// first closes the current file. One thread at a time.
class FileStream {
  public:
    FileStream() = default;
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    FileStream(FileStream&& other) noexcept;
    FileStream& operator=(FileStream&& other) noexcept;

    bool open_read(const char* path);
    // Opens an existing file for update without truncating it; when the path is not an existing
    // regular file, creates its missing folders and the file.
    bool open_write(const char* path);
    bool is_open() const { return file_ != nullptr; }
    bool seek(uint64_t offset);
    // Bytes read from the current position; fewer at the end of the file or on error.
    size_t read(void* buffer, size_t size);
    // True only when the seek succeeded and all bytes reached the file (the write is flushed).
    bool write_at(uint64_t offset, const void* data, size_t size);
    // False when the final flush failed; calling it again does nothing.
    bool close();

  private:
    std::FILE* file_ = nullptr;
};

// The same for paths held as strings.
inline bool file_or_directory_exists(const std::string& p) {
    return file_or_directory_exists(p.c_str());
}
inline bool file_exists(const std::string& p) {
    return file_exists(p.c_str());
}
inline bool is_file(const std::string& p) {
    return is_file(p.c_str());
}
inline bool directory_exists(const std::string& p) {
    return directory_exists(p.c_str());
}
inline bool is_directory(const std::string& p) {
    return is_directory(p.c_str());
}
inline int64_t get_file_size(const std::string& p) {
    return get_file_size(p.c_str());
}
inline int64_t get_file_modified_time(const std::string& p) {
    return get_file_modified_time(p.c_str());
}
inline std::string get_file_extension(const std::string& p) {
    return get_file_extension(p.c_str());
}
inline std::string get_filename_from_path(const std::string& p) {
    return get_filename_from_path(p.c_str());
}
inline std::string get_parent_directory(const std::string& p) {
    return get_parent_directory(p.c_str());
}
inline bool create_file(const std::string& p, const std::string& text) {
    return create_file(p.c_str(), text.c_str());
}
inline bool create_file_binary(const std::string& p, const void* data, size_t size) {
    return create_file_binary(p.c_str(), data, size);
}
inline bool copy_file(const std::string& from, const std::string& to) {
    return copy_file(from.c_str(), to.c_str());
}
inline bool move_file(const std::string& from, const std::string& to) {
    return move_file(from.c_str(), to.c_str());
}
inline bool rename_file(const std::string& from, const std::string& to) {
    return rename_file(from.c_str(), to.c_str());
}
inline bool delete_file(const std::string& p) {
    return delete_file(p.c_str());
}
inline bool create_directory(const std::string& p) {
    return create_directory(p.c_str());
}
inline bool create_directories(const std::string& p) {
    return create_directories(p.c_str());
}
inline bool delete_directory(const std::string& p) {
    return delete_directory(p.c_str());
}
inline bool list_directory(const std::string& p, std::vector<DirectoryEntry>& entries) {
    return list_directory(p.c_str(), entries);
}

}  // namespace libvell
