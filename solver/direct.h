// The dense Cholesky factor that solves the bottom level of the hierarchy. No Python
// header here.
#pragma once

#include "solver/sparse.h"

#include <cstdint>

namespace multigrid {

// Dense Cholesky factor of the bottom level, over its rows in `active`.
struct Direct {
    Buffer<int32_t> active;
    Buffer<double> L;         // m x m, lower triangle, row-major
    Buffer<double> work;
    int32_t m = 0;
};

// Cholesky of the rows in `active`; a pivot that rounding has left at or below zero
// (a singular bottom level: a floating network) drops that direction from the solve.
void factor(const CSR &M, Direct &direct);

// x = M^-1 f over the rows in `active`, by the factor; rows outside `active` untouched.
void solve_direct(Direct &direct, const double *f, double *x);

}  // namespace multigrid
