// Rows of a network from an undirected link list, over plain arrays. No Python
// header here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

// Link p joins cells i[p] and j[p] with coefficient K[p]. Counts each cell's links
// in degree (nr_Cells counters, zeroed by the caller). Returns -1, or the first link
// that names a cell outside 0 .. nr_Cells - 1, joins a cell to itself, or has a K that
// is negative or not finite (the counts are then incomplete).
int64_t link_degrees(const int64_t *i, const int64_t *j, const double *K, int64_t nr_Pairs, int32_t nr_Cells,
                     int32_t *degree);

// The largest number of links of a cell.
int32_t largest_degree(const int32_t *degree, int32_t nr_Cells);

// Writes the rows of nr_Links slots into zeroed indices and K_out: each row's
// neighbours in ascending order with their K, then end_of_row in every slot left.
// Each link is inserted into both of its rows at its place: the rows are short, so an
// insertion moves a few slots at most, and a list in the order of a mesh's numbering
// moves none. Up to `threads` threads share the work by ranges of rows, each reading
// the whole list; a row's contents do not depend on how they are shared. degree is
// what link_degrees counted; fill has room for nr_Cells counters.
//
// Returns 0 when done; 1 when two links join the same pair of cells; -1 when the
// arrays disagree with what link_degrees found (only another thread writing them can
// cause that).
int insert_links(const int64_t *i, const int64_t *j, const double *K, int64_t nr_Pairs, int32_t nr_Cells,
                 std::ptrdiff_t nr_Links, int32_t end_of_row, const int32_t *degree, int32_t *fill,
                 int32_t *indices, double *K_out, int threads);

}  // namespace kernels
