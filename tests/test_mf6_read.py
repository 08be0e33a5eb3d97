"""qvt.mf6's reader of MODFLOW 6 input: what read_simulation gives for models written
by flopy and by hand, and what it refuses."""

from __future__ import annotations

import textwrap
from pathlib import Path
from typing import Dict, Optional

import numpy as np
import pytest

from qvt.mf6._errors import InputError, UnsupportedError
from qvt.mf6._numbers import parse_columns, parse_floats
from qvt.mf6._read import budget_order, read_simulation

# ----------------------------------------------------------------------------- by hand

BASE = {
    "mfsim.nam": """
        BEGIN options
        END options
        BEGIN timing
          TDIS6 sim.tdis
        END timing
        BEGIN models
          gwf6 model.nam mymodel
        END models
        BEGIN exchanges
        END exchanges
        BEGIN solutiongroup 1
          ims6 sim.ims mymodel
        END solutiongroup
        """,
    "sim.tdis": """
        BEGIN options
          TIME_UNITS days
        END options
        BEGIN dimensions
          NPER 3
        END dimensions
        BEGIN perioddata
          1.0 1 1.0
          10.0 4 1.5
          5.0 2 1.0
        END perioddata
        """,
    "sim.ims": """
        BEGIN options
          COMPLEXITY moderate
        END options
        BEGIN nonlinear
          OUTER_HCLOSE 1e-6
        END nonlinear
        BEGIN linear
          INNER_RCLOSE 0.01 strict
          LINEAR_ACCELERATION bicgstab
        END linear
        """,
    "model.nam": """
        BEGIN options
        END options
        BEGIN packages
          DIS6 model.dis
          IC6 model.ic
          NPF6 model.npf
        END packages
        """,
    "model.dis": """
        BEGIN options
          LENGTH_UNITS meters
        END options
        BEGIN dimensions
          NLAY 2
          NROW 2
          NCOL 3
        END dimensions
        BEGIN griddata
          delr
            CONSTANT 10.0
          delc
            INTERNAL FACTOR 2.0
            1.0 2.0
          top
            CONSTANT 50.0
          botm LAYERED
            CONSTANT 20.0
            CONSTANT 0.0
        END griddata
        """,
    "model.ic": """
        BEGIN griddata
          strt
            CONSTANT 30.0
        END griddata
        """,
    "model.npf": """
        BEGIN options
        END options
        BEGIN griddata
          icelltype
            CONSTANT 1
          k
            CONSTANT 5.0
        END griddata
        """,
}


def write(folder: Path, files: Dict[str, str]) -> Path:
    for name, text in files.items():
        (folder / name).write_text(textwrap.dedent(text).lstrip("\n"))
    return folder


def model(tmp_path: Path, packages: str = "", **files: str) -> Path:
    """The base model, with lines added to the name file's PACKAGES block and files
    added or replaced (keys with dots written as underscores: model_chd)."""
    f = dict(BASE)
    if packages:
        f["model.nam"] = f["model.nam"].replace("        END packages", textwrap.indent(textwrap.dedent(packages), "  ") + "        END packages")
    for k, v in files.items():
        f[k.replace("_", ".", 1) if "." not in k else k] = v
    return write(tmp_path, f)


def test_base_model(tmp_path):
    sim = read_simulation(model(tmp_path))
    assert sim.tdis.time_units == "DAYS"
    np.testing.assert_array_equal(sim.tdis.nstp, [1, 4, 2])
    np.testing.assert_array_equal(sim.tdis.tsmult, [1.0, 1.5, 1.0])
    # COMPLEXITY MODERATE's defaults, OUTER_HCLOSE as outer_dvclose
    assert sim.ims.outer_dvclose == 1e-6 and sim.ims.outer_maximum == 50
    assert sim.ims.inner_maximum == 100 and sim.ims.inner_dvclose == 1e-2
    assert sim.ims.inner_rclose == 0.01 and sim.ims.rcloserecord == "STRICT"
    g = sim.gwf
    assert g.name == "MYMODEL" and g.listing == Path("model.lst")
    np.testing.assert_array_equal(g.dis.delc, [2.0, 4.0])
    np.testing.assert_array_equal(g.dis.botm, [20.0] * 6 + [0.0] * 6)
    assert g.dis.idomain.dtype == np.int32 and (g.dis.idomain == 1).all()
    np.testing.assert_array_equal(g.npf.k33, np.full(12, 5.0))
    assert g.sto is None and g.oc is None and g.boundaries == []


