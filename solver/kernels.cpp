// The numerical kernels of both front ends. This file is compiled once, without any
// Python header and without link-time optimisation, and the same object is linked
// into both extension modules (see kernels.h for why).
//
// Every floating-point step is written in the order the results are defined by, one
// rounding per operation; the build forbids contraction into fused multiply-add.
#include "solver/kernels.h"

namespace kernels {

namespace {

// Raw coefficients summed in slot order, starting from +0.0, as `a + mySum`.
inline double raw_sum(const double *raw, std::ptrdiff_t used) {
    double mySum = 0.0;
    for (std::ptrdiff_t j = 0; j < used; ++j) mySum = raw[j] + mySum;
    return mySum;
}

// C / deltaT, without ever dividing by zero: a zero step is refused before the
// quotient is used, and a host with floating-point traps enabled must not die of the
// division instead. The select keeps the division off the critical path.
inline double capacity_term(double C, double deltaT) {
    return C / (deltaT == 0.0 ? 1.0 : deltaT);
}

}  // namespace

// The checks run over every slot before each sweep or assembly; on x86-64 Linux they
// are also built for wider vector units, picked at load time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define QVT_WIDEST __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QVT_WIDEST
#endif

QVT_WIDEST bool neighbours_valid(const int32_t *indices, int32_t nr_Rows, std::ptrdiff_t nr_Links,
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


QVT_WIDEST bool diagonals_surely_nonzero(const double *raw, const double *C, int32_t nr_Rows,
                                         std::ptrdiff_t nr_Links, double deltaT) {
    const std::ptrdiff_t slots = static_cast<std::ptrdiff_t>(nr_Rows) * nr_Links;
    bool nonnegative = true;  // NaN fails the comparison, as it should
    for (std::ptrdiff_t k = 0; k < slots; ++k) nonnegative &= raw[k] >= 0.0;
    double least = INFINITY;
    for (int32_t i = 0; i < nr_Rows; ++i) least = C[i] < least ? C[i] : least;
    for (int32_t i = 0; i < nr_Rows; ++i) nonnegative &= C[i] == C[i];
    // Division is monotonic in C for a positive step, rounding included, so the least
    // C gives the least quotient.
    return nonnegative && deltaT > 0.0 && (nr_Rows == 0 || least / deltaT > 0.0);
}

AssemblyResult assemble_rows(const Rows &rows, int64_t first, int64_t last, double deltaT) {
    const std::ptrdiff_t nr_Links = rows.nr_Links;
    const int32_t end_of_row = rows.end_of_row;
    const int32_t *row_indices = rows.indices + first * nr_Links;
    const double *raw = rows.raw + first * nr_Links;
    double *out = rows.out + first * nr_Links;
    const double *const C = rows.C;
    const double *H0 = rows.H0 + first * rows.H0_stride;
    const double *flow = rows.flow + first * rows.flow_stride;
    const std::ptrdiff_t H0_stride = rows.H0_stride, flow_stride = rows.flow_stride;
    double *const b = rows.b;
    for (int64_t i = first; i < last; ++i, row_indices += nr_Links, raw += nr_Links, out += nr_Links,
                 H0 += H0_stride, flow += flow_stride) {
        if (rows.fixed != nullptr && rows.fixed[i]) {
            // The row reads x_i = b_i: the cell keeps its value.
            const std::ptrdiff_t used = used_slots(row_indices, nr_Links, end_of_row);
            for (std::ptrdiff_t j = 0; j < used; ++j) out[j] = 0.0;
            b[i] = rows.x[i];
            continue;
        }
        // D is formed before the pass over the row, so that the division runs
        // alongside it; it is only used once deltaT is known to be non-zero.
        const double D = capacity_term(C[i], deltaT);
        double mySum = 0.0;
        std::ptrdiff_t used = 0;
        for (; used < nr_Links && row_indices[used] != end_of_row; ++used) mySum = raw[used] + mySum;
        if (deltaT == 0.0) return {RowStatus::zero_step, i, used, 0.0};
        const double numerator = *H0 * D + *flow;
        mySum = mySum + D;
        if (mySum == 0.0) return {RowStatus::zero_diagonal, i, used, numerator};
        b[i] = numerator / mySum;
        // A true division per slot: a reciprocal multiply would round differently.
        for (std::ptrdiff_t j = 0; j < used; ++j) out[j] = (raw[j] * -1.0) / mySum;
    }
    return {RowStatus::ok, -1, 0, 0.0};
}

double row_diagonal(const double *raw, std::ptrdiff_t used, double C, double deltaT) {
    return raw_sum(raw, used) + capacity_term(C, deltaT);
}

template <bool Relaxed, bool CheckFinite, bool HasFixed>
SweepResult sweep(const System &s, double omega) {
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
        // A quiet comparison: a NaN change must not raise the invalid flag, which
        // would kill a host that runs with floating-point traps enabled.
        if (std::isgreater(dx, norm)) norm = dx;
        x[i] = new_x;
        previous = new_x;
    }
    return {norm, -1};
}


template SweepResult sweep<false, false, false>(const System &, double);
template SweepResult sweep<false, true, false>(const System &, double);
template SweepResult sweep<false, true, true>(const System &, double);
template SweepResult sweep<false, false, true>(const System &, double);
template SweepResult sweep<true, true, false>(const System &, double);
template SweepResult sweep<true, true, true>(const System &, double);

}  // namespace kernels
