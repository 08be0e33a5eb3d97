"""One MODFLOW 6 groundwater flow model run with qvt's solver.

Each time step is MF6's Picard loop in the standard formulation: every outer
iteration forms the conductances, storage and boundary terms at the current
heads, folds every diagonal term into the qvt network's capacity and every
constant one into its flow, solves the linear system by conjugate gradients,
and stops once the largest head change is within OUTER_DVCLOSE. Where the
conductances follow the heads, the multigrid built for one iteration's system
preconditions the later ones as it stands (it is rebuilt when the fixed cells or
the time step change), and the iterations after a step's first are solved inexactly,
the one that closes to INNER_RCLOSE. Under NEWTON each
outer iteration is a Newton-Raphson step on MF6's Jacobian, which is not symmetric:
BiCGSTAB solves it, preconditioned by the multigrid of the symmetric (Picard)
system assembled at the step's first iteration; steps far from the answer are
solved inexactly, the one that closes to INNER_RCLOSE.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

import qvt

from . import _boundaries as bnd
from ._data import Boundary, Simulation
from ._errors import ConvergenceError, InputError

HDRY = bnd.HDRY
HNOFLO = bnd.HNOFLO

_PACKAGE_ORDER = ("WEL", "DRN", "RIV", "GHB", "RCH", "EVT", "CHD")

# MF6 lifts an active cell's diagonal of at most this size to -1 (so that the
# row keeps the cell's head) before the linear solve.
_SMALL_DIAGONAL = 1e-15


@dataclass
class StepRecord:
    kper: int  # 1-based, as MF6 counts
    kstp: int
    outer: int
    inner: int
    max_change: float
    discrepancy: float  # percent, as MF6's budget table gives it
    converged: bool = True
    delt: float = 0.0
    totim: float = 0.0
    # (budget text, package name) -> (rate in, rate out), as the listing's budget table
    budget: Dict[Tuple[str, str], Tuple[float, float]] = field(default_factory=dict)


@dataclass
class RunResult:
    records: List[StepRecord]
    heads: np.ndarray  # (ncells,) user numbering, HNOFLO outside the model, HDRY in dry cells
    seconds: float = 0.0

    @property
    def converged(self) -> bool:
        return all(r.converged for r in self.records)


@dataclass
class BudgetTerm:
    text: str  # "STO-SS", "WEL", ...
    pname: str
    rate_in: float = 0.0
    rate_out: float = 0.0
    cum_in: float = 0.0
    cum_out: float = 0.0


class Packages(Dict[str, Boundary]):
    """The boundary packages by name; names match regardless of case, as in MF6."""

    def __getitem__(self, key: str) -> Boundary:
        try:
            return dict.__getitem__(self, key)
        except KeyError:
            for k in self.keys():
                if k.upper() == str(key).upper():
                    return dict.__getitem__(self, k)
            raise


def time_steps(perlen: float, nstp: int, tsmult: float, totim0: float):
    """The steps of one period as MF6's TDIS makes them: ``(kstp, delt, pertim, totim)``.

    The last step takes what remains of the period, and pertim is the period's
    length there, so that times add up as MF6's do.
    """
    totim = totim0
    pertim = 0.0
    topertim = totim0
    delt = 0.0
    for kstp in range(1, nstp + 1):
        if kstp == 1:
            topertim = totim
            if tsmult != 1.0:
                delt = perlen * (1.0 - tsmult) / (1.0 - tsmult**nstp)
            else:
                delt = perlen / float(nstp)
        elif kstp == nstp:
            delt = topertim + perlen - totim
        else:
            delt = tsmult * delt
        totim = totim + delt
        pertim = pertim + delt
        if kstp == nstp:
            pertim = perlen
        yield kstp, delt, pertim, totim


def _dis_file(sim: Simulation) -> Optional[Path]:
    """The DIS or DISV file the model's name file lists, to name the .grb after it."""
    nam = Path(sim.folder) / sim.gwf.name_file
    try:
        text = nam.read_text()
    except OSError:
        return None
    inblock = False
    for raw in text.splitlines():
        line = raw.split("#")[0].split("!")[0].strip()
        if not line:
            continue
        words = line.split()
        key = words[0].upper()
        if key == "BEGIN" and len(words) > 1 and words[1].upper() == "PACKAGES":
            inblock = True
            continue
        if key == "END":
            inblock = False
            continue
        if inblock and key in ("DIS6", "DISV6") and len(words) > 1:
            return Path(words[1].strip("'\""))
    return None


