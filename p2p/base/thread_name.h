#pragma once

// Names the calling thread as tools show it (top -H, perf, /proc/<pid>/task/*/comm). Linux keeps
// at most 15 characters; a longer name is left unset.

#include <pthread.h>

namespace libvell {

inline void name_this_thread(const char* name) {
    (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace libvell
