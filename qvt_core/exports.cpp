// qvt._core: a network's system as sparse rows, for SciPy, PyAMG and qvt.petsc. The
// rows are built in C++ under the network's lock; their merged entries are summed as
// numpy sums them, so that they keep the bits they had when numpy built them.
#include "qvt_core/network.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvt_core {

namespace {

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

// Appends the flow-unit row of cell i, a cell that is not fixed, and sets its
// right-hand side; false, with *wild set to the flat slot, where a neighbour names no
// cell of this network.
bool append_flow_row(const Network &net, int32_t i, Sparse &out, std::vector<Entry> &row, std::vector<double> &run,
                     int64_t *wild) {
    const std::ptrdiff_t L = net.n_links;
    const std::size_t k = static_cast<std::size_t>(i) * L;
    const std::ptrdiff_t used = kernels::used_slots(net.indices + k, L, kernels::END_OF_ROW);
    double self = 0.0;
    double rhs = net.diagonal[i] * net.b[i];
    for (std::ptrdiff_t j = 0; j < used; ++j) {
        const int32_t n = net.indices[k + j];
        if (static_cast<uint32_t>(n) >= static_cast<uint32_t>(net.n_cells)) {
            *wild = static_cast<int64_t>(k) + j;
            return false;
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
    return true;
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
    for (int32_t i = 0; i < net.n_cells; ++i) {
        row.clear();
        if (!net.fixed[i]) {
            if (!append_flow_row(net, i, out, row, run, wild)) return out;
            continue;
        }
        row.push_back({i, 1.0});
        out.rhs[i] = net.x[i];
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

// The rows of one export. Under the lock, with the neighbours checked.
Sparse rows_of(Network &net, Export what, int64_t *wild) {
    switch (what) {
    case Export::assembled: {
        Sparse out = assembled_rows(net);
        out.rhs.assign(net.b, net.b + net.cells());
        return out;
    }
    case Export::flow_system: return flow_system(net, wild);
    case Export::flow_rows: return flow_rows(net);
    }
    return Sparse();
}

[[noreturn]] void raise_written(const Network &net, int64_t wild) {
    const int64_t L = net.n_links;
    throw_typed(PyExc_IndexError, "indices[" + std::to_string(wild / L) + ", " + std::to_string(wild % L) + "] of " +
                                      cell_name(net, wild / L) +
                                      " was written while the system was being exported, and is neither -1 "
                                      "nor a cell 0 .. " +
                                      std::to_string(net.n_global - 1));
}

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
        if (failure.kind == Failure::none && stale == nullptr) out = rows_of(net, what, &wild);
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (stale != nullptr) raise_stale(stale);
    if (wild >= 0) raise_written(net, wild);
    return out;
}

py::tuple csr_of(Network &net, Export what) {
    Sparse s = snapshot(net, what);
    return py::make_tuple(to_numpy(s.indptr), to_numpy(s.columns), to_numpy(s.values));
}

py::tuple csr(Network &net) { return csr_of(net, Export::assembled); }

py::tuple flow_rows_csr(Network &net) { return csr_of(net, Export::flow_rows); }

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

}  // namespace

void bind_exports(py::module_ &, py::class_<Network> &network) {
    network
        .def("csr", &csr, R"doc(
The assembled system I + A of this network's rows in CSR form.

Returns (indptr, columns, values) as int64, int64 and float64 arrays. Columns are
global cell numbers, so a block network gives its rows of the global matrix; the
diagonal 1.0 is at column first_cell + i, and a link of a cell to itself adds to
it. Rows of fixed cells are the identity. The arrays are taken under the network's
lock, so an assembly in another thread is never seen half done. Raises IndexError
for a used slot that names no cell.)doc")
        .def("_flow_rows", &flow_rows_csr, R"doc(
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
nowhere else.)doc");
}

}  // namespace qvt_core
