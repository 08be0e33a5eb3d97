// BiCGSTAB (van der Vorst 1992), right-preconditioned and flexible. Compiled with no
// Python include path, like the other kernels.
#include "solver/bicgstab.h"

#include "solver/kernels.h"
#include "solver/krylov_common.h"
#include "solver/vectors.h"

#include <algorithm>
#include <cmath>

namespace multigrid {

namespace {

// The free rows of s_i = c_i + sign * (diagonal_i x_i + sum_s offdiagonal_is x_c) into
// sink(i, s_i), c_i = rhs_i with sign -1 or 0 with sign +1; fixed rows give sink(i, 0).
// Returns -1 or the flat slot of a neighbour outside 0 .. n - 1.
template <bool Residual, typename Sink>
int64_t general_rows(const GeneralView &v, const double *x, Sink &&sink) {
    const uint32_t limit = static_cast<uint32_t>(v.n);
    for (int32_t i = 0; i < v.n; ++i) {
        if (v.fixed[i]) {
            sink(i, 0.0);
            continue;
        }
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * v.L;
        const int32_t *row = v.indices + at;
        const double *a = v.offdiagonal + at;
        double s = Residual ? v.rhs[i] - v.diagonal[i] * x[i] : v.diagonal[i] * x[i];
        for (std::ptrdiff_t j = 0; j < v.L; ++j) {
            const int32_t c = row[j];
            if (static_cast<uint32_t>(c) >= limit) {
                if (c == kernels::END_OF_ROW) break;
                return static_cast<int64_t>(at + j);
            }
            if (Residual) s -= a[j] * x[c];
            else s += a[j] * x[c];
        }
        sink(i, s);
    }
    return -1;
}

}  // namespace

int64_t GeneralOperator::right_hand_side(double *work, double *f) const {
    for (int32_t i = 0; i < v_.n; ++i) work[i] = v_.fixed[i] ? v_.x[i] : 0.0;
    return general_rows<true>(v_, work, [f](int32_t i, double s) { f[i] = s; });
}

int64_t GeneralOperator::residual(double *r) const {
    return general_rows<true>(v_, v_.x, [r](int32_t i, double s) { r[i] = s; });
}

int64_t GeneralOperator::product(const double *p, double *y) const {
    return general_rows<false>(v_, p, [y](int32_t i, double s) { y[i] = s; });
}

int64_t GeneralOperator::diagonal(double *jii) const {
    const uint32_t limit = static_cast<uint32_t>(v_.n);
    for (int32_t i = 0; i < v_.n; ++i) {
        jii[i] = 1.0;
        if (v_.fixed[i]) continue;
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * v_.L;
        double d = v_.diagonal[i];
        for (std::ptrdiff_t j = 0; j < v_.L; ++j) {
            const int32_t c = v_.indices[at + j];
            if (static_cast<uint32_t>(c) >= limit) {
                if (c == kernels::END_OF_ROW) break;
                return static_cast<int64_t>(at + j);
            }
            if (c == i) d += v_.offdiagonal[at + j];
        }
        jii[i] = d;
    }
    return -1;
}

int32_t first_non_finite(const GeneralView &v, const char **what, int64_t *slot) {
    *slot = -1;
    for (int32_t i = 0; i < v.n; ++i) {
        const char *bad = nullptr;
        if (v.fixed[i]) {
            if (!std::isfinite(v.x[i])) bad = "x";
        } else if (!std::isfinite(v.diagonal[i])) {
            bad = "diagonal";
        } else if (!std::isfinite(v.rhs[i])) {
            bad = "rhs";
        } else if (!std::isfinite(v.x[i])) {
            bad = "x";
        } else {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * v.L;
            for (std::ptrdiff_t j = 0; j < v.L && v.indices[at + j] != kernels::END_OF_ROW; ++j)
                if (!std::isfinite(v.offdiagonal[at + j])) {
                    *slot = static_cast<int64_t>(at + j);
                    bad = "offdiagonal";
                    break;
                }
        }
        if (bad != nullptr) {
            *what = bad;
            return i;
        }
    }
    return -1;
}

void BiCGSTABVectors::prepare(int32_t n) {
    const std::size_t cells = static_cast<std::size_t>(n);
    for (Buffer<double> *b : {&r, &shadow, &p, &v, &z, &t, &work, &cycle}) b->resize(cells);
}

std::size_t BiCGSTABVectors::bytes() const {
    return bytes_of(r, shadow, p, v, z, t, work, cycle, entry, best, jii);
}

namespace {

using krylov::require;

// Below this cosine between the shadow residual and the residual (or J M p), the step's
// ratio is rounding: BiCGSTAB starts again from the residual of x.
constexpr double ORTHOGONAL = 1e-15;

// One solve: the state its start, its steps and its end share.
class Solve : public krylov::Stopping<Solve> {
public:
    Solve(const GeneralView &view, Preconditioner &M, const CGOptions &options, BiCGSTABVectors &work,
          CGOutcome &out)
        : Stopping(options, out, view.x, view.fixed, view.n, work.r, work.entry, work.best), view_(view), J_(view),
          M_(M), w_(work) {}
    CGOutcome::Reason run();
    void residual_of_x(double *into) { require(J_.residual(into)); }

private:
    CGOutcome::Reason iterate();
    CGOutcome::Reason step();
    CGOutcome::Reason restart();
    CGOutcome::Reason failed(const double *z) const;
    void advance(double alpha, double omega);

