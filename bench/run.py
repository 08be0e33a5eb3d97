#!/usr/bin/env python3
"""Benchmark suite for QVT_solverC and qvt.

Every number reported is a median of ratios against a reference measured in the
same run, back to back with the module, repetitions interleaved, because the
machines this runs on are shared and noisy (bench/timing.py). Absolute times are
printed for orientation only.

    python bench/run.py                           # full run
    python bench/run.py --quick                   # smoke run
    python bench/run.py --json out.json           # also write the results as JSON
    python bench/run.py --markdown bench/README.md  # and as the README's results
    python bench/run.py --check                   # exit 1 if a target is not met

See bench/README.md for what each row means.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import platform
import sys
import textwrap
import time
from dataclasses import asdict, dataclass
from pathlib import Path

# The peers (pyamg, spsolve, splu) run on one BLAS thread, as the qvt solves do: a
# BLAS's own threads would compete with everything else on a shared machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from timing import Row, missed, verdict  # noqa: E402,F401  (the tests judge rows through run)

HERE = Path(__file__).resolve().parent

# Columns of the printed table and checks: a terminal or a log read side by side.
WIDTH = 100
# The block of a Markdown file that --markdown rewrites.
RESULTS_BEGIN = "<!-- begin results: written by bench/run.py --markdown -->"
RESULTS_END = "<!-- end results -->"


def load_floor():
    found = importlib.util.spec_from_file_location("_qvt_bench_build", HERE / "noop" / "build.py")
    build = importlib.util.module_from_spec(found)
    found.loader.exec_module(build)
    return build.load(verbose=True)


HEAD = ("module", "reference", "ratio", "target", "met")


def cells(r: Row) -> tuple[str, ...]:
    """The row's columns after its case, as HEAD names them."""
    target = (f"{r.kind} (info)" if r.target is None else
              f"{r.kind} {'<=' if r.kind == 'mod/ref' else '>='} {r.target:.2f}")
    met = "-" if r.met is None else "met" if r.met else "NOT MET"
    return r.module, r.reference, f"{r.ratio:.3f}x", target, met


def print_table(rows: list[Row]) -> None:
    """The rows in WIDTH columns: a case too long for its column goes on lines of
    its own, wrapped, with the numbers on the line after."""
    head = HEAD
    body = [cells(r) for r in rows]
    widths = [max(len(str(c)) for c in col) for col in zip(head, *body)]
    case_width = max(len("case"), WIDTH - sum(widths) - 2 * len(widths))

    def line(case: str, columns) -> str:
        return "  ".join([case.ljust(case_width)]
                         + [str(c).rjust(w) if k == 2 else str(c).ljust(w)
                            for k, (c, w) in enumerate(zip(columns, widths))]).rstrip()

    rule = "  ".join("-" * w for w in (case_width, *widths))
    print("ratio: the median of the per-sample ratios")
    print(rule)
    print(line("case", head))
    print(rule)
    section = None
    for r, columns in zip(rows, body):
        if section is not None and r.section != section:
            print()
        section = r.section
        if len(r.case) <= case_width:
            print(line(r.case, columns))
            continue
        for text in textwrap.wrap(r.case, WIDTH, subsequent_indent="    ", break_on_hyphens=False):
            print(text)
        print(line("", columns))
    print(rule)


def markdown(results: Results) -> str:
    """The results as the Markdown block that --markdown writes: what was run where,
    the table, one bold line per section, and the checks."""
    meta, rows = results.meta, results.rows
    met = [r.met for r in rows if r.met is not None]
    libraries = ", ".join(f"{name} {meta.get(name)}" for name in ("numpy", "scipy", "pyamg")
                          if meta.get(name))
    lines = [RESULTS_BEGIN, "",
             f"Measured by `{meta.get('command', 'python bench/run.py')}` on {meta.get('platform')} "
             f"with {meta.get('cpus')} cpus, Python {meta.get('python')}, {libraries}; "
             f"{meta.get('numba status')}; {meta.get('repeat')} interleaved samples per case. "
             f"Targets met: {sum(met)}/{len(met)}; wall time {results.elapsed:.0f} s.", "",
             "| case | " + " | ".join(HEAD) + " |", "|---|---|---|---:|---|---|"]
    section = None
    for r in rows:
        if r.section != section:
            section = r.section
            lines.append(f"| **{section}** | | | | | |")
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in (r.case, *cells(r))) + " |")
    lines += ["", "Checks:", ""] + [f"- {line}" for line in check_lines(results.checks)]
    return "\n".join(lines + ["", RESULTS_END])


def write_markdown(path: str, block: str) -> None:
    """block into the results block of the file at path, or as a new file."""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
        start, end = text.index(RESULTS_BEGIN), text.index(RESULTS_END) + len(RESULTS_END)
        block = text[:start] + block + text[end:]
    else:
        block += "\n"
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(block)


