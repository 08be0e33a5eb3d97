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
//
// With `dominant` above 0, a row whose off-diagonal entries sum to less than that share
// of its |diagonal| stays out as well (see Options::dominant), and so do its links.
int32_t aggregate(const CSR &M, const Buffer<double> &d, double theta, bool by_largest, double dominant,
                  Buffer<int32_t> &agg);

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
