// Aggregation multigrid and preconditioned conjugate gradients on the symmetric
// system of a network in flow units, over plain arrays. No Python header here.
// Everything is single-threaded and summed in a fixed order: the same input gives the
// same bits. This header brings in every piece; each has its own, to include alone:
//
//   solver/buffer.h       the arrays' allocator: large ones in mappings of their own
//   solver/vectors.h      dot products and norms, summed in a fixed order
//   solver/sparse.h/.cpp  matrices by rows for the setup: product, transpose, diagonal
//   solver/system.h/.cpp  the network's arrays as a system (SystemView): S for the
//                         setup (system_matrix), its symmetry, the checks of the
//                         arrays, their fingerprint; the residual rows of every level;
//                         the row scan of a solve and S as a solve applies it
//                         (SystemOperator), by rows or in differences
//   solver/aggregation.h/.cpp  aggregates of strongly linked rows, or for wide
//                         contrasts pairs and their coarse diagonals; the tentative
//                         and the smoothed interpolation, with the smoothing weight
//   solver/direct.h/.cpp  the dense Cholesky factor that solves the bottom level
//   solver/hierarchy.h    Options, the levels, their interpolations and the hierarchy;
//     hierarchy.cpp       its setup: build, and update_values for new values (a new
//                         diagonal, or K and diagonal) on the aggregates kept
//     cycle.cpp           its cycle: the smoother, the restriction, the K-cycles
//   solver/workspace.h    the work vectors of a network's solves, which its hierarchy
//                         keeps
//   solver/krylov.h/.cpp  conjugate gradients, and the preconditioners (none, Jacobi,
//                         multigrid) behind the interface any Krylov method takes
//   solver/bicgstab.h/.cpp  BiCGSTAB, right-preconditioned and flexible, on a
//                         non-symmetric system over the network's slots (GeneralView)
#pragma once

#include "solver/aggregation.h"
#include "solver/bicgstab.h"
#include "solver/buffer.h"
#include "solver/direct.h"
#include "solver/hierarchy.h"
#include "solver/krylov.h"
#include "solver/sparse.h"
#include "solver/system.h"
#include "solver/vectors.h"
#include "solver/workspace.h"
