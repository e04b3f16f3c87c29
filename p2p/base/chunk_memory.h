#pragma once

// Memory for the buffers that stream through transfers and connections.
//
// A transfer keeps about a window of chunks in flight between the network thread, the disk and
// the hashing stage, several MiB that its pools fill once and then reuse; a connection keeps its
// sealed blocks until the link has sent them, and a UDP stream until the peer has acknowledged
// them, megabytes per connection. Each first touch of a fresh 4 KiB page is a fault, and on a
// virtual machine a fault costs 10 µs and more: a folder of small files lost a fifth of its time
// on the receiving network thread to faulting in its buffers. And blocks spread over tens of MiB
// of small pages outrun the TLB: with eight UDP connections, copying a message into a block cost
// three times what it costs with one. So these buffers are slots of 2 MiB regions that the kernel
// may back with huge pages (one fault and one TLB entry per region where transparent huge pages
// are on, the same as before where they are off). Slots are reused last-freed first, so few
// regions are touched. Regions are made as needed, at most kMaxRegions of them, and all are
// unmapped again once no slot is in use, so an idle process holds none. Requests larger than a
// slot, and any once every region is full, come from the heap. Safe on any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace libvell {

namespace chunk_memory {

// Large enough for a chunk of the default size behind its message header, and for a sealed
// block of 64 KiB.
constexpr size_t kSlotBytes = 68 * 1024;
constexpr size_t kRegionBytes = 2 * 1024 * 1024;
constexpr size_t kSlotsPerRegion = kRegionBytes / kSlotBytes;
constexpr size_t kMaxRegions = 32;

// A slot for `bytes` (at most kSlotBytes), or nullptr when none is to be had.
void* take_slot(size_t bytes);
// Gives back memory from take_slot; false (and nothing done) when `p` is not a slot.
bool give_slot(void* p);

// For tests: slots in use, and regions mapped.
size_t slots_in_use();
size_t regions_mapped();

}  // namespace chunk_memory

template <typename T>
struct ChunkAllocator {
    using value_type = T;
    ChunkAllocator() = default;
    template <typename U>
    ChunkAllocator(const ChunkAllocator<U>&) {}

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes >= kFromSlots && bytes <= chunk_memory::kSlotBytes)
            if (void* p = chunk_memory::take_slot(bytes)) return static_cast<T*>(p);
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, size_t n) {
        const size_t bytes = n * sizeof(T);
        // Only a buffer of a size that allocate may have put in a slot looks for its slot.
        if (bytes < kFromSlots || bytes > chunk_memory::kSlotBytes || !chunk_memory::give_slot(p))
            ::operator delete(p);
    }
    // Bytes added by resize are left as they are, not zero-filled: they are about to be
    // overwritten (a chunk read from disk, a seal's tag).
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const ChunkAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const ChunkAllocator<U>&) const {
        return false;
    }

    // Smaller buffers are not worth a slot.
    static constexpr size_t kFromSlots = 16 * 1024;
};

using ChunkBuffer = std::vector<uint8_t, ChunkAllocator<uint8_t>>;

// Appends `n` bytes in one copy. The standard library copies a range into a vector of our own
// allocator element by element, which builds without optimisation (the sanitizers') run byte by
// byte; the hot paths append through here instead.
inline void append_bytes(ChunkBuffer& buffer, const void* bytes, size_t n) {
    if (n == 0) return;
    const size_t at = buffer.size();
    buffer.resize(at + n);
    std::memcpy(buffer.data() + at, bytes, n);
}

}  // namespace libvell
