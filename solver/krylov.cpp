// Preconditioned conjugate gradients. Compiled with no Python include path, like the
// other kernels.
#include "solver/krylov.h"

#include "solver/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace multigrid {

CGOutcome cg(const SystemView &net, Hierarchy *h, const CGOptions &options) {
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
    auto outside = [&](int64_t slot) {
        std::memcpy(net.x, entry.data(), cells * sizeof(double));
        out.outside_slot = slot;
        return finish(CGOutcome::outside);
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
    if (bad >= 0) return outside(bad);
    const double rhs_norm = norm2(y.data(), n);
    std::fill(p.begin(), p.end(), 0.0);

    bad = true_residual();
    if (bad >= 0) return outside(bad);
    double rnorm = norm2(r.data(), n);
    out.initial = rnorm;
    out.history.push_back(rnorm);
    const double bound = std::max(options.rtol * rhs_norm, options.atol);

    if (rhs_norm == 0.0) {
        // The solution of S x = 0 is x = 0, whatever the start.
        for (int32_t i = 0; i < n; ++i)
            if (!net.fixed[i]) net.x[i] = 0.0;
        bad = true_residual();
        if (bad >= 0) return outside(bad);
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
                if (bad >= 0) return outside(bad);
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
            if (bad >= 0) return outside(bad);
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
            if (bad >= 0) return outside(bad);
        } else {
            bad = residual_rows<false, false>(n, net.L, nullptr, net.indices, net.K, net.diagonal, nullptr, pv,
                                              net.fixed, [yv, pv, &py](int32_t i, double v) {
                                                  yv[i] = v;
                                                  py += pv[i] * v;
                                              });
            if (bad >= 0) return outside(bad);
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
            if (bad >= 0) return outside(bad);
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
            if (bad >= 0) return outside(bad);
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
        if (bad >= 0) return outside(bad);
        out.residual = norm2(r.data(), n);
    }
    if (reason == CGOutcome::converged && !(out.residual <= bound)) reason = CGOutcome::max_iterations;
    return finish(reason);
}

}  // namespace multigrid
