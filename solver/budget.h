// Where the water of a step went: the volumetric budget of an assembled network and
// the flow through each of its links, over plain arrays. No Python header here.
//
// Every neighbour is tested against 0 .. nr_Cells - 1 as it is read: another thread
// may write the index array while these run, and they must then stop, not read
// outside the arrays. Comparisons that split a value by sign are quiet, so that a
// NaN does not raise the invalid flag (a host may trap it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

// Terms of a budget, each an inflow and an outflow, per zone: terms[zone * TERMS + t].
enum BudgetTerm { storage_in, storage_out, sources_in, sources_out, fixed_in, fixed_out, TERMS };

struct BudgetInput {
    const int32_t *indices;
    const double *K;
    const double *x;
    const double *C;
    const uint8_t *fixed;
    const double *H0;
    std::ptrdiff_t H0_stride;  // 0: one value for every cell
    const double *flow;
    std::ptrdiff_t flow_stride;
    double dt;
    int32_t nr_Cells;
    std::ptrdiff_t nr_Links;
    int32_t end_of_row;
};

// A cell's zone, as an index 0 .. nr_Zones - 1 into the accumulators. Whether the
// sums are by zone is said by `zoned`, not by code: the codes of a network of no
// cells may well be a null pointer.
struct ZoneCodes {
    const int32_t *code;  // per cell
    int32_t nr_Zones;
    bool zoned;
};

// Accumulators, zeroed by the caller: terms has nr_Zones * TERMS entries; where there
// is more than one zone, inflow and outflow have nr_Zones * nr_Zones: inflow[a * nz + b]
// is what zone a receives from zone b, outflow[a * nz + b] what it gives to b.
struct BudgetSums {
    double *terms;
    double *inflow;
    double *outflow;
};

// Where a sweep of the rows stopped: the cell, the slot and the index read there.
struct Stop {
    int32_t cell = -1;
    std::ptrdiff_t slot = -1;
    int32_t value = 0;
};

// Sums the budget of the step over the cells that are not fixed. Storage is
// C * (H0 - x) / dt, released (inflow) where positive; sources are flow; a link to a
// fixed cell brings K * (x_fixed - x) into the cell. With zones (zoned set), a
// link between cells of two zones is counted once, from the row of the lower zone
// index, so that what a receives from b is exactly what b gives to a. Returns a Stop
// with cell -1, or the first row at which a neighbour outside the cells was read (the sums are
// then incomplete). dt must not be zero where a cell is not fixed.
Stop budget(const BudgetInput &in, const ZoneCodes &zones, const BudgetSums &out);

// Sums one named part of a step's flow over the cells that are not fixed, split by
// sign per cell exactly as budget() splits the sources: into sums[zone * 2] what it
// brings in, into sums[zone * 2 + 1] what it takes out (sums zeroed by the caller,
// nr_Zones * 2 entries; one zone where zones.zoned is false). A flow that is this one
// term alone gives the bits of budget()'s sources_in and sources_out.
void term_budget(const double *flow, std::ptrdiff_t flow_stride, const uint8_t *fixed, int32_t nr_Cells,
                 const ZoneCodes &zones, double *sums);

// out[i * nr_Links + j] = K * (x_i - x_n), the flow from cell i to its neighbour n,
// for every used slot; 0 in the rest. Stops like budget().
Stop link_flows(const int32_t *indices, const double *K, const double *x, int32_t nr_Cells,
                std::ptrdiff_t nr_Links, int32_t end_of_row, double *out);

// Zone ids as indices into sorted tables. range() finds the least and largest id;
// with span = largest - least + 1, codes() marks the ids present in table (span
// entries, zeroed by the caller), numbers them in ascending order of id, writes each
// cell's number to code and the ids to ids (at most span entries), and returns how
// many zones there are, or -1 if an id outside [least, least + span) was read (the
// ids changed while being read).
template <class T>
void zone_range(const T *zone, std::size_t n, T *least, T *largest);
template <class T>
int64_t zone_codes(const T *zone, std::size_t n, T least, std::size_t span, int32_t *table, int32_t *code,
                   T *ids);

}  // namespace kernels