def test_simulation_options(tmp_path):
    files = dict(BASE)
    files["mfsim.nam"] = files["mfsim.nam"].replace("BEGIN options", "BEGIN options\n  CONTINUE\n  MEMORY_PRINT_OPTION summary")
    files["model.nam"] = files["model.nam"].replace("BEGIN options", "BEGIN options\n  LIST out.list\n  NEWTON\n  PRINT_FLOWS")
    sim = read_simulation(write(tmp_path, files))
    assert sim.continue_ and sim.ims.continue_
    g = sim.gwf
    assert g.listing == Path("out.list") and g.newton and not g.under_relaxation and g.print_flows


def test_default_package_names_follow_mf6(tmp_path):
    wel = """
        BEGIN dimensions
          MAXBOUND 1
        END dimensions
        BEGIN period 1
          1 1 1 -5.0
        END period
        """
    folder = model(
        tmp_path,
        "WEL6 a.wel\nCHD6 c.chd\nWEL6 b.wel mine\nWEL6 d.wel\n",
        **{"a.wel": wel, "b.wel": wel, "d.wel": wel, "c.chd": wel},
    )
    g = read_simulation(folder).gwf
    assert [b.pname for b in g.boundaries] == ["WEL-1", "CHD-1", "MINE", "WEL-3"]
    assert [b.pname for b in budget_order(g.boundaries)] == ["WEL-1", "MINE", "WEL-3", "CHD-1"]


def test_list_periods_carry_forward_and_empty_blocks_end(tmp_path):
    ghb = """
        BEGIN options
          BOUNDNAMES
          SAVE_FLOWS
        END options
        BEGIN dimensions
          MAXBOUND 2
        END dimensions
        BEGIN period 1
          # a comment line
          1 1 1 10.0 0.5 west
          2 2 3 12.0 1.5 'east side' # trailing comment
        END period
        BEGIN period 3
        END period
        """
    g = read_simulation(model(tmp_path, "GHB6 m.ghb\n", **{"m.ghb": ghb})).gwf
    b = g.boundaries[0]
    assert b.save_flows and b.pname == "GHB-1"
    p1, p2, p3 = b.periods
    assert p2 is p1 and p3 is None
    np.testing.assert_array_equal(p1.cells, [0, 11])
    np.testing.assert_array_equal(p1.values["bhead"], [10.0, 12.0])
    np.testing.assert_array_equal(p1.values["cond"], [0.5, 1.5])
    assert p1.boundnames == ["west", "east side"]


def test_open_close_list_and_arrays(tmp_path):
    (tmp_path / "list.txt").write_text("1 2 2 7.5\n2 1 3 8.5\n")
    (tmp_path / "k.txt").write_text("1 2 3\n4 5 6\n")
    (tmp_path / "k.bin").write_bytes(binary_array(np.arange(6.0) + 10, 3, 2))
    chd = """
        BEGIN dimensions
          MAXBOUND 2
        END dimensions
        BEGIN period 2
          OPEN/CLOSE list.txt
        END period
        """
    npf = """
        BEGIN griddata
          icelltype
            CONSTANT 0
          k LAYERED
            OPEN/CLOSE k.txt FACTOR 2.0 IPRN 3
            OPEN/CLOSE k.bin FACTOR 0.5 (BINARY)
        END griddata
        """
    g = read_simulation(model(tmp_path, "CHD6 m.chd\n", **{"m.chd": chd, "model.npf": npf})).gwf
    np.testing.assert_array_equal(g.npf.k, [2, 4, 6, 8, 10, 12, 5, 5.5, 6, 6.5, 7, 7.5])
    b = g.boundaries[0]
    assert b.periods[0] is None and b.periods[2] is b.periods[1]
    np.testing.assert_array_equal(b.periods[1].cells, [4, 8])
    np.testing.assert_array_equal(b.periods[1].values["head"], [7.5, 8.5])


def test_open_close_paths_are_relative_to_the_simulation_folder(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "k.txt").write_text(" ".join(str(v) for v in range(1, 13)))
    files = dict(BASE)
    files["model.nam"] = files["model.nam"].replace("NPF6 model.npf", "NPF6 sub/model.npf")
    files["sub/model.npf"] = BASE["model.npf"].replace("CONSTANT 5.0", "OPEN/CLOSE data/k.txt")
    g = read_simulation(write(tmp_path, files)).gwf
    np.testing.assert_array_equal(g.npf.k, np.arange(1.0, 13.0))


