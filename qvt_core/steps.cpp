// qvt._core: one implicit step, assembled and solved. Every check that reads the
// network runs under its lock without the GIL and is raised once the GIL is held
// again; the arithmetic is the shared kernels', bit for bit that of QVT_solverC.
#include "qvt_core/network.h"

#include "solver/multigrid.h"
#include "solver/parts.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qvt_core {

namespace {

// A per-cell input: a scalar, or an array of one float64 per cell. The kernel's
// pointer is formed where it is used, so that it can never point into a copy that
// has gone.
struct PerCell {
    std::size_t stride = 0;  // 0 for a scalar
    double scalar = 0.0;
    py::array keep;          // holds the converted array while the kernel reads it
    bool given = true;
    const double *data() const {
        return stride ? static_cast<const double *>(keep.data()) : &scalar;
    }
    // Where the kernel is to copy this input's values as it reads them, or null for
    // a scalar, which is kept as it is.
    double *record(StepInput &into, std::size_t n) const {
        into.scalar = scalar;
        if (!stride) {
            into.values.clear();
            return nullptr;
        }
        into.values.resize(n);
        return into.values.data();
    }
};

// A value qvt._arrays checked: a Python float, or a float64 array of one per cell.
PerCell from_checked(py::handle checked) {
    PerCell in;
    if (py::isinstance<py::float_>(checked)) {
        in.scalar = checked.cast<double>();
    } else {
        in.keep = checked.cast<py::array>();
        in.stride = 1;
    }
    return in;
}

PerCell per_cell(Network &net, py::handle value, const char *name) {
    return from_checked(py::module_::import("qvt._arrays").attr("per_cell")(name, value, net.n_cells));
}

// The step's flow: the total the rows read and, for a mapping, its named terms, each
// checked and copied by qvt._arrays.flow_input.
struct FlowInput {
    PerCell total;
    std::vector<std::string> names;
    std::vector<PerCell> terms;
};

FlowInput flow_input(Network &net, py::handle value) {
    FlowInput in;
    const py::tuple got = py::module_::import("qvt._arrays").attr("flow_input")(value, net.n_cells);
    in.total = from_checked(got[0]);
    if (got[1].is_none()) return in;
    for (py::handle item : got[1]) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        in.names.push_back(pair[0].cast<std::string>());
        in.terms.push_back(from_checked(pair[1]));
    }
    return in;
}

// The terms of the step, copied for its budget. Under the lock.
void store_terms(Network &net, const FlowInput &flow) {
    net.step.terms.resize(flow.terms.size());
    for (std::size_t k = 0; k < flow.terms.size(); ++k) {
        FlowTerm &term = net.step.terms[k];
        term.name = flow.names[k];
        const PerCell &given = flow.terms[k];
        double *copy = given.record(term.input, net.cells());
        if (copy != nullptr && net.n_cells > 0) std::memcpy(copy, given.data(), net.cells() * sizeof(double));
    }
}

}  // namespace

int32_t floating_part(Network &net, int64_t *size) {
    uint64_t key = multigrid::fingerprint(&net.step.dt, sizeof(double), 11);
    for (const Watched &w : net.watched) key = multigrid::fingerprint(&w.assembled, sizeof(uint64_t), key);
    if (!net.floating_known || net.floating_key != key) {
        const parts::Floating f = parts::first_floating(net.indices, net.K, net.C, net.fixed, net.n_cells, net.n_links,
                                                        kernels::END_OF_ROW, net.step.dt);
        net.floating_cell = f.cell;
        net.floating_size = f.size;
        net.floating_key = key;
        net.floating_known = true;
    }
    *size = net.floating_size;
    return net.floating_cell;
}

void raise_floating(const Network &net, int32_t cell, int64_t size) {
    throw py::value_error("cells of the connected part holding " + cell_name(net, cell) + " (" + std::to_string(size) +
                          " cells) have no fixed cell and no storage (C = 0): their steady state is not unique; "
                          "fix a head or give them storage");
}

