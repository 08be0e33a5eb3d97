"""The output files of a MODFLOW 6 run, byte for byte as mf6 writes them.

Binary files are Fortran stream files: no record markers, little-endian 4-byte
integers and 8-byte reals, text fields blank-padded to their declared length.
Every record is built as one numpy buffer (a packed structured array holding
the header and the data) and written with a single call, so the cost of a step
is a copy of its arrays, whatever the number of cells.

Numbering as the rest of the front end gives it: cells are 0-based user nodes,
``nodes`` arguments are 0-based reduced nodes (the active cells, in user order);
the files get MF6's 1-based numbers. Flows carry MF6's sign: positive into the
cell (into the aquifer) from the term that is named.

Text files (listing budget table, observation CSV) use MF6's Fortran edit
descriptors, reproduced by the small formatters below.
"""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import IO, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._data import Dis, Disv

__all__ = ["BudgetFile", "HeadFile", "ListingFile", "ObsCsv", "write_grb"]

PathLike = Union[str, "os.PathLike[str]"]

# mf6 writes the cells of a DIS or DISV grid that IDOMAIN removes with this
# head; dry cells get its negative.
HNOFLO = 1.0e30
HDRY = -1.0e30

_I4 = "<i4"
_F8 = "<f8"


# --------------------------------------------------------------------------
# Fortran edit descriptors
# --------------------------------------------------------------------------


def _nonfinite(x: float, w: int) -> str:
    if math.isnan(x):
        s = "NaN"
    elif w == 0 or w >= 9:
        s = "-Infinity" if x < 0 else "Infinity"
    else:
        s = "-Inf" if x < 0 else "Inf"
    return s if w == 0 else s.rjust(w)


def _fit(s: str, w: int) -> str:
    if w == 0:
        return s
    if len(s) > w:
        return "*" * w
    return s.rjust(w)


def _exponent(ex: int, e: Optional[int]) -> Optional[str]:
    sign = "-" if ex < 0 else "+"
    a = abs(ex)
    if e is None:
        if a <= 99:
            return "E%s%02d" % (sign, a)
        if a <= 999:
            return "%s%03d" % (sign, a)
        return None
    if e == 0:
        return "E%s%d" % (sign, a)
    digits = "%0*d" % (e, a)
    if len(digits) > e:
        return None
    return "E%s%s" % (sign, digits)


def fortran_e(x: float, w: int, d: int, e: Optional[int] = None, scale: int = 0) -> str:
    """``kPEw.dEe`` output editing (k = scale, 0 or 1; e None: no Ee field;
    e 0: the exponent's digits without leading zeros, as gfortran's G0)."""
    x = float(x)
    if not math.isfinite(x):
        return _nonfinite(x, w)
    neg = math.copysign(1.0, x) < 0
    a = abs(x)
    if scale == 1:
        m = "%.*e" % (d, a)
        mant, ex = m.split("e")
        ex_i = int(ex) if a != 0.0 else 0
    else:
        m = "%.*e" % (max(d - 1, 0), a)
        mant, ex = m.split("e")
        digits = mant.replace(".", "")
        mant = "0." + digits[:d]
        ex_i = int(ex) + 1 if a != 0.0 else 0
    tail = _exponent(ex_i, e)
    if tail is None:
        return "*" * w if w else "*"
    s = ("-" if neg else "") + mant + tail
    if w and len(s) > w and s.startswith(("0.", "-0.")):
        s = s.replace("0.", ".", 1)
    return _fit(s, w)


def fortran_f(x: float, w: int, d: int) -> str:
    """``Fw.d`` output editing."""
    x = float(x)
    if not math.isfinite(x):
        return _nonfinite(x, w)
    s = "%.*f" % (d, x)
    if d == 0:
        s += "."
    if w and len(s) > w and s.startswith(("0.", "-0.")):
        s = s.replace("0.", ".", 1)
    return _fit(s, w)


def _g_significand_exponent(a: float, d: int) -> int:
    # The decimal exponent s of the value rounded to d significant digits, as
    # Fortran's G editing chooses its range on: 10**(s-1) <= a < 10**s.
    return int(("%.*e" % (d - 1, a)).split("e")[1]) + 1


