// qvt._core: one network per object, whole numpy arrays in and out, long work done
// without the GIL. The arithmetic is the shared kernels', so a network assembled and
// swept here agrees bit for bit with the element interface of QVT_solverC.
#include "qvt_core/network.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "solver/multigrid.h"
#include "solver/pages.h"
#include "solver/parts.h"

#include <pthread.h>
#include <unordered_set>

namespace qvt_core {

namespace {

constexpr std::size_t ALIGNMENT = 64;  // each array starts on its own cache line

std::size_t aligned(std::size_t bytes) { return (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

// Large networks live in a mapping of their own, through the pool of freed mappings
// (solver/pages.h) that the multigrid arrays use too: a network made after another
// was freed (an ensemble's, or one made and dropped in a loop) takes its pages, where
// a new mapping would fault in every page again. Small ones live on the heap.
constexpr std::size_t MAPPED_FROM = std::size_t(4) << 20;

bool mapped(std::size_t bytes) { return pages::MAPPED && bytes >= MAPPED_FROM; }

void *allocate_zeroed(std::size_t bytes) {
    if (!mapped(bytes)) return std::calloc(bytes, 1);
    bool fresh = false;
    void *p = pages::pool::take(bytes, &fresh);
    if (p != nullptr && !fresh) std::memset(p, 0, bytes);
    return p;
}

void release(void *p, std::size_t bytes) {
    if (mapped(bytes)) pages::pool::give(p, bytes);
    else std::free(p);
}

}  // namespace

Block::~Block() { release(memory, bytes); }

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

constexpr int64_t MOST_CELLS = std::numeric_limits<int32_t>::max();  // indices are int32
constexpr int64_t MOST_LINKS = std::numeric_limits<int16_t>::max();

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

}  // namespace

void require_room(int64_t cells, int64_t links) {
    checked_sizes(cells, links, 0, -1);
    const std::size_t total = addressable_bytes(cells, links);
    // A mapping asked for and given back at once is never touched: it costs no
    // zeroing and no page. Heap blocks are too small to be worth the question.
    if (!mapped(total)) return;
    void *p = pages::map(total);
    if (p != nullptr) {
        pages::unmap(p, total);
        return;
    }
    // What the pool keeps may stand in the way; the pool gives it back to make room,
    // as it would for the network itself.
    p = pages::pool::take(total);
    if (p == nullptr) refuse_memory(cells, links, total);
    pages::pool::give(p, total);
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
    void *raw = allocate_zeroed(total);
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

namespace {

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::string float_text(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

}  // namespace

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

namespace {

const char *const TRACKED_NAMES[] = {"K", "C", "fixed", "indices"};

void record_assembled(Network &net) {
    for (int t = 0; t < static_cast<int>(Tracked::count); ++t)
        net.watched[t].assembled = print_of(net, static_cast<Tracked>(t));
}

}  // namespace

const char *stale_array(Network &net) {
    for (int t = 0; t < static_cast<int>(Tracked::count); ++t)
        if (print_of(net, static_cast<Tracked>(t)) != net.watched[t].assembled) return TRACKED_NAMES[t];
    return nullptr;
}

void raise_stale(const char *name) {
    throw_typed(PyExc_RuntimeError, std::string(name) + " changed since the last assemble(): call assemble() again");
}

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

// A capacity the step can use: finite and not negative (-0.0 is zero). Quiet
// comparisons, so that a NaN raises no floating-point exception on the way.
bool usable_capacity(double c) { return std::isfinite(c) && !std::isless(c, 0.0); }

void assemble(Network &net, py::object dt_value, py::object flow_value, py::object H0_value) {
    const double dt = real_argument(dt_value, "dt");
    // A zero step stays the ZeroDivisionError it has always been, cell by cell below.
    if (!std::isfinite(dt) || std::isless(dt, 0.0))
        throw py::value_error("dt must be a finite number >= 0, got " + float_text(dt));
    const PerCell flow = per_cell(net, flow_value, "flow");
    PerCell H0;
    if (H0_value.is_none()) H0.given = false;
    else H0 = per_cell(net, H0_value, "H0");
    Failure failure;
    double capacity = 0.0;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        const std::ptrdiff_t L = net.n_links;
        failure = check_neighbours(net);
        // Nothing is stored until every row is known to assemble: a refused call
        // leaves A and b as they were. The quick pass also finds every capacity
        // finite and >= 0; only where it cannot say so are they read one by one.
        const bool surely = failure.kind == Failure::none &&
                            kernels::diagonals_surely_nonzero(net.K, net.C, net.n_cells, L, dt);
        for (int32_t i = 0; !surely && failure.kind == Failure::none && i < net.n_cells; ++i) {
            if (!net.fixed[i] && !usable_capacity(net.C[i])) {
                failure.kind = Failure::capacity;
                failure.cell = i;
                capacity = net.C[i];
            }
        }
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
                                  net.b, net.fixed, net.x, L, kernels::END_OF_ROW};
            rows.diagonal = net.diagonal;
            rows.H0_copy = H0_copy;
            rows.flow_copy = flow_copy;
            kernels::assemble_rows<true>(rows, 0, net.n_cells, dt);
            record_assembled(net);
            net.assembled.store(true);
        }
    }
    switch (failure.kind) {
    case Failure::none: return;
    case Failure::index: raise_index(net, failure);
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

struct SolveResult {
    int64_t sweeps;
    double change;
    bool converged;
    double residual;
};

template <kernels::Sweep Variant>
kernels::SweepResult solve_sweep(const kernels::System &s, double omega) {
    return kernels::sweep<Variant | kernels::Sweep::check_finite>(s, omega);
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
    int32_t blown = -1, floating = -1;
    int64_t floating_size = 0;
    kernels::SweepResult wild{0.0, -1, -1, -1};
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        failure = check_neighbours(net);
        // The sweeps work on A and b whatever K and C hold now; only while those still
        // describe the assembled system can they say whether it has a unique answer.
        const bool current = failure.kind == Failure::none && stale_array(net) == nullptr;
        if (current) floating = floating_part(net, &floating_size);
        if (failure.kind == Failure::none && floating < 0) {
            // A run that blows up hands x back as it was on entry.
            std::vector<double> entry(net.x, net.x + net.cells());
            const kernels::System s = net.system();
            const bool fixed = net.any_fixed();
            using kernels::Sweep;
            auto step = omega == 1.0 ? (fixed ? solve_sweep<Sweep::skip_fixed> : solve_sweep<Sweep::plain>)
                                     : (fixed ? solve_sweep<Sweep::relaxed | Sweep::skip_fixed> : solve_sweep<Sweep::relaxed>);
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
            if (blown < 0 && wild.stopped < 0) result.residual = current ? residual_norm(net) : assembled_residual_norm(net);
        }
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (floating >= 0) raise_floating(net, floating, floating_size);
    if (wild.stopped >= 0) raise_changed(net, wild);
    if (blown >= 0)
        throw_typed(PyExc_FloatingPointError,
                    cell_name(net, blown) + " turned non-finite (NaN or infinite) in sweep " +
                        std::to_string(result.sweeps) + "; x is left as it was before solve()");
    return result;
}

// numpy's pairwise summation (the inner loop of np.add.reduce and reduceat on
// float64), operation for operation: the merged entries of csr() keep the bits they
// had when csr() was built with numpy.
double pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

struct Entry {
    int64_t column;
    double value;
};

struct Sparse {
    std::vector<int64_t> indptr, columns;
    std::vector<double> values, rhs;
};

// Appends a row's entries sorted by column (stable: equal columns keep their order),
// those of one column merged into one as `merge` sums them.
template <typename Merge>
void append_row(Sparse &out, std::vector<Entry> &row, std::vector<double> &run, Merge merge) {
    std::stable_sort(row.begin(), row.end(), [](const Entry &a, const Entry &b) { return a.column < b.column; });
    for (std::size_t k = 0; k < row.size();) {
        std::size_t end = k + 1;
        while (end < row.size() && row[end].column == row[k].column) ++end;
        run.clear();
        for (std::size_t j = k; j < end; ++j) run.push_back(row[j].value);
        out.columns.push_back(row[k].column);
        out.values.push_back(run.size() == 1 ? run[0] : merge(run));
        k = end;
    }
    out.indptr.push_back(static_cast<int64_t>(out.columns.size()));
}

// A network's rows with global columns: each row's own entry first, then its used
// slots in slot order, merged as np.add.reduceat merges them; a fixed row has its own
// entry only. Called under the lock, after the neighbours were checked.
template <typename Own, typename Slot>
Sparse slot_rows(const Network &net, Own own, Slot slot) {
    Sparse out;
    out.indptr.reserve(net.cells() + 1);
    out.indptr.push_back(0);
    std::vector<Entry> row;
    std::vector<double> run;
    const std::ptrdiff_t L = net.n_links;
    for (int32_t i = 0; i < net.n_cells; ++i) {
        row.clear();
        row.push_back({net.first_cell + i, own(i)});
        const std::size_t k = static_cast<std::size_t>(i) * L;
        if (!net.fixed[i]) {
            const std::ptrdiff_t used = kernels::used_slots(net.indices + k, L, kernels::END_OF_ROW);
            for (std::ptrdiff_t j = 0; j < used; ++j) row.push_back({net.indices[k + j], slot(k + j)});
        }
        append_row(out, row, run, [](const std::vector<double> &v) { return v[0] + pairwise_sum(v.data() + 1, v.size() - 1); });
    }
    return out;
}

// I + A.
Sparse assembled_rows(const Network &net) {
    return slot_rows(net, [](int32_t) { return 1.0; }, [&net](std::size_t k) { return net.A[k]; });
}

// The rows of diag(diagonal) (I + A) built from K, which a block network hands to a
// solver across ranks: fixed cells keep their columns here (that solver moves them to
// the right-hand side), and fixed rows are the identity, their diagonal being 1.0.
Sparse flow_rows(const Network &net) {
    return slot_rows(net, [&net](int32_t i) { return net.diagonal[i]; }, [&net](std::size_t k) { return -net.K[k]; });
}

// The symmetric system in flow units over the cells that are not fixed: S_ii is the
// diagonal less the K of self links, S_ij minus the K of the slots naming j; a fixed
// neighbour's K x moves to the right-hand side, which starts at diagonal * b. A fixed
// cell's row is the identity with its x on the right. Sums run in slot order.
// Called under the lock on a whole, assembled network with checked neighbours; a
// neighbour written since (through a view, by another thread) stops the rows there,
// and *wild gets its flat slot.
Sparse flow_system(const Network &net, int64_t *wild) {
    Sparse out;
    out.indptr.reserve(net.cells() + 1);
    out.indptr.push_back(0);
    out.rhs.resize(net.cells());
    std::vector<Entry> row;
    std::vector<double> run;
    const std::ptrdiff_t L = net.n_links;
    for (int32_t i = 0; i < net.n_cells; ++i) {
        row.clear();
        if (net.fixed[i]) {
            row.push_back({i, 1.0});
            out.rhs[i] = net.x[i];
        } else {
            const std::size_t k = static_cast<std::size_t>(i) * L;
            const std::ptrdiff_t used = kernels::used_slots(net.indices + k, L, kernels::END_OF_ROW);
            double self = 0.0;
            double rhs = net.diagonal[i] * net.b[i];
            for (std::ptrdiff_t j = 0; j < used; ++j) {
                const int32_t n = net.indices[k + j];
                if (static_cast<uint32_t>(n) >= static_cast<uint32_t>(net.n_cells)) {
                    *wild = static_cast<int64_t>(k) + j;
                    return out;
                }
                if (n == i) self += net.K[k + j];
                else if (net.fixed[n]) rhs += net.K[k + j] * net.x[n];
                else row.push_back({n, net.K[k + j]});
            }
            row.push_back({i, 0.0});  // sorts among the neighbours; its value is set below
            out.rhs[i] = rhs;
            const double diagonal = net.diagonal[i] - self;
            append_row(out, row, run, [](const std::vector<double> &v) {
                double sum = v[0];
                for (std::size_t j = 1; j < v.size(); ++j) sum += v[j];
                return sum;
            });
            // Negate the links and put the diagonal in its place.
            for (int64_t e = out.indptr[out.indptr.size() - 2]; e < out.indptr.back(); ++e)
                out.values[e] = out.columns[e] == i ? diagonal : -out.values[e];
            continue;
        }
        append_row(out, row, run, [](const std::vector<double> &v) { return v[0]; });
    }
    return out;
}

template <typename T>
py::array_t<T> to_numpy(const std::vector<T> &v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

enum class Export { assembled, flow_system, flow_rows };

// The snapshot every export takes: under the lock, so that no assembly in another
// thread is seen half done.
Sparse snapshot(Network &net, Export what) {
    if (what == Export::flow_system) {
        refuse_block(net, "to_scipy(symmetric=True)");
        require_assembled(net);
    }
    Failure failure;
    Sparse out;
    const char *stale = nullptr;
    int64_t wild = -1;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        failure = check_neighbours(net);
        // The flow-unit rows pair K with the diagonal of the last assembly: both must
        // be of the same step.
        if (failure.kind == Failure::none && what != Export::assembled && net.assembled.load())
            stale = stale_array(net);
        if (failure.kind == Failure::none && stale == nullptr) {
            switch (what) {
            case Export::assembled:
                out = assembled_rows(net);
                out.rhs.assign(net.b, net.b + net.cells());
                break;
            case Export::flow_system: out = flow_system(net, &wild); break;
            case Export::flow_rows: out = flow_rows(net); break;
            }
        }
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (stale != nullptr) raise_stale(stale);
    if (wild >= 0) {
        const int64_t L = net.n_links;
        throw_typed(PyExc_IndexError, "indices[" + std::to_string(wild / L) + ", " + std::to_string(wild % L) +
                                          "] of " + cell_name(net, wild / L) +
                                          " was written while the system was being exported, and is neither -1 "
                                          "nor a cell 0 .. " +
                                          std::to_string(net.n_global - 1));
    }
    return out;
}

py::tuple csr_of(Network &net, Export what) {
    Sparse s = snapshot(net, what);
    return py::make_tuple(to_numpy(s.indptr), to_numpy(s.columns), to_numpy(s.values));
}

py::tuple csr(Network &net) { return csr_of(net, Export::assembled); }

py::tuple to_scipy(Network &net, py::object symmetric_value) {
    if (!PyBool_Check(symmetric_value.ptr()))
        throw_typed(PyExc_TypeError, "symmetric must be True or False, got " + type_name(symmetric_value));
    const bool symmetric = symmetric_value.ptr() == Py_True;
    Sparse s = snapshot(net, symmetric ? Export::flow_system : Export::assembled);
    // scipy is imported here only: qvt needs it nowhere else.
    py::object csr_matrix = py::module_::import("scipy.sparse").attr("csr_matrix");
    py::object M = csr_matrix(py::make_tuple(to_numpy(s.values), to_numpy(s.columns), to_numpy(s.indptr)),
                              py::arg("shape") = py::make_tuple(net.n_cells, symmetric ? net.n_cells : net.n_global));
    return py::make_tuple(M, to_numpy(s.rhs));
}

std::string network_repr(const Network &net) {
    std::string block;
    if (net.is_block())
        block = ", first_cell=" + std::to_string(net.first_cell) + ", n_global=" + std::to_string(net.n_global);
    return "qvt.Network(n_cells=" + std::to_string(net.n_cells) + ", n_links=" + std::to_string(net.n_links) + block + ")";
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
        Lock lock(net);
        net.mark_rows();
        for (Field f : STATE_FIELDS)
            copies.emplace_back(static_cast<const char *>(data_of(net, f)), bytes_of(net, f));
        diagonal.assign(reinterpret_cast<const char *>(net.diagonal), net.cells() * sizeof(double));
        // A copy loads its arrays as those of its last assembly: where they have
        // changed since, it has none, and must be assembled again before a solve.
        assembled = net.assembled.load() && stale_array(net) == nullptr;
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

// A crafted state is refused field by field with a ValueError, as the constructor
// refuses its arguments; nothing of it is trusted before it is checked.
struct Bytes {
    const char *data;
    std::size_t size;
};

// The bytes of a field, read in place: the state tuple holds them.
Bytes bytes_field(py::handle value, const char *name) {
    if (!PyBytes_Check(value.ptr()))
        throw py::value_error(std::string("pickled ") + name + " must be bytes, got " + type_name(value));
    return {PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))};
}

std::string cells_text(std::size_t cells, std::size_t links, bool per_slot) {
    return std::to_string(cells) + (cells == 1 ? " cell" : " cells") +
           (per_slot ? " x " + std::to_string(links) + (links == 1 ? " link" : " links") : "");
}

void load_values(py::handle bytes_object, std::size_t n, std::vector<double> &into, const char *name) {
    const Bytes bytes = bytes_field(bytes_object, name);
    if (bytes.size != 0 && bytes.size != n * sizeof(double))
        throw py::value_error(std::string("pickled ") + name + " has the wrong size: 0 bytes (a scalar " + name +
                              ") or " + std::to_string(n * sizeof(double)) + " for " + cells_text(n, 0, false) +
                              ", got " + std::to_string(bytes.size));
    into.resize(bytes.size / sizeof(double));
    if (bytes.size) std::memcpy(into.data(), bytes.data, bytes.size);
}

std::unique_ptr<Network> set_state(py::handle state_object) {
    if (!PyTuple_Check(state_object.ptr()))
        throw_typed(PyExc_TypeError, "the state of a qvt.Network is the tuple Network.__getstate__ returns, got " +
                                         type_name(state_object));
    py::tuple state = py::reinterpret_borrow<py::tuple>(state_object);
    const bool is_int = state.size() > 0 && PyLong_Check(state[0].ptr());
    const int64_t layout = is_int ? integer_argument(state[0], "pickled layout", STATE_LAYOUT) : 0;
    if (!((layout == 1 && state.size() == 12) || (layout == 2 && state.size() == 19)))
        throw py::value_error("not a pickled qvt.Network of this version");
    // Beyond int64 a field is refused here, naming the constructor's bound; within it,
    // by the constructor's checks.
    const int64_t cells = integer_argument(state[1], "pickled n_cells", MOST_CELLS);
    const int64_t links = integer_argument(state[2], "pickled n_links", MOST_LINKS);
    const int64_t first = integer_argument(state[3], "pickled first_cell", MOST_CELLS);
    const int64_t global = integer_argument(state[4], "pickled n_global", MOST_CELLS);
    // The constructor reads a negative n_global as "none given"; a pickle always has one.
    if (global < 0) throw py::value_error("n_global must not be negative, got " + std::to_string(global));
    checked_sizes(cells, links, first, global);
    // Every array is measured before the network's memory is asked for: sizes that
    // the arrays do not match would otherwise be allocated (or a kept mapping zeroed)
    // for nothing, or refused as memory that cannot be had.
    const std::size_t n = static_cast<std::size_t>(cells), L = static_cast<std::size_t>(links);
    Bytes fields[8];
    for (int k = 0; k < 7; ++k) {
        const FieldInfo fi = info(STATE_FIELDS[k]);
        fields[k] = bytes_field(state[5 + k], fi.name);
        const std::size_t wanted = (fi.per_slot ? n * L : n) * item_size(fi.kind);
        if (fields[k].size != wanted)
            throw py::value_error(std::string("pickled array ") + fi.name + " has the wrong size: " +
                                  std::to_string(wanted) + " bytes for " + cells_text(n, L, fi.per_slot) +
                                  ", got " + std::to_string(fields[k].size));
    }
    if (layout == 2) {
        fields[7] = bytes_field(state[12], "diagonal");
        if (fields[7].size != n * sizeof(double))
            throw py::value_error("pickled array diagonal has the wrong size: " + std::to_string(n * sizeof(double)) +
                                  " bytes for " + cells_text(n, L, false) + ", got " + std::to_string(fields[7].size));
    }
    auto net = std::make_unique<Network>(cells, links, first, global);
    for (int k = 0; k < 7; ++k)
        if (fields[k].size) std::memcpy(data_of(*net, STATE_FIELDS[k]), fields[k].data, fields[k].size);
    net->rows_marked = true;
    if (layout == 2) {
        if (fields[7].size) std::memcpy(net->diagonal, fields[7].data, fields[7].size);
        if (!PyBool_Check(state[13].ptr()))
            throw py::value_error("pickled assembled must be a bool, got " + type_name(state[13]));
        net->assembled.store(state[13].cast<bool>());
        net->step.dt = real_argument(state[14], "pickled dt");
        net->step.flow.scalar = real_argument(state[15], "pickled flow");
        load_values(state[16], net->cells(), net->step.flow.values, "flow");
        net->step.H0.scalar = real_argument(state[17], "pickled H0");
        load_values(state[18], net->cells(), net->step.H0.values, "H0");
    }
    // The arrays are those of the pickled network's last assembly, as far as anything
    // can tell: the state holds no fingerprints to compare them with.
    net->mark_rows();
    record_assembled(*net);
    return net;
}

void require_assembled(const Network &net) {
    if (!net.assembled.load()) throw_typed(PyExc_RuntimeError, "assemble() first");
}

}  // namespace qvt_core

using namespace qvt_core;

namespace pybind11 {
namespace detail {
template <>
class type_caster<qvt_core::SolveResult> : public constructed_caster<qvt_core::SolveResult> {};
}  // namespace detail
}  // namespace pybind11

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

// pybind11 returns at once from an __init__ or __setstate__ called on an instance it
// has already constructed, as if it had done it: net.__init__(5, 1) left the network
// as it was and said nothing. Each is reached through a method of its own, which
// refuses that and hands every other call to pybind11's.
enum Remade { init, setstate };

PyObject *pybind11_method[2] = {nullptr, nullptr};  // kept for the module's life

const char *const REFUSAL[2] = {
    "this qvt.Network is already made, and __init__ cannot make it again: make another with "
    "qvt.Network(n_cells, n_links)",
    "this qvt.Network is already made, and __setstate__ cannot load a state into it: make another "
    "with pickle.loads or copy.deepcopy",
};

template <Remade which>
PyObject *made_once(PyObject *self, PyObject *args, PyObject *kwargs) {
    // The method's descriptor has checked that self is a qvt.Network.
    if (reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder().holder_constructed()) {
        PyErr_SetString(PyExc_RuntimeError, REFUSAL[which]);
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
    PyObject *result = PyObject_Call(pybind11_method[which], with_self, kwargs);
    Py_DECREF(with_self);
    return result;
}

// The docs begin with the signature Python's inspect reads.
PyMethodDef made_once_methods[2] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&made_once<init>)),
     METH_VARARGS | METH_KEYWORDS, R"doc(__init__($self, /, n_cells, n_links, first_cell=0, n_global=None)
--

Makes a network of n_cells cells with n_links link slots each.

The sizes are integers: n_links at most 32767, and the cells first_cell ..
first_cell + n_cells - 1 within n_global, which is at most 2147483647 (indices are
int32); ValueError otherwise, giving the bound ("first_cell may be at most
n_global - n_cells = 5, got 9"), TypeError for an argument that is not an integer.
MemoryError, giving the bytes asked for, when the memory cannot be had.
RuntimeError on a network already made: make another.)doc"},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&made_once<setstate>)),
     METH_VARARGS | METH_KEYWORDS, R"doc(__setstate__($self, /, state)
--

Builds the network from a tuple made by __getstate__ (pickle.loads, copy.deepcopy).

Every field is checked as the constructor checks its arguments: sizes that do not fit,
a negative n_global and arrays of the wrong length raise ValueError, giving the bound
or the bytes wanted (the arrays are measured before any memory is asked for); fields
of the wrong type TypeError or ValueError. States of the previous layout still load,
as a network never assembled. RuntimeError on a network already made: a state makes
a new one.)doc"},
};