    const GeneralView &view_;
    const GeneralOperator J_;
    Preconditioner &M_;
    BiCGSTABVectors &w_;
    double shadow_norm_ = 0.0;
    double rho_old_ = 1.0, alpha_ = 1.0, omega_ = 1.0;
    bool fresh_ = true;  // no step since the shadow was set: the next breakdown is final
    bool again_ = true;  // the next step starts from the residual of x
};

CGOutcome::Reason Solve::run() {
    const int32_t n = n_;
    require(J_.right_hand_side(w_.z.data(), w_.t.data()));
    const double rhs_norm = norm2(w_.t.data(), n);
    start(rhs_norm);
    if (rhs_norm == 0.0) return zero_right_hand_side();
    if (!std::isfinite(rnorm_) || !std::isfinite(rhs_norm)) {
        out_.residual = rnorm_;
        return CGOutcome::non_finite;
    }
    best_.residual = rnorm_;
    return finish(iterate());
}

CGOutcome::Reason Solve::iterate() {
    for (;;) {
        if (rnorm_ <= bound_) {
            if (confirmed()) return CGOutcome::converged;
            again_ = true;
        }
        if (best_.stalled) return CGOutcome::stagnated;
        if (out_.iterations >= options_.maxiter) return CGOutcome::max_iterations;
        if (again_) {
            const CGOutcome::Reason r = restart();
            if (r != CGOutcome::max_iterations) return r;
        }
        const CGOutcome::Reason r = step();
        if (r != CGOutcome::max_iterations) return r;
    }
}

// The shadow residual and the direction become the residual of x: the start, and the
// way on from a breakdown of the recurrence. max_iterations says go on.
CGOutcome::Reason Solve::restart() {
    if (!r_of_x_) {
        true_residual();
        rnorm_ = norm2(w_.r.data(), n_);
        r_of_x_ = true;
        if (!std::isfinite(rnorm_)) return CGOutcome::non_finite;
    }
    std::copy(w_.r.begin(), w_.r.end(), w_.shadow.begin());
    std::copy(w_.r.begin(), w_.r.end(), w_.p.begin());
    shadow_norm_ = rnorm_;
    rho_old_ = rnorm_ * rnorm_;
    fresh_ = true;
    again_ = false;
    return CGOutcome::max_iterations;
}

// What a dot product that is not finite says: of the preconditioner when J and r were
// finite and its vector z is not.
CGOutcome::Reason Solve::failed(const double *z) const {
    for (int32_t i = 0; i < n_; ++i)
        if (!std::isfinite(z[i])) return CGOutcome::preconditioner_failed;
    return CGOutcome::non_finite;
}

// One step: p (direction), v = J M p, the half step s = r - alpha v (kept in r), then
// t = J M s and omega. max_iterations says go on.
CGOutcome::Reason Solve::step() {
    const int32_t n = n_;
    double *r = w_.r.data(), *p = w_.p.data(), *v = w_.v.data(), *z = w_.z.data(), *t = w_.t.data();
    const double *shadow = w_.shadow.data();
    if (!fresh_) {
        const double rho = dot(shadow, r, n);
        if (!std::isfinite(rho)) return CGOutcome::non_finite;
        if (!(std::abs(rho) > ORTHOGONAL * shadow_norm_ * rnorm_)) {
            again_ = true;
            return CGOutcome::max_iterations;
        }
        const double beta = (rho / rho_old_) * (alpha_ / omega_);
        for (int32_t i = 0; i < n; ++i) p[i] = r[i] + beta * (p[i] - omega_ * v[i]);
        rho_old_ = rho;
    }
    require(M_.apply(p, z));
    require(J_.product(z, v));
    double vv = 0.0;
    const double sv = dot2(v, shadow, v, n, &vv);
    if (!std::isfinite(sv) || !std::isfinite(vv)) return failed(z);
    if (!(std::abs(sv) > ORTHOGONAL * shadow_norm_ * std::sqrt(vv))) {
        if (fresh_) return CGOutcome::breakdown;
        again_ = true;
        return CGOutcome::max_iterations;
    }
    const double alpha = rho_old_ / sv;
    Lanes ss;
    for (int32_t i = 0; i < n; ++i) {
        r[i] -= alpha * v[i];
        ss.s[i & 3] += r[i] * r[i];
    }
    const double snorm = std::sqrt(ss.total());
    // x += alpha M p now: z is free then for M s.
    for (int32_t i = 0; i < n; ++i)
        if (!view_.fixed[i]) view_.x[i] += alpha * z[i];
    double omega = 0.0;
    if (snorm > bound_ && std::isfinite(snorm)) {
        require(M_.apply(r, z));
        require(J_.product(z, t));
        double tt = 0.0;
        const double ts = dot2(t, r, t, n, &tt);
        if (!std::isfinite(ts) || !std::isfinite(tt)) return failed(z);
        if (!(tt > 0.0)) {
            if (fresh_) return CGOutcome::breakdown;
        } else {
            omega = ts / tt;
        }
    }
    advance(alpha, omega);
    if (!std::isfinite(rnorm_)) return CGOutcome::non_finite;
    return CGOutcome::max_iterations;
}

// x += omega M s and r = s - omega t, the step counted and its residual recorded; the
// residual of x formed every check_every steps. omega 0 ends the recurrence (the next
// beta divides by it): the next step starts again.
void Solve::advance(double alpha, double omega) {
    const int32_t n = n_;
    double *r = w_.r.data(), *x = view_.x;
    const double *z = w_.z.data(), *t = w_.t.data();
    Lanes rr;
    if (omega != 0.0) {
        for (int32_t i = 0; i < n; ++i) {
            if (!view_.fixed[i]) x[i] += omega * z[i];
            r[i] -= omega * t[i];
        }
    }
    for (int32_t i = 0; i < n; ++i) rr.s[i & 3] += r[i] * r[i];
    alpha_ = alpha;
    omega_ = omega;
    if (omega == 0.0) again_ = true;
    fresh_ = false;
    counted(std::sqrt(rr.total()));
    check(w_.work.data());
}

}  // namespace

CGOutcome bicgstab(const GeneralView &view, Preconditioner &M, const CGOptions &options, BiCGSTABVectors &work) {
    work.prepare(view.n);
    return krylov::guarded(view.x, view.n, work.entry, [&](CGOutcome &out) {
        Solve solve(view, M, options, work, out);
        return solve.run();
    });
}

}  // namespace multigrid
