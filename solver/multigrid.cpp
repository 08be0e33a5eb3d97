// Aggregation multigrid and preconditioned conjugate gradients. Compiled with no
// Python include path, like the other kernels.
#include "solver/multigrid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace multigrid {

namespace {

constexpr double OMEGA_NUMERATOR = 4.0 / 3.0;  // prolongator smoothing weight over rho(D^-1 S)

// Four partial sums, lane i % 4, added in a fixed order at the end: one running sum
// would wait on the adder's latency at every element.
struct Lanes {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    double total() const { return (s[0] + s[1]) + (s[2] + s[3]); }
};

double dot(const double *a, const double *b, int32_t n) {
    Lanes sum;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int q = 0; q < 4; ++q) sum.s[q] += a[i + q] * b[i + q];
    for (; i < n; ++i) sum.s[i & 3] += a[i] * b[i];
    return sum.total();
}

// a'b, returned, and a'c into *ac, in one pass, each summed as dot() sums it.
double dot2(const double *a, const double *b, const double *c, int32_t n, double *ac) {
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

double norm2(const double *a, int32_t n) { return std::sqrt(dot(a, a, n)); }

// The column and value arrays of a sparse matrix being formed, written through plain
// pointers: room is made in advance for what a row can add, and the arrays are cut to
// the entries written at the end.
struct Entries {
    Buffer<int32_t> &col;
    Buffer<double> &val;
    int32_t *c = nullptr;
    double *v = nullptr;
    std::size_t room = 0;
    Entries(Buffer<int32_t> &col_, Buffer<double> &val_, std::size_t expected) : col(col_), val(val_) {
        grow(expected);
    }
    void grow(std::size_t to) {
        col.resize(to);
        val.resize(to);
        c = col.data();
        v = val.data();
        room = to;
    }
    // Room for `more` entries after the first `used`, which alone move when the
    // arrays do.
    void make_room(int64_t used, std::size_t more) {
        const std::size_t need = static_cast<std::size_t>(used) + more;
        if (need <= room) return;
        finish(used);
        grow(std::max(need, 2 * room));
    }
    void finish(int64_t used) {
        col.resize(static_cast<std::size_t>(used));
        val.resize(static_cast<std::size_t>(used));
    }
};

// S over the free rows of the network in CSR form (fixed rows empty, links to fixed
// cells left out), the diagonal in its place among the columns.
Build fine_matrix(const Network &net, CSR &S, double *largest, double *smallest) {
    const int32_t n = net.n;
    const std::ptrdiff_t L = net.L;
    const uint32_t limit = static_cast<uint32_t>(n);
    S.rows = S.cols = n;
    S.ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    const std::size_t most = static_cast<std::size_t>(n) * (static_cast<std::size_t>(L) + 1);
    Entries out(S.col, S.val, most);
    int32_t *col = out.c;
    double *val = out.v;
    std::vector<std::pair<int32_t, double>> row(static_cast<std::size_t>(L) + 1);
    Build result;
    int64_t at = 0;
    double strongest = 0.0, weakest = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        S.ptr[i] = at;
        if (net.fixed[i]) continue;
        const int32_t *idx = net.indices + static_cast<std::ptrdiff_t>(i) * L;
        const double *k = net.K + static_cast<std::ptrdiff_t>(i) * L;
        double self = 0.0;
        std::size_t used = 0;
        bool sorted = true, diagonal_placed = false;
        for (std::ptrdiff_t j = 0; j < L; ++j) {
            const int32_t c = idx[j];
            if (static_cast<uint32_t>(c) >= limit) {
                if (c == kernels::END_OF_ROW) break;
                result.status = Build::wild;
                result.slot = static_cast<int64_t>(i) * L + j;
                out.finish(0);
                return result;
            }
            if (c == i) self += k[j];
            else if (!net.fixed[c]) {
                if (k[j] > 0.0) {
                    strongest = std::max(strongest, k[j]);
                    weakest = weakest == 0.0 ? k[j] : std::min(weakest, k[j]);
                }
                // The diagonal's place among the columns (its value follows), taken
                // as the scan passes it: rows in ascending order need no sort.
                if (!diagonal_placed && c > i) {
                    if (used > 0 && row[used - 1].first >= i) sorted = false;
                    row[used++] = {i, 0.0};
                    diagonal_placed = true;
                }
                if (used > 0 && row[used - 1].first >= c) sorted = false;
                row[used++] = {c, k[j]};
            }
        }
        if (!diagonal_placed) {
            if (used > 0 && row[used - 1].first >= i) sorted = false;
            row[used++] = {i, 0.0};
        }
        if (!sorted) {
            // Equal columns stay in slot order, so that their K add in that order.
            for (std::size_t a = 1; a < used; ++a) {
                const auto e = row[a];
                std::size_t b = a;
                while (b > 0 && row[b - 1].first > e.first) {
                    row[b] = row[b - 1];
                    --b;
                }
                row[b] = e;
            }
        }
        for (std::size_t a = 0; a < used;) {
            const int32_t c = row[a].first;
            double sum = 0.0;
            if (c == i) {
                sum = net.diagonal[i] - self;
                ++a;
            } else {
                for (; a < used && row[a].first == c; ++a) sum += row[a].second;
                sum = -sum;
            }
            col[at] = c;
            val[at] = sum;
            ++at;
        }
    }
    S.ptr[n] = at;
    out.finish(at);
    *largest = strongest;
    *smallest = weakest;
    return result;
}

// Whether every link between free cells has its reverse with the same coefficient,
// in one pass: with the rows in column order, the reverses of row i's links to later
// rows are, in each of those rows, the next of its links to earlier rows not yet met.
bool symmetric(const CSR &S) {
    Buffer<int64_t> next(S.ptr.begin(), S.ptr.end() - 1);
    for (int32_t i = 0; i < S.rows; ++i) {
        const int64_t end = S.ptr[i + 1];
        // Every link of row i to an earlier row has been met from there.
        if (next[i] < end && S.col[next[i]] < i) return false;
        for (int64_t a = S.ptr[i]; a < end; ++a) {
            const int32_t j = S.col[a];
            if (j <= i) continue;
            const int64_t b = next[j];
            if (b >= S.ptr[j + 1] || S.col[b] != i || S.val[b] != S.val[a]) return false;
            next[j] = b + 1;
        }
    }
    return true;
}