def check_lines(checks: dict) -> list[str]:
    yes = {True: "yes", False: "NO"}
    out = []
    for name, c in checks.items():
        if name.startswith("bitwise"):
            items = [f"{k}: {yes[v]}" for k, v in c.items() if k.startswith("module ==") and "pyamg" not in k]
            pyamg = ("bitwise" if c["module == pyamg"] else
                     f"rounding only (max |diff| {c['pyamg max |diff|']:.1e}, max rel {c['pyamg max rel diff']:.1e})")
            out.append(f"bitwise, {c['grid']}: " + "; ".join(items) + f"; pyamg: {pyamg}")
        elif name in ("qvt", "multigrid"):
            out.append(f"{name}: " + "; ".join(f"{k}: {yes.get(v, v) if isinstance(v, bool) else v}"
                                            for k, v in c.items()))
        elif name == "mf6":
            out += [f"mf6, {line}" for line in mf6_check_lines(c)]
        elif name.startswith("sweep"):
            out.append(f"{name}: {c['links']} links; module == C++ loop after 3 sweeps: "
                       f"{yes[c['module == C++ loop']]}; module network set up from Python in {c['module setup s']} s")
        else:
            counts = c["sweep counts seen"]
            same = "same count every repetition" if counts == [c["sweeps"]] else f"counts seen {counts}"
            out.append(f"{name}: {c['sweeps']} sweeps to change < {c['tol']:g} ({same}); "
                       f"max |module - spsolve| = {c['max |module - spsolve|']:.1e}")
    return out


def mf6_check_lines(c: dict) -> list[str]:
    import mf6_rows

    return mf6_rows.check_line(c)


def versions() -> dict:
    out = {"python": sys.version.split()[0], "platform": platform.platform(), "cpus": os.cpu_count()}
    for name in ("numpy", "scipy", "pyamg", "numba"):
        try:
            out[name] = __import__(name).__version__
        except Exception:
            out[name] = None
    out["OPENBLAS_CORETYPE"] = os.environ.get("OPENBLAS_CORETYPE")
    return out


def grid_sides(text: str) -> list[int]:
    try:
        sides = [int(part) for part in text.split(",")]
    except ValueError:
        sides = []
    if not sides or min(sides) < 2:
        raise argparse.ArgumentTypeError(
            f"expected comma-separated grid sides of at least 2 cells, like 100,1000; got {text!r}")
    return sides


def sample_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of samples >= 1, got {text!r}")
    return value


def parse_args(argv=None) -> argparse.Namespace:
    """The options, all checked before anything is built or measured."""
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="fast smoke run (fewer samples, small grid only)")
    p.add_argument("--repeat", type=sample_count, metavar="N",
                   help="interleaved paired samples per case (default 101, quick 11)")
    p.add_argument("--grids", type=grid_sides,
                   help="comma-separated grid sides for the sweep rows (default 100,1000; quick 100)")
    p.add_argument("--json", metavar="FILE", help="also write the results as JSON")
    p.add_argument("--markdown", metavar="FILE",
                   help="also write the results as Markdown: into the marked results block of "
                        "FILE where it has one (bench/README.md does), else as a new FILE")
    p.add_argument("--stand-in", action="store_true",
                   help="time the pure-Python stand-in instead of QVT_solverC (harness check only)")
    p.add_argument("--check", action="store_true",
                   help="exit with status 1 if any row with a target misses it (for scripts)")
    args = p.parse_args(argv)
    args.argv = list(sys.argv[1:] if argv is None else argv)
    for option, name in (("--json", args.json), ("--markdown", args.markdown)):
        if not name:
            continue
        folder = os.path.dirname(name) or "."
        if os.path.isdir(name):
            p.error(f"{option} {name}: that is a folder; give a file name")
        if not os.path.isdir(folder):
            p.error(f"{option} {name}: folder {folder!r} does not exist")
        if not os.access(folder, os.W_OK):
            p.error(f"{option} {name}: folder {folder!r} is not writable")
    if args.markdown and os.path.exists(args.markdown):
        with open(args.markdown, encoding="utf-8") as fh:
            text = fh.read()
        if RESULTS_BEGIN not in text or RESULTS_END not in text:
            p.error(f"--markdown {args.markdown}: the file exists and has no results block "
                    f"({RESULTS_BEGIN} ... {RESULTS_END}) to rewrite")
    return args


@dataclass
class Results:
    rows: list[Row]
    checks: dict
    meta: dict
    elapsed: float


