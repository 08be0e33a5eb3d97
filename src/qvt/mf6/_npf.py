"""The conductance of each cell connection and the face flows, as MODFLOW 6's NPF forms them.

Horizontal connections take the harmonic mean of the two half-cell transmissivities
(MF6's default cell averaging); vertical ones the series sum of the two half-cell
resistances over the full cell thicknesses (MF6 without VARIABLECV). Convertible
cells (ICELLTYPE != 0) scale their horizontal transmissivity by their saturated
fraction at the current head; THICKSTRT cells (ICELLTYPE < 0 with the option) take
the fraction at the starting head once and are confined from then on.

MF6 computes each connection once, from its lower-numbered cell, and copies it to
the reverse entry; the arithmetic here follows that order so that the results agree
to the last bits wherever numpy's elementary functions agree with the Fortran ones.
"""

from __future__ import annotations

from typing import NamedTuple, Optional

import numpy as np

from ._data import Npf
from ._errors import InputError
from ._grid import Connections

__all__ = ["Conductance", "NewtonTerms", "quadratic_saturation", "quadratic_saturation_derivative"]

# MF6's saturation smoothing width of the Newton-Raphson formulation.
NEWTON_OMEGA = 1.0e-6


def quadratic_saturation(top, bot, x, eps: float = NEWTON_OMEGA) -> np.ndarray:
    """MF6's sQuadraticSaturation: the saturated fraction with quadratic ends of width eps."""
    top = np.asarray(top, np.float64)
    bot = np.asarray(bot, np.float64)
    x = np.asarray(x, np.float64)
    if top.ndim != 1 or top.shape != bot.shape or top.shape != x.shape:
        return _quadratic_saturation_full(top, bot, x, eps)
    return _quadratic_pair(top, bot, x, eps, derivative=False)[0]


def _quadratic_saturation_full(top, bot, x, eps: float = NEWTON_OMEGA) -> np.ndarray:
    top = np.asarray(top, np.float64)
    bot = np.asarray(bot, np.float64)
    x = np.asarray(x, np.float64)
    b = top - bot
    with np.errstate(divide="ignore", invalid="ignore"):
        br = np.where(x < bot, 0.0, np.where(x > top, 1.0, (x - bot) / b))
    av = 1.0 / (1.0 - eps)
    bri = 1.0 - br
    with np.errstate(divide="ignore", invalid="ignore"):
        y = np.where(
            br < eps,
            av * 0.5 * (br * br) / eps,
            np.where(
                br < (1.0 - eps),
                av * br + 0.5 * (1.0 - av),
                np.where(br < 1.0, 1.0 - ((av * 0.5 * (bri * bri)) / eps), 1.0),
            ),
        )
    return np.where(b > 0.0, y, np.where(x < bot, 0.0, 1.0))


def quadratic_saturation_derivative(top, bot, x, eps: float = NEWTON_OMEGA) -> np.ndarray:
    """MF6's sQuadraticSaturationDerivative: d(saturation)/d(head)."""
    top = np.asarray(top, np.float64)
    bot = np.asarray(bot, np.float64)
    x = np.asarray(x, np.float64)
    b = top - bot
    with np.errstate(divide="ignore", invalid="ignore"):
        br = np.where(x < bot, 0.0, np.where(x > top, 1.0, (x - bot) / b))
        av = 1.0 / (1.0 - eps)
        bri = 1.0 - br
        y = np.where(
            br < eps,
            av * br / eps,
            np.where(br < (1.0 - eps), av, np.where(br < 1.0, av * bri / eps, 0.0)),
        )
        return y / b


def _quadratic_pair(top: np.ndarray, bot: np.ndarray, x: np.ndarray, eps: float, derivative: bool = True):
    """``quadratic_saturation`` and (unless not ``derivative``, then None)
    ``quadratic_saturation_derivative`` of the same heads, to the bit: the cells
    inside the smoothing's ends take the linear part's values, the others (and any of
    no thickness) the full forms."""
    b = top - bot
    with np.errstate(divide="ignore", invalid="ignore"):
        br = np.clip((x - bot) / b, 0.0, 1.0)
    av = 1.0 / (1.0 - eps)
    thick = b > 0.0
    inner = (br >= eps) & (br < (1.0 - eps)) & thick
    s = av * br + 0.5 * (1.0 - av)
    d: Optional[np.ndarray] = None
    if derivative:
        with np.errstate(divide="ignore", invalid="ignore"):
            d = av / b
    # full cells: 1, and no derivative
    full = (br == 1.0) & thick
    s[full] = 1.0
    if d is not None:
        d[full] = 0.0
    edge = np.flatnonzero(~(inner | full))
    if edge.size:
        s[edge] = _quadratic_saturation_full(top[edge], bot[edge], x[edge], eps)
        if d is not None:
            d[edge] = quadratic_saturation_derivative(top[edge], bot[edge], x[edge], eps)
    return s, d


