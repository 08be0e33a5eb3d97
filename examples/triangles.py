#!/usr/bin/env python3
"""Steady radial flow to a well on an unstructured mesh, against Thiem (1906).

Random points in a disc of radius R, a ring of points on its rim and the well at
its centre are the cells; the Delaunay triangulation of the points joins them, and
each cell is the Voronoi polygon around its point (the dual mesh, so every link is
at right angles to the face it crosses). The conductance of a link is

    K = T * (length of the Voronoi face) / (distance between the two points),

built with ``qvt.from_links``. The rim is held at the head h_R (``net.fixed``); the
well pumps Q from the centre cell. With no storage the step is the steady state,
which Thiem's solution gives for a confined aquifer:

    h(r) = h_R - Q / (2 pi T) * ln(R / r).

The step is solved by conjugate gradients with multigrid (``solve_cg``): sweeps
need hundreds of them for a steady state. The well cell itself stands for its whole
Voronoi polygon and is left out of the comparison, like the other cells within two
mean spacings of the well, where the point sink spread over one cell shows most.

Usage::

    python examples/triangles.py                    # 3000 points
    python examples/triangles.py --points 20000 --plot heads.png

Needs scipy (scipy.spatial) and, for --plot, matplotlib.
"""

from __future__ import annotations

import argparse
import importlib
import math
import sys
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

import qvt


@dataclass(frozen=True)
class Mesh:
    points: np.ndarray     # (n, 2) cell centres; 0 is the well
    rim: np.ndarray        # (n,) bool: the cells held at h_R
    i: np.ndarray          # links: cells i[k] and j[k] ...
    j: np.ndarray
    face: np.ndarray       # ... across a Voronoi face of this length
    distance: np.ndarray   # ... their points this far apart


