"""The storage terms of each cell, as MODFLOW 6's STO forms them.

Specific storage: SC1 = SS * area * thickness (SS * area with STORAGECOEFFICIENT);
for convertible cells (ICONVERT != 0) it acts on the saturated partial, measured from
the middle of the saturated thickness. Specific yield: SC2 = SY * area, on the change
of the saturated thickness of convertible cells. MF6's sign convention: the cell's
equation gets ``diagonal += hcof`` and ``rhs += rhs``; the budget flow is positive
into the aquifer (water released from storage).
"""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from ._data import Npf, Sto
from ._grid import Connections
from ._npf import NEWTON_OMEGA, quadratic_saturation, quadratic_saturation_derivative

__all__ = ["Storage"]

Four = Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]


class Storage:
    """MF6's STO over a connection table.

    ``active`` below is MF6's ``ibound > 0``: constant-head, dry and inactive cells
    get no storage term and no storage flow. ``head_old``/``head`` (nodes,) reduced.
    ``npf`` and ``strt`` are accepted for a uniform construction and not needed.
    """

    def __init__(
        self,
        conn: Connections,
        sto: Sto,
        npf: Optional[Npf] = None,
        strt: Optional[np.ndarray] = None,
        newton: bool = False,
    ):
        self.conn = conn
        self.newton = bool(newton)
        # MF6 smooths the saturation only under Newton-Raphson.
        self.omega = NEWTON_OMEGA if self.newton else 0.0
        nu = conn.nodeuser
        self.ss = np.asarray(sto.ss, np.float64).reshape(-1)[nu]
        self.sy = np.asarray(sto.sy, np.float64).reshape(-1)[nu]
        self.convertible = np.asarray(sto.iconvert).reshape(-1)[nu] != 0
        self._conv_idx = np.flatnonzero(self.convertible)
        # without convertible cells the terms follow the old heads only
        self.varies = bool(self._conv_idx.size)
        self.storagecoefficient = bool(sto.storagecoefficient)
        thick = conn.top - conn.bot
        if self.storagecoefficient:
            self.sc1 = self.ss * 1.0 * conn.area
        else:
            self.sc1 = self.ss * thick * conn.area
        self.sc2 = self.sy * conn.area
        self._old: Optional[Tuple[np.ndarray, np.ndarray]] = None

    def _sat(self, h: np.ndarray) -> np.ndarray:
        s = np.ones(self.conn.nodes)
        ci = self._conv_idx
        if ci.size:
            s[ci] = quadratic_saturation(self.conn.top[ci], self.conn.bot[ci], h[ci], self.omega)
        return s

    def _parts(self, head_old, head, delt):
        if not delt:
            raise ValueError("STO: a time step of length zero")
        head_old = np.asarray(head_old, np.float64)
        head = np.asarray(head, np.float64)
        tled = 1.0 / delt
        rho1 = self.sc1 * tled
        rho2 = self.sc2 * tled
        # a step's outer iterations share its old heads: their saturation is kept
        kept = self._old
        if kept is not None and kept[0].shape == head_old.shape and np.array_equal(kept[0], head_old):
            snold = kept[1]
        else:
            snold = self._sat(head_old)
            self._old = (head_old.copy(), snold)
        return head_old, head, rho1, rho2, snold, self._sat(head)

    def terms(self, head_old, head, delt: float, active) -> Four:
        """(hcof_ss, rhs_ss, hcof_sy, rhs_sy), each (nodes,)."""
        active = np.asarray(active, bool)
        if not self.varies:
            # every cell confined: saturations 1, no specific yield
            if not delt:
                raise ValueError("STO: a time step of length zero")
            rho1 = self.sc1 * (1.0 / delt)
            hold = np.asarray(head_old, np.float64)
            zero = np.zeros(self.conn.nodes)
            return np.where(active, -rho1, 0.0), np.where(active, -rho1 * hold, 0.0), zero, zero.copy()
        hold, hnew, rho1, rho2, snold, snnew = self._parts(head_old, head, delt)
        tp, bt = self.conn.top, self.conn.bot
        tthk = tp - bt
        conv = self.convertible

        a_ss = -rho1 * snnew
        zold = bt + 0.5 * tthk * snold
        znew = bt + 0.5 * tthk * snnew
        r_conv = -rho1 * snold * (hold - zold) - rho1 * snnew * znew
        r_conf = -rho1 * snold * hold
        r_ss = np.where(conv, r_conv, r_conf)

        partial = (snnew < 1.0) & (snnew > 0.0)
        empty = (snnew < 1.0) & ~(snnew > 0.0)
        a_sy = np.where(partial, -rho2, 0.0)
        r_sy = np.where(
            partial,
            -rho2 * tthk * snold - rho2 * bt,
            np.where(empty, tthk * (0.0 - rho2 * snold), tthk * (rho2 * snnew - rho2 * snold)),
        )
        keep_sy = active & conv
        return (
            np.where(active, a_ss, 0.0),
            np.where(active, r_ss, 0.0),
            np.where(keep_sy, a_sy, 0.0),
            np.where(keep_sy, r_sy, 0.0),
        )

    def flows(self, head_old, head, delt: float, active) -> Tuple[np.ndarray, np.ndarray]:
        """(q_ss, q_sy), each (nodes,): MF6's STO-SS and STO-SY budget values."""
        active = np.asarray(active, bool)
        if not self.varies:
            a_ss, r_ss, _, _ = self.terms(head_old, head, delt, active)
            q_ss = np.where(active, a_ss * np.asarray(head, np.float64) - r_ss, 0.0)
            return q_ss, np.zeros(self.conn.nodes)
        hold, hnew, rho1, rho2, snold, snnew = self._parts(head_old, head, delt)
        a_ss, r_ss, _, _ = self.terms(hold, hnew, delt, np.ones(self.conn.nodes, bool))
        q_ss = a_ss * hnew - r_ss
        tthk = self.conn.top - self.conn.bot
        q_sy = rho2 * tthk * snold - rho2 * tthk * snnew
        return np.where(active, q_ss, 0.0), np.where(active & self.convertible, q_sy, 0.0)

    def newton_terms(self, head_old, head, delt: float, active) -> Four:
        """The additions MF6's Newton-Raphson formulation makes on top of ``terms``
        (sto_fn): (hcof_ss, rhs_ss, hcof_sy, rhs_sy), each (nodes,), same convention."""
        if not delt:
            raise ValueError("STO: a time step of length zero")
        h = np.asarray(head, np.float64)
        active = np.asarray(active, bool)
        tled = 1.0 / delt
        rho1 = self.sc1 * tled
        rho2 = self.sc2 * tled
        tp, bt = self.conn.top, self.conn.bot
        tthk = tp - bt
        # sto_fn uses the smoothing's default width whatever the formulation.
        snnew = quadratic_saturation(tp, bt, h)
        derv = quadratic_saturation_derivative(tp, bt, h)
        keep = active & self.convertible
        dr_ss = -rho1 * derv * (h - bt) + rho1 * tthk * snnew * derv
        a_ss = np.where(keep, dr_ss, 0.0)
        r_ss = np.where(keep, dr_ss * h, 0.0)
        partial = keep & (snnew < 1.0) & (snnew > 0.0)
        rterm = -rho2 * tthk * snnew
        dr_sy = -rho2 * tthk * derv
        a_sy = np.where(partial, dr_sy + rho2, 0.0)
        r_sy = np.where(partial, -rterm + dr_sy * h + rho2 * bt, 0.0)
        return a_ss, r_ss, a_sy, r_sy