def fortran_g(x: float, w: int, d: int, e: Optional[int] = None, scale: int = 0) -> str:
    """``kPGw.dEe`` output editing; w = 0 is gfortran's G0.d (no blanks)."""
    x = float(x)
    if not math.isfinite(x):
        return _nonfinite(x, w)
    n = 4 if e is None else e + 2
    a = abs(x)
    if a == 0.0:
        s_dec: Optional[int] = d - 1
    else:
        s = _g_significand_exponent(a, d)
        s_dec = d - s if 0 <= s <= d else None
    if s_dec is not None:
        if w == 0:
            return fortran_f(x, 0, s_dec)
        return fortran_f(x, w - n, s_dec) + " " * n
    if w == 0:
        return fortran_e(x, 0, d, e, scale)
    return fortran_e(x, w, d, e, scale)


def fortran_g0(x: float) -> str:
    """gfortran's ``G0`` for a double: 17 significant digits, no blanks, and an
    exponent (outside 0.1 <= |x| < 1e17) of as few digits as it needs."""
    return fortran_g(x, 0, 17, 0, 0)


# --------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------


def _text(s: str, n: int = 16, right: bool = False) -> bytes:
    """A Fortran CHARACTER(len=n) value: blank padded, cut at n."""
    s = s.strip()
    s = s.rjust(n) if right else s.ljust(n)
    return s[:n].encode("ascii")


def _line(s: str, n: int) -> bytes:
    """One of the grb header's lines: n characters, the last a newline."""
    b = s.encode("ascii")[: n - 1]
    return b.ljust(n - 1) + b"\n"


def _shape(dis: Union[Dis, Disv]) -> Tuple[int, int, int]:
    """(ncol, nrow, nlay) as mf6 puts them in record headers."""
    if isinstance(dis, Dis):
        return int(dis.ncol), int(dis.nrow), int(dis.nlay)
    if isinstance(dis, Disv):
        return int(dis.ncpl), 1, int(dis.nlay)
    raise TypeError("dis must be a Dis or a Disv, not %s" % type(dis).__name__)


def _as_f8(a, n: int, what: str) -> np.ndarray:
    arr = np.asarray(a, dtype=_F8).reshape(-1)
    if arr.size != n:
        raise ValueError("%s: expected %d values, got %d" % (what, n, arr.size))
    return arr


def _as_i4(a, what: str, n: Optional[int] = None) -> np.ndarray:
    arr = np.asarray(a).reshape(-1)
    if arr.size and not np.issubdtype(arr.dtype, np.integer):
        raise TypeError("%s: integers expected, got %s" % (what, arr.dtype))
    if n is not None and arr.size != n:
        raise ValueError("%s: expected %d values, got %d" % (what, n, arr.size))
    return arr.astype(_I4)


def _active(dis: Union[Dis, Disv]) -> np.ndarray:
    return np.asarray(dis.idomain).reshape(-1) > 0


# --------------------------------------------------------------------------
# Binary grid file
# --------------------------------------------------------------------------


