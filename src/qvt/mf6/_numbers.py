"""Numbers from MODFLOW 6 text, many at a time.

numpy's text-to-float conversion costs about a quarter of a microsecond a value,
which would be most of the time of reading a large model. Array writers print
numbers with a point and a fixed count of digits after it, in columns; two faster
ways use that, each checking every character so that anything else falls back:

- columns: when the lines have one length and the numbers sit in fields of one
  width, their digits are read eight characters at a time as integers (SWAR), on
  whole columns of numbers at once;
- points: otherwise the text with its points deleted is read by numpy's integer
  conversion, ten times cheaper than its float one, and the positions of the
  points and exponent letters give the powers of ten.

Where the digits make less than 2**53 and the power of ten lies between -22 and 22,
one multiplication or division of two exact doubles gives the correctly rounded
value, the same double as strtod. Anything else goes through numpy's own
conversion, and failing that the caller reads token by token.
"""

from __future__ import annotations

import warnings
from typing import Optional, Union

import numpy as np

_WS = b" \t\r\n,"
_EXP = b"eEdD"


def _table(mapping: dict) -> bytes:
    t = bytearray(range(256))
    for k, v in mapping.items():
        t[k] = v
    return bytes(t)


# Separators made blanks.
_TWS = _table({c: 32 for c in _WS})
# With the point deleted and exponent letters made blanks, a number reads as its
# digits (one integer) and its exponent (another).
_T1 = _table({c: 32 for c in _WS + _EXP})

_NOT_EXP = bytes(c for c in range(256) if c not in _EXP)
_P10_FLOAT = np.array([10.0**k for k in range(23)])
_TWO53 = 2**53


def _ints(text: bytes) -> Optional[np.ndarray]:
    """Whitespace-separated integers, or None where the text is anything else."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return np.fromstring(text, dtype=np.int64, sep=" ")
        except (ValueError, DeprecationWarning):
            return None


def parse_ints(text: bytes) -> Optional[np.ndarray]:
    """All integers of `text`; None when any token is not a plain integer."""
    if b"," in text:
        text = text.replace(b",", b" ")
    a = _ints(text)
    if a is None:
        return None
    if a.size and (a == np.iinfo(np.int64).max).any():
        return None
    return a


def _float_fromstring(text: bytes) -> Optional[np.ndarray]:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return np.fromstring(text.translate(_TWS), dtype=np.float64, sep=" ")
        except (ValueError, DeprecationWarning):
            return None


def parse_floats(text: bytes) -> Optional[np.ndarray]:
    """All numbers of `text` as float64; None when some token is not a number
    (the caller then reads token by token)."""
    out = _points(text)
    return out if out is not None else _float_fromstring(text)


def _points(text: bytes) -> Optional[np.ndarray]:
    """Numbers each with a point and the same count of digits after it, with or
    without exponents (how array writers usually print): the digits read as one
    integer, the points' positions give the power of ten."""
    i1 = _ints(text.translate(_T1, b"."))
    if i1 is None or i1.size == 0:
        return None
    b = np.frombuffer(text, dtype=np.uint8)
    dots = np.flatnonzero(b == 46)
    letters = text.translate(None, _NOT_EXP)
    nexp = len(letters)
    if nexp == 0:
        epos = np.zeros(0, dtype=np.int64)
    elif nexp * 100 < i1.size:
        found = []
        for code in set(letters):
            c = bytes([code])
            i = text.find(c)
            while i >= 0:
                found.append(i)
                i = text.find(c, i + 1)
        epos = np.array(sorted(found), dtype=np.int64)
    else:
        low = b | np.uint8(0x20)
        epos = np.flatnonzero((low == 101) | (low == 100))
    ntok = i1.size - epos.size
    if dots.size != ntok or ntok <= 0:
        return None
    f = 0
    d0 = int(dots[0])
    while d0 + f + 1 < b.size and 48 <= b[d0 + f + 1] <= 57:
        f += 1
    last = dots + f
    if last[-1] >= b.size:
        return None
    if f > 0 and not ((b[last] - np.uint8(48)) < 10).all():
        return None
    after = last + 1
    after = after[after < b.size]
    if ((b[after] - np.uint8(48)) < 10).any():
        return None
    if epos.size == 0:
        return _scale(i1, -f)
    # The token of each exponent letter: the last point before it, which must
    # end its digits just before the letter.
    owner = np.searchsorted(dots, epos) - 1
    if (owner < 0).any() or (dots[owner] + f + 1 != epos).any() or (np.diff(owner) <= 0).any():
        return None
    hase = np.zeros(ntok, dtype=np.int64)
    hase[owner] = 1
    mpos = np.arange(ntok, dtype=np.int64) + np.cumsum(hase) - hase
    k = np.full(ntok, -f, dtype=np.int64)
    k[owner] += i1[mpos[owner] + 1]
    return _scale(i1[mpos], k)


