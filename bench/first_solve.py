#!/usr/bin/env python3
"""One round of the first-solve row, in a process of its own: the steady case's first
solve_cg of this process, then a solve_cg on a new network of the same size, both
setup + solve.  Prints the two times and iteration counts as JSON.

    python bench/first_solve.py SIDE

bench/multigrid_rows.py starts it once per round.
"""

from __future__ import annotations

import json
import sys
import time

import multigrid_rows


def timed(side: int):
    net = multigrid_rows.steady_network((side, side))
    t0 = time.perf_counter()
    result = net.solve_cg(rtol=multigrid_rows.RTOL)
    return net, time.perf_counter() - t0, result.iterations


def main(argv) -> int:
    side = int(argv[0])
    # The first network is kept through the later solve, so that none of its memory
    # can be handed on: the later solve touches memory new to the process too.
    first_net, first, first_iterations = timed(side)
    _, later, later_iterations = timed(side)
    print(json.dumps({"first": first, "later": later,
                      "iterations": [first_iterations, later_iterations]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
