// The dense Cholesky factor of the bottom level. Compiled with no Python include path,
// like the other kernels.
#include "solver/direct.h"

#include <cmath>
#include <vector>

namespace multigrid {

void factor(const CSR &M, Direct &direct) {
    const int32_t m = static_cast<int32_t>(direct.active.size());
    direct.m = m;
    // Maps a row of M to its place in the dense matrix; -1 marks rows outside `active`, whose
    // columns are dropped below.
    Buffer<int32_t> position(static_cast<std::size_t>(M.rows), -1);
    for (int32_t a = 0; a < m; ++a) position[direct.active[a]] = a;
    Buffer<double> &L = direct.L;
    L.assign(static_cast<std::size_t>(m) * m, 0.0);
    std::vector<double> scale(static_cast<std::size_t>(m), 0.0);
    for (int32_t a = 0; a < m; ++a) {
        const int32_t i = direct.active[a];
        for (int64_t e = M.ptr[i]; e < M.ptr[i + 1]; ++e) {
            const int32_t b = position[M.col[e]];
            // Only the lower triangle is read, so M has to be symmetric.
            if (b >= 0 && b <= a) L[static_cast<std::size_t>(a) * m + b] = M.val[e];
        }
        // Taken before elimination overwrites the diagonal, as the pivot test below is relative to
        // it.
        scale[a] = std::fabs(L[static_cast<std::size_t>(a) * m + a]);
    }
    for (int32_t j = 0; j < m; ++j) {
        double *Lj = &L[static_cast<std::size_t>(j) * m];
        double s = Lj[j];
        for (int32_t k = 0; k < j; ++k) s -= Lj[k] * Lj[k];
        // Written as a negation so that a NaN pivot is dropped too. For rows (1, -1) and (-1, 1)
        // the second pivot is 1 - 1 = 0 and is dropped; f = (1, -1) then gives x = (1, 0).
        if (!(s > 1e-12 * scale[j])) {
            // With row and column zeroed, later pivots subtract nothing for j, and the zero
            // diagonal tells solve_direct to skip it.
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

// Solves L y = f, then L^T x = y in place in `direct.work`, so concurrent solves cannot share one
// Direct. x is written only after f's last read.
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
        // Row i of L^T is column i of L; y[k] for k > i already holds the solution.
        for (int32_t k = i + 1; k < m; ++k) s -= L[static_cast<std::size_t>(k) * m + i] * y[k];
        y[i] = s / d;
    }
    for (int32_t i = 0; i < m; ++i) x[direct.active[i]] = y[i];
}

}  // namespace multigrid
