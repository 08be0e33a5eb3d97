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

// The smoother's sweeps: over the finest level's padded rows, skipping the fixed cells
// (`blocked`: a range of rows, the residual following each range), and over a coarse
// level's rows with pointers.
kernels::SweepResult forward_sweep(const kernels::System &s, bool fine, bool blocked) {
    using kernels::Sweep;
    return !fine    ? kernels::sweep<Sweep::row_pointers>(s)
           : blocked ? kernels::sweep<Sweep::skip_fixed | Sweep::ranged>(s)
                     : kernels::sweep<Sweep::skip_fixed>(s);
}

kernels::SweepResult backward_sweep(const kernels::System &s, bool fine) {
    using kernels::Sweep;
    return fine ? kernels::sweep<Sweep::skip_fixed | Sweep::backward>(s)
                : kernels::sweep<Sweep::row_pointers | Sweep::backward>(s);
}

// The flat slot of the neighbour that stopped a sweep.
int64_t stopped_at(const kernels::SweepResult &r, std::ptrdiff_t L) {
    return static_cast<int64_t>(r.stopped) * L + r.bad_slot;
}

// The finest level's forward sweep goes a block of rows at a time, and after each
// block the residual of the rows whose neighbours it has all passed goes to `sink`,
// while they are still in cache: formed with the sweep's own coefficients A rather
// than K, this pass then streams none of the network's link arrays from memory again.
// Returns -1 or the flat slot of a neighbour outside the cells.
template <typename Sink>
int64_t sweep_and_restrict(const SystemView &net, const double *f, double *x, double *t, kernels::System &s,
                           int32_t block, int32_t reach, Sink &sink) {
    const int32_t n = net.n;
    int32_t formed = 0;
    for (int32_t first = 0; first < n;) {
        const int32_t last = n - first > block ? first + block : n;
        scale_fine(net, first, last, f, t);
        s.first_row = first;
        s.last_row = last;
        const kernels::SweepResult r = forward_sweep(s, true, true);
        if (r.stopped >= 0) return stopped_at(r, net.L);
        const int32_t ready = last == n ? n : last - std::min(last, reach);
        if (ready > formed) {
            const int64_t outside = residual_range<true, true>(formed, ready, n, net.L, nullptr, net.indices, net.A,
                                                               net.diagonal, t, x, net.fixed, sink);
            if (outside >= 0) return outside;
            formed = ready;
        }
        first = last;
    }
    return -1;
}

// For wide contrasts, the finest level's residual f - S x in differences to `sink`,
// row by row: x is 0 at the fixed cells, so their links enter as K_ij x_i. Returns -1
// or the flat slot of a neighbour outside the cells.
template <typename Sink>
int64_t fine_differences(const SystemView &net, const double *storage, const double *f, const double *x,
                         Sink &sink) {
    const int32_t n = net.n;
    const uint32_t limit = static_cast<uint32_t>(n);
    int64_t outside = -1;
    for (int32_t i = 0; i < n && outside < 0; ++i) {
        if (net.fixed[i]) continue;
        const int32_t *idx = net.indices + static_cast<std::ptrdiff_t>(i) * net.L;
        const double *k = net.K + static_cast<std::ptrdiff_t>(i) * net.L;
        const double xi = x[i];
        double v = storage[i] * xi;
        for (std::ptrdiff_t j = 0; j < net.L; ++j) {
            const int32_t c = idx[j];
            if (static_cast<uint32_t>(c) >= limit) {
                if (c != kernels::END_OF_ROW) outside = static_cast<int64_t>(i) * net.L + j;
                break;
            }
            v += k[j] * (xi - x[c]);
        }
        if (outside < 0) sink(i, f[i] - v);
    }
    return outside;
}

