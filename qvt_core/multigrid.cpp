// qvt._core: the conjugate-gradient solve with its multigrid preconditioner, and the
// residual every solve reports.
#include "qvt_core/network.h"

#include <cmath>

namespace qvt_core {

double residual_norm(Network &net) {
    // r_i = diagonal_i (b_i - x_i) + sum of K x over the row's links: in flow units the
    // fixed neighbours' values belong to the right-hand side, the others to S x, and
    // both enter with the same sign. Neighbours are tested as they are read.
    const std::ptrdiff_t L = net.n_links;
    const uint32_t limit = static_cast<uint32_t>(net.n_cells);
    double sum = 0.0;
    for (int32_t i = 0; i < net.n_cells; ++i) {
        if (net.fixed[i]) continue;
        const int32_t *row = net.indices + static_cast<std::size_t>(i) * L;
        const double *K = net.K + static_cast<std::size_t>(i) * L;
        double r = net.diagonal[i] * (net.b[i] - net.x[i]);
        for (std::ptrdiff_t j = 0; j < L && static_cast<uint32_t>(row[j]) < limit; ++j) r += K[j] * net.x[row[j]];
        sum += r * r;
    }
    return std::sqrt(sum);
}

void bind_multigrid(py::module_ &, py::class_<Network> &) {}

}  // namespace qvt_core