def write_grb(path: PathLike, dis: Union[Dis, Disv], ia, ja, icelltype) -> None:
    """Write mf6's binary grid file (VERSION 1) for a DIS or DISV grid.

    ia (nodes+1,) and ja (nja,) are 0-based over the reduced nodes, each row its
    own node first; icelltype (ncells,) is in user numbering (cells that IDOMAIN
    removes are written as 0, as mf6 does).
    """
    ncol, nrow, nlay = _shape(dis)
    active = _active(dis)
    ncells = int(active.size)
    if ncells != dis.ncells:
        raise ValueError("idomain: expected %d values, got %d" % (dis.ncells, ncells))
    nodeuser = np.flatnonzero(active)
    nodes = int(nodeuser.size)
    ia = np.asarray(ia, dtype=np.int64).reshape(-1)
    ja = np.asarray(ja, dtype=np.int64).reshape(-1)
    if ia.size != nodes + 1:
        raise ValueError("ia: expected %d values (active cells + 1), got %d" % (nodes + 1, ia.size))
    nja = int(ja.size)
    if int(ia[-1]) != nja:
        raise ValueError("ia[-1] = %d does not match the %d entries of ja" % (int(ia[-1]), nja))
    ict = _as_i4(icelltype, "icelltype", ncells).copy()
    ict[~active] = 0

    # The user-numbered copies: excluded cells get empty rows.
    if nodes == ncells:
        iausr = ia + 1
        jausr = ja + 1
    else:
        iausr = np.empty(ncells + 1, dtype=np.int64)
        iausr[:] = np.iinfo(np.int64).max
        iausr[nodeuser] = ia[:-1]
        iausr[ncells] = ia[-1]
        iausr = np.minimum.accumulate(iausr[::-1])[::-1] + 1
        jausr = nodeuser[ja] + 1
    idomain = _as_i4(dis.idomain, "idomain", ncells)

    if isinstance(dis, Dis):
        real = lambda v: fortran_g(v, 24, 15, None, 1)  # noqa: E731
        defs = [
            "NCELLS INTEGER NDIM 0 # %d" % ncells,
            "NLAY INTEGER NDIM 0 # %d" % nlay,
            "NROW INTEGER NDIM 0 # %d" % nrow,
            "NCOL INTEGER NDIM 0 # %d" % ncol,
            "NJA INTEGER NDIM 0 # %d" % nja,
            "XORIGIN DOUBLE NDIM 0 # " + real(dis.xorigin),
            "YORIGIN DOUBLE NDIM 0 # " + real(dis.yorigin),
            "ANGROT DOUBLE NDIM 0 # " + real(dis.angrot),
            "DELR DOUBLE NDIM 1 %d" % ncol,
            "DELC DOUBLE NDIM 1 %d" % nrow,
            "TOP DOUBLE NDIM 1 %d" % (nrow * ncol),
            "BOTM DOUBLE NDIM 1 %d" % ncells,
            "IA INTEGER NDIM 1 %d" % (ncells + 1),
            "JA INTEGER NDIM 1 %d" % nja,
            "IDOMAIN INTEGER NDIM 1 %d" % ncells,
            "ICELLTYPE INTEGER NDIM 1 %d" % ncells,
        ]
        data = [
            np.array([ncells, nlay, nrow, ncol, nja], _I4),
            np.array([dis.xorigin, dis.yorigin, dis.angrot], _F8),
            _as_f8(dis.delr, ncol, "delr"),
            _as_f8(dis.delc, nrow, "delc"),
            _as_f8(dis.top, nrow * ncol, "top"),
            _as_f8(dis.botm, ncells, "botm"),
        ]
        kind = "DIS"
    else:
        real = lambda v: fortran_g(v, 25, 15, 3, 1)  # noqa: E731
        ncpl = ncol
        verts = np.asarray(dis.vertices, dtype=_F8).reshape(-1, 2)
        nvert = int(verts.shape[0])
        centres = np.asarray(dis.centres, dtype=_F8).reshape(-1, 2)
        if centres.shape[0] != ncpl:
            raise ValueError("centres: expected %d cells, got %d" % (ncpl, centres.shape[0]))
        if len(dis.cell_vertices) != ncpl:
            raise ValueError("cell_vertices: expected %d cells, got %d" % (ncpl, len(dis.cell_vertices)))
        # Each cell's ring closed on its first vertex, as mf6 stores it.
        rings = []
        for cv in dis.cell_vertices:
            cv = np.asarray(cv, dtype=np.int64).reshape(-1)
            if cv.size > 1 and cv[-1] != cv[0]:
                cv = np.append(cv, cv[0])
            rings.append(cv)
        counts = np.array([r.size for r in rings], dtype=np.int64)
        iavert = np.zeros(ncpl + 1, dtype=np.int64)
        np.cumsum(counts, out=iavert[1:])
        javert = np.concatenate(rings) if rings else np.zeros(0, np.int64)
        njavert = int(javert.size)
        defs = [
            "NCELLS INTEGER NDIM 0 # %d" % ncells,
            "NLAY INTEGER NDIM 0 # %d" % nlay,
            "NCPL INTEGER NDIM 0 # %d" % ncpl,
            "NVERT INTEGER NDIM 0 # %d" % nvert,
            "NJAVERT INTEGER NDIM 0 # %d" % njavert,
            "NJA INTEGER NDIM 0 # %d" % nja,
            "XORIGIN DOUBLE NDIM 0 # " + real(dis.xorigin),
            "YORIGIN DOUBLE NDIM 0 # " + real(dis.yorigin),
            "ANGROT DOUBLE NDIM 0 # " + real(dis.angrot),
            "TOP DOUBLE NDIM 1 %d" % ncpl,
            "BOTM DOUBLE NDIM 1 %d" % ncells,
            "VERTICES DOUBLE NDIM 2 2 %d" % nvert,
            "CELLX DOUBLE NDIM 1 %d" % ncpl,
            "CELLY DOUBLE NDIM 1 %d" % ncpl,
            "IAVERT INTEGER NDIM 1 %d" % (ncpl + 1),
            "JAVERT INTEGER NDIM 1 %d" % njavert,
            "IA INTEGER NDIM 1 %d" % (ncells + 1),
            "JA INTEGER NDIM 1 %d" % nja,
            "IDOMAIN INTEGER NDIM 1 %d" % ncells,
            "ICELLTYPE INTEGER NDIM 1 %d" % ncells,
        ]
        data = [
            np.array([ncells, nlay, ncpl, nvert, njavert, nja], _I4),
            np.array([dis.xorigin, dis.yorigin, dis.angrot], _F8),
            _as_f8(dis.top, ncpl, "top"),
            _as_f8(dis.botm, ncells, "botm"),
            verts.reshape(-1),
            np.ascontiguousarray(centres[:, 0]),
            np.ascontiguousarray(centres[:, 1]),
            (iavert + 1).astype(_I4),
            (javert + 1).astype(_I4),
        ]
        kind = "DISV"
    data += [iausr.astype(_I4), jausr.astype(_I4), idomain, ict]

    head = [
        _line("GRID " + kind, 50),
        _line("VERSION 1", 50),
        _line("NTXT %d" % len(defs), 50),
        _line("LENTXT 100", 50),
    ]
    head += [_line(t, 100) for t in defs]
    with open(path, "wb") as f:
        f.write(b"".join(head))
        for arr in data:
            f.write(np.ascontiguousarray(arr).tobytes())


