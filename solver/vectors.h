// Dot products and norms of the solves, summed in a fixed order: the same input gives
// the same bits. No Python header here.
#pragma once

#include <cmath>
#include <cstdint>

namespace multigrid {

// Four partial sums, lane i % 4, added in a fixed order at the end: one running sum
// would wait on the adder's latency at every element.
struct Lanes {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    double total() const { return (s[0] + s[1]) + (s[2] + s[3]); }
};

inline double dot(const double *a, const double *b, int32_t n) {
    Lanes sum;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int q = 0; q < 4; ++q) sum.s[q] += a[i + q] * b[i + q];
    for (; i < n; ++i) sum.s[i & 3] += a[i] * b[i];
    return sum.total();
}

// a'b, returned, and a'c into *ac, in one pass, each summed as dot() sums it.
inline double dot2(const double *a, const double *b, const double *c, int32_t n, double *ac) {
    Lanes ab_sum, ac_sum;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int q = 0; q < 4; ++q) {
            ab_sum.s[q] += a[i + q] * b[i + q];
            ac_sum.s[q] += a[i + q] * c[i + q];
        }
    for (; i < n; ++i) {
        ab_sum.s[i & 3] += a[i] * b[i];
        ac_sum.s[i & 3] += a[i] * c[i];
    }
    *ac = ac_sum.total();
    return ab_sum.total();
}

inline double norm2(const double *a, int32_t n) { return std::sqrt(dot(a, a, n)); }

}  // namespace multigrid