// For wide contrasts, S x of a coarse level's rows in differences,
// v_i = s_i x_i + d_i sum_j (-A_ij)(x_i - x_j), to sink(i, v_i, e_i) with e_i the row's
// share of x'Sx in terms of one sign, s_i x_i^2 + d_i sum_j (-A_ij)(x_i - x_j)^2 / 2.
template <typename Sink>
int64_t level_differences(const Level &lv, const double *x, Sink &&sink) {
    const uint32_t limit = static_cast<uint32_t>(lv.n);
    for (int32_t i = 0; i < lv.n; ++i) {
        const double xi = x[i];
        double v = 0.0, e = 0.0;
        for (int64_t a = lv.start[i]; a < lv.start[i + 1]; ++a) {
            const int32_t c = lv.indices[a];
            if (static_cast<uint32_t>(c) >= limit) return a;
            const double dx = xi - x[c];
            const double flow = -lv.A[a] * dx;
            v += flow;
            e += flow * dx;
        }
        sink(i, lv.storage[i] * xi + lv.diagonal[i] * v, lv.storage[i] * (xi * xi) + 0.5 * (lv.diagonal[i] * e));
    }
    return -1;
}

// x += P x_coarse, over the rows that interpolate from the coarse level.
void add_interpolated(const Interpolation &ip, const double *coarse_x, int32_t n, double *x) {
    for (int32_t i = 0; i < n; ++i) {
        if (ip.ptr[i] == ip.ptr[i + 1]) continue;
        double v = x[i];
        for (int64_t a = ip.ptr[i]; a < ip.ptr[i + 1]; ++a) v += ip.val[a] * coarse_x[ip.col[a]];
        x[i] = v;
    }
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
    // Wide contrasts form the finest level's residual in differences, apart from the
    // sweep.
    const bool blocked = fine && l < bottom && !wide;
    if (fine) {
        // The blocked sweep (sweep_and_restrict) scales each block of the right-hand
        // side as it reaches it.
        if (!blocked) scale_fine(net, 0, n, f, t);
        s = {x, t, net.A, net.indices, net.fixed, n, net.L, kernels::END_OF_ROW};
    } else {
        const Level &level = levels[l - 1];
        for (int32_t i = 0; i < n; ++i) t[i] = f[i] * level.inverse[i];
        s = {x, t, level.A.data(), level.indices.data(), nullptr, n, 0, kernels::END_OF_ROW, level.start.data()};
    }
    // One sweep each way on the finest level; on the coarse ones, a forward and a
    // backward sweep before the correction and again after it, so that the cycle
    // stays symmetric: their better corrections save iterations on uniform and
    // heterogeneous grids alike, for about the time the extra sweeps cost where they
    // save none.
    kernels::SweepResult r{};
    if (!blocked) {
        r = forward_sweep(s, fine, false);
        if (!fine && r.stopped < 0) r = backward_sweep(s, fine);
        if (r.stopped >= 0) return stopped_at(r, net.L);
    }
    if (l < bottom) {
        const int64_t outside = correct(net, l, f, x, t, s);
        if (outside >= 0) return outside;
    }
    if (!fine) {
        r = forward_sweep(s, fine, false);
        if (r.stopped >= 0) return stopped_at(r, net.L);
    }
    r = backward_sweep(s, fine);
    if (r.stopped >= 0) return stopped_at(r, net.L);
    return -1;
}

int64_t Hierarchy::correct(const SystemView &net, std::size_t l, const double *f, double *x, double *t,
                           kernels::System &s) {
    const bool fine = l == 0;
    const int32_t n = fine ? net.n : levels[l - 1].n;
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
    if (fine && wide) {
        outside = fine_differences(net, fine_storage.data(), f, x, restrict_row);
    } else if (fine) {
        outside = sweep_and_restrict(net, f, x, t, s, sweep_block, fine_reach, restrict_row);
    } else if (wide) {
        outside = level_differences(levels[l - 1], x,
                                    [&](int32_t i, double v, double) { restrict_row(i, f[i] - v); });
    } else {
        const Level &level = levels[l - 1];
        outside = residual_rows<true, true, true>(n, 0, level.start.data(), level.indices.data(), level.A.data(),
                                                  level.diagonal.data(), t, x, nullptr, restrict_row);
    }
    if (outside >= 0) return outside;
    const int64_t inner = solved_directly(l + 1) || linear_
                              ? cycle(net, l + 1, coarse.b.data(), coarse.x.data(), coarse.t.data())
                              : kcycle(net, l + 1, coarse.b.data(), coarse.x.data());
    if (inner >= 0) return inner;
    add_interpolated(ip, coarse.x.data(), n, x);
    return -1;
}