def _scale(mant: np.ndarray, k: Union[int, np.ndarray], checked: bool = False) -> Optional[np.ndarray]:
    """mant * 10**k, correctly rounded (k one power for all, or one each)."""
    if mant.size == 0:
        return np.zeros(0)
    if not checked and ((mant >= _TWO53) | (mant <= -_TWO53)).any():
        return None
    m = mant.astype(np.float64)
    if isinstance(k, int):
        if -22 <= k <= 22:
            return m * _P10_FLOAT[k] if k >= 0 else m / _P10_FLOAT[-k]
        k = np.full(m.size, k, dtype=np.int64)
    k0 = int(k[0])
    if -22 <= k0 <= 22 and (k == k0).all():
        return m * _P10_FLOAT[k0] if k0 >= 0 else m / _P10_FLOAT[-k0]
    # One of the two factors is 1: a single rounding either way.
    out = m * _P10_FLOAT[np.clip(k, 0, 22)] / _P10_FLOAT[np.clip(-k, 0, 22)]
    rest = np.flatnonzero((k > 22) | (k < -22))
    for i in rest.tolist():
        out[i] = float("%de%d" % (int(mant[i]), int(k[i])))
    return out


def float_token(tok: str) -> Optional[float]:
    """One token as MF6's free format reads a real: None when it is not a number."""
    try:
        return float(tok)
    except ValueError:
        pass
    t = tok.replace("d", "e").replace("D", "e")
    try:
        return float(t)
    except ValueError:
        return None


_H = np.uint64(0x8080808080808080)
_L7 = np.uint64(0x7F7F7F7F7F7F7F7F)
_ONES = np.uint64(0x0101010101010101)
_C30 = np.uint64(0x3030303030303030)
_C46 = np.uint64(0x4646464646464646)


def _eq(v: np.ndarray, c: int) -> np.ndarray:
    """0x80 in each byte of v equal to c, 0 elsewhere."""
    x = v ^ (np.uint64(c) * _ONES)
    return ~(((x & _L7) + _L7) | x | _L7)


def _digits(v: np.ndarray) -> np.ndarray:
    """0x80 in each byte of v that is an ASCII digit (v all ASCII)."""
    return (((v | _H) - _C30) & ~(v + _C46)) & _H


def _full(m: np.ndarray) -> np.ndarray:
    return (m >> np.uint64(7)) * np.uint64(0xFF)


def _swar8(v: np.ndarray) -> np.ndarray:
    """uint64 of 8 ASCII digits, the most significant in the lowest byte -> value."""
    v = v - _C30
    v = (v * np.uint64(10) + (v >> np.uint64(8))) & np.uint64(0x00FF00FF00FF00FF)
    v = (v * np.uint64(100) + (v >> np.uint64(16))) & np.uint64(0x0000FFFF0000FFFF)
    v = (v * np.uint64(10000) + (v >> np.uint64(32))) & np.uint64(0xFFFFFFFF)
    return v


