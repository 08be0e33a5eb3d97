// qvt._core: a network's rows from a link list. qvt._mesh converts the arrays and
// names what is refused; the passes over the links are here.
#include "qvt_core/network.h"

#include <pybind11/stl.h>

#include "solver/links.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace qvt_core {

namespace {

using Cells = py::array_t<int64_t, 0>;
using Values = py::array_t<double, 0>;

void require_links(int64_t n_cells, const Cells &i, const Cells &j, const Values &K) {
    if (j.size() != i.size() || K.size() != i.size()) throw py::value_error("i, j and K must be of one length");
    for (const py::array *a : {static_cast<const py::array *>(&i), static_cast<const py::array *>(&j),
                               static_cast<const py::array *>(&K)})
        if (a->ndim() != 1 || !(a->flags() & py::array::c_style))
            throw py::value_error("i, j and K must be C-contiguous 1-D arrays");
    // The counts below take 8 bytes a cell (8 GB and 17 s for a billion cells), all
    // in vain where the network then cannot be made: that is asked first, with the
    // fewest slots the list allows. Its 2m link ends fall on n_cells cells, so one of
    // them has at least 2m / n_cells (a list that breaks this is refused anyway).
    const int64_t m = i.size();
    const int64_t fewest = n_cells > 0 ? std::min<int64_t>((2 * m + n_cells - 1) / n_cells,
                                                           std::numeric_limits<int16_t>::max())
                                       : 0;
    require_room(n_cells, fewest);
}

[[noreturn]] void raise_changed_list() { throw_typed(PyExc_RuntimeError, "the link list was written while it was read"); }

// The network, or the position of a link refused (-1: a repeated link or a K that is
// negative or not finite), or ("n_links", most) where a cell has more links than a
// network holds; qvt._mesh names the first refused link in list order.
py::object from_links(int64_t n_cells, Cells i, Cells j, Values K) {
    require_links(n_cells, i, j, K);
    const int64_t m = i.size();
    const int32_t cells = static_cast<int32_t>(n_cells);
    // The counts bound the writes, so they are the binding's own, not an array a
    // caller could change between the passes.
    std::vector<int32_t> degree(static_cast<std::size_t>(n_cells), 0);
    const std::size_t blocks = static_cast<std::size_t>(kernels::link_blocks(m));
    std::vector<int32_t> span_lo(blocks), span_hi(blocks);
    // A few threads share the rows of a large list: the pass is bound by memory and
    // page faults, which they divide; beyond eight they only contend.
    const unsigned cores = std::thread::hardware_concurrency();
    const int threads = m < 200000 ? 1 : static_cast<int>(std::min(8u, cores == 0 ? 1u : cores));
    int64_t bad;
    int32_t most = 0;
    {
        py::gil_scoped_release nogil;
        bad = kernels::link_degrees(i.data(), j.data(), m, cells, degree.data(), span_lo.data(), span_hi.data());
        if (bad < 0) most = kernels::largest_degree(degree.data(), cells);
    }
    if (bad >= 0) return py::int_(bad);
    // Repeats count toward a cell's links here, before the insertion finds them: a
    // list whose repeats make a row too long names the first repeat, not the length.
    if (most > std::numeric_limits<int16_t>::max()) return py::make_tuple("n_links", most);
    auto net = std::make_unique<Network>(n_cells, most, 0, -1);
    std::vector<int32_t> fill(static_cast<std::size_t>(n_cells));
    int status;
    {
        py::gil_scoped_release nogil;
        status = kernels::insert_links(i.data(), j.data(), K.data(), m, net->n_cells, net->n_links,
                                       kernels::END_OF_ROW, degree.data(), span_lo.data(), span_hi.data(),
                                       fill.data(), net->indices, net->K, threads);
        net->rows_marked = true;
    }
    if (status < 0) raise_changed_list();
    if (status > 0) return py::int_(-1);
    return py::cast(std::move(net));
}

}  // namespace

void bind_mesh(py::module_ &m) {
    m.def("_from_links", &from_links, "The compiled part of qvt.from_links: see qvt.from_links.");
    m.def("_require_room", &require_room, py::arg("n_cells"), py::arg("n_links"),
          "Raises the error qvt.Network(n_cells, n_links) would raise for its sizes or its memory; "
          "the memory is asked for and given back untouched.");
}

}  // namespace qvt_core
