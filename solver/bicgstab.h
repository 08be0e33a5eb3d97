// BiCGSTAB on a non-symmetric system over a network's slot layout (a Newton
// Jacobian, say), right-preconditioned by any Preconditioner, the multigrid of the
// network's symmetric system included. No Python header here.
#pragma once

#include "solver/buffer.h"
#include "solver/krylov.h"

#include <cstddef>
#include <cstdint>

namespace multigrid {

// Over the cells that are not fixed:
//   diagonal_i x_i + sum_s offdiagonal_is x_(indices_is) = rhs_i,
// the slots of row i up to its -1 marker, a slot naming the cell itself adding to its
// diagonal. Fixed cells keep their x, and their neighbours' terms are known: they
// move to the right-hand side. offdiagonal has the layout of K.
struct GeneralView {
    int32_t n;
    std::ptrdiff_t L;
    const int32_t *indices;
    const double *diagonal;
    const double *offdiagonal;
    const double *rhs;
    double *x;
    const uint8_t *fixed;
};

// The operator J of a GeneralView's free rows. Each product returns -1 or the flat slot
// of a neighbour outside 0 .. n - 1, where it stopped (the index array may be written
// by another thread while a solve runs).
class GeneralOperator {
public:
    explicit GeneralOperator(const GeneralView &view) : v_(view) {}
    // rhs with the fixed neighbours' terms moved over, 0 at fixed rows; `work` n doubles.
    int64_t right_hand_side(double *work, double *f) const;
    // rhs - J x at the view's x, 0 at fixed rows.
    int64_t residual(double *r) const;
    // y = J p for a p that is 0 at the fixed cells, 0 at fixed rows.
    int64_t product(const double *p, double *y) const;
    // J_ii of the free rows, the diagonal with the row's links to itself; fixed rows 1.
    int64_t diagonal(double *jii) const;

private:
    const GeneralView &v_;
};

// The first free cell whose diagonal, rhs or x is not finite, or fixed cell whose x is
// not (returns it and names the array in `what`), else -1; or the flat slot of a used
// offdiagonal entry of a free row that is not finite in *slot (then returns its cell).
int32_t first_non_finite(const GeneralView &view, const char **what, int64_t *slot);

// The vectors of a BiCGSTAB solve: the residual (the half step's s too), the shadow
// residual, the direction and its product, the preconditioned vector (p, then s),
// the product of s, a spare for the residual of x, the preconditioner's own work
// (`cycle`: the multigrid's t), x on entry and the best x seen, and J_ii for a Jacobi
// preconditioner. Each is written before it is read.
struct BiCGSTABVectors {
    Buffer<double> r, shadow, p, v, z, t, work, cycle, entry, best, jii;
    // Sizes all but entry, best and jii (which their users size).
    void prepare(int32_t n);
    std::size_t bytes() const;
};

// Right-preconditioned BiCGSTAB from the view's x, in the flexible form that a
// preconditioner varying from one application to the next takes: x moves by the very
// vectors M gave, and the residual by their products with J, so the recurrence stays
// that of x whatever M does. Stops as cg does, on the residual of x itself (CGOptions'
// rtol, atol, maxiter, check_every, stagnation; its preconditioner is not read). A
// step is two applications of M and two products with J. Reasons as cg's, but
// breakdown: the shadow residual came orthogonal to the residual or to J M p, or
// J M s came out 0, again on the step right after a restart from the residual of x.
CGOutcome bicgstab(const GeneralView &view, Preconditioner &M, const CGOptions &options, BiCGSTABVectors &work);

}  // namespace multigrid