class Model:
    """An MF6 groundwater flow model ready to run: its data, its network and its heads.

    ``packages[name].periods[k].values[column]`` are the arrays the run reads
    (0-based period k), so a stage, rate or conductance can be changed before
    ``run``. A period that MF6 carries forward from an earlier block holds the
    same arrays as that block.
    """

    def __init__(self, sim: Simulation):
        from ._grid import connect
        from ._npf import Conductance

        gwf = sim.gwf
        # NEWTON: MF6's Newton-Raphson formulation of the conductances and storage
        # (upstream, smoothed saturation; cells never dry), solved by Newton steps.
        self.newton = bool(gwf.newton)
        self.sim = sim
        self.name = gwf.name
        self.conn = connect(gwf.dis)
        c = self.conn
        self.nodes = int(c.nodes)
        self.ncells = int(gwf.dis.ncells)
        self.nodeuser = np.asarray(c.nodeuser, np.int64)
        self.nodereduced = np.asarray(c.nodereduced, np.int64)
        self.ia = np.asarray(c.ia, np.int64)
        self.ja = np.asarray(c.ja, np.int64)
        self.area = np.asarray(c.area, float)
        self.top = np.asarray(c.top, float)
        self.bot = np.asarray(c.bot, float)
        self._flow = Conductance(c, gwf.npf, np.asarray(gwf.strt, float), newton=self.newton)
        # as the conductances take it: THICKSTRT cells confined, negative types convertible
        ict = getattr(self._flow, "icelltype", None)
        if ict is None:
            ict = np.asarray(gwf.npf.icelltype)[self.nodeuser]
        self.icelltype = np.asarray(ict)
        self._any_convertible = bool(np.any(self.icelltype != 0))
        self._sto = None
        if gwf.sto is not None:
            from ._sto import Storage

            self._sto = Storage(c, gwf.sto, gwf.npf, newton=self.newton)
        self.packages = Packages()
        # MF6 loads the stress packages type by type in this order (each type's in
        # name-file order), which is the order of its budget table and budget file
        order = {t: i for i, t in enumerate(_PACKAGE_ORDER)}
        ranked = sorted(enumerate(gwf.boundaries), key=lambda ib: (order.get(ib[1].ftype.upper(), 99), ib[0]))
        for _, b in ranked:
            self.packages[b.pname] = b
        self.heads = np.array(gwf.strt, dtype=float)
        self._build_network()

    # -- the network over the reduced nodes, one slot per connection
    def _build_network(self) -> None:
        ia, ja = self.ia, self.ja
        n = self.nodes
        counts = np.diff(ia) - 1
        nl = int(max(1, counts.max() if n else 1))
        rows = np.repeat(np.arange(n, dtype=np.int64), counts)
        offd = np.ones(ja.size, bool)
        offd[ia[:-1]] = False
        self._offdiag = np.nonzero(offd)[0]
        starts = np.repeat(ia[:-1] + 1, counts)
        cols = self._offdiag - starts
        self._kflat = rows * nl + cols
        ind = np.full((n, nl), -1, np.int32)
        ind.reshape(-1)[self._kflat] = ja[self._offdiag]
        net = qvt.Network(n, nl)
        net.indices = ind
        self._ind = ind
        self.network = net
        self._nl = nl
        self._rows = rows
        self._kfull = np.zeros(n * nl)
        self._slot_of_entry = np.full(ja.size, -1, np.int64)
        self._slot_of_entry[self._offdiag] = self._kflat
        self._isym = np.asarray(self.conn.isym, np.int64)
        # each upper entry's K slot, and its reverse entry's
        self._slot_up = self._slot_of_entry[self._flow.upper]
        self._slot_lo = self._slot_of_entry[self._isym[self._flow.upper]]
        self._offbuf: Optional[np.ndarray] = None
        self._gather: Optional[np.ndarray] = None
        # the slots' neighbours for a gather (an unused slot reads the last cell, times 0)
        self._ind_flat: np.ndarray = ind.reshape(-1).astype(np.intp)
        # a Newton step's upstream sides and derivative terms, formed with its conductances
        self._newton_terms: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]] = None
        self._ksum: np.ndarray = np.zeros(n)
        self._links: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = None

    # -- a step's pieces
    def _dry_check(self, h: np.ndarray, ibound: np.ndarray, kper: int, kstp: int) -> bool:
        """MF6's drying: a convertible cell whose head is at or below its bottom leaves the
        system. Whether any cell did."""
        if self.newton or not self._any_convertible:
            return False
        cand = (ibound != 0) & (self.icelltype != 0) & ((np.minimum(h, self.top) - self.bot) <= 0.0)
        if not cand.any():
            return False
        if (ibound[cand] < 0).any():
            n = int(np.nonzero(cand & (ibound < 0))[0][0])
            raise ConvergenceError(
                "a constant-head cell went dry (cell %d, period %d, step %d)"
                % (int(self.nodeuser[n]) + 1, kper, kstp)
            )
        h[cand] = HDRY
        ibound[cand] = 0
        return True

    def _set_links(self, net: Any, h: np.ndarray, act: np.ndarray, assign: bool = True) -> np.ndarray:
        """The conductances at heads h into the network's K (and their row sums); returns them
        over the upper entries (the flow's ``upper``)."""
        if self.newton:
            # the Newton terms of the same heads come from the same saturations
            cond, up_n, g = self._flow.newton_state(h, act)
            self._newton_terms = (up_n, g, cond)
        else:
            cond = np.asarray(self._flow.conductance_upper(h, act), float)
        self._kfull[self._slot_up] = cond
        self._kfull[self._slot_lo] = cond
        if assign:
            net.K = self._kfull.reshape(self.nodes, self._nl)
        self._ksum = (np.bincount(self._flow._n, cond, minlength=self.nodes)
                      + np.bincount(self._flow._m, cond, minlength=self.nodes))
        return cond

    def _user_heads(self, h: np.ndarray) -> np.ndarray:
        out = np.full(self.ncells, HNOFLO)
        out[self.nodeuser] = h
        return out

    def run(self, output_dir: Optional[Union[str, os.PathLike]] = None, quiet: bool = False,
            before_period: Optional[Callable[["Model", int], None]] = None) -> RunResult:
        """Run every period and step; write the outputs the input asks for.

        Outputs go where the input names them, under ``output_dir`` when given
        (else under the simulation folder). A step that does not converge raises
        ConvergenceError once its outputs are written, unless IMS or mfsim.nam
        say CONTINUE.

        ``before_period(model, kper)``, when given, is called before each period
        (``kper`` from 1) takes its lists, with ``model.heads`` holding the heads
        reached so far: it may change the arrays of ``model.packages`` (a stage, a
        rate) for that period and the ones after it. An exception it raises stops
        the run, the outputs written so far kept.
        """
        from . import _write as W

        t0 = time.perf_counter()
        sim = self.sim
        gwf = sim.gwf
        tdis, ims = sim.tdis, sim.ims
        base = Path(output_dir) if output_dir is not None else Path(sim.folder)
        base.mkdir(parents=True, exist_ok=True)

        def out_path(p: Union[str, os.PathLike]) -> Path:
            p = Path(p)
            p = p if p.is_absolute() else base / p
            p.parent.mkdir(parents=True, exist_ok=True)
            return p

        go_on = bool(ims.continue_ or sim.continue_)
        nodes = self.nodes
        ia, ja = self.ia, self.ja
        strt_user = np.asarray(gwf.strt, float)

        # the output files
        lf = W.ListingFile(out_path(gwf.listing), gwf.name)
        files: List[Any] = [lf]
        hf = bf = None
        oc = gwf.oc
        try:
            if not gwf.dis.nogrb:
                dfile = _dis_file(sim)
                grb = out_path(str(dfile) + ".grb") if dfile is not None else out_path(gwf.name + ".dis.grb")
                # MF6 writes ICELLTYPE as its flow package uses it: a negative type
                # is confined (0) under THICKSTRT and convertible (1) without it.
                icelltype = np.asarray(gwf.npf.icelltype).copy()
                icelltype[icelltype < 0] = 0 if gwf.npf.thickstrt else 1
                W.write_grb(grb, gwf.dis, ia, ja, icelltype)
            if oc is not None and oc.head_file is not None:
                hf = W.HeadFile(out_path(oc.head_file), gwf.dis)
                files.append(hf)
            if oc is not None and oc.budget_file is not None:
                bf = W.BudgetFile(out_path(oc.budget_file), gwf.name, gwf.dis, self.nodeuser)
                files.append(bf)
            obs_out = []
            for of in gwf.obs:
                names = [o.name for o in of.observations]
                cells = np.array([o.cell for o in of.observations], np.int64)
                dd = np.array([o.kind.upper() == "DRAWDOWN" for o in of.observations], bool)
                w = W.ObsCsv(out_path(of.path), names, digits=of.digits)
                files.append(w)
                obs_out.append((w, cells, dd))
            simlst = open(out_path(sim.sim_listing), "w", encoding="ascii", newline="\n")
            files.append(simlst)
            simlst.write("qvt.mf6 run of %s (model %s)\n" % (sim.folder, gwf.name))
            try:
                result = self._run(W, lf, hf, bf, obs_out, strt_user, go_on, quiet, t0, before_period)
            except ConvergenceError as exc:
                simlst.write("%s\nSimulation stopped: a step did not converge.\n" % exc)
                raise
            if not result.converged:
                simlst.write("Some steps did not converge (CONTINUE).\n")
            simlst.write("Normal termination of simulation.\n")
            return result
        finally:
            for f in files:
                try:
                    f.close()
                except Exception:
                    pass

    def _run(self, W, lf, hf, bf, obs_out, strt_user, go_on, quiet, t0, before_period=None) -> RunResult:
        sim = self.sim
        gwf = sim.gwf
        tdis, ims = sim.tdis, sim.ims
        oc = gwf.oc
        nodes = self.nodes
        ia, ja = self.ia, self.ja
        net = self.network
        sto = self._sto
        sto_data = gwf.sto
        iusesy = sto_data is not None and bool(np.any(np.asarray(sto_data.iconvert)[self.nodeuser] != 0))
        model_save = bool(gwf.save_flows)

        h = np.asarray(self.heads, float)[self.nodeuser].copy()
        ibound = np.ones(nodes, np.int8)
        # cells without any conductance leave the model before anything else
        elim = getattr(self._flow, "eliminated", None)
        if elim is not None:
            gone = np.asarray(elim(), bool)
            ibound[gone] = 0
            h[gone] = HNOFLO
        # MF6 checks the starting heads for dry cells before any period is read
        self._dry_check(h, ibound, 0, 0)
        self._ksum = np.zeros(nodes)

        below = bnd.cell_below(ia, ja, np.asarray(self.conn.ihc))
        pkgs = list(self.packages.values())
        terms: List[BudgetTerm] = []
        if sto_data is not None:
            terms.append(BudgetTerm("STO-SS", "STORAGE"))
            if iusesy:
                terms.append(BudgetTerm("STO-SY", "STORAGE"))
        for b in pkgs:
            terms.append(BudgetTerm(_budget_text(b), b.pname))
        records: List[StepRecord] = []
        chd_nodes_prev = np.zeros(0, np.int64)
        totim = 0.0
        # ibound's version: the terms that depend on the cells' status only are
        # formed again when it moves
        ver = 0
        cond_ver = -1
        bnd_ver = -1
        reuse = "auto"
        net_fixed = None  # the fixed cells the network was assembled with
        held = None
        xv = None
        cond = None
        cond_varies = bool(self._flow.varies or self.newton)
        # the multigrid assembled at a step's first iteration preconditions its later ones
        keep_prec = bool(self.newton or cond_varies)
        # Picard: and the first iterations of later steps too, while their dt is within a
        # factor of two of the one it was built for and their first solves take not much
        # longer than the one that built it (cells dry since hold their heads in rows of
        # their own)
        keep_all = bool(keep_prec and not self.newton)
        built_key: Tuple[bool, float] = (False, 1.0)
        worn = False
        fresh_its = 0
        sto_varies = bool(sto is not None and sto.varies)
        for kp in range(tdis.nper):
            kper = kp + 1
            if before_period is not None:
                before_period(self, kper)
            transient = bool(sto_data is not None and sto_data.transient.size > kp and sto_data.transient[kp])
            # the period's lists: reduced nodes of each entry
            stresses = []
            chd_nodes = []
            for b in pkgs:
                st = b.periods[kp] if kp < len(b.periods) else None
                nd = bnd.entry_nodes(st, self.nodereduced)
                stresses.append((b, st, nd))
                if b.ftype.upper() == "CHD" and nd.size:
                    chd_nodes.append(nd[nd >= 0])
            chd_now = np.concatenate(chd_nodes) if chd_nodes else np.zeros(0, np.int64)
            # MF6 gives last period's constant-head cells back to the system first
            ibound[chd_nodes_prev] = 1
            srt = np.sort(chd_now)
            if srt.size and bool(np.any(srt[1:] == srt[:-1])):
                raise InputError("a cell is a constant head of more than one CHD entry in period %d" % kper)
            ibound[chd_now] = -1
            chd_nodes_prev = chd_now
            ver += 1
            bnd_ver = -1  # the period's lists
            for b, st, nd in stresses:
                msg = bnd.check(b.ftype.upper(), st, nd, self.bot, self.icelltype)
                if msg is not None:
                    raise InputError("%s (%s), period %d: %s" % (b.pname, b.file, kper, msg))
                if b.ftype.upper() == "CHD" and st is not None and nd.size:
                    ok = nd >= 0
                    cells = nd[ok]
                    hv = np.asarray(st.values["head"], float)[ok]
                    low = (self.icelltype[cells] != 0) & (hv < self.bot[cells])
                    if low.any():
                        i = int(np.flatnonzero(low)[0])
                        c = int(cells[i])
                        raise InputError(
                            "%s (%s): CHD head %g is below the bottom %g of cell %d in period %d"
                            % (b.pname, b.file, hv[i], self.bot[c], int(self.nodeuser[c]) + 1, kper)
                        )

            nstp = int(tdis.nstp[kp])
            for kstp, delt, pertim, totim in time_steps(
                float(tdis.perlen[kp]), nstp, float(tdis.tsmult[kp]), totim
            ):
                # the constant heads take their values for the step, old and new alike
                for b, st, nd in stresses:
                    if b.ftype.upper() == "CHD" and st is not None and nd.size:
                        ok = nd >= 0
                        h[nd[ok]] = np.asarray(st.values["head"], float)[ok]
                hold = h.copy()
                outer = inner = 0
                dvmax = 0.0
                converged = False
                lin: List[Tuple[np.ndarray, np.ndarray, np.ndarray]] = []
                step_ver = -1  # the ibound version the step's constant terms were formed for
                for kiter in range(1, int(ims.outer_maximum) + 1):
                    if self._dry_check(h, ibound, kper, kstp):
                        ver += 1
                    if step_ver != ver:
                        # what stays the same until a cell changes status: the active
                        # cells, the constant terms, and the conductances of confined links
                        step_ver = ver
                        act = ibound != 0
                        free = ibound > 0
                        fixed = ~free
                        if cond_ver != ver or cond_varies:
                            cond_ver = ver
                            cond = self._set_links(net, h, act, assign=not keep_prec)
                        if bnd_ver != ver:
                            # the constant boundary terms hold for the period while no cell
                            # changes status
                            bnd_ver = ver
                            bnd_adiag = np.zeros(nodes)
                            bnd_bvec = np.zeros(nodes)
                            const_lin: List[Tuple[np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]] = []
                            for b, st, nd in stresses:
                                ft = b.ftype.upper()
                                if st is None or nd.size == 0:
                                    const_lin.append((nd, np.zeros(nd.size), np.zeros(nd.size)))
                                    continue
                                if ft in ("RCH", "EVT") and not getattr(b, "fixed_cell", False):
                                    nd = bnd.highest_active(nd, ibound, below)
                                if ft in _HEAD_DEPENDENT:
                                    const_lin.append((nd, None, None))
                                    continue
                                hc, rh = bnd.linearise(ft, st, nd, h, ibound, self.area)
                                const_lin.append((nd, hc, rh))
                                _fold(bnd_adiag, bnd_bvec, nd, hc, rh)
                        sto_now = transient and sto is not None
                        if sto_now and not (sto_varies or self.newton):
                            assert sto is not None
                            hss, rss, hsy, rsy = sto.terms(hold, h, delt, free)
                            const_adiag = bnd_adiag - hss
                            const_bvec = bnd_bvec - rss
                        else:
                            const_adiag, const_bvec = bnd_adiag, bnd_bvec
                        net.x = np.where(ibound == 0, 0.0, h)
                        # each step assembles its first system; a cell that goes dry later
                        # leaves the kept multigrid as it is, its row holding its head
                        newly_fixed = fixed & ~net_fixed if net_fixed is not None else np.zeros(nodes, bool)
                        step_key = (transient, delt if transient else 0.0)
                        # storage over dt weighs alike within a factor of two
                        like = step_key[0] == built_key[0] and (
                            not transient or 0.5 <= step_key[1] / built_key[1] <= 2.0)
                        if (not keep_prec or (kiter == 1 and not (keep_all and like and not worn))
                                or net_fixed is None
                                or bool(np.any(net_fixed & ~fixed))
                                or bool(np.any(newly_fixed & (ibound != 0)))):
                            net.fixed = fixed
                            net.K = self._kfull.reshape(nodes, self._nl)
                            net_fixed = fixed.copy()
                            built_key = step_key
                            worn = False
                            held = None
                            last_c = last_b = None
                            solved = False
                        else:
                            held = np.flatnonzero(newly_fixed)
                    elif cond_varies:
                        # under NEWTON the system assembled at the step's first iteration
                        # goes on preconditioning the later Jacobians
                        cond = self._set_links(net, h, act, assign=not keep_prec)
                    adiag = const_adiag.copy()
                    bvec = const_bvec.copy()
                    if sto_now and (sto_varies or self.newton):
                        assert sto is not None
                        hss, rss, hsy, rsy = sto.terms(hold, h, delt, free)
                        adiag -= np.asarray(hss) + np.asarray(hsy)
                        bvec -= np.asarray(rss) + np.asarray(rsy)
                        if self.newton:
                            # MF6's Newton rows of storage: the derivatives of the smoothed
                            # saturation's storage, on the diagonal
                            nss, nrss, nsy, nrsy = sto.newton_terms(hold, h, delt, free)
                            adiag -= np.asarray(nss) + np.asarray(nsy)
                            bvec -= np.asarray(nrss) + np.asarray(nrsy)
                    lin = []
                    for (b, st, nd0), (nd, hc_kept, rh_kept) in zip(stresses, const_lin):
                        if hc_kept is None or rh_kept is None:
                            assert st is not None  # only lists in force are left to each iteration
                            hc, rh = bnd.linearise(b.ftype.upper(), st, nd, h, ibound, self.area)
                            _fold(adiag, bvec, nd, hc, rh)
                        else:
                            hc, rh = hc_kept, rh_kept
                        lin.append((nd, hc, rh))
                    if self.newton:
                        jdiag, jrhs = adiag.copy(), bvec.copy()
                    neg = free & (adiag < 0.0)
                    if neg.any():
                        # a diagonal term of the wrong sign for CG: taken at this iterate's head
                        bvec[neg] -= adiag[neg] * h[neg]
                        adiag[neg] = 0.0
                    small = free & (np.abs(adiag + self._ksum) < _SMALL_DIAGONAL)
                    if small.any():
                        adiag[small] += 1.0
                        bvec[small] += h[small]
                    adiag[fixed] = 0.0
                    bvec[fixed] = 0.0
                    same = last_c is not None and not cond_varies and np.array_equal(adiag, last_c)
                    fresh = True
                    if keep_prec and last_c is not None:
                        fresh = False
                    elif not same:
                        net.C = adiag
                        last_c = adiag
                    same = same and last_b is not None and np.array_equal(bvec, last_b)
                    if keep_prec and last_b is not None:
                        pass
                    elif not same:
                        net.assemble(1.0, bvec, 0.0)
                        last_b = bvec
                    elif solved:
                        # the system the last solve met its closure on, and x is its answer:
                        # a solve would stop before its first iteration
                        outer = kiter
                        dvmax = 0.0
                        converged = True
                        break
                    xv = np.where(ibound == 0, 0.0, h)
                    try:
                        if self.newton:
                            # the symmetric system assembled above preconditions the
                            # Jacobian, which BiCGSTAB solves
                            its, closing = self._solve_newton(net, ims, xv, act, free, jdiag, jrhs, reuse, held)
                        elif not fresh:
                            # Picard: the current symmetric system, by CG on the multigrid
                            # as it stands; a step's first iteration to INNER_RCLOSE, as
                            # when it builds the multigrid
                            its, closing = self._solve_picard(net, ims, xv, adiag, bvec, held, kiter == 1)
                            if kiter == 1 and its > 2 * max(fresh_its, 10):
                                worn = True
                        else:
                            its, solved = self._solve(net, ims, int(free.sum()), reuse)
                            fresh_its = its
                            closing = True
                        # later systems differ in K and the diagonal: the multigrid keeps the
                        # aggregates of the first (it builds anew when the fixed cells change)
                        reuse = "aggregates"
                    except (ValueError, FloatingPointError) as exc:
                        # cells joined to no storage and no fixed head, say
                        raise ConvergenceError(
                            "period %d, step %d, outer iteration %d: the linear system cannot be solved: %s"
                            % (kper, kstp, kiter, exc)
                        ) from exc
                    x = np.array(net.x)
                    outer = kiter
                    inner += its
                    with np.errstate(invalid="ignore", over="ignore"):
                        d = np.where(free, x - h, 0.0)
                    j = int(np.argmax(np.abs(d)))
                    dvmax = float(d[j])
                    np.copyto(h, x, where=free)
                    if not np.isfinite(dvmax) or not np.all(np.isfinite(np.where(free, x, 0.0))):
                        raise ConvergenceError(
                            "heads turned non-finite in period %d, step %d, outer iteration %d" % (kper, kstp, kiter)
                        )
                    if abs(dvmax) <= float(ims.outer_dvclose) and closing:
                        converged = True
                        break

                # the step's flows, with the terms of its last iteration at its final heads;
                # every face flow and each cell's residual only for a budget file
                kps = kp
                save_bud = bool(oc is not None and kps < len(oc.save_budget) and oc.save_budget[kps][kstp - 1])
                full = bf is not None and save_bud
                chd_pos = None
                assert cond is not None  # every step solves at least once
                cond_ja = self._flow.mirror(cond)
                if full or self._flow.perched:
                    flowja = np.array(self._flow.flowja(h, cond_ja), dtype=np.float64)
                    flowja[ia[:-1]] = 0.0
                else:
                    chd_rows: List[np.ndarray] = [np.zeros(0, np.int64)]
                    for b, st, nd0 in stresses:
                        if b.ftype.upper() == "CHD" and nd0.size:
                            chd_rows.append(bnd.row_entries(nd0[nd0 >= 0], ia))
                    chd_pos = np.concatenate(chd_rows)
                    flowja = np.zeros(ja.size)
                    flowja[chd_pos] = self._flow.flowja_at(h, cond_ja, chd_pos)
                diag = np.zeros(nodes)
                if full:
                    diag += np.bincount(self._rows, flowja[self._offdiag], minlength=diag.size)
                free = ibound > 0
                values: Dict[int, Tuple[np.ndarray, np.ndarray]] = {}
                ti = 0
                if sto_data is not None:
                    if transient and sto is not None:
                        qss, qsy = sto.flows(hold, h, delt, free)
                        qss = np.asarray(qss, float)
                        qsy = np.asarray(qsy, float)
                    else:
                        qss = np.zeros(nodes)
                        qsy = np.zeros(nodes)
                    if full:
                        diag += qss + qsy
                    self._rate(terms[ti], qss, delt)
                    ti += 1
                    if iusesy:
                        self._rate(terms[ti], qsy, delt)
                        ti += 1
                pk_flows: List[Optional[Tuple[np.ndarray, np.ndarray]]] = []
                chd_items = []
                for (b, st, nd0), (nd, hc, rh) in zip(stresses, lin):
                    t = terms[ti]
                    ti += 1
                    if b.ftype.upper() == "CHD":
                        chd_items.append((t, nd0))
                        pk_flows.append(None)
                        continue
                    q = bnd.rates(nd, hc, rh, h, ibound)
                    ok = nd >= 0
                    if full:
                        diag += np.bincount(nd[ok], q[ok], minlength=diag.size)
                    self._rate(t, q, delt)
                    pk_flows.append((nd, q))
                # CHD after the face flows are in the diagonal, as MF6 forms it
                chd_flows = []
                for t, nd0 in chd_items:
                    rate, rin, rout = bnd.chd_rates(nd0, flowja, ia, ja, ibound)
                    ok = nd0 >= 0
                    if full:
                        diag += np.bincount(nd0[ok], rate[ok], minlength=diag.size)
                    t.rate_in, t.rate_out = rin, rout
                    t.cum_in += rin * delt
                    t.cum_out += rout * delt
                    chd_flows.append((nd0, rate))
                flowja[ia[:-1]] = diag
                tin = sum(t.rate_in for t in terms)
                tout = sum(t.rate_out for t in terms)
                avg = (tin + tout) / 2.0
                pdisc = 100.0 * (tin - tout) / avg if avg != 0.0 else 0.0

                # outputs
                hu = self._user_heads(h)
                self.heads[:] = hu
                save_head = bool(oc is not None and kps < len(oc.save_head) and oc.save_head[kps][kstp - 1])
                print_bud = bool(oc is not None and kps < len(oc.print_budget) and oc.print_budget[kps][kstp - 1])
                if kstp == nstp or (not converged and not go_on):
                    print_bud = True
                if hf is not None and save_head:
                    hf.write(kstp, kper, pertim, totim, hu)
                if bf is not None and save_bud:
                    self._save_budget(bf, kstp, kper, delt, pertim, totim, flowja, stresses, pk_flows, chd_flows,
                                      qss if sto_data is not None else None,
                                      qsy if (sto_data is not None and iusesy) else None, model_save)
                if print_bud:
                    rows = [(t.text, t.pname, t.rate_in, t.rate_out, t.cum_in, t.cum_out) for t in terms]
                    lf.budget(kper, kstp, rows, totim=totim, delt=delt, pertim=pertim, time_units=tdis.time_units)
                for w, cells, dd in obs_out:
                    v = hu[cells]
                    v = np.where(dd, strt_user[cells] - v, v)
                    w.row(totim, v)
                rec = StepRecord(kper, kstp, outer, inner, dvmax, pdisc, converged, delt, totim,
                                 {(t.text, t.pname): (t.rate_in, t.rate_out) for t in terms})
                records.append(rec)
                line = (
                    "period %d step %d: %d outer, %d inner iterations, max change %.3e, discrepancy %.2e %%"
                    % (kper, kstp, outer, inner, dvmax, pdisc)
                )
                if not converged:
                    line += " (did not converge)"
                lf.write(line + "\n")
                if not quiet:
                    print(line, flush=True)
                if not converged and not go_on:
                    raise ConvergenceError(
                        "period %d, step %d did not converge in %d outer iterations (OUTER_MAXIMUM): "
                        "largest head change %.6g > OUTER_DVCLOSE %g"
                        % (kper, kstp, outer, dvmax, float(ims.outer_dvclose))
                    )
        return RunResult(records, self.heads.copy(), time.perf_counter() - t0)

    def _solve_newton(self, net: Any, ims: Any, h: np.ndarray, act: np.ndarray, free: np.ndarray,
                      cdiag: np.ndarray, rhs: np.ndarray, reuse: str, held: Optional[np.ndarray] = None,
                      newton: bool = True) -> Tuple[int, bool]:
        """One Newton-Raphson step of MF6's NEWTON formulation (npf_fn): the system at
        heads h with the derivative of each convertible horizontal link's upstream
        saturation, solved by BiCGSTAB to INNER_RCLOSE. ``cdiag``/``rhs`` are the cells'
        diagonal and constant terms in the network's signs (storage with its Newton
        rows, boundaries), before any adjustment for CG."""
        nodes = self.nodes
        diag = self._ksum + cdiag
        # a buffer of its own: a fresh array of this size costs its page faults each time
        if self._offbuf is None:
            self._offbuf = np.empty_like(self._kfull)
        off = np.negative(self._kfull, out=self._offbuf)
        b = rhs.copy()
        if newton:
            if self._links is None:
                e, n, m = self._flow.conv_links()
                # the K slot of each link in n's row and in m's
                self._links = (n, m, self._slot_of_entry[e], self._slot_of_entry[self._isym[e]])
            n, m, slot_n, slot_m = self._links
            terms = self._newton_terms
            self._newton_terms = None
            # the K of each link, as set from the same terms (else read back)
            kl: Optional[np.ndarray] = None
            if terms is None:
                up_n, g = self._flow.newton_links(h, act)
            else:
                up_n, g = terms[0], terms[1]
                kl = terms[2] if terms[2].size == n.size else terms[2][self._flow._conv]
            hn = h[n]
            hm = h[m]
            u = np.where(up_n, n, m)
            dn = np.where(up_n, m, n)
            # h[u] - h[dn] and h[u], to the bit: a - b is exactly -(b - a)
            gg = g * np.abs(hn - hm)
            diag += np.bincount(u, gg, minlength=nodes)
            gh = gg * np.maximum(hn, hm)
            b += np.bincount(u, gh, minlength=nodes) - np.bincount(dn, gh, minlength=nodes)
            # the row of the downstream cell takes the term at its slot of the upstream one
            at = np.where(up_n, slot_m, slot_n)
            if kl is None:
                off[at] -= gg
            else:
                # -K there already: the same value, without reading it back
                off[at] = np.negative(kl) - gg
        small = free & (np.abs(diag) < _SMALL_DIAGONAL)
        if small.any():
            diag[small] += 1.0
            b[small] += h[small]
        if held is not None and held.size:
            # cells fixed since the network was assembled (dry): x stays
            diag[held] = 1.0
            b[held] = h[held]
            off.reshape(nodes, self._nl)[held] = 0.0
            free = free.copy()
            free[held] = True
        off2 = off.reshape(nodes, self._nl)
        # the residual at h (of the nonlinear equations under NEWTON: the Newton terms
        # cancel there), as the solver measures it; only the tolerance depends on it
        f0 = self._residual_norm(diag, off, b, h, free)
        atol = _inner_atol(ims, f0)
        # inexact Newton: far from the answer a step needs only cut the residual by a
        # factor (the forcing term); the iteration that closes is solved to INNER_RCLOSE
        loose = (_FORCING if newton else _FORCING_PICARD) * f0
        exact = loose <= atol
        r = net.solve_bicgstab(diag, off2, b, rtol=0.0, atol=max(atol, loose),
                               maxiter=int(ims.inner_maximum), preconditioner="amg", reuse=reuse)
        # closing: solved to the tolerance IMS asks for (whether or not it got there)
        return int(r.iterations), exact

    def _solve_picard(self, net: Any, ims: Any, h: np.ndarray, cdiag: np.ndarray, rhs: np.ndarray,
                      held: Optional[np.ndarray], exact: bool = False) -> Tuple[int, bool]:
        """A Picard iteration after a step's first: the current symmetric system, assembled,
        solved by CG on the multigrid of the step's first system as it stands, to the
        forcing term unless that is within INNER_RCLOSE. ``cdiag``/``rhs`` are in CG's
        signs, fixed cells 0; cells dry since the multigrid's build (``held``) keep
        their x, as rows of their own with no links."""
        if held is not None and held.size:
            cdiag = cdiag.copy()
            rhs = rhs.copy()
            cdiag[held] = 1.0
            rhs[held] = h[held]
        net.K = self._kfull.reshape(self.nodes, self._nl)
        net.C = cdiag
        net.assemble(1.0, rhs, 0.0)
        net.x = h
        f0 = _norm(net.residual())
        atol = _inner_atol(ims, f0)
        loose = 0.0 if exact else _FORCING_PICARD * f0
        r = net.solve_cg(rtol=0.0, atol=max(atol, loose), maxiter=int(ims.inner_maximum), preconditioner="amg",
                         reuse="keep")
        return int(r.iterations), loose <= atol

    def _residual_norm(self, diag: np.ndarray, off: np.ndarray, b: np.ndarray, x: np.ndarray,
                       free: np.ndarray) -> float:
        """||b - diag x - off x[indices]|| over the free rows (off flat, K's layout)."""
        if self._gather is None:
            self._gather = np.empty_like(self._kfull)
        g = np.take(x, self._ind_flat, out=self._gather)
        r = np.einsum("ij,ij->i", off.reshape(self.nodes, self._nl), g.reshape(self.nodes, self._nl))
        r += diag * x
        np.subtract(b, r, out=r)
        r[~free] = 0.0
        return _norm(r)

    @staticmethod
    def _solve(net: Any, ims: Any, nfree: int, reuse: str = "auto") -> Tuple[int, bool]:
        """Solve the assembled system to IMS's INNER_RCLOSE; the inner iterations taken
        and whether it closed.

        CG bounds the 2-norm of the residual, which bounds every cell's residual
        too: IMS's default and STRICT criteria (the largest residual of a cell)
        and L2NORM_RCLOSE all hold when it stops. RELATIVE_RCLOSE is relative to
        the residual the solve starts from.
        """
        f0 = _norm(net.residual())
        atol = _inner_atol(ims, f0)
        if f0 <= atol and (ims.rcloserecord or "ABSOLUTE").upper() != "RELATIVE_RCLOSE":
            # solved already (a steady state from its own heads, say): CG would stop
            # before its first iteration, and the multigrid is not built for nothing
            return 0, True
        r = net.solve_cg(rtol=0.0, atol=atol, maxiter=int(ims.inner_maximum), preconditioner="amg", reuse=reuse)
        return int(r.iterations), bool(r.converged)

    @staticmethod
    def _rate(t: BudgetTerm, q: np.ndarray, delt: float) -> None:
        t.rate_in, t.rate_out = bnd.split(q)
        t.cum_in += t.rate_in * delt
        t.cum_out += t.rate_out * delt

    def _save_budget(self, bf, kstp, kper, delt, pertim, totim, flowja, stresses, pk_flows, chd_flows, qss, qsy,
                     model_save) -> None:
        gwf = self.sim.gwf
        sto_save = gwf.sto is not None and (gwf.sto.save_flows or model_save)
        if sto_save and qss is not None:
            bf.write_storage("STO-SS", kstp, kper, delt, pertim, totim, qss)
            if qsy is not None:
                bf.write_storage("STO-SY", kstp, kper, delt, pertim, totim, qsy)
        if gwf.npf.save_flows or model_save:
            bf.write_flowja(kstp, kper, delt, pertim, totim, flowja)
        ci = 0
        for (b, st, nd0), fl in zip(stresses, pk_flows):
            if b.ftype.upper() == "CHD":
                nd, q = chd_flows[ci]
                ci += 1
            else:
                nd, q = fl
            if not (b.save_flows or model_save):
                continue
            if b.array_form and st is not None and nd.size:
                # MF6 numbers an array's entries by their cell of the layer, those over
                # IDOMAIN 0 (which take nothing) included
                ncpl = int(gwf.dis.ncpl)
                pos = np.asarray(st.cells, np.int64) % ncpl
                if pos.size != ncpl:
                    full_nd = np.full(ncpl, -1, np.int64)
                    full_q = np.zeros(ncpl)
                    full_nd[pos] = nd
                    full_q[pos] = q
                    nd, q = full_nd, full_q
            # entries outside the model (-1) keep their place in the numbering, as in MF6
            bf.write_boundary(_budget_text(b), b.pname, kstp, kper, delt, pertim, totim, nd, q)