def disc_points(points: int, radius: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """The well at the centre, random points inside, a ring of points on the rim at
    about the mean spacing of the inside ones."""
    rng = np.random.default_rng(seed)
    spacing = radius * math.sqrt(math.pi / points)
    # Uniform in the disc, kept half a spacing off the rim so that no cell next to
    # it is a sliver.
    r = (radius - 0.5 * spacing) * np.sqrt(rng.random(points))
    angle = 2.0 * math.pi * rng.random(points)
    inside = np.column_stack([r * np.cos(angle), r * np.sin(angle)])
    ring = max(8, round(2.0 * math.pi * radius / spacing))
    phi = 2.0 * math.pi * np.arange(ring) / ring
    rim = np.column_stack([radius * np.cos(phi), radius * np.sin(phi)])
    xy = np.concatenate([[[0.0, 0.0]], inside, rim])
    held = np.zeros(len(xy), dtype=bool)
    held[-ring:] = True
    return xy, held


def mesh(points: int, radius: float, seed: int) -> Mesh:
    spatial = importlib.import_module("scipy.spatial")
    xy, rim = disc_points(points, radius, seed)
    voronoi = spatial.Voronoi(xy)
    pairs = voronoi.ridge_points
    ends = np.asarray(voronoi.ridge_vertices)  # -1: the face runs off to infinity
    finite = (ends >= 0).all(axis=1)
    # Faces that run off to infinity are between two rim cells, both held: their
    # links carry nothing that counts, so they get no conductance.
    face = np.zeros(len(pairs))
    v = voronoi.vertices
    face[finite] = np.hypot(*(v[ends[finite, 0]] - v[ends[finite, 1]]).T)
    distance = np.hypot(*(xy[pairs[:, 0]] - xy[pairs[:, 1]]).T)
    return Mesh(xy, rim, pairs[:, 0], pairs[:, 1], face, distance)


@dataclass(frozen=True)
class Result:
    mesh: Mesh
    heads: np.ndarray
    thiem: np.ndarray
    compared: np.ndarray    # cells compared with Thiem
    budget: Any
    iterations: int         # of CG
    spacing: float          # mean distance between the points [m]

    def errors(self) -> np.ndarray:
        """Error of the computed drawdown relative to Thiem's, per compared cell."""
        h_R = self.heads[self.mesh.rim][0]
        computed = h_R - self.heads[self.compared]
        exact = h_R - self.thiem[self.compared]
        return (computed - exact) / exact


def solve(points: int = 3000, radius: float = 500.0, transmissivity: float = 1.0e-3,
          rate: float = 5.0e-3, head: float = 0.0, seed: int = 0, rtol: float = 1e-10) -> Result:
    m = mesh(points, radius, seed)
    K = transmissivity * m.face / m.distance
    net = qvt.from_links(len(m.points), m.i, m.j, K)
    net.fixed = m.rim
    net.x = head
    flow = np.zeros(net.n_cells)
    flow[0] = -rate
    # No storage: one step of any length is the steady state.
    net.assemble(1.0, flow)
    result = net.solve_cg(rtol=rtol)
    if not result.converged:
        raise RuntimeError(f"no convergence after {result.iterations} CG iterations "
                           f"({result.reason}, residual {result.residual:.3g})")
    r = np.hypot(*m.points.T)
    thiem = np.full(net.n_cells, head)
    thiem[1:] = head - rate / (2.0 * math.pi * transmissivity) * np.log(radius / r[1:])
    spacing = radius * math.sqrt(math.pi / points)
    compared = np.flatnonzero((r > 2.0 * spacing) & ~m.rim)
    return Result(m, np.array(net.x), thiem, compared, net.budget(), result.iterations, spacing)


def report(result: Result, radius: float) -> None:
    e = result.errors()
    r = np.hypot(*result.mesh.points[result.compared].T)
    print(f"{len(result.mesh.points)} cells ({result.mesh.rim.sum()} on the rim), "
          f"{len(result.mesh.i)} links; solved by CG with multigrid in {result.iterations} iterations")
    print(f"drawdown against Thiem over {len(e)} cells beyond two spacings from the well:")
    print(f"  rms relative error {np.sqrt(np.mean(e ** 2)):.2%}, largest {np.abs(e).max():.2%}")
    for low, high in [(0.0, 0.1), (0.1, 0.3), (0.3, 0.6), (0.6, 0.9)]:
        band = (r >= low * radius) & (r < high * radius)
        if band.any():
            print(f"  r/R {low:.1f}-{high:.1f}: mean {e[band].mean():+.2%}, "
                  f"largest |error| {np.abs(e[band]).max():.2%} ({band.sum()} cells)")
    print()
    print("Water budget [m^3/s]:")
    print(result.budget)


def cell_polygons(points: np.ndarray, radius: float) -> list[np.ndarray]:
    """The Voronoi polygon of every point, those of the rim closed outside the disc.

    The rim's polygons run off to infinity; a ring of far points closes them there
    without moving any edge inside the disc, where every spot is far nearer to some
    point of the mesh than to the ring. Drawn clipped to the disc, they are the cells
    as the model has them."""
    spatial = importlib.import_module("scipy.spatial")
    phi = 2.0 * math.pi * np.arange(16) / 16
    far = 4.0 * radius * np.column_stack([np.cos(phi), np.sin(phi)])
    voronoi = spatial.Voronoi(np.concatenate([points, far]))
    return [voronoi.vertices[voronoi.regions[voronoi.point_region[k]]] for k in range(len(points))]


def figure(result: Result, radius: float, rate: float, transmissivity: float) -> Any:
    """The heads on the cells beside the drawdown against distance, as a matplotlib
    figure; the cells the error statistic leaves out are hatched and drawn apart."""
    plt = importlib.import_module("matplotlib.pyplot")
    collections = importlib.import_module("matplotlib.collections")
    patches = importlib.import_module("matplotlib.patches")

    m = result.mesh
    r = np.hypot(*m.points.T)
    left_out = np.ones(len(m.points), dtype=bool)
    left_out[result.compared] = False
    polygons = cell_polygons(m.points, radius)
    fig, (left, zoom, right) = plt.subplots(1, 3, figsize=(15.0, 5.6),
                                            gridspec_kw={"width_ratios": [1.15, 0.8, 1.0]})
    cells = collections.PolyCollection(polygons, array=result.heads, cmap="viridis",
                                       edgecolors="white", linewidths=0.15)
    disc = patches.Circle((0.0, 0.0), radius, transform=left.transData)
    cells.set_clip_path(disc)
    left.add_collection(cells)
    hatched = collections.PolyCollection([polygons[k] for k in np.flatnonzero(left_out)],
                                         facecolors="none", edgecolors="red", linewidths=0.3,
                                         hatch="////", label="left out of the error statistic")
    hatched.set_clip_path(disc)
    left.add_collection(hatched)
    left.plot([0.0], [0.0], "o", color="red", markersize=3, label="well")
    left.set_xlim(-1.05 * radius, 1.05 * radius)
    left.set_ylim(-1.05 * radius, 1.05 * radius)
    left.set_aspect("equal")
    left.set_xlabel("x [m]")
    left.set_ylabel("y [m]")
    left.set_title(f"head of each of the {len(m.points)} Voronoi cells", fontsize=10)
    fig.colorbar(cells, ax=left, label="head [m]")

    # The cells left out around the well are a few pixels on the whole disc.
    spacing = result.spacing
    near = patches.Circle((0.0, 0.0), 4.0 * spacing, transform=zoom.transData)
    for collection in (collections.PolyCollection(polygons, array=result.heads, cmap="viridis",
                                                  norm=cells.norm, edgecolors="white", linewidths=0.3),
                       collections.PolyCollection([polygons[k] for k in np.flatnonzero(left_out & ~m.rim)],
                                                  facecolors="none", edgecolors="red", linewidths=0.5,
                                                  hatch="////")):
        collection.set_clip_path(near)
        zoom.add_collection(collection)
    zoom.plot([0.0], [0.0], "o", color="red", markersize=3)
    zoom.add_patch(patches.Circle((0.0, 0.0), 2.0 * spacing, fill=False, edgecolor="black",
                                  linewidth=0.8, linestyle=":"))
    zoom.set_xlim(-4.0 * spacing, 4.0 * spacing)
    zoom.set_ylim(-4.0 * spacing, 4.0 * spacing)
    zoom.set_aspect("equal")
    zoom.set_xlabel("x [m]")
    zoom.set_title(f"around the well (dotted: two mean spacings, {2.0 * spacing:.0f} m)", fontsize=10)

    h_R = result.heads[m.rim][0]
    drawdown = h_R - result.heads
    dense = np.geomspace(r[r > 0].min(), radius, 200)
    right.semilogx(dense, rate / (2.0 * math.pi * transmissivity) * np.log(radius / dense), "-",
                   color="C3", linewidth=0.8, zorder=1, label="Thiem")
    right.semilogx(r[result.compared], drawdown[result.compared], "o", markersize=2.5,
                   markerfacecolor="none", markeredgewidth=0.5, color="C0", zorder=2,
                   label=f"computed, per cell ({len(result.compared)} compared)")
    shown = left_out & (r > 0)
    right.semilogx(r[shown], drawdown[shown], "x", markersize=4, color="black", zorder=3,
                   label=f"left out ({shown.sum()}: within two spacings, and the rim)")
    right.axvline(2.0 * spacing, color="0.5", linewidth=0.8, linestyle=":")
    right.set_xlabel("distance from the well [m]")
    right.set_ylabel("drawdown [m]")
    e = result.errors()
    right.set_title(f"against Thiem: rms error {np.sqrt(np.mean(e ** 2)):.2%} beyond two spacings",
                    fontsize=10)
    right.grid(True, which="both", alpha=0.3)
    right.legend(fontsize=8)
    fig.suptitle(f"Steady flow to a well on the Voronoi cells of random points in a disc: "
                 f"T = {transmissivity:g} m²/s, Q = {rate:g} m³/s, rim R = {radius:g} m held "
                 f"at h_R = {h_R:g} m", fontsize=11)
    fig.legend(*left.get_legend_handles_labels(), loc="lower left", fontsize=8, ncol=2)
    fig.tight_layout(rect=(0.0, 0.04, 1.0, 1.0))
    return fig


def plot(result: Result, filename: str, radius: float, rate: float, transmissivity: float) -> bool:
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        print("--plot needs matplotlib (pip install matplotlib); no figure written", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    plt = importlib.import_module("matplotlib.pyplot")
    fig = figure(result, radius, rate, transmissivity)
    fig.savefig(filename, dpi=120)
    plt.close(fig)
    print(f"figure written to {filename}")
    return True


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description="Steady flow to a well on Delaunay triangles "
                                            "(Voronoi cells), compared with Thiem.",
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--points", type=int, default=3000, help="random points inside the disc")
    p.add_argument("--radius", type=float, default=500.0, help="radius R of the held rim [m]")
    p.add_argument("--transmissivity", "-T", type=float, default=1.0e-3, help="[m^2/s]")
    p.add_argument("--rate", "-Q", type=float, default=5.0e-3, help="pumping rate [m^3/s]")
    p.add_argument("--seed", type=int, default=0,
                   help="seed of the random points: the same seed gives the same mesh")
    p.add_argument("--plot", metavar="FILE.png", help="draw the heads on the mesh (needs matplotlib)")
    args = p.parse_args(argv)
    if args.points < 20:
        p.error("--points must be at least 20")
    if not (args.radius > 0 and args.transmissivity > 0 and args.rate != 0):
        p.error("need --radius > 0, --transmissivity > 0 and a --rate other than 0")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        importlib.import_module("scipy.spatial")
    except ImportError:
        print("this example needs scipy (pip install scipy)", file=sys.stderr)
        return 1
    result = solve(args.points, args.radius, args.transmissivity, args.rate, seed=args.seed)
    report(result, args.radius)
    if args.plot:
        plot(result, args.plot, args.radius, args.rate, args.transmissivity)
    return 0


if __name__ == "__main__":
    sys.exit(main())
