// Memory for large arrays: a mapping of their own with transparent huge pages where
// the system offers them on request, as numpy does for its large arrays, so that the
// first touch of a page costs one fault per 2 MiB instead of one per 4 KiB. The
// kernel hands such a mapping out zeroed. No Python header here.
#pragma once

#include <cstddef>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pages {

// Whether the system gives arrays mappings of their own at all.
#if defined(__linux__)
constexpr bool MAPPED = true;
#else
constexpr bool MAPPED = false;
#endif

// Zeroed memory of `bytes` in a mapping of its own, or null when none can be had
// (always where MAPPED is false).
inline void *map(std::size_t bytes) {
#if defined(__linux__)
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
    return p;
#else
    (void)bytes;
    return nullptr;
#endif
}

// Tells the system that the pages of a mapping kept for reuse may be taken back
// whenever it needs them (they then read as zeros); until then they stay, and a write
// keeps them. Advice only.
inline void lazy_free(void *p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_FREE)
    madvise(p, bytes, MADV_FREE);
#else
    (void)p;
    (void)bytes;
#endif
}

inline void unmap(void *p, std::size_t bytes) {
#if defined(__linux__)
    if (p != nullptr) munmap(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

// Mappings of the networks' blocks (qvt_core/network.cpp), kept when freed for the
// networks made next: an ensemble's, or one made and dropped in a loop. A page handed
// back to the system and mapped again costs a fault and a zeroing at its first touch.
// The multigrid arrays do not come from here (solver/buffer.h). Kept mappings are
// marked free to the system (lazy_free: reclaimed under memory pressure, read back as
// zeros then), at most limit() bytes of them, each unmapped once unused for
// seconds(). A kept mapping is handed out as it was left, not zeroed. Thread-safe.
namespace pool {
// A quarter of the physical memory, at most 4 GiB.
std::size_t limit();
// 30 s, or what the environment variable QVT_POOL_SECONDS says (read once; a number
// from 0 up). Long enough to span the other work of a model's loop between two
// networks (output, a coupled model).
double seconds();
// A mapping of at least `bytes`, kept or new; null when none can be had. `fresh`
// (when given) tells whether it is new, and so zeroed.
void *take(std::size_t bytes, bool *fresh = nullptr);
// Keeps or unmaps a mapping from take(); `bytes` as asked there.
void give(void *p, std::size_t bytes) noexcept;
}  // namespace pool

}  // namespace pages
