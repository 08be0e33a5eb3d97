"""What a MODFLOW 6 simulation folder says, as plain numpy arrays.

The reader fills these from the input files; the model reads nothing else. Every
array is resolved: LAYERED and CONSTANT forms expanded, FACTOR applied, K33OVERK
turned into K33 itself, period blocks carried forward as MF6 carries them.

Cells are numbered as MF6 numbers its user nodes, from 0 here: layer by layer, and
within a layer row by row (DIS) or cell by cell (DISV). Cells with IDOMAIN 0 keep
their number; the model drops them from its system, as MF6 does.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Union

import numpy as np


@dataclass
class Tdis:
    time_units: Optional[str]  # as written ("DAYS", ...), None when not given
    perlen: np.ndarray  # (nper,) float64
    nstp: np.ndarray  # (nper,) int64
    tsmult: np.ndarray  # (nper,) float64

    @property
    def nper(self) -> int:
        return int(self.perlen.size)


@dataclass
class Ims:
    outer_dvclose: float
    outer_maximum: int
    inner_dvclose: float
    inner_rclose: float
    inner_maximum: int
    # NO_PTC and the like are refused; CONTINUE is MF6's "carry on after a step
    # that did not converge".
    continue_: bool = False
    # rclose as MF6 applies it: "STRICT", "L2NORM_RCLOSE", "RELATIVE_RCLOSE" or "ABSOLUTE".
    rcloserecord: str = "ABSOLUTE"
    print_option: Optional[str] = None


@dataclass
class _GridOptions:
    """The options that DIS and DISV share."""

    length_units: Optional[str] = None
    nogrb: bool = False
    xorigin: float = 0.0
    yorigin: float = 0.0
    angrot: float = 0.0


@dataclass
class _DisFields:
    nlay: int
    nrow: int
    ncol: int
    delr: np.ndarray  # (ncol,) widths along a row
    delc: np.ndarray  # (nrow,) widths along a column
    top: np.ndarray  # (nrow * ncol,)
    botm: np.ndarray  # (nlay * nrow * ncol,)
    idomain: np.ndarray  # (nlay * nrow * ncol,) int32, 1 or 0


@dataclass
class _DisvFields:
    nlay: int
    ncpl: int
    top: np.ndarray  # (ncpl,)
    botm: np.ndarray  # (nlay * ncpl,)
    idomain: np.ndarray  # (nlay * ncpl,) int32, 1 or 0
    vertices: np.ndarray  # (nvert, 2) float64: x, y
    centres: np.ndarray  # (ncpl, 2) float64: xc, yc as CELL2D gives them
    # Each cell's vertex numbers (0-based) in the order CELL2D lists them (clockwise).
    cell_vertices: List[np.ndarray] = field(default_factory=list)


# A dataclass takes the fields of its last base first: the grid's own fields stay
# first in the constructor, positionally as before, and the options, with their
# defaults, after them (CPython 3.8 has no keyword-only fields).
@dataclass
class Dis(_GridOptions, _DisFields):
    @property
    def ncells(self) -> int:
        return self.nlay * self.nrow * self.ncol

    @property
    def ncpl(self) -> int:
        return self.nrow * self.ncol


@dataclass
class Disv(_GridOptions, _DisvFields):
    @property
    def ncells(self) -> int:
        return self.nlay * self.ncpl


@dataclass
class Npf:
    icelltype: np.ndarray  # (ncells,) int32: 0 confined, > 0 or < 0 convertible as MF6 reads it
    k: np.ndarray  # (ncells,) float64
    k22: np.ndarray  # (ncells,) float64 (equal to k when not given)
    k33: np.ndarray  # (ncells,) float64 (equal to k when not given; K33OVERK applied)
    thickstrt: bool = False
    save_flows: bool = False
    # MF6's ALTERNATIVE_CELL_AVERAGING, REWET, VARIABLECV and the like are refused by
    # the reader; these are the options that stay.
    perched: bool = False
    dewatered: bool = False  # VARIABLECV DEWATERED refused; kept for completeness


@dataclass
class Sto:
    ss: np.ndarray  # (ncells,) float64
    sy: np.ndarray  # (ncells,) float64
    iconvert: np.ndarray  # (ncells,) int32
    storagecoefficient: bool = False
    save_flows: bool = False
    # One entry per stress period, carried forward: True transient, False steady.
    # Without STO every period is steady.
    transient: np.ndarray = field(default_factory=lambda: np.zeros(0, bool))


# The columns of each boundary's period list, in MF6's order, after the cell id.
BOUNDARY_COLUMNS: Dict[str, Tuple[str, ...]] = {
    "CHD": ("head",),
    "WEL": ("q",),
    "RCH": ("recharge",),
    "EVT": ("surface", "rate", "depth"),
    "GHB": ("bhead", "cond"),
    "RIV": ("stage", "cond", "rbot"),
    "DRN": ("elev", "cond"),
}


@dataclass
class Stress:
    """One period's list: cells (0-based user node numbers) and one array per column."""

    cells: np.ndarray  # (nbound,) int64
    values: Dict[str, np.ndarray]  # column name -> (nbound,) float64
    boundnames: Optional[List[str]] = None


