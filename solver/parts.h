// Connected parts of a network that nothing holds at a level: no fixed neighbour and
// no storage. Their steady state is not unique (any constant can be added to it), so a
// solve would drift or settle at an arbitrary datum. No Python header here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace parts {

struct Floating {
    int32_t cell = -1;  // the lowest cell of the first such part, or -1
    int64_t size = 0;   // the part's cells
};

// Over the cells not marked in `fixed`: two cells are joined by a used slot with a
// non-zero K (either way round); a part is held when one of its cells has a non-zero
// capacity term C / dt as the assembly forms it, or a non-zero K to a fixed cell.
// Neighbours outside 0 .. n - 1 are ignored (the callers have refused them).
Floating first_floating(const int32_t *indices, const double *K, const double *C, const uint8_t *fixed,
                        int32_t n, std::ptrdiff_t L, int32_t end_of_row, double dt);

}  // namespace parts
