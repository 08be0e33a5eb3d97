// qvt._core: one network per object, whole numpy arrays in and out, long work done
// without the GIL. The arithmetic is the shared kernels', so a network assembled and
// swept here agrees bit for bit with the element interface of QVT_solverC. This file
// holds what every method stands on: the network's memory and lock, its arrays and
// what is known of their contents, and the module that gathers the other files'
// methods.
#include "qvt_core/network.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvt_core/memory.h"
#include "solver/multigrid.h"

#include <pthread.h>
#include <unordered_set>

namespace qvt_core {

namespace {

constexpr std::size_t ALIGNMENT = 64;  // each array starts on its own cache line

std::size_t aligned(std::size_t bytes) { return (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

}  // namespace

Block::~Block() { qvt_core::memory::release(memory, bytes); }

namespace {

// Every live network, so that a child process can tell which ones a thread of its
// parent held at the fork (that thread does not exist in the child). The prepare
// handler takes the registry's lock, so no network is half registered at the fork.
struct Registry {
    std::mutex mutex;
    std::unordered_set<Network *> networks;
};

Registry &registry() {
    // Never destroyed: networks may outlive static destruction at exit.
    static Registry *r = new Registry;
    return *r;
}

void before_fork() { registry().mutex.lock(); }
void after_fork_parent() { registry().mutex.unlock(); }
void after_fork_child() {
    Registry &r = registry();
    // Only the forking thread exists now: a lock still held was held by another.
    for (Network *net : r.networks) {
        if (net->mutex.try_lock()) net->mutex.unlock();
        else net->forked_while_held = true;
    }
    r.mutex.unlock();
}

void register_network(Network *net) {
    static const bool handlers = [] {
        (void)registry();
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        return true;
    }();
    (void)handlers;
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().networks.insert(net);
}

}  // namespace

Network::~Network() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().networks.erase(this);
}

Lock::Lock(Network &net) : net_(net) {
    if (net.forked_while_held)
        throw std::runtime_error(
            "this qvt.Network was in use by another thread when the process forked, and its state may be "
            "half changed: make or load it again in this process");
    net.mutex.lock();
}

namespace {

// The bytes of a network's block: x, b, C, diagonal per cell, K and A per slot, the
// indices, fixed, and the slack for aligning the start. Zero when that does not fit a
// size_t or exceeds what one allocation may be (numpy and malloc both stop at
// PTRDIFF_MAX), with every product and sum checked before it is formed.
std::size_t block_bytes(std::size_t cells, std::size_t links) {
    const std::size_t most = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (cells > most / 16 || (links != 0 && cells > most / links)) return 0;
    const std::size_t slots = cells * links;
    if (slots > most / 16) return 0;  // 8-byte slots, aligned, twice, with room to spare
    const std::size_t parts[] = {aligned(cells * 8), aligned(cells * 8), aligned(cells * 8), aligned(cells * 8),
                                 aligned(slots * 8), aligned(slots * 8), aligned(slots * 4), aligned(cells),
                                 ALIGNMENT};
    std::size_t total = 0;
    for (std::size_t part : parts) {
        if (part > most - total) return 0;
        total += part;
    }
    return total;
}

std::string gib(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return text;
}

// The bytes of the block of a network of sizes already checked, or the ValueError
// of a block larger than one allocation may be.
std::size_t addressable_bytes(int64_t cells, int64_t links) {
    const std::size_t total = block_bytes(static_cast<std::size_t>(cells), static_cast<std::size_t>(links));
    if (total == 0)
        throw py::value_error("a network of " + std::to_string(cells) + " cells with " + std::to_string(links) +
                              " links does not fit in memory addressable here: one allocation holds at most " +
                              std::to_string(std::numeric_limits<std::ptrdiff_t>::max()) + " bytes");
    return total;
}

[[noreturn]] void refuse_memory(int64_t cells, int64_t links, std::size_t total) {
    throw_typed(PyExc_MemoryError, "a network of " + std::to_string(cells) + " cells with " + std::to_string(links) +
                                       " links needs " + std::to_string(total) + " bytes (" + gib(total) +
                                       "), which could not be allocated");
}

}  // namespace

// The n_global of a network of these sizes (a negative one: the network ends at its
// own last cell), or the ValueError that refuses them. Every bound is checked by
// comparisons that cannot overflow: first + cells is never formed before both are
// known to lie within the int32 range.
int64_t checked_sizes(int64_t cells, int64_t links, int64_t first, int64_t global) {
    if (cells < 0) throw py::value_error("n_cells must not be negative, got " + std::to_string(cells));
    if (links < 0) throw py::value_error("n_links must not be negative, got " + std::to_string(links));
    if (first < 0) throw py::value_error("first_cell must not be negative, got " + std::to_string(first));
    const std::string most_cells = "a network holds at most " + std::to_string(MOST_CELLS) + " cells (indices are int32)";
    if (cells > MOST_CELLS) throw py::value_error(most_cells + ", got n_cells=" + std::to_string(cells));
    if (global > MOST_CELLS) throw py::value_error(most_cells + ", got n_global=" + std::to_string(global));
    if (global < 0) {
        if (first > MOST_CELLS - cells)
            // Both are non-negative and below 2^63: their unsigned sum cannot wrap.
            throw py::value_error(most_cells + ", got first_cell + n_cells=" +
                                  std::to_string(static_cast<uint64_t>(first) + static_cast<uint64_t>(cells)) +
                                  ": first_cell may be at most " + std::to_string(MOST_CELLS) + " - n_cells = " +
                                  std::to_string(MOST_CELLS - cells));
        global = first + cells;
    } else if (first > global || cells > global - first) {
        const std::string within = "cells first_cell .. first_cell + n_cells - 1 must lie within n_global";
        if (cells > global)
            throw py::value_error(within + ": n_cells may be at most n_global = " + std::to_string(global) + ", got " +
                                  std::to_string(cells));
        throw py::value_error(within + ": first_cell may be at most n_global - n_cells = " +
                              std::to_string(global - cells) + ", got " + std::to_string(first));
    }
    if (links > MOST_LINKS)
        throw py::value_error("n_links must be at most " + std::to_string(MOST_LINKS) + ", got " + std::to_string(links));
    return global;
}

void require_room(int64_t cells, int64_t links) {
    checked_sizes(cells, links, 0, -1);
    const std::size_t total = addressable_bytes(cells, links);
    if (!memory::available(total)) refuse_memory(cells, links, total);
}

Network::Network(int64_t cells, int64_t links, int64_t first, int64_t global) {
    global = checked_sizes(cells, links, first, global);
    n_cells = static_cast<int32_t>(cells);
    n_links = static_cast<int32_t>(links);
    first_cell = first;
    n_global = static_cast<int32_t>(global);

    const std::size_t n = static_cast<std::size_t>(cells);
    const std::size_t slots = n * static_cast<std::size_t>(links);
    const std::size_t cell_bytes = aligned(n * sizeof(double));
    const std::size_t slot_bytes = aligned(slots * sizeof(double));
    const std::size_t index_bytes = aligned(slots * sizeof(int32_t));
    const std::size_t total = addressable_bytes(cells, links);
    void *raw = memory::zeroed(total);
    if (raw == nullptr) refuse_memory(cells, links, total);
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
    register_network(this);
}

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

namespace {

py::dtype dtype_of(char kind) {
    return kind == 'f' ? py::dtype::of<double>() : kind == 'i' ? py::dtype::of<int32_t>() : py::dtype::of<bool>();
}

bool is_watched(Field f) { return f == Field::K || f == Field::C || f == Field::fixed || f == Field::indices; }

Tracked tracked(Field f) {
    switch (f) {
    case Field::K: return Tracked::K;
    case Field::C: return Tracked::C;
    case Field::fixed: return Tracked::fixed;
    default: return Tracked::indices;
    }
}

// The base of every live view of a watched array: it holds the network, and tells it
// when the last such view has gone. Whatever the views wrote is unknown then, so the
// epoch moves on before `exposed` is cleared (see Watched).
py::object watched_base(py::object self, Network &net, Tracked t) {
    Watched &w = net.watch(t);
    if (w.base != nullptr) return py::reinterpret_borrow<py::object>(w.base);
    py::capsule base(&w, [](PyObject *capsule) {
        auto *watched = static_cast<Watched *>(PyCapsule_GetPointer(capsule, nullptr));
        watched->base = nullptr;
        watched->epoch.fetch_add(1);
        watched->exposed.store(false);
        Py_XDECREF(static_cast<PyObject *>(PyCapsule_GetContext(capsule)));
    });
    PyCapsule_SetContext(base.ptr(), self.inc_ref().ptr());
    w.base = base.ptr();
    return std::move(base);
}

py::array view(py::object self, Field f) {
    Network &net = self.cast<Network &>();
    py::object base = self;
    if (f == Field::indices) {
        py::gil_scoped_release nogil;
        Lock lock(net);
        net.mark_rows();
    }
    if (is_watched(f)) {
        Watched &w = net.watch(tracked(f));
        base = watched_base(self, net, tracked(f));
        w.exposed.store(true);
        w.epoch.fetch_add(1);
    }
    const FieldInfo fi = info(f);
    const py::ssize_t size = static_cast<py::ssize_t>(item_size(fi.kind));
    std::vector<py::ssize_t> shape{net.n_cells}, strides{size};
    if (fi.per_slot) {
        shape.push_back(net.n_links);
        strides = {size * net.n_links, size};
    }
    // The view's base is the network object (or holds it): the memory outlives `del net`.
    return py::array(dtype_of(fi.kind), shape, strides, data_of(net, f), base);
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
    Lock lock(net);
    // The source may be this very array (net.x = net.x): memmove, not memcpy.
    std::memmove(data_of(net, f), src, bytes);
    if (f == Field::indices) net.rows_marked = true;
    if (is_watched(f)) net.watch(tracked(f)).epoch.fetch_add(1);
}

}  // namespace

[[noreturn]] void throw_typed(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::string float_text(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

int64_t integer_argument(py::handle value, const char *name, int64_t most) {
    PyObject *v = value.ptr();
    if (PyFloat_Check(v) || !PyIndex_Check(v))
        throw_typed(PyExc_TypeError, std::string(name) + " must be an integer, got " + type_name(value));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v));
    if (!index) {
        PyErr_Clear();
        throw_typed(PyExc_TypeError, std::string(name) + " must be an integer, got " + type_name(value));
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0)
        throw_typed(PyExc_ValueError, std::string(name) + " must " +
                                          (overflow > 0 ? "be at most " + std::to_string(most) : std::string("not be negative")) +
                                          ", got " + py::repr(index).cast<std::string>());
    return static_cast<int64_t>(n);
}

double real_argument(py::handle value, const char *name) {
    PyObject *v = value.ptr();
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
    const std::string wanted = std::string(name) + " must be a real number, got " + type_name(value);
    if (PyIndex_Check(v)) {
        // An integer must convert exactly, as an integer array must.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v));
        if (!index) {
            PyErr_Clear();
            throw_typed(PyExc_TypeError, wanted);
        }
        const double d = PyLong_AsDouble(index.ptr());
        if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
        else if (py::int_(py::float_(d)).equal(index)) return d;
        throw_typed(PyExc_ValueError, std::string(name) + " = " + py::repr(index).cast<std::string>() +
                                          " does not convert to float64 without loss");
    }
    if (!PyComplex_Check(v) && py::isinstance(value, py::module_::import("numbers").attr("Real"))) {
        const double d = PyFloat_AsDouble(v);
        if (!(d == -1.0 && PyErr_Occurred())) return d;
        PyErr_Clear();
    }
    throw_typed(PyExc_TypeError, wanted);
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
    const Watched &w = net.watch(Tracked::indices);
    // Read in the order Watched asks for: a view that goes during the scan below moves
    // the epoch past the one recorded, and the next check is a whole one again.
    const bool exposed = w.exposed.load();
    const uint64_t epoch = w.epoch.load();
    if (!exposed && epoch == net.neighbours_epoch) return f;
    int32_t cell;
    std::ptrdiff_t slot;
    if (!kernels::neighbours_valid(net.indices, net.n_cells, net.n_links, net.n_global,
                                   kernels::END_OF_ROW, &cell, &slot)) {
        f.kind = Failure::index;
        f.cell = cell;
        f.slot = slot;
        f.value = net.indices[static_cast<std::size_t>(cell) * net.n_links + slot];
    } else {
        net.neighbours_epoch = epoch;
    }
    return f;
}

uint64_t print_of(Network &net, Tracked t) {
    Watched &w = net.watch(t);
    const bool exposed = w.exposed.load();
    const uint64_t epoch = w.epoch.load();
    if (!exposed && epoch == w.print_epoch) return w.print;
    const void *data;
    std::size_t bytes;
    switch (t) {
    case Tracked::K: data = net.K, bytes = net.slots() * sizeof(double); break;
    case Tracked::C: data = net.C, bytes = net.cells() * sizeof(double); break;
    case Tracked::fixed: data = net.fixed, bytes = net.cells(); break;
    default: data = net.indices, bytes = net.slots() * sizeof(int32_t); break;
    }
    w.print = multigrid::fingerprint(data, bytes, static_cast<uint64_t>(t) + 1);
    w.print_epoch = exposed ? UINT64_MAX : epoch;
    return w.print;
}

void record_assembled(Network &net) {
    for (int t = 0; t < static_cast<int>(Tracked::count); ++t)
        net.watched[t].assembled = print_of(net, static_cast<Tracked>(t));
}

namespace {

const char *const TRACKED_NAMES[] = {"K", "C", "fixed", "indices"};

}  // namespace

const char *stale_array(Network &net) {
    for (int t = 0; t < static_cast<int>(Tracked::count); ++t)
        if (print_of(net, static_cast<Tracked>(t)) != net.watched[t].assembled) return TRACKED_NAMES[t];
    return nullptr;
}

void raise_stale(const char *name) {
    throw_typed(PyExc_RuntimeError, std::string(name) + " changed since the last assemble(): call assemble() again");
}

void refuse_block(const Network &net, const char *what) {
    if (net.is_block())
        throw py::value_error(std::string(what) +
                              " needs the whole network; a block network is solved across ranks "
                              "(qvt.petsc.solve_step)");
}

void require_assembled(const Network &net) {
    if (!net.assembled.load()) throw_typed(PyExc_RuntimeError, "assemble() first");
}

namespace {

// The guarded methods, each refusing an instance already made and handing every other
// call to pybind11's method of its name, kept for the module's life.
PyObject *pybind11_method[2] = {nullptr, nullptr};

const char *const REFUSAL[2] = {
    "this qvt.Network is already made, and __init__ cannot make it again: make another with "
    "qvt.Network(n_cells, n_links)",
    "this qvt.Network is already made, and __setstate__ cannot load a state into it: make another "
    "with pickle.loads or copy.deepcopy",
};

template <Remade which>
PyObject *made_once(PyObject *self, PyObject *args, PyObject *kwargs) {
    const int w = static_cast<int>(which);
    // The method's descriptor has checked that self is a qvt.Network.
    if (reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder().holder_constructed()) {
        PyErr_SetString(PyExc_RuntimeError, REFUSAL[w]);
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject *with_self = PyTuple_New(n + 1);
    if (with_self == nullptr) return nullptr;
    Py_INCREF(self);
    PyTuple_SET_ITEM(with_self, 0, self);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *a = PyTuple_GET_ITEM(args, k);
        Py_INCREF(a);
        PyTuple_SET_ITEM(with_self, k + 1, a);
    }
    PyObject *result = PyObject_Call(pybind11_method[w], with_self, kwargs);
    Py_DECREF(with_self);
    return result;
}

// Descriptors keep a pointer to their method's definition: these live as long as the
// module. Each doc is set by the file that defines the method.
PyMethodDef made_once_methods[2] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&made_once<Remade::init>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&made_once<Remade::setstate>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
};

}  // namespace

void make_once(py::class_<Network> &network, Remade which, const char *doc) {
    PyMethodDef &def = made_once_methods[static_cast<int>(which)];
    def.ml_doc = doc;
    pybind11_method[static_cast<int>(which)] = py::object(network.attr(def.ml_name)).release().ptr();
    py::object method =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(network.ptr()), &def));
    if (!method) throw py::error_already_set();
    network.attr(def.ml_name) = method;
}

