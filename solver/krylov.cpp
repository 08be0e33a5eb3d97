// Preconditioned conjugate gradients. Compiled with no Python include path, like the
// other kernels.
#include "solver/krylov.h"

#include "solver/krylov_common.h"
#include "solver/vectors.h"

#include <algorithm>
#include <cmath>

namespace multigrid {

int64_t NoPreconditioner::apply(const double *r, double *z) {
    std::copy(r, r + n_, z);
    return -1;
}

int64_t JacobiPreconditioner::apply(const double *r, double *z) {
    for (int32_t i = 0; i < net_.n; ++i) z[i] = net_.fixed[i] ? 0.0 : r[i] / sii_[i];
    return -1;
}

RowScan SolveVectors::prepare(const SystemView &net, bool with_sii) {
    const std::size_t cells = static_cast<std::size_t>(net.n);
    for (Buffer<double> *v : {&r, &z, &p, &y, &t, &storage}) v->resize(cells);
    if (with_sii) sii.resize(cells);
    return scan_rows(net, storage.data(), with_sii ? sii.data() : nullptr);
}

std::size_t SolveVectors::bytes() const { return bytes_of(r, z, p, y, t, entry, best, storage, sii); }

namespace {

using krylov::require;

// One solve: the state its start, its iterations and its end share.
class Solve : public krylov::Stopping<Solve> {
public:
    Solve(const SystemView &net, const RowScan &scan, Preconditioner &M, const CGOptions &options,
          SolveVectors &work, CGOutcome &out)
        : Stopping(options, out, net.x, net.fixed, net.n, work.r, work.entry, work.best), net_(net), scan_(scan),
          S_(net, work.storage.data(), scan.wide), M_(M), w_(work) {}
    CGOutcome::Reason run();
    void residual_of_x(double *into) { require(S_.residual(into)); }

private:
    CGOutcome::Reason iterate();
    double update(double alpha);

    const SystemView &net_;
    const RowScan &scan_;
    const SystemOperator S_;
    Preconditioner &M_;
    SolveVectors &w_;
};

// The right-hand side, the residual at the start and what is settled before any
// iteration; then the iterations.
CGOutcome::Reason Solve::run() {
    const int32_t n = n_;
    require(S_.right_hand_side(w_.p.data(), w_.y.data()));
    const double rhs_norm = norm2(w_.y.data(), n);
    std::fill(w_.p.begin(), w_.p.end(), 0.0);
    start(rhs_norm);
    if (rhs_norm == 0.0) return zero_right_hand_side();
    if (!std::isfinite(rnorm_)) {
        out_.residual = rnorm_;
        return CGOutcome::non_finite;
    }
    if (scan_.bad_diagonal) {
        out_.residual = rnorm_;
        return rnorm_ <= bound_ ? CGOutcome::converged : CGOutcome::breakdown;
    }
    best_.residual = rnorm_;
    return finish(iterate());
}

CGOutcome::Reason Solve::iterate() {
    const int32_t n = n_;
    double *r = w_.r.data(), *z = w_.z.data(), *p = w_.p.data(), *y = w_.y.data();
    double rz_old = 0.0, alpha_old = 0.0;
    bool restart = true;
    for (;;) {
        if (rnorm_ <= bound_) {
            if (confirmed()) return CGOutcome::converged;
            restart = true;
        }
        if (best_.stalled) return CGOutcome::stagnated;
        if (out_.iterations >= options_.maxiter) return CGOutcome::max_iterations;
        require(M_.apply(r, z));
        // A preconditioner that varies needs z'y_old as well for the flexible beta below:
        // summed in the same pass.
        const bool flexible = M_.varies() && !restart;
        double zy = 0.0;
        const double rz = flexible ? dot2(z, r, y, n, &zy) : dot(r, z, n);
        // r is finite here, so a NaN or an infinity in z'r is the preconditioner's, and
        // z'r <= 0 says nothing of S.
        if (!(rz > 0.0) || !std::isfinite(rz)) return CGOutcome::preconditioner_failed;
        // A preconditioner that varies from step to step (the multigrid's K-cycles) takes
        // the flexible beta (Polak-Ribiere), z'(r - r_old) / r_old'z_old, with
        // r - r_old = alpha_old y_old.
        const double beta = restart ? 0.0 : flexible ? alpha_old * zy / rz_old : rz / rz_old;
        restart = false;
        for (int32_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
        // y = -S p; p is zero at the fixed cells, so their values stay out.
        double pSp = 0.0;
        require(S_.product(p, y, &pSp));
        if (!std::isfinite(pSp)) return CGOutcome::non_finite;
        // Formed by rows, p'Sp carries the rounding of every S_ii p_i^2, and where p
        // lies near the null space of the rows' largest links that is all it holds: in
        // terms of one sign it tells rounding from an S that is not positive definite.
        if (!(pSp > 0.0) && !S_.differences()) require(S_.energy(p, &pSp));
        if (!(pSp > 0.0)) return CGOutcome::breakdown;
        const double alpha = rz / pSp;
        const double rr = update(alpha);
        rz_old = rz;
        alpha_old = alpha;
        counted(std::sqrt(rr));
        if (!std::isfinite(rnorm_)) return CGOutcome::non_finite;
        // z is not read again before the preconditioner writes it anew.
        check(z);
    }
}

// x += alpha p and r += alpha y over the free rows; returns r'r, summed as dot() sums.
double Solve::update(double alpha) {
    Lanes rr;
    double *xv = net_.x, *rv = w_.r.data();
    const double *pv = w_.p.data(), *yv = w_.y.data();
    const uint8_t *fixed = net_.fixed;
    auto update = [&](int32_t i, int q) {
        if (fixed[i]) return;  // x + 0 would turn a fixed -0.0 into +0.0
        xv[i] += alpha * pv[i];
        rv[i] += alpha * yv[i];
        rr.s[q] += rv[i] * rv[i];
    };
    const int32_t n = n_;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int q = 0; q < 4; ++q) update(i + q, q);
    for (; i < n; ++i) update(i, i & 3);
    return rr.total();
}

}  // namespace

CGOutcome cg(const SystemView &net, const RowScan &scan, Preconditioner &M, const CGOptions &options,
             SolveVectors &work) {
    return krylov::guarded(net.x, net.n, work.entry, [&](CGOutcome &out) {
        Solve solve(net, scan, M, options, work, out);
        return solve.run();
    });
}

CGOutcome cg(const SystemView &net, Hierarchy *h, const CGOptions &options) {
    SolveVectors local;
    SolveVectors &work = h != nullptr ? h->work : local;
    const RowScan scan = work.prepare(net, options.preconditioner == CGOptions::jacobi);
    switch (options.preconditioner) {
    case CGOptions::jacobi: {
        JacobiPreconditioner M(net, work.sii.data());
        return cg(net, scan, M, options, work);
    }
    case CGOptions::amg: {
        MultigridPreconditioner M(*h, net, work.t.data());
        return cg(net, scan, M, options, work);
    }
    case CGOptions::none: break;
    }
    NoPreconditioner M(net.n);
    return cg(net, scan, M, options, work);
}

}  // namespace multigrid
