"""The commands as users run them: wall time on one worker, on two, and on a Dask cluster.

Every figure is a ratio of wall times measured side by side in this one run: each
command runs in a fresh interpreter (``python -m tarvel ...``, its start, imports,
analysis, plots and files included), the three sides alternate, and each side's
figure is its total over the repeats. Each pair is checked to have produced the same
bits: summary.json and the saved .npz, less what measures time.

    python bench/commands.py                       # about 25 minutes
    python bench/commands.py --only perm,fold      # some of the commands
    python bench/commands.py --quick               # a smoke run (figures not meaningful)
    taskset -c 0,1 python bench/commands.py        # two cores of a larger machine

The sides: ``--workers 1``, ``--workers 2``, and ``--scheduler`` of a Dask LocalCluster
of 2 worker processes with one thread each, started here (aims: 1.85x and 1.75x).

The commands, at their defaults where those take a few minutes or less:

- ``scaling perm``, ``scaling rosenbluth``, ``scaling pivot``: ``tarvel scaling`` with
  ``--method perm`` (the default), ``rosenbluth`` and ``pivot``, at their defaults.
- ``collapse``: ``tarvel collapse`` at its defaults (the cubic lattice, 256 monomers) with
  ``--tours 1600`` in place of its three-minute budget, which takes three minutes on any
  number of workers (its speed shows as tours, not time) and is not repeatable.
- ``fold``: ``tarvel fold`` of the 48-mer 3D1 of the HP benchmarks on the cubic lattice,
  bounded by ``--tours 40000`` in place of the 60-second budget, for the same reasons.
- ``theta``: ``tarvel theta`` on the square lattice scaled down from 4096 monomers and
  2800000 tours (about 25 CPU-minutes) to 1024 monomers and 100000 tours: the same route
  (a first flatPERM estimate, placement runs, two main runs), with chains a quarter as
  long and a twenty-eighth of the tours.

Last, what the block runner costs per block, with an empty block (threads, a process pool,
the Dask cluster), and what one block of each command costs to send: its task and its
result pickled, in bytes and in time. docs/tutorials/parallel.rst plans runs on 100 to
1000 Dask workers from these figures.
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import json
import multiprocessing
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import replace

import numpy as np

SEED = 2027
#: Seconds and figures kept out of the comparison of bits: they measure time.
TIMED = ("elapsed", "seconds")

#: name: (arguments of ``tarvel``, arguments of --quick)
COMMANDS = {
    "scaling perm": (["scaling"], ["scaling", "--tours", "4000"]),
    "scaling rosenbluth": (
        ["scaling", "--method", "rosenbluth"],
        ["scaling", "--method", "rosenbluth", "--chains", "2000"],
    ),
    "scaling pivot": (
        ["scaling", "--method", "pivot"],
        ["scaling", "--method", "pivot", "--monomers", "1025", "--attempts", "20000"],
    ),
    "collapse": (
        ["collapse", "--tours", "1600"],
        ["collapse", "--monomers", "32", "--tours", "160", "--no-plots"],
    ),
    "fold": (
        [
            "fold",
            "PHPHHPHHHHHHPPHPHPPHPHHPHPHPPPHPPHHPPHHPPHPHPPHP",
            "--lattice",
            "cubic",
            "--tours",
            "40000",
        ],
        ["fold", "HPHPPHHPHPPHPHHPPHPH", "--tours", "2000"],
    ),  # fmt: skip
    "theta": (
        ["theta", "--monomers", "1024", "--tours", "100000"],
        ["theta", "--monomers", "256", "--tours", "20000", "--first", "0.66"],
    ),
}


def run_command(argv, where, folder):
    """Wall seconds of ``tarvel argv`` in a fresh interpreter, its files in ``folder``,
    and the seconds of its sampling alone (from its summary.json)."""
    shutil.rmtree(folder, ignore_errors=True)
    cmd = [sys.executable, "-m", "tarvel", *argv, "--seed", str(SEED), "--no-progress"]
    cmd += ["--out", folder, *where]
    began = time.perf_counter()
    done = subprocess.run(cmd, capture_output=True, text=True)
    took = time.perf_counter() - began
    if done.returncode not in (0, 1):  # 1: a collapse or theta run without a crossing
        raise RuntimeError(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    with open(os.path.join(folder, "summary.json")) as f:
        summary = json.load(f)
    return took, float(summary.get("elapsed_seconds", summary.get("seconds", 0.0)))


def _untimed(value):
    """``value`` (from JSON) without the entries that measure time."""
    if isinstance(value, dict):
        return {k: _untimed(v) for k, v in value.items() if not any(t in k for t in TIMED)}
    if isinstance(value, list):
        return [_untimed(v) for v in value]
    return value


def same_bits(a, b):
    """Whether two output folders hold the same summary.json and .npz, less their times."""
    for name in sorted(os.listdir(a)):
        left, right = os.path.join(a, name), os.path.join(b, name)
        if name == "checkpoint.npz":
            continue  # the run's state as it ended, with its times: not a result
        if name == "summary.json":
            with open(left) as f, open(right) as g:
                if _untimed(json.load(f)) != _untimed(json.load(g)):
                    return False
        elif name.endswith(".npz"):
            with np.load(left) as x, np.load(right) as y:
                if sorted(x.files) != sorted(y.files):
                    return False
                for key in x.files:
                    if key == "meta":
                        if _untimed(json.loads(str(x[key]))) != _untimed(json.loads(str(y[key]))):
                            return False
                    elif not np.array_equal(x[key], y[key], equal_nan=x[key].dtype.kind == "f"):
                        return False
    return True


def empty_block(task, stop):
    return task


def per_block_cost(blocks, **where):
    """Seconds the runner spends per block with nothing in the block (all sent at once)."""
    from tarvel._runner import run_blocks

    run_blocks(empty_block, list(range(10)), **where)  # warm-up
    began = time.perf_counter()
    run_blocks(empty_block, list(range(blocks)), **where)
    return (time.perf_counter() - began) / blocks


def block_payloads():
    """(name, task bytes, result bytes, seconds to pickle and unpickle both) of one
    block of each command at its defaults, made as the samplers make them."""
    import tarvel
    from tarvel import _seeds
    from tarvel._samplers import flatperm as flat
    from tarvel._samplers import fold as fold_sampler
    from tarvel._samplers import growth, pivot
    from tarvel._studies import scaling as study

    rows = []

    def measure(name, task, run):
        began = time.perf_counter()
        result = run(task, None)
        seconds = time.perf_counter() - began
        t0 = time.perf_counter()
        a, b = pickle.dumps(task), pickle.dumps(result)
        pickle.loads(a), pickle.loads(b)
        rows.append((name, len(a), len(b), time.perf_counter() - t0, seconds))

    lat = tarvel.as_lattice("cubic")
    steps = np.ascontiguousarray(lat.steps, dtype=np.int32)
    root = _seeds.seed_sequence(SEED)
    model = growth._Model(
        beta=1.0, stiffness=0.0, contact=0.0, box=None, energy=None, energy_style=1,
        inside=None, inside_style=1,
    )  # fmt: skip
    sizes = growth._block_sizes(study.TOURS, growth._least_tours(study.MONOMERS))
    task = growth._Task(
        monomers=study.MONOMERS, tours=sizes[0], steps=steps, words=_seeds.block_words(root, 0),
        model=model, keep=-(-study.KEEP // len(sizes)), automatic=True,
    )  # fmt: skip
    tours = sizes[0]
    measure(f"perm block 0 ({tours} tours of {study.MONOMERS})", task, growth._grow)
    first = growth._grow(task)
    priors = growth._Priors().of([first])
    later = replace(task, prior_log_w=priors[0], prior_chains=priors[1], prior_tours=priors[2])
    measure("perm block with prior sums", later, growth._grow)
    run = pivot.prepare(study.PIVOT_MONOMERS, pivot.default_attempts(lat), lat, seed=SEED)
    measure(f"pivot chain ({study.PIVOT_MONOMERS} sites)", run.tasks[0], pivot.run_chain)
    ftask = flat._Task(256, steps, ("contacts",), None, 100, _seeds.block_words(root, 0))
    measure("flatPERM block (100 tours of 256)", ftask, flat._flatperm_block)
    model3 = tarvel._sequence.model("PHPHHPHHHHHHPPHPHPPHPHHPHPHPPPHPPHHPPHHPPHPHPPHP", tarvel.HP)
    fold_task = fold_sampler._Task(
        model3.types, model3.matrix, steps, _seeds.block_words(root, 0), 4096, 3.0, 100, None,
        0.0, 1.0, (None, None, 0.0),
    )  # fmt: skip
    measure("fold block (4096 tours of 48)", fold_task, fold_sampler._fold_block)
    return rows


def dask_cluster(workers):
    from distributed import LocalCluster

    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run with small sizes")
    parser.add_argument("--no-dask", action="store_true", help="leave the Dask side out")
    parser.add_argument("--repeats", type=int, default=1, help="runs of each side (default 1)")
    parser.add_argument(
        "--only", default=None, help="comma-separated commands: " + ", ".join(COMMANDS)
    )
    args = parser.parse_args(argv)
    names = list(COMMANDS) if args.only is None else [n.strip() for n in args.only.split(",")]
    names = [n for n in COMMANDS if n in names or n.split()[-1] in names]
    load = os.getloadavg()[0]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{cores} cores for this run; load average {load:.1f} at the start", flush=True)

    work = tempfile.mkdtemp(prefix="tarvel-bench-")
    cluster = None if args.no_dask else dask_cluster(2)
    sides = [("1 worker", ["--workers", "1"]), ("2 workers", ["--workers", "2"])]
    if cluster is not None:
        sides.append(("Dask, 2 processes", ["--scheduler", cluster.scheduler_address]))
    rows = []
    try:
        for name in names:
            argv = COMMANDS[name][1 if args.quick else 0]
            totals = [0.0] * len(sides)
            sampled = [0.0] * len(sides)
            for _ in range(max(1, args.repeats)):
                for k, (_, where) in enumerate(sides):
                    took, inside = run_command(argv, where, os.path.join(work, str(k)))
                    totals[k] += took
                    sampled[k] += inside
            same = [same_bits(os.path.join(work, "0"), os.path.join(work, str(k)))
                    for k in range(1, len(sides))]  # fmt: skip
            rows.append((name, totals, same, sampled))
            ratios = "  ".join(f"{totals[0] / t:.2f}x" for t in totals[1:])
            print(f"  {name}: {totals[0]:.1f} s on one worker; {ratios}", flush=True)

        print(f"\n{'command (wall time, one worker)':36s}", end="")
        print("".join(f"{s:>20s}" for s, _ in sides[1:]))
        for name, totals, same, _ in rows:
            cells = [f"{totals[0] / t:.2f}x {'same bits' if ok else 'DIFFERENT'}"
                     for t, ok in zip(totals[1:], same)]  # fmt: skip
            print(f"{name + f' ({totals[0]:.1f} s)':36s}" + "".join(f"{c:>20s}" for c in cells))
        print(f"{'aim':36s}" + "".join(f"{a:>20s}" for a in ("1.85x", "1.75x")[: len(sides) - 1]))

        # What does not split over workers: the interpreter's start, imports, analysis,
        # plots, files and (on a cluster) the connection, beside the sampling's own ratio.
        print(f"\n{'sampling alone (the rest, seconds)':36s}", end="")
        print("".join(f"{s:>20s}" for s, _ in sides[1:]))
        for name, totals, _, sampled in rows:
            if not sampled[0]:
                continue
            cells = [f"{sampled[0] / t:.2f}x ({total - t:.1f} s)"
                     for t, total in zip(sampled[1:], totals[1:])]  # fmt: skip
            rest = f" ({totals[0] - sampled[0]:.1f} s)"
            print(f"{name + rest:36s}" + "".join(f"{c:>20s}" for c in cells))

        print("\nthe block runner's cost per empty block (200 blocks sent at once)")
        costs = [("threads (2)", per_block_cost(200, workers=2))]
        spawn = multiprocessing.get_context("spawn")
        with cf.ProcessPoolExecutor(2, mp_context=spawn) as pool:
            costs.append(("process pool (2)", per_block_cost(200, executor=pool)))
        if cluster is not None:
            from distributed import Client

            import tarvel.dask

            with Client(cluster) as client:
                cost = per_block_cost(200, executor=tarvel.dask.executor(client))
                costs.append(("Dask LocalCluster (2)", cost))
        for where, cost in costs:
            print(f"  {where:34s} {cost * 1e3:8.2f} ms")

        print("\none block of each command: pickled task and result, and the block's own time")
        print(f"  {'block':40s} {'task':>9s} {'result':>10s} {'pickling':>9s} {'runs':>8s}")
        for name, task, result, pickling, seconds in block_payloads():
            print(f"  {name:40s} {task:>8d}B {result:>9d}B {pickling * 1e3:7.2f}ms "
                  f"{seconds:7.2f}s")  # fmt: skip
        load = os.getloadavg()[0]
        print(f"\nload average {load:.1f} at the end")
    finally:
        if cluster is not None:
            cluster.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0 if all(all(same) for _, _, same, _ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
