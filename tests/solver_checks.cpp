// Checks of the Python-free library that no Python call can see: a sweep split into
// ranges of rows is one sweep, rows with pointers sweep as padded rows do, and the
// block size of the finest level's sweep changes no bit of the multigrid; and the
// multigrid's pieces against small dense references (aggregates, interpolations, the
// Galerkin product, the Cholesky factor), its setup, preconditioners and work vectors,
// its update for a new K, and BiCGSTAB on a non-symmetric system.
// Built and run by test_solver_library.py; prints what differs and exits 1.
#include "solver/kernels.h"
#include "solver/multigrid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Runs a fixed sequence of checks on random rows, grids and small matrices, each computing a
// result by two routes, or testing it against its definition, and handing a verdict to check().
// That function prints and counts failures without stopping, and main turns the count into the
// exit code. One generator goes by reference from check to check, so adding, removing or
// reordering draws changes the data of the checks that follow it. The views handed to the library
// are bare pointers into a Net or a General, so the checks restore x by copying into the same
// vector and never by replacing it.
int failures = 0;

// A failed check does not end its caller, so code after a check must cope with the state that the
// check has just rejected. The number in brackets names the case, and callers often build it from
// several parts, such as variant * 10 + kind.
void check(bool ok, const char *what, int variant) {
    if (!ok) {
        std::printf("FAIL %s (%d)\n", what, variant);
        ++failures;
    }
}

// Compares bytes, not values: 0.0 and -0.0 differ here, while two NaNs of the same pattern agree.
// The sizes are compared first, so memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Random padded rows: up to L neighbours each, any cells (the cell itself and the one
// swept just before included), then the marker.
struct Padded {
    // Row i holds slots i * L to i * L + L - 1. A row with L neighbours has no room for a marker,
    // so a reader must stop at L as well as at END_OF_ROW.
    int32_t n, L;
    std::vector<int32_t> indices;
    std::vector<double> A, b;
};

Padded random_rows(std::mt19937_64 &rng, int32_t n, int32_t L) {
    // The indices start out as markers, so a row given fewer than L neighbours below is already
    // ended correctly, and a row given none is a marker from its first slot on.
    Padded p{n, L, std::vector<int32_t>(static_cast<std::size_t>(n) * L, kernels::END_OF_ROW),
             std::vector<double>(static_cast<std::size_t>(n) * L, 0.0), std::vector<double>(n)};
    std::uniform_int_distribution<int32_t> cell(0, n - 1), count(0, L);
    std::uniform_real_distribution<double> value(-0.3, 0.3);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t used = count(rng);
        for (int32_t j = 0; j < used; ++j) {
            // The first slot takes the row before and the second the row after, where these exist,
            // so that a sweep in either direction often reads a value it has just written. Row 5
            // gets 4, then 6, then random cells; row 0 has no row before it and draws its first
            // cell at random. Repeats within a row are possible.
            const int32_t c = j == 0 && i > 0 ? i - 1 : j == 1 && i + 1 < n ? i + 1 : cell(rng);
            p.indices[static_cast<std::size_t>(i) * L + j] = c;
            p.A[static_cast<std::size_t>(i) * L + j] = value(rng);
        }
        p.b[i] = value(rng);
    }
    return p;
}

// Sweeps the ranges one after another on the same x, with the ranged flag added to the caller's
// variant, and returns the largest norm of them, which is to equal the norm of the undivided
// sweep. The result is -1.0 if a range stops, a value that no completed sweep gives because the
// norm starts at 0 and only grows. cuts must not be empty, since its size less one is unsigned.
template <kernels::Sweep Variant>
double sweep_in_ranges(const kernels::System &whole, const std::vector<int32_t> &cuts) {
    constexpr bool Backward = kernels::has(Variant, kernels::Sweep::backward);
    // cuts: ascending row numbers from 0 to n; a backward sweep takes the ranges from
    // the last one down.
    double norm = 0.0;
    const std::size_t ranges = cuts.size() - 1;
    for (std::size_t k = 0; k < ranges; ++k) {
        // With three ranges a backward sweep takes 2, 1, 0. Taken in ascending order, its rows
        // would read neighbours not yet updated and the bits would differ from the whole sweep's.
        const std::size_t r = Backward ? ranges - 1 - k : k;
        // The copy gives each range its own row limits but still points to the same x, which is
        // how one range sees what the ranges before it wrote.
        kernels::System s = whole;
        s.first_row = cuts[r];
        s.last_row = cuts[r + 1];
        const kernels::SweepResult out = kernels::sweep<Variant | kernels::Sweep::ranged>(s);
        if (out.stopped >= 0) return -1.0;
        if (out.norm > norm) norm = out.norm;
    }
    return norm;
}

// Sweeps one random system from the same x0 in four ways: whole, in ranges, with row pointers, and
// with both. The first is the reference, and the others must match its x to the bit and its norm
// exactly.
template <kernels::Sweep Direction>
void check_ranges(std::mt19937_64 &rng, int variant) {
    using kernels::Sweep;
    constexpr bool Backward = Direction == Sweep::backward;
    const Padded p = random_rows(rng, 300, 6);
    // Row i will take the entries start[i] to start[i + 1] - 1, hence n + 1 numbers. Rows of 2, 0
    // and 3 neighbours give 0, 2, 2, 5.
    std::vector<int64_t> start(p.n + 1, 0);
    std::vector<int32_t> packed_indices;
    std::vector<double> packed_A;
    for (int32_t i = 0; i < p.n; ++i) {
        // The test of j against L comes first, because in a full last row the slot after it lies
        // beyond the end of indices.
        for (int32_t j = 0; j < p.L && p.indices[static_cast<std::size_t>(i) * p.L + j] != kernels::END_OF_ROW; ++j) {
            packed_indices.push_back(p.indices[static_cast<std::size_t>(i) * p.L + j]);
            packed_A.push_back(p.A[static_cast<std::size_t>(i) * p.L + j]);
        }
        start[i + 1] = static_cast<int64_t>(packed_indices.size());
    }
    std::vector<double> x0(p.n);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (double &v : x0) v = value(rng);

    // The sweep works in place, so each of the four runs needs a fresh copy of x0, and this one
    // must stay untouched afterwards as the reference.
    std::vector<double> whole = x0;
    kernels::System s{whole.data(), p.b.data(), p.A.data(), p.indices.data(), nullptr, p.n, p.L, kernels::END_OF_ROW};
    const double norm = kernels::sweep<Direction>(s).norm;

    std::vector<int32_t> cuts{0};
    // Steps run from 0 to 40, so two equal cuts, that is an empty range, do occur and must change
    // nothing. The minimum makes the last cut exactly n: from 285 a step of 40 gives 300, not 325.
    std::uniform_int_distribution<int32_t> step(0, 40);
    while (cuts.back() < p.n) cuts.push_back(std::min(p.n, cuts.back() + step(rng)));

    std::vector<double> split = x0;
    // Only x is redirected; the rest of the system is shared with the whole sweep, whose result in
    // `whole` is no longer written.
    s.x = split.data();
    const double split_norm = sweep_in_ranges<Direction>(s, cuts);
    check(same_bits(whole, split) && split_norm == norm, Backward ? "backward sweep in ranges" : "forward sweep in ranges",
          variant);

    std::vector<double> packed = x0;
    // L is given as 0 here: with packed rows there is no common width, and the extent of a row
    // comes from start alone. This system therefore goes only with variants that carry
    // row_pointers.
    kernels::System r{packed.data(), p.b.data(), packed_A.data(), packed_indices.data(), nullptr, p.n, 0,
                      kernels::END_OF_ROW, start.data()};
    const double packed_norm = kernels::sweep<Direction | Sweep::row_pointers>(r).norm;
    check(same_bits(whole, packed) && packed_norm == norm, Backward ? "backward sweep, row pointers" : "forward sweep, row pointers",
          variant);

    std::vector<double> packed_split = x0;
    r.x = packed_split.data();
    const double packed_split_norm = sweep_in_ranges<Direction | Sweep::row_pointers>(r, cuts);
    check(same_bits(whole, packed_split) && packed_split_norm == norm,
          Backward ? "backward sweep in ranges, row pointers" : "forward sweep in ranges, row pointers", variant);
}