def test_binary_list(tmp_path):
    rec = np.dtype([("cell", "<i4", (3,)), ("val", "<f8", (3,))])
    a = np.zeros(2, rec)
    a["cell"] = [(1, 1, 2), (2, 2, 3)]
    a["val"] = [(40.0, 2.0, 39.0), (41.0, 3.0, 38.5)]
    (tmp_path / "riv.bin").write_bytes(a.tobytes())
    riv = """
        BEGIN dimensions
          MAXBOUND 2
        END dimensions
        BEGIN period 1
          OPEN/CLOSE riv.bin (BINARY)
        END period
        """
    b = read_simulation(model(tmp_path, "RIV6 m.riv\n", **{"m.riv": riv})).gwf.boundaries[0]
    np.testing.assert_array_equal(b.periods[2].cells, [1, 11])
    np.testing.assert_array_equal(b.periods[0].values["rbot"], [39.0, 38.5])


def binary_array(values: np.ndarray, m1: int, m2: int, integer: bool = False) -> bytes:
    head = np.array([1, 1], "<i4").tobytes() + np.array([0.0, 0.0], "<f8").tobytes()
    head += b"HEAD            " + np.array([m1, m2, 1], "<i4").tobytes()
    return head + np.asarray(values, "<i4" if integer else "<f8").tobytes()


def test_binary_array_in_records(tmp_path):
    # One header and record per layer, read into one array, as MF6 reads it.
    data = binary_array(np.arange(6.0), 3, 2) + binary_array(np.arange(6.0) + 6, 3, 2)
    (tmp_path / "strt.bin").write_bytes(data)
    (tmp_path / "idomain.bin").write_bytes(binary_array(np.array([1] * 11 + [0]), 12, 1, integer=True))
    ic = """
        BEGIN griddata
          strt
            OPEN/CLOSE strt.bin (BINARY)
        END griddata
        """
    dis = BASE["model.dis"].replace("        END griddata", "          idomain\n            OPEN/CLOSE idomain.bin (BINARY)\n        END griddata")
    g = read_simulation(model(tmp_path, **{"model.ic": ic, "model.dis": dis})).gwf
    np.testing.assert_array_equal(g.strt, np.arange(12.0))
    np.testing.assert_array_equal(g.dis.idomain, [1] * 11 + [0])


def test_rch_array_form_layers_and_inactive_cells(tmp_path):
    rch = """
        BEGIN options
          READASARRAYS
        END options
        BEGIN period 2
          recharge
            INTERNAL
            1 2 3
            4 5 6
        END period
        BEGIN period 3
          irch
            INTERNAL
            2 2 1
            1 1 2
        END period
        """
    dis = BASE["model.dis"].replace(
        "        END griddata", "          idomain LAYERED\n            INTERNAL\n            1 0 1 1 1 1\n            CONSTANT 1\n        END griddata"
    )
    g = read_simulation(model(tmp_path, "RCH6 m.rch\n", **{"m.rch": rch, "model.dis": dis})).gwf
    b = g.boundaries[0]
    assert b.array_form
    # Before its first block: MF6's initial arrays, zero on layer 1 (where the
    # inactive cell 1 has no node and gets no entry).
    np.testing.assert_array_equal(b.periods[0].cells, [0, 2, 3, 4, 5])
    np.testing.assert_array_equal(b.periods[0].values["recharge"], 0.0)
    np.testing.assert_array_equal(b.periods[1].cells, [0, 2, 3, 4, 5])
    np.testing.assert_array_equal(b.periods[1].values["recharge"], [1, 3, 4, 5, 6])
    # IRCH given, RECHARGE kept from period 2.
    np.testing.assert_array_equal(b.periods[2].cells, [6, 7, 2, 3, 4, 11])
    np.testing.assert_array_equal(b.periods[2].values["recharge"], [1, 2, 3, 4, 5, 6])


def test_evt_array_form_and_sto_periods(tmp_path):
    evt = """
        BEGIN options
          READASARRAYS
          FIXED_CELL
        END options
        BEGIN period 1
          surface
            CONSTANT 45.0
          rate
            CONSTANT 0.002
          depth
            CONSTANT 3.0
        END period
        BEGIN period 2
        END period
        BEGIN period 3
          ievt
            CONSTANT 2
        END period
        """
    sto = """
        BEGIN options
          STORAGECOEFFICIENT
        END options
        BEGIN griddata
          iconvert
            CONSTANT 1
          ss
            CONSTANT 1e-5
          sy LAYERED
            CONSTANT 0.2
            CONSTANT 0.1
        END griddata
        BEGIN period 2
          STEADY-STATE
        END period
        BEGIN period 3
          TRANSIENT
        END period
        """
    g = read_simulation(model(tmp_path, "STO6 m.sto\nEVT6 m.evt\n", **{"m.evt": evt, "m.sto": sto})).gwf
    np.testing.assert_array_equal(g.sto.transient, [True, False, True])
    assert g.sto.storagecoefficient
    np.testing.assert_array_equal(g.sto.sy, [0.2] * 6 + [0.1] * 6)
    b = g.boundaries[0]
    assert b.fixed_cell and b.array_form
    # An empty block changes nothing in the array form.
    assert b.periods[1].cells.tolist() == list(range(6))
    np.testing.assert_array_equal(b.periods[1].values["rate"], 0.002)
    assert b.periods[2].cells.tolist() == list(range(6, 12))
    np.testing.assert_array_equal(b.periods[2].values["depth"], 3.0)