def _standard_saturation(top: np.ndarray, bot: np.ndarray, h: np.ndarray) -> np.ndarray:
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(h >= top, 1.0, (h - bot) / (top - bot))


class NewtonTerms(NamedTuple):
    """Per connection entry (nja,), for MF6's Newton-Raphson formulation.

    The conductance is ``condsat * sat_up`` (what ``conductance`` returns with
    newton=True); the flow into the row node n from m is
    ``condsat * sat_up * (h[m] - h[n])``, and its derivative with respect to the
    upstream head adds ``condsat * dsat_up * (h[m] - h[n])``.
    """

    condsat: np.ndarray  # conductance at full saturation (THICKSTRT fraction kept); 0 diagonal / inactive
    upstream: np.ndarray  # int64 reduced node of the pair's upstream cell (MF6: n unless h[m] >= h[n])
    sat_up: np.ndarray  # saturation applied (1 where MF6 applies none: vertical, both confined)
    dsat_up: np.ndarray  # d sat_up / d h[upstream]; 0 where MF6 adds no Newton term


class Conductance:
    """MF6's NPF conductances over a connection table.

    ``conductance(head, active)``: head (nodes,) reduced; active (nodes,) bool, MF6's
    ``ibound != 0`` (constant-head cells are active here; cells inactive by IDOMAIN
    are not in the table at all; dry cells are not active). Returns (nja,), symmetric,
    0 on the diagonal and on every connection touching an inactive cell.

    ``flowja(head, cond)``: (nja,) flow into the row node from the column node,
    MF6's FLOW-JA-FACE off the diagonal; the diagonal is left 0 (MF6 writes there
    the cell's residual, the sum of all its flows, which needs the other packages).
    """

    def __init__(self, conn: Connections, npf: Npf, strt: np.ndarray, newton: bool = False):
        self.conn = conn
        self.newton = bool(newton)
        self.perched = bool(getattr(npf, "perched", False))
        nu = conn.nodeuser
        ict = np.asarray(npf.icelltype).reshape(-1)[nu].astype(np.int64)
        self.thickstrt = np.zeros(conn.nodes, bool)
        if npf.thickstrt:
            self.thickstrt = ict < 0
        ict = np.where(self.thickstrt, 0, np.where(ict < 0, 1, ict))
        self.icelltype = ict  # (nodes,) as MF6 runs with it (THICKSTRT cells confined)
        self.convertible = ict != 0
        self.k11 = np.asarray(npf.k, np.float64).reshape(-1)[nu]
        self.k22 = np.asarray(npf.k22, np.float64).reshape(-1)[nu]
        self.k33 = np.asarray(npf.k33, np.float64).reshape(-1)[nu]
        for name, values in (("K", self.k11), ("K22", self.k22), ("K33", self.k33)):
            bad = np.flatnonzero(~(values > 0.0))
            if bad.size:
                # MF6 stops on these too, before it would drop any cell for want of K.
                raise InputError(
                    "NPF: %s must be greater than zero; cell %d (user numbering, 1-based) has %r"
                    % (name, int(nu[bad[0]]) + 1, float(values[bad[0]]))
                )
        self.strt = np.asarray(strt, np.float64).reshape(-1)
        if self.strt.size == conn.ncells:
            self.strt = self.strt[nu]
        top, bot = conn.top, conn.bot

        # The saturation MF6 keeps for confined cells: 1, or the fraction at the
        # starting head for THICKSTRT cells.
        start_sat = self._saturation(top, bot, self.strt)
        self.initial_sat = np.where(self.thickstrt & (self.strt >= bot), start_sat, 1.0)

        row = conn.row_of_entry()
        col = conn.ja
        self._row = row
        self.upper = np.flatnonzero(col > row)  # MF6 computes on these and mirrors
        self._lower = conn.isym[self.upper]
        n = row[self.upper]
        m = col[self.upper]
        self._n, self._m = n, m
        self._vertical = conn.ihc[self.upper] == 0
        self._cl1 = conn.cl1[self.upper]
        self._cl2 = conn.cl2[self.upper]
        self._width = conn.hwva[self.upper]
        hyn, hym = self._directional_k(n, m)
        self._hyn, self._hym = hyn, hym

        # Saturated conductance of each connection (MF6's CONDSAT). Each factor
        # involves one cell only, so it is formed per cell and gathered.
        self._thick = top - bot
        sat_thick = self.initial_sat * self._thick
        v = self._vertical
        with np.errstate(divide="ignore", invalid="ignore"):
            bovk = sat_thick * 0.5 / self.k33
            denom = bovk[n] + bovk[m]
            cs_v = np.where(denom != 0.0, self._width / denom, 0.0)
        cs_h = _harmonic(hyn, hym, sat_thick[n], sat_thick[m], self._cl1, self._cl2, self._width)
        self._condsat_upper = np.where(v, cs_v, cs_h)

        # The connections whose conductance follows the heads.
        self._conv = np.flatnonzero((~v) & (self.convertible[n] | self.convertible[m]))
        # whether the conductances follow the heads at all (else only the active cells)
        self.varies = bool(self._conv.size)
        self._cut: Optional[tuple] = None
        if self._conv.size == self.upper.size:
            # every link: the arrays themselves, not copies
            self._conv_n, self._conv_m = n, m
            self._condsat_conv = self._condsat_upper
            self._conv_args = (hyn, hym, self._cl1, self._cl2, self._width)
        else:
            self._conv_n, self._conv_m = n[self._conv], m[self._conv]
            self._condsat_conv = self._condsat_upper[self._conv]
            self._conv_args = (
                hyn[self._conv],
                hym[self._conv],
                self._cl1[self._conv],
                self._cl2[self._conv],
                self._width[self._conv],
            )

    # -- pieces ---------------------------------------------------------------

    def _saturation(self, top, bot, h):
        if self.newton:
            return quadratic_saturation(top, bot, h, NEWTON_OMEGA)
        return _standard_saturation(top, bot, h)

    def _directional_k(self, n: np.ndarray, m: np.ndarray):
        """Each cell's K towards the other (MF6's hy_eff without rotation angles)."""
        conn = self.conn
        vert = self._vertical
        if conn.structured:
            # MF6 takes the direction from the rows and columns: K along x, K22 along y.
            along_y = (~vert) & (conn.anglex[self.upper] != 0.0)
            hyn = np.where(vert, self.k33[n], np.where(along_y, self.k22[n], self.k11[n]))
            hym = np.where(vert, self.k33[m], np.where(along_y, self.k22[m], self.k11[m]))
            return hyn, hym
        hyn = np.where(vert, self.k33[n], self.k11[n])
        hym = np.where(vert, self.k33[m], self.k11[m])
        if not np.array_equal(self.k22, self.k11):
            hor = np.flatnonzero(~vert)
            ang = conn.anglex[self.upper[hor]]
            # The sign of the normal does not matter: only its squares enter.
            ve1 = np.cos(ang)
            ve2 = np.sin(ang)
            hyn[hor] = _ellipse_k(self.k11[n[hor]], self.k22[n[hor]], ve1, ve2)
            hym[hor] = _ellipse_k(self.k11[m[hor]], self.k22[m[hor]], -ve1, -ve2)
        return hyn, hym

    def saturation(self, head: np.ndarray, active: np.ndarray) -> np.ndarray:
        """(nodes,) MF6's SAT: the current fraction for convertible cells (0 when
        inactive), the kept one for confined cells."""
        head = np.asarray(head, np.float64)
        s = self._saturation(self.conn.top, self.conn.bot, head)
        s = np.where(np.asarray(active, bool), s, 0.0)
        return np.where(self.convertible, s, self.initial_sat)

    def dry(self, head: np.ndarray, active: np.ndarray) -> np.ndarray:
        """(nodes,) the active convertible cells MF6's standard formulation turns dry
        (head at or below the bottom); they stay inactive (no rewetting)."""
        head = np.asarray(head, np.float64)
        thick = np.minimum(self.conn.top, head) - self.conn.bot
        return np.asarray(active, bool) & self.convertible & (thick <= 0.0)

    def condsat(self) -> np.ndarray:
        """(nja,) MF6's CONDSAT mirrored onto both entries, 0 on the diagonal."""
        return self._mirror(self._condsat_upper)

    def _mirror(self, upper_values: np.ndarray) -> np.ndarray:
        out = np.zeros(self.conn.nja)
        out[self.upper] = upper_values
        out[self._lower] = upper_values
        return out

    # -- the public terms ----------------------------------------------------

    def conductance(self, head: np.ndarray, active: np.ndarray) -> np.ndarray:
        return self._mirror(self.conductance_upper(head, active))

    def mirror(self, upper_values: np.ndarray) -> np.ndarray:
        """(nja,) values over the upper entries (``upper``) onto both entries, 0 on the diagonal."""
        return self._mirror(upper_values)

    def conductance_upper(self, head: np.ndarray, active: np.ndarray) -> np.ndarray:
        """``conductance`` over the upper entries only (``upper``)."""
        head = np.asarray(head, np.float64)
        active = np.asarray(active, bool)
        sat = self.saturation(head, active)
        c = self._condsat_upper.copy()
        nc, mc = self._conv_n, self._conv_m
        if self.newton:
            sat_up = np.where(head[nc] > head[mc], sat[nc], sat[mc])
            c[self._conv] = sat_up * c[self._conv]
        else:
            st = sat * self._thick
            hyn, hym, cl1, cl2, width = self._conv_args
            # a link between two full cells keeps its CONDSAT (the same product, to the
            # bit): only those with a cell not full are formed anew
            part = sat != 1.0
            sel = np.flatnonzero(part[nc] | part[mc])
            if sel.size == nc.size:
                c[self._conv] = _harmonic(hyn, hym, st[nc], st[mc], cl1, cl2, width)
            elif sel.size:
                c[self._conv[sel]] = _harmonic(hyn[sel], hym[sel], st[nc[sel]], st[mc[sel]], cl1[sel], cl2[sel],
                                               width[sel])
        if not active.all():
            c[self._cut_links(active)] = 0.0
        return c

    def _cut_links(self, active: np.ndarray) -> np.ndarray:
        """The upper entries with an end not active (kept while ``active`` stays)."""
        kept = self._cut
        if kept is not None and np.array_equal(kept[0], active):
            return kept[1]
        cut = np.flatnonzero(~(active[self._n] & active[self._m]))
        self._cut = (active.copy(), cut)
        return cut

    def flowja(self, head: np.ndarray, cond: np.ndarray) -> np.ndarray:
        head = np.asarray(head, np.float64)
        n, m = self._n, self._m
        hn = head[n]
        hm = head[m]
        if self.perched:
            # MF6's PERCHED: below a convertible cell that is not full, the cell above
            # drains to its own bottom, not to the head beneath.
            lower_unsat = self._vertical & self.convertible[m] & (hm < self.conn.top[m])
            hm = np.where(lower_unsat, self.conn.bot[n], hm)
        q = np.asarray(cond, np.float64)[self.upper] * (hm - hn)
        out = np.zeros(self.conn.nja)
        out[self.upper] = q
        out[self._lower] = -q
        return out

    def flowja_at(self, head: np.ndarray, cond: np.ndarray, pos: np.ndarray) -> np.ndarray:
        """``flowja(head, cond)[pos]`` without forming the rest (to the bit; not with PERCHED)."""
        head = np.asarray(head, np.float64)
        pos = np.asarray(pos, np.int64)
        return np.asarray(cond, np.float64)[pos] * (head[self.conn.ja[pos]] - head[self._row[pos]])

    def perched_entries(self, head: np.ndarray) -> np.ndarray:
        """(nja,) bool: the upper-triangle vertical entries (n above m) where PERCHED
        replaces the lower head by bot[n] (empty unless the option is on). MF6 then
        fills row n with -cond on its diagonal and -cond*bot[n] on its right-hand side,
        and row m with +cond at column n and +cond*bot[n] on its right-hand side."""
        out = np.zeros(self.conn.nja, bool)
        if not self.perched:
            return out
        head = np.asarray(head, np.float64)
        m = self._m
        sel = self._vertical & self.convertible[m] & (head[m] < self.conn.top[m])
        out[self.upper[sel]] = True
        return out

    def newton_links(self, head: np.ndarray, active: np.ndarray):
        """Over the links whose conductance follows the heads (``conv_links``, in that
        order): whether n is upstream and g = condsat * dsat_up (0 where the link has no
        Newton term), each (k,)."""
        head = np.asarray(head, np.float64)
        active = np.asarray(active, bool)
        n, m = self._conv_n, self._conv_m
        up_n = head[m] < head[n]
        ups = np.where(up_n, n, m)
        keep = self.convertible & active
        keep = keep[ups] & active[n] & active[m]
        eps = NEWTON_OMEGA if self.newton else 0.0
        # the derivative is a function of a cell's own head: formed once per cell
        dsat = quadratic_saturation_derivative(self.conn.top, self.conn.bot, head, eps)
        g = np.where(keep, self._condsat_upper[self._conv] * dsat[ups], 0.0)
        return up_n, g

    def newton_state(self, head: np.ndarray, active: np.ndarray):
        """Under NEWTON, ``conductance_upper(head, active)`` and ``newton_links(head,
        active)`` at once, to the bit: (cond, up_n, g). The saturation and its
        derivative come from one pass over the cells, and the links' heads are
        gathered once."""
        head = np.asarray(head, np.float64)
        active = np.asarray(active, bool)
        s_cell, dsat = _quadratic_pair(self.conn.top, self.conn.bot, head, NEWTON_OMEGA)
        all_active = bool(active.all())
        if all_active:
            sat = np.where(self.convertible, s_cell, self.initial_sat)
        else:
            sat = np.where(self.convertible, np.where(active, s_cell, 0.0), self.initial_sat)
        nc, mc = self._conv_n, self._conv_m
        up_n = head[mc] < head[nc]
        ups = np.where(up_n, nc, mc)
        cs_conv = self._condsat_conv
        if self._conv.size == self.upper.size:
            c = sat[ups] * cs_conv
        else:
            c = self._condsat_upper.copy()
            c[self._conv] = sat[ups] * cs_conv
        if not all_active:
            c[self._cut_links(active)] = 0.0
        keep = self.convertible & active
        if all_active:
            keep = keep[ups]
        else:
            keep = keep[ups] & active[nc] & active[mc]
        g = np.where(keep, cs_conv * dsat[ups], 0.0)
        return c, up_n, g

    def conv_links(self):
        """The upper entries, n and m of the links whose conductance follows the heads."""
        return self.upper[self._conv], self._conv_n, self._conv_m

    def newton_terms(self, head: np.ndarray, active: np.ndarray) -> NewtonTerms:
        head = np.asarray(head, np.float64)
        active = np.asarray(active, bool)
        n, m = self._n, self._m
        top, bot = self.conn.top, self.conn.bot
        sat = self.saturation(head, active)
        up_is_n = head[m] < head[n]
        ups = np.where(up_is_n, n, m)
        cs = self._condsat_upper.copy()
        live = active[n] & active[m]
        cs[~live] = 0.0
        conv = (~self._vertical) & (self.convertible[n] | self.convertible[m])
        # The flow's saturation uses "h[n] > h[m]", the derivative "h[m] < h[n]": the same.
        sat_up = np.where(conv, sat[ups], 1.0)
        with_derivative = conv & self.convertible[ups] & live
        eps = NEWTON_OMEGA if self.newton else 0.0
        d = np.zeros(self.upper.size)
        u = ups[with_derivative]
        d[with_derivative] = quadratic_saturation_derivative(top[u], bot[u], head[u], eps)
        upstream = np.zeros(self.conn.nja, np.int64)
        upstream[self.upper] = ups
        upstream[self.conn.isym[self.upper]] = ups
        upstream[self.conn.ia[:-1]] = np.arange(self.conn.nodes)
        sat_full = self._mirror(sat_up)
        sat_full[self.conn.ia[:-1]] = 1.0
        return NewtonTerms(self._mirror(cs), upstream, sat_full, self._mirror(d))


def _harmonic(k1, k2, thick1, thick2, cl1, cl2, width):
    """MF6's harmonic-mean conductance of two half-cell transmissivities."""
    t1 = k1 * thick1
    t2 = k2 * thick2
    with np.errstate(divide="ignore", invalid="ignore"):
        c = width * t1 * t2 / (t1 * cl2 + t2 * cl1)
    return np.where(t1 * t2 > 0.0, c, 0.0)


def _ellipse_k(k11, k22, ve1, ve2):
    """MF6's hyeff (harmonic, no rotation) for a horizontal unit vector (ve1, ve2)."""
    dnum = np.ones_like(k11)
    d1 = ve1**2
    d2 = ve2**2
    on1 = ve1 != 0.0
    on2 = ve2 != 0.0
    dnum = np.where(on1, dnum * k11, dnum)
    d2 = np.where(on1, d2 * k11, d2)
    dnum = np.where(on2, dnum * k22, dnum)
    d1 = np.where(on2, d1 * k22, d1)
    denom = d1 + d2
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(denom > 0.0, dnum / denom, 0.0)
