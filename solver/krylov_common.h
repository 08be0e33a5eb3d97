// What CG and BiCGSTAB share: one way out of a solve that read a neighbour outside the
// cells, and the rule that stops a solve on the residual of x itself. No Python header
// here.
#pragma once

#include "solver/buffer.h"
#include "solver/krylov.h"
#include "solver/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace multigrid {
namespace krylov {

// A neighbour outside the cells, met by whichever step of a solve read it: another
// thread wrote the index array while the solve ran. The solve ends there, by one path
// (guarded below), which hands x back as it was on entry.
struct Outside {
    int64_t slot;
};

inline void require(int64_t slot) {
    if (slot >= 0) throw Outside{slot};
}

// The outcome of run(out), which returns the reason the solve stopped, with x kept in
// `entry` first so that a neighbour outside the cells leaves it as it was.
template <typename Run>
CGOutcome guarded(double *x, int32_t n, Buffer<double> &entry, Run &&run) {
    CGOutcome out;
    entry.assign(x, x + n);
    try {
        out.reason = run(out);
    } catch (const Outside &e) {
        std::memcpy(x, entry.data(), static_cast<std::size_t>(n) * sizeof(double));
        out.outside_slot = e.slot;
        out.reason = CGOutcome::outside;
    }
    return out;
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
    bool kept = false;  // x of the best is in the solve's `best` vector
    bool stalled = false;
};

// The state of a solve that its stopping rule reads and writes, for the solve that
// derives from it (Method). Method gives residual_of_x(into): rhs - A x at the current
// x into `into`, through require(). The residuals are formed and summed in one fixed
// order (solver/vectors.h), so that a solve's answers keep their bits.
template <typename Method>
class Stopping {
protected:
    Stopping(const CGOptions &options, CGOutcome &out, double *x, const uint8_t *fixed, int32_t n,
             Buffer<double> &r, Buffer<double> &entry, Buffer<double> &best)
        : options_(options), out_(out), n_(n), x_(x), fixed_(fixed), r_(r), entry_(entry), best_x_(best) {}

    void true_residual() { method().residual_of_x(r_.data()); }

    // The residual at the start, the first of the history, and the bound that the norm
    // of the right-hand side sets.
    void start(double rhs_norm) {
        true_residual();
        rnorm_ = norm2(r_.data(), n_);
        out_.initial = rnorm_;
        out_.history.push_back(rnorm_);
        bound_ = std::max(options_.rtol * rhs_norm, options_.atol);
    }

    // The whole solve where the right-hand side is 0: x = 0 solves A x = 0, whatever
    // the start.
    CGOutcome::Reason zero_right_hand_side() {
        for (int32_t i = 0; i < n_; ++i)
            if (!fixed_[i]) x_[i] = 0.0;
        true_residual();
        out_.residual = norm2(r_.data(), n_);
        return out_.residual <= bound_ ? CGOutcome::converged : CGOutcome::max_iterations;
    }

    // Where the recurrence says done, the residual of x itself decides: whether it is
    // within the bound too.
    bool confirmed() {
        if (!r_of_x_) {
            const double recurrence = rnorm_;
            true_residual();
            rnorm_ = norm2(r_.data(), n_);
            out_.history.back() = rnorm_;
            r_of_x_ = true;
            if (rnorm_ > bound_) judge(rnorm_, recurrence);
        }
        return rnorm_ <= bound_;
    }

    // One iteration done, rnorm the residual of its recurrence.
    void counted(double rnorm) {
        r_of_x_ = false;
        ++out_.iterations;
        rnorm_ = rnorm;
        out_.history.push_back(rnorm_);
    }

    // Every check_every iterations, the residual of x formed into `spare` and judged
    // against the recurrence; r, the recurrence, is left as it was.
    void check(double *spare) {
        if (options_.check_every > 0 && out_.iterations % options_.check_every == 0 && rnorm_ > bound_ &&
            std::isfinite(rnorm_)) {
            method().residual_of_x(spare);
            const double formed = norm2(spare, n_);
            if (std::isfinite(formed)) judge(formed, rnorm_);
        }
    }

    void judge(double formed, double recurrence) {
        if (formed < best_.residual) {
            best_.residual = formed;
            best_.at = out_.iterations;
            if (!best_.kept) best_x_.resize(static_cast<std::size_t>(n_));
            best_.kept = true;
            std::memcpy(best_x_.data(), x_, static_cast<std::size_t>(n_) * sizeof(double));
        } else if (options_.stagnation > 0 && recurrence < 0.5 * formed &&
                   out_.iterations - best_.at >= options_.stagnation) {
            best_.stalled = true;
        }
    }

    // x and the residual reported for the reason the iterations stopped.
    CGOutcome::Reason finish(CGOutcome::Reason reason) {
        const std::size_t bytes = static_cast<std::size_t>(n_) * sizeof(double);
        if (reason == CGOutcome::non_finite) {
            std::memcpy(x_, entry_.data(), bytes);
            r_of_x_ = false;
        }
        if (reason == CGOutcome::stagnated) {
            std::memcpy(x_, best_.kept ? best_x_.data() : entry_.data(), bytes);
            out_.residual = best_.residual;
            return reason;
        }
        if (r_of_x_) {
            out_.residual = rnorm_;
        } else {
            true_residual();
            out_.residual = norm2(r_.data(), n_);
        }
        if (reason == CGOutcome::converged && !(out_.residual <= bound_)) reason = CGOutcome::max_iterations;
        return reason;
    }

    const CGOptions &options_;
    CGOutcome &out_;
    const int32_t n_;
    double bound_ = 0.0, rnorm_ = 0.0;
    bool r_of_x_ = true;  // r was formed from x itself, not by the recurrence
    Best best_;

private:
    Method &method() { return static_cast<Method &>(*this); }

    double *const x_;
    const uint8_t *const fixed_;
    Buffer<double> &r_, &entry_, &best_x_;
};

}  // namespace krylov
}  // namespace multigrid
