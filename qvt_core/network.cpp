// qvt._core: one network per object, whole numpy arrays in and out, long work done
// without the GIL. The arithmetic is the shared kernels', so a network assembled and
// swept here agrees bit for bit with the element interface of QVT_solverC.
#include "qvt_core/network.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qvt_core {

namespace {

constexpr std::size_t ALIGNMENT = 64;  // each array starts on its own cache line

std::size_t aligned(std::size_t bytes) { return (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

// Large networks live in their own mapping with transparent huge pages where the
// system offers them on request, as numpy does for its large arrays: the first
// touch of a page then costs one fault per 2 MiB instead of one per 4 KiB. The
// kernel hands such a mapping out zeroed.
#if defined(__linux__)
constexpr std::size_t MAPPED = std::size_t(4) << 20;

void *allocate_zeroed(std::size_t bytes) {
    if (bytes < MAPPED) return std::calloc(bytes, 1);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
    return p;
}

void release(void *p, std::size_t bytes) {
    if (bytes < MAPPED) std::free(p);
    else if (p != nullptr) munmap(p, bytes);
}
#else
void *allocate_zeroed(std::size_t bytes) { return std::calloc(bytes, 1); }
void release(void *p, std::size_t) { std::free(p); }
#endif

}  // namespace

Block::~Block() { release(memory, bytes); }

Network::Network(int64_t cells, int64_t links, int64_t first, int64_t global) {
    if (cells < 0) throw py::value_error("n_cells must not be negative, got " + std::to_string(cells));
    if (links < 0) throw py::value_error("n_links must not be negative, got " + std::to_string(links));
    if (global < 0) global = first + cells;
    if (first < 0) throw py::value_error("first_cell must not be negative, got " + std::to_string(first));
    if (first + cells > global)
        throw py::value_error("cells first_cell .. first_cell + n_cells - 1 must lie within n_global");
    if (global > std::numeric_limits<int32_t>::max())
        throw py::value_error("a network holds at most 2147483647 cells (indices are int32)");
    if (links > std::numeric_limits<int16_t>::max())
        throw py::value_error("n_links must be at most 32767, got " + std::to_string(links));
    n_cells = static_cast<int32_t>(cells);
    n_links = static_cast<int32_t>(links);
    first_cell = first;
    n_global = static_cast<int32_t>(global);

    const std::size_t n = static_cast<std::size_t>(cells);
    const std::size_t slots = n * static_cast<std::size_t>(links);
    const std::size_t cell_bytes = aligned(n * sizeof(double));
    const std::size_t slot_bytes = aligned(slots * sizeof(double));
    const std::size_t index_bytes = aligned(slots * sizeof(int32_t));
    const std::size_t total = 4 * cell_bytes + 2 * slot_bytes + index_bytes + aligned(n) + ALIGNMENT;
    void *raw = allocate_zeroed(total);
    if (raw == nullptr) throw std::bad_alloc();
    block.memory = raw;
    block.bytes = total;
    char *p = reinterpret_cast<char *>(
        (reinterpret_cast<uintptr_t>(raw) + ALIGNMENT - 1) & ~static_cast<uintptr_t>(ALIGNMENT - 1));
    x = reinterpret_cast<double *>(p), p += cell_bytes;
    b = reinterpret_cast<double *>(p), p += cell_bytes;
    C = reinterpret_cast<double *>(p), p += cell_bytes;
    diagonal = reinterpret_cast<double *>(p), p += cell_bytes;
    K = reinterpret_cast<double *>(p), p += slot_bytes;
    A = reinterpret_cast<double *>(p), p += slot_bytes;
    indices = reinterpret_cast<int32_t *>(p), p += index_bytes;
    fixed = reinterpret_cast<uint8_t *>(p);
}

namespace {

// The arrays a network exposes, by name, for views, assignment and pickling.
enum class Field { x, b, C, K, A, indices, fixed };

struct FieldInfo {
    const char *name;
    bool per_slot;
    char kind;  // 'f' float64, 'i' int32, 'b' bool
};

FieldInfo info(Field f) {
    switch (f) {
    case Field::x: return {"x", false, 'f'};
    case Field::b: return {"b", false, 'f'};
    case Field::C: return {"C", false, 'f'};
    case Field::K: return {"K", true, 'f'};
    case Field::A: return {"A", true, 'f'};
    case Field::indices: return {"indices", true, 'i'};
    case Field::fixed: return {"fixed", false, 'b'};
    }
    return {"", false, 'f'};
}

void *data_of(Network &net, Field f) {
    switch (f) {
    case Field::x: return net.x;
    case Field::b: return net.b;
    case Field::C: return net.C;
    case Field::K: return net.K;
    case Field::A: return net.A;
    case Field::indices: return net.indices;
    case Field::fixed: return net.fixed;
    }
    return nullptr;
}

std::size_t item_size(char kind) { return kind == 'f' ? 8 : kind == 'i' ? 4 : 1; }

std::size_t bytes_of(const Network &net, Field f) {
    const FieldInfo fi = info(f);
    return (fi.per_slot ? net.slots() : net.cells()) * item_size(fi.kind);
}

py::dtype dtype_of(char kind) {
    return kind == 'f' ? py::dtype::of<double>() : kind == 'i' ? py::dtype::of<int32_t>() : py::dtype::of<bool>();
}

py::array view(py::object self, Field f) {
    Network &net = self.cast<Network &>();
    if (f == Field::indices) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(net.mutex);
        net.mark_rows();
    }
    const FieldInfo fi = info(f);
    const py::ssize_t size = static_cast<py::ssize_t>(item_size(fi.kind));
    std::vector<py::ssize_t> shape{net.n_cells}, strides{size};
    if (fi.per_slot) {
        shape.push_back(net.n_links);
        strides = {size * net.n_links, size};
    }
    // The view's base is the network object: the memory outlives `del net`.
    return py::array(dtype_of(fi.kind), shape, strides, data_of(net, f), self);
}

// The checks on an assigned array (shape, lossless conversion) live in Python, where
// numpy's rules are easiest to state; the copy itself happens here, under the lock.
void assign(py::object self, Field f, py::object value) {
    Network &net = self.cast<Network &>();
    const FieldInfo fi = info(f);
    py::tuple shape = fi.per_slot ? py::tuple(py::make_tuple(net.n_cells, net.n_links))
                                  : py::tuple(py::make_tuple(net.n_cells));
    py::array checked = py::module_::import("qvt._arrays")
                            .attr("checked")(fi.name, value, py::str(std::string(1, fi.kind)), shape);
    const void *src = checked.data();
    const std::size_t bytes = bytes_of(net, f);
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(net.mutex);
    // The source may be this very array (net.x = net.x): memmove, not memcpy.
    std::memmove(data_of(net, f), src, bytes);
    if (f == Field::indices) net.rows_marked = true;
}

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
    void record(StepInput &into, std::size_t n) const {
        into.scalar = scalar;
        if (stride) into.values.assign(data(), data() + n);
        else into.values.clear();
    }
};

PerCell per_cell(Network &net, py::handle value, const char *name) {
    PerCell in;
    py::object checked = py::module_::import("qvt._arrays")
                             .attr("per_cell")(name, value, net.n_cells);
    if (py::isinstance<py::float_>(checked)) {
        in.scalar = checked.cast<double>();
    } else {
        in.keep = checked.cast<py::array>();
        in.stride = 1;
    }
    return in;
}

}  // namespace

