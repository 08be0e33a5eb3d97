// Preconditioned conjugate gradients. Compiled with no Python include path, like the
// other kernels.
#include "solver/krylov.h"

#include "solver/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

std::size_t SolveVectors::bytes() const {
    std::size_t total = 0;
    for (const Buffer<double> *v : {&r, &z, &p, &y, &t, &entry, &best, &storage, &sii})
        total += v->capacity() * sizeof(double);
    return total;
}

namespace {

// A neighbour outside the cells, met by whichever step of a solve read it: another
// thread wrote the index array while the solve ran. The solve ends there, by one path
// (cg below), which hands x back as it was on entry.
struct Outside {
    int64_t slot;
};

void require(int64_t slot) {
    if (slot >= 0) throw Outside{slot};
}

// The best residual of x itself seen so far, after how many iterations, and that x
// (the entry's until a later one is better). Below the rounding floor the recurrence
// goes on falling while the residual of x wanders at the floor: that parting, with no
// new best for options.stagnation iterations, is a stall. Slow solves that still
// progress go thousands of iterations without a new best, but with the recurrence
// where x's residual is.
struct Best {
    double residual = 0.0;
    int64_t at = 0;
    bool kept = false;  // x of the best is in SolveVectors::best
    bool stalled = false;
};

// One solve: the state its start, its iterations and its end share.
class Solve {
public:
    Solve(const SystemView &net, const RowScan &scan, Preconditioner &M, const CGOptions &options,
          SolveVectors &work, CGOutcome &out)
        : net_(net), scan_(scan), S_(net, work.storage.data(), scan.wide), M_(M), options_(options), w_(work),
          out_(out), n_(net.n) {}
    CGOutcome::Reason run();

private:
    CGOutcome::Reason iterate();
    CGOutcome::Reason finish(CGOutcome::Reason reason);
    double update(double alpha);
    void judge(double formed, double recurrence);
    void true_residual() { require(S_.residual(w_.r.data())); }

    const SystemView &net_;
    const RowScan &scan_;
    const SystemOperator S_;
    Preconditioner &M_;
    const CGOptions &options_;
    SolveVectors &w_;
    CGOutcome &out_;
    const int32_t n_;
    double bound_ = 0.0, rnorm_ = 0.0;
    bool r_of_x_ = true;  // r was computed from x itself, not by the recurrence
    Best best_;
};

// The right-hand side, the residual at the start and what is settled before any
// iteration; then the iterations.
CGOutcome::Reason Solve::run() {
    const int32_t n = n_;
    require(S_.right_hand_side(w_.p.data(), w_.y.data()));
    const double rhs_norm = norm2(w_.y.data(), n);
    std::fill(w_.p.begin(), w_.p.end(), 0.0);

    true_residual();
    rnorm_ = norm2(w_.r.data(), n);
    out_.initial = rnorm_;
    out_.history.push_back(rnorm_);
    bound_ = std::max(options_.rtol * rhs_norm, options_.atol);

    if (rhs_norm == 0.0) {
        // The solution of S x = 0 is x = 0, whatever the start.
        for (int32_t i = 0; i < n; ++i)
            if (!net_.fixed[i]) net_.x[i] = 0.0;
        true_residual();
        out_.residual = norm2(w_.r.data(), n);
        return out_.residual <= bound_ ? CGOutcome::converged : CGOutcome::max_iterations;
    }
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
            // The recurrence says done; the residual of x itself decides.
            if (!r_of_x_) {
                const double recurrence = rnorm_;
                true_residual();
                rnorm_ = norm2(r, n);
                out_.history.back() = rnorm_;
                r_of_x_ = true;
                if (rnorm_ > bound_) judge(rnorm_, recurrence);
            }
            if (rnorm_ <= bound_) return CGOutcome::converged;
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
        r_of_x_ = false;
        rz_old = rz;
        alpha_old = alpha;
        ++out_.iterations;
        rnorm_ = std::sqrt(rr);
        out_.history.push_back(rnorm_);
        if (!std::isfinite(rnorm_)) return CGOutcome::non_finite;
        if (options_.check_every > 0 && out_.iterations % options_.check_every == 0 && rnorm_ > bound_) {
            // z is not read again before the preconditioner writes it anew: the
            // residual of x goes there, and r, the recurrence, is left as it was.
            require(S_.residual(z));
            const double formed = norm2(z, n);
            if (std::isfinite(formed)) judge(formed, rnorm_);
        }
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

void Solve::judge(double formed, double recurrence) {
    if (formed < best_.residual) {
        best_.residual = formed;
        best_.at = out_.iterations;
        if (!best_.kept) w_.best.resize(static_cast<std::size_t>(n_));
        best_.kept = true;
        std::memcpy(w_.best.data(), net_.x, static_cast<std::size_t>(n_) * sizeof(double));
    } else if (options_.stagnation > 0 && recurrence < 0.5 * formed &&
               out_.iterations - best_.at >= options_.stagnation) {
        best_.stalled = true;
    }
}

// x and the residual reported for the reason the iterations stopped.
CGOutcome::Reason Solve::finish(CGOutcome::Reason reason) {
    const std::size_t bytes = static_cast<std::size_t>(n_) * sizeof(double);
    if (reason == CGOutcome::non_finite) {
        std::memcpy(net_.x, w_.entry.data(), bytes);
        r_of_x_ = false;
    }
    if (reason == CGOutcome::stagnated) {
        std::memcpy(net_.x, best_.kept ? w_.best.data() : w_.entry.data(), bytes);
        out_.residual = best_.residual;
        return reason;
    }
    if (r_of_x_) {
        out_.residual = rnorm_;
    } else {
        true_residual();
        out_.residual = norm2(w_.r.data(), n_);
    }
    if (reason == CGOutcome::converged && !(out_.residual <= bound_)) reason = CGOutcome::max_iterations;
    return reason;
}

}  // namespace

CGOutcome cg(const SystemView &net, const RowScan &scan, Preconditioner &M, const CGOptions &options,
             SolveVectors &work) {
    CGOutcome out;
    work.entry.assign(net.x, net.x + net.n);
    try {
        Solve solve(net, scan, M, options, work, out);
        out.reason = solve.run();
    } catch (const Outside &e) {
        std::memcpy(net.x, work.entry.data(), static_cast<std::size_t>(net.n) * sizeof(double));
        out.outside_slot = e.slot;
        out.reason = CGOutcome::outside;
    }
    return out;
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
