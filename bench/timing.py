"""How every benchmark row is timed and judged: paired samples taken back to back in
turns, their medians, and the verdict against the row's target.

The machines this runs on are shared and noisy, so a row never rests on one absolute
time: each sample times the module and its reference one right after the other, the
order turns from sample to sample, and the row's ratio is the median of the
per-sample ratios.
"""

from __future__ import annotations

import gc
import statistics
import time
import timeit
from dataclasses import dataclass, field
from typing import Callable, Sequence, Union


@dataclass
class Row:
    section: str
    case: str
    module: str
    reference: str
    ratio: float
    kind: str  # "mod/ref": lower is better; "ref/mod": higher is better
    target: float | None
    met: bool | None
    module_value: float
    reference_value: float
    unit: str
    samples: int
    extra: dict = field(default_factory=dict)


def verdict(ratio: float, kind: str, target: float | None) -> bool | None:
    """Whether a ratio meets its target; None for a row without one."""
    if target is None:
        return None
    return ratio <= target if kind == "mod/ref" else ratio >= target


def missed(rows: list[Row]) -> list[Row]:
    """The rows with a target that the measured ratio does not meet."""
    return [r for r in rows if verdict(r.ratio, r.kind, r.target) is False]


def fmt_ns(v: float) -> str:
    return f"{v:.1f} ns" if v < 1e3 else f"{v / 1e3:.1f} us" if v < 1e6 else f"{v / 1e6:.2f} ms"


def fmt_s(v: float) -> str:
    return f"{v * 1e3:.1f} ms" if v < 1.0 else f"{v:.2f} s"


def row(section: str, case: str, mod_values: Sequence[float], ref_values: Sequence[float],
        kind: str, target: float | None, unit: str = "ns", *, ratios: Sequence[float] | None = None,
        fmt: Callable[[float], str] = fmt_ns, ref_name: str = "", extra: dict | None = None) -> Row:
    """A row from paired samples: the median of the per-sample ratios (module over
    reference for "mod/ref", the other way up for "ref/mod") unless ``ratios`` are
    given, beside the medians of both sides."""
    if ratios is None:
        ratios = [a / b if kind == "mod/ref" else b / a for a, b in zip(mod_values, ref_values)]
    ratio = statistics.median(ratios)
    mv, rv = statistics.median(mod_values), statistics.median(ref_values)
    return Row(section, case, fmt(mv), f"{ref_name} {fmt(rv)}".strip(), ratio, kind, target,
               verdict(ratio, kind, target), mv, rv, unit, len(ratios), extra or {})


def timer(stmt: str, **names) -> timeit.Timer:
    """A timeit loop of the bare call with every name bound to a local, so the loop
    adds as little as Python allows, and the same for both sides."""
    # Prefixed globals: timeit's own loop locals are _it, _i, _t0 and _timer.
    setup = "; ".join(f"{k} = bound_{k}" for k in names) or "pass"
    return timeit.Timer(stmt, setup=setup, globals={f"bound_{k}": v for k, v in names.items()})


def calibrate(t: timeit.Timer, seconds: float) -> int:
    """Calls per sample for a sample of about ``seconds``."""
    number = 1
    while True:
        elapsed = t.timeit(number)
        if elapsed >= seconds / 4 or number >= 1 << 26:
            break
        number *= 4
    return max(1, int(number * seconds / max(elapsed, 1e-9)))


def rotated(names: Sequence, turn: int) -> list:
    """names starting at position turn: who goes first changes every round."""
    k = turn % len(names)
    return list(names[k:]) + list(names[:k])


Contestant = Union[Callable[[], object], timeit.Timer]


def paired(contestants: dict[str, Contestant], rounds: int, number: int | dict[str, int] = 1, *,
           reset: Callable[[], object] | None = None, first_round: int = 0) -> dict[str, list[float]]:
    """ns per call of each contestant, one sample each per round, the order rotated
    every round and the garbage collector off.  A callable is timed around
    ``number`` calls, a timeit.Timer by its own loop of ``number``; ``reset`` runs,
    untimed, before each sample."""
    names = list(contestants)
    counts = number if isinstance(number, dict) else dict.fromkeys(names, number)
    times: dict[str, list[float]] = {name: [] for name in names}
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(first_round, first_round + rounds):
            for name in rotated(names, r):
                if reset is not None:
                    reset()
                f, n = contestants[name], counts[name]
                if isinstance(f, timeit.Timer):
                    seconds = f.timeit(n)
                else:
                    t0 = time.perf_counter()
                    for _ in range(n):
                        f()
                    seconds = time.perf_counter() - t0
                times[name].append(seconds / n * 1e9)
    finally:
        if gc_was:
            gc.enable()
    return times
