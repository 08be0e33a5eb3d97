// Numerical kernels shared by both front ends: row assembly and the Gauss-Seidel
// sweep, over plain arrays. No Python header may be included here; a build target
// compiles this file on its own to keep it that way.
//
// Every floating-point step is written in the order the results are defined by, one
// rounding per operation; the build forbids contraction into fused multiply-add.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kernels {

// A row's links fill slots 0, 1, ...; the first slot holding the marker ends it.
constexpr int32_t END_OF_ROW = -1;

// Number of used slots of a row.
inline std::ptrdiff_t used_slots(const int32_t *row_indices, std::ptrdiff_t nr_Links,
                                 int32_t end_of_row) {
    std::ptrdiff_t used = 0;
    while (used < nr_Links && row_indices[used] != end_of_row) ++used;
    return used;
}

// Raw coefficients summed in slot order, starting from +0.0, as `a + mySum`.
inline double raw_sum(const double *raw, std::ptrdiff_t used) {
    double mySum = 0.0;
    for (std::ptrdiff_t j = 0; j < used; ++j) mySum = raw[j] + mySum;
    return mySum;
}

// C / deltaT, without ever dividing by zero: a zero step is refused by the caller
// before the quotient is used, and a host with floating-point traps enabled must not
// die of the division instead. The select keeps the division off the critical path.
inline double capacity_term(double C, double deltaT) {
    return C / (deltaT == 0.0 ? 1.0 : deltaT);
}

enum class RowStatus { ok, zero_step, zero_diagonal };

// Assembles one row: the row's raw coefficients `raw` become `out[j] = -a / mySum`
// and `*b = (H0 * D + flow) / mySum`, with mySum = (sum of a) + D and D = C / deltaT.
// `out` may be `raw` (assembly in place). On a zero step or a zero diagonal nothing is
// stored and `*numerator` tells what the right-hand side's numerator was, if formed.
inline RowStatus assemble_row(const double *raw, double *out, std::ptrdiff_t used,
                              double C, double deltaT, double H0, double flow,
                              double *b, double *numerator) {
    const double D = capacity_term(C, deltaT);
    double mySum = raw_sum(raw, used);
    if (deltaT == 0.0) return RowStatus::zero_step;
    const double top = H0 * D + flow;
    *numerator = top;
    mySum = mySum + D;
    if (mySum == 0.0) return RowStatus::zero_diagonal;
    *b = top / mySum;
    // A true division per slot: a reciprocal multiply would round differently.
    for (std::ptrdiff_t j = 0; j < used; ++j) out[j] = (raw[j] * -1.0) / mySum;
    return RowStatus::ok;
}

// The diagonal assembly would divide by, for a check before anything is stored.
inline double row_diagonal(const double *raw, std::ptrdiff_t used, double C, double deltaT) {
    const double D = capacity_term(C, deltaT);
    return raw_sum(raw, used) + D;
}

// True when every used slot of the nr_Rows rows names a cell 0 .. nr_Cells - 1. The common case is
// settled by one branch-free pass over every slot (marker or cell for all of them);
// only when that fails are rows read up to their markers, since slots after a marker
// may hold anything.
inline bool neighbours_valid(const int32_t *indices, int32_t nr_Rows, std::ptrdiff_t nr_Links,
                             int32_t nr_Cells, int32_t end_of_row, int32_t *bad_cell,
                             std::ptrdiff_t *bad_slot) {
    const std::ptrdiff_t slots = static_cast<std::ptrdiff_t>(nr_Rows) * nr_Links;
    // u = n + 1 in unsigned arithmetic maps the marker to 0 and the cells to
    // 1 .. nr_Cells; every other value sets the top bit of u or of nr_Cells - u. Only
    // adds and ors, so the loop vectorises with any instruction set.
    const uint32_t limit = static_cast<uint32_t>(nr_Cells);
    uint32_t flags = 0;
    for (std::ptrdiff_t k = 0; k < slots; ++k) {
        const uint32_t u = static_cast<uint32_t>(indices[k]) + 1u;
        flags |= u | (limit - u);
    }
    if (end_of_row == END_OF_ROW && (flags & 0x80000000u) == 0) return true;
    const int32_t *row = indices;
    for (int32_t i = 0; i < nr_Rows; ++i, row += nr_Links) {
        for (std::ptrdiff_t j = 0; j < nr_Links; ++j) {
            const int32_t n = row[j];
            if (n == end_of_row) break;
            if (static_cast<uint32_t>(n) >= limit) {
                *bad_cell = i;
                *bad_slot = j;
                return false;
            }
        }
    }
    return true;
}

// The assembled system a sweep works on. `fixed`, where used, marks cells whose value
// the sweep leaves as it is.
struct System {
    double *x;
    const double *b;
    const double *A;
    const int32_t *indices;
    const uint8_t *fixed;
    int32_t nr_Cells;
    std::ptrdiff_t nr_Links;
    int32_t end_of_row;
};

struct SweepResult {
    double norm;       // largest |new - old| of the cells swept
    int32_t stopped;   // the cell whose finite value would have turned non-finite, or -1
};

// One Gauss-Seidel sweep in ascending cell order, each new value stored at once.
// Variants, chosen at compile time so that the plain sweep carries none of them:
//   Relaxed      x_i = old + omega * (gauss_seidel - old): successive over-relaxation;
//   CheckFinite  stop before storing a non-finite value over a finite one;
//   HasFixed     skip the cells marked in `fixed`.
template <bool Relaxed = false, bool CheckFinite = false, bool HasFixed = false>
inline SweepResult sweep(const System &s, double omega = 1.0) {
    const int32_t end_of_row = s.end_of_row;
    const std::ptrdiff_t nr_Links = s.nr_Links;
    double *const x = s.x;
    const double *const b = s.b;
    const double *row = s.A;
    const int32_t *row_indices = s.indices;

    double norm = 0.0;
    // The cell just updated is the most common neighbour on the critical path: taking
    // its value from a register rather than reloading what was just stored saves the
    // store-to-load round trip. It is the same value, so the bits do not change.
    double previous = 0.0;
    for (int32_t i = 0, nr_Cells = s.nr_Cells; i < nr_Cells;
         ++i, row += nr_Links, row_indices += nr_Links) {
        if (HasFixed && s.fixed[i]) {
            previous = x[i];
            continue;
        }
        double new_x = b[i];
        for (std::ptrdiff_t j = 0; j < nr_Links; ++j) {
            const int32_t n = row_indices[j];
            if (n == end_of_row) break;
            const double neighbour = n == i - 1 ? previous : x[n];
            new_x = new_x - neighbour * row[j];
        }
        // x[i] still holds the value from before this cell's update.
        const double old = x[i];
        if (Relaxed) new_x = old + omega * (new_x - old);
        if (CheckFinite && !std::isfinite(new_x) && std::isfinite(old)) return {norm, i};
        const double dx = std::fabs(new_x - old);
        if (dx > norm) norm = dx;
        x[i] = new_x;
        previous = new_x;
    }
    return {norm, -1};
}

}  // namespace kernels
