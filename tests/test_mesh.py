"""Networks from link lists, CSR connectivity and conductivity fields: the rows they
give, the coefficients, and the refusals."""

import time

import pytest

from _examples import loaded

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")


def slot_by_slot(n, i, j, K):
    """The network the slow way: each link entered in both rows through the views,
    each row sorted by neighbour."""
    rows = [[] for _ in range(n)]
    for a, b, k in zip(i.tolist(), j.tolist(), K.tolist()):
        rows[a].append((b, k))
        rows[b].append((a, k))
    net = qvt.Network(n, max(map(len, rows)))
    indices, coefficients = net.indices, net.K
    for c, row in enumerate(rows):
        for s, (b, k) in enumerate(sorted(row)):
            indices[c, s] = b
            coefficients[c, s] = k
    return net


def delaunay_links(points):
    tri = pytest.importorskip("scipy.spatial", reason="needs scipy").Delaunay(points)
    edges = np.concatenate([tri.simplices[:, [0, 1]], tri.simplices[:, [1, 2]], tri.simplices[:, [2, 0]]])
    return np.unique(np.sort(edges, axis=1), axis=0)


@pytest.mark.parametrize("seed", [0, 1])
def test_from_links_of_a_delaunay_graph_matches_slot_by_slot(seed):
    rng = np.random.default_rng(seed)
    edges = delaunay_links(rng.random((300, 2)))
    edges = edges[rng.permutation(len(edges))]
    flip = rng.random(len(edges)) < 0.5
    i = np.where(flip, edges[:, 1], edges[:, 0])  # either direction, in any order
    j = np.where(flip, edges[:, 0], edges[:, 1])
    K = rng.uniform(0.5, 2.0, len(edges))
    C = rng.uniform(0.1, 1.0, 300)
    got, want = qvt.from_links(300, i, j, K), slot_by_slot(300, i, j, K)
    assert got.n_links == want.n_links
    assert np.array_equal(got.indices, want.indices)
    assert np.array_equal(got.K, want.K)
    matrices = []
    for net in (got, want):
        net.C = C
        net.assemble(0.5, 1.0, H0=2.0)
        M, b = net.to_scipy()
        matrices.append((M.toarray(), b))
    assert np.array_equal(matrices[0][0], matrices[1][0]) and np.array_equal(matrices[0][1], matrices[1][1])


def grid_links(side):
    ids = np.arange(side * side).reshape(side, side)
    return (np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()]),
            np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()]))


# 320 x 320 has 204,160 links: enough for the rows to be shared among threads, each
# passing over the blocks of links that miss its rows.
@pytest.mark.parametrize("side", [30, 320])
@pytest.mark.parametrize("order", ["as made", "sorted", "shuffled"])
def test_from_links_of_a_grid_is_qvt_grid(order, side):
    i, j = grid_links(side)
    if order == "sorted":
        keep = np.lexsort((j, i))
        i, j = i[keep], j[keep]
    elif order == "shuffled":
        keep = np.random.default_rng(3).permutation(i.size)
        i, j = j[keep], i[keep]
    K = np.random.default_rng(4).uniform(0.5, 2.0, i.size)
    net, grid = qvt.from_links(side * side, i, j, K), qvt.grid((side, side))
    assert np.array_equal(net.indices, grid.indices)
    # Each slot holds the K of the link it names, whichever thread inserted it.
    n = side * side
    key = np.minimum(i, j) * n + np.maximum(i, j)
    order_of_keys = np.argsort(key)
    rows = np.broadcast_to(np.arange(n)[:, None], grid.indices.shape)
    used = grid.indices >= 0
    a, b = rows[used], grid.indices[used]
    slot_key = np.minimum(a, b) * n + np.maximum(a, b)
    want = K[order_of_keys[np.searchsorted(key[order_of_keys], slot_key)]]
    assert np.array_equal(net.K[used], want)
    assert not net.K[~used].any()


