// The checks that run before a kernel trusts its rows. Compiled with no Python
// include path, so that a Python header creeping into the kernels fails the build.
#include "solver/kernels.h"

namespace kernels {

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
    // Quiet comparisons throughout: the slots after a row's marker and the capacities
    // of fixed cells may hold NaN, which the caller promises to ignore, and an ordered
    // comparison would raise the invalid exception on them (SIGFPE where it is
    // unmasked). A NaN still fails each test, as it should.
    bool nonnegative = true;
    for (std::ptrdiff_t k = 0; k < slots; ++k) nonnegative &= std::isgreaterequal(raw[k], 0.0);
    double least = INFINITY;
    for (int32_t i = 0; i < nr_Rows; ++i) {
        least = std::isless(C[i], least) ? C[i] : least;
        nonnegative &= C[i] == C[i];  // a NaN capacity is left to the exact check
    }
    // Division is monotonic in C for a positive step, rounding included, so the least
    // C gives the least quotient.
    return nonnegative && std::isgreater(deltaT, 0.0) && (nr_Rows == 0 || std::isgreater(least / deltaT, 0.0));
}

}  // namespace kernels
