// qvt._core: where the water of the last step went, and the flow through each link.
// The sums are the kernels' (solver/budget.h), run under the network's lock without
// the GIL; the classes that present them are Python's (qvt._budget).
#include "qvt_core/network.h"

#include "solver/budget.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qvt_core {

namespace {

// The exchange table is zones x zones, twice over: this many zones keep it near 64 MiB.
constexpr int64_t MAX_ZONES = 2048;

// Ids spread wider than this are numbered by a sort in Python first: the lookup
// table would cost more than it saves.
std::size_t widest_table(std::size_t cells) { return std::max<std::size_t>(4 * cells, 1 << 16); }

[[noreturn]] void raise_written(const Network &net, const kernels::Stop &s, const char *what) {
    throw_typed(PyExc_IndexError,
                "indices[" + std::to_string(s.cell) + ", " + std::to_string(s.slot) + "] = " +
                    std::to_string(s.value) + " of " + cell_name(net, s.cell) + " was written while " + what +
                    ", and is neither -1 nor a cell 0 .. " + std::to_string(net.n_global - 1));
}

py::array_t<double> link_flows(py::object self) {
    Network &net = self.cast<Network &>();
    refuse_block(net, "link_flows");
    py::array_t<double> out({static_cast<py::ssize_t>(net.n_cells), static_cast<py::ssize_t>(net.n_links)});
    double *data = out.mutable_data();
    Failure failure;
    kernels::Stop stop;
    const char *stale = nullptr;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        failure = check_neighbours(net);
        // A network never assembled has no step for K to disagree with: its flows are
        // those of K as it is.
        if (failure.kind == Failure::none && net.assembled.load()) stale = stale_array(net);
        if (failure.kind == Failure::none && stale == nullptr)
            stop = kernels::link_flows(net.indices, net.K, net.x, net.n_cells, net.n_links, kernels::END_OF_ROW, data);
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (stale != nullptr) raise_stale(stale);
    if (stop.cell >= 0) raise_written(net, stop, "the link flows were computed");
    return out;
}

py::array_t<double> as_array(const std::vector<double> &v, std::vector<py::ssize_t> shape) {
    py::array_t<double> a(shape);
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
    return a;
}

enum class ZoneOutcome { done, too_wide, too_many, changed };

// What the sums of a budget ran into, raised once the GIL is held again.
struct Outcome {
    Failure failure;
    kernels::Stop stop;
    ZoneOutcome zones = ZoneOutcome::done;
    int32_t zero_dt_cell = -1;
    const char *stale = nullptr;
    int64_t count = 1;  // zones
};

// The sums: the terms of each zone, what each zone receives from and gives to each
// other, and each named flow term per zone (term by term, zone by zone, in and out).
struct Sums {
    std::vector<double> terms, inflow, outflow, named;
    std::vector<std::string> names;
};

// Only a network whose cells were all fixed can have been assembled with a zero dt;
// a cell freed since would divide by it. That cell, or -1.
int32_t freed_cell(const Network &net) {
    if (net.step.dt != 0.0) return -1;
    for (int32_t i = 0; i < net.n_cells; ++i)
        if (!net.fixed[i]) return i;
    return -1;
}

// Each cell's zone as an index into the sorted ids, through a lookup table. Under the
// lock.
template <class T>
ZoneOutcome number_zones(const Network &net, const T *zone, std::vector<T> &ids, std::vector<int32_t> &code,
                         int64_t *count) {
    T least, largest;
    kernels::zone_range(zone, net.cells(), &least, &largest);
    using U = typename std::make_unsigned<T>::type;
    const uint64_t spread = static_cast<uint64_t>(static_cast<U>(largest) - static_cast<U>(least));
    if (net.n_cells > 0 && spread >= widest_table(net.cells())) return ZoneOutcome::too_wide;
    const std::size_t span = net.n_cells > 0 ? static_cast<std::size_t>(spread) + 1 : 0;
    std::vector<int32_t> table(span, 0);
    code.resize(net.cells());
    ids.resize(span);
    *count = kernels::zone_codes(zone, net.cells(), least, span, table.data(), code.data(), ids.data());
    ids.resize(*count < 0 ? 0 : static_cast<std::size_t>(*count));
    if (*count < 0) return ZoneOutcome::changed;
    return *count > MAX_ZONES ? ZoneOutcome::too_many : ZoneOutcome::done;
}

// Every sum of the budget, on a network whose step is current. Under the lock.
kernels::Stop sum_budget(const Network &net, bool zoned, const std::vector<int32_t> &code, int64_t count,
                         Sums &sums) {
    const std::size_t nz = static_cast<std::size_t>(count);
    const Step &step = net.step;
    sums.terms.assign(nz * kernels::TERMS, 0.0);
    if (zoned) {
        sums.inflow.assign(nz * nz, 0.0);
        sums.outflow.assign(nz * nz, 0.0);
    }
    const kernels::BudgetInput in{net.indices,       net.K,           net.x,       net.C,
                                  net.fixed,         step.H0.data(),  step.H0.stride(),
                                  step.flow.data(),  step.flow.stride(), step.dt,
                                  net.n_cells,       net.n_links,     kernels::END_OF_ROW};
    const kernels::ZoneCodes zones{code.data(), static_cast<int32_t>(count), zoned};
    const kernels::Stop stop = kernels::budget(in, zones, {sums.terms.data(), sums.inflow.data(), sums.outflow.data()});
    if (stop.cell >= 0) return stop;
    sums.named.assign(step.terms.size() * nz * 2, 0.0);
    for (std::size_t k = 0; k < step.terms.size(); ++k) {
        const StepInput &term = step.terms[k].input;
        kernels::term_budget(term.data(), term.stride(), net.fixed, net.n_cells, zones, sums.named.data() + k * nz * 2);
        sums.names.push_back(step.terms[k].name);
    }
    return stop;
}

// Raises what the sums ran into, in the order the checks ran.
void raise_outcome(const Network &net, const Outcome &o) {
    if (o.failure.kind != Failure::none) raise_index(net, o.failure);
    if (o.zero_dt_cell >= 0)
        throw_typed(PyExc_ZeroDivisionError, "the last assemble() had dt = 0, and " + cell_name(net, o.zero_dt_cell) +
                                                 " is no longer fixed: its storage would divide by it");
    if (o.stale != nullptr) raise_stale(o.stale);
    if (o.zones == ZoneOutcome::too_many)
        throw py::value_error("budget() takes at most " + std::to_string(MAX_ZONES) +
                              " zones (its exchange table is zones x zones), got " + std::to_string(o.count));
    if (o.zones == ZoneOutcome::changed) throw_typed(PyExc_RuntimeError, "zones was written while the budget read it");
    if (o.stop.cell >= 0) raise_written(net, o.stop, "the budget was summed");
}

// Without zones (terms (6,), names, named (n_terms, 2)); with them (ids, terms
// (nz, 6), inflow (nz, nz), outflow (nz, nz), names, named (n_terms, nz, 2)).
template <class T>
py::tuple budget_result(bool zoned, const std::vector<T> &ids, const Sums &sums) {
    py::list names;
    for (const std::string &name : sums.names) names.append(py::str(name));
    const py::ssize_t nt = static_cast<py::ssize_t>(sums.names.size());
    if (!zoned) return py::make_tuple(as_array(sums.terms, {kernels::TERMS}), names, as_array(sums.named, {nt, 2}));
    const py::ssize_t nz = static_cast<py::ssize_t>(ids.size());
    py::array_t<T> id_array(nz);
    if (nz) std::memcpy(id_array.mutable_data(), ids.data(), ids.size() * sizeof(T));
    return py::make_tuple(id_array, as_array(sums.terms, {nz, kernels::TERMS}), as_array(sums.inflow, {nz, nz}),
                          as_array(sums.outflow, {nz, nz}), names, as_array(sums.named, {nt, nz, 2}));
}

// zones: None (zoned false), or a C-contiguous int32 or int64 array of one id per
// cell (checked in Python). zoned is a flag of its own: the ids and codes of a
// network of no cells need not have an address. Returns budget_result()'s tuple, or
// None where the ids spread too wide for a lookup table.
template <class T>
py::object budget_with(Network &net, bool zoned, const T *zone, py::array keep) {
    (void)keep;  // holds the ids while the kernels read them
    Outcome o;
    std::vector<T> ids;
    Sums sums;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        o.failure = check_neighbours(net);
        // The budget is of the step assemble() made: its storage reads C and its
        // exchange K, which must still be those of that step.
        if (o.failure.kind == Failure::none) o.stale = stale_array(net);
        const bool ready = o.failure.kind == Failure::none && o.stale == nullptr;
        o.zero_dt_cell = freed_cell(net);
        std::vector<int32_t> code;
        if (ready && o.zero_dt_cell < 0 && zoned) o.zones = number_zones(net, zone, ids, code, &o.count);
        if (ready && o.zero_dt_cell < 0 && o.zones == ZoneOutcome::done)
            o.stop = sum_budget(net, zoned, code, o.count, sums);
    }
    raise_outcome(net, o);
    if (o.zones == ZoneOutcome::too_wide) return py::none();
    return budget_result(zoned, ids, sums);
}

