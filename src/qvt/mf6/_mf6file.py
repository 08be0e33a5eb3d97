"""MODFLOW 6 input files as MF6 reads them: blocks, keyword lines, READARRAY
arrays (CONSTANT, INTERNAL, OPEN/CLOSE, FACTOR, (BINARY)) and period lists.

A file is read once into memory with the offsets of its lines; arrays and lists are
converted from slices of that text by numpy, never value by value.
"""

from __future__ import annotations

import math
import re
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np

from ._errors import InputError, UnsupportedError
from ._numbers import float_token, parse_columns, parse_floats, parse_ints

_END = re.compile(rb"^[ \t]*END(?=[ \t\r\n]|$)", re.I | re.M)
_BINARY_HEADER = 52  # kstp, kper (int32), pertim, totim (float64), text (16), m1, m2, m3 (int32)


def is_comment(s: str) -> bool:
    t = s.lstrip()
    return not t or t[0] in "#!" or t.startswith("//")


def split_tokens(s: str) -> List[str]:
    """The words of a line, quotes grouping words, up to a comment."""
    if "'" in s or '"' in s:
        toks: List[str] = []
        i, n = 0, len(s)
        while i < n:
            c = s[i]
            if c in " \t,\r\n":
                i += 1
                continue
            if c in "'\"":
                j = s.find(c, i + 1)
                if j < 0:
                    j = n
                toks.append(s[i + 1 : j])
                i = j + 1
                continue
            j = i
            while j < n and s[j] not in " \t,\r\n":
                j += 1
            toks.append(s[i:j])
            i = j
    else:
        toks = s.replace(",", " ").split()
    for i, t in enumerate(toks):
        if t[:1] in ("#", "!") or t.startswith("//"):
            return toks[:i]
    return toks


class Mf6File:
    """One input file: its text, the offsets of its lines and a reading position."""

    def __init__(self, path: Path, label: str, pkg: str, root: Optional[Path] = None):
        self.path = path
        # MF6 opens every file relative to the folder it runs in, the simulation's.
        self.root = path.parent if root is None else root
        self.label = label  # the name the error messages give (as the name file writes it)
        self.pkg = pkg  # "NPF", "CHD", ... for messages
        try:
            self.data = path.read_bytes()
        except OSError as e:
            raise InputError("%s: cannot read %s (%s)" % (pkg, label, e.strerror)) from None
        nl = np.flatnonzero(np.frombuffer(self.data, dtype=np.uint8) == 10)
        self.starts = np.empty(nl.size + 1, dtype=np.int64)
        self.starts[0] = 0
        self.starts[1:] = nl + 1
        self.ends = np.empty(nl.size + 1, dtype=np.int64)
        self.ends[:-1] = nl
        self.ends[-1] = len(self.data)
        self._s = self.starts.tolist()
        self._e = self.ends.tolist()
        self.nlines = len(self._s)
        self.k = 0

    # -- messages
    def where(self, k: int) -> str:
        return "%s (%s), line %d" % (self.pkg, self.label, k + 1)

    def error(self, k: int, msg: str) -> InputError:
        return InputError("%s: %s" % (self.where(k), msg))

    def unsupported(self, what: str) -> UnsupportedError:
        return UnsupportedError("%s (%s): %s is not supported by qvt" % (self.pkg, self.label, what))

    # -- lines
    def line(self, k: int) -> str:
        return self.data[self._s[k] : self._e[k]].decode("latin-1")

    def next_content(self) -> Optional[Tuple[int, str]]:
        """The next line that is neither blank nor a comment, or None at the end."""
        while self.k < self.nlines:
            k = self.k
            s = self.line(k)
            self.k += 1
            if not is_comment(s):
                return k, s
        return None

    def line_of_offset(self, pos: int) -> int:
        return int(np.searchsorted(self.starts, pos, side="right")) - 1

    # -- blocks
    def blocks(self) -> List["Block"]:
        """Every block of the file, in order (each read when the caller walks it)."""
        out: List["Block"] = []
        while True:
            b = self.next_block()
            if b is None:
                return out
            out.append(b)
            b.skip()

    def next_block(self) -> Optional["Block"]:
        got = self.next_content()
        if got is None:
            return None
        k, s = got
        toks = split_tokens(s)
        if not toks or toks[0].upper() != "BEGIN" or len(toks) < 2:
            raise self.error(k, "expected BEGIN <block>, found %r" % s.strip())
        return Block(self, toks[1].upper(), toks[2:], k)


