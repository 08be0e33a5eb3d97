"""Reading a MODFLOW 6 simulation folder into the dataclasses of _data.py.

Only what qvt runs is accepted; every option or package that would change what MF6
computes, and that qvt does not do, is refused with UnsupportedError before anything
is solved. Input that MF6 itself would not read is an InputError naming the file and
line.
"""

from __future__ import annotations

import threading
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

from ._data import (
    BOUNDARY_COLUMNS,
    Boundary,
    Dis,
    Disv,
    Gwf,
    Ims,
    Npf,
    ObsFile,
    Observation,
    OutputControl,
    Simulation,
    Sto,
    Stress,
    Tdis,
)
from ._errors import InputError, UnsupportedError
from ._mf6file import Block, Mf6File, parse_list, split_tokens

__all__ = ["read_simulation", "budget_order"]

# MF6 builds its stress packages (and so orders its budget terms) by type in this
# order, then in name-file order within a type.
MF6_BOUNDARY_ORDER = ("WEL", "DRN", "RIV", "GHB", "RCH", "EVT", "CHD")

_BOUNDARY_TYPES = {"CHD6", "WEL6", "RCH6", "EVT6", "GHB6", "RIV6", "DRN6"}
_BASE_TYPES = {"DIS6", "DISV6", "IC6", "NPF6", "STO6", "OC6", "OBS6"}

Grid = Union[Dis, Disv]


def budget_order(boundaries: List[Boundary]) -> List[Boundary]:
    """The boundary packages in the order MF6 creates them (its budget order)."""
    return sorted(boundaries, key=lambda b: MF6_BOUNDARY_ORDER.index(b.ftype))


def read_simulation(folder: Union[str, Path]) -> Simulation:
    """Read the simulation in `folder` (its mfsim.nam and every file it names)."""
    return _Reader(Path(folder)).read()


# ----------------------------------------------------------------------------- helpers


def _word(f: Mf6File, k: int, toks: List[str], i: int, what: str) -> str:
    if i >= len(toks):
        raise f.error(k, "%s: a value is missing" % what)
    return toks[i]


def _int(f: Mf6File, k: int, toks: List[str], i: int, what: str) -> int:
    t = _word(f, k, toks, i, what)
    try:
        return int(t)
    except ValueError:
        raise f.error(k, "%s: %r is not an integer" % (what, t)) from None


def _float(f: Mf6File, k: int, toks: List[str], i: int, what: str) -> float:
    t = _word(f, k, toks, i, what)
    try:
        return float(t.replace("d", "e").replace("D", "e"))
    except ValueError:
        raise f.error(k, "%s: %r is not a number" % (what, t)) from None


def _options(
    f: Mf6File,
    b: Block,
    handlers: Dict[str, Callable[[int, List[str]], None]],
    accepted: Tuple[str, ...] = (),
    refused: Optional[Dict[str, str]] = None,
) -> None:
    """Walk an OPTIONS-like block: a handler per keyword, accepted keywords that
    change nothing qvt computes, and everything else refused by name."""
    refused = refused or {}
    while True:
        got = b.next()
        if got is None:
            return
        k, toks = got
        key = toks[0].upper()
        if key in handlers:
            handlers[key](k, toks)
        elif key in accepted:
            pass
        elif key in refused:
            raise f.unsupported(refused[key])
        else:
            raise f.unsupported("option %s" % key)


def _blocks(f: Mf6File, allowed: Tuple[str, ...], repeatable: Tuple[str, ...] = ()):
    seen = set()
    while True:
        b = f.next_block()
        if b is None:
            return
        if b.name not in allowed:
            raise f.error(b.k, "unknown block %s" % b.name)
        if b.name in seen and b.name not in repeatable:
            raise f.error(b.k, "block %s given twice" % b.name)
        seen.add(b.name)
        yield b
        b.skip()


def _period_number(f: Mf6File, b: Block, last: int) -> int:
    if not b.args:
        raise f.error(b.k, "BEGIN PERIOD without a period number")
    try:
        iper = int(b.args[0])
    except ValueError:
        raise f.error(b.k, "period number %r is not an integer" % b.args[0]) from None
    if iper <= last:
        raise f.error(b.k, "period numbers not increasing: %d after %d" % (iper, last))
    if iper < 1:
        raise f.error(b.k, "period number %d is not valid" % iper)
    return iper


_EXPORT = ("EXPORT_ARRAY_ASCII",)
_NETCDF = {"EXPORT_ARRAY_NETCDF": "option EXPORT_ARRAY_NETCDF", "NCF6": "option NCF6 (NetCDF input)"}


# ----------------------------------------------------------------------------- reader