// A symmetric network: a grid of `side`^dim cells with random coefficients, the
// outer ring fixed, and, with `shuffle`, its cells numbered at random (so that the
// links reach far past each row).
struct Net {
    // Slots are laid out as in Padded. K holds the positive coefficient of each link, stored once
    // in each of its two rows, and A the same link as -K over the row's diagonal, so a change to K
    // or diagonal does not reach A by itself.
    int32_t n, L;
    std::vector<int32_t> indices;
    std::vector<double> K, A, diagonal, b, x;
    std::vector<uint8_t> fixed;
    // Hands out pointers into the vectors, without copies. The Net must outlive the view and its
    // vectors must not be resized, but writes to their elements, such as a new K or a restored x,
    // are seen through a view taken earlier.
    multigrid::SystemView view() {
        return {n, L, indices.data(), K.data(), A.data(), diagonal.data(), b.data(), x.data(), fixed.data()};
    }
};

// Builds the cells in grid order c but stores each at row number[c], so the same loops serve both
// the plain and the shuffled numbering. A grid of side 24 in 2 dimensions has 576 rows of 4 slots.
// dim may be at most 3, the length of the stride table.
Net grid(std::mt19937_64 &rng, int32_t side, int dim, bool shuffle) {
    int32_t n = 1;
    for (int d = 0; d < dim; ++d) n *= side;
    const int32_t L = 2 * dim;
    std::vector<int32_t> number(n);
    for (int32_t i = 0; i < n; ++i) number[i] = i;
    if (shuffle) std::shuffle(number.begin(), number.end(), rng);
    Net net{n, L, std::vector<int32_t>(static_cast<std::size_t>(n) * L, kernels::END_OF_ROW),
            std::vector<double>(static_cast<std::size_t>(n) * L, 0.0), std::vector<double>(static_cast<std::size_t>(n) * L, 0.0),
            std::vector<double>(n), std::vector<double>(n), std::vector<double>(n, 0.0), std::vector<uint8_t>(n, 0)};
    std::vector<double> k(n);
    std::uniform_real_distribution<double> spread(-1.5, 1.5), value(-1.0, 1.0);
    // The exponential keeps each k positive, between about 0.22 and 4.5, so the harmonic mean
    // below never divides by zero.
    for (double &v : k) v = std::exp(spread(rng));
    const int32_t stride[3] = {1, side, side * side};
    for (int32_t c = 0; c < n; ++c) {
        const int32_t i = number[c];
        int32_t at = 0;
        for (int d = 0; d < dim; ++d) {
            // The cell's coordinate along axis d. With side 20, cell 47 is at 47 % 20 = 7 along
            // the first axis and at 47 / 20 = 2 along the second.
            const int32_t position = (c / stride[d]) % side;
            if (position == 0 || position == side - 1) net.fixed[i] = 1;
            // A side without a neighbour yields -1 and is skipped without advancing `at`, so the
            // links of a row stay packed at its front with the markers behind them.
            for (int32_t other : {position > 0 ? c - stride[d] : -1, position < side - 1 ? c + stride[d] : -1}) {
                if (other < 0) continue;
                const int32_t j = number[other];
                net.indices[static_cast<std::size_t>(i) * L + at] = j;
                // The harmonic mean of the two cells: 1 and 3 give 2 * 1 * 3 / 4 = 1.5. Doubling
                // is exact, so both ends of a link compute the same value, which keeps K
                // symmetric.
                net.K[static_cast<std::size_t>(i) * L + at] = 2.0 * k[c] * k[other] / (k[c] + k[other]);
                ++at;
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int32_t j = 0; j < L && net.indices[static_cast<std::size_t>(i) * L + j] != kernels::END_OF_ROW; ++j)
            sum += net.K[static_cast<std::size_t>(i) * L + j];
        // The extra 0.01 makes the diagonal of a free row larger than the sum of its links, so the
        // system is positive definite even without the fixed ring. A fixed row gets diagonal 1
        // and, below, zeros in A.
        net.diagonal[i] = net.fixed[i] ? 1.0 : sum + 0.01;
        for (int32_t j = 0; j < L && net.indices[static_cast<std::size_t>(i) * L + j] != kernels::END_OF_ROW; ++j)
            net.A[static_cast<std::size_t>(i) * L + j] = net.fixed[i] ? 0.0 : -net.K[static_cast<std::size_t>(i) * L + j] / net.diagonal[i];
        net.b[i] = value(rng);
        // A fixed cell carries its prescribed value in x from the start, while a free cell starts
        // at 0. Solves that are to be compared must therefore start from the same saved x, not
        // from zeros.
        net.x[i] = net.fixed[i] ? value(rng) : 0.0;
    }
    return net;
}

// Builds a hierarchy, applies one cycle and runs one solve for each block size. The first size
// gives the reference vectors and the later ones must reproduce them to the bit.
void check_blocks(std::mt19937_64 &rng, int32_t side, int dim, bool shuffle, int variant) {
    Net net = grid(rng, side, dim, shuffle);
    const multigrid::SystemView view = net.view();
    std::vector<double> r(net.n), z_reference, x_reference;
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // The residual is zero in the fixed rows, where there is nothing to correct.
    for (int32_t i = 0; i < net.n; ++i) r[i] = net.fixed[i] ? 0.0 : value(rng);
    const std::vector<double> x0 = net.x;
    bool first = true;
    // The first size takes the whole net as one block and so serves as the reference. The grids
    // used have 900 and 729 cells, so 2048 tests a block larger than the net.
    for (int32_t block : {net.n, 1, 7, 2048}) {
        multigrid::Options options;
        options.sweep_block = block;
        options.direct_cells = 20;  // levels enough below the finest even on small grids
        multigrid::Hierarchy h;
        check(h.build(view, options).status == multigrid::SetupStatus::ok, "hierarchy built", variant);
        check(h.levels.size() >= 2, "two coarse levels at least", variant);
        std::vector<double> z(net.n), t(net.n);
        check(h.apply(view, r.data(), z.data(), t.data()) < 0, "cycle", variant);
        // The solve before left its solution in net.x. It is overwritten in place because view
        // still points there.
        std::copy(x0.begin(), x0.end(), net.x.begin());
        const multigrid::CGOutcome out = multigrid::cg(view, &h, multigrid::CGOptions());
        check(out.reason == multigrid::CGOutcome::converged, "converged", variant);
        if (first) {
            z_reference = z;
            x_reference = net.x;
            first = false;
        } else {
            // The block size is part of the number printed: grid 2 with block 7 reports 20007.
            check(same_bits(z, z_reference), "cycle with another sweep block", variant * 10000 + block);
            check(same_bits(net.x, x_reference), "solve with another sweep block", variant * 10000 + block);
        }
    }
}

// --- the pieces of the multigrid against small dense references ----------------

using Dense = std::vector<double>;  // row-major

// Adds entries instead of assigning them, so a column that occurs twice in a row counts with its
// sum, as it would in a sparse product with a vector.
Dense dense(const multigrid::CSR &M) {
    Dense D(static_cast<std::size_t>(M.rows) * M.cols, 0.0);
    for (int32_t i = 0; i < M.rows; ++i)
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) D[static_cast<std::size_t>(i) * M.cols + M.col[a]] += M.val[a];
    return D;
}

