"""The volumetric budget of a step: where the water came from and where it went, as
inflow and outflow per term, for the whole network or per zone. The sums are the
compiled part's (Network._budget_terms); these classes present them."""

from __future__ import annotations

import numpy as np

_TERMS = (("storage", "storage"), ("sources", "sources"), ("fixed", "fixed heads"))


def _pair(values) -> tuple:
    return (float(values[0]), float(values[1]))


class Budget:
    """The budget of the last step assembled, over the cells that are not fixed, in
    volume per unit time (the units of flow and of K times head).

    storage: (inflow, outflow): water released from storage where the head fell,
             C (H0 - x) / dt > 0, and water taken into storage where it rose
    sources: (inflow, outflow): the step's flow, split by sign (a fixed cell's flow
             is neither applied nor counted); for flow given as named terms, their
             sum, split by sign cell by cell
    terms:   {name: (inflow, outflow)} for flow given to assemble() as a mapping of
             names to values, in its order: each term split by sign on its own, so a
             cell's pumping is not netted against its recharge; empty otherwise
    fixed:   (inflow, outflow): the exchange with the fixed cells over their links to
             cells that are not fixed; inflow enters the network from them
    other_zones: for a zone's budget, {zone: (inflow, outflow)} with every other zone
             it exchanges water with; empty for the whole network
    total_in, total_out: the sums of the inflows and of the outflows, which count
             the terms in the place of sources where there are any
    discrepancy: total_in - total_out (0 for an exact solution of the step)
    percent_discrepancy: the discrepancy in percent of the mean of total_in and
             total_out
    """

    __module__ = "qvt"  # shown, and pickled, as qvt.Budget / qvt.ZoneBudget


    __slots__ = ("storage", "sources", "fixed", "other_zones", "zone", "terms")

    def __init__(self, terms, other_zones=None, zone=None, named=None) -> None:
        self.storage = _pair(terms[0:2])
        self.sources = _pair(terms[2:4])
        self.fixed = _pair(terms[4:6])
        self.other_zones = dict(other_zones or {})
        self.zone = zone
        self.terms = {name: _pair(v) for name, v in (named or {}).items()}

    def __setstate__(self, state) -> None:
        # A Budget pickled before it had terms holds no value for them.
        self.terms = {}
        for name, value in state[1].items():
            setattr(self, name, value)

    def _supplies(self) -> list:
        return list(self.terms.values()) if self.terms else [self.sources]

    def _total(self, k: int) -> float:
        # Added as storage + sources + fixed + the other zones always were, so that a
        # budget without terms keeps its bits.
        total = self.storage[k]
        for v in self._supplies():
            total += v[k]
        total += self.fixed[k]
        return total + sum(v[k] for v in self.other_zones.values())

    @property
    def total_in(self) -> float:
        return self._total(0)

    @property
    def total_out(self) -> float:
        return self._total(1)

    @property
    def discrepancy(self) -> float:
        return self.total_in - self.total_out

    @property
    def percent_discrepancy(self) -> float:
        mean = (self.total_in + self.total_out) / 2.0
        return 100.0 * self.discrepancy / mean if mean > 0.0 else 0.0

    def __repr__(self) -> str:
        where = "" if self.zone is None else f"zone={self.zone!r}, "
        named = f", terms={list(self.terms)!r}" if self.terms else ""
        return (f"qvt.Budget({where}total_in={self.total_in!r}, total_out={self.total_out!r}, "
                f"percent_discrepancy={self.percent_discrepancy:.3g}{named})")

    def _lines(self, title: str) -> list:
        rows = [(label, getattr(self, name)) for name, label in _TERMS]
        if self.terms:
            # The terms are what the totals count; sources, their net per cell, is not.
            rows[1:2] = list(self.terms.items())
        rows += [(f"zone {z}", v) for z, v in self.other_zones.items()]
        width = max(len(title), *(len(name) for name, _ in rows))
        lines = [f"{title:<{width}}  {'inflow':>13}  {'outflow':>13}"]
        lines += [f"{name:<{width}}  {v[0]:13.6e}  {v[1]:13.6e}" for name, v in rows]
        lines.append(f"{'total':<{width}}  {self.total_in:13.6e}  {self.total_out:13.6e}")
        lines.append(f"{'in - out':<{width}}  {self.discrepancy:13.6e}  ({self.percent_discrepancy:.2e} %)")
        return lines

    def __str__(self) -> str:
        title = "whole network" if self.zone is None else f"zone {self.zone}"
        return "\n".join(self._lines(title))