@pytest.mark.parametrize(
    "lines, save_head",
    [
        ({1: "SAVE HEAD ALL"}, [[True], [True] * 4, [True] * 2]),
        ({1: "SAVE HEAD LAST"}, [[True], [False, False, False, True], [False, True]]),
        ({2: "SAVE HEAD FIRST\nSAVE HEAD LAST"}, [[False], [True, False, False, True], [True, True]]),
        ({1: "SAVE HEAD FREQUENCY 2", 3: ""}, [[False], [False, True, False, True], [False, False]]),
        ({2: "SAVE HEAD STEPS 1 3 9", 3: "PRINT BUDGET ALL"}, [[False], [True, False, True, False], [False, False]]),
    ],
)
def test_output_control_per_step(tmp_path, lines, save_head):
    blocks = "".join("BEGIN period %d\n  %s\nEND period\n" % (p, t.replace("\n", "\n  ")) for p, t in lines.items())
    oc = "BEGIN options\n  HEAD FILEOUT out.hds\n  BUDGET FILEOUT out.cbc\nEND options\n" + blocks
    g = read_simulation(model(tmp_path, "OC6 m.oc\n", **{"m.oc": oc})).gwf
    assert g.oc.head_file == Path("out.hds") and g.oc.budget_file == Path("out.cbc")
    assert [m.tolist() for m in g.oc.save_head] == save_head
    # MF6 prints the budget table at the end of every period whatever OC says.
    assert all(m[-1] for m in g.oc.print_budget)


def test_obs(tmp_path):
    obs = """
        BEGIN options
          DIGITS 8
        END options
        BEGIN continuous FILEOUT heads.csv
          h1 HEAD 1 1 1
          d2 drawdown 2 2 3
        END continuous
        """
    g = read_simulation(model(tmp_path, "OBS6 m.obs\n", **{"m.obs": obs})).gwf
    (o,) = g.obs
    assert o.path == Path("heads.csv") and o.digits == 8
    assert [(x.name, x.kind, x.cell) for x in o.observations] == [("H1", "HEAD", 0), ("D2", "DRAWDOWN", 11)]


def add_option(text: str, block: str, line: str) -> str:
    """`text` with `line` added to its `block` (which is created when absent)."""
    key = "BEGIN %s" % block
    if key in text:
        return text.replace(key, key + "\n  " + line, 1)
    new = "BEGIN %s\n  %s\nEND %s\n" % (block, line, block.split()[0])
    return textwrap.dedent(text) + new if block.startswith("period") else new + textwrap.dedent(text)


WEL = "BEGIN dimensions\n  MAXBOUND 1\nEND dimensions\nBEGIN period 1\n  1 1 1 -5.0\nEND period\n"
EVT = "BEGIN dimensions\n  MAXBOUND 1\n  NSEG 1\nEND dimensions\nBEGIN period 1\n  1 1 1 40.0 0.001 2.0\nEND period\n"