def measure(args: argparse.Namespace) -> Results | int:
    """Every row and check, or an exit status when something needed is missing."""
    repeat = args.repeat or (11 if args.quick else 101)
    grids = args.grids or ([100] if args.quick else [100, 1000])
    call_s = 0.001 if args.quick else 0.002  # seconds per per-call sample
    sweep_s = 0.004 if args.quick else 0.01  # seconds per sweep sample

    missing = [name for name in ("numpy", "scipy", "pyamg") if importlib.util.find_spec(name) is None]
    if missing:
        print(f"missing comparison libraries: {', '.join(missing)} (pip install {' '.join(missing)})",
              file=sys.stderr)
        return 2

    if args.stand_in:
        from element_reference import Reference

        m = Reference()
    else:
        try:
            import QVT_solverC as m
        except ImportError as exc:
            print(f"cannot import QVT_solverC ({exc}); install it with `pip install .` "
                  "or pass --stand-in to check the harness", file=sys.stderr)
            return 2

    import element_rows

    floor = load_floor()
    nb_sweep, nb_note = element_rows.numba_sweep_or_none()
    meta = versions()
    meta.update({"module": "pure-Python stand-in" if args.stand_in else m.__file__,
                 "reference extension": floor.__build_command__, "repeat": repeat, "grids": grids,
                 "quick": args.quick, "numba status": nb_note,
                 "command": " ".join(["python bench/run.py", *args.argv])})
    title = f"QVT_solverC benchmark: {meta['module']}"
    print(title if len(title) <= WIDTH else f"QVT_solverC benchmark:\n    {meta['module']}")
    print(textwrap.fill(f"python {meta['python']} | numpy {meta['numpy']} | scipy {meta['scipy']} | "
                        f"pyamg {meta['pyamg']} | {nb_note} | {meta['cpus']} cpus | {repeat} interleaved "
                        "samples per case", WIDTH, subsequent_indent="    "))

    started = time.perf_counter()
    rows: list[Row] = []
    checks: dict = {}

    print("[1/3] per-call cost ...", file=sys.stderr, flush=True)
    rows += element_rows.bench_calls(m, floor, repeat, call_s)

    print("[2/3] sweeps ...", file=sys.stderr, flush=True)
    checks["bitwise (small grid)"] = element_rows.check_small(m, floor, nb_sweep)
    for side in grids:
        sweep_rows, info = element_rows.bench_sweeps(m, floor, nb_sweep, side, repeat, sweep_s)
        rows += sweep_rows
        checks[info.pop("grid")] = info

    print("[3/3] time step ...", file=sys.stderr, flush=True)
    step_row, step_info = element_rows.bench_step(m, 100, repeat)
    rows.append(step_row)
    checks["time step 100x100"] = step_info

    if not args.stand_in and importlib.util.find_spec("qvt") is not None:
        import qvt_rows

        print("[4/4] qvt ...", file=sys.stderr, flush=True)
        side = 300 if args.quick else 1000
        found: dict = {}
        rows += qvt_rows.bench_setup(m, side, repeat, setter_rounds=1)
        rows += qvt_rows.bench_relaxed_sweep(side, max(41, repeat // 2))
        for part in (qvt_rows.bench_assemble(floor, side, repeat),
                     *(qvt_rows.bench_sweep(m, g, repeat, sweep_s) for g in grids),
                     qvt_rows.bench_step(m, 100, repeat),
                     qvt_rows.bench_threads(max(5, repeat // 10), cells=3 * 10**4 if args.quick else 10**5)):
            rows += part[0]
            found.update(part[1])
        found.update(qvt_rows.bench_omega())
        import mesh_rows

        print("      meshes and budgets ...", file=sys.stderr, flush=True)
        mesh, found["mesh"] = mesh_rows.rows(args.quick)
        rows += mesh
        checks["qvt"] = found

        import multigrid_rows

        print("[5/5] multigrid ...", file=sys.stderr, flush=True)
        mg_rows, checks["multigrid"] = multigrid_rows.bench_all(args.quick)
        rows += mg_rows

        # Whole runs of mf6 and of python -m qvt.mf6, where both are here;
        # `python bench/mf6_rows.py` runs these rows alone.
        import mf6_rows

        reason = mf6_rows.unavailable()
        if reason is None:
            print("[6/6] MODFLOW 6 ...", file=sys.stderr, flush=True)
            mf6, checks["mf6"] = mf6_rows.rows(args.quick)
            rows += mf6
        else:
            print(f"      MODFLOW 6 rows skipped: {reason}", file=sys.stderr, flush=True)
    return Results(rows, checks, meta, time.perf_counter() - started)


def main(argv=None) -> int:
    args = parse_args(argv)
    results = measure(args)
    if isinstance(results, int):
        return results
    rows = results.rows

    print()
    print_table(rows)
    print()
    print("checks:")
    for line in check_lines(results.checks):
        print(textwrap.fill(line, WIDTH, initial_indent="  ", subsequent_indent="      ",
                            break_on_hyphens=False))
    met = [r.met for r in rows if r.met is not None]
    print(f"\ntargets met: {sum(met)}/{len(met)}   (wall time {results.elapsed:.0f} s)")

    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"meta": results.meta, "rows": [asdict(r) for r in rows], "checks": results.checks,
                       "elapsed_s": results.elapsed}, fh, indent=2, default=str)
    if args.markdown:
        write_markdown(args.markdown, markdown(results))

    failed = missed(rows)
    if args.check and failed:
        for r in failed:
            print(f"target missed: {r.case}: {r.ratio:.3f}x, wanted {r.kind} "
                  f"{'<=' if r.kind == 'mod/ref' else '>='} {r.target:.2f}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