namespace {

// A capacity the step can use: finite and not negative (-0.0 is zero). Quiet
// comparisons, so that a NaN raises no floating-point exception on the way.
bool usable_capacity(double c) { return std::isfinite(c) && !std::isless(c, 0.0); }

// The first reason a row of this step cannot be assembled, if any, with the capacity
// refused in *capacity. Nothing is stored until every row is known to assemble: a
// refused call leaves A and b as they were. The quick pass also finds every capacity
// finite and >= 0; only where it cannot say so are they read one by one. Under the
// lock.
Failure refused_row(Network &net, double dt, double *capacity) {
    Failure failure = check_neighbours(net);
    const std::ptrdiff_t L = net.n_links;
    if (failure.kind != Failure::none || kernels::diagonals_surely_nonzero(net.K, net.C, net.n_cells, L, dt))
        return failure;
    for (int32_t i = 0; i < net.n_cells; ++i) {
        if (!net.fixed[i] && !usable_capacity(net.C[i])) {
            failure.kind = Failure::capacity;
            failure.cell = i;
            *capacity = net.C[i];
            return failure;
        }
    }
    for (int32_t i = 0; i < net.n_cells; ++i) {
        if (net.fixed[i]) continue;
        const std::size_t k = static_cast<std::size_t>(i) * L;
        if (dt == 0.0) {
            failure.kind = Failure::zero_step;
            failure.cell = i;
            return failure;
        }
        if (kernels::row_diagonal(net.K + k, kernels::used_slots(net.indices + k, L, kernels::END_OF_ROW), net.C[i],
                                  dt) == 0.0) {
            failure.kind = Failure::zero_diagonal;
            failure.cell = i;
            return failure;
        }
    }
    return failure;
}

// Assembles every row, and keeps the step's inputs for its budget; H0 defaults to x
// before the step, which the solve is about to overwrite. Under the lock, once
// refused_row() found nothing.
void store_step(Network &net, double dt, const FlowInput &given, const PerCell &H0) {
    const PerCell &flow = given.total;
    net.step.dt = dt;
    store_terms(net, given);
    double *const flow_copy = flow.record(net.step.flow, net.cells());
    double *H0_copy;
    if (H0.given) {
        H0_copy = H0.record(net.step.H0, net.cells());
    } else {
        net.step.H0.values.resize(net.cells());
        H0_copy = net.step.H0.values.data();
    }
    kernels::Rows rows = {net.indices, net.K, net.A, net.C,
                          H0.given ? H0.data() : net.x, H0.given ? static_cast<std::ptrdiff_t>(H0.stride) : 1,
                          flow.data(), static_cast<std::ptrdiff_t>(flow.stride),
                          net.b, net.fixed, net.x, net.n_links, kernels::END_OF_ROW};
    rows.diagonal = net.diagonal;
    rows.H0_copy = H0_copy;
    rows.flow_copy = flow_copy;
    kernels::assemble_rows<true>(rows, 0, net.n_cells, dt);
    record_assembled(net);
    net.assembled.store(true);
}

[[noreturn]] void raise_refused(const Network &net, const Failure &failure, double capacity) {
    switch (failure.kind) {
    case Failure::capacity:
        throw py::value_error("C[" + std::to_string(failure.cell) + "] = " + float_text(capacity) + " of " +
                              cell_name(net, failure.cell) +
                              " is negative or not finite: a cell that is not fixed needs a finite capacity >= 0");
    case Failure::zero_step:
        throw_typed(PyExc_ZeroDivisionError,
                    "dt is zero: " + cell_name(net, failure.cell) + " would divide by it");
    case Failure::zero_diagonal:
        throw_typed(PyExc_ZeroDivisionError,
                    "zero diagonal in " + cell_name(net, failure.cell) +
                        ": the sum of its K plus C/dt is 0.0");
    case Failure::index:
    default: raise_index(net, failure);
    }
}

void assemble(Network &net, py::object dt_value, py::object flow_value, py::object H0_value) {
    const double dt = real_argument(dt_value, "dt");
    // A zero step stays the ZeroDivisionError it has always been, cell by cell.
    if (!std::isfinite(dt) || std::isless(dt, 0.0))
        throw py::value_error("dt must be a finite number >= 0, got " + float_text(dt));
    const FlowInput flow = flow_input(net, flow_value);
    PerCell H0;
    if (H0_value.is_none()) H0.given = false;
    else H0 = per_cell(net, H0_value, "H0");
    Failure failure;
    double capacity = 0.0;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        failure = refused_row(net, dt, &capacity);
        if (failure.kind == Failure::none) store_step(net, dt, flow, H0);
    }
    if (failure.kind != Failure::none) raise_refused(net, failure, capacity);
}

