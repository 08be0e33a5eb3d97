// The arrays of the multigrid setup and of the solves, over plain memory. No Python
// header here.
#pragma once

#include "solver/pages.h"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace multigrid {

// The allocator of the hierarchy's and the solve's arrays. A setup allocates a few
// hundred megabytes of short-lived arrays for a million cells; in 4 KiB pages their
// first touches cost more than the arithmetic, so large ones get a mapping of their
// own with the advice to back it by huge pages (solver/pages.h), as numpy does for its
// large arrays; such a mapping goes back to the system when its array is freed.
template <typename T>
struct LargeAllocator {
    using value_type = T;
    static constexpr std::size_t MAPPED_FROM = std::size_t(2) << 20;
    static bool mapped(std::size_t bytes) { return pages::MAPPED && bytes >= MAPPED_FROM; }
    LargeAllocator() = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U> &) {}
    T *allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        void *p = mapped(bytes) ? pages::map(bytes) : std::malloc(bytes ? bytes : 1);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t n) {
        if (mapped(n * sizeof(T))) pages::unmap(p, n * sizeof(T));
        else std::free(p);
    }
    // Elements sized without a value are left unwritten, not zeroed: the setup sizes
    // its large arrays and then writes them through, and zeroing them first would
    // touch every page twice.
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const LargeAllocator<U> &) const { return true; }
    template <typename U>
    bool operator!=(const LargeAllocator<U> &) const { return false; }
};

template <typename T>
using Buffer = std::vector<T, LargeAllocator<T>>;

// The bytes that buffers keep allocated (their capacity, not their size), which the
// reports of memory count.
template <typename T>
std::size_t bytes_of(const Buffer<T> &v) {
    return v.capacity() * sizeof(T);
}

template <typename T, typename... More>
std::size_t bytes_of(const Buffer<T> &v, const More &...more) {
    return bytes_of(v) + bytes_of(more...);
}

}  // namespace multigrid
