// The checks that run before a kernel trusts its rows. Compiled with no Python
// include path, so that a Python header creeping into the kernels fails the build.
#include "solver/kernels.h"

#include <cstring>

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

namespace {

// The bits of a double read as an unsigned integer: every test below is an integer
// one, so that no value, NaN included, can raise a floating-point exception, and the
// loops vectorise as plain integer code.
inline uint64_t bits_of(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

constexpr uint64_t PLUS_INFINITY = 0x7FF0000000000000ull;
constexpr uint64_t MINUS_ZERO = 0x8000000000000000ull;

// v >= 0.0 by its bits: +0.0 up to +infinity, and -0.0; not NaN, not negative.
inline uint64_t not_nonnegative(uint64_t u) { return (u > PLUS_INFINITY) & (u != MINUS_ZERO); }

// The same, and finite.
inline uint64_t not_finite_nonnegative(uint64_t u) { return (u >= PLUS_INFINITY) & (u != MINUS_ZERO); }

}  // namespace

QVT_WIDEST bool diagonals_surely_nonzero(const double *raw, const double *C, int32_t nr_Rows,
                                         std::ptrdiff_t nr_Links, double deltaT) {
    const std::ptrdiff_t slots = static_cast<std::ptrdiff_t>(nr_Rows) * nr_Links;
    // The slots after a row's marker and the capacities of fixed cells may hold NaN,
    // which the caller promises to ignore: an ordered comparison would raise the
    // invalid exception on them (SIGFPE where it is unmasked). A NaN still fails.
    uint64_t refused = 0;
    for (std::ptrdiff_t k = 0; k < slots; ++k) refused |= not_nonnegative(bits_of(raw[k]));
    // Over non-negative doubles the order of the bits is the order of the values, once
    // -0.0 is read as +0.0; a negative, infinite or NaN capacity is left to the exact
    // check, which refuses it unless its cell is fixed.
    uint64_t least = PLUS_INFINITY;
    for (int32_t i = 0; i < nr_Rows; ++i) {
        const uint64_t u = bits_of(C[i]);
        refused |= not_finite_nonnegative(u);
        const uint64_t magnitude = u == MINUS_ZERO ? 0 : u;
        least = magnitude < least ? magnitude : least;
    }
    double least_C;
    std::memcpy(&least_C, &least, sizeof least_C);
    // Division is monotonic in C for a positive step, rounding included, so the least
    // C gives the least quotient.
    return refused == 0 && std::isgreater(deltaT, 0.0) && (nr_Rows == 0 || std::isgreater(least_C / deltaT, 0.0));
}

}  // namespace kernels
