// Aggregation multigrid and preconditioned conjugate gradients on the symmetric
// system of a network in flow units, over plain arrays. No Python header here.
//
// Over the cells that are not fixed:
//   S_ii = diagonal_i - (sum of K over the row's links to itself)
//   S_ij = -(sum of K over the slots of row i naming j)
//   rhs_i = diagonal_i b_i + sum of K_ij x_j over the slots naming a fixed cell j
// Fixed cells are not unknowns; their x is never written.
//
// The finest level is the network's own padded rows; the coarse levels keep their
// rows back to back, with row pointers (their lengths vary too widely to pad). The
// smoother is the sweep kernel forward and then backward on every level, and the
// residual one loop for all levels.
// Everything is single-threaded and summed in a fixed order: the same input gives the
// same bits.
#pragma once

#include "solver/kernels.h"
#include "solver/pages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace multigrid {

// The allocator of the hierarchy's and the solve's arrays. A setup allocates a few
// hundred megabytes of short-lived arrays for a million cells; in 4 KiB pages their
// first touches cost more than the arithmetic, so large ones get a mapping of their
// own (solver/pages.h), through its pool of freed mappings.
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
        void *p = mapped(bytes) ? pages::pool::take(bytes) : std::malloc(bytes ? bytes : 1);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t n) {
        if (mapped(n * sizeof(T))) pages::pool::give(p, n * sizeof(T));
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

// The network's arrays as the solve reads them. The index array may be written by
// another thread while a solve runs: every read of it is range-tested.
struct Network {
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

// A sparse matrix by rows, for the setup only: the finest level with its columns
// ascending within a row, the products with theirs in a fixed order of their own.
struct CSR {
    int32_t rows = 0, cols = 0;
    Buffer<int64_t> ptr;
    Buffer<int32_t> col;
    Buffer<double> val;
};

enum class Coarsening { smoothed, plain };

struct Options {
    Coarsening coarsening = Coarsening::smoothed;
    // On the finest level a link is strong when |S_ij| >= strength_finest times the
    // geometric mean of the largest |S_ik| of rows i and j: it keeps aggregates from
    // spanning the contrasts of heterogeneous links (on 500 x 500 with one sweep each
    // way on every level, sigma(ln K) = 2 and 3 took 25 and 36 iterations measured
    // against the diagonal at 0.15, 20 and 31 with this at 0.5), and unlike the
    // diagonal it gives a uniform grid the same strong links in 2-D and 3-D. Below,
    // where the Galerkin products spread small entries over wider stencils,
    // |S_ij| >= strength sqrt(S_ii S_jj) with a low threshold keeps the coarsening
    // steady (0.08 there took 20 to 31 iterations in 3-D, 0.02 10).
    double strength_finest = 0.5;
    double strength = 0.02;
    // Where the network's K span more than WIDE_CONTRAST, every level is coarsened by
    // pairs instead (Notay's pairwise aggregation, unsmoothed): a row pairs with the
    // free neighbour whose pair has the best two-grid quality mu, if that is at most
    // pair_quality, or stays alone. mu bounds what the pair's constant vector loses
    // against the smoother's diagonal, so that a cell joins the neighbour that carries
    // most of its own conductance, however weak that link is beside the neighbour's
    // others, and no cell is tied by a weak link to one it barely feels: the greedy
    // aggregates above, strong by the rows' largest links, do both on fields of
    // independent log-uniform links, and CG then stalls far above rtol. A lower
    // threshold saves an iteration or two where the coarsening still goes on, and below
    // about 4 it stalls on log-normal fields, the bottom level never reached.
    double pair_quality = 6.0;
    int32_t direct_cells = 400;    // a level this small is solved by Cholesky
    int32_t max_levels = 30;
    // Rows of the finest level's forward sweep between two passes of the residual
    // (Hierarchy::cycle); any value gives the same bits.
    int32_t sweep_block = 2048;
};

// One level below the finest: its matrix, row i's links in slots start[i] ..
// start[i + 1] - 1.
struct Level {
    int32_t n = 0;
    Buffer<int64_t> start;
    Buffer<int32_t> indices;
    Buffer<double> A;         // S_ij / S_ii: the sweep kernel's form, and the residual's
    Buffer<double> diagonal;  // S_ii
    Buffer<double> inverse;   // 1 / S_ii, 0 where S_ii is not positive
    // Wide contrasts only: S_ii less the row's links, which S x in differences needs.
    Buffer<double> storage;
    Buffer<double> x, b, t;   // correction, right-hand side, work
    Buffer<double> c1, v1, c2, v2, r2;  // the K-cycle's two steps on this level
    bool two_steps = true;    // whether the K-cycle may take its second step here
    int64_t links() const { return start.empty() ? 0 : start.back(); }
};

struct Interpolation {             // from level l + 1 to level l (rows: level l)
    Buffer<int32_t> aggregate;  // per row of level l, -1 when in none
    Buffer<int64_t> ptr;
    Buffer<int32_t> col;
    Buffer<double> val;
};

// Dense Cholesky factor of the bottom level, over its rows in `active`.
struct Direct {
    Buffer<int32_t> active;
    Buffer<double> L;         // m x m, lower triangle, row-major
    Buffer<double> work;
    int32_t m = 0;
};

struct Build {
    enum Status { ok, wild, asymmetric } status = ok;
    int64_t slot = -1;             // wild: the flat slot read
    int32_t cell = -1, other = -1; // asymmetric: the link cell -> other
    double forward = 0.0, backward = 0.0;
    bool backward_missing = false;
};

class Hierarchy {
public:
    // Builds every level from the network's free rows. With `keep_aggregates`, the
    // aggregates of the current hierarchy are reused and only the values recomputed.
    Build build(const Network &net, const Options &options, bool keep_aggregates);

    // z = M r on the finest level (z zero at fixed cells); t is n doubles of work.
    // Returns -1 or the flat slot of a neighbour that went wild. M is not linear (the
    // coarse levels are solved by K-cycles), so CG must take it as flexible.
    int64_t apply(const Network &net, const double *r, double *z, double *t);

    int32_t fine_cells = 0;
    int64_t fine_links = 0;
    // How far past row i the free neighbours of the finest level's free rows reach at
    // most (their upper bandwidth): the residual of row i can be formed as soon as a
    // forward sweep has passed row i + fine_reach.
    int32_t fine_reach = 0;
    int32_t sweep_block = 2048;
    bool wide = false;  // built for K of a wide contrast (Options::pair_quality)
    // Wide contrasts only: each free row's diagonal less all its K, as CG forms it.
    Buffer<double> fine_storage;
    std::vector<Interpolation> interpolation;  // interpolation[l]: level l + 1 -> l
    std::vector<Level> levels;                 // levels[0] is the first coarse level
    Direct direct;
    bool direct_at_bottom = false;
    std::size_t bytes() const;
    double operator_complexity() const;

private:
    // Whether level l (0 the finest) is the bottom one, solved by the Cholesky factor.
    bool solved_directly(std::size_t l) const { return direct_at_bottom && l == levels.size(); }
    int64_t cycle(const Network &net, std::size_t l, const double *f, double *x, double *t);
    int64_t kcycle(const Network &net, std::size_t l, const double *f, double *x);
};

// The first cell (or -1) whose system values are not finite: diagonal, b and x of free
// rows, x of fixed cells. `what` names the array.
int32_t first_non_finite(const Network &net, const char **what);

// The flat slot (or -1) of the first used slot of a free row, naming a cell, whose K is
// negative or not finite: S is then no M-matrix, and a NaN would spread through the
// whole solve.
int64_t first_bad_coefficient(const Network &net);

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

struct CGOptions {
    double rtol = 1e-8, atol = 0.0;
    int64_t maxiter = 500;
    enum Preconditioner { none, jacobi, amg } preconditioner = amg;
    // The residual of x itself is formed every `check_every` iterations (besides where
    // the recurrence says done), into a spare vector; CG stops as stagnated once it has
    // not gone below its best for `stagnation` iterations.
    int64_t check_every = 25;
    int64_t stagnation = 200;
};

struct CGOutcome {
    // breakdown: S shown not positive definite (a non-positive S_ii, or p'Sp <= 0);
    // preconditioner_failed: z'r <= 0 or not finite, with S not in question;
    // stagnated: the residual of x has stopped falling, x left at the best seen.
    enum Reason { converged, max_iterations, breakdown, non_finite, wild, preconditioner_failed, stagnated };
    Reason reason = max_iterations;
    int64_t iterations = 0;
    double residual = 0.0, initial = 0.0;
    std::vector<double> history;
    int64_t wild_slot = -1;
};

// Preconditioned CG from the current x. `h` is used when the preconditioner is amg.
CGOutcome cg(const Network &net, Hierarchy *h, const CGOptions &options);

}  // namespace multigrid
