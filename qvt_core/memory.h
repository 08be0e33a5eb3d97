// qvt._core: the memory of a network's block, which the network alone owns and which
// goes back to the system when the network goes. Small blocks come from the heap.
// Large ones are an anonymous mapping of their own, unmapped with the network: the
// heap keeps what it frees for its own reuse, and a freed block left resident would
// stay charged to the process long after `del net`. The system hands a mapping out
// zeroed, a page at its first touch, so that pages a network never uses cost
// nothing. No Python header here.
#pragma once

#include <cstddef>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qvt_core {
namespace memory {

// From here on a block is mapped (where the system offers mappings: Linux); below it
// the heap's own reuse costs nothing worth keeping from a process.
constexpr std::size_t MAPPED_FROM = std::size_t(4) << 20;

inline bool mapped(std::size_t bytes) {
#if defined(__linux__)
    return bytes >= MAPPED_FROM;
#else
    (void)bytes;
    return false;
#endif
}

#if defined(__linux__)
// A fresh mapping of `bytes`, zeroed and not yet touched, or null when none can be had.
inline void *map(std::size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
#endif

// `bytes` of zeroed memory for release(), or null when none can be had.
inline void *zeroed(std::size_t bytes) {
#if defined(__linux__)
    if (mapped(bytes)) {
        void *p = map(bytes);
#if defined(MADV_HUGEPAGE)
        // Where the system gives transparent huge pages on request only, a first
        // touch then faults in 2 MiB at a time instead of 4 KiB. Advice only: a
        // refusal changes nothing.
        if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
#endif
        return p;
    }
#endif
    return std::calloc(bytes, 1);
}

// Gives back memory from zeroed(), `bytes` as asked there.
inline void release(void *p, std::size_t bytes) noexcept {
#if defined(__linux__)
    if (mapped(bytes)) {
        if (p != nullptr) munmap(p, bytes);
        return;
    }
#endif
    (void)bytes;
    std::free(p);
}

// Whether a block of `bytes` could be had now. A mapping asked for and given back at
// once is never touched, so the question costs no zeroing and no page; heap blocks are
// too small to be worth it, and are taken as available.
inline bool available(std::size_t bytes) {
#if defined(__linux__)
    if (mapped(bytes)) {
        void *p = map(bytes);
        if (p == nullptr) return false;
        munmap(p, bytes);
    }
#endif
    (void)bytes;
    return true;
}

}  // namespace memory
}  // namespace qvt_core