// The first link in row order whose reverse is missing or differs.
Build check_symmetric(const CSR &S) {
    Build result;
    if (symmetric(S)) return result;
    for (int32_t i = 0; i < S.rows; ++i) {
        for (int64_t a = S.ptr[i]; a < S.ptr[i + 1]; ++a) {
            const int32_t j = S.col[a];
            if (j == i) continue;
            const int32_t *first = S.col.data() + S.ptr[j], *last = S.col.data() + S.ptr[j + 1];
            const int32_t *at = std::lower_bound(first, last, i);
            const bool found = at != last && *at == i;
            if (!found || S.val[at - S.col.data()] != S.val[a]) {
                result.status = Build::asymmetric;
                result.cell = i;
                result.other = j;
                result.forward = -S.val[a];
                result.backward_missing = !found;
                result.backward = found ? -S.val[at - S.col.data()] : 0.0;
                return result;
            }
        }
    }
    return result;
}

Buffer<double> diagonal_of(const CSR &M) {
    Buffer<double> d(static_cast<std::size_t>(M.rows), 0.0);
    for (int32_t i = 0; i < M.rows; ++i)
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
            if (M.col[a] == i) d[i] = M.val[a];
    return d;
}

bool strong(double v, double si, double sj, double theta) {
    return v != 0.0 && (theta == 0.0 || std::fabs(v) >= theta * std::sqrt(std::fabs(si * sj)));
}

// Greedy aggregation in cell order over the strong links: whole neighbourhoods
// first, then the cells left join a neighbouring aggregate (one with no strong link
// at all along its strongest link of any kind: left out, its error would never reach
// a coarser level), then what is still left forms aggregates of its own. Only rows
// without links stay out (-1): the smoother alone solves them. Returns the number
// of aggregates.
//
// A link is strong when |M_ij| >= theta sqrt(s_i s_j), with s the diagonal, or with
// `by_largest` the largest |M_ik| of the row: the measure of the finest level, where
// it picks out a row's leading links whatever the number of links per cell (measured
// against the diagonal, any threshold that separates the contrasts of a heterogeneous
// field in 2-D drops every link of a uniform 3-D grid).
//
// With `dominant` above 0, a row whose off-diagonal entries sum to less than that share
// of its |diagonal| stays out as well (see Options::dominant), and so do its links.
int32_t aggregate(const CSR &M, const Buffer<double> &d, double theta, bool by_largest, double dominant,
                  Buffer<int32_t> &agg) {
    const int32_t n = M.rows;
    constexpr int32_t FREE = -2;
    agg.assign(static_cast<std::size_t>(n), -1);
    Buffer<uint8_t> alone;
    if (dominant > 0.0) {
        alone.assign(static_cast<std::size_t>(n), 0);
        for (int32_t i = 0; i < n; ++i) {
            double off = 0.0, diag = 0.0;
            for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
                if (M.col[a] == i) diag = M.val[a];
                else off += std::fabs(M.val[a]);
            }
            alone[i] = off < dominant * std::fabs(diag);
        }
    }
    Buffer<double> largest;
    if (by_largest) {
        largest.assign(static_cast<std::size_t>(n), 0.0);
        for (int32_t i = 0; i < n; ++i)
            for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
                if (M.col[a] != i) largest[i] = std::max(largest[i], std::fabs(M.val[a]));
    }
    const Buffer<double> &scale = by_largest ? largest : d;
    Buffer<uint8_t> is_strong(M.col.size(), 0), has_strong(static_cast<std::size_t>(n), 0);
    for (int32_t i = 0; i < n; ++i)
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
            if (M.col[a] == i || M.val[a] == 0.0) continue;
            if (!alone.empty() && (alone[i] || alone[M.col[a]])) continue;
            agg[i] = FREE;
            if (strong(M.val[a], scale[i], scale[M.col[a]], theta)) {
                is_strong[a] = 1;
                has_strong[i] = 1;
            }
        }
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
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
    Buffer<int32_t> first_pass(agg);
    for (int32_t i = 0; i < n; ++i) {
        if (agg[i] != FREE) continue;
        double best = 0.0;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
            const int32_t j = M.col[a];
            if (j == i || first_pass[j] < 0 || (has_strong[i] && !is_strong[a])) continue;
            if (std::fabs(M.val[a]) > best) {
                best = std::fabs(M.val[a]);
                agg[i] = first_pass[j];
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        if (agg[i] != FREE) continue;
        agg[i] = count;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
            if (is_strong[a] && agg[M.col[a]] == FREE) agg[M.col[a]] = count;
        ++count;
    }
    return count;
}

// Adds a term to the sparse row being formed, whose entries start at col and val:
// a column's first term takes the row's next place, the later ones add to it in the
// order they arrive. Each column's place (where) is kept from row to row, counted
// from the first row; one before this row's start is an earlier row's, so nothing is
// reset between rows.
inline void place_or_add(int64_t *where, int64_t start, int32_t *col, double *val, int64_t &used, int32_t c,
                         double term) {
    const int64_t p = where[c] - start;
    if (p < 0) {
        where[c] = start + used;
        col[used] = c;
        val[used] = term;
        ++used;
    } else {
        val[p] += term;
    }
}

// A B, a row at a time: the rows of B that a row of A names are scaled and added in
// a row of work space, one place per column of B, kept from row to row. Terms add in
// the order they arrive and columns leave in the order of their first term; nothing
// downstream needs them sorted (the finest level, whose links are checked in column
// order, is not formed here).
CSR product(const CSR &A, const CSR &B) {
    CSR C;
    C.rows = A.rows;
    C.cols = B.cols;
    C.ptr.assign(static_cast<std::size_t>(A.rows) + 1, 0);
    // Room for twice the operands' entries: past it (a hub row, one cell linked to
    // most others, can make the product quadratic) the arrays grow. Pages beyond what
    // the entries use are never touched, so never paid for.
    Entries out(C.col, C.val, 2 * (A.col.size() + B.col.size()));
    Buffer<int64_t> place(static_cast<std::size_t>(B.cols), -1);
    int64_t at = 0;
    for (int32_t i = 0; i < A.rows; ++i) {
        const int64_t start = at;
        C.ptr[i] = start;
        int64_t used = 0;
        for (int64_t a = A.ptr[i]; a < A.ptr[i + 1]; ++a) {
            const int32_t k = A.col[a];
            const double v = A.val[a];
            out.make_room(start + used, static_cast<std::size_t>(B.ptr[k + 1] - B.ptr[k]));
            int32_t *col = out.c + start;
            double *val = out.v + start;
            for (int64_t b = B.ptr[k]; b < B.ptr[k + 1]; ++b)
                place_or_add(place.data(), start, col, val, used, B.col[b], v * B.val[b]);
        }
        at = start + used;
    }
    C.ptr[A.rows] = at;
    out.finish(at);
    return C;
}