_HEAD_DEPENDENT = ("RIV", "DRN", "EVT")

# The forcing terms of the inexact steps, relative to the residual each starts from:
# a Newton step far from the answer, and a Picard step after a step's first.
_FORCING = 3e-4
_FORCING_PICARD = 1e-1


def _norm(r: np.ndarray) -> float:
    """The 2-norm, not through BLAS, whose threads would cost more than the sum."""
    return float(np.sqrt(np.einsum("i,i->", r, r)))


def _inner_atol(ims: Any, f0: float) -> float:
    """IMS's INNER_RCLOSE as the bound on the residual's 2-norm, relative to the
    starting residual f0 under RELATIVE_RCLOSE."""
    rclose = float(ims.inner_rclose)
    return rclose * f0 if (ims.rcloserecord or "ABSOLUTE").upper() == "RELATIVE_RCLOSE" else rclose


def _fold(adiag: np.ndarray, bvec: np.ndarray, nd: np.ndarray, hc: np.ndarray, rh: np.ndarray) -> None:
    """Entries' terms into the cells' diagonal and right-hand side (CG's signs)."""
    ok = np.nonzero(nd >= 0)[0]
    if ok.size:
        adiag += np.bincount(nd[ok], -hc[ok], minlength=adiag.size)
        bvec += np.bincount(nd[ok], -rh[ok], minlength=bvec.size)


