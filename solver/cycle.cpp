// The multigrid cycle: the smoother, the restriction of the residual, the coarse
// correction by K-cycles and the interpolation back. Compiled with no Python include
// path, like the other kernels.
#include "solver/hierarchy.h"

#include "solver/vectors.h"

#include <algorithm>

namespace multigrid {

namespace {

// t = f / diagonal over rows first .. last - 1, the right-hand side of the fine rows
// in the sweep's form. No test of `fixed`, so that the loop vectorises: f is 0 at
// fixed cells and what t holds there is never read, the sweep and the residual
// skipping those rows.
void scale_fine(const SystemView &net, int32_t first, int32_t last, const double *f, double *t) {
    const double *d = net.diagonal;
    for (int32_t i = first; i < last; ++i) t[i] = f[i] / d[i];
}

}  // namespace

int64_t Hierarchy::cycle(const SystemView &net, std::size_t l, const double *f, double *x, double *t) {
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
        int64_t outside = -1;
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
                    outside = residual_range<true, true>(formed, ready, n, net.L, nullptr, net.indices, net.A,
                                                      net.diagonal, t, x, net.fixed, restrict_row);
                    if (outside >= 0) return outside;
                    formed = ready;
                }
                first = last;
            }
        } else {
            const Level &level = levels[l - 1];
            outside = residual_rows<true, true, true>(n, 0, level.start.data(), level.indices.data(), level.A.data(),
                                                   level.diagonal.data(), t, x, nullptr, restrict_row);
        }
        if (outside >= 0) return outside;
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
int64_t Hierarchy::kcycle(const SystemView &net, std::size_t l, const double *f, double *x) {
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

int64_t Hierarchy::apply(const SystemView &net, const double *r, double *z, double *t) {
    return cycle(net, 0, r, z, t);
}

}  // namespace multigrid