class Block:
    """A block being read: its lines one at a time, arrays, or all its lines at once."""

    def __init__(self, f: Mf6File, name: str, args: List[str], k: int):
        self.f = f
        self.name = name
        self.args = args
        self.k = k
        self.src = f  # the main file, or the file of an OPEN/CLOSE block
        self.first = True
        self.done = False
        # The bytes of an OPEN/CLOSE ... (BINARY) list, when the block is one.
        self.binary: Optional[bytes] = None
        self.binary_name = ""

    def _open_close(self, k: int, toks: List[str]) -> None:
        if len(toks) < 2:
            raise self.f.error(k, "OPEN/CLOSE without a file name")
        if any(t.upper() == "(BINARY)" for t in toks[2:]):
            raise self.f.error(self.f.k - 1, "(BINARY) is only for the lists of period blocks")
        self.src = Mf6File(self.f.root / toks[1], toks[1], self.f.pkg, self.f.root)

    def _end_line(self, k: int, toks: List[str]) -> None:
        if len(toks) > 1 and toks[1].upper() != self.name:
            raise self.f.error(k, "END %s does not close block %s" % (toks[1], self.name))
        self.done = True

    def next(self) -> Optional[Tuple[int, List[str]]]:
        """The next content line of the block as words, or None at its END."""
        if self.done:
            return None
        while True:
            got = self.src.next_content()
            if got is None:
                if self.src is not self.f:
                    self.src = self.f
                    continue
                raise self.f.error(self.f.nlines - 1, "block %s has no END" % self.name)
            k, s = got
            toks = split_tokens(s)
            if not toks:
                continue
            if self.src is self.f and toks[0].upper() == "END":
                self._end_line(k, toks)
                return None
            if toks[0].upper() == "BEGIN" and self.src is self.f:
                raise self.f.error(k, "block %s has no END before this BEGIN" % self.name)
            if self.first and toks[0].upper() == "OPEN/CLOSE" and self.src is self.f:
                self.first = False
                self._open_close(k, toks)
                continue
            self.first = False
            return k, toks

    def skip(self) -> None:
        while self.next() is not None:
            pass

    def where(self, k: int) -> str:
        return self.src.where(k)

    def error(self, k: int, msg: str) -> InputError:
        return self.src.error(k, msg)

    def raw_lines(self) -> Tuple[Mf6File, int, List[str]]:
        """All remaining content lines of the block, unsplit: (file, first line, lines)
        with blank and comment lines kept so that line numbers can be recovered."""
        if self.first:
            save = self.f.k
            got = self.f.next_content()
            if got is not None:
                toks = split_tokens(got[1])
                if toks and toks[0].upper() == "OPEN/CLOSE":
                    self.first = False
                    if any(t.upper() == "(BINARY)" for t in toks[2:]):
                        try:
                            self.binary = (self.f.root / toks[1]).read_bytes()
                        except OSError as e:
                            raise self.f.error(got[0], "cannot read %s (%s)" % (toks[1], e.strerror)) from None
                        self.binary_name = toks[1]
                        nxt = self.next()
                        if nxt is not None:
                            raise self.f.error(nxt[0], "OPEN/CLOSE must be the only entry of block %s" % self.name)
                        return self.f, got[0], []
                    self._open_close(got[0], toks)
                    sub = self.src
                    lines = sub.data.decode("latin-1").split("\n")
                    self.src = self.f
                    nxt = self.next()
                    if nxt is not None:
                        raise self.f.error(nxt[0], "OPEN/CLOSE must be the only entry of block %s" % self.name)
                    return sub, 0, lines
            self.f.k = save
        self.first = False
        f = self.f
        start = f._s[f.k] if f.k < f.nlines else len(f.data)
        m = _END.search(f.data, start)
        if m is None:
            raise f.error(f.nlines - 1, "block %s has no END" % self.name)
        kend = f.line_of_offset(m.start())
        k0 = f.k
        text = f.data[start : m.start()].decode("latin-1")
        lines = text.split("\n")
        if lines and lines[-1].strip() == "":
            lines.pop()
        f.k = kend
        toks = split_tokens(f.line(kend))
        f.k = kend + 1
        self._end_line(kend, toks)
        for i, s in enumerate(lines):
            t = s.lstrip()
            if t[:5].upper() == "BEGIN":
                raise f.error(k0 + i, "block %s has no END before this BEGIN" % self.name)
        return f, k0, lines

    # -- arrays
    def read_array(self, name: str, k: int, toks: List[str], n: int, integer: bool, nlay: int = 1) -> np.ndarray:
        """The array `name` whose name line (line k, words toks) has just been read:
        n values, LAYERED giving nlay control lines of n // nlay values each."""
        layered = any(t.upper() == "LAYERED" for t in toks[1:])
        for t in toks[1:]:
            if t.upper() == "NETCDF":
                raise self.src.unsupported("%s NETCDF input" % name)
        if layered and nlay > 1:
            per = n // nlay
            pieces = [self._read_control(name, per, integer, lay + 1) for lay in range(nlay)]
            return np.concatenate(pieces)
        return self._read_control(name, n, integer, None)

    def _read_control(self, name: str, n: int, integer: bool, layer: Optional[int]) -> np.ndarray:
        what = name if layer is None else "%s layer %d" % (name, layer)
        src = self.src
        got = src.next_content()
        if got is None:
            raise src.error(src.nlines - 1, "array %s: its control line is missing" % what)
        k, s = got
        toks = split_tokens(s)
        key = toks[0].upper() if toks else ""
        dtype = np.int64 if integer else np.float64
        if key == "CONSTANT":
            if len(toks) < 2:
                raise src.error(k, "array %s: CONSTANT without a value" % what)
            v = self._scalar(toks[1], integer, k, what)
            return np.full(n, v, dtype=dtype)
        if key == "TIMEARRAYSERIES":
            raise src.unsupported("time-array series (%s TIMEARRAYSERIES)" % name)
        if key not in ("INTERNAL", "OPEN/CLOSE"):
            raise src.error(k, "array %s: expected CONSTANT, INTERNAL or OPEN/CLOSE, found %r" % (what, s.strip()))
        factor: Optional[float] = None
        binary = False
        i = 2 if key == "OPEN/CLOSE" else 1
        if key == "OPEN/CLOSE" and len(toks) < 2:
            raise src.error(k, "array %s: OPEN/CLOSE without a file name" % what)
        while i < len(toks):
            t = toks[i].upper()
            if t == "FACTOR" and i + 1 < len(toks):
                factor = self._scalar(toks[i + 1], integer, k, what)
                i += 2
            elif t == "IPRN" and i + 1 < len(toks):
                i += 2
            elif t == "(BINARY)":
                if key != "OPEN/CLOSE":
                    raise src.error(k, "array %s: (BINARY) only with OPEN/CLOSE" % what)
                binary = True
                i += 1
            else:
                i += 1
        if key == "INTERNAL":
            a = self._internal(n, integer, what)
        else:
            path = self.f.root / toks[1]
            if binary:
                a = self._binary(path, toks[1], n, integer, what, k)
            else:
                a = self._text_file(path, toks[1], n, integer, what, k)
        if factor is not None and factor != 0 and factor != 1:
            a = a * dtype(factor)
        return a

    def _scalar(self, tok: str, integer: bool, k: int, what: str):
        if integer:
            try:
                return int(tok)
            except ValueError:
                raise self.src.error(k, "array %s: %r is not an integer" % (what, tok)) from None
        v = float_token(tok)
        if v is None:
            raise self.src.error(k, "array %s: %r is not a number" % (what, tok))
        return v

    @staticmethod
    def _convert(text: bytes, integer: bool) -> Optional[np.ndarray]:
        return parse_ints(text) if integer else parse_floats(text)

    def _slow(self, src: Mf6File, k0: int, lines: List[str], n: int, integer: bool, what: str) -> Tuple[np.ndarray, int]:
        """Token by token, as Fortran's list-directed read: n values from the lines,
        the rest of the last line ignored. Returns the values and the lines used."""
        vals: List[float] = []
        for i, s in enumerate(lines):
            for t in s.replace(",", " ").split():
                reps = 1
                if "*" in t:
                    r, _, t = t.partition("*")
                    try:
                        reps = int(r)
                    except ValueError:
                        raise src.error(k0 + i, "array %s: %r is not a number" % (what, t)) from None
                v: Optional[float]
                if integer:
                    try:
                        v = int(t)
                    except ValueError:
                        raise src.error(k0 + i, "array %s: %r is not an integer" % (what, t)) from None
                else:
                    v = float_token(t)
                    if v is None:
                        raise src.error(k0 + i, "array %s: %r is not a number" % (what, t))
                vals.extend([v] * reps)
                if len(vals) >= n:
                    return np.array(vals[:n], dtype=np.int64 if integer else np.float64), i + 1
        return np.array(vals, dtype=np.int64 if integer else np.float64), len(lines)

    def _internal(self, n: int, integer: bool, what: str) -> np.ndarray:
        src = self.src
        pieces: List[np.ndarray] = []
        got = 0
        k = src.k
        while got < n:
            if k >= src.nlines:
                raise src.error(src.nlines - 1, "array %s: %d values expected, %d found" % (what, n, got))
            first = src.data[src._s[k] : src._e[k]]
            c = len(first.split())
            if c == 0:
                k += 1
                continue
            nl = max(1, math.ceil((n - got) / c))
            k2 = min(k + nl, src.nlines)
            a = None
            if not integer and got == 0 and (k2 - k) * c == n:
                a = _columns(src, k, k2, n)
            if a is None:
                a = self._convert(src.data[src._s[k] : src._e[k2 - 1]], integer)
            if a is not None and got + a.size <= n:
                pieces.append(a)
                got += a.size
                k = k2
                continue
            # More values than needed, or text that needs reading word by word.
            chunk = src.data[src._s[k] : src._e[k2 - 1]]
            lines = chunk.decode("latin-1").split("\n")
            a, used = self._slow(src, k, lines, n - got, integer, what)
            pieces.append(a)
            got += a.size
            k += used
        src.k = k
        return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)

    def _text_file(self, path: Path, label: str, n: int, integer: bool, what: str, k: int) -> np.ndarray:
        try:
            data = path.read_bytes()
        except OSError as e:
            raise self.src.error(k, "array %s: cannot read %s (%s)" % (what, label, e.strerror)) from None
        a = self._convert(data, integer)
        if a is None or a.size < n:
            a, _ = self._slow(Mf6File(path, label, self.f.pkg, self.f.root), 0, data.decode("latin-1").split("\n"), n, integer, what)
        if a.size < n:
            raise self.src.error(k, "array %s: %s holds %d values, %d expected" % (what, label, a.size, n))
        return a[:n]

    def _binary(self, path: Path, label: str, n: int, integer: bool, what: str, k: int) -> np.ndarray:
        try:
            data = path.read_bytes()
        except OSError as e:
            raise self.src.error(k, "array %s: cannot read %s (%s)" % (what, label, e.strerror)) from None
        item = np.dtype("<i4") if integer else np.dtype("<f8")
        pieces = []
        got = 0
        pos = 0
        # MF6 reads header and values until the array is full (one record per layer
        # is allowed).
        while got < n:
            if pos + _BINARY_HEADER > len(data):
                raise self.src.error(k, "array %s: binary file %s ends after %d of %d values" % (what, label, got, n))
            m1, m2, _m3 = np.frombuffer(data, dtype="<i4", count=3, offset=pos + 40).tolist()
            nval = m1 * m2
            pos += _BINARY_HEADER
            if nval <= 0 or got + nval > n or pos + nval * item.itemsize > len(data):
                raise self.src.error(k, "array %s: binary file %s holds a record of %d values where %d remain" % (what, label, nval, n - got))
            pieces.append(np.frombuffer(data, dtype=item, count=nval, offset=pos))
            pos += nval * item.itemsize
            got += nval
        a = np.concatenate(pieces) if len(pieces) > 1 else pieces[0].copy()
        return a.astype(np.int64) if integer else a.astype(np.float64)