def _budget_text(b: Boundary) -> str:
    """The package's budget text: RCH and EVT read as arrays are RCHA and EVTA, as in MF6."""
    ft = b.ftype.upper()
    if b.array_form and ft in ("RCH", "EVT"):
        return ft + "A"
    return ft


def _from_flopy(sim: Any) -> Path:
    """Write a flopy simulation to its folder, as mf6 would read it, and give the folder."""
    sim.write_simulation(silent=True)
    return Path(str(sim.sim_path))


def load(sim: Union[str, os.PathLike, Simulation, Any]) -> Model:
    """A Model from a simulation folder, a Simulation read already, or a flopy MFSimulation."""
    if isinstance(sim, Simulation):
        return Model(sim)
    if hasattr(sim, "write_simulation") and hasattr(sim, "sim_path"):
        folder = _from_flopy(sim)
    else:
        folder = Path(sim)
    from ._read import read_simulation

    return Model(read_simulation(folder))


def run(
    sim: Union[str, os.PathLike, Simulation, Any],
    output_dir: Optional[Union[str, os.PathLike]] = None,
    quiet: bool = False,
    before_period: Optional[Callable[[Model, int], None]] = None,
) -> RunResult:
    """``load(sim).run(output_dir, quiet, before_period)``."""
    return load(sim).run(output_dir=output_dir, quiet=quiet, before_period=before_period)
