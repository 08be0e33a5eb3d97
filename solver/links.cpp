// The compiled passes of from_links. Compiled with no Python include path.
#include "solver/links.h"

#include <cmath>
#include <thread>
#include <vector>

namespace kernels {

int64_t link_degrees(const int64_t *i, const int64_t *j, int64_t nr_Pairs, int32_t nr_Cells, int32_t *degree,
                     int32_t *span_lo, int32_t *span_hi) {
    // One thread: counting is a small part of the whole, and counters of their own
    // for more threads cost more in page faults than they save.
    const uint64_t limit = static_cast<uint64_t>(nr_Cells);
    for (int64_t start = 0; start < nr_Pairs; start += LINK_BLOCK) {
        const int64_t end = nr_Pairs - start < LINK_BLOCK ? nr_Pairs : start + LINK_BLOCK;
        for (int64_t p = start; p < end; ++p) {
            const int64_t a = i[p], b = j[p];
            if (static_cast<uint64_t>(a) >= limit || static_cast<uint64_t>(b) >= limit || a == b) return p;
            ++degree[a];
            ++degree[b];
        }
        // Apart from the counting, so that it vectorises; the block is in cache.
        int64_t lo = nr_Cells, hi = -1;
        for (int64_t p = start; p < end; ++p) {
            const int64_t a = i[p], b = j[p];
            lo = a < lo ? a : lo;
            lo = b < lo ? b : lo;
            hi = a > hi ? a : hi;
            hi = b > hi ? b : hi;
        }
        span_lo[start / LINK_BLOCK] = static_cast<int32_t>(lo);
        span_hi[start / LINK_BLOCK] = static_cast<int32_t>(hi);
    }
    return -1;
}

int32_t largest_degree(const int32_t *degree, int32_t nr_Cells) {
    int32_t most = 0;
    for (int32_t r = 0; r < nr_Cells; ++r) most = degree[r] > most ? degree[r] : most;
    return most;
}

namespace {

// Runs part(t) for t = 0 .. threads - 1, part(0) on this thread. A thread that
// cannot be had leaves its share to this one.
template <class Part>
void share(int threads, Part part) {
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(part, t);
        } catch (...) {  // no thread to be had: this one does that share too
            part(t);
        }
    }
    part(0);
    for (std::thread &w : workers) w.join();
}

// Puts neighbour n with coefficient k at its place among the row's first *count
// slots, which are in ascending order. 1 for a neighbour already there.
inline int insert(int32_t *row, double *row_K, int32_t *count, int32_t n, double k) {
    int32_t s = *count;
    while (s > 0 && row[s - 1] > n) {
        row[s] = row[s - 1];
        row_K[s] = row_K[s - 1];
        --s;
    }
    if (s > 0 && row[s - 1] == n) return 1;
    row[s] = n;
    row_K[s] = k;
    ++*count;
    return 0;
}

// The rows first .. last - 1.
int insert_range(const int64_t *i, const int64_t *j, const double *K, int64_t nr_Pairs, int32_t nr_Cells,
                 std::ptrdiff_t nr_Links, int32_t end_of_row, const int32_t *degree, const int32_t *span_lo,
                 const int32_t *span_hi, int32_t *fill, int32_t *indices, double *K_out, int64_t first,
                 int64_t last) {
    const uint64_t limit = static_cast<uint64_t>(nr_Cells);
    const uint64_t width = static_cast<uint64_t>(last - first);
    for (int64_t r = first; r < last; ++r) fill[r] = 0;
    for (int64_t p = 0; p < nr_Pairs; ++p) {
        // A block of links none of whose cells are in this range is passed over
        // whole: in a list in a mesh's order most blocks are, so each thread reads
        // little more than its own share.
        if (p % LINK_BLOCK == 0) {
            const int64_t block = p / LINK_BLOCK;
            if (span_hi[block] < first || span_lo[block] >= last) {
                p += LINK_BLOCK - 1;
                continue;
            }
        }
        const int64_t a = i[p], b = j[p];
        // The list is read again: every bound is tested anew, so that a list written
        // between the passes can give a wrong network or a refusal, never a write
        // outside the rows.
        if (static_cast<uint64_t>(a) >= limit || static_cast<uint64_t>(b) >= limit || a == b) return -1;
        const bool mine_a = static_cast<uint64_t>(a - first) < width, mine_b = static_cast<uint64_t>(b - first) < width;
        if (!mine_a && !mine_b) continue;
        const double k = K[p];
        // NaN fails k >= 0 quietly through isgreaterequal; infinity fails k < inf.
        if (!std::isgreaterequal(k, 0.0) || !std::isless(k, HUGE_VAL)) return 1;
        if (mine_a) {
            if (fill[a] >= degree[a]) return -1;
            if (insert(indices + a * nr_Links, K_out + a * nr_Links, fill + a, static_cast<int32_t>(b), k)) return 1;
        }
        if (mine_b) {
            if (fill[b] >= degree[b]) return -1;
            if (insert(indices + b * nr_Links, K_out + b * nr_Links, fill + b, static_cast<int32_t>(a), k)) return 1;
        }
    }
    for (int64_t r = first; r < last; ++r) {
        if (fill[r] != degree[r]) return -1;
        for (std::ptrdiff_t s = fill[r]; s < nr_Links; ++s) indices[r * nr_Links + s] = end_of_row;
    }
    return 0;
}

}  // namespace

int insert_links(const int64_t *i, const int64_t *j, const double *K, int64_t nr_Pairs, int32_t nr_Cells,
                 std::ptrdiff_t nr_Links, int32_t end_of_row, const int32_t *degree, const int32_t *span_lo,
                 const int32_t *span_hi, int32_t *fill, int32_t *indices, double *K_out, int threads) {
    if (threads < 1) threads = 1;
    if (threads > nr_Cells) threads = nr_Cells > 0 ? nr_Cells : 1;
    std::vector<int> status(static_cast<std::size_t>(threads), 0);
    auto part = [&](int t) {
        const int64_t first = static_cast<int64_t>(nr_Cells) * t / threads;
        const int64_t last = static_cast<int64_t>(nr_Cells) * (t + 1) / threads;
        status[t] = insert_range(i, j, K, nr_Pairs, nr_Cells, nr_Links, end_of_row, degree, span_lo, span_hi, fill,
                                 indices, K_out, first, last);
    };
    share(threads, part);
    int result = 0;
    for (int s : status) {
        if (s < 0) return -1;
        if (s > 0) result = 1;
    }
    return result;
}

}  // namespace kernels
