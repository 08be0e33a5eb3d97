// The work vectors of a network's solves. No Python header here.
#pragma once

#include "solver/buffer.h"
#include "solver/system.h"

#include <cstddef>

namespace multigrid {

// CG's r, z, p and y, the multigrid cycle's t, x as it was on entry and the best x
// seen, and each free row's storage and S_ii (scan_rows). The hierarchy of a network
// keeps them (Hierarchy::work), so that its solves after the first allocate none.
// Nothing in them carries over from one solve to the next: each is written before it
// is read.
struct SolveVectors {
    Buffer<double> r, z, p, y, t, entry, best, storage, sii;
    // Sizes the vectors for the network's cells, leaving what they hold unwritten, and
    // scans its rows into storage, and into sii where `with_sii`: a solve's first step.
    RowScan prepare(const SystemView &net, bool with_sii);
    std::size_t bytes() const;
};

}  // namespace multigrid
