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
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(net.mutex);
        failure = check_neighbours(net);
        if (failure.kind == Failure::none)
            stop = kernels::link_flows(net.indices, net.K, net.x, net.n_cells, net.n_links, kernels::END_OF_ROW, data);
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (stop.cell >= 0) raise_written(net, stop, "the link flows were computed");
    return out;
}

py::array_t<double> as_array(const std::vector<double> &v, std::vector<py::ssize_t> shape) {
    py::array_t<double> a(shape);
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
    return a;
}

enum class ZoneOutcome { done, too_wide, too_many, changed };

// zones: None (zoned false), or a C-contiguous int32 or int64 array of one id per
// cell (checked in Python). zoned is a flag of its own: the ids and codes of a
// network of no cells need not have an address. Returns the terms (6,) without
// zones; with them (ids, terms (nz, 6), inflow (nz, nz), outflow (nz, nz)), or None
// where the ids spread too wide for a lookup table.
template <class T>
py::object budget_with(Network &net, bool zoned, const T *zone, py::array keep) {
    (void)keep;  // holds the ids while the kernels read them
    Failure failure;
    kernels::Stop stop;
    ZoneOutcome outcome = ZoneOutcome::done;
    int32_t zero_dt_cell = -1;
    int64_t count = 1;
    std::vector<T> ids;
    std::vector<double> terms, inflow, outflow;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(net.mutex);
        failure = check_neighbours(net);
        const Step &step = net.step;
        // Only a network whose cells were all fixed can have been assembled with a
        // zero dt; a cell freed since would divide by it.
        if (step.dt == 0.0)
            for (int32_t i = 0; i < net.n_cells && zero_dt_cell < 0; ++i)
                if (!net.fixed[i]) zero_dt_cell = i;
        std::vector<int32_t> code;
        if (failure.kind == Failure::none && zero_dt_cell < 0 && zoned) {
            T least, largest;
            kernels::zone_range(zone, net.cells(), &least, &largest);
            using U = typename std::make_unsigned<T>::type;
            const uint64_t spread = static_cast<uint64_t>(static_cast<U>(largest) - static_cast<U>(least));
            if (net.n_cells > 0 && spread >= widest_table(net.cells())) {
                outcome = ZoneOutcome::too_wide;
            } else {
                const std::size_t span = net.n_cells > 0 ? static_cast<std::size_t>(spread) + 1 : 0;
                std::vector<int32_t> table(span, 0);
                code.resize(net.cells());
                ids.resize(span);
                count = kernels::zone_codes(zone, net.cells(), least, span, table.data(), code.data(), ids.data());
                if (count < 0) outcome = ZoneOutcome::changed;
                else if (count > MAX_ZONES) outcome = ZoneOutcome::too_many;
                ids.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
            }
        }
        if (failure.kind == Failure::none && zero_dt_cell < 0 && outcome == ZoneOutcome::done) {
            const std::size_t nz = static_cast<std::size_t>(count);
            terms.assign(nz * kernels::TERMS, 0.0);
            if (zoned) {
                inflow.assign(nz * nz, 0.0);
                outflow.assign(nz * nz, 0.0);
            }
            const kernels::BudgetInput in{net.indices,
                                          net.K,
                                          net.x,
                                          net.C,
                                          net.fixed,
                                          step.H0.data(),
                                          step.H0.stride(),
                                          step.flow.data(),
                                          step.flow.stride(),
                                          step.dt,
                                          net.n_cells,
                                          net.n_links,
                                          kernels::END_OF_ROW};
            const kernels::ZoneCodes zones{code.data(), static_cast<int32_t>(count), zoned};
            stop = kernels::budget(in, zones, {terms.data(), inflow.data(), outflow.data()});
        }
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (zero_dt_cell >= 0)
        throw_typed(PyExc_ZeroDivisionError, "the last assemble() had dt = 0, and " + cell_name(net, zero_dt_cell) +
                                                 " is no longer fixed: its storage would divide by it");
    switch (outcome) {
    case ZoneOutcome::too_wide: return py::none();
    case ZoneOutcome::too_many:
        throw py::value_error("budget() takes at most " + std::to_string(MAX_ZONES) +
                              " zones (its exchange table is zones x zones), got " + std::to_string(count));
    case ZoneOutcome::changed:
        throw_typed(PyExc_RuntimeError, "zones was written while the budget read it");
    case ZoneOutcome::done: break;
    }
    if (stop.cell >= 0) raise_written(net, stop, "the budget was summed");
    if (!zoned) return as_array(terms, {kernels::TERMS});
    const py::ssize_t nz = static_cast<py::ssize_t>(count);
    py::array_t<T> id_array(nz);
    if (nz) std::memcpy(id_array.mutable_data(), ids.data(), ids.size() * sizeof(T));
    return py::make_tuple(id_array, as_array(terms, {nz, kernels::TERMS}), as_array(inflow, {nz, nz}),
                          as_array(outflow, {nz, nz}));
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
the flow from the cell to its neighbour, positive out of the cell. Unused slots hold 0.)doc")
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
each split into inflow and outflow; total_in - total_out is the discrepancy, zero but
for the solve's residual and rounding. Raises RuntimeError "assemble() first" on a
network never assembled.)doc");
}

}  // namespace qvt_core
