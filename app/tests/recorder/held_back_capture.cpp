// An LD_PRELOAD shim for the recorder's tests: a sound server running behind, as on a busy
// machine. Captured sound reaches the client only once it is 300 ms old (or VELL_HELD_BACK_MS):
// until then pa_stream_peek says nothing is there. The stream's own timing is left as it is, so
// the sound is still placed where it was captured.
#include <dlfcn.h>
#include <pulse/stream.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int pa_stream_peek(pa_stream* stream,
                                                                     const void** data,
                                                                     size_t* size) {
    using Peek = int (*)(pa_stream*, const void**, size_t*);
    static const Peek next = reinterpret_cast<Peek>(dlsym(RTLD_NEXT, "pa_stream_peek"));
    static const pa_usec_t held = [] {
        const char* millis = std::getenv("VELL_HELD_BACK_MS");
        return static_cast<pa_usec_t>(millis ? std::atoi(millis) : 300) * 1000;
    }();
    if (!next) return -1;
    const int result = next(stream, data, size);
    if (result < 0 || !*data || *size == 0) return result;
    // The latency is how long ago the next sound to be read was captured.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0 && (negative || latency < held)) {
        *data = nullptr;
        *size = 0;
    }
    return result;
}