CSR transpose(const CSR &A) {
    CSR T;
    T.rows = A.cols;
    T.cols = A.rows;
    T.ptr.assign(static_cast<std::size_t>(A.cols) + 1, 0);
    for (int32_t c : A.col) ++T.ptr[c + 1];
    for (int32_t c = 0; c < A.cols; ++c) T.ptr[c + 1] += T.ptr[c];
    T.col.resize(A.col.size());
    T.val.resize(A.val.size());
    Buffer<int64_t> next(T.ptr.begin(), T.ptr.end() - 1);
    for (int32_t i = 0; i < A.rows; ++i)
        for (int64_t a = A.ptr[i]; a < A.ptr[i + 1]; ++a) {
            const int64_t at = next[A.col[a]]++;
            T.col[at] = i;
            T.val[at] = A.val[a];
        }
    return T;
}

// The interpolation from the aggregates: piecewise constant, or smoothed by one damped
// Jacobi step, P = (I - omega D^-1 M) P_tentative.
CSR interpolate(const CSR &M, const Buffer<double> &d, const Buffer<int32_t> &agg, int32_t nc,
                  Coarsening coarsening, bool estimate) {
    CSR P;
    P.rows = M.rows;
    P.cols = nc;
    P.ptr.assign(static_cast<std::size_t>(M.rows) + 1, 0);
    if (coarsening == Coarsening::plain) {
        for (int32_t i = 0; i < M.rows; ++i) {
            P.ptr[i] = static_cast<int64_t>(P.col.size());
            if (agg[i] >= 0) {
                P.col.push_back(agg[i]);
                P.val.push_back(1.0);
            }
        }
        P.ptr[M.rows] = static_cast<int64_t>(P.col.size());
        return P;
    }
    // rho(D^-1 M): Gershgorin's bound on the finest level, where for the networks'
    // M-matrices it is close; below, where Galerkin products bring positive entries
    // and the bound overshoots, a few power steps from a fixed start.
    double rho = 0.0;
    for (int32_t i = 0; i < M.rows; ++i) {
        if (!(d[i] > 0.0)) continue;
        double s = 0.0;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) s += std::fabs(M.val[a]);
        rho = std::max(rho, s / d[i]);
    }
    if (estimate && M.rows > 0) {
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
            if (!(nw > 0.0) || !(nv > 0.0)) break;
            lambda = nw / nv;
            for (int32_t i = 0; i < M.rows; ++i) v[i] = w[i] / nw;
        }
        // Power steps approach rho from below; a margin keeps the weight on the safe side.
        if (lambda > 0.0) rho = std::min(rho, 1.05 * lambda);
    }
    const double omega = rho > 0.0 ? OMEGA_NUMERATOR / rho : 0.0;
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
        if (d[i] > 0.0) {
            const double w = omega / d[i];
            for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
                const int32_t k = M.col[a];
                if (agg[k] >= 0) place_or_add(place.data(), start, col, val, used, agg[k], -(w * M.val[a]));
            }
        }
        at = start + used;
    }
    P.ptr[M.rows] = at;
    out.finish(at);
    return P;
}

void fill_level(const CSR &M, Level &level) {
    level.n = M.rows;
    const std::size_t n = static_cast<std::size_t>(M.rows);
    level.start.assign(n + 1, 0);
    for (int32_t i = 0; i < M.rows; ++i) {
        int64_t off = 0;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) off += M.col[a] != i;
        level.start[i + 1] = level.start[i] + off;
    }
    const std::size_t links = static_cast<std::size_t>(level.start[n]);
    level.indices.resize(links);
    level.A.resize(links);
    level.diagonal.assign(n, 0.0);
    level.inverse.assign(n, 0.0);
    level.x.assign(n, 0.0);
    level.b.assign(n, 0.0);
    level.t.assign(n, 0.0);
    for (int32_t i = 0; i < M.rows; ++i) {
        double diag = 0.0;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
            if (M.col[a] == i) diag = M.val[a];
        level.diagonal[i] = diag;
        // A row without a positive diagonal (a null space met on a coarse level) is
        // left out of the correction rather than divided by.
        const bool usable = diag > 0.0;
        level.inverse[i] = usable ? 1.0 / diag : 0.0;
        int64_t at = level.start[i];
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
            if (M.col[a] == i) continue;
            level.indices[at] = M.col[a];
            level.A[at] = usable ? M.val[a] / diag : 0.0;
            ++at;
        }
    }
}