// A B of dense matrices, A r x m, B m x c.
Dense times(const Dense &A, const Dense &B, int32_t r, int32_t m, int32_t c) {
    Dense C(static_cast<std::size_t>(r) * c, 0.0);
    for (int32_t i = 0; i < r; ++i)
        for (int32_t k = 0; k < m; ++k) {
            const double a = A[static_cast<std::size_t>(i) * m + k];
            if (a == 0.0) continue;
            for (int32_t j = 0; j < c; ++j) C[static_cast<std::size_t>(i) * c + j] += a * B[static_cast<std::size_t>(k) * c + j];
        }
    return C;
}

// A is r x c and the result c x r, so the row stride of T is r. The caller must give the shape, as
// a Dense does not know its own.
Dense transposed(const Dense &A, int32_t r, int32_t c) {
    Dense T(A.size());
    for (int32_t i = 0; i < r; ++i)
        for (int32_t j = 0; j < c; ++j) T[static_cast<std::size_t>(j) * r + i] = A[static_cast<std::size_t>(i) * c + j];
    return T;
}

// A NaN does not show in the result, since std::max keeps m when the comparison with a NaN is
// false. close() finds NaNs by its own comparison.
double largest_magnitude(const Dense &A) {
    double m = 0.0;
    for (double v : A) m = std::max(m, std::fabs(v));
    return m;
}

// Whether A and B agree to rounding: every entry within a few hundred units of the
// last place of the largest entry.
bool close(const Dense &A, const Dense &B) {
    if (A.size() != B.size()) return false;
    const double tolerance = 1e-13 * std::max(largest_magnitude(A), largest_magnitude(B));
    // The comparison is negated so that a NaN on either side, for which <= is false, counts as a
    // difference. Two zero matrices have tolerance 0 and still pass, as 0 <= 0.
    for (std::size_t k = 0; k < A.size(); ++k)
        if (!(std::fabs(A[k] - B[k]) <= tolerance)) return false;
    return true;
}

// Demands the same order of entries within each row as well as the same values to the bit. Two
// matrices that are equal mathematically but sorted differently do not pass.
bool same_csr(const multigrid::CSR &A, const multigrid::CSR &B) {
    return A.rows == B.rows && A.cols == B.cols && A.ptr == B.ptr && A.col == B.col && A.val.size() == B.val.size() &&
           std::memcmp(A.val.data(), B.val.data(), A.val.size() * sizeof(double)) == 0;
}

// S of a grid's free rows, its diagonal, and the Galerkin product of a level below
// (with `coarse`), for the aggregation and the interpolation to work on.
struct Operator {
    multigrid::CSR S;
    multigrid::Buffer<double> d;
};

// The diagonal is read out of S, so S must be filled first. The net is not const because its view
// hands out pointers that can be written through.
Operator fine_operator(Net &net) {
    Operator o;
    double largest = 0.0, smallest = 0.0;
    multigrid::system_matrix(net.view(), o.S, &largest, &smallest);
    o.d = multigrid::diagonal_of(o.S);
    return o;
}

// Takes one coarsening step by hand: aggregate, interpolate with smoothing, then form P'(SP). The
// result has one row per aggregate of the fine operator and gives the checks a matrix that is no
// longer a plain grid.
Operator coarse_operator(const Operator &fine) {
    multigrid::Buffer<int32_t> agg;
    const int32_t nc = multigrid::aggregate(fine.S, fine.d, 0.5, true, agg);
    const multigrid::CSR P = multigrid::interpolate(fine.S, fine.d, agg, nc, multigrid::Coarsening::smoothed, false);
    Operator o;
    o.S = multigrid::product(multigrid::transpose(P), multigrid::product(fine.S, P));
    o.d = multigrid::diagonal_of(o.S);
    return o;
}

