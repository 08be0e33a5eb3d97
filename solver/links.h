// Rows of a network from an undirected link list, over plain arrays. No Python
// header here. The sorting is the caller's (numpy's); these are the passes before
// and after it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

// Link p joins cells i[p] and j[p] with coefficient K[p]. Writes key[p] =
// lo * nr_Cells + hi (lo, hi the lesser and the greater cell), the order the rows
// are filled in, counts in *descents the places where a key is less than the one
// before (0 for a list already in order), and counts each cell's links to lesser
// cells in lower and to greater ones in higher (nr_Cells counters each, zeroed).
// Returns -1, or the first link that names a cell outside 0 .. nr_Cells - 1, joins a
// cell to itself, or has a K that is negative or not finite (the counts are then
// incomplete).
int64_t link_keys(const int64_t *i, const int64_t *j, const double *K, int64_t nr_Pairs, int32_t nr_Cells,
                  int64_t *key, int64_t *descents, int32_t *lower, int32_t *higher);

// The largest number of links of a cell, from the counts link_keys left.
int32_t largest_degree(const int32_t *lower, const int32_t *higher, int32_t nr_Cells);

// Writes the rows of nr_Links slots: each row's lesser neighbours in ascending order,
// then its greater ones, then end_of_row, with their K. order lists the links in
// ascending order of key (null: they are in that order already); lower as link_keys left it. One pass over the links in
// that order fills both ends of each: the lesser cell's greater neighbours come in
// ascending order, and so do the greater cell's lesser ones.
//
// Returns 0 when done; 1 when two links join the same pair of cells; -1 when the
// arrays disagree with what the earlier passes found (only another thread writing
// them can cause that). fill has room for 2 * nr_Cells counters.
int fill_links(const int64_t *i, const int64_t *j, const double *K, const int64_t *order,
               int64_t nr_Pairs, int32_t nr_Cells, std::ptrdiff_t nr_Links, int32_t end_of_row,
               const int32_t *lower, int32_t *fill, int32_t *indices, double *K_out);

}  // namespace kernels