[[noreturn]] void throw_typed(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string cell_name(const Network &net, int64_t i) {
    std::string s = "cell " + std::to_string(i);
    if (net.is_block()) s += " (global cell " + std::to_string(i + net.first_cell) + ")";
    return s;
}

[[noreturn]] void raise_index(const Network &net, const Failure &f) {
    throw_typed(PyExc_IndexError,
                "indices[" + std::to_string(f.cell) + ", " + std::to_string(f.slot) + "] = " +
                    std::to_string(f.value) + " of " + cell_name(net, f.cell) +
                    " is neither -1 nor a cell 0 .. " + std::to_string(net.n_global - 1));
}

Failure check_neighbours(Network &net) {
    net.mark_rows();
    Failure f;
    int32_t cell;
    std::ptrdiff_t slot;
    if (!kernels::neighbours_valid(net.indices, net.n_cells, net.n_links, net.n_global,
                                   kernels::END_OF_ROW, &cell, &slot)) {
        f.kind = Failure::index;
        f.cell = cell;
        f.slot = slot;
        f.value = net.indices[static_cast<std::size_t>(cell) * net.n_links + slot];
    }
    return f;
}

void assemble(py::object self, double dt, py::object flow_value, py::object H0_value) {
    Network &net = self.cast<Network &>();
    const PerCell flow = per_cell(net, flow_value, "flow");
    PerCell H0;
    if (H0_value.is_none()) H0.given = false;
    else H0 = per_cell(net, H0_value, "H0");
    Failure failure;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(net.mutex);
        const std::ptrdiff_t L = net.n_links;
        failure = check_neighbours(net);
        // Nothing is stored until every row is known to assemble: a refused call
        // leaves A and b as they were.
        const bool surely = failure.kind == Failure::none &&
                            kernels::diagonals_surely_nonzero(net.K, net.C, net.n_cells, L, dt);
        for (int32_t i = 0; !surely && failure.kind == Failure::none && i < net.n_cells; ++i) {
            if (net.fixed[i]) continue;
            const std::size_t k = static_cast<std::size_t>(i) * L;
            if (dt == 0.0) {
                failure.kind = Failure::zero_step;
                failure.cell = i;
            } else if (kernels::row_diagonal(net.K + k, kernels::used_slots(net.indices + k, L, kernels::END_OF_ROW),
                                             net.C[i], dt) == 0.0) {
                failure.kind = Failure::zero_diagonal;
                failure.cell = i;
            }
        }
        if (failure.kind == Failure::none) {
            // The step's inputs are kept for its budget; H0 defaults to x before the
            // step, which the solve is about to overwrite.
            net.step.dt = dt;
            flow.record(net.step.flow, net.cells());
            if (H0.given) H0.record(net.step.H0, net.cells());
            else net.step.H0.values.assign(net.x, net.x + net.cells());
            kernels::Rows rows = {net.indices, net.K, net.A, net.C,
                                  H0.given ? H0.data() : net.x, H0.given ? static_cast<std::ptrdiff_t>(H0.stride) : 1,
                                  flow.data(), static_cast<std::ptrdiff_t>(flow.stride),
                                  net.b, net.fixed, net.x, L, kernels::END_OF_ROW};
            rows.diagonal = net.diagonal;
            kernels::assemble_rows(rows, 0, net.n_cells, dt);
            net.assembled = true;
        }
    }
    switch (failure.kind) {
    case Failure::none: return;
    case Failure::index: raise_index(net, failure);
    case Failure::zero_step:
        throw_typed(PyExc_ZeroDivisionError,
                    "dt is zero: " + cell_name(net, failure.cell) + " would divide by it");
    case Failure::zero_diagonal:
        throw_typed(PyExc_ZeroDivisionError,
                    "zero diagonal in " + cell_name(net, failure.cell) +
                        ": the sum of its K plus C/dt is 0.0");
    }
}