// Every row with a link that counts (a non-zero entry off the diagonal) is in exactly
// one aggregate, 0 .. count - 1; every other row in none; and every aggregate has a row.
void check_aggregates(const Operator &o, double theta, bool by_largest, int variant) {
    const multigrid::CSR &S = o.S;
    multigrid::Buffer<int32_t> agg;
    const int32_t count = multigrid::aggregate(S, o.d, theta, by_largest, agg);
    // A negative count would turn into a huge size when cast, so it is clamped to 0; the test of
    // count on the next line then fails the check.
    std::vector<int32_t> members(static_cast<std::size_t>(std::max(count, 0)), 0);
    bool ok = count > 0 && agg.size() == static_cast<std::size_t>(S.rows);
    // With ok false from the size test the loop does not run, so agg is never read beyond its end.
    for (int32_t i = 0; ok && i < S.rows; ++i) {
        bool linked = false;
        for (int64_t a = S.ptr[i]; a < S.ptr[i + 1]; ++a)
            if (S.col[a] != i && S.val[a] != 0.0) linked = true;
        // Fails if exactly one of "has a link" and "has an aggregate" holds, for instance a linked
        // row with agg -1. The upper bound is tested before the increment, so members is only
        // indexed within 0 to count - 1.
        if (linked != (agg[i] >= 0) || agg[i] >= count) ok = false;
        else if (agg[i] >= 0) ++members[agg[i]];
    }
    for (int32_t m : members) ok = ok && m > 0;
    check(ok, "every linked row in exactly one aggregate", variant);
}

// Pairs: every row with a negative link is in exactly one aggregate of one or two rows,
// the two linked, with mu = in_series(d_i, d_j) / (w + in_series(s_i, s_j)) at most the
// quality; every other row in none. s is the row's diagonal less its links.
void check_pairs(const Operator &o, double quality, int variant) {
    const multigrid::CSR &S = o.S;
    multigrid::Buffer<double> storage(static_cast<std::size_t>(S.rows), 0.0);
    // The row sum includes the diagonal, so with negative links it is what the diagonal exceeds
    // them by: a diagonal of 4.01 with links -1 and -3 leaves 0.01.
    for (int32_t i = 0; i < S.rows; ++i)
        for (int64_t a = S.ptr[i]; a < S.ptr[i + 1]; ++a) storage[i] += S.val[a];
    multigrid::Buffer<int32_t> agg;
    const int32_t count = multigrid::pair_aggregate(S, o.d, storage, quality, agg);
    std::vector<std::vector<int32_t>> members(static_cast<std::size_t>(std::max(count, 0)));
    bool ok = count > 0 && agg.size() == static_cast<std::size_t>(S.rows);
    for (int32_t i = 0; ok && i < S.rows; ++i) {
        bool linked = false;
        for (int64_t a = S.ptr[i]; a < S.ptr[i + 1]; ++a)
            if (S.col[a] != i && S.val[a] < 0.0) linked = true;
        if (linked != (agg[i] >= 0) || agg[i] >= count) ok = false;
        else if (agg[i] >= 0) members[agg[i]].push_back(i);
    }
    // Returns 0 when either value is not positive, which avoids dividing by zero and lets a row
    // without storage add nothing to the denominator of mu. Two values of 2 give 1.
    auto series = [](double a, double b) { return a > 0.0 && b > 0.0 ? a * b / (a + b) : 0.0; };
    for (const std::vector<int32_t> &m : members) {
        ok = ok && (m.size() == 1 || m.size() == 2);
        if (!ok || m.size() == 1) continue;
        // Take both diagonals 4 and no storage: the numerator is 4 * 4 / 8 = 2. A link of 1 gives
        // mu = 2, within a quality of 6, while a link of 0.25 gives 8 and the pair is refused. If
        // the rows are not linked, w stays 0 and the check fails before the division.
        const int32_t i = m[0], j = m[1];
        double w = 0.0;
        for (int64_t a = S.ptr[i]; a < S.ptr[i + 1]; ++a)
            if (S.col[a] == j) w = -S.val[a];
        // The dense reference forms the series products another way: a margin for
        // their roundings.
        ok = w > 0.0 && series(o.d[i], o.d[j]) / (w + series(storage[i], storage[j])) <= quality * (1.0 + 1e-12);
    }
    check(ok, "pairs of linked rows of the quality asked for", variant);
}

// The tentative interpolation has one 1 per aggregated row; the smoothed one is
// (I - omega D^-1 S) P_tentative, formed here densely.
void check_interpolation(const Operator &o, bool estimate, int variant) {
    const multigrid::CSR &S = o.S;
    multigrid::Buffer<int32_t> agg;
    const int32_t nc = multigrid::aggregate(S, o.d, 0.5, true, agg);
    const multigrid::CSR T = multigrid::tentative_interpolation(agg, nc);
    bool ok = T.rows == S.rows && T.cols == nc;
    for (int32_t i = 0; ok && i < S.rows; ++i) {
        const int64_t entries = T.ptr[i + 1] - T.ptr[i];
        // The number of entries is tested before the entry itself is read, so a row without
        // entries is not looked into. A row outside the aggregates must be empty, which means it
        // gets no coarse correction.
        ok = agg[i] >= 0 ? entries == 1 && T.col[T.ptr[i]] == agg[i] && T.val[T.ptr[i]] == 1.0 : entries == 0;
    }
    check(ok, "tentative interpolation: one 1 per aggregated row", variant);
    check(same_csr(T, multigrid::interpolate(S, o.d, agg, nc, multigrid::Coarsening::plain, estimate)),
          "plain coarsening interpolates by the tentative rows", variant);

    const double omega = multigrid::smoothing_weight(S, o.d, estimate);
    double gershgorin = 0.0;
    // The largest ratio of a row's absolute sum to its diagonal bounds the eigenvalues of D^-1 S
    // from above. A diagonal of 4 with links summing to 4 gives 2 and so a least weight of 4 / 3 /
    // 2 = 0.67. Only this lower limit is tested, because a sharper eigenvalue estimate leads to a
    // larger weight.
    for (int32_t i = 0; i < S.rows; ++i) {
        double sum = 0.0;
        for (int64_t a = S.ptr[i]; a < S.ptr[i + 1]; ++a) sum += std::fabs(S.val[a]);
        if (o.d[i] > 0.0) gershgorin = std::max(gershgorin, sum / o.d[i]);
    }
    check(omega > 0.0 && omega >= 4.0 / 3.0 / gershgorin * (1.0 - 1e-15), "smoothing weight within Gershgorin's bound",
          variant);
    // Built with the weight obtained separately above, so the comparison to the bit also shows
    // that interpolate() arrives at that same weight for the same `estimate`.
    const multigrid::CSR P = multigrid::smoothed_interpolation(S, o.d, agg, nc, omega);
    check(same_csr(P, multigrid::interpolate(S, o.d, agg, nc, multigrid::Coarsening::smoothed, estimate)),
          "smoothed coarsening interpolates by the smoothed rows", variant);
    const int32_t n = S.rows;
    const Dense St = dense(S), Tt = dense(T);
    const Dense ST = times(St, Tt, n, n, nc);
    Dense reference = Tt;
    for (int32_t i = 0; i < n; ++i) {
        // A row without a positive diagonal cannot be divided by it, and the reference keeps its
        // tentative row unchanged.
        if (!(o.d[i] > 0.0)) continue;
        const std::size_t row = static_cast<std::size_t>(i) * nc;
        for (int32_t j = 0; j < nc; ++j) reference[row + j] -= omega / o.d[i] * ST[row + j];
    }
    check(close(dense(P), reference), "smoothed interpolation is (I - omega D^-1 S) P_tentative", variant);
}