@pytest.mark.parametrize(
    "file, block, line, extra, named",
    [
        ("model.npf", "options", "ALTERNATIVE_CELL_AVERAGING LOGARITHMIC", None, "ALTERNATIVE_CELL_AVERAGING"),
        ("model.npf", "options", "VARIABLECV DEWATERED", None, "VARIABLECV"),
        ("model.npf", "options", "PERCHED", None, "PERCHED"),
        ("model.npf", "options", "REWET WETFCT 1.0 IWETIT 1 IHDWET 0", None, "REWET"),
        ("model.npf", "options", "XT3D", None, "XT3D"),
        ("model.npf", "options", "SAVE_SPECIFIC_DISCHARGE", None, "SAVE_SPECIFIC_DISCHARGE"),
        ("model.npf", "options", "SAVE_SATURATION", None, "SAVE_SATURATION"),
        ("model.npf", "options", "TVK6 FILEIN m.tvk", None, "TVK6"),
        ("model.npf", "griddata", "angle1\n    CONSTANT 0.0", None, "ANGLE1"),
        ("model.npf", "griddata", "wetdry\n    CONSTANT 0.1", None, "WETDRY"),
        ("model.dis", "griddata", "idomain\n    CONSTANT -1", None, "IDOMAIN value -1"),
        ("model.dis", "griddata", "idomain\n    CONSTANT 2", None, "IDOMAIN value 2"),
        ("model.dis", "options", "EXPORT_ARRAY_NETCDF", None, "EXPORT_ARRAY_NETCDF"),
        ("model.nam", "packages", "HFB6 m.hfb", None, "HFB6"),
        ("model.nam", "packages", "GNC6 m.gnc", None, "GNC6"),
        ("model.nam", "packages", "MVR6 m.mvr", None, "MVR6"),
        ("model.nam", "packages", "LAK6 m.lak", None, "LAK6"),
        ("model.nam", "packages", "SFR6 m.sfr", None, "SFR6"),
        ("model.nam", "packages", "MAW6 m.maw", None, "MAW6"),
        ("model.nam", "packages", "UZF6 m.uzf", None, "UZF6"),
        ("model.nam", "packages", "CSUB6 m.csub", None, "CSUB6"),
        ("model.nam", "packages", "BUY6 m.buy", None, "BUY6"),
        ("model.nam", "packages", "VSC6 m.vsc", None, "VSC6"),
        ("model.nam", "packages", "API6 m.api", None, "API6"),
        ("model.nam", "packages", "DISU6 m.disu", None, "DISU6"),
        ("model.nam", "options", "NC_MESH2D FILEOUT x.nc", None, "NC_MESH2D"),
        ("mfsim.nam", "models", "gwf6 other.nam other", None, "2 models"),
        ("mfsim.nam", "exchanges", "GWF6-GWF6 x.gwfgwf mymodel other", None, "exchanges"),
        ("mfsim.nam", "options", "HPC6 FILEIN x.hpc", None, "HPC6"),
        ("sim.tdis", "options", "ATS6 FILEIN x.ats", None, "ATS6"),
        ("sim.ims", "options", "NO_PTC", None, "NO_PTC"),
        ("sim.ims", "linear", "FANCY_OPTION 3", None, "FANCY_OPTION"),
        ("m.wel", "options", "AUXILIARY conc", WEL, "AUXILIARY"),
        ("m.wel", "options", "AUXMULTNAME mult", WEL, "AUXMULTNAME"),
        ("m.wel", "options", "TS6 FILEIN x.ts", WEL, "TS6"),
        ("m.wel", "options", "OBS6 FILEIN x.obs", WEL, "OBS6"),
        ("m.wel", "options", "MOVER", WEL, "MOVER"),
        ("m.wel", "options", "AUTO_FLOW_REDUCE 0.1", WEL, "AUTO_FLOW_REDUCE"),
        ("m.wel", "period 2", "1 1 1 myseries", WEL, "time series"),
        ("m.wel", "period 2", "1 1 1 1.0\n  1 1 2 1.0", WEL, "MAXBOUND"),
        ("m.evt", "dimensions", "NSEG 3", EVT.replace("  NSEG 1\n", ""), "NSEG 3"),
        ("m.evt", "options", "SURF_RATE_SPECIFIED", EVT, "SURF_RATE_SPECIFIED"),
        ("m.rch", "options", "TAS6 FILEIN x.tas", "BEGIN options\n  READASARRAYS\nEND options\n", "TAS6"),
        ("m.sto", "options", "SS_CONFINED_ONLY", "BEGIN griddata\n  iconvert\n    CONSTANT 0\n  ss\n    CONSTANT 1e-5\nEND griddata\n", "SS_CONFINED_ONLY"),
        ("m.oc", "options", "BUDGETCSV FILEOUT x.csv", "", "BUDGETCSV"),
        ("m.obs", "continuous FILEOUT o.csv", "f FLOW-JA-FACE 1 1 1 1 1 2", "BEGIN continuous FILEOUT o.csv\nEND continuous\n", "FLOW-JA-FACE"),
        ("m.obs", "continuous FILEOUT o.csv", "w HEAD mywells", "BEGIN continuous FILEOUT o.csv\nEND continuous\n", "boundname"),
        ("m.obs", "continuous FILEOUT o.csv BINARY", "h HEAD 1 1 1", "BEGIN continuous FILEOUT o.csv BINARY\nEND continuous\n", "BINARY"),
    ],
)
def test_refused_inputs_name_the_option(tmp_path, file, block, line, extra, named):
    files = dict(BASE)
    pk = {"m.wel": "WEL6", "m.evt": "EVT6", "m.rch": "RCH6", "m.sto": "STO6", "m.oc": "OC6", "m.obs": "OBS6"}
    if extra is not None:
        files[file] = extra
        files["model.nam"] = add_option(files["model.nam"], "packages", "%s %s" % (pk[file], file))
    files[file] = add_option(textwrap.dedent(files[file]), block, line)
    write(tmp_path, files)
    with pytest.raises(UnsupportedError) as e:
        read_simulation(tmp_path)
    msg = str(e.value)
    assert named in msg and "not supported by qvt" in msg and "(%s)" % file in msg


