// The passes of from_links around numpy's sort. Compiled with no Python include path.
#include "solver/links.h"

#include <cmath>

namespace kernels {

int64_t link_keys(const int64_t *i, const int64_t *j, const double *K, int64_t nr_Pairs, int32_t nr_Cells,
                  int64_t *key, int64_t *descents, int32_t *lower, int32_t *higher) {
    const uint64_t limit = static_cast<uint64_t>(nr_Cells);
    int64_t previous = INT64_MIN, down = 0;
    for (int64_t p = 0; p < nr_Pairs; ++p) {
        const int64_t a = i[p], b = j[p];
        const double k = K[p];
        // NaN fails k >= 0 quietly through isgreaterequal; infinity fails k < inf.
        if (static_cast<uint64_t>(a) >= limit || static_cast<uint64_t>(b) >= limit || a == b ||
            !std::isgreaterequal(k, 0.0) || !std::isless(k, HUGE_VAL)) {
            *descents = down;
            return p;
        }
        const int64_t lo = a < b ? a : b, hi = a < b ? b : a;
        const int64_t v = lo * nr_Cells + hi;
        down += v < previous;
        previous = v;
        key[p] = v;
        ++higher[lo];
        ++lower[hi];
    }
    *descents = down;
    return -1;
}

int32_t largest_degree(const int32_t *lower, const int32_t *higher, int32_t nr_Cells) {
    int32_t most = 0;
    for (int32_t r = 0; r < nr_Cells; ++r) {
        const int32_t d = lower[r] + higher[r];
        most = d > most ? d : most;
    }
    return most;
}

int fill_links(const int64_t *i, const int64_t *j, const double *K, const int64_t *order,
               int64_t nr_Pairs, int32_t nr_Cells, std::ptrdiff_t nr_Links, int32_t end_of_row,
               const int32_t *lower, int32_t *fill, int32_t *indices, double *K_out) {
    const uint64_t limit = static_cast<uint64_t>(nr_Cells);
    const uint64_t pairs = static_cast<uint64_t>(nr_Pairs);
    // A row's greater neighbours follow its lesser ones: their slots start at lower[r].
    int32_t *const low_fill = fill, *const high_fill = fill + nr_Cells;
    for (int64_t r = 0; r < 2 * static_cast<int64_t>(nr_Cells); ++r) fill[r] = 0;
    int64_t last_lo = -1, last_hi = -1;
    for (int64_t k = 0; k < nr_Pairs; ++k) {
        const int64_t p = order != nullptr ? order[k] : k;
        if (static_cast<uint64_t>(p) >= pairs) return -1;
        const int64_t a = i[p], b = j[p];
        if (static_cast<uint64_t>(a) >= limit || static_cast<uint64_t>(b) >= limit) return -1;
        const int64_t lo = a < b ? a : b, hi = a < b ? b : a;
        if (lo == last_lo && hi == last_hi) return 1;
        last_lo = lo, last_hi = hi;
        // The greater cell's lesser neighbour: slots 0 .. lower[hi] - 1, in order of lo.
        const int32_t low_slot = low_fill[hi];
        // The lesser cell's greater neighbour: after its lesser ones, in order of hi.
        const int32_t high_slot = lower[lo] + high_fill[lo];
        if (low_slot >= lower[hi] || high_slot >= nr_Links) return -1;
        ++low_fill[hi];
        ++high_fill[lo];
        indices[hi * nr_Links + low_slot] = static_cast<int32_t>(lo);
        K_out[hi * nr_Links + low_slot] = K[p];
        indices[lo * nr_Links + high_slot] = static_cast<int32_t>(hi);
        K_out[lo * nr_Links + high_slot] = K[p];
    }
    for (int32_t r = 0; r < nr_Cells; ++r)
        for (std::ptrdiff_t s = lower[r] + high_fill[r]; s < nr_Links; ++s) {
            indices[r * nr_Links + s] = end_of_row;
            K_out[r * nr_Links + s] = 0.0;
        }
    return 0;
}

}  // namespace kernels
