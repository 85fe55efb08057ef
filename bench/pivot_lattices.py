"""The default pivot scaling run on lattices with local moves against the cubic lattice's,
at equal error on nu.

    python bench/pivot_lattices.py                    # 6 seeds of 3 lattices: about 1.5 CPU-hours
    python bench/pivot_lattices.py --seeds 1 2 --lattices cubic cubic26
    taskset -c 0,1 python bench/pivot_lattices.py --jobs 2   # two runs at a time

Each run is ``tarvel.scaling(method="pivot", lattice=..., seed=...)`` at its defaults, timed
in processor time (one core). The cost of a lattice at equal error is its processor time
times (sigma / sigma_cubic)^2, with sigma measured three ways: the mean square of the runs'
own errors of nu (jackknife over chains), the spread of nu over the seeds, and the mean
square relative error of <R^2>_n over the lengths (the most stable of the three, since nu is
the slope of log <R^2>_n). The runs of the lattices alternate, so that a change in the
machine's load falls on all of them. With ``--jobs 2`` two runs go at a time, each in a
process of its own and timed in that process's processor time.
"""

import argparse
import concurrent.futures as cf
import os
import sys

import numpy as np

import tarvel


def run(lattice, seed):
    """One default run: its processor time, nu, the error of nu, mean square relative
    error of <R^2>_n."""
    before = os.times()
    result = tarvel.scaling(method="pivot", lattice=lattice, seed=seed)
    after = os.times()
    summary = result.summary()
    rel = np.asarray(result.table["r2_err"]) / np.asarray(result.table["r2"])
    cpu = (after.user - before.user) + (after.system - before.system)
    return cpu, summary["nu"], summary["nu_err"], float(np.mean(rel**2))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3, 4, 5, 6])
    parser.add_argument("--lattices", nargs="+", default=["cubic", "cubic18", "cubic26"])
    parser.add_argument("--jobs", type=int, default=1, help="runs at a time (default 1)")
    args = parser.parse_args(argv)
    rows = {lat: [] for lat in args.lattices}
    order = [(lat, seed) for seed in args.seeds for lat in args.lattices]
    with cf.ProcessPoolExecutor(max(1, args.jobs)) as pool:
        for (lat, seed), out in zip(order, pool.map(run, *zip(*order))):
            rows[lat].append(out)
            cpu, nu, err, _ = out
            print(f"  {lat} seed {seed}: nu = {nu:.5f} +- {err:.5f}, {cpu:.1f} CPU-s", flush=True)
    stats = {}
    for lat, runs in rows.items():
        a = np.array(runs)
        spread = a[:, 1].var(ddof=1) if len(a) > 1 else np.nan
        stats[lat] = (a[:, 0].mean(), np.mean(a[:, 2] ** 2), spread, a[:, 3].mean())
    ref = stats.get("cubic", next(iter(stats.values())))
    print(
        f"\n{'lattice':9s} {'CPU-s':>7s} {'rms err nu':>11s} {'seed spread':>12s} "
        f"{'rms rel R2':>11s}   cost at equal error (by each)"
    )
    for lat, (cpu, err2, spread, rel2) in stats.items():
        pairs = ((err2, ref[1]), (spread, ref[2]), (rel2, ref[3]))
        costs = [cpu / ref[0] * x / y for x, y in pairs]
        print(
            f"{lat:9s} {cpu:7.1f} {np.sqrt(err2):11.5f} {np.sqrt(spread):12.5f} "
            f"{np.sqrt(rel2):11.2e}   " + ", ".join(f"{c:.2f}" for c in costs)
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