@pytest.mark.parametrize(
    "file, old, new, where",
    [
        ("model.dis", "1.0 2.0", "1.0 x2.0", "model.dis), line 14"),
        ("model.dis", "1.0 2.0", "1.0", "model.dis"),
        ("model.ic", "CONSTANT 30.0", "CONSTANT abc", "model.ic), line 3"),
        ("model.npf", "END griddata", "END options", "model.npf), line 8"),
        ("sim.tdis", "NPER 3", "NPER three", "sim.tdis), line 5"),
    ],
)
def test_malformed_input_names_file_and_line(tmp_path, file, old, new, where):
    files = dict(BASE)
    files[file] = files[file].replace(old, new)
    write(tmp_path, files)
    with pytest.raises(InputError) as e:
        read_simulation(tmp_path)
    assert where in str(e.value)


def test_list_cell_in_inactive_cell_is_an_error(tmp_path):
    dis = BASE["model.dis"].replace("        END griddata", "          idomain\n            CONSTANT 0\n        END griddata")
    dis = dis.replace("CONSTANT 0\n", "INTERNAL\n            0 1 1 1 1 1 1 1 1 1 1 1\n", 1)
    with pytest.raises(InputError, match="active grid domain"):
        read_simulation(model(tmp_path, "WEL6 m.wel\n", **{"m.wel": WEL, "model.dis": dis}))


# ----------------------------------------------------------------------------- numbers


@pytest.mark.parametrize("fmt", ["%.8f", "%17.8f", "%.8E", "%16.8E", "%r", "%.3g", "%12.4e", "%.17g"])
def test_numbers_read_as_strtod(fmt):
    rng = np.random.default_rng(5)
    v = np.concatenate([rng.normal(0, 1, 300) * 10.0 ** rng.integers(-30, 30, 300), [0.0, -1.5, 123456789.125, 1e-300]])
    tokens = [fmt % float(x) for x in v]
    text = "\n".join(" ".join(tokens[i : i + 7]) for i in range(0, len(tokens), 7)).encode()
    out = parse_floats(text)
    assert out is not None
    np.testing.assert_array_equal(out, [float(t) for t in tokens])


@pytest.mark.parametrize("fmt", ["%15.8f", "%17.8E", "%14.4e"])
def test_numbers_in_columns(fmt):
    rng = np.random.default_rng(6)
    v = np.round(rng.normal(0, 50, (40, 9)), 6)
    v[3, 4] = -0.0001
    lines = ["  " + "".join(fmt % x for x in row) for row in v]
    buf = np.frombuffer(("\n".join(lines) + "\n").encode(), np.uint8).reshape(40, len(lines[0]) + 1)[:, :-1]
    out = parse_columns(buf, v.size)
    assert out is not None
    np.testing.assert_array_equal(out, [float(fmt % x) for x in v.ravel()])


@pytest.mark.parametrize("bad", ["1.0.0", "1.5-3", "1e", "--1.0", "1.0 x"])
def test_numbers_fast_paths_refuse_what_they_cannot_read(bad):
    assert parse_floats(("1.0 2.0 " + bad).encode()) is None


# ----------------------------------------------------------------------------- flopy

def _flopy():
    return pytest.importorskip("flopy", reason="flopy writes the models these tests read")


def _common(sim_ws: Path, nper: int = 3):
    fp = _flopy()
    sim = fp.mf6.MFSimulation(sim_name="s", sim_ws=str(sim_ws), exe_name="mf6")
    fp.mf6.ModflowTdis(sim, nper=nper, perioddata=[(1.0, 1, 1.0)] + [(10.0, 3, 1.2)] * (nper - 1), time_units="days")
    fp.mf6.ModflowIms(sim, outer_dvclose=1e-5, outer_maximum=40, inner_dvclose=1e-6, inner_maximum=77, rcloserecord=[1e-3, "L2NORM_RCLOSE"])
    return fp, sim