class _Reader:
    def __init__(self, folder: Path):
        self.folder = folder
        self.pool: Optional[ThreadPoolExecutor] = None
        self.files: Dict[Tuple[str, str], "Future[Mf6File]"] = {}
        # Set once the grid's arrays are read (the packages read theirs meanwhile).
        self.grid_done: Optional[threading.Event] = None

    def _idomain(self, dis: Grid) -> np.ndarray:
        done = self.grid_done
        if done is not None:
            done.wait()
        return dis.idomain

    def open(self, name: str, pkg: str) -> Mf6File:
        fut = self.files.pop((name, pkg), None)
        if fut is not None:
            return fut.result()
        return Mf6File(self.folder / name, name, pkg, self.folder)

    def prefetch(self, names: List[Tuple[str, str]]) -> None:
        """Start reading these files (and finding their lines) in the pool."""
        assert self.pool is not None
        for name, pkg in names:
            self.files[(name, pkg)] = self.pool.submit(Mf6File, self.folder / name, name, pkg, self.folder)

    # ------------------------------------------------------------------ mfsim.nam
    def read(self) -> Simulation:
        f = self.open("mfsim.nam", "MFSIM")
        opts = {"continue": False}
        tdis_file: Optional[str] = None
        models: List[Tuple[int, List[str]]] = []
        groups = 0
        slns: List[Tuple[int, List[str]]] = []

        def _continue(k, toks):
            opts["continue"] = True

        for b in _blocks(f, ("OPTIONS", "TIMING", "MODELS", "EXCHANGES", "SOLUTIONGROUP")):
            if b.name == "OPTIONS":
                _options(
                    f,
                    b,
                    {"CONTINUE": _continue},
                    accepted=("NOCHECK", "MEMORY_PRINT_OPTION", "PROFILE_OPTION", "MAXERRORS", "PRINT_INPUT"),
                    refused={"HPC6": "option HPC6 (parallel runs)"},
                )
            elif b.name == "TIMING":
                while True:
                    got = b.next()
                    if got is None:
                        break
                    k, toks = got
                    key = toks[0].upper()
                    if key == "TDIS6":
                        tdis_file = _word(f, k, toks, 1, "TDIS6")
                    else:
                        raise f.unsupported("TIMING entry %s" % key)
            elif b.name == "MODELS":
                while True:
                    got = b.next()
                    if got is None:
                        break
                    models.append(got)
            elif b.name == "EXCHANGES":
                got = b.next()
                if got is not None:
                    raise f.unsupported("exchanges (%s)" % got[1][0].upper())
            else:
                groups += 1
                if groups > 1:
                    raise f.unsupported("more than one solution group")
                while True:
                    got = b.next()
                    if got is None:
                        break
                    k, toks = got
                    key = toks[0].upper()
                    if key == "MXITER":
                        if _int(f, k, toks, 1, "MXITER") != 1:
                            raise f.unsupported("option MXITER other than 1")
                    else:
                        slns.append(got)
        if tdis_file is None:
            raise InputError("MFSIM (mfsim.nam): no TDIS6 file in block TIMING")
        if len(models) != 1:
            raise f.unsupported("%d models (qvt runs exactly one GWF6 model)" % len(models))
        k, toks = models[0]
        if len(toks) < 3:
            raise f.error(k, "a model needs a type, a name file and a name")
        if toks[0].upper() != "GWF6":
            raise f.unsupported("model type %s" % toks[0].upper())
        gwf_nam, mname = toks[1], toks[2].upper()
        if len(slns) != 1:
            raise f.unsupported("%d solutions (qvt runs exactly one IMS6)" % len(slns))
        k, toks = slns[0]
        if toks[0].upper() != "IMS6":
            raise f.unsupported("solution type %s" % toks[0].upper())
        ims_file = _word(f, k, toks, 1, "IMS6")
        names = [t.upper() for t in toks[2:]]
        if names and mname not in names:
            raise f.error(k, "model %s is not in the solution" % mname)
        tdis = self.read_tdis(tdis_file)
        ims = self.read_ims(ims_file)
        ims.continue_ = bool(opts["continue"])
        gwf = self.read_gwf(gwf_nam, mname, tdis)
        return Simulation(folder=self.folder, tdis=tdis, ims=ims, gwf=gwf, continue_=opts["continue"])

    # ------------------------------------------------------------------ TDIS
    def read_tdis(self, name: str) -> Tdis:
        f = self.open(name, "TDIS")
        st: Dict[str, Any] = {"units": None, "nper": 1}
        rows: List[Tuple[int, List[str]]] = []

        def units(k, toks):
            st["units"] = _word(f, k, toks, 1, "TIME_UNITS").upper()

        for b in _blocks(f, ("OPTIONS", "DIMENSIONS", "PERIODDATA")):
            if b.name == "OPTIONS":
                _options(
                    f,
                    b,
                    {"TIME_UNITS": units},
                    accepted=("START_DATE_TIME",),
                    refused={"ATS6": "option ATS6 (adaptive time steps)"},
                )
            elif b.name == "DIMENSIONS":
                for k, toks in iter(b.next, None):
                    if toks[0].upper() == "NPER":
                        st["nper"] = _int(f, k, toks, 1, "NPER")
                    else:
                        raise f.error(k, "unknown dimension %s" % toks[0])
            else:
                rows = list(iter(b.next, None))
        nper = st["nper"]
        if nper < 1:
            raise InputError("TDIS (%s): NPER must be at least 1" % name)
        if len(rows) < nper:
            raise InputError("TDIS (%s): PERIODDATA holds %d of %d periods" % (name, len(rows), nper))
        perlen = np.array([_float(f, k, t, 0, "PERLEN") for k, t in rows[:nper]])
        nstp = np.array([_int(f, k, t, 1, "NSTP") for k, t in rows[:nper]], dtype=np.int64)
        tsmult = np.array([_float(f, k, t, 2, "TSMULT") for k, t in rows[:nper]])
        for i, (k, _t) in enumerate(rows[:nper]):
            if nstp[i] < 1:
                raise f.error(k, "NSTP must be at least 1")
            if perlen[i] < 0:
                raise f.error(k, "PERLEN must not be negative")
            if tsmult[i] <= 0:
                raise f.error(k, "TSMULT must be positive")
        return Tdis(time_units=st["units"], perlen=perlen, nstp=nstp, tsmult=tsmult)

    # ------------------------------------------------------------------ IMS
    def read_ims(self, name: str) -> Ims:
        f = self.open(name, "IMS")
        complexity = "SIMPLE"
        print_option: Optional[str] = None
        given: Dict[str, Any] = {}
        rclose_opt = "ABSOLUTE"
        blocks = list(_blocks_read(f, ("OPTIONS", "NONLINEAR", "LINEAR")))
        for b, lines in blocks:
            if b.name == "OPTIONS":
                for k, toks in lines:
                    key = toks[0].upper()
                    if key == "PRINT_OPTION":
                        print_option = _word(f, k, toks, 1, key).upper()
                    elif key == "COMPLEXITY":
                        complexity = _word(f, k, toks, 1, key).upper()
                        if complexity not in ("SIMPLE", "MODERATE", "COMPLEX"):
                            raise f.error(k, "unknown COMPLEXITY %s" % complexity)
                    elif key in ("CSV_OUTPUT", "CSV_OUTER_OUTPUT", "CSV_INNER_OUTPUT", "ATS_OUTER_MAXIMUM_FRACTION"):
                        pass
                    elif key == "NO_PTC":
                        raise f.unsupported("option NO_PTC")
                    else:
                        raise f.unsupported("option %s" % key)
            elif b.name == "NONLINEAR":
                for k, toks in lines:
                    key = toks[0].upper()
                    if key in ("OUTER_DVCLOSE", "OUTER_HCLOSE"):
                        given["outer_dvclose"] = _float(f, k, toks, 1, key)
                    elif key == "OUTER_MAXIMUM":
                        given["outer_maximum"] = _int(f, k, toks, 1, key)
                    elif key in (
                        "UNDER_RELAXATION",
                        "UNDER_RELAXATION_GAMMA",
                        "UNDER_RELAXATION_THETA",
                        "UNDER_RELAXATION_KAPPA",
                        "UNDER_RELAXATION_MOMENTUM",
                        "BACKTRACKING_NUMBER",
                        "BACKTRACKING_TOLERANCE",
                        "BACKTRACKING_REDUCTION_FACTOR",
                        "BACKTRACKING_RESIDUAL_LIMIT",
                        "OUTER_RCLOSEBND",
                        "LINEAR_SOLVER",
                    ):
                        pass
                    else:
                        raise f.unsupported("option %s" % key)
            else:
                for k, toks in lines:
                    key = toks[0].upper()
                    if key in ("INNER_DVCLOSE", "INNER_HCLOSE"):
                        given["inner_dvclose"] = _float(f, k, toks, 1, key)
                    elif key == "INNER_RCLOSE":
                        given["inner_rclose"] = _float(f, k, toks, 1, key)
                        opt = toks[2].upper() if len(toks) > 2 else ""
                        rclose_opt = (
                            opt if opt in ("STRICT", "L2NORM_RCLOSE", "RELATIVE_RCLOSE", "L2NORM_RELATIVE_RCLOSE") else "ABSOLUTE"
                        )
                    elif key == "INNER_MAXIMUM":
                        given["inner_maximum"] = _int(f, k, toks, 1, key)
                    elif key in (
                        "LINEAR_ACCELERATION",
                        "RELAXATION_FACTOR",
                        "PRECONDITIONER_LEVELS",
                        "PRECONDITIONER_DROP_TOLERANCE",
                        "NUMBER_ORTHOGONALIZATIONS",
                        "SCALING_METHOD",
                        "REORDERING_METHOD",
                        "RED_BLACK_ORDERING",
                    ):
                        pass
                    else:
                        raise f.unsupported("option %s" % key)
        # MF6's defaults for each COMPLEXITY, then the values given.
        defaults = {
            "SIMPLE": (1e-3, 25, 1e-3, 0.1, 50),
            "MODERATE": (1e-2, 50, 1e-2, 0.1, 100),
            "COMPLEX": (1e-1, 100, 1e-1, 0.1, 500),
        }[complexity]
        ims = Ims(
            outer_dvclose=float(given.get("outer_dvclose", defaults[0])),  # type: ignore[arg-type]
            outer_maximum=int(given.get("outer_maximum", defaults[1])),  # type: ignore[arg-type]
            inner_dvclose=float(given.get("inner_dvclose", defaults[2])),  # type: ignore[arg-type]
            inner_rclose=float(given.get("inner_rclose", defaults[3])),  # type: ignore[arg-type]
            inner_maximum=int(given.get("inner_maximum", defaults[4])),  # type: ignore[arg-type]
            rcloserecord=rclose_opt,
            print_option=print_option,
        )
        if ims.outer_maximum <= 0:
            raise InputError("IMS (%s): OUTER_MAXIMUM must be positive" % name)
        return ims

    # ------------------------------------------------------------------ GWF name file
    def read_gwf(self, name: str, mname: str, tdis: Tdis) -> Gwf:
        f = self.open(name, "GWF")
        st: Dict[str, Any] = {"list": None, "newton": False, "ur": False, "save": False, "print": False, "input": False}
        pkgs: List[Tuple[int, str, str, Optional[str]]] = []

        def setter(key):
            def h(k, toks):
                st[key] = True

            return h

        def lst(k, toks):
            st["list"] = _word(f, k, toks, 1, "LIST")

        def newton(k, toks):
            st["newton"] = True
            st["ur"] = any(t.upper() == "UNDER_RELAXATION" for t in toks[1:])

        for b in _blocks(f, ("OPTIONS", "PACKAGES")):
            if b.name == "OPTIONS":
                _options(
                    f,
                    b,
                    {
                        "LIST": lst,
                        "PRINT_INPUT": setter("input"),
                        "PRINT_FLOWS": setter("print"),
                        "SAVE_FLOWS": setter("save"),
                        "NEWTON": newton,
                    },
                )
            else:
                for k, toks in iter(b.next, None):
                    if len(toks) < 2:
                        raise f.error(k, "a package needs a type and a file name")
                    ftype = toks[0].upper()
                    pkgs.append((k, ftype, toks[1], toks[2].upper() if len(toks) > 2 else None))
        # Every type known before anything is read.
        count: Dict[str, int] = {}
        for k, ftype, fname, _p in pkgs:
            if ftype == "DISU6":
                raise f.unsupported("package DISU6 (%s)" % fname)
            if ftype not in _BOUNDARY_TYPES and ftype not in _BASE_TYPES:
                raise f.unsupported("package %s (%s)" % (ftype, fname))
            count[ftype] = count.get(ftype, 0) + 1
            if ftype in _BASE_TYPES and count[ftype] > 1:
                raise f.error(k, "package %s given twice" % ftype)
        if count.get("DIS6", 0) + count.get("DISV6", 0) != 1:
            raise InputError("GWF (%s): exactly one DIS6 or DISV6 package is needed" % name)
        for need in ("IC6", "NPF6"):
            if need not in count:
                raise InputError("GWF (%s): package %s is missing" % (name, need))
        byf = {ftype: fname for _k, ftype, fname, _p in pkgs if ftype in _BASE_TYPES}
        # The packages' files are independent once the grid is known: they are
        # read in a few threads (numpy's conversions release the interpreter), and
        # the first error in name-file order is the one raised.
        with ThreadPoolExecutor(max_workers=4) as pool:
            self.pool = pool
            try:
                self.prefetch([(fname, ftype[:-1]) for _k, ftype, fname, _p in pkgs])
                # The grid's shape is all the packages need to read their arrays;
                # its IDOMAIN they wait for.
                shape = threading.Event()
                self.grid_done = threading.Event()
                holder: List[Grid] = []

                def on_shape(g: Grid) -> None:
                    holder.append(g)
                    shape.set()

                def grid_job() -> Grid:
                    try:
                        if "DIS6" in byf:
                            return self.read_dis(byf["DIS6"], on_shape)
                        return self.read_disv(byf["DISV6"], on_shape)
                    finally:
                        shape.set()
                        assert self.grid_done is not None
                        self.grid_done.set()

                grid_fut = pool.submit(grid_job)
                shape.wait()
                if not holder:
                    grid_fut.result()
                    raise InputError("GWF (%s): the grid has no GRIDDATA" % name)
                dis: Grid = holder[0]
                jobs: List[Tuple[str, "Future[object]"]] = [("DIS", grid_fut)]  # type: ignore[list-item]
                seen: Dict[str, int] = {}
                for _k, ftype, fname, pname in pkgs:
                    t = ftype[:-1]
                    if ftype == "IC6":
                        jobs.append((t, pool.submit(self.read_ic, fname, dis)))
                    elif ftype == "NPF6":
                        jobs.append((t, pool.submit(self.read_npf, fname, dis)))
                    elif ftype == "STO6":
                        jobs.append((t, pool.submit(self.read_sto, fname, dis, tdis)))
                    elif ftype == "OC6":
                        jobs.append((t, pool.submit(self.read_oc, fname, tdis)))
                    elif ftype == "OBS6":
                        jobs.append((t, pool.submit(self.read_obs, fname, dis)))
                    elif ftype in _BOUNDARY_TYPES:
                        seen[t] = seen.get(t, 0) + 1
                        # MF6's default name: the type, a dash and the instance
                        # number of that type in the name file.
                        pn = pname or "%s-%d" % (t, seen[t])
                        jobs.append(("BND", pool.submit(self.read_boundary, t, fname, pn, dis, tdis)))
                done = [(t, j.result()) for t, j in jobs]
            finally:
                for fut in self.files.values():
                    fut.cancel()
                self.files.clear()
                self.pool = None
                self.grid_done = None
        got = {t: v for t, v in done if t != "BND"}
        boundaries: List[Boundary] = [v for t, v in done if t == "BND"]  # type: ignore[misc]
        strt: np.ndarray = got["IC"]  # type: ignore[assignment]
        npf: Npf = got["NPF"]  # type: ignore[assignment]
        sto: Optional[Sto] = got.get("STO")  # type: ignore[assignment]
        oc: Optional[OutputControl] = got.get("OC")  # type: ignore[assignment]
        obs: List[ObsFile] = got.get("OBS", [])  # type: ignore[assignment]
        names = [b.pname for b in boundaries]
        for n in names:
            if names.count(n) > 1:
                raise InputError("GWF (%s): package name %s given twice" % (name, n))
        if st["list"] is not None:
            listing = Path(str(st["list"]))
        else:
            i = name.rfind(".")
            listing = Path((name[:i] if i >= 0 else name) + ".lst")
        return Gwf(
            name=mname,
            name_file=Path(name),
            listing=listing,
            dis=dis,
            strt=strt,
            npf=npf,
            sto=sto,
            boundaries=boundaries,
            oc=oc,
            obs=obs,
            newton=bool(st["newton"]),
            under_relaxation=bool(st["ur"]),
            save_flows=bool(st["save"]),
            print_flows=bool(st["print"]),
            print_input=bool(st["input"]),
        )

    # ------------------------------------------------------------------ DIS / DISV
    def _dis_options(self, f: Mf6File, b: Block, st: Dict[str, Any]) -> None:
        def units(k, toks):
            st["length_units"] = _word(f, k, toks, 1, "LENGTH_UNITS").upper()

        def val(key):
            def h(k, toks):
                st[key.lower()] = _float(f, k, toks, 1, key)

            return h

        def nogrb(k, toks):
            st["nogrb"] = True

        _options(
            f,
            b,
            {"LENGTH_UNITS": units, "NOGRB": nogrb, "XORIGIN": val("XORIGIN"), "YORIGIN": val("YORIGIN"), "ANGROT": val("ANGROT")},
            accepted=_EXPORT + ("CRS",),
            refused=dict(_NETCDF, GRB6="option GRB6 FILEOUT (the binary grid file's name)"),
        )

    def _check_idomain(self, f: Mf6File, idomain: np.ndarray) -> np.ndarray:
        bad = (idomain != 0) & (idomain != 1)
        if bad.any():
            v = int(idomain[np.flatnonzero(bad)[0]])
            raise f.unsupported("IDOMAIN value %d (only 1 and 0)" % v)
        return idomain.astype(np.int32)

    def _dimensions(self, f: Mf6File, b: Block, dims: Dict[str, int], names: Tuple[str, ...]) -> None:
        for k, toks in iter(b.next, None):
            key = toks[0].upper()
            if key not in names:
                raise f.error(k, "unknown dimension %s" % key)
            dims[key] = _int(f, k, toks, 1, key)
            if dims[key] < 1:
                raise f.error(k, "%s must be at least 1" % key)

    def _grid_arrays(self, f: Mf6File, b: Block, sizes: Dict[str, int], nlay: int, arrays: Dict[str, np.ndarray]) -> None:
        """A GRIDDATA block of DIS or DISV into `arrays`; sizes: name -> values it holds."""
        for k, toks in iter(b.next, None):
            key = toks[0].upper()
            if key not in sizes:
                raise f.error(k, "unknown array %s" % key)
            # BOTM and IDOMAIN may be given by layer; the others are one layer's.
            nl = nlay if key in ("BOTM", "IDOMAIN") else 1
            arrays[key] = b.read_array(key, k, toks, sizes[key], key == "IDOMAIN", nl)

    @staticmethod
    def _need_arrays(kind: str, name: str, arrays: Dict[str, np.ndarray], keys: Tuple[str, ...]) -> None:
        for key in keys:
            if key not in arrays:
                raise InputError("%s (%s): array %s is missing" % (kind, name, key))

    def _grid_end(self, f: Mf6File, grid: Grid, arrays: Dict[str, np.ndarray], ncells: int, st: Dict[str, Any]) -> None:
        """TOP, BOTM, IDOMAIN (all active where not given) and the options onto `grid`."""
        idomain = arrays.get("IDOMAIN")
        idomain = np.ones(ncells, np.int32) if idomain is None else self._check_idomain(f, idomain)
        grid.top, grid.botm, grid.idomain = arrays["TOP"], arrays["BOTM"], idomain
        grid.length_units = st.get("length_units")  # type: ignore[assignment]
        grid.nogrb = bool(st.get("nogrb", False))
        grid.xorigin = float(st.get("xorigin", 0.0))  # type: ignore[arg-type]
        grid.yorigin = float(st.get("yorigin", 0.0))  # type: ignore[arg-type]
        grid.angrot = float(st.get("angrot", 0.0))  # type: ignore[arg-type]

    def read_dis(self, name: str, on_shape: Optional[Callable[[Grid], None]] = None) -> Dis:
        f = self.open(name, "DIS")
        grid: Optional[Dis] = None
        st: Dict[str, Any] = {}
        dims: Dict[str, int] = {}
        arrays: Dict[str, np.ndarray] = {}
        for b in _blocks(f, ("OPTIONS", "DIMENSIONS", "GRIDDATA")):
            if b.name == "OPTIONS":
                self._dis_options(f, b, st)
            elif b.name == "DIMENSIONS":
                self._dimensions(f, b, dims, ("NLAY", "NROW", "NCOL"))
            else:
                nlay, nrow, ncol = dims.get("NLAY", 1), dims.get("NROW", 0), dims.get("NCOL", 0)
                if nrow < 1 or ncol < 1:
                    raise f.error(b.k, "GRIDDATA before NROW and NCOL")
                if grid is None:
                    e = np.zeros(0)
                    grid = Dis(nlay=nlay, nrow=nrow, ncol=ncol, delr=e, delc=e, top=e, botm=e, idomain=e.astype(np.int32))
                    if on_shape is not None:
                        on_shape(grid)
                sizes = {"DELR": ncol, "DELC": nrow, "TOP": nrow * ncol, "BOTM": nlay * nrow * ncol, "IDOMAIN": nlay * nrow * ncol}
                self._grid_arrays(f, b, sizes, nlay, arrays)
        self._need_arrays("DIS", name, arrays, ("DELR", "DELC", "TOP", "BOTM"))
        nlay, nrow, ncol = dims.get("NLAY", 1), dims["NROW"], dims["NCOL"]
        assert grid is not None
        self._grid_end(f, grid, arrays, nlay * nrow * ncol, st)
        grid.delr, grid.delc = arrays["DELR"], arrays["DELC"]
        return grid

    def read_disv(self, name: str, on_shape: Optional[Callable[[Grid], None]] = None) -> Disv:
        f = self.open(name, "DISV")
        grid: Optional[Disv] = None
        st: Dict[str, Any] = {}
        dims: Dict[str, int] = {}
        arrays: Dict[str, np.ndarray] = {}
        vertices: Optional[np.ndarray] = None
        centres: Optional[np.ndarray] = None
        cellv: List[np.ndarray] = []
        for b in _blocks(f, ("OPTIONS", "DIMENSIONS", "GRIDDATA", "VERTICES", "CELL2D")):
            if b.name == "OPTIONS":
                self._dis_options(f, b, st)
            elif b.name == "DIMENSIONS":
                self._dimensions(f, b, dims, ("NLAY", "NCPL", "NVERT"))
            elif b.name == "GRIDDATA":
                nlay, ncpl = dims.get("NLAY", 0), dims.get("NCPL", 0)
                if nlay < 1 or ncpl < 1:
                    raise f.error(b.k, "GRIDDATA before NLAY and NCPL")
                if grid is None:
                    e = np.zeros(0)
                    grid = Disv(nlay=nlay, ncpl=ncpl, top=e, botm=e, idomain=e.astype(np.int32), vertices=e, centres=e)
                    if on_shape is not None:
                        on_shape(grid)
                sizes = {"TOP": ncpl, "BOTM": nlay * ncpl, "IDOMAIN": nlay * ncpl}
                self._grid_arrays(f, b, sizes, nlay, arrays)
            elif b.name == "VERTICES":
                nvert = dims.get("NVERT", 0)
                src, k0, lines = b.raw_lines()
                cells, vals, _bn, where = parse_list(src, k0, lines, 1, ("xv", "yv"), False, "VERTICES")
                if cells.shape[0] != nvert:
                    raise f.error(b.k, "VERTICES holds %d vertices, NVERT is %d" % (cells.shape[0], nvert))
                iv = cells[:, 0] - 1
                if (iv < 0).any() or (iv >= nvert).any() or np.unique(iv).size != nvert:
                    raise f.error(b.k, "VERTICES numbers must be 1 to NVERT, each once")
                vertices = np.empty((nvert, 2))
                vertices[iv] = vals
            else:
                ncpl, nvert = dims.get("NCPL", 0), dims.get("NVERT", 0)
                src, k0, lines = b.raw_lines()
                centres = np.empty((ncpl, 2))
                cellv = [np.zeros(0, np.int64)] * ncpl
                seen = np.zeros(ncpl, bool)
                for i, s in enumerate(lines):
                    toks = split_tokens(s)
                    if not toks:
                        continue
                    k = k0 + i
                    ic = _int(src, k, toks, 0, "ICELL2D") - 1
                    if not 0 <= ic < ncpl or seen[ic]:
                        raise src.error(k, "CELL2D number %d not valid or given twice" % (ic + 1))
                    seen[ic] = True
                    centres[ic] = (_float(src, k, toks, 1, "XC"), _float(src, k, toks, 2, "YC"))
                    nv = _int(src, k, toks, 3, "NCVERT")
                    if len(toks) < 4 + nv:
                        raise src.error(k, "CELL2D: %d vertex numbers expected" % nv)
                    try:
                        iv = np.array(toks[4 : 4 + nv], dtype=np.int64) - 1
                    except ValueError:
                        raise src.error(k, "CELL2D: vertex numbers must be integers") from None
                    if (iv < 0).any() or (iv >= nvert).any():
                        raise src.error(k, "CELL2D: vertex number out of 1 to NVERT")
                    cellv[ic] = iv
                if not seen.all():
                    raise f.error(b.k, "CELL2D lacks cell %d" % (int(np.flatnonzero(~seen)[0]) + 1))
        self._need_arrays("DISV", name, arrays, ("TOP", "BOTM"))
        if vertices is None or centres is None:
            raise InputError("DISV (%s): blocks VERTICES and CELL2D are needed" % name)
        nlay, ncpl = dims["NLAY"], dims["NCPL"]
        assert grid is not None
        self._grid_end(f, grid, arrays, nlay * ncpl, st)
        grid.vertices, grid.centres, grid.cell_vertices = vertices, centres, cellv
        return grid

    # ------------------------------------------------------------------ grid arrays
    def _griddata(
        self, f: Mf6File, b: Block, dis: Grid, known: Dict[str, bool], refused: Dict[str, str]
    ) -> Dict[str, np.ndarray]:
        """A GRIDDATA block of full-grid arrays: name -> array (integer when known[name])."""
        out: Dict[str, np.ndarray] = {}
        for k, toks in iter(b.next, None):
            key = toks[0].upper()
            if key in refused:
                raise f.unsupported(refused[key])
            if key not in known:
                raise f.error(k, "unknown array %s" % key)
            out[key] = b.read_array(key, k, toks, dis.ncells, known[key], dis.nlay)
        return out

    def read_ic(self, name: str, dis: Grid) -> np.ndarray:
        f = self.open(name, "IC")
        strt = None
        for b in _blocks(f, ("OPTIONS", "GRIDDATA")):
            if b.name == "OPTIONS":
                _options(f, b, {}, accepted=_EXPORT, refused=dict(_NETCDF))
            else:
                strt = self._griddata(f, b, dis, {"STRT": False}, {}).get("STRT", strt)
        if strt is None:
            raise InputError("IC (%s): array STRT is missing" % name)
        return strt

    def read_npf(self, name: str, dis: Grid) -> Npf:
        f = self.open(name, "NPF")
        st: Dict[str, bool] = {}
        arrays: Dict[str, np.ndarray] = {}

        def flag(key):
            def h(k, toks):
                st[key] = True

            return h

        refused = {
            "ALTERNATIVE_CELL_AVERAGING": "option ALTERNATIVE_CELL_AVERAGING",
            "VARIABLECV": "option VARIABLECV",
            "PERCHED": "option PERCHED",
            "REWET": "option REWET",
            "XT3D": "option XT3D",
            "SAVE_SPECIFIC_DISCHARGE": "option SAVE_SPECIFIC_DISCHARGE",
            "SAVE_SATURATION": "option SAVE_SATURATION",
            "TVK6": "option TVK6 (time-varying conductivity)",
            "DEV_NO_NEWTON": "option DEV_NO_NEWTON",
            "DEV_OMEGA": "option DEV_OMEGA",
            "DEV_MODFLOWUSG_UPSTREAM_WEIGHTED_SATURATION": "option DEV_MODFLOWUSG_UPSTREAM_WEIGHTED_SATURATION",
            "DEV_MINIMUM_SATURATED_THICKNESS": "option DEV_MINIMUM_SATURATED_THICKNESS",
            "DEV_OMEGA_": "option DEV_OMEGA",
        }
        refused.update(_NETCDF)
        for b in _blocks(f, ("OPTIONS", "GRIDDATA")):
            if b.name == "OPTIONS":
                _options(
                    f,
                    b,
                    {
                        "SAVE_FLOWS": flag("save"),
                        "PRINT_FLOWS": flag("print"),
                        "THICKSTRT": flag("thickstrt"),
                        "K22OVERK": flag("k22overk"),
                        "K33OVERK": flag("k33overk"),
                    },
                    accepted=_EXPORT,
                    refused=refused,
                )
            else:
                arrays.update(
                    self._griddata(
                        f,
                        b,
                        dis,
                        {"ICELLTYPE": True, "K": False, "K22": False, "K33": False},
                        {
                            "ANGLE1": "array ANGLE1 (anisotropy angles)",
                            "ANGLE2": "array ANGLE2 (anisotropy angles)",
                            "ANGLE3": "array ANGLE3 (anisotropy angles)",
                            "WETDRY": "array WETDRY (rewetting)",
                        },
                    )
                )
        for key in ("ICELLTYPE", "K"):
            if key not in arrays:
                raise InputError("NPF (%s): array %s is missing" % (name, key))
        k = arrays["K"]
        active = self._idomain(dis) > 0
        for key, ratio in (("K22", "k22overk"), ("K33", "k33overk")):
            if st.get(ratio) and key not in arrays:
                raise InputError("NPF (%s): option %sOVERK needs array %s" % (name, key, key))
            if key in arrays and st.get(ratio):
                arrays[key] = arrays[key] * k
        k22 = arrays.get("K22", k)
        k33 = arrays.get("K33", k)
        for key, a in (("K", k), ("K22", k22), ("K33", k33)):
            bad = active & ~(a > 0)
            if bad.any():
                raise InputError("NPF (%s): %s is not positive in cell %d" % (name, key, int(np.flatnonzero(bad)[0]) + 1))
        return Npf(
            icelltype=arrays["ICELLTYPE"].astype(np.int32),
            k=k,
            k22=k22.copy() if k22 is k else k22,
            k33=k33.copy() if k33 is k else k33,
            thickstrt=st.get("thickstrt", False),
            save_flows=st.get("save", False),
        )

    def read_sto(self, name: str, dis: Grid, tdis: Tdis) -> Sto:
        f = self.open(name, "STO")
        st: Dict[str, bool] = {}
        arrays: Dict[str, np.ndarray] = {}
        nper = tdis.nper
        # MF6: with STO, periods are transient until a block says otherwise.
        transient = np.ones(nper, bool)
        last = 0

        def flag(key):
            def h(k, toks):
                st[key] = True

            return h

        refused = {
            "SS_CONFINED_ONLY": "option SS_CONFINED_ONLY",
            "TVS6": "option TVS6 (time-varying storage)",
            "DEV_ORIGINAL_SPECIFIC_STORAGE": "option DEV_ORIGINAL_SPECIFIC_STORAGE",
            "DEV_OLDSTORAGEFORMULATION": "option DEV_OLDSTORAGEFORMULATION",
        }
        refused.update(_NETCDF)
        for b in _blocks(f, ("OPTIONS", "GRIDDATA", "PERIOD"), repeatable=("PERIOD",)):
            if b.name == "OPTIONS":
                _options(
                    f,
                    b,
                    {"SAVE_FLOWS": flag("save"), "STORAGECOEFFICIENT": flag("sc")},
                    accepted=_EXPORT,
                    refused=refused,
                )
            elif b.name == "GRIDDATA":
                arrays.update(self._griddata(f, b, dis, {"ICONVERT": True, "SS": False, "SY": False}, {}))
            else:
                iper = _period_number(f, b, last)
                last = iper
                state: Optional[bool] = None
                for k, toks in iter(b.next, None):
                    key = toks[0].upper()
                    if key == "STEADY-STATE":
                        state = False
                    elif key == "TRANSIENT":
                        state = True
                    else:
                        raise f.error(k, "unknown STO period entry %s" % key)
                if iper <= nper and state is not None:
                    transient[iper - 1 :] = state
        for key in ("ICONVERT", "SS"):
            if key not in arrays:
                raise InputError("STO (%s): array %s is missing" % (name, key))
        active = self._idomain(dis) > 0
        iconvert = arrays["ICONVERT"].astype(np.int32)
        if "SY" not in arrays:
            if (iconvert[active] != 0).any():
                raise InputError("STO (%s): array SY is missing (and some cells are convertible)" % name)
            arrays["SY"] = np.zeros(dis.ncells)
        for key in ("SS", "SY"):
            bad = active & (arrays[key] < 0)
            if bad.any():
                raise InputError("STO (%s): %s is negative in cell %d" % (name, key, int(np.flatnonzero(bad)[0]) + 1))
        return Sto(
            ss=arrays["SS"],
            sy=arrays["SY"],
            iconvert=iconvert,
            storagecoefficient=st.get("sc", False),
            save_flows=st.get("save", False),
            transient=transient,
        )

    # ------------------------------------------------------------------ boundaries
    def _cells(self, f: Mf6File, dis: Grid, cellid: np.ndarray, where: np.ndarray, what: str) -> np.ndarray:
        """0-based user node numbers of 1-based cellids; MF6's errors for cells
        outside the grid or in IDOMAIN 0."""
        shape: Tuple[int, ...]
        if isinstance(dis, Dis):
            shape = (dis.nlay, dis.nrow, dis.ncol)
        else:
            shape = (dis.nlay, dis.ncpl)
        c = cellid - 1
        bad = np.zeros(c.shape[0], bool)
        for j, m in enumerate(shape):
            bad |= (c[:, j] < 0) | (c[:, j] >= m)
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise f.error(int(where[i]), "%s: cell %s is outside the grid" % (what, tuple(cellid[i].tolist())))
        if isinstance(dis, Dis):
            node = (c[:, 0] * dis.nrow + c[:, 1]) * dis.ncol + c[:, 2]
        else:
            node = c[:, 0] * dis.ncpl + c[:, 1]
        off = self._idomain(dis)[node] <= 0
        if off.any():
            i = int(np.flatnonzero(off)[0])
            raise f.error(int(where[i]), "%s: cell %s is outside the active grid domain" % (what, tuple(cellid[i].tolist())))
        return node.astype(np.int64)

    def read_boundary(self, ftype: str, name: str, pname: str, dis: Grid, tdis: Tdis) -> Boundary:
        f = self.open(name, ftype)
        cols = BOUNDARY_COLUMNS[ftype]
        st: Dict[str, Any] = {"maxbound": None, "nseg": 1}
        flags: Dict[str, bool] = {}

        def flag(key):
            def h(k, toks):
                flags[key] = True

            return h

        handlers = {
            "BOUNDNAMES": flag("boundnames"),
            "PRINT_INPUT": flag("print_input"),
            "PRINT_FLOWS": flag("print_flows"),
            "SAVE_FLOWS": flag("save_flows"),
        }
        if ftype in ("RCH", "EVT"):
            handlers["READASARRAYS"] = flag("arrays")
            handlers["FIXED_CELL"] = flag("fixed_cell")
        refused = {
            "AUXILIARY": "option AUXILIARY",
            "AUXMULTNAME": "option AUXMULTNAME",
            "AUXDEPTHNAME": "option AUXDEPTHNAME",
            "TS6": "option TS6 (time series)",
            "TAS6": "option TAS6 (time-array series)",
            "OBS6": "option OBS6 (package observations)",
            "MOVER": "option MOVER",
            "AUTO_FLOW_REDUCE": "option AUTO_FLOW_REDUCE",
            "AUTO_FLOW_REDUCE_CSV": "option AUTO_FLOW_REDUCE_CSV",
            "SURF_RATE_SPECIFIED": "option SURF_RATE_SPECIFIED",
            "DEV_NO_NEWTON": "option DEV_NO_NEWTON",
            "DEV_CUBIC_SCALING": "option DEV_CUBIC_SCALING",
            "EXPORT_ARRAY_NETCDF": "option EXPORT_ARRAY_NETCDF",
        }
        nper = tdis.nper
        periods: List[Optional[Stress]] = [None] * nper
        ncpl = dis.ncpl
        ncell = 3 if isinstance(dis, Dis) else 2
        what = "%s period" % ftype
        last = 0
        # Array form: MF6's arrays start at zero on layer 1 and keep their values
        # from period to period until a block gives them again.
        layer = np.zeros(ncpl, np.int64)
        values = {c: np.zeros(ncpl) for c in cols}
        blocks = ("OPTIONS", "DIMENSIONS", "PERIOD")
        for b in _blocks(f, blocks, repeatable=("PERIOD",)):
            if b.name == "OPTIONS":
                _options(f, b, handlers, refused=refused)
                if flags.get("arrays") and flags.get("boundnames"):
                    raise f.error(b.k, "BOUNDNAMES does not go with READASARRAYS")
            elif b.name == "DIMENSIONS":
                for k, toks in iter(b.next, None):
                    key = toks[0].upper()
                    if key == "MAXBOUND":
                        st["maxbound"] = _int(f, k, toks, 1, key)
                    elif key == "NSEG" and ftype == "EVT":
                        st["nseg"] = _int(f, k, toks, 1, key)
                        if st["nseg"] != 1:
                            raise f.unsupported("NSEG %d (only one ET segment)" % st["nseg"])
                    else:
                        raise f.error(k, "unknown dimension %s" % key)
            else:
                iper = _period_number(f, b, last)
                last = iper
                if iper > nper:
                    break
                if flags.get("arrays"):
                    self._array_period(f, b, ftype, dis, layer, values)
                    stress = self._array_stress(dis, layer, values)
                else:
                    if st["maxbound"] is None:
                        raise f.error(b.k, "PERIOD before DIMENSIONS MAXBOUND")
                    src, k0, lines = b.raw_lines()
                    if b.binary is not None:
                        if flags.get("boundnames"):
                            raise f.error(k0, "a (BINARY) list cannot hold BOUNDNAMES")
                        cellid, vals = _binary_list(b.binary, ncell, len(cols), int(st["maxbound"]))  # type: ignore[arg-type]
                        bn, where = None, np.full(cellid.shape[0], k0)
                    else:
                        cellid, vals, bn, where = parse_list(src, k0, lines, ncell, cols, bool(flags.get("boundnames")), what)
                    if cellid.shape[0] > int(st["maxbound"]):  # type: ignore[arg-type]
                        raise f.unsupported(
                            "period %d: %d entries exceed MAXBOUND %d" % (iper, cellid.shape[0], st["maxbound"])
                        )
                    if cellid.shape[0] == 0:
                        stress = None
                    else:
                        cells = self._cells(src, dis, cellid, where, what)
                        stress = Stress(cells=cells, values={c: vals[:, j].copy() for j, c in enumerate(cols)}, boundnames=bn)
                for i in range(iper - 1, nper):
                    periods[i] = stress
        if flags.get("arrays"):
            # Periods before the first block hold MF6's initial arrays.
            first = next((i for i, p in enumerate(periods) if p is not None), nper)
            init = self._array_stress(dis, np.zeros(ncpl, np.int64), {c: np.zeros(ncpl) for c in cols})
            for i in range(first):
                periods[i] = init
        elif st["maxbound"] is None:
            raise InputError("%s (%s): DIMENSIONS MAXBOUND is missing" % (ftype, name))
        return Boundary(
            ftype=ftype,
            pname=pname,
            file=Path(name),
            save_flows=flags.get("save_flows", False),
            print_flows=flags.get("print_flows", False),
            print_input=flags.get("print_input", False),
            periods=periods,
            array_form=bool(flags.get("arrays")),
            fixed_cell=flags.get("fixed_cell", False),
        )

    def _array_period(self, f: Mf6File, b: Block, ftype: str, dis: Grid, layer: np.ndarray, values: Dict[str, np.ndarray]) -> None:
        lkey = "IRCH" if ftype == "RCH" else "IEVT"
        names = {c.upper(): c for c in BOUNDARY_COLUMNS[ftype]}
        for k, toks in iter(b.next, None):
            key = toks[0].upper()
            if key == lkey:
                a = b.read_array(key, k, toks, dis.ncpl, True, 1)
                bad = (a < 1) | (a > dis.nlay)
                if bad.any():
                    raise b.error(k, "%s: invalid layer number %d" % (key, int(a[np.flatnonzero(bad)[0]])))
                layer[:] = a - 1
            elif key in names:
                values[names[key]][:] = b.read_array(key, k, toks, dis.ncpl, False, 1)
            else:
                raise b.error(k, "unknown array %s" % key)

    def _array_stress(self, dis: Grid, layer: np.ndarray, values: Dict[str, np.ndarray]) -> Stress:
        # One entry per cell of the layer IRCH/IEVT names; a cell of IDOMAIN 0 there
        # has no node in MF6 and gets nothing (it is not passed down).
        cells = layer * dis.ncpl + np.arange(dis.ncpl, dtype=np.int64)
        keep = self._idomain(dis)[cells] > 0
        if keep.all():
            return Stress(cells=cells, values={c: v.copy() for c, v in values.items()})
        return Stress(cells=cells[keep], values={c: v[keep].copy() for c, v in values.items()})

    # ------------------------------------------------------------------ OC
    def read_oc(self, name: str, tdis: Tdis) -> OutputControl:
        f = self.open(name, "OC")
        files: Dict[str, Optional[Path]] = {"HEAD": None, "BUDGET": None}
        nper = tdis.nper
        nstp = tdis.nstp.tolist()
        empty: Dict[str, Any] = {"all": False, "first": False, "last": False, "freq": 0, "steps": set()}
        keys = [("SAVE", "HEAD"), ("SAVE", "BUDGET"), ("PRINT", "BUDGET"), ("PRINT", "HEAD")]
        current: Dict[Tuple[str, str], Dict[str, Any]] = {key: dict(empty, steps=set()) for key in keys}
        last = 0
        blocks_at: Dict[int, Dict[Tuple[str, str], dict]] = {}
        for b in _blocks(f, ("OPTIONS", "PERIOD"), repeatable=("PERIOD",)):
            if b.name == "OPTIONS":
                for k, toks in iter(b.next, None):
                    key = toks[0].upper()
                    if key in ("HEAD", "BUDGET") and len(toks) > 1 and toks[1].upper() == "FILEOUT":
                        files[key] = Path(_word(f, k, toks, 2, key + " FILEOUT"))
                    elif key == "HEAD" and len(toks) > 1 and toks[1].upper() == "PRINT_FORMAT":
                        pass
                    elif key == "BUDGETCSV":
                        raise f.unsupported("option BUDGETCSV")
                    else:
                        raise f.unsupported("option %s" % " ".join(t.upper() for t in toks[:2]))
            else:
                iper = _period_number(f, b, last)
                last = iper
                sel: Dict[Tuple[str, str], Dict[str, Any]] = {key: dict(empty, steps=set()) for key in keys}
                for k, toks in iter(b.next, None):
                    ps = toks[0].upper()
                    rt = _word(f, k, toks, 1, ps).upper()
                    if ps not in ("SAVE", "PRINT") or rt not in ("HEAD", "BUDGET"):
                        raise f.error(k, "expected SAVE or PRINT with HEAD or BUDGET, found %r" % " ".join(toks[:2]))
                    s = sel[(ps, rt)]
                    how = _word(f, k, toks, 2, "%s %s" % (ps, rt)).upper()
                    if how == "ALL":
                        s["all"] = True
                    elif how == "FIRST":
                        s["first"] = True
                    elif how == "LAST":
                        s["last"] = True
                    elif how == "FREQUENCY":
                        s["freq"] = _int(f, k, toks, 3, "FREQUENCY")
                    elif how == "STEPS":
                        for t in toks[3:]:
                            try:
                                v = int(t)
                            except ValueError:
                                break
                            if v <= 0:
                                break
                            s["steps"].add(v)
                    else:
                        raise f.error(k, "expected ALL, FIRST, LAST, FREQUENCY or STEPS, found %s" % how)
                blocks_at[iper] = sel
        out = OutputControl(head_file=files["HEAD"], budget_file=files["BUDGET"])
        for i in range(nper):
            if i + 1 in blocks_at:
                current = blocks_at[i + 1]
            n = nstp[i]
            steps = np.arange(1, n + 1)
            res = {}
            for key in keys:
                s = current[key]
                m = np.zeros(n, bool)
                if s["all"]:
                    m[:] = True
                if s["first"]:
                    m[0] = True
                if s["last"]:
                    m[-1] = True
                if s["freq"] > 0:
                    m |= steps % s["freq"] == 0
                for v in s["steps"]:
                    if v <= n:
                        m[v - 1] = True
                res[key] = m
            # MF6 prints the budget table at the end of every period whatever OC says.
            res[("PRINT", "BUDGET")][-1] = True
            out.save_head.append(res[("SAVE", "HEAD")])
            out.save_budget.append(res[("SAVE", "BUDGET")])
            out.print_budget.append(res[("PRINT", "BUDGET")])
            out.print_head.append(res[("PRINT", "HEAD")])
        return out

    # ------------------------------------------------------------------ OBS
    def read_obs(self, name: str, dis: Grid) -> List[ObsFile]:
        f = self.open(name, "OBS")
        digits: Dict[str, Optional[int]] = {"d": None}

        def dig(k, toks):
            digits["d"] = _int(f, k, toks, 1, "DIGITS")

        out: List[ObsFile] = []
        ncell = 3 if isinstance(dis, Dis) else 2
        for b in _blocks(f, ("OPTIONS", "CONTINUOUS"), repeatable=("CONTINUOUS",)):
            if b.name == "OPTIONS":
                _options(f, b, {"DIGITS": dig}, accepted=("PRINT_INPUT",))
                continue
            if len(b.args) < 2 or b.args[0].upper() != "FILEOUT":
                raise f.error(b.k, "BEGIN CONTINUOUS needs FILEOUT <file>")
            if any(t.upper() == "BINARY" for t in b.args[2:]):
                raise f.unsupported("BINARY observation output")
            obs: List[Observation] = []
            for k, toks in iter(b.next, None):
                if len(toks) < 3:
                    raise f.error(k, "an observation needs a name, a type and a cell")
                kind = toks[1].upper()
                if kind not in ("HEAD", "DRAWDOWN"):
                    raise f.unsupported("observation type %s" % kind)
                if len(toks) < 2 + ncell:
                    raise f.unsupported("observation %s by boundname %r" % (toks[0], toks[2]))
                try:
                    cid = np.array([[int(t) for t in toks[2 : 2 + ncell]]], dtype=np.int64)
                except ValueError:
                    raise f.unsupported("observation %s by boundname %r" % (toks[0], toks[2])) from None
                cell = int(self._cells(f, dis, cid, np.array([k]), "observation %s" % toks[0])[0])
                # MF6 stores observation names in capitals (its CSV header shows them so).
                obs.append(Observation(name=toks[0].upper(), kind=kind, cell=cell))
            out.append(ObsFile(path=Path(b.args[1]), observations=obs, digits=digits["d"]))
        return out


def _blocks_read(f: Mf6File, allowed: Tuple[str, ...]):
    for b in _blocks(f, allowed):
        yield b, list(iter(b.next, None))


def _binary_list(data: bytes, ncell: int, nval: int, maxbound: int) -> Tuple[np.ndarray, np.ndarray]:
    """A binary period list as MF6 reads it: records of the cell id (int32) and the
    values (float64), up to MAXBOUND of them or the end of the file."""
    rec = np.dtype([("cell", "<i4", (ncell,)), ("val", "<f8", (nval,))])
    n = min(len(data) // rec.itemsize, maxbound)
    a = np.frombuffer(data, dtype=rec, count=n)
    return a["cell"].astype(np.int64).reshape(n, ncell), a["val"].astype(np.float64).reshape(n, nval)
