// Rows of a network from an undirected link list, over plain arrays. No Python
// header here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

// Links are summarised by blocks of this many, in list order.
constexpr int64_t LINK_BLOCK = 1024;

// The number of blocks of a list of nr_Pairs links.
inline int64_t link_blocks(int64_t nr_Pairs) { return (nr_Pairs + LINK_BLOCK - 1) / LINK_BLOCK; }

// Link p joins cells i[p] and j[p]. Counts each cell's links in degree (nr_Cells
// counters, zeroed by the caller), and writes the lowest and highest cell of each
// block of links to span_lo and span_hi (link_blocks(nr_Pairs) entries each).
// Returns -1, or the first link that names a cell outside 0 .. nr_Cells - 1 or joins
// a cell to itself (the counts are then incomplete).
int64_t link_degrees(const int64_t *i, const int64_t *j, int64_t nr_Pairs, int32_t nr_Cells, int32_t *degree,
                     int32_t *span_lo, int32_t *span_hi);

// The largest number of links of a cell.
int32_t largest_degree(const int32_t *degree, int32_t nr_Cells);

// Writes the rows of nr_Links slots into zeroed indices and K_out: each row's
// neighbours in ascending order with their K, then end_of_row in every slot left.
// Each link is inserted into both of its rows at its place: the rows are short, so an
// insertion moves a few slots at most, and a list in the order of a mesh's numbering
// moves none. Up to `threads` threads share the work by ranges of rows, each reading
// the blocks of the list that reach its rows; a row's contents do not depend on how
// they are shared. degree, span_lo and span_hi are what link_degrees found; fill has
// room for nr_Cells counters.
//
// Returns 0 when done; 1 when two links join the same pair of cells or a link's K is
// negative or not finite; -1 when the arrays disagree with what link_degrees found
// (only another thread writing them can cause that).
int insert_links(const int64_t *i, const int64_t *j, const double *K, int64_t nr_Pairs, int32_t nr_Cells,
                 std::ptrdiff_t nr_Links, int32_t end_of_row, const int32_t *degree, const int32_t *span_lo,
                 const int32_t *span_hi, int32_t *fill, int32_t *indices, double *K_out, int threads);

}  // namespace kernels