def test_flopy_dis_model_with_every_package(tmp_path):
    fp, sim = _common(tmp_path)
    gwf = fp.mf6.ModflowGwf(sim, modelname="m", newtonoptions="NEWTON UNDER_RELAXATION", save_flows=True)
    nlay, nrow, ncol = 2, 3, 4
    rng = np.random.default_rng(2)
    # values of six decimals, which flopy's eight print exactly
    top = np.round(50 + rng.random((nrow, ncol)), 6)
    botm = np.stack([np.full((nrow, ncol), 20.0), np.round(rng.random((nrow, ncol)), 6)])
    idomain = np.ones((nlay, nrow, ncol), int)
    idomain[1, 2, 3] = 0
    fp.mf6.ModflowGwfdis(
        gwf, nlay=nlay, nrow=nrow, ncol=ncol, delr=[1.0, 2.0, 3.0, 4.0], delc=5.0,
        top={"data": top, "binary": True, "filename": "top.bin"}, botm=botm, idomain=idomain,
    )
    strt = np.round(30 + rng.random((nlay, nrow, ncol)), 6)
    fp.mf6.ModflowGwfic(gwf, strt=strt)
    k = np.round(1 + rng.random((nlay, nrow, ncol)), 6)
    fp.mf6.ModflowGwfnpf(
        gwf, icelltype=[1, 0], k={"data": k, "factor": 2.0}, k33=0.1, k33overk=True, thickstrt=True, save_flows=True
    )
    fp.mf6.ModflowGwfsto(gwf, iconvert=1, ss=1e-5, sy=[0.2, 0.1], steady_state={0: True}, transient={1: True})
    fp.mf6.ModflowGwfchd(gwf, stress_period_data={0: [((0, 0, 0), 45.0), ((1, 2, 2), 44.0)], 2: []}, boundnames=False)
    fp.mf6.ModflowGwfwel(gwf, stress_period_data={1: [((1, 1, 1), -3.0, "w1")]}, boundnames=True, pname="wells")
    fp.mf6.ModflowGwfghb(gwf, stress_period_data={0: [((0, 1, 3), 40.0, 2.0)]})
    fp.mf6.ModflowGwfriv(gwf, stress_period_data={0: [((0, 2, 0), 41.0, 3.0, 39.0)]})
    fp.mf6.ModflowGwfdrn(gwf, stress_period_data={0: [((0, 0, 3), 42.0, 4.0)]})
    fp.mf6.ModflowGwfrch(gwf, stress_period_data={0: [((0, 0, 1), 1e-3)]})
    rech = np.round(rng.random((nrow, ncol)) * 1e-3, 9)
    fp.mf6.ModflowGwfrcha(gwf, recharge={1: rech}, irch={1: np.zeros((nrow, ncol), int)}, pname="rcha")
    fp.mf6.ModflowGwfevt(gwf, stress_period_data={0: [((0, 1, 1), 49.0, 2e-3, 3.0)]}, nseg=1)
    fp.mf6.ModflowGwfevta(gwf, surface=49.5, rate={0: 1e-3, 2: 2e-3}, depth=2.5, pname="evta")
    fp.mf6.ModflowGwfoc(
        gwf, head_filerecord="m.hds", budget_filerecord="m.cbc",
        saverecord={0: [("HEAD", "ALL")], 1: [("HEAD", "LAST"), ("BUDGET", "FREQUENCY", 2)]},
        printrecord={0: [("BUDGET", "ALL")]},
    )
    fp.mf6.ModflowUtlobs(gwf, continuous={"m.obs.csv": [("h", "HEAD", (0, 1, 1)), ("d", "DRAWDOWN", (1, 0, 2))]}, digits=10)
    sim.write_simulation(silent=True)

    s = read_simulation(tmp_path)
    assert s.ims.outer_dvclose == 1e-5 and s.ims.outer_maximum == 40 and s.ims.inner_maximum == 77
    assert s.ims.inner_rclose == 1e-3 and s.ims.rcloserecord == "L2NORM_RCLOSE"
    g = s.gwf
    assert g.newton and g.under_relaxation and g.save_flows
    np.testing.assert_array_equal(g.dis.top, top.ravel())
    np.testing.assert_array_equal(g.dis.botm, botm.ravel())
    np.testing.assert_array_equal(g.dis.idomain, idomain.ravel())
    np.testing.assert_array_equal(g.dis.delr, [1.0, 2.0, 3.0, 4.0])
    np.testing.assert_array_equal(g.strt, strt.ravel())
    np.testing.assert_array_equal(g.npf.k, 2 * k.ravel())
    np.testing.assert_allclose(g.npf.k33, 0.2 * k.ravel(), rtol=1e-15)
    np.testing.assert_array_equal(g.npf.icelltype, [1] * 12 + [0] * 12)
    assert g.npf.thickstrt and g.npf.save_flows
    np.testing.assert_array_equal(g.sto.transient, [False, True, True])
    np.testing.assert_array_equal(g.sto.sy, [0.2] * 12 + [0.1] * 12)
    by = {b.pname: b for b in g.boundaries}
    assert [b.ftype for b in g.boundaries] == ["CHD", "WEL", "GHB", "RIV", "DRN", "RCH", "RCH", "EVT", "EVT"]
    chd = next(b for b in g.boundaries if b.ftype == "CHD")
    np.testing.assert_array_equal(chd.periods[0].cells, [0, 22])
    assert chd.periods[1] is chd.periods[0] and chd.periods[2] is None
    wel = by["WELLS"]
    assert wel.periods[0] is None and wel.periods[1].boundnames == ["w1"]
    np.testing.assert_array_equal(wel.periods[1].cells, [17])
    riv = next(b for b in g.boundaries if b.ftype == "RIV")
    assert {c: v.tolist() for c, v in riv.periods[2].values.items()} == {"stage": [41.0], "cond": [3.0], "rbot": [39.0]}
    rcha = by["RCHA"]
    assert rcha.array_form
    np.testing.assert_array_equal(rcha.periods[1].cells, np.arange(12))
    np.testing.assert_array_equal(rcha.periods[1].values["recharge"], rech.ravel())
    evta = by["EVTA"]
    np.testing.assert_array_equal(evta.periods[1].values["rate"], 1e-3)
    np.testing.assert_array_equal(evta.periods[2].values["rate"], 2e-3)
    np.testing.assert_array_equal(evta.periods[2].values["surface"], 49.5)
    oc = g.oc
    assert oc.head_file == Path("m.hds") and oc.budget_file == Path("m.cbc")
    assert [m.tolist() for m in oc.save_head] == [[True], [False, False, True], [False, False, True]]
    assert [m.tolist() for m in oc.save_budget] == [[False], [False, True, False], [False, True, False]]
    (o,) = g.obs
    assert o.digits == 10 and [(x.kind, x.cell) for x in o.observations] == [("HEAD", 5), ("DRAWDOWN", 14)]