@pytest.mark.parametrize("fault", ["K", "repeat"])
def test_from_links_refuses_the_last_link_of_a_shared_list(fault):
    i, j = grid_links(320)
    K = np.ones(i.size)
    if fault == "K":
        K[-1] = np.nan
        message = f"link {i.size - 1} (cells {i[-1]} and {j[-1]}) has K = nan"
    else:
        i, j, K = np.append(i, j[0]), np.append(j, i[0]), np.append(K, 1.0)
        message = f"link {i.size - 1} (cells {i[-1]} and {j[-1]}) repeats link 0"
    with pytest.raises(ValueError) as info:
        qvt.from_links(320 * 320, i, j, K)
    assert message in str(info.value)


def test_from_links_edge_cases():
    net = qvt.from_links(4, np.array([], int), np.array([], int), np.array([]))
    assert (net.n_cells, net.n_links) == (4, 0)
    net = qvt.from_links(3, np.array([2], np.uint8), np.array([0], np.int16), 0.0)
    assert net.indices.tolist() == [[2], [-1], [0]]
    assert net.K.tolist() == [[0.0], [0.0], [0.0]]


@pytest.mark.parametrize(
    "i, j, K, message",
    [
        ([0, 1, 2], [1, 2, 3], 1.0, "link 2 (cells 2 and 3) names cell 3, outside 0 .. 2"),
        ([0, -1], [1, 2], 1.0, "link 1 (cells -1 and 2) names cell -1, outside 0 .. 2"),
        ([0, 1, 1], [1, 1, 2], 1.0, "link 1 (cells 1 and 1) joins a cell to itself"),
        ([0, 1, 2, 1], [1, 2, 0, 0], 1.0, "link 3 (cells 1 and 0) repeats link 0"),
        ([0, 1, 1], [1, 2, 2], 1.0, "link 2 (cells 1 and 2) repeats link 1"),
        ([0, 1], [1, 2], [1.0, -0.5], "link 1 (cells 1 and 2) has K = -0.5: K must be finite and >= 0"),
        ([0, 1], [1, 2], [np.nan, 1.0], "link 0 (cells 0 and 1) has K = nan: K must be finite and >= 0"),
        ([0, 1], [1, 2], [1.0, np.inf], "link 1 (cells 1 and 2) has K = inf"),
        # The first refused link in list order, whatever is wrong with it.
        ([0, 1, 0, 2], [1, 2, 1, 2], [1.0, 1.0, 1.0, -1.0], "link 2 (cells 0 and 1) repeats link 0"),
        ([0, 1, 0, 5], [1, 1, 1, 2], 1.0, "link 1 (cells 1 and 1) joins a cell to itself"),
    ],
)
def test_from_links_refusals_name_the_link(i, j, K, message):
    with pytest.raises(ValueError) as info:
        qvt.from_links(3, np.array(i), np.array(j), K)
    assert message in str(info.value)