// The coarse matrix, by the sparse products and in the hierarchy's first level, is
// P'SP formed densely.
void check_galerkin(Net &net, const Operator &o, int variant) {
    const multigrid::CSR &S = o.S;
    multigrid::Buffer<int32_t> agg;
    const int32_t nc = multigrid::aggregate(S, o.d, 0.5, true, agg);
    const multigrid::CSR P = multigrid::interpolate(S, o.d, agg, nc, multigrid::Coarsening::smoothed, false);
    const multigrid::CSR C = multigrid::product(multigrid::transpose(P), multigrid::product(S, P));
    const int32_t n = S.rows;
    const Dense Pd = dense(P);
    // S P is formed first, as n x nc, then multiplied from the left by P', nc x n. The dimensions
    // must follow that order, since times() has no means of checking them.
    const Dense reference = times(transposed(Pd, n, nc), times(dense(S), Pd, n, n, nc), nc, n, nc);
    check(C.rows == nc && C.cols == nc && close(dense(C), reference), "Galerkin product is P'SP", variant);

    // All options but direct_cells keep their defaults. The comparison with P below therefore
    // rests on those defaults choosing the same aggregation and smoothing as the calls above; a
    // changed default must be followed here.
    multigrid::Options options;
    options.direct_cells = 20;
    multigrid::Hierarchy h;
    check(h.build(net.view(), options).status == multigrid::SetupStatus::ok && !h.levels.empty(), "hierarchy built",
          variant);
    // The check above only reports an empty hierarchy; without this return the next lines would
    // index the first element of empty vectors.
    if (h.levels.empty()) return;
    const multigrid::Interpolation &ip = h.interpolation[0];
    multigrid::CSR hp;
    hp.rows = n;
    hp.cols = h.levels[0].n;
    hp.ptr.assign(ip.ptr.begin(), ip.ptr.end());
    hp.col.assign(ip.col.begin(), ip.col.end());
    hp.val.assign(ip.val.begin(), ip.val.end());
    check(same_csr(hp, P), "the hierarchy interpolates as interpolate() does", variant);
    // levels[0] is the first coarse level, since the finest one stays in the caller's arrays, and
    // interpolation[0] leads from the finest rows to it.
    const multigrid::Level &level = h.levels[0];
    Dense stored(static_cast<std::size_t>(level.n) * level.n, 0.0);
    for (int32_t i = 0; i < level.n; ++i) {
        // A level keeps its off-diagonal entries divided by the row's diagonal: -1 beside a
        // diagonal of 4 is held as -0.25. Multiplying back rounds, so the comparison is by close()
        // and not by bits.
        stored[static_cast<std::size_t>(i) * level.n + i] = level.diagonal[i];
        for (int64_t a = level.start[i]; a < level.start[i + 1]; ++a)
            stored[static_cast<std::size_t>(i) * level.n + level.indices[a]] += level.A[a] * level.diagonal[i];
    }
    check(level.n == nc && close(stored, reference), "the first coarse level holds P'SP", variant);
}

// The dense Cholesky factor solves a small SPD system to rounding, over all its rows or
// some of them; a singular one (a floating path) loses the dropped direction alone.
void check_cholesky(std::mt19937_64 &rng, int variant) {
    const int32_t m = 40;
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Dense B(static_cast<std::size_t>(m) * m);
    for (double &v : B) v = value(rng) * (value(rng) > 0.3 ? 1.0 : 0.0);
    // B B' has no negative eigenvalue and adding 1 to the diagonal lifts them all to at least 1,
    // so the matrix is positive definite whatever was drawn, and so is its part on any subset of
    // rows.
    Dense A = times(B, transposed(B, m, m), m, m, m);
    for (int32_t i = 0; i < m; ++i) A[static_cast<std::size_t>(i) * m + i] += 1.0;
    multigrid::CSR M;
    M.rows = M.cols = m;
    M.ptr.assign(m + 1, 0);
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < m; ++j)
            if (A[static_cast<std::size_t>(i) * m + j] != 0.0) {
                M.col.push_back(j);
                M.val.push_back(A[static_cast<std::size_t>(i) * m + j]);
            }
        M.ptr[i + 1] = static_cast<int64_t>(M.col.size());
    }
    // A step of 1 makes all 40 rows active; a step of 3 makes rows 0, 3, ..., 39 active, 14 of
    // them, and tests that the factor leaves the other rows and their columns out.
    for (int every : {1, 3}) {
        multigrid::Direct direct;
        for (int32_t i = 0; i < m; i += every) direct.active.push_back(i);
        multigrid::factor(M, direct);
        // The 7.0 marks entries the solve must not write: rows that are not active have to hold it
        // still afterwards.
        std::vector<double> f(m), x(m, 7.0);
        for (double &v : f) v = value(rng);
        multigrid::solve_direct(direct, f.data(), x.data());
        double worst = 0.0, scale = 0.0;
        bool untouched = true;
        for (int32_t i = 0; i < m; ++i) {
            if (i % every != 0) {
                untouched = untouched && x[i] == 7.0;
                continue;
            }
            double r = f[i];
            // Runs over the active columns only, because the system solved is the active block;
            // the 7.0 in the other entries of x must not enter the residual.
            for (int32_t j = 0; j < m; j += every) r -= A[static_cast<std::size_t>(i) * m + j] * x[j];
            worst = std::max(worst, std::fabs(r));
            scale = std::max(scale, std::fabs(f[i]));
        }
        check(untouched && worst <= 1e-12 * scale, "Cholesky solves an SPD system", variant * 10 + every);
    }
    // The path 0 - 1 - ... - 9 with no anchor: singular, one pivot dropped; a
    // right-hand side in its range is still met.
    const int32_t p = 10;
    multigrid::CSR path;
    path.rows = path.cols = p;
    path.ptr.assign(p + 1, 0);
    for (int32_t i = 0; i < p; ++i) {
        for (int32_t j : {i - 1, i, i + 1}) {
            if (j < 0 || j >= p) continue;
            path.col.push_back(j);
            // End rows have one link and diagonal 1, inner rows two links and diagonal 2, so each
            // row sums to zero and a constant vector is mapped to zero. That is the direction the
            // factor has to drop.
            path.val.push_back(j == i ? (i == 0 || i == p - 1 ? 1.0 : 2.0) : -1.0);
        }
        path.ptr[i + 1] = static_cast<int64_t>(path.col.size());
    }
    multigrid::Direct direct;
    for (int32_t i = 0; i < p; ++i) direct.active.push_back(i);
    multigrid::factor(path, direct);
    std::vector<double> f(p), x(p, 0.0);
    double sum = 0.0;
    // Each draw is stored in f[i] and added to the sum, and the last entry then brings the total
    // to zero. For this symmetric matrix that is exactly the condition for a solution to exist.
    // The solution is fixed only up to a constant, so the residual is tested and not x.
    for (int32_t i = 0; i + 1 < p; ++i) sum += f[i] = value(rng);
    f[p - 1] = -sum;
    multigrid::solve_direct(direct, f.data(), x.data());
    const Dense Ad = dense(path);
    double worst = 0.0;
    for (int32_t i = 0; i < p; ++i) {
        double r = f[i];
        for (int32_t j = 0; j < p; ++j) r -= Ad[static_cast<std::size_t>(i) * p + j] * x[j];
        worst = std::max(worst, std::fabs(r));
    }
    check(std::isfinite(worst) && worst <= 1e-12, "Cholesky of a floating path meets a right-hand side in its range",
          variant);
}