# --------------------------------------------------------------------------
# Head file
# --------------------------------------------------------------------------


class HeadFile:
    """mf6's head file: per saved step, one record per layer.

    ``write(kstp, kper, pertim, totim, head)``: kstp and kper 1-based; head
    (ncells,) in user numbering, with HNOFLO (1e30) already in the cells IDOMAIN
    removes and HDRY (-1e30) in dry cells. ``text`` is the record's name.
    """

    def __init__(self, path: PathLike, dis: Union[Dis, Disv], text: str = "HEAD") -> None:
        self.path = Path(path)
        ncol, nrow, nlay = _shape(dis)
        self._ncpl = ncol * nrow
        self._nlay = nlay
        self._ncells = self._ncpl * nlay
        self._dtype = np.dtype(
            [
                ("kstp", _I4),
                ("kper", _I4),
                ("pertim", _F8),
                ("totim", _F8),
                ("text", "S16"),
                ("ncol", _I4),
                ("nrow", _I4),
                ("ilay", _I4),
                ("data", _F8, (self._ncpl,)),
            ]
        )
        # The per-layer headers never change but for the times: keep them.
        self._buf = np.zeros(nlay, dtype=self._dtype)
        self._buf["text"] = _text(text)
        self._buf["ncol"] = ncol
        self._buf["nrow"] = nrow
        self._buf["ilay"] = np.arange(1, nlay + 1)
        self._f: Optional[IO[bytes]] = open(self.path, "wb")

    def write(self, kstp: int, kper: int, pertim: float, totim: float, head) -> None:
        if self._f is None:
            raise ValueError("head file %s is closed" % self.path)
        h = _as_f8(head, self._ncells, "head")
        buf = self._buf
        buf["kstp"] = kstp
        buf["kper"] = kper
        buf["pertim"] = pertim
        buf["totim"] = totim
        buf["data"] = h.reshape(self._nlay, self._ncpl)
        self._f.write(buf.data.cast("B"))
        self._f.flush()

    def close(self) -> None:
        if self._f is not None:
            self._f.close()
            self._f = None

    def __enter__(self) -> "HeadFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# --------------------------------------------------------------------------