def test_repeats_that_make_a_row_too_long_name_the_first_repeat():
    # 40000 repeats of one link count as 40000 links of cell 0 before they are found.
    with pytest.raises(ValueError, match=r"^link 1 \(cells 0 and 1\) repeats link 0$"):
        qvt.from_links(3, np.zeros(40000, np.int64), np.ones(40000, np.int64), 1.0)
    # A star of 40000 distinct links is too long a row of its own.
    with pytest.raises(ValueError, match="n_links must be at most 32767, got 40000"):
        qvt.from_links(40001, np.zeros(40000, np.int64), np.arange(1, 40001), 1.0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: qvt.from_links(2**31, [0], [1], 1.0), ValueError,
         "a network holds at most 2147483647 cells (indices are int32)"),
        (lambda: qvt.from_links(-1, [], [], 1.0), ValueError, "n_cells must not be negative"),
        (lambda: qvt.from_links(3, [0.0], [1.0], 1.0), TypeError, "i must hold integers"),
        (lambda: qvt.from_links(3, [0, 1], [1], 1.0), ValueError, "one entry per link, got 2 and 1"),
        (lambda: qvt.from_links(3, [0], [1], [1.0, 2.0]), ValueError, "K must be a number or one value per link"),
        (lambda: qvt.grid((3.7, 3)), TypeError, "shape must hold integers, got float in (3.7, 3)"),
        (lambda: qvt.grid(np.array([3.0, 3.0])), TypeError, "shape must hold integers, got float64 in array([3., 3.])"),
        (lambda: qvt.grid(np.float64(3.0)), TypeError,
         "shape must be an integer or a tuple of integers, got float64"),
        (lambda: qvt.grid("33"), TypeError, "shape must be an integer or a tuple of integers, got str"),
        (lambda: qvt.grid(b"33"), TypeError, "shape must be an integer or a tuple of integers, got bytes"),
        (lambda: qvt.grid(None), TypeError, "shape must be an integer or a tuple of integers, got NoneType"),
        (lambda: qvt.grid((50000, 50000)), ValueError,
         "a network holds at most 2147483647 cells (indices are int32)"),
        (lambda: qvt.grid((3, 3), spacing=(1.0, 0.0)), ValueError, "spacing must be finite and > 0"),
        (lambda: qvt.grid((3, 3), spacing=(1.0, 2.0, 3.0)), ValueError, "one per axis (2)"),
        (lambda: qvt.grid((3, 3), conductivity=np.ones(8)), ValueError, "one value per cell"),
        (lambda: qvt.grid((3,), conductivity=[1.0, -1.0, 1.0]), ValueError,
         "conductivity must be finite and >= 0, got -1.0 at cell 1"),
        (lambda: qvt.grid((2, 3), conductivity=[[1.0, 1.0, 1.0], [1.0, 1.0, np.inf]]), ValueError,
         "conductivity must be finite and >= 0, got inf at cell 5 (index (1, 2))"),
        (lambda: qvt.grid((2, 3), storage=[1.0, np.nan, 1.0, -0.5, 1.0, 1.0]), ValueError,
         "storage must be finite and >= 0, got nan at cell 1 (index (0, 1))"),
        (lambda: qvt.grid((3,), storage=np.nan), ValueError, "storage must be finite and >= 0, got nan"),
    ],
)
def test_argument_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


CELLS = 2**31 - 1


@pytest.mark.parametrize(
    "build, n_cells, n_links",
    [
        (lambda: qvt.from_links(CELLS, [0], [1], 1.0), CELLS, 1),
        (lambda: qvt.from_csr(np.broadcast_to(np.int64(0), (CELLS + 1,)), np.zeros(0, np.int64), 1.0), CELLS, 0),
        (lambda: qvt.grid((46340, 46340), conductivity=1.0, storage=1.0), 46340**2, 4),
    ],
    ids=["from_links", "from_csr", "grid"],
)
def test_a_network_beyond_the_memory_is_refused_before_any_work(build, n_cells, n_links):
    # Work over the cells before the size is refused (counters, copies, tables of the
    # grid's size) would run long and take as much memory as the machine has.
    try:
        qvt.Network(n_cells, n_links)  # untouched, it costs no page
    except MemoryError as exc:
        expected = str(exc)
    else:
        pytest.skip("this machine can map a network of this size")
    start = time.perf_counter()
    with pytest.raises(MemoryError) as info:
        build()
    assert time.perf_counter() - start < 1.0
    assert str(info.value) == expected


def csr_of(net):
    """The neighbours of each cell of a network as (indptr, indices, K)."""
    used = net.indices >= 0
    indptr = np.concatenate([[0], np.cumsum(used.sum(axis=1))])
    return indptr, net.indices[used], net.K[used]