void refuse_block(const Network &net, const char *what) {
    if (net.is_block())
        throw py::value_error(std::string(what) +
                              " needs the whole network; a block network is solved across ranks "
                              "(qvt.petsc.solve_step)");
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
        std::lock_guard<std::mutex> lock(net.mutex);
        failure = check_neighbours(net);
        if (failure.kind == Failure::none) {
            const kernels::System s = net.system();
            r = net.any_fixed() ? kernels::sweep<false, false, true>(s, 1.0)
                                : kernels::sweep<false, false, false>(s, 1.0);
        }
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (r.stopped >= 0) raise_changed(net, r);
    return r.norm;
}

struct SolveResult {
    int64_t sweeps;
    double change;
    bool converged;
    double residual;
};

template <bool Relaxed, bool HasFixed>
kernels::SweepResult solve_sweep(const kernels::System &s, double omega) {
    return kernels::sweep<Relaxed, true, HasFixed>(s, omega);
}

SolveResult solve(Network &net, double tol, int64_t max_sweeps, double omega) {
    refuse_block(net, "solve");
    require_assembled(net);
    if (!(tol >= 0.0)) throw py::value_error("tol must be a number >= 0, got " + py::repr(py::float_(tol)).cast<std::string>());
    if (max_sweeps < 1) throw py::value_error("max_sweeps must be at least 1, got " + std::to_string(max_sweeps));
    if (!(omega > 0.0 && omega < 2.0))
        throw py::value_error("omega must lie in (0, 2), got " + py::repr(py::float_(omega)).cast<std::string>());
    SolveResult result{0, 0.0, false, 0.0};
    Failure failure;
    int32_t blown = -1;
    kernels::SweepResult wild{0.0, -1, -1, -1};
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(net.mutex);
        failure = check_neighbours(net);
        if (failure.kind == Failure::none) {
            // A run that blows up hands x back as it was on entry.
            std::vector<double> entry(net.x, net.x + net.cells());
            const kernels::System s = net.system();
            const bool fixed = net.any_fixed();
            auto step = omega == 1.0 ? (fixed ? solve_sweep<false, true> : solve_sweep<false, false>)
                                     : (fixed ? solve_sweep<true, true> : solve_sweep<true, false>);
            while (result.sweeps < max_sweeps) {
                const kernels::SweepResult r = step(s, omega);
                ++result.sweeps;
                result.change = r.norm;
                if (r.stopped >= 0) {
                    if (r.bad_slot >= 0) wild = r;
                    else blown = r.stopped;
                    std::memcpy(net.x, entry.data(), entry.size() * sizeof(double));
                    break;
                }
                if (r.norm <= tol) {
                    result.converged = true;
                    break;
                }
            }
            if (blown < 0 && wild.stopped < 0) result.residual = residual_norm(net);
        }
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (wild.stopped >= 0) raise_changed(net, wild);
    if (blown >= 0)
        throw_typed(PyExc_FloatingPointError,
                    cell_name(net, blown) + " turned non-finite (NaN or infinite) in sweep " +
                        std::to_string(result.sweeps) + "; x is left as it was before solve()");
    return result;
}

