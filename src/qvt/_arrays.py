"""Checks on arrays handed to a network: right shape, and values that convert to the
network's dtype without loss. The copy into the network happens in the compiled part."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

_INT32 = np.iinfo(np.int32)


def _shape_text(shape: tuple) -> str:
    return "(" + ", ".join(str(s) for s in shape) + ("," if len(shape) == 1 else "") + ")"


def checked(name: str, value, kind: str, shape: tuple) -> np.ndarray:
    """Returns value as a C-contiguous array of the field's dtype and shape, or raises
    TypeError (wrong kind of data) or ValueError (wrong shape, or lossy values)."""
    want = {"f": "float64", "i": "int32", "b": "bool"}[kind]
    expected = f"{name} must be a {want} array of shape {_shape_text(shape)}"
    try:
        arr = np.asarray(value)
    except Exception as exc:  # ragged lists and the like
        raise ValueError(f"{expected}: {exc}") from None
    if arr.shape == () and len(shape) > 0 and arr.dtype != object:
        arr = np.broadcast_to(arr, shape)  # a scalar fills the array
    if arr.shape != tuple(shape):
        raise ValueError(f"{expected}, got shape {_shape_text(arr.shape)}")
    k = arr.dtype.kind
    if kind == "f":
        if k not in "biuf":
            raise TypeError(f"{expected}, got dtype {arr.dtype}")
        # Overflow to inf and rounding are what the check below is for; numpy's
        # warnings about them would only precede the refusal.
        with np.errstate(over="ignore", invalid="ignore"):
            out = np.ascontiguousarray(arr, dtype=np.float64)
            if k in "iu" and not np.array_equal(out.astype(arr.dtype), arr):
                raise ValueError(f"{name}: integer values beyond 2**53 do not convert to float64 without loss")
            # longdouble and any other float wider than float64: every value must come
            # back as it was (NaN stays NaN).
            if k == "f" and arr.dtype.itemsize > 8 and not np.array_equal(out.astype(arr.dtype), arr, equal_nan=True):
                raise ValueError(f"{name}: {arr.dtype} values beyond float64's range or precision do not "
                                 f"convert to float64 without loss")
        return out
    if kind == "i":
        if k not in "iu":
            raise TypeError(f"{expected}, got dtype {arr.dtype}")
        narrow = np.can_cast(arr.dtype, np.int32, casting="safe")
        if not narrow and arr.size and (arr.min() < _INT32.min or arr.max() > _INT32.max):
            raise ValueError(f"{name}: values outside the int32 range do not convert without loss")
        return np.ascontiguousarray(arr, dtype=np.int32)
    if k == "b":
        return np.ascontiguousarray(arr, dtype=np.bool_)
    if k not in "iu":
        raise TypeError(f"{expected}, got dtype {arr.dtype}")
    if arr.size and not np.isin(arr, (0, 1)).all():
        raise ValueError(f"{name}: only 0 and 1 convert to bool without loss")
    return np.ascontiguousarray(arr, dtype=np.bool_)


def per_cell(name: str, value, n_cells: int):
    """A scalar as a Python float, or an array as float64 of shape (n_cells,). A scalar
    must convert without loss, as every value of an array must."""
    if isinstance(value, int) and not -2**63 <= value < 2**64:
        # Beyond int64 and uint64 numpy would hold it as an object: compare exactly here.
        try:
            exact = int(float(value)) == value
        except OverflowError:
            exact = False
        if not exact:
            raise ValueError(f"{name}: integer values beyond 2**53 do not convert to float64 without loss")
        return float(value)
    arr = np.asarray(value)
    if arr.shape == ():
        if arr.dtype.kind not in "biuf":
            raise TypeError(f"{name} must be a real number or a float64 array of shape ({n_cells},), "
                            f"got {type(value).__name__}")
        return float(checked(name, arr.reshape(1), "f", (1,))[0])
    return checked(name, arr, "f", (n_cells,))


def flow_input(value, n_cells: int):
    """assemble()'s flow: (total, None) for a scalar or an array, checked as per_cell
    checks it; for a mapping of names to scalars or arrays, (total, [(name, term)])
    with every term checked and copied, and total their sum in the mapping's order.
    The sum starts from the first term, not from 0.0, so that one term is its own
    total to the bit (0.0 + -0.0 would not be)."""
    if not isinstance(value, Mapping):
        return per_cell("flow", value, n_cells), None
    terms = []
    for name, given in value.items():
        if not isinstance(name, str):
            raise TypeError(f"flow's names must be non-empty str, got {type(name).__name__} {name!r}")
        if not name:
            raise ValueError("flow's names must be non-empty str, got ''")
        term = per_cell(f"flow[{name!r}]", given, n_cells)
        # The caller's own array may come back unconverted: the network keeps a copy.
        terms.append((name, term if isinstance(term, float) else np.array(term, dtype=np.float64)))
    if not terms:
        return 0.0, terms
    total = terms[0][1]
    # A sum that overflows to inf is the flow the step gets, as an inf given alone is.
    with np.errstate(over="ignore", invalid="ignore"):
        for _, term in terms[1:]:
            total = total + term
    return total, terms
