// The budget and link-flow kernels. Compiled with no Python include path.
#include "solver/budget.h"

#include <cmath>
#include <type_traits>

namespace kernels {

namespace {

// Adds q to an inflow and -q to an outflow, whichever its sign says; both stay
// non-negative. pos - q is exactly 0 or -q, so nothing is lost in the split.
inline void split(double q, double &in, double &out) {
    const double pos = std::isgreater(q, 0.0) ? q : 0.0;
    in += pos;
    // A NaN fails the quiet comparison, so pos is 0 and the NaN lands in out alone.
    out += pos - q;
}

// Zoned is fixed at compile time, so the plain budget carries no zone lookups. Without zones a
// link between two free cells adds nothing, since it only moves water inside the single total, yet
// its index is still range-checked.
template <bool Zoned>
Stop budget_rows(const BudgetInput &in, const ZoneCodes &zones, const BudgetSums &out) {
    const std::ptrdiff_t L = in.nr_Links;
    // As unsigned, a negative index becomes huge (-1 reads as 4294967295), so one comparison
    // rejects both ends of the range.
    const uint32_t limit = static_cast<uint32_t>(in.nr_Cells);
    const std::ptrdiff_t nz = zones.nr_Zones;
    double whole[TERMS] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    Stop stop;
    for (int32_t i = 0; i < in.nr_Cells; ++i) {
        // A fixed cell's own row is skipped whole; its exchange is counted from the rows of its
        // free neighbours.
        if (in.fixed[i]) continue;
        const int32_t zi = Zoned ? zones.code[i] : 0;
        double *t = Zoned ? out.terms + static_cast<std::ptrdiff_t>(zi) * TERMS : whole;
        const double xi = in.x[i];
        // The storage term as the step defines it: C * (H0 - x) / dt, one rounding each.
        const double stored = (in.C[i] * (in.H0[i * in.H0_stride] - xi)) / in.dt;
        split(stored, t[storage_in], t[storage_out]);
        split(in.flow[i * in.flow_stride], t[sources_in], t[sources_out]);
        const int32_t *row = in.indices + static_cast<std::size_t>(i) * L;
        const double *K = in.K + static_cast<std::size_t>(i) * L;
        for (std::ptrdiff_t j = 0; j < L; ++j) {
            // Read once into a local, so the value tested is the value used even if another thread
            // writes the array.
            const int32_t n = row[j];
            if (static_cast<uint32_t>(n) >= limit) {
                if (n == in.end_of_row) break;
                stop.cell = i;
                stop.slot = j;
                stop.value = n;
                break;
            }
            if (in.fixed[n]) {
                split(K[j] * (in.x[n] - xi), t[fixed_in], t[fixed_out]);
            } else if (Zoned) {
                const int32_t zn = zones.code[n];
                // The row of the higher zone skips the same link, and so do links within one zone.
                // With nz = 3, zi = 0, zn = 2, K = 2 and heads 5 and 3, q is 4: outflow[2] and
                // inflow[6] each grow by 4, and neg adds 0.
                if (zi < zn) {
                    // From zone zi into zone zn.
                    const double q = K[j] * (xi - in.x[n]);
                    const double pos = std::isgreater(q, 0.0) ? q : 0.0;
                    const double neg = pos - q;
                    out.outflow[zi * nz + zn] += pos;
                    out.inflow[zn * nz + zi] += pos;
                    out.inflow[zi * nz + zn] += neg;
                    out.outflow[zn * nz + zi] += neg;
                }
            }
        }
        // The break above leaves only the slot loop; this one ends the sweep.
        if (stop.cell >= 0) break;
    }
    if (!Zoned)
        for (int k = 0; k < TERMS; ++k) out.terms[k] += whole[k];
    return stop;
}

}  // namespace

Stop budget(const BudgetInput &in, const ZoneCodes &zones, const BudgetSums &out) {
    return zones.zoned ? budget_rows<true>(in, zones, out) : budget_rows<false>(in, zones, out);
}

void term_budget(const double *flow, std::ptrdiff_t flow_stride, const uint8_t *fixed, int32_t nr_Cells,
                 const ZoneCodes &zones, double *sums) {
    // Summed as budget_rows() sums the sources: per zone in cell order, or, without
    // zones, from zero on the side and then added to the zeroed sums.
    double whole[2] = {0.0, 0.0};
    for (int32_t i = 0; i < nr_Cells; ++i) {
        if (fixed[i]) continue;
        double *t = zones.zoned ? sums + static_cast<std::ptrdiff_t>(zones.code[i]) * 2 : whole;
        split(flow[i * flow_stride], t[0], t[1]);
    }
    if (!zones.zoned) {
        sums[0] += whole[0];
        sums[1] += whole[1];
    }
}

Stop link_flows(const int32_t *indices, const double *K, const double *x, int32_t nr_Cells,
                std::ptrdiff_t nr_Links, int32_t end_of_row, double *out) {
    const uint32_t limit = static_cast<uint32_t>(nr_Cells);
    Stop stop;
    for (int32_t i = 0; i < nr_Cells; ++i) {
        const std::size_t k = static_cast<std::size_t>(i) * nr_Links;
        const double xi = x[i];
        std::ptrdiff_t j = 0;
        for (; j < nr_Links; ++j) {
            const int32_t n = indices[k + j];
            if (static_cast<uint32_t>(n) >= limit) {
                if (n == end_of_row) break;
                stop.cell = i;
                stop.slot = j;
                stop.value = n;
                return stop;
            }
            // Positive means leaving cell i, the opposite sign to the fixed-cell term of the
            // budget.
            out[k + j] = K[k + j] * (xi - x[n]);
        }
        // j carries on from the marker, so the caller need not zero out: with 4 slots and the
        // marker in slot 2, slots 2 and 3 get 0.
        for (; j < nr_Links; ++j) out[k + j] = 0.0;
    }
    return stop;
}

template <class T>
void zone_range(const T *zone, std::size_t n, T *least, T *largest) {
    // An empty array gives 0 for both ends.
    T lo = n ? zone[0] : T(0), hi = lo;
    for (std::size_t i = 0; i < n; ++i) {
        const T z = zone[i];
        lo = z < lo ? z : lo;
        hi = z > hi ? z : hi;
    }
    *least = lo;
    *largest = hi;
}

template <class T>
int64_t zone_codes(const T *zone, std::size_t n, T least, std::size_t span, int32_t *table, int32_t *code,
                   T *ids) {
    // Offsets in unsigned arithmetic: an id below least wraps to a large offset and
    // fails the same test as one above the range.
    using U = typename std::make_unsigned<T>::type;
    for (std::size_t i = 0; i < n; ++i) {
        // With least 5 and span 3, id 7 gives offset 2. Signed subtraction could overflow for ids
        // far apart.
        const std::size_t v = static_cast<U>(static_cast<U>(zone[i]) - static_cast<U>(least));
        if (v >= span) return -1;
        table[v] = 1;
    }
    int32_t count = 0;
    for (std::size_t v = 0; v < span; ++v)
        if (table[v]) {
            ids[count] = static_cast<T>(static_cast<U>(least) + static_cast<U>(v));
            // Ids 7, 5, 7 with least 5 mark the table 1, 0, 1; it becomes 1, 0, 2, ids holds 5, 7
            // and the codes come out as 1, 0, 1.
            table[v] = ++count;  // the zone's number plus one: 0 stays "absent"
        }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t v = static_cast<U>(static_cast<U>(zone[i]) - static_cast<U>(least));
        // The ids are read a second time here, so one may have changed to a value that was not
        // marked. A change to another marked id passes, and its code is still below count.
        if (v >= span || table[v] == 0) return -1;
        code[i] = table[v] - 1;
    }
    return count;
}

// The template bodies are visible only here, so other id types need their own instantiation to
// link.
template void zone_range<int32_t>(const int32_t *, std::size_t, int32_t *, int32_t *);
template void zone_range<int64_t>(const int64_t *, std::size_t, int64_t *, int64_t *);
template int64_t zone_codes<int32_t>(const int32_t *, std::size_t, int32_t, std::size_t, int32_t *, int32_t *,
                                     int32_t *);
template int64_t zone_codes<int64_t>(const int64_t *, std::size_t, int64_t, std::size_t, int32_t *, int32_t *,
                                     int64_t *);

}  // namespace kernels
