// Numerical kernels shared by both front ends: row assembly and the Gauss-Seidel
// sweep, over plain arrays. No Python header may be included here or in
// kernels.cpp, which the build compiles with no Python include path.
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

// Where both operands of an addition or a multiplication are NaN, the result is one
// of them, and which one is the machine code's choice: a compiler may swap the
// operands of a commutative operation wherever that saves a move. The kernels are
// inlined into both front ends, so these operations pin the order: the result is
// the NaN of the left operand, in every build. Each call site puts first the operand
// whose NaN the element module has always passed on (tests/data/nan_propagation.json
// holds what it gave before the kernels were shared).
namespace fp {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
inline double add(double a, double b) {
    __asm__("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline double mul(double a, double b) {
    __asm__("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
#else
inline double add(double a, double b) { return a + b; }
inline double mul(double a, double b) { return a * b; }
#endif
}  // namespace fp

enum class RowStatus { ok, zero_step, zero_diagonal };

// The rows to assemble. Row i's raw coefficients are raw[i * nr_Links + j]; its
// assembled ones go to out at the same positions (out may be raw: assembly in
// place). H0 and flow are read at i * stride, so a stride of 0 passes one value for
// every row. Rows marked in `fixed`, where given, get a zero row and b = x. An
// assembly that keeps its step (see assemble_rows) also stores each row's mySum in
// `diagonal` (1.0 for a fixed row), with which the row-scaled system is scaled back to
// flow units, and copies H0 and flow, where their copies are given.
struct Rows {
    const int32_t *indices;
    const double *raw;
    double *out;
    const double *C;
    const double *H0;
    std::ptrdiff_t H0_stride;
    const double *flow;
    std::ptrdiff_t flow_stride;
    double *b;
    const uint8_t *fixed;
    const double *x;
    std::ptrdiff_t nr_Links;
    int32_t end_of_row;
    double *diagonal = nullptr;
    // Each row's H0 and flow as read, for a budget of the step: copied in the pass
    // that reads them anyway. Null for an input given as one value.
    double *H0_copy = nullptr;
    double *flow_copy = nullptr;
};

struct AssemblyResult {
    RowStatus status;
    int64_t row;       // the row refused, when status is not ok
    std::ptrdiff_t used;
    double numerator;  // H0 * D + flow of that row, when status is zero_diagonal
};

// C / deltaT, without ever dividing by zero: a zero step is refused before the
// quotient is used, and a host with floating-point traps enabled must not die of the
// division instead. The select keeps the division off the critical path.
inline double capacity_term(double C, double deltaT) {
    return C / (deltaT == 0.0 ? 1.0 : deltaT);
}

inline void keep_step(const Rows &rows, int64_t i, double mySum, double H0, double flow) {
    rows.diagonal[i] = mySum;
    if (rows.H0_copy != nullptr) rows.H0_copy[i] = H0;
    if (rows.flow_copy != nullptr) rows.flow_copy[i] = flow;
}

// Assembles rows first .. last - 1 in order: used slots become (a * -1.0) / mySum and
// b[i] = (H0 * D + flow) / mySum, with D = C[i] / deltaT and mySum the raw
// coefficients summed in slot order from +0.0, plus D. Stops at the first row with a
// zero step or a zero diagonal and stores nothing of that row. KeepStep also stores
// the diagonal and the copies (Rows); without it, as for the element module's one row
// a call, the loop carries none of that.
template <bool KeepStep = false>
inline AssemblyResult assemble_rows(const Rows &rows, int64_t first, int64_t last, double deltaT) {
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
            if (KeepStep) keep_step(rows, i, 1.0, *H0, *flow);
            continue;
        }
        // D is formed before the pass over the row, so that the division runs
        // alongside it; it is only used once deltaT is known to be non-zero.
        const double D = capacity_term(C[i], deltaT);
        double mySum = 0.0;
        std::ptrdiff_t used = 0;
        for (; used < nr_Links && row_indices[used] != end_of_row; ++used) mySum = fp::add(mySum, raw[used]);
        if (deltaT == 0.0) return {RowStatus::zero_step, i, used, 0.0};
        const double numerator = fp::add(fp::mul(*H0, D), *flow);
        mySum = fp::add(mySum, D);
        if (mySum == 0.0) return {RowStatus::zero_diagonal, i, used, numerator};
        b[i] = numerator / mySum;
        if (KeepStep) keep_step(rows, i, mySum, *H0, *flow);
        // A true division per slot: a reciprocal multiply would round differently.
        for (std::ptrdiff_t j = 0; j < used; ++j) out[j] = (raw[j] * -1.0) / mySum;
    }
    return {RowStatus::ok, -1, 0, 0.0};
}

// The diagonal assembly would divide by, for a check before anything is stored.
inline double row_diagonal(const double *raw, std::ptrdiff_t used, double C, double deltaT) {
    double mySum = 0.0;
    for (std::ptrdiff_t j = 0; j < used; ++j) mySum = fp::add(mySum, raw[j]);
    return fp::add(mySum, capacity_term(C, deltaT));
}

// True when every used slot of the nr_Rows rows names a cell 0 .. nr_Cells - 1; else
// false, with the first offending row and slot.
bool neighbours_valid(const int32_t *indices, int32_t nr_Rows, std::ptrdiff_t nr_Links,
                      int32_t nr_Cells, int32_t end_of_row, int32_t *bad_cell,
                      std::ptrdiff_t *bad_slot);

// True when every row surely has a non-zero diagonal: every coefficient (used or not)
// is >= 0, every C[i] is finite and every C[i] / deltaT > 0, so that each sum of
// coefficients plus C[i] / deltaT is > 0. False says nothing; the rows (and their
// capacities) must then be checked one by one.
bool diagonals_surely_nonzero(const double *raw, const double *C, int32_t nr_Rows,
                              std::ptrdiff_t nr_Links, double deltaT);

// The assembled system a sweep works on. `fixed`, where used, marks cells whose value
// the sweep leaves as it is. Rows are padded to nr_Links slots each, or, for a sweep
// with Sweep::row_pointers, stored back to back: row i in slots row_start[i] ..
// row_start[i + 1] - 1. A Sweep::ranged sweep visits rows first_row .. last_row - 1
// (0 <= first_row <= last_row <= nr_Cells; last_row -1 for nr_Cells), in the order a
// sweep of all rows visits them, so that sweeps of consecutive ranges are one sweep.
struct System {
    double *x;
    const double *b;
    const double *A;
    const int32_t *indices;
    const uint8_t *fixed;
    int32_t nr_Cells;
    std::ptrdiff_t nr_Links;
    int32_t end_of_row;
    const int64_t *row_start = nullptr;
    int32_t first_row = 0;
    int32_t last_row = -1;
};

struct SweepResult {
    double norm;        // largest |new - old| of the cells swept
    int32_t stopped;    // the cell at which the sweep stopped, or -1
    int32_t bad_slot;   // when it stopped on a neighbour outside 0 .. nr_Cells - 1: that slot
    int32_t bad_value;  // ... and the index read there; -1 when it stopped on a non-finite value
};

// The variants of the sweep, combined with |, chosen at compile time so that the plain
// sweep carries none of them:
//   relaxed       x_i = omega * gauss_seidel + (1 - omega) * old: successive
//                 over-relaxation, in an order that costs what a plain sweep costs
//                 (it rounds differently from old + omega * (gauss_seidel - old));
//   check_finite  stop before storing a non-finite value over a finite one;
//   skip_fixed    skip the cells marked in `fixed`;
//   backward      descending cell order, which with a forward sweep makes the
//                 symmetric smoother;
//   row_pointers  rows back to back (System): a multigrid level's rows, whose lengths
//                 vary so widely that padded to the longest one they would have the
//                 sweep stream much padding along with the links;
//   ranged        only rows first_row .. last_row - 1 (System); every other sweep
//                 visits all rows.
enum class Sweep : unsigned {
    plain = 0,
    relaxed = 1u << 0,
    check_finite = 1u << 1,
    skip_fixed = 1u << 2,
    backward = 1u << 3,
    row_pointers = 1u << 4,
    ranged = 1u << 5,
};

constexpr Sweep operator|(Sweep a, Sweep b) {
    return static_cast<Sweep>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(Sweep variant, Sweep option) {
    return (static_cast<unsigned>(variant) & static_cast<unsigned>(option)) != 0;
}

// One Gauss-Seidel sweep, each new value stored at once, in ascending cell order (or
// descending, Sweep::backward), in the variant the Sweep options name. One loop for
// every variant, longer than a function should be: the element module, qvt and the
// multigrid smoother must round alike, and one body is what keeps their order of
// operations the same, where a copy per variant would let them drift apart.
//
// Every neighbour is tested against 0 .. nr_Cells - 1 as it is read, whatever was
// checked before: another thread may write the index array while a sweep runs. The
// test is the marker's own: one unsigned comparison sends both the marker (-1) and
// an index outside the cells to the rarely taken branch, so the loop carries no extra
// test. Such an index stops the sweep before cell i changes.
template <Sweep Variant>
inline SweepResult sweep(const System &s, double omega = 1.0) {
    constexpr bool Relaxed = has(Variant, Sweep::relaxed), CheckFinite = has(Variant, Sweep::check_finite),
                   HasFixed = has(Variant, Sweep::skip_fixed), Backward = has(Variant, Sweep::backward),
                   RowPointers = has(Variant, Sweep::row_pointers), Ranged = has(Variant, Sweep::ranged);
    const int32_t end_of_row = s.end_of_row;
    const std::ptrdiff_t nr_Links = s.nr_Links;
    const int32_t nr_Cells = s.nr_Cells;
    const uint32_t limit = static_cast<uint32_t>(nr_Cells);
    double *const x = s.x;
    const double *const b = s.b;
    const int32_t first = Ranged ? s.first_row : 0, last = Ranged && s.last_row >= 0 ? s.last_row : nr_Cells;
    const std::ptrdiff_t step = RowPointers ? 0 : Backward ? -nr_Links : nr_Links;
    const std::ptrdiff_t start = RowPointers ? 0 : static_cast<std::ptrdiff_t>(Backward ? last - 1 : first) * nr_Links;
    const double *row = s.A + start;
    const int32_t *row_indices = s.indices + start;

    double norm = 0.0;
    // The cell just updated is the most common neighbour on the critical path: taking
    // its value from a register rather than reloading what was just stored saves the
    // store-to-load round trip. It is the same value, so the bits do not change. At
    // the start of a range it is the cell swept just before the range, where there is
    // one; where there is none, no row can name it.
    double previous = !Ranged ? 0.0 : Backward ? (last < nr_Cells ? x[last] : 0.0) : (first > 0 ? x[first - 1] : 0.0);
    const int32_t rows = last - first;
    for (int32_t k = 0; k < rows; ++k, row += step, row_indices += step) {
        const int32_t i = Backward ? last - 1 - k : first + k;
        const int32_t swept_before = Backward ? i + 1 : i - 1;
        if (HasFixed && s.fixed[i]) {
            previous = x[i];
            continue;
        }
        std::ptrdiff_t links = nr_Links;
        if constexpr (RowPointers) {
            row = s.A + s.row_start[i];
            row_indices = s.indices + s.row_start[i];
            links = static_cast<std::ptrdiff_t>(s.row_start[i + 1] - s.row_start[i]);
        }
        double new_x = b[i];
        if constexpr (Relaxed) {
            // Everything but the product with the cell swept just before is summed
            // first and scaled, together with the old value, while that cell is still
            // being computed: what waits for it is one multiplication and one
            // subtraction, as in a plain sweep, not the three operations more that
            // old + omega * (gauss_seidel - old) would chain after it. A link to that
            // cell entered twice has its coefficients summed.
            double a_before = 0.0;
            bool has_before = false;
            for (std::ptrdiff_t j = 0; j < links; ++j) {
                const int32_t n = row_indices[j];
                if (static_cast<uint32_t>(n) >= limit) {
                    if (n == end_of_row) break;
                    return {norm, i, static_cast<int32_t>(j), n};
                }
                if (n == swept_before) {
                    a_before = a_before + row[j];
                    has_before = true;
                } else {
                    new_x = new_x - x[n] * row[j];
                }
            }
            const double scaled = omega * new_x + (1.0 - omega) * x[i];
            // Without a link to it, the cell before must not enter at all: 0 times an
            // infinite value would be NaN.
            new_x = has_before ? scaled - (omega * a_before) * previous : scaled;
        } else {
            for (std::ptrdiff_t j = 0; j < links; ++j) {
                const int32_t n = row_indices[j];
                if (static_cast<uint32_t>(n) >= limit) {
                    if (n == end_of_row) break;
                    return {norm, i, static_cast<int32_t>(j), n};
                }
                // The two products name their factors in the order whose NaN the
                // element module has always passed on.
                const double product = n == swept_before ? fp::mul(row[j], previous) : fp::mul(x[n], row[j]);
                new_x = new_x - product;
            }
        }
        // x[i] still holds the value from before this cell's update.
        const double old = x[i];
        if (CheckFinite && !std::isfinite(new_x) && std::isfinite(old)) return {norm, i, -1, -1};
        const double dx = std::fabs(new_x - old);
        // False for a NaN change, which so never counts. Being an ordered comparison
        // it raises the invalid flag then, as it always has; a quiet one would slow
        // the sweep down.
        if (dx > norm) norm = dx;
        x[i] = new_x;
        previous = new_x;
    }
    return {norm, -1, -1, -1};
}

}  // namespace kernels
