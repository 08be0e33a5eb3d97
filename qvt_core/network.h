// qvt._core: what the parts of the binding share. A Network owns its arrays in one
// zeroed block; the methods of one network are serialised by its mutex, which is
// never held while waiting for the GIL.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "solver/kernels.h"

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace qvt_core {

namespace py = pybind11;

// Owns the memory of one network, and gives it back to the system with the network:
// heap or, for large networks, a mapping of its own (qvt_core/memory.h).
struct Block {
    void *memory = nullptr;
    std::size_t bytes = 0;
    Block() = default;
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    ~Block();
};

// What the last assemble() was given, for the budget of that step. A per-cell input
// given as a scalar is kept as that scalar (values empty).
struct StepInput {
    double scalar = 0.0;
    std::vector<double> values;
    // As a kernel reads a per-cell input: at data() + i * stride().
    const double *data() const { return values.empty() ? &scalar : values.data(); }
    std::ptrdiff_t stride() const { return values.empty() ? 0 : 1; }
};

// One named part of the step's flow (assemble() given a mapping), for the budget to
// report on its own.
struct FlowTerm {
    std::string name;
    StepInput input;
};

struct Step {
    double dt = 0.0;
    StepInput flow, H0;  // flow: the sum of the terms where there are any
    std::vector<FlowTerm> terms;
};

struct KeptHierarchy;  // multigrid.cpp: the multigrid hierarchy a network keeps

// An array of the network that numpy views expose, and so one that can change at any
// moment without the network seeing it. `exposed` is set while any view of it is
// alive; `epoch` is bumped by every event after which its contents may differ from
// what they were (a view made or gone, a whole assignment). Contents are known to be
// as at epoch e when exposed is false and then epoch equals e: read in that order,
// because a view going bumps the epoch before it clears `exposed`. `base` is the
// base object of the live views (read and written with the GIL held); the fingerprint
// cache is read and written under the network's lock.
struct Watched {
    std::atomic<bool> exposed{false};
    std::atomic<uint64_t> epoch{0};
    PyObject *base = nullptr;
    uint64_t print_epoch = UINT64_MAX;  // the epoch `print` was taken at, if not exposed then
    uint64_t print = 0;
    uint64_t assembled = 0;  // the fingerprint at the last assemble()
};

// The watched arrays, in the order a stale system names them.
enum class Tracked { K, C, fixed, indices, count };

struct Network {
    int32_t n_cells = 0;
    int32_t n_links = 0;
    int64_t first_cell = 0;
    int32_t n_global = 0;  // neighbour indices run over 0 .. n_global - 1
    Block block;
    double *x = nullptr, *b = nullptr, *C = nullptr, *K = nullptr, *A = nullptr;
    double *diagonal = nullptr;  // each row's mySum from the last assembly, 1.0 at fixed cells
    int32_t *indices = nullptr;
    uint8_t *fixed = nullptr;
    std::mutex mutex;
    // Set in a child process for a network whose lock some thread of the parent held
    // when the process forked: its state may be half changed, and the lock is held by
    // a thread the child does not have.
    bool forked_while_held = false;
    bool rows_marked = false;
    Watched watched[static_cast<int>(Tracked::count)];
    // The whole check of the neighbours before a sweep reads every slot again, a good
    // part of what the sweep itself reads. It is skipped while the indices are known
    // to be as last checked: the epoch of the indices at the last check that passed.
    uint64_t neighbours_epoch = UINT64_MAX;
    // True once an assembly has stored A, b and the diagonal; a solve before that
    // would report an all-zero system as converged. Read without the lock.
    std::atomic<bool> assembled{false};
    Step step;
    // Whether some connected part of the free cells has nothing to hold its level:
    // found for the system of `floating_key` (the fingerprints at the last assembly).
    uint64_t floating_key = 0;
    bool floating_known = false;
    int32_t floating_cell = -1;
    int64_t floating_size = 0;
    std::shared_ptr<KeptHierarchy> hierarchy;

    Watched &watch(Tracked t) { return watched[static_cast<int>(t)]; }

    Network(int64_t cells, int64_t links, int64_t first, int64_t global);
    ~Network();
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    // Every row starts with no links: the slots hold -1 from the first time anything
    // looks at them. A network whose indices are assigned whole before that never
    // writes (or faults in) the markers the copy replaces. Called under the lock.
    void mark_rows() {
        if (rows_marked) return;
        for (std::size_t k = 0, n = slots(); k < n; ++k) indices[k] = kernels::END_OF_ROW;
        rows_marked = true;
        watch(Tracked::indices).epoch.fetch_add(1);
    }

    std::size_t cells() const { return static_cast<std::size_t>(n_cells); }
    std::size_t slots() const { return cells() * static_cast<std::size_t>(n_links); }
    bool is_block() const { return first_cell != 0 || n_global != n_cells; }

    kernels::System system() {
        return {x, b, A, indices, fixed, n_cells, n_links, kernels::END_OF_ROW};
    }
    bool any_fixed() const {
        uint8_t any = 0;
        for (std::size_t i = 0; i < cells(); ++i) any |= fixed[i];
        return any != 0;
    }
};

// The network's lock, taken with the GIL released. In a child process, a network
// whose lock was held when the process forked raises RuntimeError (as a C++
// std::runtime_error, which needs no GIL to throw) instead of waiting for ever.
class Lock {
public:
    explicit Lock(Network &net);
    ~Lock() { net_.mutex.unlock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    Network &net_;
};

// The largest sizes a network takes: its indices are int32, and its rows' slots are
// counted in int16.
constexpr int64_t MOST_CELLS = std::numeric_limits<int32_t>::max();
constexpr int64_t MOST_LINKS = std::numeric_limits<int16_t>::max();

// The n_global of a network of these sizes (a negative one: the network ends at its
// own last cell), or the ValueError that refuses them.
int64_t checked_sizes(int64_t cells, int64_t links, int64_t first, int64_t global);

// The arrays a network exposes, by name, for views, assignment and pickling.
enum class Field { x, b, C, K, A, indices, fixed };

struct FieldInfo {
    const char *name;
    bool per_slot;
    char kind;  // 'f' float64, 'i' int32, 'b' bool
};

FieldInfo info(Field f);
void *data_of(Network &net, Field f);
std::size_t item_size(char kind);
std::size_t bytes_of(const Network &net, Field f);

// The fingerprint of a watched array's contents now, computed again only where they
// may have changed since it was last taken. Under the lock.
uint64_t print_of(Network &net, Tracked t);

// Under the lock: the first watched array (K, C, fixed, indices) whose contents are no
// longer those of the last assemble(), or nullptr. raise_stale() raises the
// RuntimeError that names it.
const char *stale_array(Network &net);
[[noreturn]] void raise_stale(const char *name);

// Under the lock: the fingerprints of the watched arrays now become those of the last
// assemble(), which stale_array() compares with.
void record_assembled(Network &net);

// Under the lock, on a current assembled system: the first cell (or -1) of a connected
// part of the free cells with neither a fixed neighbour nor storage, and the part's
// size. Found once per assembled structure.
int32_t floating_part(Network &net, int64_t *size);
[[noreturn]] void raise_floating(const Network &net, int32_t cell, int64_t size);

[[noreturn]] void throw_typed(PyObject *type, const std::string &message);

// Refuses, with the constructor's error, a whole network of these sizes that could
// not be made: sizes out of range, or memory that cannot be had (asked for and given
// back untouched). For builders whose own work grows with the cells before they know
// the network's n_links: asked with the fewest links the network can have, it spares
// them that work for a network that is refused anyway.
void require_room(int64_t cells, int64_t links);

// Arguments taken as Python objects, so that a wrong type gets one line naming the
// argument instead of the overload listing: an integer (anything with __index__)
// at most `most`, and a real number (float, int, or a numpy real scalar).
int64_t integer_argument(py::handle value, const char *name, int64_t most);
double real_argument(py::handle value, const char *name);

// For messages: the name of a value's type, and a float as Python writes it.
std::string type_name(py::handle value);
std::string float_text(double v);

// "cell 12", with its global number in a block network.
std::string cell_name(const Network &net, int64_t i);

// Outcome of a check that ran without the GIL, raised once it is held again.
struct Failure {
    enum Kind { none, index, zero_step, zero_diagonal, capacity } kind = none;
    int64_t cell = -1;
    std::ptrdiff_t slot = -1;
    int32_t value = 0;
};

[[noreturn]] void raise_index(const Network &net, const Failure &f);

// The used slots of every row name a cell; a row's slots after its marker may hold
// anything. Called under the lock.
Failure check_neighbours(Network &net);

// ValueError for what only a whole network can do.
void refuse_block(const Network &net, const char *what);

// RuntimeError "assemble() first" on a network never assembled.
void require_assembled(const Network &net);

// 2-norm of rhs - S x at the current x over the cells that are not fixed, in flow
// units (S = diag(diagonal) (I + A) with the fixed cells' values moved to the right).
// Called under the lock on an assembled network.
double residual_norm(Network &net);

// The same norm from the assembled rows, d_i (b_i - x_i - sum A_ij x_j): that of the
// system the sweeps solve, for a network whose K or C changed since it was assembled.
double assembled_residual_norm(Network &net);

// pybind11 returns at once from an __init__ or __setstate__ called on an instance it
// has already constructed, as if it had done it: net.__init__(5, 1) would leave the
// network as it was and say nothing. make_once() puts a method of its own in the
// place of pybind11's (which must be defined by then): it refuses that, and hands
// every other call to pybind11's. `doc` begins with the signature Python's inspect
// reads, and must outlive the module.
enum class Remade { init, setstate };
void make_once(py::class_<Network> &network, Remade which, const char *doc);

// The parts of the class, each file adding its methods and their docs: construction,
// sizes and arrays (network.cpp); assemble, sweep and solve (steps.cpp); the system as
// sparse rows (exports.cpp); pickling (pickling.cpp); and the rest.
void bind_network(py::module_ &m, py::class_<Network> &network);
void bind_steps(py::module_ &m, py::class_<Network> &network);
void bind_exports(py::module_ &m, py::class_<Network> &network);
void bind_pickling(py::module_ &m, py::class_<Network> &network);
void bind_multigrid(py::module_ &m, py::class_<Network> &network);
void bind_budget(py::module_ &m, py::class_<Network> &network);
void bind_mesh(py::module_ &m);

}  // namespace qvt_core

namespace pybind11 {
namespace detail {

// Network.__new__(Network) makes an instance whose C++ object was never constructed;
// pybind11 would hand out raw memory for it (garbage counts, a garbage mutex). Every
// method and view takes its object through this caster, which refuses such an
// instance before anything reads it. Unpickling constructs through __setstate__,
// which does not come here.
template <typename T>
class constructed_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        const detail::type_info *info = this->typeinfo;
        if (src && info != nullptr && PyObject_TypeCheck(src.ptr(), info->type) &&
            !reinterpret_cast<instance *>(src.ptr())->get_value_and_holder().holder_constructed())
            throw type_error(std::string("this ") + info->type->tp_name +
                             " was made by __new__ without __init__ and holds nothing" +
                             (std::is_same<T, qvt_core::Network>::value
                                  ? ": make one with qvt.Network(n_cells, n_links) or pickle.loads"
                                  : ""));
        return type_caster_base<T>::load(src, convert);
    }
};

template <>
class type_caster<qvt_core::Network> : public constructed_caster<qvt_core::Network> {};

}  // namespace detail
}  // namespace pybind11
