/*
 * Round-trips a routing table through disk: the input becomes a file, and if that loads, the
 * result is saved over the same file and loaded again. A failed save, a failed reload or a
 * differing contact traps.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/dht/routing_table_file.h"

// Loads arbitrary file contents. What loads saves and loads back to the same contacts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process; mkdtemp fills in the X's with a unique name, so parallel fuzzers
    // don't overwrite each other's file.
    static const std::string dir = [] {
        libvell::Logger::getInstance().set_min_level(libvell::ERROR + 1);
        char tmpl[] = "/tmp/vell-rt-fuzz-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    const std::string path = dir + "/t.json";
    {
        // The inner scope closes the stream, flushing the bytes before the load reads them.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    libvell::NodeId own{};
    std::vector<libvell::dht::NodeEntry> contacts;
    // Both loads get this same time, so it cannot make them differ.
    const auto now = libvell::Nanos{};
    if (!libvell::dht::load_routing_table(path, own, contacts, now)) return 0;
    if (!libvell::dht::save_routing_table(path, own, contacts)) __builtin_trap();
    libvell::NodeId again_id{};
    std::vector<libvell::dht::NodeEntry> again;
    if (!libvell::dht::load_routing_table(path, again_id, again, now)) __builtin_trap();
    // Equal sizes make the indexing below valid; contacts are compared by position, so their order
    // must survive too.
    if (again.size() != contacts.size()) __builtin_trap();
    for (size_t i = 0; i < again.size(); ++i)
        if (again[i].id != contacts[i].id || again[i].address != contacts[i].address ||
            again[i].rtt != contacts[i].rtt)
            __builtin_trap();
    return 0;
}
