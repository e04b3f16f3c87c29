#include "p2p/base/file_helpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace libvell {

bool is_directory(const char* path) {
    struct stat st {};
    return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool directory_exists(const char* path) { return is_directory(path); }

bool create_directories(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::string p(path);
    std::string current;
    size_t i = 0;
    while (i <= p.size()) {
        size_t next = p.find_first_of("/\\", i);
        if (next == std::string::npos) next = p.size();
        current = p.substr(0, next);
        if (!current.empty() && !is_directory(current.c_str())) {
            if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        i = next + 1;
    }
    return is_directory(path);
}

}  // namespace libvell
