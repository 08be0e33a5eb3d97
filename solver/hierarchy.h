// The multigrid hierarchy: the coarse levels of a network's system, their
// interpolations and the Cholesky factor at the bottom, built once and applied as the
// preconditioner of each solve. No Python header here.
//
// The finest level is the network's own padded rows; the coarse levels keep their
// rows back to back, with row pointers (their lengths vary too widely to pad). The
// smoother is the sweep kernel forward and then backward on every level, and the
// residual one loop for all levels.
#pragma once

#include "solver/aggregation.h"
#include "solver/buffer.h"
#include "solver/direct.h"
#include "solver/system.h"
#include "solver/workspace.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace multigrid {

struct Options {
    Coarsening coarsening = Coarsening::smoothed;
    // On the finest level a link is strong when |S_ij| >= strength_finest times the
    // geometric mean of the largest |S_ik| of rows i and j: it keeps aggregates from
    // spanning the contrasts of heterogeneous links better than a measure against the
    // diagonal does, and unlike the diagonal it gives a uniform grid the same strong
    // links in 2-D and 3-D. Below, where the Galerkin products spread small entries
    // over wider stencils, |S_ij| >= strength sqrt(S_ii S_jj) with a low threshold
    // keeps the coarsening steady: a higher one lets the iterations grow in 3-D.
    double strength_finest = 0.5;
    double strength = 0.02;
    // Where the network's K span more than WIDE_CONTRAST, every level is coarsened by
    // pairs instead (Notay's pairwise aggregation, unsmoothed): a row pairs with the
    // free neighbour whose pair has the best two-grid quality mu, if that is at most
    // pair_quality, or stays alone. mu bounds what the pair's constant vector loses
    // against the smoother's diagonal, so that a cell joins the neighbour that carries
    // most of its own conductance, however weak that link is beside the neighbour's
    // others, and no cell is tied by a weak link to one it barely feels: the greedy
    // aggregates above, strong by the rows' largest links, do both on fields of
    // independent log-uniform links, and CG then stalls far above rtol. A lower
    // threshold gains little where the coarsening still goes on, and one much lower
    // stalls it on log-normal fields before the bottom level is reached.
    double pair_quality = 6.0;
    int32_t direct_cells = 400;    // a level this small is solved by Cholesky
    int32_t max_levels = 30;
    // Rows of the finest level's forward sweep between two passes of the residual
    // (Hierarchy::cycle); any value gives the same bits.
    int32_t sweep_block = 2048;
};

// One level below the finest: its matrix, row i's links in slots start[i] ..
// start[i + 1] - 1.
struct Level {
    int32_t n = 0;
    Buffer<int64_t> start;
    Buffer<int32_t> indices;
    Buffer<double> A;         // S_ij / S_ii: the sweep kernel's form, and the residual's
    Buffer<double> diagonal;  // S_ii
    Buffer<double> inverse;   // 1 / S_ii, 0 where S_ii is not positive
    // Wide contrasts only: S_ii less the row's links, which S x in differences needs.
    Buffer<double> storage;
    Buffer<double> x, b, t;   // correction, right-hand side, work
    Buffer<double> c1, v1, c2, v2, r2;  // the K-cycle's two steps on this level
    bool two_steps = true;    // whether the K-cycle may take its second step here
    int64_t links() const { return start.empty() ? 0 : start.back(); }
};

struct Interpolation {             // from level l + 1 to level l (rows: level l)
    Buffer<int32_t> aggregate;  // per row of level l, -1 when in none
    Buffer<int64_t> ptr;
    Buffer<int32_t> col;
    Buffer<double> val;
};

class Hierarchy {
public:
    // Builds every level from the network's free rows.
    SetupStatus build(const SystemView &net, const Options &options);
    // Builds the levels anew on the aggregates of the current hierarchy, for a network
    // whose indices and fixed cells are those it was built from (a new step or
    // capacity changes the diagonal, an outer iteration of a nonlinear model K and the
    // diagonal): every level's values are recomputed from the network's K and
    // diagonal, the coarsening is not, and the hierarchy ends where the kept one did.
    // Where the contrast of K has crossed WIDE_CONTRAST since, whose levels are
    // coarsened otherwise, it builds the hierarchy anew and sets *rebuilt (if given).
    SetupStatus update_values(const SystemView &net, const Options &options, bool *rebuilt = nullptr);

    // z = M r on the finest level (z zero at fixed cells); t is n doubles of work.
    // Returns -1 or the flat slot of a neighbour outside the cells. M is not linear (the
    // coarse levels are solved by K-cycles), so CG must take it as flexible; with
    // `linear` each coarse level gets one cycle instead (a V-cycle), and M is one
    // linear operator, which methods whose recurrences rest on that (BiCGSTAB) need.
    int64_t apply(const SystemView &net, const double *r, double *z, double *t, bool linear = false);

    int32_t fine_cells = 0;
    int64_t fine_links = 0;
    // How far past row i the free neighbours of the finest level's free rows reach at
    // most (their upper bandwidth): the residual of row i can be formed as soon as a
    // forward sweep has passed row i + fine_reach.
    int32_t fine_reach = 0;
    int32_t sweep_block = 2048;
    bool wide = false;  // built for K of a wide contrast (Options::pair_quality)
    // Wide contrasts only: each free row's diagonal less all its K, as CG forms it.
    Buffer<double> fine_storage;
    std::vector<Interpolation> interpolation;  // interpolation[l]: level l + 1 -> l
    std::vector<Level> levels;                 // levels[0] is the first coarse level
    Direct direct;
    bool direct_at_bottom = false;
    // The vectors of the network's solves, kept from one to the next: not part of the
    // levels, and left as they are by a build or an update.
    SolveVectors work;
    std::size_t bytes() const;
    double operator_complexity() const;

private:
    bool linear_ = false;  // the apply() under way takes V-cycles
    // Whether level l (0 the finest) is the bottom one, solved by the Cholesky factor.
    bool solved_directly(std::size_t l) const { return direct_at_bottom && l == levels.size(); }
    // The steps of a setup: the finest level's facts and an empty hierarchy below it
    // (returns the rows that have links; for wide contrasts, the storage of the
    // finest level's rows into `storage`); whether the levels end at M, factored there
    // when it is small enough; the level below M from its aggregates (for wide
    // contrasts, `storage` becomes that level's); the K-cycles' vectors.
    Buffer<int32_t> restart(const SystemView &net, const CSR &M, const Options &options, bool wide_links,
                            Buffer<double> &storage);
    bool at_bottom(const CSR &M, Buffer<int32_t> &active, const Options &options);
    void coarsen(CSR &M, Buffer<double> &d, Buffer<double> &storage, Interpolation ip, int32_t nc,
                 Buffer<int32_t> &active, const Options &options);
    void finish();
    // One cycle on level l (0 the finest) for f, into x; t is work of the level's size.
    int64_t cycle(const SystemView &net, std::size_t l, const double *f, double *x, double *t);
    // The coarse correction of level l's x after its first sweeps, the system s of its
    // sweeps at hand (the finest level's forward sweep goes on in there).
    int64_t correct(const SystemView &net, std::size_t l, const double *f, double *x, double *t, kernels::System &s);
    int64_t kcycle(const SystemView &net, std::size_t l, const double *f, double *x);
};

}  // namespace multigrid
