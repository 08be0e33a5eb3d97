// qvt._core: a network's rows from a link list. qvt._mesh converts the arrays and
// sorts the keys with numpy; the passes before and after the sort are here.
#include "qvt_core/network.h"

#include <pybind11/stl.h>

#include "solver/links.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace qvt_core {

namespace {

using Cells = py::array_t<int64_t, 0>;
using Values = py::array_t<double, 0>;

void require_links(int64_t n_cells, const Cells &i, const Cells &j, const Values &K) {
    if (n_cells < 0 || n_cells > std::numeric_limits<int32_t>::max())
        throw py::value_error("a network holds at most 2147483647 cells (indices are int32)");
    if (j.size() != i.size() || K.size() != i.size()) throw py::value_error("i, j and K must be of one length");
    for (const py::array *a : {static_cast<const py::array *>(&i), static_cast<const py::array *>(&j),
                               static_cast<const py::array *>(&K)})
        if (a->ndim() != 1 || !(a->flags() & py::array::c_style))
            throw py::value_error("i, j and K must be C-contiguous 1-D arrays");
}

[[noreturn]] void raise_changed_list() { throw_typed(PyExc_RuntimeError, "the link list was written while it was read"); }

// (keys, descents, lower, higher), or the position of the first link refused.
py::object link_keys(int64_t n_cells, Cells i, Cells j, Values K) {
    require_links(n_cells, i, j, K);
    const int64_t m = i.size();
    py::array_t<int64_t> key(m);
    py::array_t<int32_t> lower(n_cells), higher(n_cells);
    int64_t *out = key.mutable_data();
    int32_t *low = lower.mutable_data(), *high = higher.mutable_data();
    int64_t bad, descents = 0;
    {
        py::gil_scoped_release nogil;
        std::fill(low, low + n_cells, 0);
        std::fill(high, high + n_cells, 0);
        bad = kernels::link_keys(i.data(), j.data(), K.data(), m, static_cast<int32_t>(n_cells), out, &descents,
                                 low, high);
    }
    if (bad >= 0) return py::int_(bad);
    return py::make_tuple(key, descents, lower, higher);
}

// The network, or None when two links join the same pair (qvt._mesh names them).
// order None: the links are in key order already. lower and higher are the counts
// _link_keys returned.
py::object fill_links(int64_t n_cells, Cells i, Cells j, Values K, std::optional<Cells> order,
                      py::array_t<int32_t, 0> lower, py::array_t<int32_t, 0> higher) {
    require_links(n_cells, i, j, K);
    const int64_t m = i.size();
    if (order && (order->size() != m || !(order->flags() & py::array::c_style)))
        throw py::value_error("order must be C-contiguous, one entry per link");
    if (lower.size() != n_cells || higher.size() != n_cells || !(lower.flags() & py::array::c_style) ||
        !(higher.flags() & py::array::c_style))
        throw py::value_error("lower and higher must be C-contiguous, one entry per cell");
    const int32_t cells = static_cast<int32_t>(n_cells);
    // Copies: the counts bound the writes, so they must not change while these run.
    std::vector<int32_t> low(lower.data(), lower.data() + n_cells), counters(2 * static_cast<std::size_t>(n_cells));
    int32_t most;
    {
        py::gil_scoped_release nogil;
        most = kernels::largest_degree(low.data(), higher.data(), cells);
    }
    auto net = std::make_unique<Network>(n_cells, most, 0, -1);
    int status;
    {
        py::gil_scoped_release nogil;
        status = kernels::fill_links(i.data(), j.data(), K.data(), order ? order->data() : nullptr, m, net->n_cells, net->n_links,
                                     kernels::END_OF_ROW, low.data(), counters.data(), net->indices, net->K);
        net->rows_marked = true;
    }
    if (status < 0) raise_changed_list();
    if (status > 0) return py::none();
    return py::cast(std::move(net));
}

}  // namespace

void bind_mesh(py::module_ &m) {
    m.def("_link_keys", &link_keys, "The first pass of qvt.from_links: see qvt.from_links.");
    m.def("_fill_links", &fill_links, "The rows of qvt.from_links from its sorted keys: see qvt.from_links.");
}

}  // namespace qvt_core