py::object budget_terms(py::object self, py::object zones) {
    Network &net = self.cast<Network &>();
    refuse_block(net, "budget");
    require_assembled(net);
    if (zones.is_none()) return budget_with<int64_t>(net, false, nullptr, py::array());
    py::array a = zones.cast<py::array>();
    const bool fits = a.ndim() == 1 && a.shape(0) == net.n_cells && (a.flags() & py::array::c_style);
    if (fits && py::isinstance<py::array_t<int32_t>>(a))
        return budget_with<int32_t>(net, true, static_cast<const int32_t *>(a.data()), a);
    if (fits && py::isinstance<py::array_t<int64_t>>(a))
        return budget_with<int64_t>(net, true, static_cast<const int64_t *>(a.data()), a);
    throw py::type_error("zones must be a C-contiguous int32 or int64 array of shape (n_cells,)");
}

}  // namespace

void bind_budget(py::module_ &, py::class_<Network> &network) {
    network
        .def("link_flows", &link_flows, R"doc(
The flow through every link at the current x, (n_cells, n_links) float64.

Slot j of cell i holds K[i, j] * (x[i] - x[n]) for its neighbour n = indices[i, j]:
the flow from the cell to its neighbour, positive out of the cell. Unused slots hold 0.
On an assembled network, RuntimeError "K changed since the last assemble(): call
assemble() again" (or C, fixed, indices) when one of those arrays is no longer what
the last assemble() read.)doc")
        .def("_budget_terms", &budget_terms, py::arg("zones") = py::none(),
             "The sums behind budget(): see qvt.Network.budget.")
        // The sums are compiled; the result objects and their tables are Python's.
        .def(
            "budget",
            [](py::object self, py::object zones) {
                return py::module_::import("qvt._budget").attr("budget")(self, zones);
            },
            py::arg("zones") = py::none(), R"doc(
The volumetric budget of the last step: a qvt.Budget, or with zones (one integer id
per cell) a qvt.ZoneBudget.

It reads the dt, flow and H0 that the last assemble() was given and the current x,
so call it after the step's solve. The terms are over the cells that are not fixed:
storage C (H0 - x) / dt, the sources (flow), and the exchange with the fixed cells,
each split into inflow and outflow, and for flow given as a mapping each named term,
split on its own (Budget.terms); total_in - total_out is the discrepancy, zero but
for the solve's residual and rounding. Raises RuntimeError "assemble() first" on a
network never assembled, and RuntimeError "K changed since the last assemble(): call
assemble() again" (or C, fixed, indices) when one of those arrays is no longer what
the last assemble() read.)doc");
}

}  // namespace qvt_core
