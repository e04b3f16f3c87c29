#pragma once

#include <cstddef>

namespace libvell::crypto {

// Overwrites secrets with zeros in a way the compiler may not drop as a dead store.
void wipe(void* data, size_t size);

template <typename T>
void wipe_object(T& object) {
    wipe(&object, sizeof(object));
}

}  // namespace libvell::crypto
