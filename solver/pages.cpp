// The pool of freed large mappings (solver/pages.h). No Python header here.
#include "solver/pages.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__unix__)
#include <pthread.h>
#include <unistd.h>
#endif

namespace pages {

namespace {

std::size_t whole_pages(std::size_t bytes) {
    constexpr std::size_t PAGE = 4096;
    return (bytes + PAGE - 1) / PAGE * PAGE;
}

struct Pool {
    using Clock = std::chrono::steady_clock;
    struct Kept {
        void *p;
        std::size_t bytes;
        Clock::time_point since;
    };
    std::mutex mutex;
    std::vector<Kept> kept;                     // oldest first
    std::unordered_map<void *, std::size_t> lent;  // each mapping handed out, by its size
    std::size_t kept_bytes = 0;

    // Takes out of `kept` what has waited too long, or the oldest while over the
    // bound, into `drop`, to be unmapped without the lock. Changes nothing if it throws.
    void expire(Clock::time_point now, std::vector<Kept> &drop) {
        const auto keep_for = std::chrono::duration<double>(pool::seconds());
        std::size_t k = 0, bytes = kept_bytes;
        while (k < kept.size() && (bytes > pool::limit() || now - kept[k].since > keep_for)) bytes -= kept[k++].bytes;
        if (k == 0) return;
        drop.insert(drop.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k));
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k));
        kept_bytes = bytes;
    }
};

// Never destroyed: a hierarchy may be freed after static destructors have run.
Pool &the_pool() {
    static Pool *pool = [] {
        Pool *p = new Pool;
#if defined(__unix__)
        // A fork while another thread holds the lock would leave the child's copy
        // locked for good.
        pthread_atfork([] { the_pool().mutex.lock(); }, [] { the_pool().mutex.unlock(); },
                       [] { the_pool().mutex.unlock(); });
#endif
        return p;
    }();
    return *pool;
}

// Mappings taken out of the pool, to be unmapped without the lock, each once: flush()
// empties the list, and what an exception leaves in it is unmapped on the way out.
struct Dropped {
    std::vector<Pool::Kept> list;
    Dropped() = default;
    Dropped(const Dropped &) = delete;
    Dropped &operator=(const Dropped &) = delete;
    void flush() noexcept {
        for (const Pool::Kept &k : list) pages::unmap(k.p, k.bytes);
        list.clear();
    }
    ~Dropped() { flush(); }
};

}  // namespace

namespace pool {

std::size_t limit() {
    static const std::size_t bytes = [] {
        std::size_t most = std::size_t(4) << 30;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
        const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && size > 0) most = std::min(most, static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(size));
#endif
        return most;
    }();
    return bytes;
}

double seconds() {
    static const double value = [] {
        constexpr double DEFAULT = 30.0;
        const char *text = std::getenv("QVT_POOL_SECONDS");
        if (text == nullptr || *text == '\0') return DEFAULT;
        char *end;
        const double v = std::strtod(text, &end);
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        return *end == '\0' && v >= 0.0 && v <= 1e9 ? v : DEFAULT;
    }();
    return value;
}

void *take(std::size_t bytes, bool *fresh) {
    Pool &pool = the_pool();
    const std::size_t need = whole_pages(bytes);
    Dropped drop;
    void *p = nullptr;
    {
        std::lock_guard<std::mutex> hold(pool.mutex);
        pool.expire(Pool::Clock::now(), drop.list);
        // The smallest kept mapping that fits, if it is not much larger: a large one
        // spent on a small array would leave the next large array a new mapping.
        std::size_t best = pool.kept.size();
        for (std::size_t k = 0; k < pool.kept.size(); ++k) {
            const std::size_t have = pool.kept[k].bytes;
            if (have >= need && have - need <= need / 2 + (std::size_t(2) << 20) &&
                (best == pool.kept.size() || have < pool.kept[best].bytes))
                best = k;
        }
        if (best < pool.kept.size()) {
            const Pool::Kept k = pool.kept[best];
            pool.lent.emplace(k.p, k.bytes);  // may throw: the mapping is still kept then
            pool.kept.erase(pool.kept.begin() + static_cast<std::ptrdiff_t>(best));
            pool.kept_bytes -= k.bytes;
            p = k.p;
        }
    }
    drop.flush();
    if (fresh != nullptr) *fresh = p == nullptr;
    if (p != nullptr) return p;
    p = pages::map(need);
    if (p == nullptr) {
        // Out of address space or memory: what is kept goes back first. (The list is
        // empty here: a mapping unmapped and then kept again would be unmapped a second
        // time later, and with it whatever had been mapped at its address since.)
        {
            std::lock_guard<std::mutex> hold(pool.mutex);
            drop.list.swap(pool.kept);
            pool.kept_bytes = 0;
        }
        drop.flush();
        p = pages::map(need);
        if (p == nullptr) return nullptr;
    }
    try {
        std::lock_guard<std::mutex> hold(pool.mutex);
        pool.lent.emplace(p, need);
    } catch (...) {
        pages::unmap(p, need);
        throw;
    }
    return p;
}

void give(void *p, std::size_t bytes) noexcept {
    Pool &pool = the_pool();
    std::size_t size = whole_pages(bytes);
    {
        std::lock_guard<std::mutex> hold(pool.mutex);
        const auto it = pool.lent.find(p);
        if (it != pool.lent.end()) {
            size = it->second;
            pool.lent.erase(it);
        }
    }
    if (size > pool::limit()) {
        pages::unmap(p, size);
        return;
    }
    pages::lazy_free(p, size);
    Dropped drop;
    {
        std::lock_guard<std::mutex> hold(pool.mutex);
        const auto now = Pool::Clock::now();
        try {
            pool.kept.push_back({p, size, now});
        } catch (...) {
            // No room to note it: it goes back (a deallocation must not throw).
            pages::unmap(p, size);
            return;
        }
        pool.kept_bytes += size;
        try {
            pool.expire(now, drop.list);
        } catch (...) {
            // The expired ones wait for the next call.
        }
    }
    drop.flush();
}

}  // namespace pool

}  // namespace pages