// The coarse correction as a K-cycle (Notay and Vassilevski): two steps of flexible
// CG on level l, preconditioned by its cycle, the second skipped when the first has
// cut the residual to a quarter. A V-cycle's correction on the first coarse level is
// what heterogeneous links spoil, and the K-cycle restores it; on uniform grids one
// step is mostly enough and the time per iteration barely moves. A step whose
// curvature is not positive (rounding on a coarse null space) ends it with what it has.
int64_t Hierarchy::kcycle(const SystemView &net, std::size_t l, const double *f, double *x) {
    Level &lv = levels[l - 1];
    const int32_t n = lv.n;
    constexpr double ENOUGH = 0.25;
    double *c1 = lv.c1.data(), *v1 = lv.v1.data(), *c2 = lv.c2.data(), *v2 = lv.v2.data(), *r2 = lv.r2.data();
    // out = S in, on this level's rows; for wide contrasts in differences, with in'S in
    // in terms of one sign into *energy.
    auto apply_S = [&lv, n, this](const double *in, double *out, double *energy) {
        if (wide) {
            double sum = 0.0;
            const int64_t bad = level_differences(lv, in, [out, &sum](int32_t i, double v, double e) {
                out[i] = v;
                sum += e;
            });
            *energy = sum;
            return bad;
        }
        return residual_rows<true, false, true>(n, 0, lv.start.data(), lv.indices.data(), lv.A.data(),
                                                lv.diagonal.data(), nullptr,
                                          in, nullptr, [out](int32_t i, double v) { out[i] = -v; });
    };
    double energy1 = 0.0, energy2 = 0.0;
    int64_t bad = cycle(net, l, f, c1, lv.t.data());
    if (bad < 0) bad = apply_S(c1, v1, &energy1);
    if (bad >= 0) return bad;
    const double rho1 = wide ? energy1 : dot(c1, v1, n);
    if (!(rho1 > 0.0)) {
        std::copy(c1, c1 + n, x);
        return -1;
    }
    const double a1 = dot(c1, f, n) / rho1;
    for (int32_t i = 0; i < n; ++i) r2[i] = f[i] - a1 * v1[i];
    if (!lv.two_steps || dot(r2, r2, n) <= ENOUGH * ENOUGH * dot(f, f, n)) {
        for (int32_t i = 0; i < n; ++i) x[i] = a1 * c1[i];
        return -1;
    }
    bad = cycle(net, l, r2, c2, lv.t.data());
    if (bad < 0) bad = apply_S(c2, v2, &energy2);
    if (bad >= 0) return bad;
    const double gamma = dot(c2, v1, n), rho2 = (wide ? energy2 : dot(c2, v2, n)) - gamma * (gamma / rho1);
    if (!(rho2 > 0.0)) {
        for (int32_t i = 0; i < n; ++i) x[i] = a1 * c1[i];
        return -1;
    }
    const double a2 = dot(c2, r2, n) / rho2, w1 = a1 - gamma / rho1 * a2;
    for (int32_t i = 0; i < n; ++i) x[i] = w1 * c1[i] + a2 * c2[i];
    return -1;
}

int64_t Hierarchy::apply(const SystemView &net, const double *r, double *z, double *t, bool linear) {
    linear_ = linear;
    const int64_t outside = cycle(net, 0, r, z, t);
    linear_ = false;
    return outside;
}

}  // namespace multigrid
