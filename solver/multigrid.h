// Aggregation multigrid and preconditioned conjugate gradients on the symmetric
// system of a network in flow units, over plain arrays. No Python header here.
// Everything is single-threaded and summed in a fixed order: the same input gives the
// same bits.
//
// The pieces, each with its own header, in the order a solve meets them:
//   solver/buffer.h       the arrays' allocator
//   solver/vectors.h      dot products and norms in a fixed order of summation
//   solver/sparse.h       matrices by rows, their product and transpose
//   solver/system.h       the network's arrays as a system: S, its residual and its
//                         products, the checks of the arrays, their fingerprint
//   solver/aggregation.h  aggregates of strongly linked rows, the interpolation
//   solver/direct.h       the dense Cholesky factor of the bottom level
//   solver/hierarchy.h    the levels and their setup (hierarchy.cpp), the cycle
//                         (cycle.cpp)
//   solver/krylov.h       conjugate gradients
#pragma once

#include "solver/aggregation.h"
#include "solver/buffer.h"
#include "solver/direct.h"
#include "solver/hierarchy.h"
#include "solver/krylov.h"
#include "solver/sparse.h"
#include "solver/system.h"
#include "solver/vectors.h"
