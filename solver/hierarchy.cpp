// The setup of the multigrid hierarchy. Compiled with no Python include path, like the
// other kernels.
#include "solver/hierarchy.h"

#include <algorithm>
#include <utility>

namespace multigrid {

namespace {

void fill_level(const CSR &M, Level &level) {
    level.n = M.rows;
    const std::size_t n = static_cast<std::size_t>(M.rows);
    level.start.assign(n + 1, 0);
    for (int32_t i = 0; i < M.rows; ++i) {
        int64_t off = 0;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) off += M.col[a] != i;
        level.start[i + 1] = level.start[i] + off;
    }
    const std::size_t links = static_cast<std::size_t>(level.start[n]);
    level.indices.resize(links);
    level.A.resize(links);
    level.diagonal.assign(n, 0.0);
    level.inverse.assign(n, 0.0);
    level.x.assign(n, 0.0);
    level.b.assign(n, 0.0);
    level.t.assign(n, 0.0);
    for (int32_t i = 0; i < M.rows; ++i) {
        double diag = 0.0;
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
            if (M.col[a] == i) diag = M.val[a];
        level.diagonal[i] = diag;
        // A row without a positive diagonal (a null space met on a coarse level) is
        // left out of the correction rather than divided by.
        const bool usable = diag > 0.0;
        level.inverse[i] = usable ? 1.0 / diag : 0.0;
        int64_t at = level.start[i];
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) {
            if (M.col[a] == i) continue;
            level.indices[at] = M.col[a];
            level.A[at] = usable ? M.val[a] / diag : 0.0;
            ++at;
        }
    }
}

// For wide contrasts, each free row's diagonal less all its K, summed in slot order from
// +0.0 as CG sums it (own, what S x in differences takes), and the storage of its row
// of S, which counts the links to fixed cells too (of_S).
void fine_storages(const SystemView &net, Buffer<double> &own, Buffer<double> &of_S) {
    const uint32_t limit = static_cast<uint32_t>(net.n);
    own.assign(static_cast<std::size_t>(net.n), 0.0);
    of_S.assign(static_cast<std::size_t>(net.n), 0.0);
    for (int32_t i = 0; i < net.n; ++i) {
        if (net.fixed[i]) continue;
        const int32_t *idx = net.indices + static_cast<std::ptrdiff_t>(i) * net.L;
        const double *k = net.K + static_cast<std::ptrdiff_t>(i) * net.L;
        double all = 0.0, to_fixed = 0.0;
        for (std::ptrdiff_t j = 0; j < net.L && static_cast<uint32_t>(idx[j]) < limit; ++j) {
            all += k[j];
            if (net.fixed[idx[j]]) to_fixed += k[j];
        }
        own[i] = net.diagonal[i] - all;
        of_S[i] = std::max(own[i], 0.0) + to_fixed;
    }
}

// S of the network's free rows, the first step of every setup, with the contrast of its
// links; the setup goes no further unless each link has its reverse.
SetupStatus checked_system(const SystemView &net, CSR &M, bool *wide) {
    double largest = 0.0, smallest = 0.0;
    SetupStatus result = system_matrix(net, M, &largest, &smallest);
    if (result.status != SetupStatus::ok) return result;
    result = check_symmetric(M);
    *wide = wide_contrast(largest, smallest);
    return result;
}

}  // namespace

Buffer<int32_t> Hierarchy::restart(const SystemView &net, const CSR &M, const Options &options, bool wide_links,
                                   Buffer<double> &storage) {
    interpolation.clear();
    levels.clear();
    direct = Direct();
    direct_at_bottom = false;
    wide = wide_links;
    if (wide) fine_storages(net, fine_storage, storage);
    else fine_storage = Buffer<double>();
    fine_links = static_cast<int64_t>(M.col.size());
    fine_reach = 0;
    sweep_block = std::max(options.sweep_block, 1);
    for (int32_t i = 0; i < M.rows; ++i)
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a) fine_reach = std::max(fine_reach, M.col[a] - i);

    Buffer<int32_t> active;
    for (int32_t i = 0; i < M.rows; ++i)
        if (M.ptr[i + 1] > M.ptr[i]) active.push_back(i);
    fine_cells = static_cast<int32_t>(active.size());
    return active;
}

bool Hierarchy::at_bottom(const CSR &M, Buffer<int32_t> &active, const Options &options) {
    const int32_t count = static_cast<int32_t>(active.size());
    if (count <= options.direct_cells) {
        direct.active = std::move(active);
        factor(M, direct);
        direct_at_bottom = true;
        return true;
    }
    return static_cast<int32_t>(levels.size()) + 1 >= options.max_levels;
}

