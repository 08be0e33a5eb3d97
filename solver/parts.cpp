// The floating parts of a network, by union-find over its links. Compiled with no
// Python include path.
#include "solver/parts.h"

#include "solver/kernels.h"

#include <vector>

namespace parts {

namespace {

// Path halving: every step points a cell at its grandparent.
int32_t root(std::vector<int32_t> &parent, int32_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

Floating first_floating(const int32_t *indices, const double *K, const double *C, const uint8_t *fixed,
                        int32_t n, std::ptrdiff_t L, int32_t end_of_row, double dt) {
    Floating out;
    // Most steps have storage in every cell: then every part is held, and one pass
    // over the capacities says so.
    bool all_stored = true;
    for (int32_t i = 0; i < n && all_stored; ++i)
        if (!fixed[i] && !(kernels::capacity_term(C[i], dt) != 0.0)) all_stored = false;
    if (all_stored || dt == 0.0) return out;

    std::vector<int32_t> parent(static_cast<std::size_t>(n));
    std::vector<uint8_t> held(static_cast<std::size_t>(n), 0);
    for (int32_t i = 0; i < n; ++i) parent[i] = i;
    const uint32_t limit = static_cast<uint32_t>(n);
    for (int32_t i = 0; i < n; ++i) {
        if (fixed[i]) continue;
        if (kernels::capacity_term(C[i], dt) != 0.0) held[i] = 1;
        const int32_t *row = indices + static_cast<std::ptrdiff_t>(i) * L;
        const double *k = K + static_cast<std::ptrdiff_t>(i) * L;
        for (std::ptrdiff_t j = 0; j < L && row[j] != end_of_row; ++j) {
            const int32_t c = row[j];
            if (static_cast<uint32_t>(c) >= limit || c == i || k[j] == 0.0) continue;
            if (fixed[c]) {
                held[i] = 1;
                continue;
            }
            // The lower root becomes the parent, so that a part's root is its lowest
            // cell once every link has been met.
            const int32_t a = root(parent, i), b = root(parent, c);
            if (a < b) parent[b] = a;
            else if (b < a) parent[a] = b;
        }
    }
    for (int32_t i = 0; i < n; ++i)
        if (!fixed[i] && held[i]) held[root(parent, i)] = 1;
    for (int32_t i = 0; i < n; ++i) {
        if (fixed[i] || held[root(parent, i)]) continue;
        out.cell = root(parent, i);
        for (int32_t c = 0; c < n; ++c)
            if (!fixed[c] && root(parent, c) == out.cell) ++out.size;
        return out;
    }
    return out;
}

}  // namespace parts