def test_from_csr_gives_the_rows_of_from_links():
    rng = np.random.default_rng(5)
    edges = delaunay_links(rng.random((120, 2)))
    K = rng.uniform(1.0, 3.0, len(edges))
    want = qvt.from_links(120, edges[:, 0], edges[:, 1], K)
    indptr, indices, values = csr_of(want)
    # Mesh tools need not sort within rows.
    for r in range(120):
        s = slice(indptr[r], indptr[r + 1])
        p = rng.permutation(indptr[r + 1] - indptr[r])
        indices[s], values[s] = indices[s][p], values[s][p]
    got = qvt.from_csr(indptr, indices, values)
    assert np.array_equal(got.indices, want.indices) and np.array_equal(got.K, want.K)


@pytest.mark.parametrize(
    "indptr, indices, K, message",
    [
        ([0, 1, 2], [1, 2], 1.0, "indices[1] = 2 of cell 1 is outside 0 .. 1"),
        ([0, 1, 2], [1, 1], 1.0, "cell 1 lists itself as a neighbour (indices[1])"),
        ([0, 2, 3, 4], [1, 1, 0, 0], 1.0, "cell 0 lists neighbour 1 twice (indices[0] and indices[1])"),
        ([0, 1, 1, 2], [1, 0, 0], 1.0, "indptr must rise from 0 to len(indices) = 3"),
        ([0, 2, 3, 3], [1, 2, 0], 1.0, "cell 0 lists neighbour 2, but cell 2 does not list cell 0"),
        ([0, 1, 2, 3], [1, 0, 0], 1.0, "cell 2 lists neighbour 0, but cell 0 does not list cell 2"),
        ([0, 1, 2], [1, 0], [1.0, 2.0],
         "the link of cells 0 and 1 is not symmetric: K[0] = 1.0 from 0 to 1, K[1] = 2.0 back"),
        ([0, 1, 2], [1, 0], [1.0, -2.0], "K[1] = -2.0 of the link from cell 1 to cell 0: K must be finite"),
    ],
)
def test_from_csr_refusals_name_the_pair(indptr, indices, K, message):
    with pytest.raises(ValueError) as info:
        qvt.from_csr(np.array(indptr), np.array(indices), K)
    assert message in str(info.value)


def test_harmonic_mean_of_a_two_cell_grid_by_hand():
    # Two cells side by side along the last axis, 4 m apart centre to centre, each
    # 2 m wide across the face and 3 m thick: face area 2 * 3 = 6 m^2. Conductivities
    # 1 and 3 m/s in series: 2 * 1 * 3 / (1 + 3) = 1.5 m/s, so K = 1.5 * 6 / 4 = 2.25.
    net = qvt.grid((1, 2), spacing=(2.0, 4.0), conductivity=[1.0, 3.0], thickness=3.0, storage=1e-3)
    assert net.K.tolist() == [[2.25, 0.0, 0.0, 0.0], [2.25, 0.0, 0.0, 0.0]]
    # Storativity times the cell's area, 2 * 4 m^2.
    assert net.C.tolist() == [8e-3, 8e-3]
    # One half-cell that does not conduct closes the link; two of them give 0, not NaN.
    for k, want in [([0.0, 3.0], 0.0), ([0.0, 0.0], 0.0), ([5.0, 5.0], 5.0 * 6 / 4)]:
        assert qvt.grid((1, 2), spacing=(2.0, 4.0), conductivity=k, thickness=3.0).K[0, 0] == want


@pytest.mark.parametrize(
    "shape, spacing, thickness, ratios, volume",
    [
        ((3,), 2.0, 5.0, [5.0 / 2.0], 2.0),                     # face = thickness
        ((3, 4), (2.0, 3.0), 5.0, [3.0 * 5.0 / 2.0, 2.0 * 5.0 / 3.0], 6.0),
        ((2, 3, 4), (1.0, 2.0, 4.0), 7.0, [8.0 / 1.0, 4.0 / 2.0, 2.0 / 4.0], 8.0),  # thickness unused
    ],
)
def test_face_areas_distances_and_volumes(shape, spacing, thickness, ratios, volume):
    net = qvt.grid(shape, spacing=spacing, conductivity=2.0, thickness=thickness, storage=0.5)
    strides = np.cumprod((1,) + shape[::-1])[:-1][::-1]
    cells = np.broadcast_to(np.arange(net.n_cells)[:, None], net.indices.shape)
    step = np.abs(net.indices - cells)
    for axis, ratio in enumerate(ratios):
        assert np.array_equal(net.K[(net.indices >= 0) & (step == strides[axis])], np.full(
            ((net.indices >= 0) & (step == strides[axis])).sum(), 2.0 * ratio))
    assert np.array_equal(net.C, np.full(net.n_cells, 0.5 * volume))
    assert np.array_equal(net.indices, qvt.grid(shape).indices)


