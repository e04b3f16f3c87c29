#pragma once

namespace libvell {

bool is_directory(const char* path);
bool directory_exists(const char* path);
bool create_directories(const char* path);

}  // namespace libvell
