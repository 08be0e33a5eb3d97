"""``python -m qvt.mf6 SIM_FOLDER [--output-dir DIR] [--quiet]``"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m qvt.mf6",
        description="Run a MODFLOW 6 simulation folder with qvt's solver, writing MF6's output files.",
    )
    parser.add_argument("sim_folder", help="the folder holding mfsim.nam")
    parser.add_argument("--output-dir", default=None, help="write the outputs under this folder instead")
    parser.add_argument("--quiet", action="store_true", help="no progress line per time step")
    args = parser.parse_args(argv)

    from . import ConvergenceError, InputError, UnsupportedError, run

    try:
        run(args.sim_folder, output_dir=args.output_dir, quiet=args.quiet)
    except (UnsupportedError, InputError, ConvergenceError) as exc:
        print("%s: %s" % (type(exc).__name__, exc), file=sys.stderr)
        return 1
    except FileNotFoundError as exc:
        print("error: %s" % exc, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