void Hierarchy::coarsen(CSR &M, Buffer<double> &d, Buffer<double> &storage, Interpolation ip, int32_t nc,
                        Buffer<int32_t> &active, const Options &options) {
    // Smoothing P would bring back positive coarse links and with them the
    // cancellation that wide contrasts cannot afford.
    CSR P = interpolate(M, d, ip.aggregate, nc, wide ? Coarsening::plain : options.coarsening, !levels.empty());
    // P^T (M P): both products then gather into work space as long as the coarse
    // level, which stays in cache, where (P^T M) P gathers its intermediate rows
    // over the fine columns. M is not needed past M P: freed then, its memory is back
    // with the system before the second product asks for more.
    CSR coarse;
    {
        const CSR MP = product(M, P);
        M = CSR();
        coarse = product(transpose(P), MP);
    }
    P.col.shrink_to_fit();
    P.val.shrink_to_fit();
    ip.ptr = std::move(P.ptr);
    ip.col = std::move(P.col);
    ip.val = std::move(P.val);
    interpolation.push_back(std::move(ip));
    levels.emplace_back();
    if (wide) {
        Buffer<double> coarse_storage;
        laplacian_diagonal(storage, interpolation.back().aggregate, coarse, coarse_storage);
        storage = std::move(coarse_storage);
    }
    fill_level(coarse, levels.back());
    if (wide) levels.back().storage = storage;
    d = levels.back().diagonal;
    M = std::move(coarse);
    active.clear();
    for (int32_t i = 0; i < M.rows; ++i) active.push_back(i);
}

void Hierarchy::finish() {
    // Every coarse level but a directly solved bottom one is solved by a K-cycle. Pairs
    // halve a level at best, and where few pairs pass their quality far less: a second
    // step on each such level would multiply the cycle's work level after level, so
    // for wide contrasts a level takes it only once the rows have halved since the
    // last level that did.
    int32_t last_two = fine_cells;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        if (solved_directly(k + 1)) break;
        Level &lv = levels[k];
        for (Buffer<double> *v : {&lv.c1, &lv.v1, &lv.c2, &lv.v2, &lv.r2}) v->assign(static_cast<std::size_t>(lv.n), 0.0);
        lv.two_steps = !wide || lv.n <= last_two / 2;
        if (lv.two_steps) last_two = lv.n;
    }
}

SetupStatus Hierarchy::build(const SystemView &net, const Options &options) {
    CSR M;
    bool wide_links = false;
    const SetupStatus result = checked_system(net, M, &wide_links);
    if (result.status != SetupStatus::ok) return result;
    // The storage of the level being coarsened, for wide contrasts.
    Buffer<double> storage;
    Buffer<int32_t> active = restart(net, M, options, wide_links, storage);
    // The diagonal of the level being coarsened: below the finest, fill_level has it.
    Buffer<double> d = diagonal_of(M);
    while (!at_bottom(M, active, options)) {
        const int32_t count = static_cast<int32_t>(active.size());
        Interpolation ip;
        const bool finest = levels.empty();
        const int32_t nc =
            wide ? pair_aggregate(M, d, storage, options.pair_quality, ip.aggregate)
                 : aggregate(M, d, finest ? options.strength_finest : options.strength, finest, ip.aggregate);
        // Coarsening that has stalled costs more than it helps: the smoother is
        // left to finish at this level.
        if (nc == 0 || nc > count - count / 8) break;
        coarsen(M, d, storage, std::move(ip), nc, active, options);
    }
    finish();
    return result;
}

SetupStatus Hierarchy::update_values(const SystemView &net, const Options &options, bool *rebuilt) {
    if (rebuilt != nullptr) *rebuilt = false;
    CSR M;
    bool wide_links = false;
    const SetupStatus result = checked_system(net, M, &wide_links);
    if (result.status != SetupStatus::ok) return result;
    if (wide_links != wide) {
        if (rebuilt != nullptr) *rebuilt = true;
        M = CSR();
        return build(net, options);
    }
    std::vector<Interpolation> kept;
    kept.swap(interpolation);
    Buffer<double> storage;
    Buffer<int32_t> active = restart(net, M, options, wide_links, storage);
    Buffer<double> d = diagonal_of(M);
    // The kept hierarchy ends where its aggregates do.
    for (std::size_t l = 0; !at_bottom(M, active, options) && l < kept.size(); ++l) {
        Interpolation ip;
        ip.aggregate = std::move(kept[l].aggregate);
        int32_t nc = 0;
        for (int32_t a : ip.aggregate) nc = std::max(nc, a + 1);
        coarsen(M, d, storage, std::move(ip), nc, active, options);
    }
    finish();
    return result;
}

std::size_t Hierarchy::bytes() const {
    std::size_t total = sizeof(*this);
    for (const Interpolation &ip : interpolation)
        total += bytes_of(ip.aggregate) + bytes_of(ip.ptr) + bytes_of(ip.col) + bytes_of(ip.val);
    for (const Level &l : levels)
        total += bytes_of(l.start) + bytes_of(l.indices) + bytes_of(l.A) + bytes_of(l.diagonal) + bytes_of(l.inverse) +
                 bytes_of(l.x) + bytes_of(l.b) + bytes_of(l.t) + bytes_of(l.c1) + bytes_of(l.v1) + bytes_of(l.c2) +
                 bytes_of(l.v2) + bytes_of(l.r2) + bytes_of(l.storage);
    total += bytes_of(direct.active) + bytes_of(direct.L) + bytes_of(direct.work);
    total += bytes_of(fine_storage);
    return total + work.bytes();
}

double Hierarchy::operator_complexity() const {
    if (fine_links == 0) return 1.0;
    double stored = static_cast<double>(fine_links);
    for (const Level &l : levels) stored += static_cast<double>(l.links() + l.n);
    return stored / static_cast<double>(fine_links);
}

}  // namespace multigrid