namespace {

// Arguments taken as Python objects, so that a wrong type gets one line naming the
// argument; None for n_global: the network is whole, or ends at its own last cell.
std::unique_ptr<Network> make_network(py::object cells, py::object links, py::object first, py::object global) {
    const int64_t c = integer_argument(cells, "n_cells", MOST_CELLS);
    const int64_t l = integer_argument(links, "n_links", MOST_LINKS);
    const int64_t f = integer_argument(first, "first_cell", MOST_CELLS);
    const int64_t n = global.is_none() ? -1 : integer_argument(global, "n_global", MOST_CELLS);
    if (!global.is_none() && n < 0) throw py::value_error("n_global must not be negative, got " + std::to_string(n));
    return std::make_unique<Network>(c, l, f, n);
}

std::string network_repr(const Network &net) {
    std::string block;
    if (net.is_block())
        block = ", first_cell=" + std::to_string(net.first_cell) + ", n_global=" + std::to_string(net.n_global);
    return "qvt.Network(n_cells=" + std::to_string(net.n_cells) + ", n_links=" + std::to_string(net.n_links) + block + ")";
}

// Written by assemble() only: the view is read-only, and a caller who wants other
// values makes a copy.
py::array diagonal_view(py::object self) {
    Network &net = self.cast<Network &>();
    py::array a(py::dtype::of<double>(), {static_cast<py::ssize_t>(net.n_cells)},
                {static_cast<py::ssize_t>(sizeof(double))}, net.diagonal, self);
    a.attr("flags").attr("writeable") = false;
    return a;
}

void bind_arrays(py::class_<Network> &network) {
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
        "diagonal", &diagonal_view,
        "Each row's diagonal from the last assemble(), (n_cells,) float64, read-only: the sum of "
        "its K plus C/dt, 1.0 at fixed cells. diag(diagonal) @ (I + A) is the system in flow units.");
}

}  // namespace