// Cholesky of the rows in `active`; a pivot that rounding has left at or below zero
// (a singular bottom level: a floating network) drops that direction from the solve.
void factor(const CSR &M, Direct &direct) {
    const int32_t m = static_cast<int32_t>(direct.active.size());
    direct.m = m;
    Buffer<int32_t> position(static_cast<std::size_t>(M.rows), -1);
    for (int32_t a = 0; a < m; ++a) position[direct.active[a]] = a;
    Buffer<double> &L = direct.L;
    L.assign(static_cast<std::size_t>(m) * m, 0.0);
    std::vector<double> scale(static_cast<std::size_t>(m), 0.0);
    for (int32_t a = 0; a < m; ++a) {
        const int32_t i = direct.active[a];
        for (int64_t e = M.ptr[i]; e < M.ptr[i + 1]; ++e) {
            const int32_t b = position[M.col[e]];
            if (b >= 0 && b <= a) L[static_cast<std::size_t>(a) * m + b] = M.val[e];
        }
        scale[a] = std::fabs(L[static_cast<std::size_t>(a) * m + a]);
    }
    for (int32_t j = 0; j < m; ++j) {
        double *Lj = &L[static_cast<std::size_t>(j) * m];
        double s = Lj[j];
        for (int32_t k = 0; k < j; ++k) s -= Lj[k] * Lj[k];
        if (!(s > 1e-12 * scale[j])) {
            for (int32_t k = 0; k <= j; ++k) Lj[k] = 0.0;
            for (int32_t i = j + 1; i < m; ++i) L[static_cast<std::size_t>(i) * m + j] = 0.0;
            continue;
        }
        const double root = std::sqrt(s);
        Lj[j] = root;
        for (int32_t i = j + 1; i < m; ++i) {
            double *Li = &L[static_cast<std::size_t>(i) * m];
            double v = Li[j];
            for (int32_t k = 0; k < j; ++k) v -= Li[k] * Lj[k];
            Li[j] = v / root;
        }
    }
    direct.work.assign(static_cast<std::size_t>(m), 0.0);
}

void solve_direct(Direct &direct, const double *f, double *x) {
    const int32_t m = direct.m;
    const double *L = direct.L.data();
    double *y = direct.work.data();
    for (int32_t i = 0; i < m; ++i) {
        const double *Li = L + static_cast<std::size_t>(i) * m;
        if (Li[i] == 0.0) {
            y[i] = 0.0;
            continue;
        }
        double s = f[direct.active[i]];
        for (int32_t k = 0; k < i; ++k) s -= Li[k] * y[k];
        y[i] = s / Li[i];
    }
    for (int32_t i = m - 1; i >= 0; --i) {
        const double d = L[static_cast<std::size_t>(i) * m + i];
        if (d == 0.0) {
            y[i] = 0.0;
            continue;
        }
        double s = y[i];
        for (int32_t k = i + 1; k < m; ++k) s -= L[static_cast<std::size_t>(k) * m + i] * y[k];
        y[i] = s / d;
    }
    for (int32_t i = 0; i < m; ++i) x[direct.active[i]] = y[i];
}

// t = f / diagonal over rows first .. last - 1, the right-hand side of the fine rows
// in the sweep's form. No test of `fixed`, so that the loop vectorises: f is 0 at
// fixed cells and what t holds there is never read, the sweep and the residual
// skipping those rows.
void scale_fine(const Network &net, int32_t first, int32_t last, const double *f, double *t) {
    const double *d = net.diagonal;
    for (int32_t i = first; i < last; ++i) t[i] = f[i] / d[i];
}

template <typename T>
std::size_t bytes_of(const Buffer<T> &v) {
    return v.capacity() * sizeof(T);
}

}  // namespace

Build Hierarchy::build(const Network &net, const Options &options, bool keep_aggregates) {
    CSR M;
    double largest = 0.0, smallest = 0.0;
    Build result = fine_matrix(net, M, &largest, &smallest);
    if (result.status != Build::ok) return result;
    result = check_symmetric(M);
    if (result.status != Build::ok) return result;

    std::vector<Interpolation> kept;
    if (keep_aggregates) kept.swap(interpolation);
    interpolation.clear();
    levels.clear();
    direct = Direct();
    direct_at_bottom = false;
    wide = wide_contrast(largest, smallest);
    fine_links = static_cast<int64_t>(M.col.size());
    fine_reach = 0;
    sweep_block = std::max(options.sweep_block, 1);
    for (int32_t i = 0; i < M.rows; ++i)
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) fine_reach = std::max(fine_reach, M.col[a] - i);

    Buffer<int32_t> active;
    for (int32_t i = 0; i < M.rows; ++i)
        if (M.ptr[i + 1] > M.ptr[i]) active.push_back(i);
    fine_cells = static_cast<int32_t>(active.size());
    // The diagonal of the level being coarsened: below the finest, fill_level has it.
    Buffer<double> d = diagonal_of(M);
    for (;;) {
        const int32_t count = static_cast<int32_t>(active.size());
        if (count <= options.direct_cells) {
            direct.active = std::move(active);
            factor(M, direct);
            direct_at_bottom = true;
            break;
        }
        if (static_cast<int32_t>(levels.size()) + 1 >= options.max_levels) break;
        Interpolation ip;
        int32_t nc;
        const std::size_t l = levels.size();
        if (keep_aggregates && l < kept.size()) {
            ip.aggregate = std::move(kept[l].aggregate);
            nc = 0;
            for (int32_t a : ip.aggregate) nc = std::max(nc, a + 1);
        } else {
            if (keep_aggregates) break;  // the kept hierarchy ended here
            const bool finest = levels.empty();
            nc = aggregate(M, d, finest ? options.strength_finest : options.strength, finest,
                           wide ? options.dominant : 0.0, ip.aggregate);
            // Coarsening that has stalled costs more than it helps: the smoother is
            // left to finish at this level.
            if (nc == 0 || nc > count - count / 8) break;
        }
        CSR P = interpolate(M, d, ip.aggregate, nc, options.coarsening, !levels.empty());
        // P^T (M P): both products then gather into work space as long as the coarse
        // level, which stays in cache, where (P^T M) P gathers its intermediate rows
        // over the fine columns. On a 3-D grid of 100^3 cells that took the first
        // coarse level's product from about 0.45 s to 0.35 s. M is not needed past
        // M P: freed then, its pages go to the pool for what follows.
        CSR coarse;
        {
            const CSR MP = product(M, P);
            M = CSR();
            coarse = product(transpose(P), MP);
        }
        P.col.shrink_to_fit();
        P.val.shrink_to_fit();
        ip.ptr = std::move(P.ptr);
        ip.col = std::move(P.col);
        ip.val = std::move(P.val);
        interpolation.push_back(std::move(ip));
        levels.emplace_back();
        fill_level(coarse, levels.back());
        d = levels.back().diagonal;
        M = std::move(coarse);
        active.clear();
        for (int32_t i = 0; i < M.rows; ++i) active.push_back(i);
    }
    // Every coarse level but a directly solved bottom one is solved by a K-cycle.
    for (std::size_t k = 0; k < levels.size(); ++k) {
        if (solved_directly(k + 1)) break;
        Level &lv = levels[k];
        for (Buffer<double> *v : {&lv.c1, &lv.v1, &lv.c2, &lv.v2, &lv.r2}) v->assign(static_cast<std::size_t>(lv.n), 0.0);
    }
    return result;
}

