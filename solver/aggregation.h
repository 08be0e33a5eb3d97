// The coarsening of the multigrid setup: aggregates of strongly linked rows, and the
// interpolation from them. No Python header here.
#pragma once

#include "solver/sparse.h"

#include <cstdint>

namespace multigrid {

enum class Coarsening { smoothed, plain };

// Greedy aggregation in cell order over the strong links: whole neighbourhoods
// first, then the cells left join a neighbouring aggregate (one with no strong link
// at all along its strongest link of any kind: left out, its error would never reach
// a coarser level), then what is still left forms aggregates of its own. Only rows
// without links stay out (-1): the smoother alone solves them. Returns the number
// of aggregates.
//
// A link is strong when |M_ij| >= theta sqrt(s_i s_j), with s the diagonal, or with
// `by_largest` the largest |M_ik| of the row: the measure of the finest level, where
// it picks out a row's leading links whatever the number of links per cell (measured
// against the diagonal, any threshold that separates the contrasts of a heterogeneous
// field in 2-D drops every link of a uniform 3-D grid).
int32_t aggregate(const CSR &M, const Buffer<double> &d, double theta, bool by_largest, Buffer<int32_t> &agg);

// Pairwise aggregation for wide contrasts (Options::pair_quality): in row order, each
// row not yet taken pairs with the free neighbour j of the smallest mu, if that is at
// most `quality`, or forms an aggregate alone. For an M-matrix with storage s (the
// row's diagonal less its links) and a link of weight w between i and j, the pair's
// local matrix is [[w + s_i, -w], [-w, w + s_j]], and the largest ratio of the
// diagonal-weighted distance from the pair's constants, v'D(I - Q)v with Q the
// D-orthogonal projection on them, to v'A_G v is
//   mu = in_series(d_i, d_j) / (w + in_series(s_i, s_j)):
// the two-grid method with exact coarse solves converges with a condition number of
// at most the largest mu of its aggregates (a single row's being 0). Rows without
// links stay out (-1). Returns the number of aggregates.
int32_t pair_aggregate(const CSR &M, const Buffer<double> &d, const Buffer<double> &storage, double quality,
                       Buffer<int32_t> &agg);

// The storage of the coarse level that `agg` makes, the sum of its rows', and its
// diagonal as that storage plus the coarse links, in place of the Galerkin product's:
// that one is the fine diagonals less the links inside the aggregate, a difference
// that keeps a rounding of the strongest link it cancelled.
void laplacian_diagonal(const Buffer<double> &fine_storage, const Buffer<int32_t> &agg, CSR &coarse,
                        Buffer<double> &storage);

// The interpolation from the aggregates: piecewise constant, or smoothed by one damped
// Jacobi step, P = (I - omega D^-1 M) P_tentative. With `estimate`, the weight's
// spectral radius is estimated by power steps as well (smoothing_weight).
CSR interpolate(const CSR &M, const Buffer<double> &d, const Buffer<int32_t> &agg, int32_t nc,
                Coarsening coarsening, bool estimate);

// The piecewise constant interpolation: row i is 1 in the column of its aggregate, and
// empty when it is in none.
CSR tentative_interpolation(const Buffer<int32_t> &agg, int32_t nc);

// omega = (4/3) / rho(D^-1 M), d the diagonal of M, rho bounded by Gershgorin's discs
// and, with `estimate`, by power steps where they give less.
double smoothing_weight(const CSR &M, const Buffer<double> &d, bool estimate);

// (I - omega D^-1 M) P_tentative; a row whose d is not positive keeps its tentative row.
CSR smoothed_interpolation(const CSR &M, const Buffer<double> &d, const Buffer<int32_t> &agg, int32_t nc,
                           double omega);

}  // namespace multigrid