def _pad8(cols: np.ndarray, fill: int) -> np.ndarray:
    """(n, c <= 8) bytes right-aligned into (n,) uint64 words, `fill` on the left."""
    n, c = cols.shape
    y = np.full((n, 8), fill, dtype=np.uint8)
    y[:, 8 - c :] = cols
    return y.view("<u8").ravel()


def parse_columns(rows: np.ndarray, n: int) -> Optional[np.ndarray]:
    """Numbers printed in columns: `rows` (nlines, L) uint8, every line holding the
    same count of right-aligned fields of one width, each number with its point
    (and exponent letter, if any) in the same column. This is how array writers
    print, and it is read here eight characters at a time with integer arithmetic
    on whole columns. Every character is checked; None when the text is laid out
    any other way."""
    nl, width = rows.shape
    ws0 = rows[0] <= 32
    ends = np.flatnonzero(~ws0 & np.append(ws0[1:], True))
    t = ends.size
    if t == 0 or t * nl != n:
        return None
    w = int(ends[1] - ends[0]) if t > 1 else int(ends[0]) + 1
    if t > 1 and not (np.diff(ends) == w).all():
        return None
    left = int(ends[0]) - w + 1
    if left < 0 or w < 2:
        return None
    if left > 0 and not (rows[:, :left] == 32).all():
        return None
    if int(ends[-1]) + 1 < width and not (rows[:, ends[-1] + 1 :] <= 32).all():
        return None
    x = rows[:, left : left + t * w].reshape(nl * t, w)
    r0 = x[0]
    dots = np.flatnonzero(r0 == 46)
    if dots.size != 1:
        return None
    p = int(dots[0])
    expcol = [j for j in range(p + 1, w) if r0[j] in b"eEdD"]
    q = expcol[0] if expcol else w
    f = q - p - 1
    lo = max(0, p - 8)
    if f > 8 or p == 0 or (q < w and not 1 <= w - q - 1 <= 4):
        return None
    if (x[:, p] != 46).any():
        return None
    if lo > 0 and (x[:, :lo] != 32).any():
        return None
    # the digits before the point: blanks, a sign, digits, right-aligned against it
    v = _pad8(x[:, lo:p], 32)
    if (v & _H).any():
        return None
    dm = _full(_digits(v))
    nd = ~dm
    sgn = _full(_eq(v, 45) | _eq(v, 43))
    spc = _full(_eq(v, 32))
    top = nd & ~(nd >> np.uint64(8))
    ok = ((nd & (nd + np.uint64(1))) == 0) & ((sgn & ~top) == 0) & ((spc | sgn | dm) == np.uint64(0xFFFFFFFFFFFFFFFF))
    if not ok.all():
        return None
    if f == 0 and not (dm != 0).all():
        return None
    neg = _eq(v, 45) != 0
    mant = _swar8((v & dm) | (_C30 & nd))
    if f:
        z = _pad8(x[:, p + 1 : q], 48)
        if (z & _H).any() or (_digits(z) != _H).any():
            return None
        mant = mant * np.uint64(10**f) + _swar8(z)
    if (mant >= np.uint64(_TWO53)).any():
        return None
    m = mant.astype(np.int64)
    np.negative(m, out=m, where=neg)
    if q == w:
        return _scale(m, -f, checked=True)
    c = x[:, q] | np.uint8(0x20)
    if not ((c == 101) | (c == 100)).all():
        return None
    e = np.zeros(m.size, dtype=np.int64)
    eneg = np.zeros(m.size, bool)
    for j in range(q + 1, w):
        c = x[:, j]
        d = (c - np.uint8(48)) < 10
        if j == q + 1:
            s = (c == 45) | (c == 43)
            if not (d | s).all():
                return None
            eneg = c == 45
            e = np.where(d, c.astype(np.int64) - 48, 0)
        else:
            if not d.all():
                return None
            e = e * 10 + (c.astype(np.int64) - 48)
    np.negative(e, out=e, where=eneg)
    return _scale(m, e - f, checked=True)
