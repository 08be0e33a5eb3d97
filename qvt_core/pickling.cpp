// qvt._core: a network's whole state as plain values and bytes, for pickle and copy.
// A state is the caller's to craft: it is refused field by field with a ValueError,
// as the constructor refuses its arguments, and nothing of it is trusted before it is
// checked.
#include "qvt_core/network.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvt_core {

namespace {

// Layout 2 adds what an assembly leaves beyond A and b (the diagonal, whether the
// network was assembled, the step's inputs); layout 1 still loads, as never assembled.
// A step assembled from named flow terms appends them as one more field, so that the
// state of every other network is what it was and loads where terms are not known.
constexpr int STATE_LAYOUT = 2;
constexpr std::size_t LAYOUT_2_FIELDS = 19;
const Field STATE_FIELDS[] = {Field::x, Field::b, Field::C, Field::K, Field::A, Field::indices, Field::fixed};
constexpr int N_FIELDS = sizeof STATE_FIELDS / sizeof STATE_FIELDS[0];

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
    if (!step.terms.empty()) {
        py::list terms;
        for (const FlowTerm &term : step.terms)
            terms.append(py::make_tuple(py::str(term.name), term.input.scalar, bytes_of_values(term.input.values)));
        state.append(py::tuple(terms));
    }
    return py::tuple(state);
}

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

// The network's sizes from a state, checked as the constructor checks them, and its
// layout.
struct Sizes {
    int64_t layout, cells, links, first, global;
};

Sizes state_sizes(const py::tuple &state) {
    const bool is_int = state.size() > 0 && PyLong_Check(state[0].ptr());
    const int64_t layout = is_int ? integer_argument(state[0], "pickled layout", STATE_LAYOUT) : 0;
    const std::size_t n = state.size();
    if (!((layout == 1 && n == 12) || (layout == 2 && (n == LAYOUT_2_FIELDS || n == LAYOUT_2_FIELDS + 1))))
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
    return {layout, cells, links, first, global};
}

// The state's arrays, in STATE_FIELDS order and then the diagonal (layout 2), each
// refused unless it holds as many bytes as the sizes say. Measured before the
// network's memory is asked for: sizes that the arrays do not match would otherwise
// be allocated for nothing, or refused as memory that cannot be had.
void measure_arrays(const py::tuple &state, const Sizes &sizes, Bytes (&fields)[N_FIELDS + 1]) {
    const std::size_t n = static_cast<std::size_t>(sizes.cells), L = static_cast<std::size_t>(sizes.links);
    for (int k = 0; k < N_FIELDS; ++k) {
        const FieldInfo fi = info(STATE_FIELDS[k]);
        fields[k] = bytes_field(state[5 + k], fi.name);
        const std::size_t wanted = (fi.per_slot ? n * L : n) * item_size(fi.kind);
        if (fields[k].size != wanted)
            throw py::value_error(std::string("pickled array ") + fi.name + " has the wrong size: " +
                                  std::to_string(wanted) + " bytes for " + cells_text(n, L, fi.per_slot) +
                                  ", got " + std::to_string(fields[k].size));
    }
    if (sizes.layout == 2) {
        Bytes &diagonal = fields[N_FIELDS];
        diagonal = bytes_field(state[12], "diagonal");
        if (diagonal.size != n * sizeof(double))
            throw py::value_error("pickled array diagonal has the wrong size: " + std::to_string(n * sizeof(double)) +
                                  " bytes for " + cells_text(n, L, false) + ", got " + std::to_string(diagonal.size));
    }
}