void bind_network(py::module_ &, py::class_<Network> &network) {
    network
        .def(py::init(&make_network), py::arg("n_cells"), py::arg("n_links"), py::arg("first_cell") = 0,
             py::arg("n_global") = py::none(), "Called by the class's __init__, which holds its doc.")
        .def_property_readonly("n_cells", [](const Network &n) { return n.n_cells; }, "Number of cells (rows).")
        .def_property_readonly("n_links", [](const Network &n) { return n.n_links; }, "Link slots per cell.")
        .def_property_readonly("first_cell", [](const Network &n) { return n.first_cell; },
                               "Global number of this network's first cell (0 unless a block).")
        .def_property_readonly("n_global", [](const Network &n) { return n.n_global; },
                               "Cells of the whole network that indices refer to.")
        .def("__repr__", &network_repr);
    make_once(network, Remade::init, R"doc(__init__($self, /, n_cells, n_links, first_cell=0, n_global=None)
--

Makes a network of n_cells cells with n_links link slots each.

The sizes are integers: n_links at most 32767, and the cells first_cell ..
first_cell + n_cells - 1 within n_global, which is at most 2147483647 (indices are
int32); ValueError otherwise, giving the bound ("first_cell may be at most
n_global - n_cells = 5, got 9"), TypeError for an argument that is not an integer.
MemoryError, giving the bytes asked for, when the memory cannot be had.
RuntimeError on a network already made: make another.)doc");
    bind_arrays(network);
}

namespace {

// The classes are made while the module calls itself "qvt", the package that exports
// them: pybind11 names a type after its module's __name__, and that name is what
// repr, pickle and every error message (AttributeError included) show.
struct PublicName {
    py::module_ &m;
    py::object own;
    explicit PublicName(py::module_ &module) : m(module), own(module.attr("__name__")) { m.attr("__name__") = "qvt"; }
    ~PublicName() { PyObject_SetAttrString(m.ptr(), "__name__", own.ptr()); }
};

}  // namespace

}  // namespace qvt_core

using namespace qvt_core;

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled part of qvt: see help(qvt).";
    const PublicName public_name(m);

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

    bind_network(m, network);
    bind_steps(m, network);
    bind_exports(m, network);
    bind_pickling(m, network);
    bind_multigrid(m, network);
    bind_budget(m, network);
    bind_mesh(m);
}