// update_values on an unchanged diagonal gives the hierarchy build gives, to the bit;
// the preconditioners taken one by one solve as the options naming them do; and a
// solve after the first allocates no vector.
void check_setup_and_solves(std::mt19937_64 &rng, int variant) {
    Net net = grid(rng, 24, 2, true);
    const multigrid::SystemView view = net.view();
    multigrid::Options options;
    options.direct_cells = 20;
    multigrid::Hierarchy built, updated;
    check(built.build(view, options).status == multigrid::SetupStatus::ok, "hierarchy built", variant);
    // The second hierarchy goes through the same build first, because update_values works on
    // levels that already exist; then both are compared level by level.
    updated.build(view, options);
    check(updated.update_values(view, options).status == multigrid::SetupStatus::ok, "hierarchy updated", variant);
    bool same = built.levels.size() == updated.levels.size() && built.direct_at_bottom == updated.direct_at_bottom;
    for (std::size_t l = 0; same && l < built.levels.size(); ++l) {
        const multigrid::Level &a = built.levels[l], &b = updated.levels[l];
        same = a.start == b.start && a.indices == b.indices && a.A.size() == b.A.size() &&
               std::memcmp(a.A.data(), b.A.data(), a.A.size() * sizeof(double)) == 0 &&
               std::memcmp(a.diagonal.data(), b.diagonal.data(), a.n * sizeof(double)) == 0;
    }
    check(same, "update_values on the same diagonal rebuilds the same levels", variant);

    const std::vector<double> x0 = net.x;
    // Solves twice for each kind from the same x0, once with the kind named in the options and
    // once with a preconditioner object handed over. Outcome, iteration count, x and residual
    // history must all agree.
    for (auto kind : {multigrid::CGOptions::none, multigrid::CGOptions::jacobi, multigrid::CGOptions::amg}) {
        multigrid::CGOptions o;
        o.preconditioner = kind;
        o.maxiter = 2000;
        std::copy(x0.begin(), x0.end(), net.x.begin());
        const multigrid::CGOutcome by_name = multigrid::cg(view, &built, o);
        const std::vector<double> x_by_name = net.x;

        std::copy(x0.begin(), x0.end(), net.x.begin());
        multigrid::SolveVectors work;
        // prepare() comes before the preconditioners because they take the data pointers of sii
        // and t, which must have their final size by then. Its flag asks for the diagonal only
        // when Jacobi is to be used.
        const multigrid::RowScan scan = work.prepare(view, kind == multigrid::CGOptions::jacobi);
        multigrid::NoPreconditioner none(net.n);
        multigrid::JacobiPreconditioner jacobi(view, work.sii.data());
        multigrid::MultigridPreconditioner amg(built, view, work.t.data());
        // The three objects are all constructed each time, but only the one M points to is given
        // to the solve.
        multigrid::Preconditioner *M = &amg;
        if (kind == multigrid::CGOptions::none) M = &none;
        if (kind == multigrid::CGOptions::jacobi) M = &jacobi;
        const multigrid::CGOutcome given = multigrid::cg(view, scan, *M, o, work);
        check(by_name.reason == multigrid::CGOutcome::converged && given.reason == by_name.reason &&
                  given.iterations == by_name.iterations && same_bits(net.x, x_by_name) &&
                  same_bits(given.history, by_name.history),
              "a preconditioner given solves as the one named", variant * 10 + kind);
    }

    // The solves above sized the hierarchy's vectors: later ones keep them where they are.
    const multigrid::SolveVectors &w = built.work;
    // Collects the addresses of the work vectors. Equal addresses and an equal byte count after
    // more solves show that none of the vectors was reallocated or grown.
    auto where = [&w] {
        return std::vector<const double *>{w.r.data(), w.z.data(), w.p.data(),     w.y.data(),
                                           w.t.data(), w.entry.data(), w.storage.data()};
    };
    const std::vector<const double *> kept = where();
    const std::size_t bytes = built.bytes();
    for (int k = 0; k < 3; ++k) {
        std::copy(x0.begin(), x0.end(), net.x.begin());
        multigrid::cg(view, &built, multigrid::CGOptions());
    }
    check(where() == kept && built.bytes() == bytes,
          "repeated solves keep their vectors", variant);
}

