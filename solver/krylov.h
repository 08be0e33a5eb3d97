// Preconditioned conjugate gradients on the symmetric system of a network in flow
// units. No Python header here.
#pragma once

#include "solver/hierarchy.h"
#include "solver/system.h"

#include <cstdint>
#include <vector>

namespace multigrid {

struct CGOptions {
    double rtol = 1e-8, atol = 0.0;
    int64_t maxiter = 500;
    enum Preconditioner { none, jacobi, amg } preconditioner = amg;
    // The residual of x itself is formed every `check_every` iterations (besides where
    // the recurrence says done), into a spare vector; CG stops as stagnated once it has
    // not gone below its best for `stagnation` iterations.
    int64_t check_every = 25;
    int64_t stagnation = 200;
};

struct CGOutcome {
    // breakdown: S shown not positive definite (a non-positive S_ii, or p'Sp <= 0);
    // preconditioner_failed: z'r <= 0 or not finite, with S not in question;
    // stagnated: the residual of x has stopped falling, x left at the best seen.
    enum Reason { converged, max_iterations, breakdown, non_finite, outside, preconditioner_failed, stagnated };
    Reason reason = max_iterations;
    int64_t iterations = 0;
    double residual = 0.0, initial = 0.0;
    std::vector<double> history;
    int64_t outside_slot = -1;  // outside: the flat slot of the neighbour read
};

// Preconditioned CG from the current x. `h` is used when the preconditioner is amg.
CGOutcome cg(const SystemView &net, Hierarchy *h, const CGOptions &options);

}  // namespace multigrid