void make_once(py::class_<Network> &network, Remade which) {
    const char *name = made_once_methods[which].ml_name;
    pybind11_method[which] = py::object(network.attr(name)).release().ptr();
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(network.ptr()), &made_once_methods[which]));
    if (!method) throw py::error_already_set();
    network.attr(name) = method;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled part of qvt: see help(qvt).";
    const PublicName public_name(m);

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
        .def(py::init([](py::object cells, py::object links, py::object first, py::object global) {
                 constexpr int64_t MOST = std::numeric_limits<int32_t>::max();
                 const int64_t c = integer_argument(cells, "n_cells", MOST);
                 const int64_t l = integer_argument(links, "n_links", std::numeric_limits<int16_t>::max());
                 const int64_t f = integer_argument(first, "first_cell", MOST);
                 // None: the network is whole, or ends at its own last cell.
                 const int64_t n = global.is_none() ? -1 : integer_argument(global, "n_global", MOST);
                 if (!global.is_none() && n < 0)
                     throw py::value_error("n_global must not be negative, got " + std::to_string(n));
                 return std::make_unique<Network>(c, l, f, n);
             }),
             py::arg("n_cells"), py::arg("n_links"), py::arg("first_cell") = 0, py::arg("n_global") = py::none(),
             "Called by the class's __init__, which holds its doc.")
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

