// Aggregation and interpolation of the multigrid setup. Compiled with no Python
// include path, like the other kernels.
#include "solver/aggregation.h"

#include "solver/vectors.h"

#include <algorithm>
#include <cmath>

namespace multigrid {

namespace {

constexpr double OMEGA_NUMERATOR = 4.0 / 3.0;  // prolongator smoothing weight over rho(D^-1 S)

// Compares a coupling with the geometric mean of its two cells' scales: with v = -1, si = sj = 4
// and theta = 0.25 the threshold is 1, and the coupling counts. At theta = 0 every nonzero entry
// is strong, whatever the scales.
bool strong(double v, double si, double sj, double theta) {
    return v != 0.0 && (theta == 0.0 || std::fabs(v) >= theta * std::sqrt(std::fabs(si * sj)));
}

// ab / (a + b), two conductances in series; 0 where either is 0. Formed as
// 1 / (1/a + 1/b), which does not overflow.
double in_series(double a, double b) { return a > 0.0 && b > 0.0 ? 1.0 / (1.0 / a + 1.0 / b) : 0.0; }

}  // namespace

// Groups rows in three passes and returns the number of aggregates. On return agg[i] is 0 .. count
// - 1, or -1 for a row with no nonzero off-diagonal entry, which belongs to no aggregate. In a
// chain of three cells with strong links, cell 0 takes cell 1 in the first pass and cell 2 joins
// them in the second: one aggregate.
int32_t aggregate(const CSR &M, const Buffer<double> &d, double theta, bool by_largest, Buffer<int32_t> &agg) {
    const int32_t n = M.rows;
    constexpr int32_t FREE = -2;
    agg.assign(static_cast<std::size_t>(n), -1);
    Buffer<double> largest;
    if (by_largest) {
        largest.assign(static_cast<std::size_t>(n), 0.0);
        for (int32_t i = 0; i < n; ++i)
            for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
                if (M.col[a] != i) largest[i] = std::max(largest[i], std::fabs(M.val[a]));
    }
    // With by_largest, strength is measured against the largest off-diagonal magnitude of each row
    // in place of d.
    const Buffer<double> &scale = by_largest ? largest : d;
    Buffer<uint8_t> is_strong(M.col.size(), 0), has_strong(static_cast<std::size_t>(n), 0);
    for (int32_t i = 0; i < n; ++i)
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
            // A stored zero is no coupling: a row holding nothing else off the diagonal keeps its
            // -1.
            if (M.col[a] == i || M.val[a] == 0.0) continue;
            agg[i] = FREE;
            if (strong(M.val[a], scale[i], scale[M.col[a]], theta)) {
                is_strong[a] = 1;
                has_strong[i] = 1;
            }
        }
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        // First pass: a row becomes a root only while all its strong neighbours are free, so that
        // it takes the whole neighbourhood and never splits an earlier aggregate.
        if (agg[i] != FREE || !has_strong[i]) continue;
        bool whole = true;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1] && whole; ++a)
            if (is_strong[a] && agg[M.col[a]] != FREE) whole = false;
        if (!whole) continue;
        agg[i] = count;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
            if (is_strong[a]) agg[M.col[a]] = count;
        ++count;
    }
    // The second pass reads this snapshot, not agg: a row joins only an aggregate the first pass
    // made, never through a row that has itself just joined. Aggregates so grow by at most one
    // layer, and the order of the rows does not matter.
    Buffer<int32_t> first_pass(agg);
    for (int32_t i = 0; i < n; ++i) {
        if (agg[i] != FREE) continue;
        double best = 0.0;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
            const int32_t j = M.col[a];
            // A row with strong neighbours may join through those alone; one without any may
            // follow a weak entry. The strict comparison below keeps the first of equal entries.
            if (j == i || first_pass[j] < 0 || (has_strong[i] && !is_strong[a])) continue;
            if (std::fabs(M.val[a]) > best) {
                best = std::fabs(M.val[a]);
                agg[i] = first_pass[j];
            }
        }
    }
    // Third pass: what is still free founds new aggregates with its free strong neighbours, or
    // stands alone, so that no FREE mark is left on return.
    for (int32_t i = 0; i < n; ++i) {
        if (agg[i] != FREE) continue;
        agg[i] = count;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
            if (is_strong[a] && agg[M.col[a]] == FREE) agg[M.col[a]] = count;
        ++count;
    }
    return count;
}