int64_t Hierarchy::cycle(const Network &net, std::size_t l, const double *f, double *x, double *t) {
    const bool fine = l == 0;
    const int32_t n = fine ? net.n : levels[l - 1].n;
    const std::size_t bottom = levels.size();
    if (solved_directly(l)) {
        if (fine) std::fill(x, x + n, 0.0);
        solve_direct(direct, f, x);
        return -1;
    }
    std::fill(x, x + n, 0.0);
    kernels::System s{};
    const bool blocked = fine && l < bottom;
    if (fine) {
        // The blocked sweep below scales each block of the right-hand side as it
        // reaches it.
        if (!blocked) scale_fine(net, 0, n, f, t);
        s = {x, t, net.A, net.indices, net.fixed, n, net.L, kernels::END_OF_ROW};
    } else {
        const Level &level = levels[l - 1];
        for (int32_t i = 0; i < n; ++i) t[i] = f[i] * level.inverse[i];
        s = {x, t, level.A.data(), level.indices.data(), nullptr, n, 0, kernels::END_OF_ROW, level.start.data()};
    }
    using kernels::Sweep;
    auto forward = [&](const kernels::System &sys) {
        return !fine    ? kernels::sweep<Sweep::row_pointers>(sys)
               : blocked ? kernels::sweep<Sweep::skip_fixed | Sweep::ranged>(sys)
                         : kernels::sweep<Sweep::skip_fixed>(sys);
    };
    auto backward = [&](const kernels::System &sys) {
        return fine ? kernels::sweep<Sweep::skip_fixed | Sweep::backward>(sys)
                    : kernels::sweep<Sweep::row_pointers | Sweep::backward>(sys);
    };
    // One sweep each way on the finest level; on the coarse ones, a forward and a
    // backward sweep before the correction and again after it, so that the cycle
    // stays symmetric. Their better corrections took the uniform grids from 10
    // iterations to 9 (2-D and 3-D) and sigma(ln K) = 3 on 500 x 500 from 36 to 28,
    // for about the time the extra sweeps cost where they save no iteration.
    kernels::SweepResult r{};
    if (!blocked) {
        r = forward(s);
        if (!fine && r.stopped < 0) r = backward(s);
        if (r.stopped >= 0) return static_cast<int64_t>(r.stopped) * net.L + r.bad_slot;
    }
    if (l < bottom) {
        // The residual is restricted row by row as it is formed, never stored.
        const Interpolation &ip = interpolation[l];
        Level &coarse = levels[l];
        std::fill(coarse.b.begin(), coarse.b.end(), 0.0);
        double *cb = coarse.b.data();
        const int64_t *ptr = ip.ptr.data();
        const int32_t *col = ip.col.data();
        const double *val = ip.val.data();
        auto restrict_row = [cb, ptr, col, val](int32_t i, double v) {
            for (int64_t a = ptr[i]; a < ptr[i + 1]; ++a) cb[col[a]] += val[a] * v;
        };
        int64_t wild = -1;
        if (fine) {
            // The finest level's forward sweep goes a block of rows at a time, and after
            // each block the residual of the rows whose neighbours it has all passed,
            // which are still in cache: formed with the sweep's own coefficients A
            // rather than K, this pass then streams none of the network's link arrays
            // from memory again. On 100^3 (a reach of 10^4 rows) that took about 4 % off
            // a cycle.
            int32_t formed = 0;
            for (int32_t first = 0; first < n;) {
                const int32_t last = n - first > sweep_block ? first + sweep_block : n;
                scale_fine(net, first, last, f, t);
                s.first_row = first;
                s.last_row = last;
                r = forward(s);
                if (r.stopped >= 0) return static_cast<int64_t>(r.stopped) * net.L + r.bad_slot;
                const int32_t ready = last == n ? n : last - std::min(last, fine_reach);
                if (ready > formed) {
                    wild = residual_range<true, true>(formed, ready, n, net.L, nullptr, net.indices, net.A,
                                                      net.diagonal, t, x, net.fixed, restrict_row);
                    if (wild >= 0) return wild;
                    formed = ready;
                }
                first = last;
            }
        } else {
            const Level &level = levels[l - 1];
            wild = residual_rows<true, true, true>(n, 0, level.start.data(), level.indices.data(), level.A.data(),
                                                   level.diagonal.data(), t, x, nullptr, restrict_row);
        }
        if (wild >= 0) return wild;
        const int64_t inner = solved_directly(l + 1)
                                  ? cycle(net, l + 1, coarse.b.data(), coarse.x.data(), coarse.t.data())
                                  : kcycle(net, l + 1, coarse.b.data(), coarse.x.data());
        if (inner >= 0) return inner;
        for (int32_t i = 0; i < n; ++i) {
            if (ip.ptr[i] == ip.ptr[i + 1]) continue;
            double v = x[i];
            for (int64_t a = ip.ptr[i]; a < ip.ptr[i + 1]; ++a) v += ip.val[a] * coarse.x[ip.col[a]];
            x[i] = v;
        }
    }
    if (!fine) {
        r = forward(s);
        if (r.stopped >= 0) return static_cast<int64_t>(r.stopped) * net.L + r.bad_slot;
    }
    r = backward(s);
    if (r.stopped >= 0) return static_cast<int64_t>(r.stopped) * net.L + r.bad_slot;
    return -1;
}