// The named terms of the step's flow: a tuple of (name, scalar, bytes), each checked
// as the step's flow is, with names that are non-empty and each given once.
void load_terms(Network &net, py::handle value) {
    if (!PyTuple_Check(value.ptr()))
        throw py::value_error("pickled flow terms must be a tuple, got " + type_name(value));
    std::vector<FlowTerm> terms;
    for (py::handle item : value) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3 ||
            !PyUnicode_Check(PyTuple_GET_ITEM(item.ptr(), 0)))
            throw py::value_error("a pickled flow term must be a tuple (name, scalar, bytes), got " + type_name(item));
        const py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        FlowTerm term;
        term.name = t[0].cast<std::string>();
        const std::string label = "flow[" + py::repr(t[0]).cast<std::string>() + "]";
        if (term.name.empty()) throw py::value_error("pickled flow terms must have non-empty names");
        for (const FlowTerm &before : terms)
            if (before.name == term.name) throw py::value_error("pickled " + label + " is given twice");
        term.input.scalar = real_argument(t[1], ("pickled " + label).c_str());
        load_values(t[2], net.cells(), term.input.values, label.c_str());
        terms.push_back(std::move(term));
    }
    net.step.terms = std::move(terms);
}

// What layout 2 keeps of the last assembly beyond the arrays: the diagonal, whether
// there was one, and the step's inputs.
void load_assembly(Network &net, const py::tuple &state, const Bytes &diagonal) {
    if (diagonal.size) std::memcpy(net.diagonal, diagonal.data, diagonal.size);
    if (!PyBool_Check(state[13].ptr()))
        throw py::value_error("pickled assembled must be a bool, got " + type_name(state[13]));
    net.assembled.store(state[13].cast<bool>());
    net.step.dt = real_argument(state[14], "pickled dt");
    net.step.flow.scalar = real_argument(state[15], "pickled flow");
    load_values(state[16], net.cells(), net.step.flow.values, "flow");
    net.step.H0.scalar = real_argument(state[17], "pickled H0");
    load_values(state[18], net.cells(), net.step.H0.values, "H0");
    if (state.size() > LAYOUT_2_FIELDS) load_terms(net, state[LAYOUT_2_FIELDS]);
}

std::unique_ptr<Network> set_state(py::handle state_object) {
    if (!PyTuple_Check(state_object.ptr()))
        throw_typed(PyExc_TypeError, "the state of a qvt.Network is the tuple Network.__getstate__ returns, got " +
                                         type_name(state_object));
    py::tuple state = py::reinterpret_borrow<py::tuple>(state_object);
    const Sizes sizes = state_sizes(state);
    Bytes fields[N_FIELDS + 1];
    measure_arrays(state, sizes, fields);
    auto net = std::make_unique<Network>(sizes.cells, sizes.links, sizes.first, sizes.global);
    for (int k = 0; k < N_FIELDS; ++k)
        if (fields[k].size) std::memcpy(data_of(*net, STATE_FIELDS[k]), fields[k].data, fields[k].size);
    net->rows_marked = true;
    if (sizes.layout == 2) load_assembly(*net, state, fields[N_FIELDS]);
    // The arrays are those of the pickled network's last assembly, as far as anything
    // can tell: the state holds no fingerprints to compare them with.
    net->mark_rows();
    record_assembled(*net);
    return net;
}

void set_state_into(py::detail::value_and_holder &v_h, py::object state) {
    py::detail::initimpl::setstate<py::class_<Network>>(v_h, set_state(state), Py_TYPE(v_h.inst) != v_h.type->type);
}

}  // namespace

void bind_pickling(py::module_ &, py::class_<Network> &network) {
    network
        .def("__getstate__", &get_state, R"doc(
The network's whole state as a tuple of plain values and bytes, for pickle and copy.

Holds the sizes, every array bit for bit (x, b, C, K, A, indices, fixed, diagonal),
whether the network was assembled and the inputs of its last step, with its named
flow terms where it had any. Taken under the network's lock.)doc")
        .def("__setstate__", &set_state_into, py::detail::is_new_style_constructor(), py::arg("state"),
             "Called by the class's __setstate__, which holds its doc.");
    make_once(network, Remade::setstate, R"doc(__setstate__($self, /, state)
--

Builds the network from a tuple made by __getstate__ (pickle.loads, copy.deepcopy).

Every field is checked as the constructor checks its arguments: sizes that do not fit,
a negative n_global and arrays of the wrong length raise ValueError, giving the bound
or the bytes wanted (the arrays are measured before any memory is asked for); fields
of the wrong type TypeError or ValueError. States of the previous layout still load,
as a network never assembled. RuntimeError on a network already made: a state makes
a new one.)doc");
}

}  // namespace qvt_core