@dataclass
class Boundary:
    ftype: str  # "CHD", "WEL", "RCH", "EVT", "GHB", "RIV", "DRN"
    pname: str  # the package's name as MF6 gives it (name file PNAME, or its default)
    file: Path
    save_flows: bool = False
    print_flows: bool = False
    print_input: bool = False
    # One entry per stress period: the list in force during it (None: none in force).
    # A period without a block keeps the last one, as MF6 does; an empty block ends it.
    periods: List[Optional[Stress]] = field(default_factory=list)
    # RCH and EVT given as arrays (READASARRAYS): True; the periods still hold lists,
    # one entry per cell of the layer the array form puts it in.
    array_form: bool = False
    # RCH and EVT FIXED_CELL: MF6 keeps the flux in the cell given even when it is
    # dry or inactive; without it, MF6 moves it to the highest active cell below.
    fixed_cell: bool = False


@dataclass
class OutputControl:
    head_file: Optional[Path]  # HEAD FILEOUT, relative to the simulation folder
    budget_file: Optional[Path]  # BUDGET FILEOUT
    # For each period, carried forward as MF6 does: the steps that save head, save
    # budget, print budget. Each is a set of 1-based step numbers, or "all", "last", ...
    # resolved by the reader to a list of booleans per step of the period.
    save_head: List[np.ndarray] = field(default_factory=list)  # per period: (nstp,) bool
    save_budget: List[np.ndarray] = field(default_factory=list)
    print_budget: List[np.ndarray] = field(default_factory=list)
    print_head: List[np.ndarray] = field(default_factory=list)


@dataclass
class Observation:
    name: str
    kind: str  # "HEAD" or "DRAWDOWN"
    cell: int  # 0-based user node


@dataclass
class ObsFile:
    path: Path  # the CSV file to write (its FILEOUT, relative to the simulation folder)
    observations: List[Observation]
    digits: Optional[int] = None  # DIGITS option; MF6's default when None
    binary: bool = False  # BINARY output refused by the reader for now


@dataclass
class Gwf:
    name: str
    name_file: Path
    listing: Path  # the LIST option, or the model name with ".lst"
    dis: Union[Dis, Disv]
    strt: np.ndarray  # (ncells,) float64, from IC
    npf: Npf
    sto: Optional[Sto]
    boundaries: List[Boundary]  # in name-file order
    oc: Optional[OutputControl]
    obs: List[ObsFile] = field(default_factory=list)
    newton: bool = False
    under_relaxation: bool = False
    save_flows: bool = False  # the model's SAVE_FLOWS option
    print_flows: bool = False
    print_input: bool = False


@dataclass
class Simulation:
    folder: Path
    tdis: Tdis
    ims: Ims
    gwf: Gwf
    # The listing file of the simulation (mfsim.lst), which mf6 always writes.
    sim_listing: Path = Path("mfsim.lst")
    continue_: bool = False  # mfsim.nam's CONTINUE option
