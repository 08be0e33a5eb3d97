// Numerical kernels shared by both front ends: row assembly and the Gauss-Seidel
// sweep, over plain arrays. No Python header may be included here or in
// kernels.cpp, which the build compiles with no Python include path.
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

enum class RowStatus { ok, zero_step, zero_diagonal };

// The rows to assemble. Row i's raw coefficients are raw[i * nr_Links + j]; its
// assembled ones go to out at the same positions (out may be raw: assembly in
// place). H0 and flow are read at i * stride, so a stride of 0 passes one value for
// every row. Rows marked in `fixed`, where given, get a zero row and b = x.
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
};

struct AssemblyResult {
    RowStatus status;
    int64_t row;       // the row refused, when status is not ok
    std::ptrdiff_t used;
    double numerator;  // H0 * D + flow of that row, when status is zero_diagonal
};

// Assembles rows first .. last - 1 in order: used slots become (a * -1.0) / mySum and
// b[i] = (H0 * D + flow) / mySum, with D = C[i] / deltaT and mySum the raw
// coefficients summed in slot order from +0.0, plus D. Stops at the first row with a
// zero step or a zero diagonal and stores nothing of that row.
AssemblyResult assemble_rows(const Rows &rows, int64_t first, int64_t last, double deltaT);

// The diagonal assembly would divide by, for a check before anything is stored.
double row_diagonal(const double *raw, std::ptrdiff_t used, double C, double deltaT);

// True when every used slot of the nr_Rows rows names a cell 0 .. nr_Cells - 1; else
// false, with the first offending row and slot.
bool neighbours_valid(const int32_t *indices, int32_t nr_Rows, std::ptrdiff_t nr_Links,
                      int32_t nr_Cells, int32_t end_of_row, int32_t *bad_cell,
                      std::ptrdiff_t *bad_slot);

// True when every row surely has a non-zero diagonal: every coefficient (used or not)
// is >= 0 and every C[i] / deltaT > 0, so that each sum of coefficients plus
// C[i] / deltaT is > 0. False says nothing; the rows must then be checked one by one.
bool diagonals_surely_nonzero(const double *raw, const double *C, int32_t nr_Rows,
                              std::ptrdiff_t nr_Links, double deltaT);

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
template <bool Relaxed, bool CheckFinite, bool HasFixed>
SweepResult sweep(const System &s, double omega);

// The kernels are compiled once, in one object without link-time optimisation, that
// both front ends link: where two NaNs meet, which one an operation passes on is the
// machine code's choice, so only the same instructions give the same bits.
extern template SweepResult sweep<false, false, false>(const System &, double);
extern template SweepResult sweep<false, true, false>(const System &, double);
extern template SweepResult sweep<false, true, true>(const System &, double);
extern template SweepResult sweep<false, false, true>(const System &, double);
extern template SweepResult sweep<true, true, false>(const System &, double);
extern template SweepResult sweep<true, true, true>(const System &, double);

}  // namespace kernels