def test_link_flows():
    net = qvt.from_links(3, [0, 1], [1, 2], [2.0, 3.0])
    net.x = [5.0, 1.0, 2.0]
    assert net.link_flows().tolist() == [[8.0, 0.0], [-8.0, -3.0], [3.0, 0.0]]
    with pytest.raises(ValueError, match="needs the whole network"):
        qvt.Network(2, 1, first_cell=2, n_global=10).link_flows()
    net.indices[1, 0] = 7
    with pytest.raises(IndexError, match=r"indices\[1, 0\] = 7 of cell 1 is neither -1 nor a cell 0 \.\. 2"):
        net.link_flows()


@pytest.fixture(scope="module")
def triangles():
    pytest.importorskip("scipy.spatial", reason="the example needs scipy")
    with loaded("examples/triangles.py", "triangles_example") as module:
        yield module


# Some matplotlib releases call their pyparsing through names it has deprecated
# (3.9 with pyparsing 3.3) when they first lay out a text, in several ways.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_triangles_example_follows_thiem(triangles, tmp_path, capsys):
    result = triangles.solve(points=400, seed=2)
    # CG with multigrid: the sweeps took hundreds for this steady state.
    assert result.iterations < 30
    e = result.errors()
    # The discretisation's error, under 1 % rms on this coarse mesh; a wrong face
    # length (the half of it, say) or conductance puts it far beyond.
    assert np.sqrt(np.mean(e ** 2)) < 0.01
    b = result.budget
    assert b.sources == (0.0, 5e-3) and b.fixed[0] == pytest.approx(5e-3, rel=1e-8)
    argv = ["--points", "200"]
    if importlib_find("matplotlib"):
        argv += ["--plot", str(tmp_path / "heads.png")]
    assert triangles.main(argv) == 0
    out = capsys.readouterr().out
    assert "rms relative error" in out and "fixed heads" in out
    if "--plot" in argv:
        assert (tmp_path / "heads.png").stat().st_size > 10_000


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_triangles_figure_fills_each_cell_with_its_head(triangles):
    pytest.importorskip("matplotlib", reason="the figure needs matplotlib")
    import matplotlib.pyplot as plt

    result = triangles.solve(points=400, seed=2)
    points = result.mesh.points
    fig = triangles.figure(result, 500.0, 5e-3, 1e-3)
    try:
        cells, left_out = fig.axes[0].collections
        # One polygon per cell, around its own point, in its own colour.
        assert np.array_equal(cells.get_array(), result.heads)
        assert [p.contains_point(xy) for p, xy in zip(cells.get_paths(), points)] == [True] * len(points)
        # The hatched ones are the cells the error statistic leaves out, no more.
        holds = [np.flatnonzero(p.contains_points(points)) for p in left_out.get_paths()]
        assert all(len(k) == 1 for k in holds)
        marked = np.zeros(len(points), dtype=bool)
        marked[np.concatenate(holds)] = True
        assert np.array_equal(np.flatnonzero(~marked), result.compared)
        title = fig.texts[0].get_text()
        assert all(part in title for part in ("T = 0.001 m²/s", "Q = 0.005 m³/s", "R = 500 m"))
    finally:
        plt.close(fig)


def importlib_find(name):
    import importlib.util

    return importlib.util.find_spec(name) is not None