// Matches rows greedily in ascending order into pairs or singles and returns their number. Only
// negative off-diagonal entries couple; a row without one keeps -1.
int32_t pair_aggregate(const CSR &M, const Buffer<double> &d, const Buffer<double> &storage, double quality,
                       Buffer<int32_t> &agg) {
    const int32_t n = M.rows;
    constexpr int32_t FREE = -2;
    agg.assign(static_cast<std::size_t>(n), -1);
    for (int32_t i = 0; i < n; ++i)
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
            if (M.col[a] != i && M.val[a] < 0.0) agg[i] = FREE;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (agg[i] != FREE) continue;
        // Starting from quality makes it the upper bound on mu: a row whose candidates all exceed
        // it stays single.
        double best = quality;
        int32_t partner = -1;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
            const int32_t j = M.col[a];
            if (j == i || agg[j] != FREE || !(M.val[a] < 0.0)) continue;
            // A smaller mu is a better pair. With d = 4 for both cells and no storage, an entry of
            // -1 gives 2 / 1 = 2 and one of -2 gives 1. The check above keeps the divisor
            // positive. On a tie the later entry of the row wins.
            const double mu = in_series(d[i], d[j]) / (-M.val[a] + in_series(storage[i], storage[j]));
            if (mu <= best) {
                best = mu;
                partner = j;
            }
        }
        agg[i] = count;
        if (partner >= 0) agg[partner] = count;
        ++count;
    }
    return count;
}

// Sums the storage of each aggregate and resets the coarse diagonal so that each row adds up to
// its storage, up to rounding: storage 0.5 with off-diagonals -2 and -3 gives 5.5. The two storage
// buffers must be distinct, since the output is cleared before the input is read.
void laplacian_diagonal(const Buffer<double> &fine_storage, const Buffer<int32_t> &agg, CSR &coarse,
                        Buffer<double> &storage) {
    storage.assign(static_cast<std::size_t>(coarse.rows), 0.0);
    for (std::size_t i = 0; i < agg.size(); ++i)
        if (agg[i] >= 0) storage[agg[i]] += fine_storage[i];
    for (int32_t c = 0; c < coarse.rows; ++c) {
        double diag = storage[c];
        int64_t at = -1;
        for (int64_t a = coarse.ptr[c]; a < coarse.ptr[c + 1]; ++a) {
            if (coarse.col[a] == c) at = a;
            else diag -= coarse.val[a];
        }
        // A row with no stored diagonal is left as it is; the pattern never changes.
        if (at >= 0) coarse.val[at] = diag;
    }
}

// Each aggregated row gets a single 1.0 in its aggregate's column, the others stay empty: agg =
// {0, 0, -1, 1} gives ptr = {0, 1, 2, 2, 3}. The numbers in agg must lie below nc.
CSR tentative_interpolation(const Buffer<int32_t> &agg, int32_t nc) {
    CSR P;
    const int32_t rows = static_cast<int32_t>(agg.size());
    P.rows = rows;
    P.cols = nc;
    P.ptr.assign(static_cast<std::size_t>(rows) + 1, 0);
    for (int32_t i = 0; i < rows; ++i) {
        P.ptr[i] = static_cast<int64_t>(P.col.size());
        if (agg[i] >= 0) {
            P.col.push_back(agg[i]);
            P.val.push_back(1.0);
        }
    }
    P.ptr[rows] = static_cast<int64_t>(P.col.size());
    return P;
}