// The coarse correction as a K-cycle (Notay and Vassilevski): two steps of flexible
// CG on level l, preconditioned by its cycle, the second skipped when the first has
// cut the residual to a quarter. A V-cycle's correction on the first coarse level is
// what heterogeneous links spoil: on 500 x 500 with sigma(ln K) = 3 this took CG from
// 24 iterations to 15, with 9 to 10 on uniform grids, where one step is mostly enough
// and the time per iteration barely moves. A step whose curvature is not
// positive (rounding on a coarse null space) ends it with what it has.
int64_t Hierarchy::kcycle(const Network &net, std::size_t l, const double *f, double *x) {
    Level &lv = levels[l - 1];
    const int32_t n = lv.n;
    constexpr double ENOUGH = 0.25;
    double *c1 = lv.c1.data(), *v1 = lv.v1.data(), *c2 = lv.c2.data(), *v2 = lv.v2.data(), *r2 = lv.r2.data();
    // out = S in, on this level's rows.
    auto apply_S = [&lv, n](const double *in, double *out) {
        return residual_rows<true, false, true>(n, 0, lv.start.data(), lv.indices.data(), lv.A.data(),
                                                lv.diagonal.data(), nullptr,
                                          in, nullptr, [out](int32_t i, double v) { out[i] = -v; });
    };
    int64_t bad = cycle(net, l, f, c1, lv.t.data());
    if (bad < 0) bad = apply_S(c1, v1);
    if (bad >= 0) return bad;
    const double rho1 = dot(c1, v1, n);
    if (!(rho1 > 0.0)) {
        std::copy(c1, c1 + n, x);
        return -1;
    }
    const double a1 = dot(c1, f, n) / rho1;
    for (int32_t i = 0; i < n; ++i) r2[i] = f[i] - a1 * v1[i];
    if (dot(r2, r2, n) <= ENOUGH * ENOUGH * dot(f, f, n)) {
        for (int32_t i = 0; i < n; ++i) x[i] = a1 * c1[i];
        return -1;
    }
    bad = cycle(net, l, r2, c2, lv.t.data());
    if (bad < 0) bad = apply_S(c2, v2);
    if (bad >= 0) return bad;
    const double gamma = dot(c2, v1, n), rho2 = dot(c2, v2, n) - gamma * (gamma / rho1);
    if (!(rho2 > 0.0)) {
        for (int32_t i = 0; i < n; ++i) x[i] = a1 * c1[i];
        return -1;
    }
    const double a2 = dot(c2, r2, n) / rho2, w1 = a1 - gamma / rho1 * a2;
    for (int32_t i = 0; i < n; ++i) x[i] = w1 * c1[i] + a2 * c2[i];
    return -1;
}

int64_t Hierarchy::apply(const Network &net, const double *r, double *z, double *t) {
    return cycle(net, 0, r, z, t);
}

std::size_t Hierarchy::bytes() const {
    std::size_t total = sizeof(*this);
    for (const Interpolation &ip : interpolation)
        total += bytes_of(ip.aggregate) + bytes_of(ip.ptr) + bytes_of(ip.col) + bytes_of(ip.val);
    for (const Level &l : levels)
        total += bytes_of(l.start) + bytes_of(l.indices) + bytes_of(l.A) + bytes_of(l.diagonal) + bytes_of(l.inverse) +
                 bytes_of(l.x) + bytes_of(l.b) + bytes_of(l.t) + bytes_of(l.c1) + bytes_of(l.v1) + bytes_of(l.c2) +
                 bytes_of(l.v2) + bytes_of(l.r2);
    total += bytes_of(direct.active) + bytes_of(direct.L) + bytes_of(direct.work);
    return total;
}

double Hierarchy::operator_complexity() const {
    if (fine_links == 0) return 1.0;
    double stored = static_cast<double>(fine_links);
    for (const Level &l : levels) stored += static_cast<double>(l.links() + l.n);
    return stored / static_cast<double>(fine_links);
}

int32_t first_non_finite(const Network &net, const char **what) {
    for (int32_t i = 0; i < net.n; ++i) {
        if (net.fixed[i]) {
            if (!std::isfinite(net.x[i])) {
                *what = "x";
                return i;
            }
            continue;
        }
        if (!std::isfinite(net.diagonal[i])) {
            *what = "diagonal";
            return i;
        }
        if (!std::isfinite(net.b[i])) {
            *what = "b";
            return i;
        }
        if (!std::isfinite(net.x[i])) {
            *what = "x";
            return i;
        }
    }
    return -1;
}

int64_t first_bad_coefficient(const Network &net) {
    const uint32_t limit = static_cast<uint32_t>(net.n);
    for (int32_t i = 0; i < net.n; ++i) {
        if (net.fixed[i]) continue;
        const int32_t *idx = net.indices + static_cast<std::ptrdiff_t>(i) * net.L;
        const double *k = net.K + static_cast<std::ptrdiff_t>(i) * net.L;
        for (std::ptrdiff_t j = 0; j < net.L && idx[j] != kernels::END_OF_ROW; ++j)
            if (static_cast<uint32_t>(idx[j]) < limit && !(k[j] >= 0.0 && k[j] <= std::numeric_limits<double>::max()))
                return static_cast<int64_t>(i) * net.L + j;
    }
    return -1;
}

bool wide_contrast(double largest, double smallest) { return smallest > 0.0 && largest > WIDE_CONTRAST * smallest; }

uint64_t fingerprint(const void *data, std::size_t bytes, uint64_t seed) {
    // Four independent lanes keep the multiplies off one dependency chain.
    constexpr uint64_t M = 0x9E3779B97F4A7C15ull;
    uint64_t h[4] = {seed ^ 0x243F6A8885A308D3ull, seed ^ 0x13198A2E03707344ull, seed ^ 0xA4093822299F31D0ull,
                     seed ^ 0x082EFA98EC4E6C89ull};
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::size_t k = 0;
    for (; k + 32 <= bytes; k += 32) {
        uint64_t w[4];
        std::memcpy(w, p + k, 32);
        for (int j = 0; j < 4; ++j) {
            h[j] = (h[j] ^ w[j]) * M;
            h[j] ^= h[j] >> 29;
        }
    }
    uint64_t tail = bytes;
    for (; k < bytes; ++k) tail = (tail ^ p[k]) * M;
    uint64_t out = tail;
    for (int j = 0; j < 4; ++j) {
        out = (out ^ h[j]) * M;
        out ^= out >> 31;
    }
    return out;
}