def test_flopy_disv_model(tmp_path):
    fp, sim = _common(tmp_path, nper=2)
    gwf = fp.mf6.ModflowGwf(sim, modelname="v")
    # two by two squares of 10 m
    verts = [(i, x, y) for i, (x, y) in enumerate((x, y) for y in (20.0, 10.0, 0.0) for x in (0.0, 10.0, 20.0))]
    cells = []
    for r in range(2):
        for c in range(2):
            v0 = r * 3 + c
            cells.append((r * 2 + c, 5.0 + 10 * c, 15.0 - 10 * r, 4, v0, v0 + 1, v0 + 4, v0 + 3))
    fp.mf6.ModflowGwfdisv(
        gwf, nlay=2, ncpl=4, nvert=9, top=10.0, botm=[[5.0, 5.0, 5.0, 4.0], [0.0] * 4], vertices=verts, cell2d=cells,
        idomain=[[1, 1, 1, 1], [1, 0, 1, 1]],
    )
    fp.mf6.ModflowGwfic(gwf, strt=7.0)
    fp.mf6.ModflowGwfnpf(gwf, icelltype=0, k=[{"data": [1.0, 2.0, 3.0, 4.0], "factor": 1.0}, 9.0])
    fp.mf6.ModflowGwfchd(gwf, stress_period_data={0: [((1, 3), 6.0)]})
    fp.mf6.ModflowGwfrcha(gwf, recharge={0: [1e-3, 2e-3, 3e-3, 4e-3]}, irch={0: [1, 1, 0, 0]})
    sim.write_simulation(silent=True)

    g = read_simulation(tmp_path).gwf
    d = g.dis
    assert d.nlay == 2 and d.ncpl == 4 and d.ncells == 8
    np.testing.assert_array_equal(d.botm, [5, 5, 5, 4, 0, 0, 0, 0])
    np.testing.assert_array_equal(d.vertices[4], [10.0, 10.0])
    np.testing.assert_array_equal(d.centres[3], [15.0, 5.0])
    assert [v.tolist() for v in d.cell_vertices] == [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7]]
    np.testing.assert_array_equal(g.npf.k, [1, 2, 3, 4, 9, 9, 9, 9])
    chd = g.boundaries[0]
    np.testing.assert_array_equal(chd.periods[1].cells, [7])
    rch = g.boundaries[1]
    # flopy's irch 1 is MF6's layer 2, whose cell 2 is inactive
    np.testing.assert_array_equal(rch.periods[0].cells, [4, 2, 3])
    np.testing.assert_array_equal(rch.periods[0].values["recharge"], [1e-3, 3e-3, 4e-3])