class ZoneBudget:
    """The budget of the last step assembled, per zone.

    zones:    the zone ids, sorted
    [z]:      the Budget of zone z, whose other_zones holds its exchange with each
              other zone, from (inflow) and to (outflow)
    exchange: (len(zones), len(zones)) array in the order of zones: exchange[a, b] is
              the net flow from zone a into zone b, so exchange[b, a] == -exchange[a, b]
    terms:    {name: (len(zones), 2) array} for flow given as named terms: row a holds
              zone a's (inflow, outflow) of the term, as zb[z].terms[name] does; empty
              otherwise

    Cells that are not fixed are counted in their zone; a fixed cell's exchange with
    a neighbour counts as the neighbour zone's fixed term, whatever the fixed cell's
    own zone.
    """

    __module__ = "qvt"  # shown, and pickled, as qvt.Budget / qvt.ZoneBudget


    __slots__ = ("zones", "exchange", "_terms", "_inflow", "_outflow", "_where", "terms")

    def __init__(self, zones, terms, inflow, outflow, names=(), named=None) -> None:
        self.zones = zones
        self._terms, self._inflow, self._outflow = terms, inflow, outflow
        self.exchange = outflow - inflow
        self._where = {z: k for k, z in enumerate(zones.tolist())}
        self.terms = {name: named[k] for k, name in enumerate(names)}

    def __setstate__(self, state) -> None:
        # A ZoneBudget pickled before it had terms holds no value for them.
        self.terms = {}
        for name, value in state[1].items():
            setattr(self, name, value)

    def __len__(self) -> int:
        return len(self.zones)

    def __iter__(self):
        return iter(self.zones.tolist())

    def __getitem__(self, zone) -> Budget:
        try:
            a = self._where[zone]
        except (KeyError, TypeError):
            raise KeyError(f"no cell is in zone {zone!r}") from None
        ids = self.zones.tolist()
        others = {ids[b]: (float(self._inflow[a, b]), float(self._outflow[a, b]))
                  for b in np.flatnonzero((self._inflow[a] != 0.0) | (self._outflow[a] != 0.0)).tolist()}
        return Budget(self._terms[a], others, ids[a], {name: v[a] for name, v in self.terms.items()})

    def __repr__(self) -> str:
        return f"qvt.ZoneBudget(zones={self.zones.tolist()!r})"

    def __str__(self) -> str:
        blocks = ["\n".join(self[z]._lines(f"zone {z}")) for z in self]
        return "\n\n".join(blocks)


def budget(self, zones=None):
    """The volumetric budget of the last step: a Budget, or with zones (one integer
    id per cell) a ZoneBudget.

    It reads the dt, flow and H0 that the last assemble() was given and the current
    x, so call it after the step's solve. The terms are over the cells that are not
    fixed: storage C (H0 - x) / dt, the sources (flow), and the exchange with the
    fixed cells, each split into inflow and outflow, and for flow given as a mapping
    each named term, split on its own (Budget.terms); total_in - total_out is the
    discrepancy, zero but for the solve's residual and rounding. Raises RuntimeError
    "assemble() first" on a network never assembled, and RuntimeError "K changed
    since the last assemble(): call assemble() again" (or C, fixed, indices) when one
    of those arrays is no longer what that assemble() read.
    """
    if zones is None:
        terms, names, named = self._budget_terms(None)
        return Budget(terms, named=dict(zip(names, named)))
    z = np.asarray(zones)
    if z.dtype.kind not in "iu":
        raise TypeError(f"zones must be integers, one per cell, got dtype {z.dtype}")
    if z.size != self.n_cells or z.ndim < 1:
        raise ValueError(f"zones must hold one integer per cell ({self.n_cells}), got shape {z.shape}")
    z = z.reshape(-1)
    if z.dtype not in (np.int32, np.int64):
        if z.dtype == np.uint64 and z.size and z.max() > np.iinfo(np.int64).max:
            raise ValueError("zones: ids beyond the int64 range")
        z = z.astype(np.int64)
    z = np.ascontiguousarray(z)
    raw = self._budget_terms(z)
    if raw is None:
        # Ids spread too wide for a lookup table: number them by sorting instead.
        ids, codes = np.unique(z, return_inverse=True)
        raw = self._budget_terms(codes.reshape(-1).astype(np.int64))
        raw = (ids,) + tuple(raw[1:])
    return ZoneBudget(*raw)
