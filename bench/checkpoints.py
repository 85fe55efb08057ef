"""What a checkpoint costs: its bytes and the time of a write, as ratios to the run.

    python bench/checkpoints.py            # every sampler at the size of a real run
    python bench/checkpoints.py --quick    # smaller runs, a smoke test

For each run: the wall time without checkpoints, then the same run writing its checkpoint
every --every seconds (a fifth of the run by default, so that it writes several); every
write is timed and sized. The table gives the bytes of the last checkpoint and their ratio to
the saved result (``result.save``), the mean time of a write, the overhead of the writes at
the command line's default interval (five minutes: write time / 300 s) and at the interval
used here (write time / interval), and the measured slowdown of the run that wrote them
(noisy on a shared machine: the ratios of the write times are the figure to go by). Both runs
are seeded and must give the same bits, which is checked.
"""

import argparse
import os
import shutil
import tempfile
import time
import warnings

import numpy as np

import tarvel
from tarvel._checkpoint import files

DEFAULT_INTERVAL = 300.0

RUNS = {
    "perm cubic N=1000, 1e5 tours (the scaling default)": (
        lambda **k: tarvel.perm(1000, 100_000, "cubic", seed=1, keep=1000, workers=4, **k),
        lambda **k: tarvel.perm(1000, 10_000, "cubic", seed=1, keep=1000, workers=4, **k),
    ),
    "rosenbluth cubic N=200, 2e5 chains, keep 1000": (
        lambda **k: tarvel.rosenbluth(200, 200_000, "cubic", seed=2, keep=1000, workers=4, **k),
        lambda **k: tarvel.rosenbluth(200, 20_000, "cubic", seed=2, keep=1000, workers=4, **k),
    ),
    "flatperm cubic N=64, 4000 tours": (
        lambda **k: tarvel.flatperm(64, "cubic", tours=4000, seed=3, workers=4, **k),
        lambda **k: tarvel.flatperm(32, "cubic", tours=2000, seed=3, workers=4, **k),
    ),
    "pivot cubic N=1e6, 4 chains of 2e6 attempts": (
        lambda **k: tarvel.pivot(1_000_000, 2_000_000, "cubic", seed=4, chains=4, workers=4, **k),
        lambda **k: tarvel.pivot(100_000, 400_000, "cubic", seed=4, chains=2, workers=2, **k),
    ),
    "fold 48-mer, 2e5 tours": (
        lambda **k: tarvel.fold(
            "HPHHPPHHHHPHHHPPHHPPHPHHHPHPHHPPHHPPPHPPPPPPPPHH", "cubic", seconds=None,
            tours=200_000, seed=5, **k,
        ),
        lambda **k: tarvel.fold(
            "HPHHPPHHHHPHHHPPHHPPHPHHHPHPHHPPHHPPPHPPPPPPPPHH", "cubic", seconds=None,
            tours=20_000, seed=5, **k,
        ),
    ),
}  # fmt: skip


def same(a, b) -> bool:
    """The two runs' main results agree bit for bit."""
    if isinstance(a, tarvel.Sample):
        return np.array_equal(a.lengths.r2, b.lengths.r2, equal_nan=True) and np.array_equal(
            a.points, b.points
        )
    if isinstance(a, tarvel.FlatHistogram):
        return np.array_equal(a.log_c, b.log_c, equal_nan=True)
    if isinstance(a, tarvel.PivotResult):
        return all(np.array_equal(a.series[k], b.series[k]) for k in a.series)
    return a.energy == b.energy and np.array_equal(a.chains, b.chains)


def measure(run, every):
    """(seconds without, seconds with, [(seconds, bytes) of each write], result bytes, same)."""
    folder = tempfile.mkdtemp(prefix="tarvel-checkpoint-bench-")
    try:
        began = time.perf_counter()
        plain = run()
        alone = time.perf_counter() - began
        result = os.path.join(folder, "result.npz")
        plain.save(result)
        writes = []
        write = files.write

        def timed(path, meta, state):
            t = time.perf_counter()
            size = write(path, meta, state)
            writes.append((time.perf_counter() - t, size))
            return size

        files.write = timed
        try:
            every = every if every is not None else max(alone / 5.0, 0.05)
            began = time.perf_counter()
            kept = run(checkpoint=tarvel.Checkpoint(os.path.join(folder, "run"), every=every))
            written = time.perf_counter() - began
        finally:
            files.write = write
        return alone, written, every, writes, os.path.getsize(result), same(plain, kept)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="smaller runs")
    p.add_argument("--every", type=float, default=None, help="seconds between checkpoints")
    args = p.parse_args(argv)
    warnings.simplefilter("ignore", tarvel.ShortRunWarning)
    print(
        f"{'run':52s} {'run s':>7s} {'writes':>6s} {'MB':>7s} {'/result':>8s} "
        f"{'s/write':>8s} {'/300 s':>8s} {'/every':>8s} {'slower':>7s} same"
    )
    for name, (full, quick) in RUNS.items():
        alone, written, every, writes, result, agree = measure(quick if args.quick else full,
                                                               args.every)  # fmt: skip
        seconds = float(np.mean([w[0] for w in writes]))
        size = writes[-1][1]
        print(
            f"{name:52s} {alone:7.2f} {len(writes):6d} {size / 1e6:7.3g} {size / result:8.3g} "
            f"{seconds:8.3g} {seconds / DEFAULT_INTERVAL:8.2%} {seconds / every:8.2%} "
            f"{written / alone - 1:+7.1%} {agree}"
        )


if __name__ == "__main__":
    main()
