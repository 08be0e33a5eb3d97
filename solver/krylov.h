// Preconditioned conjugate gradients on the symmetric system of a network in flow
// units, and the preconditioners behind one interface, which any other Krylov method
// can take as they are. No Python header here.
#pragma once

#include "solver/hierarchy.h"
#include "solver/system.h"
#include "solver/workspace.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace multigrid {

// z = M r over a network's rows, z 0 at fixed cells.
class Preconditioner {
public:
    virtual ~Preconditioner() = default;
    // Returns -1, or the flat slot of a neighbour outside the cells that stopped it.
    virtual int64_t apply(const double *r, double *z) = 0;
    // Whether M differs from one application to the next, so that a method must take
    // its flexible form.
    virtual bool varies() const = 0;
};

// M = I: the method unpreconditioned.
class NoPreconditioner final : public Preconditioner {
public:
    explicit NoPreconditioner(int32_t n) : n_(n) {}
    int64_t apply(const double *r, double *z) override;
    bool varies() const override { return false; }

private:
    int32_t n_;
};

// M = diag(S)^-1, from the S_ii that scan_rows gives.
class JacobiPreconditioner final : public Preconditioner {
public:
    JacobiPreconditioner(const SystemView &net, const double *sii) : net_(net), sii_(sii) {}
    int64_t apply(const double *r, double *z) override;
    bool varies() const override { return false; }

private:
    const SystemView &net_;
    const double *sii_;
};

// M = one cycle of a multigrid hierarchy built for the network; t is n doubles of
// work. Its coarse levels are solved by K-cycles, so M is not linear; or, `linear`,
// by one cycle each (Hierarchy::apply), and M is.
class MultigridPreconditioner final : public Preconditioner {
public:
    MultigridPreconditioner(Hierarchy &h, const SystemView &net, double *t, bool linear = false)
        : h_(h), net_(net), t_(t), linear_(linear) {}
    int64_t apply(const double *r, double *z) override { return h_.apply(net_, r, z, t_, linear_); }
    bool varies() const override { return !linear_; }

private:
    Hierarchy &h_;
    const SystemView &net_;
    double *t_;
    bool linear_;
};

struct CGOptions {
    double rtol = 1e-8, atol = 0.0;
    int64_t maxiter = 500;
    enum Preconditioning { none, jacobi, amg } preconditioner = amg;
    // The residual of x itself is formed every `check_every` iterations (besides where
    // the recurrence says done), into a spare vector; CG stops as stagnated once it has
    // not gone below its best for `stagnation` iterations.
    int64_t check_every = 25;
    int64_t stagnation = 200;
};

struct CGOutcome {
    // breakdown: S shown not positive definite (a non-positive S_ii, or p'Sp <= 0);
    // preconditioner_failed: z'r <= 0 or not finite, with S not in question;
    // stagnated: the residual of x has stopped falling, x left at the best seen;
    // outside: a neighbour outside the cells was read (the index array was written
    // during the solve), x left as it was on entry.
    enum Reason { converged, max_iterations, breakdown, non_finite, outside, preconditioner_failed, stagnated };
    Reason reason = max_iterations;
    int64_t iterations = 0;
    double residual = 0.0, initial = 0.0;
    std::vector<double> history;
    int64_t outside_slot = -1;  // outside: the flat slot of the neighbour read
};

// Preconditioned CG from the current x, with M as the preconditioner (its flexible form
// where M varies), `scan` from scan_rows over the network with work.storage, and its
// vectors in `work`. CGOptions::preconditioner is not read.
CGOutcome cg(const SystemView &net, const RowScan &scan, Preconditioner &M, const CGOptions &options,
             SolveVectors &work);

// The same with the preconditioner that the options name: `h` is the hierarchy for
// amg, and where given its work vectors (Hierarchy::work) serve the solve whatever its
// preconditioner, so that the solves of one network allocate no vector after the
// first.
CGOutcome cg(const SystemView &net, Hierarchy *h, const CGOptions &options);

}  // namespace multigrid