// The free rows of S x in differences, v_i = s_i x_i + sum_j K_ij (x_i - x_j) over every
// used slot, s_i the row's storage (its diagonal less all its K), with x_j at a fixed
// neighbour as given: rhs_i - v_i is row i of rhs - S x, and for an x that is 0 at the
// fixed cells v = S x. Gives sink(i, v_i, e_i) with e_i = s_i x_i^2 + sum_j w_j K_ij
// (x_i - x_j)^2, w_j 1/2 for a free neighbour (its own row holds the other half) and 1
// for a fixed one: for such an x the e_i add up to x'Sx in terms of one sign (s_i
// aside, below 0 only where K changed after the assembly). Returns -1 or the flat slot
// of a neighbour outside 0 .. n - 1.
template <typename Sink>
int64_t difference_rows(const Network &net, const double *storage, const double *x, Sink &&sink) {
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

CGOutcome cg(const Network &net, Hierarchy *h, const CGOptions &options) {
    CGOutcome out;
    const int32_t n = net.n;
    const std::size_t cells = static_cast<std::size_t>(n);
    // Left unwritten here: r, y and t are written in full before they are read (z by
    // the preconditioner, which zeroes it first), p is set before its first use, and
    // storage is read at free rows only.
    Buffer<double> r(cells), z(cells), p(cells), y(cells), t(cells), storage(cells);
    Buffer<double> entry(net.x, net.x + cells);
    auto finish = [&](CGOutcome::Reason reason) {
        out.reason = reason;
        return out;
    };
    auto wild = [&](int64_t slot) {
        std::memcpy(net.x, entry.data(), cells * sizeof(double));
        out.wild_slot = slot;
        return finish(CGOutcome::wild);
    };

    // S_ii, for the breakdown test and the Jacobi preconditioner; each row's storage,
    // for S in differences; and the contrast of the links between free cells.
    Buffer<double> jacobi;
    bool bad_diagonal = false;
    double largest = 0.0, smallest = 0.0;
    {
        const uint32_t limit = static_cast<uint32_t>(n);
        if (options.preconditioner == CGOptions::jacobi) jacobi.assign(cells, 0.0);
        for (int32_t i = 0; i < n; ++i) {
            if (net.fixed[i]) continue;
            const int32_t *idx = net.indices + static_cast<std::ptrdiff_t>(i) * net.L;
            const double *k = net.K + static_cast<std::ptrdiff_t>(i) * net.L;
            double self = 0.0, all = 0.0;
            for (std::ptrdiff_t j = 0; j < net.L && static_cast<uint32_t>(idx[j]) < limit; ++j) {
                const int32_t c = idx[j];
                // In slot order from +0.0, as the assembly summed them: with K as it
                // was then, the storage comes out >= 0.
                all += k[j];
                if (c == i) self += k[j];
                else if (!net.fixed[c] && k[j] > 0.0) {
                    largest = std::max(largest, k[j]);
                    smallest = smallest == 0.0 ? k[j] : std::min(smallest, k[j]);
                }
            }
            storage[i] = net.diagonal[i] - all;
            const double sii = net.diagonal[i] - self;
            if (!(sii > 0.0) || !(net.diagonal[i] > 0.0)) bad_diagonal = true;
            if (!jacobi.empty()) jacobi[i] = sii;
        }
    }
    const bool differences = wide_contrast(largest, smallest);

    // rhs - S x at x into `into`.
    auto residual_into = [&](double *into) -> int64_t {
        if (!differences)
            return residual(n, net.L, net.indices, net.K, net.diagonal, net.b, net.x, net.fixed, into);
        for (int32_t i = 0; i < n; ++i)
            if (net.fixed[i]) into[i] = 0.0;
        return difference_rows(net, storage.data(), net.x,
                               [into, &net](int32_t i, double v, double) { into[i] = net.diagonal[i] * net.b[i] - v; });
    };
    auto true_residual = [&]() -> int64_t { return residual_into(r.data()); };

    // The right-hand side: S applied to the fixed values alone, with the sign turned.
    for (int32_t i = 0; i < n; ++i) p[i] = net.fixed[i] ? net.x[i] : 0.0;
    int64_t bad = residual(n, net.L, net.indices, net.K, net.diagonal, net.b, p.data(), net.fixed, y.data());
    if (bad >= 0) return wild(bad);
    const double rhs_norm = norm2(y.data(), n);
    std::fill(p.begin(), p.end(), 0.0);

    bad = true_residual();
    if (bad >= 0) return wild(bad);
    double rnorm = norm2(r.data(), n);
    out.initial = rnorm;
    out.history.push_back(rnorm);
    const double bound = std::max(options.rtol * rhs_norm, options.atol);

    if (rhs_norm == 0.0) {
        // The solution of S x = 0 is x = 0, whatever the start.
        for (int32_t i = 0; i < n; ++i)
            if (!net.fixed[i]) net.x[i] = 0.0;
        bad = true_residual();
        if (bad >= 0) return wild(bad);
        out.residual = norm2(r.data(), n);
        return finish(out.residual <= bound ? CGOutcome::converged : CGOutcome::max_iterations);
    }
    if (!std::isfinite(rnorm)) {
        out.residual = rnorm;
        return finish(CGOutcome::non_finite);
    }
    if (bad_diagonal) {
        out.residual = rnorm;
        return finish(rnorm <= bound ? CGOutcome::converged : CGOutcome::breakdown);
    }

    // The best residual of x itself seen so far, after how many iterations, and that x
    // (the entry's until a later one is better). Below the rounding floor the
    // recurrence goes on falling while the residual of x wanders at the floor: that
    // parting, with no new best for options.stagnation iterations, is a stall. Slow
    // solves that still progress go thousands of iterations without a new best (plain
    // CG on sigma(ln K) = 4 on 200 x 200: 4,150; Jacobi on K log-uniform in
    // 1e-12 .. 1e12 on 60 x 60: 4,550), but with the recurrence where x's residual is.
    double best = rnorm;
    int64_t best_at = 0;
    Buffer<double> best_x;
    bool stalled = false;
    auto judge = [&](double formed, double recurrence) {
        if (formed < best) {
            best = formed;
            best_at = out.iterations;
            if (best_x.empty()) best_x.resize(cells);
            std::memcpy(best_x.data(), net.x, cells * sizeof(double));
        } else if (options.stagnation > 0 && recurrence < 0.5 * formed &&
                   out.iterations - best_at >= options.stagnation) {
            stalled = true;
        }
    };

    double rz_old = 0.0, alpha_old = 0.0;
    bool restart = true;
    bool r_of_x = true;  // r was computed from x itself, not by the recurrence
    CGOutcome::Reason reason = CGOutcome::max_iterations;
    for (;;) {
        if (rnorm <= bound) {
            // The recurrence says done; the residual of x itself decides.
            if (!r_of_x) {
                const double recurrence = rnorm;
                bad = true_residual();
                if (bad >= 0) return wild(bad);
                rnorm = norm2(r.data(), n);
                out.history.back() = rnorm;
                r_of_x = true;
                if (rnorm > bound) judge(rnorm, recurrence);
            }
            if (rnorm <= bound) {
                reason = CGOutcome::converged;
                break;
            }
            restart = true;
        }
        if (stalled) {
            reason = CGOutcome::stagnated;
            break;
        }
        if (out.iterations >= options.maxiter) break;
        switch (options.preconditioner) {
        case CGOptions::amg:
            bad = h->apply(net, r.data(), z.data(), t.data());
            if (bad >= 0) return wild(bad);
            break;
        case CGOptions::jacobi:
            for (int32_t i = 0; i < n; ++i) z[i] = net.fixed[i] ? 0.0 : r[i] / jacobi[i];
            break;
        case CGOptions::none:
            std::copy(r.begin(), r.end(), z.begin());
            break;
        }
        // With the multigrid preconditioner the flexible beta below needs z'y_old as
        // well: summed in the same pass.
        const bool flexible = options.preconditioner == CGOptions::amg && !restart;
        double zy = 0.0;
        const double rz = flexible ? dot2(z.data(), r.data(), y.data(), n, &zy) : dot(r.data(), z.data(), n);
        // r is finite here, so a NaN or an infinity in z'r is the preconditioner's, and
        // z'r <= 0 says nothing of S.
        if (!(rz > 0.0) || !std::isfinite(rz)) {
            reason = CGOutcome::preconditioner_failed;
            break;
        }
        // The multigrid preconditioner varies from step to step (its K-cycles), so its
        // beta is the flexible one (Polak-Ribiere), z'(r - r_old) / r_old'z_old, with
        // r - r_old = alpha_old y_old.
        const double beta = restart ? 0.0 : flexible ? alpha_old * zy / rz_old : rz / rz_old;
        restart = false;
        for (int32_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
        // y = -S p; p is zero at the fixed cells, so their values stay out. p'Sp is
        // summed in the same pass, in row order: as -p'y, or in differences as the sum
        // of the rows' energies.
        double py = 0.0, energy = 0.0;
        double *yv = y.data();
        const double *pv = p.data();
        auto energy_of = [&energy](int32_t, double, double e) { energy += e; };
        if (differences) {
            for (int32_t i = 0; i < n; ++i)
                if (net.fixed[i]) yv[i] = 0.0;
            bad = difference_rows(net, storage.data(), pv, [yv, &energy](int32_t i, double v, double e) {
                yv[i] = -v;
                energy += e;
            });
            if (bad >= 0) return wild(bad);
        } else {
            bad = residual_rows<false, false>(n, net.L, nullptr, net.indices, net.K, net.diagonal, nullptr, pv,
                                              net.fixed, [yv, pv, &py](int32_t i, double v) {
                                                  yv[i] = v;
                                                  py += pv[i] * v;
                                              });
            if (bad >= 0) return wild(bad);
        }
        double pSp = differences ? energy : -py;
        if (!std::isfinite(pSp)) {
            reason = CGOutcome::non_finite;
            break;
        }
        if (!(pSp > 0.0) && !differences) {
            // Formed by rows, p'Sp carries the rounding of every S_ii p_i^2, and where p
            // lies near the null space of the rows' largest links that is all it holds:
            // in terms of one sign it tells rounding from an S that is not positive
            // definite.
            bad = difference_rows(net, storage.data(), pv, energy_of);
            if (bad >= 0) return wild(bad);
            pSp = energy;
        }
        if (!(pSp > 0.0)) {
            reason = CGOutcome::breakdown;
            break;
        }
        const double alpha = rz / pSp;
        Lanes rr;
        {
            double *xv = net.x, *rv = r.data();
            const uint8_t *fixed = net.fixed;
            auto update = [&](int32_t i, int q) {
                if (fixed[i]) return;  // x + 0 would turn a fixed -0.0 into +0.0
                xv[i] += alpha * pv[i];
                rv[i] += alpha * yv[i];
                rr.s[q] += rv[i] * rv[i];
            };
            int32_t i = 0;
            for (; i + 4 <= n; i += 4)
                for (int q = 0; q < 4; ++q) update(i + q, q);
            for (; i < n; ++i) update(i, i & 3);
        }
        r_of_x = false;
        rz_old = rz;
        alpha_old = alpha;
        ++out.iterations;
        rnorm = std::sqrt(rr.total());
        out.history.push_back(rnorm);
        if (!std::isfinite(rnorm)) {
            reason = CGOutcome::non_finite;
            break;
        }
        if (options.check_every > 0 && out.iterations % options.check_every == 0 && rnorm > bound) {
            // z is not read again before the preconditioner writes it anew: the
            // residual of x goes there, and r, the recurrence, is left as it was.
            bad = residual_into(z.data());
            if (bad >= 0) return wild(bad);
            const double formed = norm2(z.data(), n);
            if (std::isfinite(formed)) judge(formed, rnorm);
        }
    }
    if (reason == CGOutcome::non_finite) {
        std::memcpy(net.x, entry.data(), cells * sizeof(double));
        r_of_x = false;
    }
    if (reason == CGOutcome::stagnated) {
        const double *from = best_x.empty() ? entry.data() : best_x.data();
        std::memcpy(net.x, from, cells * sizeof(double));
        out.residual = best;
        return finish(reason);
    }
    if (r_of_x) {
        out.residual = rnorm;
    } else {
        bad = true_residual();
        if (bad >= 0) return wild(bad);
        out.residual = norm2(r.data(), n);
    }
    if (reason == CGOutcome::converged && !(out.residual <= bound)) reason = CGOutcome::max_iterations;
    return finish(reason);
}

}  // namespace multigrid
