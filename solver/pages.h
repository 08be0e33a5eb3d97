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

inline void unmap(void *p, std::size_t bytes) {
#if defined(__linux__)
    if (p != nullptr) munmap(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace pages