def _columns(src: Mf6File, k: int, k2: int, n: int) -> Optional[np.ndarray]:
    """Lines k..k2-1 read as columns of numbers, when they all have one length."""
    lens = src.ends[k:k2] - src.starts[k:k2]
    width = int(lens[0])
    if width == 0 or not (lens == width).all():
        return None
    start = src._s[k]
    count = (k2 - k) * (width + 1)
    if start + count <= len(src.data):
        buf = np.frombuffer(src.data, dtype=np.uint8, count=count, offset=start)
    else:
        buf = np.frombuffer(src.data[start:] + b"\n", dtype=np.uint8)
        if buf.size != count:
            return None
    rows = buf.reshape(k2 - k, width + 1)
    if not (rows[:, -1] == 10).all():
        return None
    per = n // (k2 - k)
    # In blocks of some ten thousand numbers, which stay in the processor's cache.
    step = max(1, 40000 // per)
    pieces = []
    for i in range(0, k2 - k, step):
        r = rows[i : i + step, :-1]
        a = parse_columns(r, r.shape[0] * per)
        if a is None:
            return None
        pieces.append(a)
    return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)


def parse_list(
    f: Mf6File,
    k0: int,
    lines: List[str],
    ncell: int,
    names: Tuple[str, ...],
    boundnames: bool,
    what: str,
) -> Tuple[np.ndarray, np.ndarray, Optional[List[str]], np.ndarray]:
    """Rows of `ncell` integers then len(names) reals (then a boundname): returns
    cellids (n, ncell) int64, values (n, nval) float64, names, and the file line of
    each row (for messages)."""
    need = ncell + len(names)
    rows: List[List[str]] = []
    where: List[int] = []
    for i, s in enumerate(lines):
        if is_comment(s):
            continue
        special = "'" in s or '"' in s or "#" in s or "!" in s or "//" in s
        toks = split_tokens(s) if special else s.replace(",", " ").split()
        if not toks:
            continue
        if len(toks) < need:
            raise f.error(k0 + i, "%s: %d entries expected (cell id and %s), %d found" % (what, need, " ".join(names), len(toks)))
        rows.append(toks)
        where.append(k0 + i)
    nrow = len(rows)
    lineno = np.array(where, dtype=np.int64)
    if nrow == 0:
        return np.zeros((0, ncell), np.int64), np.zeros((0, len(names))), ([] if boundnames else None), lineno
    if all(len(r) == need for r in rows):
        arr = np.array(rows)
    else:
        arr = np.array([r[:need] for r in rows])
    try:
        cells = arr[:, :ncell].astype(np.int64)
    except ValueError:
        for i, r in enumerate(rows):
            for t in r[:ncell]:
                try:
                    int(t)
                except ValueError:
                    raise f.error(where[i], "%s: cell id %r is not an integer" % (what, t)) from None
        raise
    try:
        vals = arr[:, ncell:].astype(np.float64)
    except ValueError:
        vals = np.empty((nrow, len(names)))
        for i, r in enumerate(rows):
            for j, t in enumerate(r[ncell:need]):
                v = float_token(t)
                if v is None:
                    raise UnsupportedError(
                        "%s: %r where a number (%s) is expected: time series are not supported by qvt"
                        % (f.where(where[i]), t, names[j])
                    )
                vals[i, j] = v
    bn: Optional[List[str]] = None
    if boundnames:
        bn = [r[need] if len(r) > need else "" for r in rows]
    return cells, vals, bn, lineno
