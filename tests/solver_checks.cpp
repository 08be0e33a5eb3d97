// Checks of the Python-free library that no Python call can see: a sweep split into
// ranges of rows is one sweep, rows with pointers sweep as padded rows do, and the
// block size of the finest level's sweep changes no bit of the multigrid. Built and
// run by test_solver_library.py; prints what differs and exits 1.
#include "solver/kernels.h"
#include "solver/multigrid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char *what, int variant) {
    if (!ok) {
        std::printf("FAIL %s (%d)\n", what, variant);
        ++failures;
    }
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Random padded rows: up to L neighbours each, any cells (the cell itself and the one
// swept just before included), then the marker.
struct Padded {
    int32_t n, L;
    std::vector<int32_t> indices;
    std::vector<double> A, b;
};

Padded random_rows(std::mt19937_64 &rng, int32_t n, int32_t L) {
    Padded p{n, L, std::vector<int32_t>(static_cast<std::size_t>(n) * L, kernels::END_OF_ROW),
             std::vector<double>(static_cast<std::size_t>(n) * L, 0.0), std::vector<double>(n)};
    std::uniform_int_distribution<int32_t> cell(0, n - 1), count(0, L);
    std::uniform_real_distribution<double> value(-0.3, 0.3);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t used = count(rng);
        for (int32_t j = 0; j < used; ++j) {
            const int32_t c = j == 0 && i > 0 ? i - 1 : j == 1 && i + 1 < n ? i + 1 : cell(rng);
            p.indices[static_cast<std::size_t>(i) * L + j] = c;
            p.A[static_cast<std::size_t>(i) * L + j] = value(rng);
        }
        p.b[i] = value(rng);
    }
    return p;
}

template <kernels::Sweep Variant>
double sweep_in_ranges(const kernels::System &whole, const std::vector<int32_t> &cuts) {
    constexpr bool Backward = kernels::has(Variant, kernels::Sweep::backward);
    // cuts: ascending row numbers from 0 to n; a backward sweep takes the ranges from
    // the last one down.
    double norm = 0.0;
    const std::size_t ranges = cuts.size() - 1;
    for (std::size_t k = 0; k < ranges; ++k) {
        const std::size_t r = Backward ? ranges - 1 - k : k;
        kernels::System s = whole;
        s.first_row = cuts[r];
        s.last_row = cuts[r + 1];
        const kernels::SweepResult out = kernels::sweep<Variant | kernels::Sweep::ranged>(s);
        if (out.stopped >= 0) return -1.0;
        if (out.norm > norm) norm = out.norm;
    }
    return norm;
}

template <kernels::Sweep Direction>
void check_ranges(std::mt19937_64 &rng, int variant) {
    using kernels::Sweep;
    constexpr bool Backward = Direction == Sweep::backward;
    const Padded p = random_rows(rng, 300, 6);
    std::vector<int64_t> start(p.n + 1, 0);
    std::vector<int32_t> packed_indices;
    std::vector<double> packed_A;
    for (int32_t i = 0; i < p.n; ++i) {
        for (int32_t j = 0; j < p.L && p.indices[static_cast<std::size_t>(i) * p.L + j] != kernels::END_OF_ROW; ++j) {
            packed_indices.push_back(p.indices[static_cast<std::size_t>(i) * p.L + j]);
            packed_A.push_back(p.A[static_cast<std::size_t>(i) * p.L + j]);
        }
        start[i + 1] = static_cast<int64_t>(packed_indices.size());
    }
    std::vector<double> x0(p.n);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (double &v : x0) v = value(rng);

    std::vector<double> whole = x0;
    kernels::System s{whole.data(), p.b.data(), p.A.data(), p.indices.data(), nullptr, p.n, p.L, kernels::END_OF_ROW};
    const double norm = kernels::sweep<Direction>(s).norm;

    std::vector<int32_t> cuts{0};
    std::uniform_int_distribution<int32_t> step(0, 40);
    while (cuts.back() < p.n) cuts.push_back(std::min(p.n, cuts.back() + step(rng)));

    std::vector<double> split = x0;
    s.x = split.data();
    const double split_norm = sweep_in_ranges<Direction>(s, cuts);
    check(same_bits(whole, split) && split_norm == norm, Backward ? "backward sweep in ranges" : "forward sweep in ranges",
          variant);

    std::vector<double> packed = x0;
    kernels::System r{packed.data(), p.b.data(), packed_A.data(), packed_indices.data(), nullptr, p.n, 0,
                      kernels::END_OF_ROW, start.data()};
    const double packed_norm = kernels::sweep<Direction | Sweep::row_pointers>(r).norm;
    check(same_bits(whole, packed) && packed_norm == norm, Backward ? "backward sweep, row pointers" : "forward sweep, row pointers",
          variant);

    std::vector<double> packed_split = x0;
    r.x = packed_split.data();
    const double packed_split_norm = sweep_in_ranges<Direction | Sweep::row_pointers>(r, cuts);
    check(same_bits(whole, packed_split) && packed_split_norm == norm,
          Backward ? "backward sweep in ranges, row pointers" : "forward sweep in ranges, row pointers", variant);
}