// A neighbour that turned wild while the sweep ran (another thread wrote the index
// array through its view): the sweep stopped before that cell.
[[noreturn]] void raise_changed(const Network &net, const kernels::SweepResult &r) {
    throw_typed(PyExc_IndexError,
                "indices[" + std::to_string(r.stopped) + ", " + std::to_string(r.bad_slot) + "] = " +
                    std::to_string(r.bad_value) + " of " + cell_name(net, r.stopped) +
                    " was written while the network was being swept, and is neither -1 nor a cell 0 .. " +
                    std::to_string(net.n_global - 1));
}

double sweep(Network &net) {
    refuse_block(net, "sweep");
    require_assembled(net);
    Failure failure;
    kernels::SweepResult r{0.0, -1, -1, -1};
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        failure = check_neighbours(net);
        if (failure.kind == Failure::none) {
            const kernels::System s = net.system();
            r = net.any_fixed() ? kernels::sweep<kernels::Sweep::skip_fixed>(s, 1.0)
                                : kernels::sweep<kernels::Sweep::plain>(s, 1.0);
        }
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (r.stopped >= 0) raise_changed(net, r);
    return r.norm;
}

}  // namespace

struct SolveResult {
    int64_t sweeps;
    double change;
    bool converged;
    double residual;
};

}  // namespace qvt_core

namespace pybind11 {
namespace detail {
template <>
class type_caster<qvt_core::SolveResult> : public constructed_caster<qvt_core::SolveResult> {};
}  // namespace detail
}  // namespace pybind11

