#pragma once

// A slow name server, and the slow disk of slow_disk.h, for the test that includes this header (in
// one of its files only: it defines getaddrinfo and the disk's calls for the whole program, in
// front of the C library's). A lookup waits lookup_delay_ms, then does the real work. A name that
// ends in ".unresolvable.test" then fails as a name server's "no such name" would, and a name that
// ends in ".loopback.test" resolves to 127.0.0.1, so that tests need no name server. Lookups made
// on a thread named "vell-reactor" (a node's reactors, or a test's loop named so) are counted in
// calls_on_reactors with the disk's fsyncs: a loop that waits on the disk or a name server shows
// there, whatever the machine's load.

#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_support/slow_disk.h"

namespace libvell::testing {

inline std::atomic<int> lookup_delay_ms{0};
inline std::atomic<int> lookups_started{0};
inline std::atomic<int> lookups_finished{0};
// The most lookups that were under way together.
inline std::atomic<int> lookups_at_once{0};

inline bool ends_with(const char* text, const std::string& tail) {
    const std::string s = text != nullptr ? text : "";
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace libvell::testing

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    namespace t = libvell::testing;
    const int under_way = ++t::lookups_started - t::lookups_finished.load();
    for (int most = t::lookups_at_once.load();
         under_way > most && !t::lookups_at_once.compare_exchange_weak(most, under_way);) {
    }
    struct Finished {
        ~Finished() { ++libvell::testing::lookups_finished; }
    } finished;
    test_support::note_calling_thread();
    if (const int ms = t::lookup_delay_ms.load(); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the name server at work
    if (t::ends_with(node, ".unresolvable.test")) return EAI_NONAME;
    if (t::ends_with(node, ".loopback.test")) {
        addrinfo numeric{};
        numeric.ai_flags = AI_NUMERICHOST;
        numeric.ai_family = AF_INET;
        numeric.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
        if (hints != nullptr && hints->ai_family == AF_INET6) return EAI_NONAME;
        return real("127.0.0.1", service, &numeric, res);
    }
    return real(node, service, hints, res);
}