// Numbers the cases from 100: the two square grids take 100 to 106 and 110 to 116, the cube 120 to
// 122, the Cholesky check 123 and the setup check 124. A new check inside the loop must stay
// within the ten numbers of its grid.
void check_pieces(std::mt19937_64 &rng) {
    int variant = 100;
    for (bool shuffle : {false, true}) {
        Net net = grid(rng, 20, 2, shuffle);
        const Operator fine = fine_operator(net);
        const Operator coarse = coarse_operator(fine);
        check_aggregates(fine, 0.5, true, variant);
        check_aggregates(coarse, 0.02, false, variant + 1);
        check_pairs(fine, 6.0, variant + 2);
        // A quality this large hardly refuses any pair of linked rows, so this call tests mainly
        // that the pairs are disjoint, linked and complete.
        check_pairs(fine, 1e300, variant + 3);
        check_interpolation(fine, false, variant + 4);
        check_interpolation(coarse, true, variant + 5);
        check_galerkin(net, fine, variant + 6);
        variant += 10;
    }
    Net cube = grid(rng, 8, 3, true);
    const Operator fine = fine_operator(cube);
    check_aggregates(fine, 0.5, true, variant);
    check_interpolation(fine, false, variant + 1);
    check_galerkin(cube, fine, variant + 2);
    check_cholesky(rng, variant + 3);
    check_setup_and_solves(rng, variant + 4);
}

// update_values on K and diagonal scaled by 2, which scales every value of S exactly:
// the aggregates kept, each level's A as the build's and its diagonal twice the
// build's, to the bit; and a contrast past WIDE_CONTRAST builds anew.
void check_update_of_k(std::mt19937_64 &rng, int variant) {
    Net net = grid(rng, 24, 2, true);
    multigrid::Options options;
    options.direct_cells = 20;
    multigrid::Hierarchy built, updated;
    built.build(net.view(), options);
    updated.build(net.view(), options);
    // Doubling changes only the exponent, and 2K / 2d equals K / d to the bit, which is why the
    // levels' A can be required to be identical while their diagonals double.
    for (double &k : net.K) k *= 2.0;
    for (int32_t i = 0; i < net.n; ++i)
        if (!net.fixed[i]) net.diagonal[i] *= 2.0;
    // Starts as true so that the check passes only if the call itself sets it to false.
    bool rebuilt = true;
    check(updated.update_values(net.view(), options, &rebuilt).status == multigrid::SetupStatus::ok && !rebuilt,
          "hierarchy updated for a new K", variant);
    bool same = built.levels.size() == updated.levels.size() && !built.levels.empty();
    for (std::size_t l = 0; same && l < built.levels.size(); ++l) {
        const multigrid::Level &a = built.levels[l], &b = updated.levels[l];
        same = a.start == b.start && a.indices == b.indices &&
               built.interpolation[l].aggregate == updated.interpolation[l].aggregate &&
               std::memcmp(a.A.data(), b.A.data(), a.A.size() * sizeof(double)) == 0;
        for (int32_t i = 0; same && i < a.n; ++i) same = b.diagonal[i] == 2.0 * a.diagonal[i];
    }
    check(same, "update_values on K times 2: the aggregates kept, the values of the levels times 2", variant);
    // Scales every third slot without regard to which slot holds the other end of the link, so the
    // two ends no longer match. Empty slots hold 0 and remain 0.
    for (std::size_t k = 0; k < net.K.size(); k += 3) net.K[k] *= 1e13;  // no longer symmetric
    check(updated.update_values(net.view(), options, &rebuilt).status == multigrid::SetupStatus::asymmetric,
          "update_values checks the links", variant);
    for (int32_t i = 0; i < net.n; ++i)  // every link of every third row, both ways
        for (int32_t j = 0; j < net.L; ++j) {
            const int32_t c = net.indices[static_cast<std::size_t>(i) * net.L + j];
            if (c < 0) break;
            // The smaller of the two row numbers is the same seen from either end, so both slots
            // of a link get the same value and K is symmetric again. The link of 3 and 7 is strong
            // in both rows; that of 7 and 9 is weak in both.
            const bool strong = std::min(i, c) % 3 == 0;
            net.K[static_cast<std::size_t>(i) * net.L + j] = strong ? 1e13 : 1.0;
        }
    check(updated.update_values(net.view(), options, &rebuilt).status == multigrid::SetupStatus::ok && rebuilt &&
              updated.wide,
          "update_values builds anew past the wide contrast", variant);
}

// A non-symmetric system on the grid's slots: S's rows with upstream terms added.
struct General {
    std::vector<double> diagonal, offdiagonal, rhs;
    // Takes the indices, x and the fixed flags from the Net and the rest from this object, so both
    // must outlive the view. A solve through it writes into net.x.
    multigrid::GeneralView view(Net &net) {
        return {net.n, net.L, net.indices.data(), diagonal.data(), offdiagonal.data(), rhs.data(), net.x.data(),
                net.fixed.data()};
    }
};

General newton_like(const Net &net) {
    General g{net.diagonal, std::vector<double>(net.K.size(), 0.0), std::vector<double>(net.n)};
    for (int32_t i = 0; i < net.n; ++i) {
        // The offdiagonal values below are not divided by the diagonal, unlike Net's A, so the
        // right-hand side is multiplied by it to match.
        g.rhs[i] = net.diagonal[i] * net.b[i];
        for (int32_t j = 0; j < net.L; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * net.L + j;
            const int32_t c = net.indices[at];
            if (c < 0) break;
            // The lower-numbered cell of a link is upstream.
            g.offdiagonal[at] = -net.K[at] - (c < i ? 0.4 * net.K[at] : 0.0);
            // For a link of K = 1 between rows 2 and 5, row 5 gets -1.4 on cell 2, row 2 gets -1
            // on cell 5, and the diagonal of row 2 grows by 0.4. The column of cell 2 stays
            // balanced: what the added term takes from it arrives in row 5.
            if (c > i) g.diagonal[i] += 0.4 * net.K[at];
        }
    }
    return g;
}

// ||f - J x|| over the free rows, f with the fixed neighbours' terms moved, and ||f||.
double general_residual(const Net &net, const General &g, double *f_norm) {
    double rr = 0.0, ff = 0.0;
    for (int32_t i = 0; i < net.n; ++i) {
        if (net.fixed[i]) continue;
        // r uses each neighbour's current x, fixed or free. f loses only the terms of fixed
        // neighbours, whose x is known, so it is the right-hand side of the system in the free
        // cells alone and the proper scale for a relative residual.
        double r = g.rhs[i] - g.diagonal[i] * net.x[i], f = g.rhs[i];
        for (int32_t j = 0; j < net.L; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * net.L + j;
            const int32_t c = net.indices[at];
            if (c < 0) break;
            r -= g.offdiagonal[at] * net.x[c];
            if (net.fixed[c]) f -= g.offdiagonal[at] * net.x[c];
        }
        rr += r * r;
        ff += f * f;
    }
    *f_norm = std::sqrt(ff);
    return std::sqrt(rr);
}