double smoothing_weight(const CSR &M, const Buffer<double> &d, bool estimate) {
    // rho(D^-1 M): Gershgorin's bound on the finest level, where for the networks'
    // M-matrices it is close; below, where Galerkin products bring positive entries
    // and the bound overshoots, a few power steps from a fixed start.
    double rho = 0.0;
    for (int32_t i = 0; i < M.rows; ++i) {
        // Rows without a positive diagonal take no part; if none is left, the weight is 0 and
        // nothing is smoothed.
        if (!(d[i] > 0.0)) continue;
        double s = 0.0;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) s += std::fabs(M.val[a]);
        // A row 2, -1, -1 gives 4 / 2 = 2, hence a weight of 2/3.
        rho = std::max(rho, s / d[i]);
    }
    if (estimate && M.rows > 0) {
        // The start vector varies between 1 and about 1.47: a constant one would be mapped to zero
        // by rows that sum to zero. Being fixed, it gives the same weight on each run.
        Buffer<double> v(static_cast<std::size_t>(M.rows)), w(static_cast<std::size_t>(M.rows));
        for (int32_t i = 0; i < M.rows; ++i)
            v[i] = 1.0 + 0.5 * static_cast<double>((static_cast<uint64_t>(i) * 7919u) % 17u) / 17.0;
        double lambda = 0.0;
        for (int step = 0; step < 8; ++step) {
            for (int32_t i = 0; i < M.rows; ++i) {
                double s = 0.0;
                for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) s += M.val[a] * v[M.col[a]];
                w[i] = d[i] > 0.0 ? s / d[i] : 0.0;
            }
            const double nv = norm2(v.data(), M.rows), nw = norm2(w.data(), M.rows);
            // Stops before dividing by a zero or NaN norm; lambda keeps its last estimate, or 0,
            // which leaves the bound above in force.
            if (!(nw > 0.0) || !(nv > 0.0)) break;
            lambda = nw / nv;
            for (int32_t i = 0; i < M.rows; ++i) v[i] = w[i] / nw;
        }
        // Power steps approach rho from below; a margin keeps the weight on the safe side.
        if (lambda > 0.0) rho = std::min(rho, 1.05 * lambda);
    }
    return rho > 0.0 ? OMEGA_NUMERATOR / rho : 0.0;
}

// Builds (I - omega D^-1 M) times the tentative interpolation, row by row, without forming either
// factor. For a row 2, -1, -1 with omega = 2/3 and one neighbour in its own aggregate, w is 1/3:
// its own column gets 1 - 2/3 + 1/3 = 2/3, the other 1/3, and the row still sums to 1.
CSR smoothed_interpolation(const CSR &M, const Buffer<double> &d, const Buffer<int32_t> &agg, int32_t nc,
                           double omega) {
    CSR P;
    P.rows = M.rows;
    P.cols = nc;
    P.ptr.assign(static_cast<std::size_t>(M.rows) + 1, 0);
    // A row has at most its own aggregate and one per entry of M: with room for that,
    // the arrays never move.
    Entries out(P.col, P.val, M.col.size() + static_cast<std::size_t>(M.rows));
    Buffer<int64_t> place(static_cast<std::size_t>(nc), -1);
    int64_t at = 0;
    for (int32_t i = 0; i < M.rows; ++i) {
        const int64_t start = at;
        P.ptr[i] = start;
        int32_t *col = out.c + start;
        double *val = out.v + start;
        int64_t used = 0;
        if (agg[i] >= 0) place_or_add(place.data(), start, col, val, used, agg[i], 1.0);
        // Without a positive diagonal the row keeps just its tentative entry.
        if (d[i] > 0.0) {
            const double w = omega / d[i];
            for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
                const int32_t k = M.col[a];
                if (agg[k] >= 0) place_or_add(place.data(), start, col, val, used, agg[k], -(w * M.val[a]));
            }
        }
        // Entries that share an aggregate were merged, so the next row starts right after those
        // used, not after the room reserved.
        at = start + used;
    }
    P.ptr[M.rows] = at;
    out.finish(at);
    return P;
}

CSR interpolate(const CSR &M, const Buffer<double> &d, const Buffer<int32_t> &agg, int32_t nc,
                Coarsening coarsening, bool estimate) {
    // Returns before any weight is computed: estimate matters only for the smoothed kind.
    if (coarsening == Coarsening::plain) return tentative_interpolation(agg, nc);
    return smoothed_interpolation(M, d, agg, nc, smoothing_weight(M, d, estimate));
}

}  // namespace multigrid
