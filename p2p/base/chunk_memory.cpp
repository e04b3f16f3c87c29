#include "p2p/base/chunk_memory.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace libvell::chunk_memory {

namespace {

struct Arena {
    Arena() { free_slots.reserve(kMaxRegions * kSlotsPerRegion); }

    std::mutex mutex;
    std::array<uint8_t*, kMaxRegions> regions{};  // the first `mapped` are in use
    size_t mapped = 0;
    std::vector<void*> free_slots;  // last freed at the back
    size_t in_use = 0;

    // A region of kRegionBytes aligned to its size, so the kernel can back it with one huge
    // page; nullptr when the system has no memory to map.
    static uint8_t* map_region() {
        const size_t span = 2 * kRegionBytes;
        void* raw =
            ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        const auto start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + kRegionBytes - 1) & ~uintptr_t(kRegionBytes - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        const uintptr_t end = aligned + kRegionBytes;
        if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
        auto* region = reinterpret_cast<uint8_t*>(aligned);
        // Only advice: without transparent huge pages the region is faulted in page by page.
        (void)::madvise(region, kRegionBytes, MADV_HUGEPAGE);
        return region;
    }

    bool add_region() {
        if (mapped == kMaxRegions) return false;
        uint8_t* region = map_region();
        if (region == nullptr) return false;
        regions[mapped++] = region;
        // Taken from the back: the region's first slot goes first.
        for (size_t i = kSlotsPerRegion; i-- > 0;) free_slots.push_back(region + i * kSlotBytes);
        return true;
    }

    bool owns(const void* p) const {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < mapped; ++i)
            if (b >= regions[i] && b < regions[i] + kRegionBytes) return true;
        return false;
    }

    void unmap_all() {
        for (size_t i = 0; i < mapped; ++i) ::munmap(regions[i], kRegionBytes);
        mapped = 0;
        free_slots.clear();
    }
};

Arena& arena() {
    // Never destroyed: buffers may be freed by threads that outlive static destruction.
    static Arena* a = new Arena;
    return *a;
}

}  // namespace

void* take_slot(size_t bytes) {
    if (bytes > kSlotBytes) return nullptr;
    Arena& a = arena();
    std::lock_guard l(a.mutex);
    if (a.free_slots.empty() && !a.add_region()) return nullptr;
    void* p = a.free_slots.back();
    a.free_slots.pop_back();
    ++a.in_use;
    return p;
}

bool give_slot(void* p) {
    if (p == nullptr) return false;
    Arena& a = arena();
    std::lock_guard l(a.mutex);
    if (!a.owns(p)) return false;
    a.free_slots.push_back(p);
    if (--a.in_use == 0) a.unmap_all();
    return true;
}

size_t slots_in_use() {
    Arena& a = arena();
    std::lock_guard l(a.mutex);
    return a.in_use;
}

size_t regions_mapped() {
    Arena& a = arena();
    std::lock_guard l(a.mutex);
    return a.mapped;
}

}  // namespace libvell::chunk_memory