# Budget file
# --------------------------------------------------------------------------


_HDR1 = np.dtype([("kstp", _I4), ("kper", _I4), ("text", "S16"), ("ndim1", _I4), ("ndim2", _I4), ("ndim3", _I4)])
_HDR2 = np.dtype([("imeth", _I4), ("delt", _F8), ("pertim", _F8), ("totim", _F8)])
_HDR6 = np.dtype(
    [
        ("txt1id1", "S16"),
        ("txt2id1", "S16"),
        ("txt1id2", "S16"),
        ("txt2id2", "S16"),
        ("ndat", _I4),
        ("nlist", _I4),
    ]
)
_LIST6 = np.dtype([("id1", _I4), ("id2", _I4), ("q", _F8)])


class BudgetFile:
    """mf6's cell-by-cell budget file.

    ``nodeuser`` (nodes,) maps reduced nodes to 0-based user nodes. All flows in
    MF6's sign convention (positive into the cell):

    - ``write_flowja``: (nja,) the flow into node n from the neighbour ja[k],
      zero on each row's diagonal entry; written as IMETH 1, NDIM (nja, 1, 1).
    - ``write_storage``: text "STO-SS" / "STO-SY", q (nodes,) reduced, positive
      when water comes out of storage into the cell; written as IMETH 1 over
      every user cell, 0 in the cells IDOMAIN removes.
    - ``write_boundary``: text "CHD", "WEL", "RCH" ("RCHA" for the array form),
      "EVT" ("EVTA"), "GHB", "RIV", "DRN"; pname the package's name; nodes (n,)
      0-based reduced (a negative node is a bound that mf6 leaves out of the
      list); q (n,) positive into the aquifer. Written as IMETH 6: ID1 the
      1-based user node, ID2 the 1-based bound number, no auxiliary columns.
    """

    def __init__(self, path: PathLike, model_name: str, dis: Union[Dis, Disv], nodeuser) -> None:
        self.path = Path(path)
        self._model = _text(model_name.upper())
        self._ncol, self._nrow, self._nlay = _shape(dis)
        self._ncells = self._ncol * self._nrow * self._nlay
        nu = np.asarray(nodeuser, dtype=np.int64).reshape(-1)
        if nu.size and (nu.min() < 0 or nu.max() >= self._ncells):
            raise ValueError("nodeuser: user nodes must lie in [0, %d)" % self._ncells)
        self._nodeuser = nu
        self._nodes = int(nu.size)
        # 1-based user node of each reduced node, as the list records hold it.
        self._id1 = (nu + 1).astype(_I4)
        self._full = nu.size == self._ncells and bool(np.all(nu == np.arange(self._ncells)))
        self._f: Optional[IO[bytes]] = open(self.path, "wb")

    # -- the two header records every term starts with
    def _header(self, kstp, kper, text, ndim, imeth, delt, pertim, totim) -> bytes:
        h1 = np.zeros(1, _HDR1)
        h1["kstp"] = kstp
        h1["kper"] = kper
        h1["text"] = _text(text, right=True)
        h1["ndim1"], h1["ndim2"], h1["ndim3"] = ndim[0], ndim[1], -ndim[2]
        h2 = np.zeros(1, _HDR2)
        h2["imeth"] = imeth
        h2["delt"] = delt
        h2["pertim"] = pertim
        h2["totim"] = totim
        return h1.tobytes() + h2.tobytes()

    def _file(self) -> IO[bytes]:
        if self._f is None:
            raise ValueError("budget file %s is closed" % self.path)
        return self._f

    def write_flowja(self, kstp: int, kper: int, delt: float, pertim: float, totim: float, flowja) -> None:
        f = self._file()
        q = np.asarray(flowja, dtype=_F8).reshape(-1)
        hdr = self._header(kstp, kper, "FLOW-JA-FACE", (q.size, 1, 1), 1, delt, pertim, totim)
        f.write(hdr)
        f.write(np.ascontiguousarray(q).data.cast("B"))
        f.flush()

    def write_storage(self, text: str, kstp: int, kper: int, delt: float, pertim: float, totim: float, q) -> None:
        f = self._file()
        qr = _as_f8(q, self._nodes, text.strip() or "storage")
        if self._full:
            full = qr
        else:
            full = np.zeros(self._ncells, dtype=_F8)
            full[self._nodeuser] = qr
        hdr = self._header(kstp, kper, text, (self._ncol, self._nrow, self._nlay), 1, delt, pertim, totim)
        f.write(hdr)
        f.write(np.ascontiguousarray(full).data.cast("B"))
        f.flush()

    def write_boundary(
        self, text: str, pname: str, kstp: int, kper: int, delt: float, pertim: float, totim: float, nodes, q
    ) -> None:
        f = self._file()
        nodes = np.asarray(nodes, dtype=np.int64).reshape(-1)
        qv = _as_f8(q, nodes.size, "%s %s flows" % (text.strip(), pname))
        keep = nodes >= 0
        if nodes.size and nodes.max() >= self._nodes:
            raise ValueError("%s %s: reduced node %d beyond the %d active cells" % (text, pname, int(nodes.max()), self._nodes))
        hdr = self._header(kstp, kper, text, (self._ncol, self._nrow, self._nlay), 6, delt, pertim, totim)
        n_out = int(np.count_nonzero(keep))
        h6 = np.zeros(1, _HDR6)
        h6["txt1id1"] = self._model
        h6["txt2id1"] = self._model
        h6["txt1id2"] = self._model
        h6["txt2id2"] = _text(pname.upper())
        h6["ndat"] = 1
        h6["nlist"] = n_out
        rec = np.empty(n_out, _LIST6)
        if n_out == nodes.size:
            rec["id1"] = self._id1[nodes]
            rec["id2"] = np.arange(1, n_out + 1)
            rec["q"] = qv
        else:
            rec["id1"] = self._id1[nodes[keep]]
            rec["id2"] = np.flatnonzero(keep) + 1
            rec["q"] = qv[keep]
        f.write(hdr + h6.tobytes())
        f.write(rec.data.cast("B"))
        f.flush()

    def close(self) -> None:
        if self._f is not None:
            self._f.close()
            self._f = None

    def __enter__(self) -> "BudgetFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# --------------------------------------------------------------------------
