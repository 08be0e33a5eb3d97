// The symmetric system of a network in flow units, over plain arrays: its matrix S for
// the setup, its residual and its products for the solves, and the checks a solve
// makes before it trusts the arrays. No Python header here.
//
// Over the cells that are not fixed:
//   S_ii = diagonal_i - (sum of K over the row's links to itself)
//   S_ij = -(sum of K over the slots of row i naming j)
//   rhs_i = diagonal_i b_i + sum of K_ij x_j over the slots naming a fixed cell j
// Fixed cells are not unknowns; their x is never written.
#pragma once

#include "solver/kernels.h"
#include "solver/sparse.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace multigrid {

// The network's arrays as the setup and the solves read them. The index array may be
// written by another thread while a solve runs: every read of it is range-tested.
struct SystemView {
    int32_t n;
    std::ptrdiff_t L;
    const int32_t *indices;
    const double *K;
    const double *A;         // -K / diagonal, written by the assembly: the row-scaled form
    const double *diagonal;
    const double *b;
    double *x;
    const uint8_t *fixed;
};

// The residual of one level's rows, in either of two forms: with the coefficients K
// of the network (Scaled false),
//   r_i = d_i (b_i - x_i) + sum_j K_ij x_j,
// which is rhs - S x on the rows of a network; or with row-scaled coefficients and
// right-hand side (Scaled true), those of a coarse level (A = S_ij / S_ii, d = S_ii)
// or the network's own A with its diagonal (the same to rounding),
//   r_i = d_i (b_i - x_i - sum_j A_ij x_j).
// Without b (HasRhs false) r = -S x. Rows marked in `fixed` (when given) get 0.
// Rows are padded to L slots, or with RowPointers back to back from start[i] to
// start[i + 1] (L unused).
// Returns -1, or the flat slot of a neighbour outside 0 .. n - 1 (the loop stops there).
// Each row's value goes to sink(i, r_i) as soon as it is formed, so that a caller
// can use it (restrict it, take a dot product) in the same pass.
// residual_range forms rows first .. last - 1 only.
template <bool Scaled, bool HasRhs, bool RowPointers = false, typename Sink>
inline int64_t residual_range(int32_t first, int32_t last, int32_t n, std::ptrdiff_t L, const int64_t *start,
                              const int32_t *indices, const double *coefficients, const double *d, const double *b,
                              const double *x, const uint8_t *fixed, Sink &&sink) {
    const uint32_t limit = static_cast<uint32_t>(n);
    for (int32_t i = first; i < last; ++i) {
        if (fixed != nullptr && fixed[i]) {
            sink(i, 0.0);
            continue;
        }
        const std::ptrdiff_t at = RowPointers ? static_cast<std::ptrdiff_t>(start[i]) : static_cast<std::ptrdiff_t>(i) * L;
        const std::ptrdiff_t links = RowPointers ? static_cast<std::ptrdiff_t>(start[i + 1] - start[i]) : L;
        const int32_t *row = indices + at;
        const double *k = coefficients + at;
        double s = Scaled ? (HasRhs ? b[i] - x[i] : -x[i]) : d[i] * ((HasRhs ? b[i] : 0.0) - x[i]);
        for (std::ptrdiff_t j = 0; j < links; ++j) {
            const int32_t c = row[j];
            if (static_cast<uint32_t>(c) >= limit) {
                if (c == kernels::END_OF_ROW) break;
                return static_cast<int64_t>(i) * L + j;
            }
            if (Scaled) s -= k[j] * x[c];
            else s += k[j] * x[c];
        }
        sink(i, Scaled ? d[i] * s : s);
    }
    return -1;
}

template <bool Scaled, bool HasRhs, bool RowPointers = false, typename Sink>
inline int64_t residual_rows(int32_t n, std::ptrdiff_t L, const int64_t *start, const int32_t *indices,
                             const double *coefficients, const double *d, const double *b, const double *x,
                             const uint8_t *fixed, Sink &&sink) {
    return residual_range<Scaled, HasRhs, RowPointers>(0, n, n, L, start, indices, coefficients, d, b, x, fixed,
                                                       std::forward<Sink>(sink));
}

// rhs - S x of a network's rows (see residual_rows); -S x when b is null.
inline int64_t residual(int32_t n, std::ptrdiff_t L, const int32_t *indices, const double *K, const double *d,
                        const double *b, const double *x, const uint8_t *fixed, double *r) {
    auto store = [r](int32_t i, double v) { r[i] = v; };
    return b != nullptr ? residual_rows<false, true>(n, L, nullptr, indices, K, d, b, x, fixed, store)
                        : residual_rows<false, false>(n, L, nullptr, indices, K, d, b, x, fixed, store);
}

// What the setup of a system found: its S is usable (ok), a neighbour read outside
// 0 .. n - 1, or a link whose reverse is missing or differs.
struct SetupStatus {
    enum Status { ok, outside, asymmetric } status = ok;
    int64_t slot = -1;             // outside: the flat slot read
    int32_t cell = -1, other = -1; // asymmetric: the link cell -> other
    double forward = 0.0, backward = 0.0;
    bool backward_missing = false;
};

// S over the free rows of the network in CSR form (fixed rows empty, links to fixed
// cells left out), the diagonal in its place among the columns.
// Also gives the largest K and the smallest positive one of the links between free cells.
SetupStatus system_matrix(const SystemView &net, CSR &S, double *largest, double *smallest);