// BiCGSTAB with each preconditioner converges to its own residual, twice to the same
// bits; a neighbour outside the cells met during the solve hands x back as it was.
void check_bicgstab(std::mt19937_64 &rng, int variant) {
    Net net = grid(rng, 24, 2, true);
    General g = newton_like(net);
    const multigrid::GeneralView view = g.view(net);
    multigrid::Options options;
    options.direct_cells = 20;
    multigrid::Hierarchy h;
    // The hierarchy is built on the symmetric net and not on the non-symmetric matrix, so within
    // BiCGSTAB the multigrid is only an approximation of the system being solved.
    h.build(net.view(), options);
    const multigrid::SystemView rows = net.view();
    multigrid::BiCGSTABVectors w;
    w.prepare(net.n);
    w.jii.resize(static_cast<std::size_t>(net.n));
    // Fills jii, which the Jacobi preconditioner below reads by pointer, so the resize and this
    // call must both come first. A negative return means that no row was refused.
    check(multigrid::GeneralOperator(view).diagonal(w.jii.data()) < 0, "J_ii", variant);
    multigrid::NoPreconditioner none(net.n);
    multigrid::JacobiPreconditioner jacobi(rows, w.jii.data());
    multigrid::MultigridPreconditioner amg(h, rows, w.cycle.data(), true);
    check(!amg.varies(), "the multigrid of V-cycles is one operator", variant);
    // Linear to rounding: M (r1 + 3 r2) against M r1 + 3 M r2, where the K-cycles are not.
    std::vector<double> r1(net.n), r2(net.n), r3(net.n), z1(net.n), z2(net.n), z3(net.n);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int32_t i = 0; i < net.n; ++i) {
        r1[i] = net.fixed[i] ? 0.0 : value(rng);
        r2[i] = net.fixed[i] ? 0.0 : value(rng);
        r3[i] = r1[i] + 3.0 * r2[i];
    }
    double worst[2] = {0.0, 0.0}, scale = 0.0;
    // The first pass runs with K-cycles and the second with V-cycles, on the same three vectors.
    // The K-cycles must miss linearity by a clear margin, so the check also fails if the flag has
    // no effect.
    for (int linear = 0; linear < 2; ++linear) {
        multigrid::MultigridPreconditioner M(h, rows, w.cycle.data(), linear == 1);
        M.apply(r1.data(), z1.data());
        M.apply(r2.data(), z2.data());
        M.apply(r3.data(), z3.data());
        for (int32_t i = 0; i < net.n; ++i) {
            worst[linear] = std::max(worst[linear], std::abs(z3[i] - (z1[i] + 3.0 * z2[i])));
            scale = std::max(scale, std::abs(z3[i]));
        }
    }
    check(worst[1] <= 1e-12 * scale && worst[0] > 1e-6 * scale, "V-cycles linear, K-cycles not", variant);
    multigrid::CGOptions o;
    o.rtol = 1e-10;
    o.maxiter = 2000;
    const std::vector<double> x0 = net.x;
    int k = 0;
    for (multigrid::Preconditioner *M : {static_cast<multigrid::Preconditioner *>(&none),
                                         static_cast<multigrid::Preconditioner *>(&jacobi),
                                         static_cast<multigrid::Preconditioner *>(&amg)}) {
        std::copy(x0.begin(), x0.end(), net.x.begin());
        const multigrid::CGOutcome first = multigrid::bicgstab(view, *M, o, w);
        const std::vector<double> x_first = net.x;
        double f_norm = 0.0;
        const double r = general_residual(net, g, &f_norm);
        // The residual is recomputed from the matrix and the returned x, and must both meet the
        // tolerance and agree with the residual the solver reports to one part in a million.
        check(first.reason == multigrid::CGOutcome::converged && r <= 1e-10 * f_norm &&
                  std::abs(r - first.residual) <= 1e-6 * r,
              "BiCGSTAB converges to its own residual", variant * 10 + k);
        std::copy(x0.begin(), x0.end(), net.x.begin());
        // The same work vectors are used again as the first solve left them, so equal bits also
        // show that nothing left in them enters a new solve.
        const multigrid::CGOutcome second = multigrid::bicgstab(view, *M, o, w);
        check(same_bits(net.x, x_first) && same_bits(first.history, second.history), "BiCGSTAB again, the same bits",
              variant * 10 + k);
        ++k;
    }
    // A free cell lies inside the outer ring and so has all four neighbours, which means that slot
    // 1 of its row holds a real link and not a marker.
    int32_t row = 0;
    while (net.fixed[row]) ++row;
    // The view points to these indices, so the next solve sees the change. The number is past the
    // last cell and not negative, as a negative one would end the row. The net is spoilt from here
    // on, so this test must stay the last in the function.
    net.indices[static_cast<std::size_t>(row) * net.L + 1] = net.n + 5;
    std::copy(x0.begin(), x0.end(), net.x.begin());
    const multigrid::CGOutcome out = multigrid::bicgstab(view, none, o, w);
    check(out.reason == multigrid::CGOutcome::outside && out.outside_slot == int64_t(row) * net.L + 1 &&
              same_bits(net.x, x0),
          "a neighbour outside the cells: x as on entry", variant);
}

}  // namespace

// The seeds are constants, so a build draws the same data on each run and a failing case can be
// repeated by its number.
int main() {
    std::mt19937_64 rng(20261226);
    for (int v = 0; v < 20; ++v) {
        check_ranges<kernels::Sweep::plain>(rng, v);
        check_ranges<kernels::Sweep::backward>(rng, v);
    }
    check_blocks(rng, 30, 2, false, 1);
    check_blocks(rng, 30, 2, true, 2);
    check_blocks(rng, 9, 3, false, 3);
    check_blocks(rng, 9, 3, true, 4);
    check_pieces(rng);
    // Last, with a generator of their own: the checks above keep their draws.
    std::mt19937_64 more(20270101);
    // These two checks share the second generator, so their order matters too: the draws of the
    // first decide the net of the second.
    check_update_of_k(more, 300);
    check_bicgstab(more, 301);
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