// A symmetric network: a grid of `side`^dim cells with random coefficients, the
// outer ring fixed, and, with `shuffle`, its cells numbered at random (so that the
// links reach far past each row).
struct Net {
    int32_t n, L;
    std::vector<int32_t> indices;
    std::vector<double> K, A, diagonal, b, x;
    std::vector<uint8_t> fixed;
    multigrid::SystemView view() {
        return {n, L, indices.data(), K.data(), A.data(), diagonal.data(), b.data(), x.data(), fixed.data()};
    }
};

Net grid(std::mt19937_64 &rng, int32_t side, int dim, bool shuffle) {
    int32_t n = 1;
    for (int d = 0; d < dim; ++d) n *= side;
    const int32_t L = 2 * dim;
    std::vector<int32_t> number(n);
    for (int32_t i = 0; i < n; ++i) number[i] = i;
    if (shuffle) std::shuffle(number.begin(), number.end(), rng);
    Net net{n, L, std::vector<int32_t>(static_cast<std::size_t>(n) * L, kernels::END_OF_ROW),
            std::vector<double>(static_cast<std::size_t>(n) * L, 0.0), std::vector<double>(static_cast<std::size_t>(n) * L, 0.0),
            std::vector<double>(n), std::vector<double>(n), std::vector<double>(n, 0.0), std::vector<uint8_t>(n, 0)};
    std::vector<double> k(n);
    std::uniform_real_distribution<double> spread(-1.5, 1.5), value(-1.0, 1.0);
    for (double &v : k) v = std::exp(spread(rng));
    const int32_t stride[3] = {1, side, side * side};
    for (int32_t c = 0; c < n; ++c) {
        const int32_t i = number[c];
        int32_t at = 0;
        for (int d = 0; d < dim; ++d) {
            const int32_t position = (c / stride[d]) % side;
            if (position == 0 || position == side - 1) net.fixed[i] = 1;
            for (int32_t other : {position > 0 ? c - stride[d] : -1, position < side - 1 ? c + stride[d] : -1}) {
                if (other < 0) continue;
                const int32_t j = number[other];
                net.indices[static_cast<std::size_t>(i) * L + at] = j;
                net.K[static_cast<std::size_t>(i) * L + at] = 2.0 * k[c] * k[other] / (k[c] + k[other]);
                ++at;
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int32_t j = 0; j < L && net.indices[static_cast<std::size_t>(i) * L + j] != kernels::END_OF_ROW; ++j)
            sum += net.K[static_cast<std::size_t>(i) * L + j];
        net.diagonal[i] = net.fixed[i] ? 1.0 : sum + 0.01;
        for (int32_t j = 0; j < L && net.indices[static_cast<std::size_t>(i) * L + j] != kernels::END_OF_ROW; ++j)
            net.A[static_cast<std::size_t>(i) * L + j] = net.fixed[i] ? 0.0 : -net.K[static_cast<std::size_t>(i) * L + j] / net.diagonal[i];
        net.b[i] = value(rng);
        net.x[i] = net.fixed[i] ? value(rng) : 0.0;
    }
    return net;
}

void check_blocks(std::mt19937_64 &rng, int32_t side, int dim, bool shuffle, int variant) {
    Net net = grid(rng, side, dim, shuffle);
    const multigrid::SystemView view = net.view();
    std::vector<double> r(net.n), z_reference, x_reference;
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int32_t i = 0; i < net.n; ++i) r[i] = net.fixed[i] ? 0.0 : value(rng);
    const std::vector<double> x0 = net.x;
    bool first = true;
    for (int32_t block : {net.n, 1, 7, 2048}) {
        multigrid::Options options;
        options.sweep_block = block;
        options.direct_cells = 20;  // levels enough below the finest even on small grids
        multigrid::Hierarchy h;
        check(h.build(view, options).status == multigrid::SetupStatus::ok, "hierarchy built", variant);
        check(h.levels.size() >= 2, "two coarse levels at least", variant);
        std::vector<double> z(net.n), t(net.n);
        check(h.apply(view, r.data(), z.data(), t.data()) < 0, "cycle", variant);
        std::copy(x0.begin(), x0.end(), net.x.begin());
        const multigrid::CGOutcome out = multigrid::cg(view, &h, multigrid::CGOptions());
        check(out.reason == multigrid::CGOutcome::converged, "converged", variant);
        if (first) {
            z_reference = z;
            x_reference = net.x;
            first = false;
        } else {
            check(same_bits(z, z_reference), "cycle with another sweep block", variant * 10000 + block);
            check(same_bits(net.x, x_reference), "solve with another sweep block", variant * 10000 + block);
        }
    }
}

}  // namespace

int main() {
    std::mt19937_64 rng(20261226);
    for (int v = 0; v < 20; ++v) {
        check_ranges<kernels::Sweep::plain>(rng, v);
        check_ranges<kernels::Sweep::backward>(rng, v);
    }
    check_blocks(rng, 30, 2, false, 1);
    check_blocks(rng, 30, 2, true, 2);
    check_blocks(rng, 9, 3, false, 3);
    check_blocks(rng, 9, 3, true, 4);
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