// Layout 2 adds what an assembly leaves beyond A and b (the diagonal, whether the
// network was assembled, the step's inputs); layout 1 still loads, as never assembled.
constexpr int STATE_LAYOUT = 2;
const Field STATE_FIELDS[] = {Field::x, Field::b, Field::C, Field::K, Field::A, Field::indices, Field::fixed};

py::bytes bytes_of_values(const std::vector<double> &v) {
    return py::bytes(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(double));
}

py::tuple get_state(Network &net) {
    std::vector<std::string> copies;
    std::string diagonal;
    bool assembled;
    Step step;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(net.mutex);
        net.mark_rows();
        for (Field f : STATE_FIELDS)
            copies.emplace_back(static_cast<const char *>(data_of(net, f)), bytes_of(net, f));
        diagonal.assign(reinterpret_cast<const char *>(net.diagonal), net.cells() * sizeof(double));
        assembled = net.assembled;
        step = net.step;
    }
    py::list state;
    state.append(STATE_LAYOUT);
    state.append(net.n_cells);
    state.append(net.n_links);
    state.append(net.first_cell);
    state.append(net.n_global);
    for (const std::string &c : copies) state.append(py::bytes(c));
    state.append(py::bytes(diagonal));
    state.append(assembled);
    state.append(step.dt);
    state.append(step.flow.scalar);
    state.append(bytes_of_values(step.flow.values));
    state.append(step.H0.scalar);
    state.append(bytes_of_values(step.H0.values));
    return py::tuple(state);
}

