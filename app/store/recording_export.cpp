#include "app/store/recording_export.h"

#include "app/store/recording_container.h"
#include "platform/durable_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace bv {
namespace {

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::optional<std::string> writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errnoText(errno);
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return std::nullopt;
}

std::optional<std::string> copyPlain(const std::filesystem::path& source, int out) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errnoText(errno);
    std::vector<char> buffer(1 << 20);
    std::optional<std::string> error;
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errnoText(errno);
            break;
        }
        if (got == 0) break;
        if ((error = writeAll(out, buffer.data(), static_cast<size_t>(got)))) break;
    }
    ::close(in);
    return error;
}

}  // namespace

std::optional<std::string> exportRecording(const RecordingItem& item,
                                           const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".export-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errnoText(errno);
    std::filesystem::path temporary(name.data());

    std::optional<std::string> error;
    if (RecordingContainer::isContainerPath(item.url)) {
        auto header = RecordingContainer::decryptTo(item.url, fd);
        if (!header) error = header.error().description();
    } else {
        error = copyPlain(item.url, fd);
    }
    if (!error && ::fsync(fd) != 0) error = errnoText(errno);
    if (::close(fd) != 0 && !error) error = errnoText(errno);
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errnoText(errno);
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    (void)platform::syncDirectory(folder);
    return std::nullopt;
}

}  // namespace bv