// The first link in row order (of S from system_matrix) whose reverse is missing or
// differs; ok when there is none.
SetupStatus check_symmetric(const CSR &S);

// The first cell (or -1) whose system values are not finite: diagonal, b and x of free
// rows, x of fixed cells. `what` names the array.
int32_t first_non_finite(const SystemView &net, const char **what);

// The flat slot (or -1) of the first used slot of a free row, naming a cell, whose K is
// negative or not finite: S is then no M-matrix, and a NaN would spread through the
// whole solve.
int64_t first_bad_coefficient(const SystemView &net);

// The ratio of the largest K to the smallest positive one over the used slots of free
// rows that name another free cell. From WIDE_CONTRAST on, products with S are formed
// in differences, on every level of the hierarchy too, and the hierarchy is built by
// pairs (Options::pair_quality) with the diagonals of its coarse levels summed from
// positive terms: rows of S formed as S_ii x_i - sum_j K_ij x_j carry an error of a
// rounding of S_ii x_i, and a coarse diagonal formed by cancellation one of the
// largest K it cancelled, which where K spans 1e24 swamp every flow through the weak
// links.
constexpr double WIDE_CONTRAST = 1e12;
bool wide_contrast(double largest, double smallest);

// A fingerprint of the bytes of an array (not a checksum against malice: it decides
// only whether a hierarchy is rebuilt, and a stale one still converges to the same
// answer, more slowly).
uint64_t fingerprint(const void *data, std::size_t bytes, uint64_t seed);

// The free rows of S x in differences, v_i = s_i x_i + sum_j K_ij (x_i - x_j) over every
// used slot, s_i the row's storage (its diagonal less all its K), with x_j at a fixed
// neighbour as given: rhs_i - v_i is row i of rhs - S x, and for an x that is 0 at the
// fixed cells v = S x. Gives sink(i, v_i, e_i) with e_i = s_i x_i^2 + sum_j w_j K_ij
// (x_i - x_j)^2, w_j 1/2 for a free neighbour (its own row holds the other half) and 1
// for a fixed one: for such an x the e_i add up to x'Sx in terms of one sign (s_i
// aside, below 0 only where K changed after the assembly). Returns -1 or the flat slot
// of a neighbour outside 0 .. n - 1.
template <typename Sink>
int64_t difference_rows(const SystemView &net, const double *storage, const double *x, Sink &&sink) {
    const int32_t n = net.n;
    const uint32_t limit = static_cast<uint32_t>(n);
    for (int32_t i = 0; i < n; ++i) {
        if (net.fixed[i]) continue;
        const int32_t *idx = net.indices + static_cast<std::ptrdiff_t>(i) * net.L;
        const double *k = net.K + static_cast<std::ptrdiff_t>(i) * net.L;
        const double xi = x[i];
        double v = storage[i] * xi, e = storage[i] * (xi * xi);
        for (std::ptrdiff_t j = 0; j < net.L; ++j) {
            const int32_t c = idx[j];
            if (static_cast<uint32_t>(c) >= limit) {
                if (c == kernels::END_OF_ROW) break;
                return static_cast<int64_t>(i) * net.L + j;
            }
            const double dx = xi - x[c];
            const double flow = k[j] * dx;
            v += flow;
            e += (net.fixed[c] ? 1.0 : 0.5) * (flow * dx);
        }
        sink(i, v, e);
    }
    return -1;
}


// What one pass over a network's free rows tells a solve before it starts: whether S
// is shown not positive definite by a row (a non-positive S_ii or diagonal), and
// whether the K of the links between free cells span a wide contrast (wide_contrast),
// for which products with S are formed in differences.
struct RowScan {
    bool bad_diagonal = false;
    bool wide = false;
};

// The scan, storing each free row's storage (its diagonal less all its K: the s_i of
// difference_rows) and, where `sii` is given, its S_ii, the Jacobi preconditioner's
// diagonal. Fixed rows are not written.
RowScan scan_rows(const SystemView &net, double *storage, double *sii);

// S of a network's free rows as a solve applies it: by rows, or in differences where the
// scan found a wide contrast. Each product returns -1 or the flat slot of a neighbour
// outside 0 .. n - 1, where it stopped.
class SystemOperator {
public:
    SystemOperator(const SystemView &net, const double *storage, bool differences)
        : net_(net), storage_(storage), differences_(differences) {}
    bool differences() const { return differences_; }
    // rhs of the free rows into `rhs`, 0 at fixed rows: the residual of the x that is
    // the fixed values alone, formed in `work`.
    int64_t right_hand_side(double *work, double *rhs) const;
    // rhs - S x at the network's x into r, 0 at fixed rows.
    int64_t residual(double *r) const;
    // y = -S p for a p that is 0 at the fixed cells, and p'Sp summed in the same pass
    // in row order: as -p'y by rows, or in differences as the sum of the rows' energies.
    int64_t product(const double *p, double *y, double *pSp) const;
    // p'Sp as the sum of the rows' energies, terms of one sign (difference_rows).
    int64_t energy(const double *p, double *pSp) const;

private:
    const SystemView &net_;
    const double *storage_;
    bool differences_;
};

}  // namespace multigrid