# Listing file
# --------------------------------------------------------------------------

# Seconds in each of TDIS's time units (mf6's constants).
_TIME_UNITS = {
    "SECONDS": 1.0,
    "MINUTES": 60.0,
    "HOURS": 3.6e3,
    "DAYS": 8.64e4,
    "YEARS": 3.1557600e7,
}


def _budget_value(v: float, big: float) -> str:
    """mf6's budget table number: F17.4 unless too big or too small to read."""
    a = abs(v)
    if v != 0.0 and (a >= big or a < 0.1):
        if a >= 1.0e100 or a <= 1.0e-100:
            return fortran_e(v, 17, 4, 3, 1)
        return fortran_e(v, 17, 4, None, 1)
    return fortran_f(v, 17, 4)


BudgetRow = Tuple[str, str, float, float, float, float]


class ListingFile:
    """The model's listing file: free text and mf6's volumetric budget tables.

    ``budget(kper, kstp, rows, totim=None, delt=None, pertim=None, time_units=None)``:
    rows are (budget_name, pname, rate_in, rate_out, cumulative_in,
    cumulative_out), every value >= 0, in the model's budget order. The storage
    rows ("STO-SS", "STO-SY") are labelled STORAGE, as mf6 labels them, whatever
    pname they carry. With totim the step's TIME SUMMARY follows the table (as
    mf6 writes it after a printed budget; flopy reads the step's time from it).
    """

    def __init__(self, path: PathLike, model_name: str, mode: str = "w") -> None:
        self.path = Path(path)
        self.model_name = model_name.upper()
        self._f: Optional[IO[str]] = open(self.path, mode, encoding="ascii", newline="\n")

    def _file(self) -> IO[str]:
        if self._f is None:
            raise ValueError("listing file %s is closed" % self.path)
        return self._f

    def write(self, text: str) -> None:
        f = self._file()
        f.write(text if text.endswith("\n") else text + "\n")
        f.flush()

    def budget_table(self, kper: int, kstp: int, rows: Sequence[BudgetRow]) -> str:
        """The budget table as text, as mf6's listing shows it."""
        if not rows:
            return ""
        big1, big2 = 9.99999e11, 9.99999e10
        names = [str(r[0]).strip().upper()[:16].rjust(16) for r in rows]
        labels = []
        for r in rows:
            nm = str(r[0]).strip().upper()
            lab = "STORAGE" if nm in ("STO-SS", "STO-SY") else str(r[1]).strip().upper()
            labels.append(lab[:33].ljust(33))
        rin = [float(r[2]) for r in rows]
        rout = [float(r[3]) for r in rows]
        vin = [float(r[4]) for r in rows]
        vout = [float(r[5]) for r in rows]
        totrin = totrot = totvin = totvot = 0.0
        for i in range(len(rows)):
            totrin += rin[i]
            totrot += rout[i]
            totvin += vin[i]
            totvot += vout[i]
        out: List[str] = []
        out += ["", ""]
        out.append("  VOLUME BUDGET FOR ENTIRE MODEL AT END OF TIME STEP%5d, STRESS PERIOD%4d" % (kstp, kper))
        out.append("  " + "-" * 99)
        out.append("")
        out.append(
            "     CUMULATIVE VOLUME      L**3       RATES FOR THIS TIME STEP      L**3/T          "
            + "PACKAGE NAME".ljust(16)
        )
        out.append("     " + "-" * 18 + " " * 17 + "-" * 24 + " " * 21 + "-" * 16)
        out.append("")
        out.append(" " * 11 + "IN:" + " " * 38 + "IN:")
        out.append(" " * 11 + "---" + " " * 38 + "---")
        for i in range(len(rows)):
            out.append(
                "    %s =%s      %s =%s     %s"
                % (names[i], _budget_value(vin[i], big1), names[i], _budget_value(rin[i], big1), labels[i])
            )
        out.append("")
        out.append(
            " " * 12 + "TOTAL IN =" + _budget_value(totvin, big1) + " " * 14 + "TOTAL IN =" + _budget_value(totrin, big1)
        )
        out.append("")
        out.append(" " * 10 + "OUT:" + " " * 37 + "OUT:")
        out.append(" " * 10 + "----" + " " * 37 + "----")
        for i in range(len(rows)):
            out.append(
                "    %s =%s      %s =%s     %s"
                % (names[i], _budget_value(vout[i], big1), names[i], _budget_value(rout[i], big1), labels[i])
            )
        out.append("")
        out.append(
            " " * 11 + "TOTAL OUT =" + _budget_value(totvot, big1) + " " * 13 + "TOTAL OUT =" + _budget_value(totrot, big1)
        )
        diffr = totrin - totrot
        avgrat = (totrin + totrot) / 2.0
        pdiffr = 100.0 * diffr / avgrat if avgrat != 0.0 else 0.0
        diffv = totvin - totvot
        avgvol = (totvin + totvot) / 2.0
        pdiffv = 100.0 * diffv / avgvol if avgvol != 0.0 else 0.0
        out.append("")
        out.append(
            " " * 12 + "IN - OUT =" + _budget_value(diffv, big2) + " " * 14 + "IN - OUT =" + _budget_value(diffr, big2)
        )
        out.append("")
        out.append(
            " PERCENT DISCREPANCY =" + fortran_f(pdiffv, 15, 2) + "     PERCENT DISCREPANCY =" + fortran_f(pdiffr, 15, 2)
        )
        out.append("")
        return "\n".join(out) + "\n"

    @staticmethod
    def percent_discrepancy(rows: Sequence[BudgetRow]) -> float:
        """The rate discrepancy mf6 prints (and keeps as the step's budperc)."""
        tin = 0.0
        tout = 0.0
        for r in rows:
            tin += float(r[2])
            tout += float(r[3])
        avg = (tin + tout) / 2.0
        return 100.0 * (tin - tout) / avg if avg != 0.0 else 0.0

    def time_summary(
        self, kper: int, kstp: int, delt: float, pertim: float, totim: float, time_units: Optional[str] = None
    ) -> str:
        """mf6's TIME SUMMARY AT END OF TIME STEP block, as text."""
        out = ["", "", ""]
        out.append("         TIME SUMMARY AT END OF TIME STEP%5d IN STRESS PERIOD %4d" % (kstp, kper))
        cnv = _TIME_UNITS.get((time_units or "").strip().upper(), 0.0)
        if cnv == 0.0:
            out.append(" " * 21 + "     TIME STEP LENGTH =" + fortran_g(delt, 15, 6))
            out.append(" " * 21 + "   STRESS PERIOD TIME =" + fortran_g(pertim, 15, 6))
            out.append(" " * 21 + "TOTAL SIMULATION TIME =" + fortran_g(totim, 15, 6))
        else:

            def five(t: float) -> str:
                sec = cnv * t
                mn = sec / 60.0
                hr = mn / 60.0
                dy = hr / 24.0
                yr = dy / 365.25
                return "".join(fortran_g(v, 12, 5, None, 1) for v in (sec, mn, hr, dy, yr))

            out.append(" " * 19 + " SECONDS     MINUTES      HOURS" + " " * 7 + "DAYS        YEARS")
            out.append(" " * 20 + "-" * 59)
            out.append(" " + "  TIME STEP LENGTH" + five(delt))
            out.append(" " + "STRESS PERIOD TIME" + five(pertim))
            out.append(" " + "        TOTAL TIME" + five(totim))
            out.append("")
        return "\n".join(out) + "\n"

    def budget(
        self,
        kper: int,
        kstp: int,
        rows: Sequence[BudgetRow],
        totim: Optional[float] = None,
        delt: Optional[float] = None,
        pertim: Optional[float] = None,
        time_units: Optional[str] = None,
    ) -> float:
        """Write the step's budget table (and its time summary when totim is
        given; a missing delt or pertim prints as NaN). Returns the rate
        percent discrepancy."""
        f = self._file()
        f.write(self.budget_table(kper, kstp, rows))
        if totim is not None:
            nan = float("nan")
            f.write(
                self.time_summary(
                    kper,
                    kstp,
                    nan if delt is None else delt,
                    nan if pertim is None else pertim,
                    totim,
                    time_units,
                )
            )
        f.flush()
        return self.percent_discrepancy(rows)

    def close(self) -> None:
        if self._f is not None:
            self._f.close()
            self._f = None

    def __enter__(self) -> "ListingFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# --------------------------------------------------------------------------
