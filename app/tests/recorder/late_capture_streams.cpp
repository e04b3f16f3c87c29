// An LD_PRELOAD shim for the recorder's tests: every capture stream connects late, as on a busy
// machine or with a device waking from suspend. pa_stream_connect_record sleeps first (150 ms,
// or VELL_LATE_STREAM_MS) and then asks the server as the caller wanted.
#include <dlfcn.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern "C" __attribute__((visibility("default"))) int pa_stream_connect_record(
    pa_stream* stream, const char* device, const pa_buffer_attr* attributes,
    pa_stream_flags_t flags) {
    using Connect = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);
    static const Connect next =
        reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "pa_stream_connect_record"));
    const char* delay = std::getenv("VELL_LATE_STREAM_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay ? std::atoi(delay) : 150));
    return next ? next(stream, device, attributes, flags) : -1;
}
