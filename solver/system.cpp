// The system of a network in flow units: its matrix, the checks of its arrays and their
// fingerprint. Compiled with no Python include path, like the other kernels.
#include "solver/system.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace multigrid {

namespace {

using Term = std::pair<int32_t, double>;  // a column of a row of S, and a K to it

// Sorts a row's terms by column; equal columns stay in slot order, so that their K add
// in that order.
void sort_by_column(Term *row, std::size_t used) {
    for (std::size_t a = 1; a < used; ++a) {
        const Term e = row[a];
        std::size_t b = a;
        while (b > 0 && row[b - 1].first > e.first) {
            row[b] = row[b - 1];
            --b;
        }
        row[b] = e;
    }
}

// Writes row i of S from its sorted terms, one entry per column: the diagonal's given,
// each other column's -(sum of its K). Returns the entries written.
int64_t merge_row(const Term *row, std::size_t used, int32_t i, double diagonal, int32_t *col, double *val) {
    int64_t at = 0;
    for (std::size_t a = 0; a < used;) {
        const int32_t c = row[a].first;
        double sum = 0.0;
        if (c == i) {
            sum = diagonal;
            ++a;
        } else {
            for (; a < used && row[a].first == c; ++a) sum += row[a].second;
            sum = -sum;
        }
        col[at] = c;
        val[at] = sum;
        ++at;
    }
    return at;
}

}  // namespace

SetupStatus system_matrix(const SystemView &net, CSR &S, double *largest, double *smallest) {
    const int32_t n = net.n;
    const std::ptrdiff_t L = net.L;
    const uint32_t limit = static_cast<uint32_t>(n);
    S.rows = S.cols = n;
    S.ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    const std::size_t most = static_cast<std::size_t>(n) * (static_cast<std::size_t>(L) + 1);
    Entries out(S.col, S.val, most);
    int32_t *col = out.c;
    double *val = out.v;
    std::vector<Term> row(static_cast<std::size_t>(L) + 1);
    SetupStatus result;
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
                result.status = SetupStatus::outside;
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
        if (!sorted) sort_by_column(row.data(), used);
        at += merge_row(row.data(), used, i, net.diagonal[i] - self, col + at, val + at);
    }
    S.ptr[n] = at;
    out.finish(at);
    *largest = strongest;
    *smallest = weakest;
    return result;
}

namespace {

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

}  // namespace

// The first link in row order whose reverse is missing or differs.
SetupStatus check_symmetric(const CSR &S) {
    SetupStatus result;
    if (symmetric(S)) return result;
    for (int32_t i = 0; i < S.rows; ++i) {
        for (int64_t a = S.ptr[i]; a < S.ptr[i + 1]; ++a) {
            const int32_t j = S.col[a];
            if (j == i) continue;
            const int32_t *first = S.col.data() + S.ptr[j], *last = S.col.data() + S.ptr[j + 1];
            const int32_t *at = std::lower_bound(first, last, i);
            const bool found = at != last && *at == i;
            if (!found || S.val[at - S.col.data()] != S.val[a]) {
                result.status = SetupStatus::asymmetric;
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

int32_t first_non_finite(const SystemView &net, const char **what) {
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

int64_t first_bad_coefficient(const SystemView &net) {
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


RowScan scan_rows(const SystemView &net, double *storage, double *sii) {
    RowScan scan;
    double largest = 0.0, smallest = 0.0;
    const int32_t n = net.n;
    const uint32_t limit = static_cast<uint32_t>(n);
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
        const double diagonal = net.diagonal[i] - self;
        if (!(diagonal > 0.0) || !(net.diagonal[i] > 0.0)) scan.bad_diagonal = true;
        if (sii != nullptr) sii[i] = diagonal;
    }
    scan.wide = wide_contrast(largest, smallest);
    return scan;
}

int64_t SystemOperator::right_hand_side(double *work, double *rhs) const {
    const SystemView &net = net_;
    // S applied to the fixed values alone, with the sign turned.
    for (int32_t i = 0; i < net.n; ++i) work[i] = net.fixed[i] ? net.x[i] : 0.0;
    return multigrid::residual(net.n, net.L, net.indices, net.K, net.diagonal, net.b, work, net.fixed, rhs);
}

int64_t SystemOperator::residual(double *r) const {
    const SystemView &net = net_;
    if (!differences_)
        return multigrid::residual(net.n, net.L, net.indices, net.K, net.diagonal, net.b, net.x, net.fixed, r);
    for (int32_t i = 0; i < net.n; ++i)
        if (net.fixed[i]) r[i] = 0.0;
    return difference_rows(net, storage_, net.x,
                           [r, &net](int32_t i, double v, double) { r[i] = net.diagonal[i] * net.b[i] - v; });
}

int64_t SystemOperator::product(const double *p, double *y, double *pSp) const {
    const SystemView &net = net_;
    int64_t bad;
    if (differences_) {
        double energy = 0.0;
        for (int32_t i = 0; i < net.n; ++i)
            if (net.fixed[i]) y[i] = 0.0;
        bad = difference_rows(net, storage_, p, [y, &energy](int32_t i, double v, double e) {
            y[i] = -v;
            energy += e;
        });
        *pSp = energy;
    } else {
        double py = 0.0;
        bad = residual_rows<false, false>(net.n, net.L, nullptr, net.indices, net.K, net.diagonal, nullptr, p,
                                          net.fixed, [y, p, &py](int32_t i, double v) {
                                              y[i] = v;
                                              py += p[i] * v;
                                          });
        *pSp = -py;
    }
    return bad;
}

int64_t SystemOperator::energy(const double *p, double *pSp) const {
    double energy = 0.0;
    const int64_t bad = difference_rows(net_, storage_, p, [&energy](int32_t, double, double e) { energy += e; });
    *pSp = energy;
    return bad;
}

}  // namespace multigrid