void load_values(py::handle bytes_object, std::size_t n, std::vector<double> &into, const char *name) {
    const std::string bytes = bytes_object.cast<std::string>();
    if (bytes.size() != 0 && bytes.size() != n * sizeof(double))
        throw py::value_error(std::string("pickled ") + name + " has the wrong size");
    into.resize(bytes.size() / sizeof(double));
    if (!bytes.empty()) std::memcpy(into.data(), bytes.data(), bytes.size());
}

std::unique_ptr<Network> set_state(py::tuple state) {
    const int layout = state.size() > 0 ? state[0].cast<int>() : 0;
    if (!((layout == 1 && state.size() == 12) || (layout == 2 && state.size() == 19)))
        throw py::value_error("not a pickled qvt.Network of this version");
    auto net = std::make_unique<Network>(state[1].cast<int64_t>(), state[2].cast<int64_t>(),
                                         state[3].cast<int64_t>(), state[4].cast<int64_t>());
    for (int k = 0; k < 7; ++k) {
        const std::string bytes = state[5 + k].cast<std::string>();
        if (bytes.size() != bytes_of(*net, STATE_FIELDS[k]))
            throw py::value_error(std::string("pickled array ") + info(STATE_FIELDS[k]).name + " has the wrong size");
        std::memcpy(data_of(*net, STATE_FIELDS[k]), bytes.data(), bytes.size());
    }
    net->rows_marked = true;
    if (layout == 2) {
        const std::string diagonal = state[12].cast<std::string>();
        if (diagonal.size() != net->cells() * sizeof(double))
            throw py::value_error("pickled array diagonal has the wrong size");
        std::memcpy(net->diagonal, diagonal.data(), diagonal.size());
        net->assembled = state[13].cast<bool>();
        net->step.dt = state[14].cast<double>();
        net->step.flow.scalar = state[15].cast<double>();
        load_values(state[16], net->cells(), net->step.flow.values, "flow");
        net->step.H0.scalar = state[17].cast<double>();
        load_values(state[18], net->cells(), net->step.H0.values, "H0");
    }
    return net;
}

void require_assembled(const Network &net) {
    if (!net.assembled) throw_typed(PyExc_RuntimeError, "assemble() first");
}

}  // namespace qvt_core