namespace qvt_core {

namespace {

template <kernels::Sweep Variant>
kernels::SweepResult solve_sweep(const kernels::System &s, double omega) {
    return kernels::sweep<Variant | kernels::Sweep::check_finite>(s, omega);
}

// How a run of sweeps ended, besides converging or running out of sweeps: a cell
// that turned non-finite, or a neighbour written while it ran.
struct Run {
    int32_t blown = -1;
    kernels::SweepResult wild{0.0, -1, -1, -1};
};

// Sweeps until the change is <= tol, at most max_sweeps times, counting them in
// *result. A run that blows up hands x back as it was on entry. Under the lock, on
// checked neighbours.
Run run_sweeps(Network &net, double tol, int64_t max_sweeps, double omega, SolveResult *result) {
    Run run;
    std::vector<double> entry(net.x, net.x + net.cells());
    const kernels::System s = net.system();
    const bool fixed = net.any_fixed();
    using kernels::Sweep;
    auto step = omega == 1.0 ? (fixed ? solve_sweep<Sweep::skip_fixed> : solve_sweep<Sweep::plain>)
                             : (fixed ? solve_sweep<Sweep::relaxed | Sweep::skip_fixed> : solve_sweep<Sweep::relaxed>);
    while (result->sweeps < max_sweeps) {
        const kernels::SweepResult r = step(s, omega);
        ++result->sweeps;
        result->change = r.norm;
        if (r.stopped >= 0) {
            if (r.bad_slot >= 0) run.wild = r;
            else run.blown = r.stopped;
            std::memcpy(net.x, entry.data(), entry.size() * sizeof(double));
            break;
        }
        if (r.norm <= tol) {
            result->converged = true;
            break;
        }
    }
    return run;
}

SolveResult solve(Network &net, py::object tol_value, py::object max_sweeps_value, py::object omega_value) {
    const double tol = real_argument(tol_value, "tol");
    const int64_t max_sweeps = integer_argument(max_sweeps_value, "max_sweeps", std::numeric_limits<int64_t>::max());
    const double omega = real_argument(omega_value, "omega");
    refuse_block(net, "solve");
    require_assembled(net);
    // Quiet comparisons: a NaN argument is refused without a floating-point exception.
    if (!std::isgreaterequal(tol, 0.0)) throw py::value_error("tol must be a number >= 0, got " + float_text(tol));
    if (max_sweeps < 1) throw py::value_error("max_sweeps must be at least 1, got " + std::to_string(max_sweeps));
    if (!(std::isgreater(omega, 0.0) && std::isless(omega, 2.0)))
        throw py::value_error("omega must lie in (0, 2), got " + float_text(omega));
    SolveResult result{0, 0.0, false, 0.0};
    Failure failure;
    int32_t floating = -1;
    int64_t floating_size = 0;
    Run run;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        failure = check_neighbours(net);
        // The sweeps work on A and b whatever K and C hold now; only while those still
        // describe the assembled system can they say whether it has a unique answer.
        const bool current = failure.kind == Failure::none && stale_array(net) == nullptr;
        if (current) floating = floating_part(net, &floating_size);
        if (failure.kind == Failure::none && floating < 0) {
            run = run_sweeps(net, tol, max_sweeps, omega, &result);
            if (run.blown < 0 && run.wild.stopped < 0)
                result.residual = current ? residual_norm(net) : assembled_residual_norm(net);
        }
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (floating >= 0) raise_floating(net, floating, floating_size);
    if (run.wild.stopped >= 0) raise_changed(net, run.wild);
    if (run.blown >= 0)
        throw_typed(PyExc_FloatingPointError,
                    cell_name(net, run.blown) + " turned non-finite (NaN or infinite) in sweep " +
                        std::to_string(result.sweeps) + "; x is left as it was before solve()");
    return result;
}

std::string solve_result_repr(const SolveResult &r) {
    return "SolveResult(sweeps=" + std::to_string(r.sweeps) + ", change=" + float_text(r.change) +
           ", converged=" + (r.converged ? "True" : "False") + ", residual=" + float_text(r.residual) + ")";
}

}  // namespace

void bind_steps(py::module_ &m, py::class_<Network> &network) {
    // Before solve(), whose signature names it.
    py::class_<SolveResult>(m, "SolveResult", R"doc(
What Network.solve() did.

sweeps:    the number of sweeps run
change:    the largest change of the last sweep (not the error of the solution)
converged: True when change <= tol was reached within max_sweeps)doc")
        .def_readonly("sweeps", &SolveResult::sweeps, "Number of sweeps run.")
        .def_readonly("change", &SolveResult::change, "Largest change of the last sweep.")
        .def_readonly("converged", &SolveResult::converged, "Whether change <= tol was reached.")
        .def_readonly("residual", &SolveResult::residual,
                      "2-norm of rhs - S x at the final x, in flow units (see Network.residual()).")
        .def("__repr__", &solve_result_repr);

    network
        .def("assemble", &assemble, py::arg("dt"), py::arg("flow") = 0.0, py::arg("H0") = py::none(),
             R"doc(
Assembles every row for one implicit step of length dt.

flow is a scalar or one source term per cell (positive into the cell), or a
mapping of names (non-empty str) to such scalars or arrays, {"wells": q_w,
"recharge": q_r}: the rows then read their sum, added in the mapping's order (one
entry gives the bits of its value given alone), and budget() reports each term on
its own; the network keeps copies of them. H0, the values at the start of the step,
defaults to x. Reads K and C and never changes them; writes A and b with exactly the
arithmetic of QVT_solverC.arrangeMatrix.
Fixed cells get a row x_i = x_i (A zero, b = x).

Raises ValueError for a dt that is negative or not finite, IndexError naming the
cell and slot of a neighbour that is neither -1 nor a cell, ValueError naming the
first cell that is not fixed and has a negative or non-finite C, and
ZeroDivisionError naming the first cell with a zero dt or a zero diagonal (sum of K
plus C/dt); in every case nothing is changed. A term of a mapping is refused as flow
is, naming it: ValueError "flow['wells'] must be a float64 array of shape (n,), ...".)doc")
        .def("sweep", &sweep, R"doc(
Runs one Gauss-Seidel sweep in ascending cell order and returns the largest change.

Bit-identical to QVT_solverC.GaussSeidel() on the same system. Fixed cells are
skipped. The change is not the error: a slowly converging system can be far from
its solution while its sweeps change little.)doc")
        .def("solve", &solve, py::arg("tol"), py::arg("max_sweeps") = 10000, py::arg("omega") = 1.0,
             R"doc(
Sweeps until the largest change is <= tol, at most max_sweeps times, without the GIL.

omega = 1.0 is Gauss-Seidel, bit-identical to as many sweep() calls; another omega
in (0, 2) is successive over-relaxation (ValueError outside it). If a cell whose
value was finite becomes NaN or infinite, raises FloatingPointError naming the cell
and the sweep, and leaves x as it was on entry; cells already non-finite on entry
(inactive cells, say) do not trigger this. Raises ValueError, before sweeping, when a
connected part of the free cells has no fixed neighbour and no storage (its steady
state is not unique). Returns a SolveResult.)doc");
}

}  // namespace qvt_core