# Observation CSV
# --------------------------------------------------------------------------


class ObsCsv:
    """One continuous observation file in text form, as mf6 writes it.

    ``names``: the observations in the order of the file's block (mf6 writes
    them upper case). ``digits``: the OBS package's DIGITS (None or 0: the
    full 17 digits of gfortran's G0; otherwise G(digits+7).digits, digits held
    in 2..16 as mf6 holds it). ``row(totim, values)`` writes one step.
    """

    def __init__(self, path: PathLike, names: Sequence[str], digits: Optional[int] = None) -> None:
        self.path = Path(path)
        self.names = [str(n).strip().upper() for n in names]
        if digits is not None and digits != 0:
            digits = min(max(int(digits), 2), 16)
        self.digits = None if not digits else digits
        self._f: Optional[IO[str]] = open(self.path, "w", encoding="ascii", newline="\n")
        if self.names:
            self._f.write("time" + "".join("," + n for n in self.names) + "\n")
            self._f.flush()

    def _value(self, v: float) -> str:
        if self.digits is None:
            return fortran_g0(v)
        return fortran_g(v, self.digits + 7, self.digits).strip()

    def row(self, totim: float, values) -> None:
        if self._f is None:
            raise ValueError("observation file %s is closed" % self.path)
        vals = np.asarray(values, dtype=_F8).reshape(-1)
        if vals.size != len(self.names):
            raise ValueError("%s: expected %d values, got %d" % (self.path, len(self.names), vals.size))
        if not self.names:
            return
        t = fortran_g(totim, 20, 13).strip()
        self._f.write(t + "".join("," + self._value(v) for v in vals.tolist()) + "\n")
        self._f.flush()

    def close(self) -> None:
        if self._f is not None:
            self._f.close()
            self._f = None

    def __enter__(self) -> "ObsCsv":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