using namespace qvt_core;

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled part of qvt: see help(qvt).";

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
        .def("__repr__", [](const SolveResult &r) {
            return "SolveResult(sweeps=" + std::to_string(r.sweeps) +
                   ", change=" + py::repr(py::float_(r.change)).cast<std::string>() +
                   ", converged=" + (r.converged ? "True" : "False") +
                   ", residual=" + py::repr(py::float_(r.residual)).cast<std::string>() + ")";
        });

    py::class_<Network> network(m, "Network", R"doc(
A network of cells joined by links, for implicit time steps solved by Gauss-Seidel.

Network(n_cells, n_links, first_cell=0, n_global=None)

Every array starts zeroed and every neighbour slot at -1, so that no row has links.
The arrays are numpy views of the network's own memory (no copies); assigning a
whole array (net.K = array) copies into it after checking shape and dtype:

  x, b, C   (n_cells,) float64: values, assembled right-hand sides, capacities
  K         (n_cells, n_links) float64: raw link coefficients, read by assemble()
  A         (n_cells, n_links) float64: assembled coefficients, written by assemble()
  indices   (n_cells, n_links) int32: neighbour of each slot; -1 ends a row
  fixed     (n_cells,) bool: cells that keep their x through assembly and sweeps

Each link is entered in both directions: cell i names n in one of its slots and n
names i in one of its. Row i of an assembled system reads
x_i = b_i - sum_k A[i, k] * x[indices[i, k]].

A block network (first_cell, n_global given) holds rows first_cell ..
first_cell + n_cells - 1 of a larger network; its indices are global. It assembles
like any network, and is solved across processes (qvt.petsc).

The methods of one network are serialised by a lock, and assemble(), sweep() and
solve() release the GIL, so separate networks work in parallel in threads. Writing
through a view while another thread works on the same network is the caller's race,
as with any shared numpy array.)doc");
    network
        .def(py::init([](int64_t cells, int64_t links, int64_t first, py::object global) {
                 // None: the network is whole, or ends at its own last cell.
                 const int64_t n = global.is_none() ? -1 : global.cast<int64_t>();
                 if (!global.is_none() && n < 0)
                     throw py::value_error("n_global must not be negative, got " + std::to_string(n));
                 return std::make_unique<Network>(cells, links, first, n);
             }),
             py::arg("n_cells"), py::arg("n_links"), py::arg("first_cell") = 0, py::arg("n_global") = py::none(),
             "Makes a network of n_cells cells with n_links link slots each.")
        .def_property_readonly("n_cells", [](const Network &n) { return n.n_cells; }, "Number of cells (rows).")
        .def_property_readonly("n_links", [](const Network &n) { return n.n_links; }, "Link slots per cell.")
        .def_property_readonly("first_cell", [](const Network &n) { return n.first_cell; },
                               "Global number of this network's first cell (0 unless a block).")
        .def_property_readonly("n_global", [](const Network &n) { return n.n_global; },
                               "Cells of the whole network that indices refer to.")
        .def("assemble", &assemble, py::arg("dt"), py::arg("flow") = 0.0, py::arg("H0") = py::none(),
             R"doc(
Assembles every row for one implicit step of length dt.

flow is a scalar or one source term per cell (positive into the cell); H0, the
values at the start of the step, defaults to x. Reads K and C and never changes
them; writes A and b with exactly the arithmetic of QVT_solverC.arrangeMatrix.
Fixed cells get a row x_i = x_i (A zero, b = x).

Raises IndexError naming the cell and slot of a neighbour that is neither -1 nor a
cell, and ZeroDivisionError naming the first cell with a zero dt or a zero diagonal
(sum of K plus C/dt); in either case nothing is changed.)doc")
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
(inactive cells, say) do not trigger this. Returns a SolveResult.)doc")
        .def(py::pickle([](Network &n) { return get_state(n); }, [](py::tuple t) { return set_state(t); }));

    struct FieldDoc {
        Field field;
        const char *doc;
    };
    const FieldDoc fields[] = {
        {Field::x, "Cell values, (n_cells,) float64: start values in, solution out."},
        {Field::b, "Assembled right-hand sides, (n_cells,) float64."},
        {Field::C, "Cell capacities, (n_cells,) float64."},
        {Field::K, "Raw link coefficients, (n_cells, n_links) float64; assemble() only reads them."},
        {Field::A, "Assembled link coefficients, (n_cells, n_links) float64, -K/diagonal."},
        {Field::indices, "Neighbour of each link slot, (n_cells, n_links) int32; -1 ends a row."},
        {Field::fixed, "Fixed-value cells, (n_cells,) bool: they keep their x."},
    };
    for (const FieldDoc &fd : fields) {
        const Field f = fd.field;
        network.def_property(
            info(f).name, [f](py::object self) { return view(self, f); },
            [f](py::object self, py::object value) { assign(self, f, value); }, fd.doc);
    }
    network.def_property_readonly(
        "diagonal",
        [](py::object self) {
            Network &net = self.cast<Network &>();
            py::array a(py::dtype::of<double>(), {static_cast<py::ssize_t>(net.n_cells)},
                        {static_cast<py::ssize_t>(sizeof(double))}, net.diagonal, self);
            // Written by assemble() only; a caller who wants other values makes a copy.
            a.attr("flags").attr("writeable") = false;
            return a;
        },
        "Each row's diagonal from the last assemble(), (n_cells,) float64, read-only: the sum of "
        "its K plus C/dt, 1.0 at fixed cells. diag(diagonal) @ (I + A) is the system in flow units.");

    bind_multigrid(m, network);
    bind_budget(m, network);
    bind_mesh(m);
}