Raises ValueError for a dt that is negative or not finite, IndexError naming the
cell and slot of a neighbour that is neither -1 nor a cell, ValueError naming the
first cell that is not fixed and has a negative or non-finite C, and
ZeroDivisionError naming the first cell with a zero dt or a zero diagonal (sum of K
plus C/dt); in every case nothing is changed.)doc")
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
state is not unique). Returns a SolveResult.)doc")
        .def("csr", &csr, R"doc(
The assembled system I + A of this network's rows in CSR form.

Returns (indptr, columns, values) as int64, int64 and float64 arrays. Columns are
global cell numbers, so a block network gives its rows of the global matrix; the
diagonal 1.0 is at column first_cell + i, and a link of a cell to itself adds to
it. Rows of fixed cells are the identity. The arrays are taken under the network's
lock, so an assembly in another thread is never seen half done. Raises IndexError
for a used slot that names no cell.)doc")
        .def("_flow_rows", [](Network &net) { return csr_of(net, Export::flow_rows); }, R"doc(
This network's rows of diag(diagonal) (I + A) in CSR form, built from K, for
qvt.petsc: as csr() gives I + A, global columns, fixed cells' columns kept and their
rows the identity. Taken under the network's lock.)doc")
        .def("to_scipy", &to_scipy, py::arg("symmetric") = false, R"doc(
The assembled system as a scipy.sparse.csr_matrix and its right-hand side.

to_scipy() returns (M, b): M = I + A of shape (n_cells, n_global), b a copy of the
right-hand sides, the system the sweeps solve (row-scaled: each row divided by its
diagonal). Any SciPy or PyAMG solver can take it.

to_scipy(symmetric=True) returns (S, rhs), the same step in flow units, symmetric
where every link is entered both ways with the same K: over the cells that are not
fixed, S_ii = diagonal_i - (sum of K of self links), S_ij = -(sum of K over the
slots of row i naming j) for j not fixed, rhs_i = diagonal_i * b_i + the sum of
K_ij * x_j over the slots naming a fixed neighbour j; a fixed cell's row is the
identity with rhs its x. K is read as it is now, diagonal and b as the last
assemble() left them. A whole network only (ValueError for a block), assembled
(RuntimeError "assemble() first"), with K, C, fixed and indices as that assembly read
them (RuntimeError "K changed since the last assemble(): call assemble() again").

Both take their snapshot under the network's lock. Imports scipy, which qvt needs
nowhere else.)doc")
        .def("__repr__", [](const Network &n) { return network_repr(n); })
        .def("__getstate__", &get_state, R"doc(
The network's whole state as a tuple of plain values and bytes, for pickle and copy.

Holds the sizes, every array bit for bit (x, b, C, K, A, indices, fixed, diagonal),
whether the network was assembled and the inputs of its last step. Taken under the
network's lock.)doc")
        .def(
            "__setstate__",
            [](py::detail::value_and_holder &v_h, py::object state) {
                py::detail::initimpl::setstate<py::class_<Network>>(v_h, set_state(state),
                                                                    Py_TYPE(v_h.inst) != v_h.type->type);
            },
            py::detail::is_new_style_constructor(), py::arg("state"),
            "Called by the class's __setstate__, which holds its doc.");
    make_once(network, Remade::init);
    make_once(network, Remade::setstate);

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
