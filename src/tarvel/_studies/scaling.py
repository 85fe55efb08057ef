"""The scaling study: chains of every length by one method, then nu, mu and gamma.

:func:`scaling` checks its arguments into a :class:`ScalingPlan` (defaults filled
in, nothing run), runs it and returns a :class:`tarvel.ScalingResult`. The command
line makes the plan first, prints its header, then runs it.

With a checkpoint the study keeps one file: the growth run's blocks as the
sampler keeps them, or, for the pivot route, every finished chain of every
length (its series and walk) and the state of the running ones. A resumed
study gives the result of the study never stopped, bit for bit. A growth
study can be extended (more tours or chains); a pivot study cannot (extend a
single run of :func:`tarvel.pivot` instead).
"""

from __future__ import annotations

import contextlib
import time
from collections.abc import Iterator
from dataclasses import dataclass, field, replace
from typing import Any, Callable, Optional, Union

import numpy as np
from numpy.typing import NDArray

from tarvel import _checkpoint, _seeds, _validate
from tarvel._lattices import Lattice, as_lattice
from tarvel._results.sample import Sample
from tarvel._results.scaling import (
    COUNTS,
    METHODS,
    PivotLengths,
    ScalingResult,
    amount_text,
    check_fit_range,
    header,
)
from tarvel._runner import BlockRunner
from tarvel._samplers import pivot as _pivot
from tarvel._samplers.growth import perm, rosenbluth
from tarvel.stats import fit as _fit

#: Defaults of the growth methods: about a minute on one core.
MONOMERS = 1000
TOURS = 100000
CHAINS = 20000
#: Defaults of the pivot route: lengths up to 8193 sites, 16 chains per length,
#: each of :func:`tarvel._samplers.pivot.default_attempts` attempts.
PIVOT_MONOMERS = 8193
PIVOT_CHAINS = 16
#: The pivot lengths start near this many bonds (about 100 sites), where the
#: correction-to-scaling term still describes <R^2>, and lower only for short runs.
PIVOT_FROM = 90
#: Final chains a growth run keeps.
KEEP = 1000
#: The shortest length of the default fit range of the growth methods, as a
#: fraction of the longest (short chains carry the largest corrections), and its floor.
FIT_FROM = 0.02
FIT_FLOOR = 10
#: The most the energies may add to the log weight of one chain (in units of kT).
#: A log weight keeps about 16 digits: this keeps its rounding near 1e-7, far below
#: the statistical errors of log Z_n, whose entropy part (of order n) the fits need.
MAX_LOG_WEIGHT_ENERGY = 1e9


def pivot_lengths(n: int) -> NDArray[np.int64]:
    """The lengths the pivot route samples: every length for short chains, else bond
    counts on a grid of ratio sqrt(2) from about 100 sites (lower when n is below
    about 1500, to keep several lengths) up to n, and n itself."""
    if n <= 16:
        return np.arange(3, n + 1)
    bonds = np.unique(np.round(2.0 ** (np.arange(2, 2 * np.log2(n) + 1) / 2)).astype(np.int64))
    lowest = min(PIVOT_FROM, (n - 1) / 16)
    lengths = bonds[(bonds >= lowest) & (bonds + 1 < n)] + 1
    return np.append(lengths, n)


@dataclass(frozen=True)
class ScalingPlan:
    """A scaling study with every setting checked and every default filled in.

    Attributes mirror the arguments of :func:`scaling`; ``count`` is the tours
    (PERM), chains (Rosenbluth) or attempts per chain (pivot), ``chains`` the pivot
    chains per length, ``lengths`` the pivot grid (empty for growth), and ``seed``
    the root seed, drawn when none was given (``drawn`` then says so).
    """

    method: str
    lattice: Lattice
    monomers: int
    count: int
    chains: int
    model: dict[str, Any]
    keep: int
    blocks: Optional[int]
    delta: float
    fit_min: int
    fit_max: int
    seed: Any
    drawn: bool = False
    lengths: tuple[int, ...] = field(default=())

    @property
    def counts(self) -> dict[str, int]:
        if self.method == "pivot":
            return {"chains": self.chains, "attempts": self.count}
        return {COUNTS[self.method]: self.count}

    @property
    def amount(self) -> str:
        return amount_text(self.method, self.counts)

    def header(self) -> str:
        """The run in one line: method, lattice, length, size, model and seed."""
        return header(
            self.method, self.lattice.name, self.monomers, self.amount, self.model, self.seed
        )

    def settings(self) -> dict[str, Any]:
        """What a checkpoint of the study is checked against (its counts apart)."""
        return {
            "method": self.method,
            "lattice": self.lattice.name,
            "monomers": self.monomers,
            "model": self.model,
            "keep": self.keep,
            "blocks": self.blocks,
            "lengths": list(self.lengths),
            "seed": self.seed,
        }

    def run(
        self,
        *,
        workers: Union[int, str] = 1,
        executor: Any = None,
        progress: Any = None,
        checkpoint: Any = None,
        resume: Any = None,
    ) -> ScalingResult:
        """Sample and analyse; see :func:`scaling`."""
        started = time.perf_counter()
        journal = _checkpoint.open_run(
            checkpoint, resume, what="scaling", settings=self.settings(), counts=self.counts
        )
        if journal is not None and journal.extend and self.method == "pivot":
            raise _checkpoint.CheckpointError(
                "a pivot scaling study cannot be extended: its chains record at a spacing "
                "set by their attempts, which more attempts would change (extend a single "
                "run of tarvel.pivot instead, or run the study again with more attempts)"
            )
        finished = False
        try:
            with _parts(progress, f"{self.method} {self.lattice.name} N={self.monomers}") as part:
                if journal is not None:
                    part = _watched(journal, part)
                if self.method == "pivot":
                    pivot, complete = self._pivot(part, workers, executor, journal)
                    sample = None
                else:
                    sample = self._growth(part, workers, executor, journal)
                    pivot, complete = None, sample.complete
            finished = complete
        finally:
            if journal is not None:
                # A finished run's last checkpoint is written while the fits are made.
                journal.close(finished=finished, wait=False)
        try:
            return ScalingResult(
                method=self.method,
                lattice=self.lattice,
                monomers=self.monomers,
                model=self.model,
                seed=self.seed,
                counts=self.counts,
                complete=complete,
                elapsed=time.perf_counter() - started if journal is None else journal.elapsed,
                delta=self.delta,
                fit_min=self.fit_min,
                fit_max=self.fit_max,
                sample=sample,
                pivot=pivot,
                sampled=len(self.lengths) if self.method == "pivot" else None,
            )
        finally:
            if journal is not None:
                journal.wait()

    def _growth(
        self,
        part: Callable[[float, float], Any],
        workers: Union[int, str],
        executor: Any,
        journal: Optional[_checkpoint.Journal] = None,
    ) -> Sample:
        sampler = perm if self.method == "perm" else rosenbluth
        return sampler(
            self.monomers,
            self.count,
            self.lattice,
            **self.model,
            seed=self.seed,
            keep=self.keep,
            blocks=self.blocks,
            workers=workers,
            executor=executor,
            progress=part(0.0, 1.0),
            checkpoint=_checkpoint.slot(journal, "run"),
        )

    def _pivot(
        self,
        part: Callable[[float, float], Any],
        workers: Union[int, str],
        executor: Any,
        journal: Optional[_checkpoint.Journal] = None,
    ) -> tuple[PivotLengths, bool]:
        lengths = np.asarray(self.lengths, dtype=np.int64)
        root = _seeds.seed_sequence(self.seed)
        runs = [
            _pivot.prepare(
                int(n),
                self.count,
                self.lattice,
                seed=_seeds.block_sequence(root, i),
                chains=self.chains,
                workers=workers,
                executor=executor,
            )
            for i, n in enumerate(lengths)
        ]
        # Every chain of every length in one runner, in length order: no worker waits
        # for a length's last chain before the next length starts, and a cluster gets
        # all of them at once. A chain's cost is about attempts * log n plus a
        # warm-up of a few tens of attempts per site: the progress goes by it.
        tasks = [task for run in runs for task in run.tasks]
        # A checkpoint keeps every finished chain and the state of the running ones;
        # once every chain is done, only what the study keeps of them (see below).
        stage = None if journal is None else journal.stage("chains", "pivot", {}, {})
        if stage is not None and stage.done and stage.value is not None:
            return _kept_lengths(stage.value), True
        if stage is not None:
            _pivot.keeps_chains(stage)
            tasks = [replace(task, seconds=stage.slice_seconds) for task in tasks]
        cost = np.repeat(self.count * np.log(lengths + 1.0) + 30.0 * lengths, self.chains)
        cost = np.cumsum(cost / cost.sum())
        report = part(0.0, 1.0)
        records: list[Any] = []

        def take(i: int, record: Any) -> bool:
            records.append(record)
            if report is not None:
                report(min(1.0, float(cost[i])))
            return True

        with BlockRunner(workers=workers, executor=executor) as runner:
            done = runner.run_chained(
                _pivot.run_chain,
                len(tasks),
                lambda i, _: tasks[i],
                lambda i: 0,
                take=take,
                stage=stage,
            )
        records.extend(done.results)
        keys = ("n", "r2", "r2_err", "rg2", "rg2_err", "tau_r2", "acceptance")
        rows: dict[str, list[float]] = {k: [] for k in keys}
        means: dict[str, list[NDArray[np.float64]]] = {"r2": [], "rg2": []}
        walks, short = {}, []
        complete = done.complete and len(records) == len(tasks)
        for i, (n, run) in enumerate(zip((int(k) for k in lengths), runs)):
            chains = records[i * self.chains : (i + 1) * self.chains]
            if len(chains) < self.chains:
                break  # a length with fewer chains than the others would bias the jackknife
            result = run.result(chains, True)
            if result.short_run() is not None:
                short.append(n)
            r2, r2_err = result.mean("r2")
            rg2, rg2_err = result.mean("rg2")
            row = (n, r2, r2_err, rg2, rg2_err, result.tau("r2"), result.acceptance)
            for key, value in zip(keys, row):
                rows[key].append(value)
            for key in means:
                means[key].append(result.series[key].mean(axis=1))
            walks[n] = np.asarray(result.walks)
        table = {
            k: np.asarray(v, dtype=np.int64 if k == "n" else np.float64) for k, v in rows.items()
        }
        chain_means = {
            k: np.array(v, dtype=np.float64).reshape(len(table["n"]), self.chains)
            for k, v in means.items()
        }
        lengths_kept = PivotLengths(table, chain_means, walks, short)
        if stage is not None and complete:
            # The chains' series (tens of bytes per attempt recorded: hundreds of MB at
            # the defaults) are not needed any more: a pivot study cannot be extended,
            # and a finished one resumed gives back this. The last checkpoint then takes
            # a fraction of a second to write instead of seconds, and a megabyte.
            stage.finish(_saved_lengths(lengths_kept), keep_blocks=False)
        return lengths_kept, complete


def _saved_lengths(kept: PivotLengths) -> dict[str, Any]:
    """What a checkpoint holds of a pivot study whose chains are all done."""
    return {
        "table": dict(kept.table),
        "chain_means": dict(kept.chain_means),
        "walks": {str(n): w for n, w in kept.walks.items()},
        "short": [int(n) for n in kept.short],
    }


def _kept_lengths(saved: dict[str, Any]) -> PivotLengths:
    return PivotLengths(
        dict(saved["table"]),
        dict(saved["chain_means"]),
        {int(n): w for n, w in saved["walks"].items()},
        [int(n) for n in saved["short"]],
    )


def _watched(
    journal: _checkpoint.Journal, part: Callable[[float, float], Any]
) -> Callable[[float, float], Callable[[float], Any]]:
    """``part`` whose reports the journal sees, so that it knows the study's progress."""
    return lambda start, share: journal.watch(part(start, share), start, share)


@contextlib.contextmanager
def _parts(progress: Any, label: str) -> Iterator[Callable[[float, float], Any]]:
    """``part(start, share)``: the progress callback of one sampler call covering the
    fraction ``share`` of the study from ``start``, for whatever ``progress`` is."""
    if progress is None or progress is False:
        yield lambda start, share: None
        return
    if hasattr(progress, "part"):  # the command line's bar
        yield progress.part
        return
    if progress is True:
        from tarvel._progress import ProgressBar

        with ProgressBar(label) as bar:
            yield bar.part
        return
    if callable(progress):
        yield lambda start, share: lambda f: progress(start + share * f)
        return
    raise TypeError(
        "progress must be True, a callable taking the completed fraction or None, "
        f"not {type(progress).__name__}"
    )


def _check_energies(lattice: Lattice, monomers: int, beta: float, **energies: float) -> None:
    """ValueError for energies so large that, times beta over the most contacts or
    bends a chain of ``monomers`` sites holds, they swamp its log weight."""
    z = len(lattice.steps)
    most = {
        # each site has z neighbours, two of them bonded (one at the ends); pairs once
        "contact": (monomers * (z - 2) + 2) // 2,
        # a bend costs at most twice the stiffness (1 - cos theta <= 2)
        "stiffness": 2 * max(monomers - 2, 0),
    }
    for name, energy in energies.items():
        reach = abs(beta * energy) * most[name]
        if reach > MAX_LOG_WEIGHT_ENERGY:
            limit = MAX_LOG_WEIGHT_ENERGY / most[name]
            raise ValueError(
                f"beta * {name} = {beta * energy:.3g} is too large for a scaling study of "
                f"{monomers} monomers: it adds up to {reach:.3g} to a chain's log weight, "
                f"whose rounding would swamp the entropy that log Z_n and the fits need; "
                f"keep |beta * {name}| at most {limit:.3g}"
            )


def scaling_plan(
    monomers: Optional[int] = None,
    lattice: Any = "cubic",
    *,
    method: str = "perm",
    tours: Optional[int] = None,
    chains: Optional[int] = None,
    attempts: Optional[int] = None,
    blocks: Optional[int] = None,
    beta: float = 1.0,
    contact: float = 0.0,
    stiffness: float = 0.0,
    box: Optional[int] = None,
    keep: int = KEEP,
    delta: Optional[float] = None,
    fit_min: Optional[int] = None,
    fit_max: Optional[int] = None,
    seed: Optional[int] = None,
) -> ScalingPlan:
    """Check the arguments of :func:`scaling` and fill in its defaults, running nothing.

    Raises
    ------
    ValueError, TypeError
        For arguments :func:`scaling` refuses.
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    own = COUNTS[method]
    given = {"tours": tours, "chains": chains, "attempts": attempts}
    for name, value in given.items():
        if value is not None and name != own and not (method == "pivot" and name == "chains"):
            raise ValueError(f"{name} does not apply to method {method!r} (give {own})")
    lat = as_lattice(lattice)
    pivot = method == "pivot"
    monomers = _validate.count(
        (PIVOT_MONOMERS if pivot else MONOMERS) if monomers is None else monomers,
        "monomers",
        3 if pivot else 1,
    )
    beta = _validate.real(beta, "beta")
    contact = _validate.real(contact, "contact")
    stiffness = _validate.real(stiffness, "stiffness")
    box = None if box is None else _validate.count(box, "box", 1)
    if not beta > 0:
        raise ValueError(f"beta must be positive, not {beta}")
    _check_energies(lat, monomers, beta, contact=contact, stiffness=stiffness)
    model = dict(beta=beta, contact=contact, stiffness=stiffness, box=box)
    if pivot and (contact or stiffness or box is not None or beta != 1.0):
        raise ValueError(
            "the pivot algorithm samples athermal free chains only: stiffness, contact, "
            "beta and box do not apply"
        )
    if pivot:
        count = _validate.count(
            _pivot.default_attempts(lat) if attempts is None else attempts, "attempts", 1
        )
        chains = _validate.count(PIVOT_CHAINS if chains is None else chains, "chains", 1)
        grid = tuple(int(n) for n in pivot_lengths(monomers))
    else:
        default = TOURS if method == "perm" else CHAINS
        count = _validate.count(default if given[own] is None else given[own], own, 1)
        chains = 0
        grid = ()
    keep = _validate.count(keep, "keep", 0)
    blocks = None if blocks is None else _validate.count(blocks, "blocks", 1)
    fit_max = monomers if fit_max is None else _validate.count(fit_max, "fit_max", 1)
    if fit_min is not None:
        fit_min = _validate.count(fit_min, "fit_min", 1)
    elif pivot:
        # From the shortest length sampled, but a range of two lengths at least: chains
        # of 3 monomers, a single length, give their table and no fit, as other short runs do.
        fit_min = min(grid[0], max(2, fit_max - 1))
    else:
        fit_min = max(FIT_FLOOR, int(round(FIT_FROM * monomers)))
        # Short runs: keep enough lengths to fit.
        fit_min = max(2, min(fit_min, fit_max // 4))
    check_fit_range(fit_min, fit_max, monomers)
    if delta is None:
        delta = _fit.default_delta(lat.dim)
    delta = _validate.real(delta, "delta")
    if not delta > 0:
        raise ValueError(f"delta must be positive, not {delta}")
    seed, drawn = _seeds.study_seed(seed)
    return ScalingPlan(
        method=method,
        lattice=lat,
        monomers=monomers,
        count=count,
        chains=chains,
        model=model,
        keep=keep,
        blocks=blocks,
        delta=delta,
        fit_min=fit_min,
        fit_max=fit_max,
        seed=seed,
        drawn=drawn,
        lengths=grid,
    )


def scaling(
    monomers: Optional[int] = None,
    lattice: Any = "cubic",
    *,
    method: str = "perm",
    tours: Optional[int] = None,
    chains: Optional[int] = None,
    attempts: Optional[int] = None,
    blocks: Optional[int] = None,
    beta: float = 1.0,
    contact: float = 0.0,
    stiffness: float = 0.0,
    box: Optional[int] = None,
    keep: int = KEEP,
    delta: Optional[float] = None,
    fit_min: Optional[int] = None,
    fit_max: Optional[int] = None,
    seed: Optional[int] = None,
    workers: Union[int, str] = 1,
    executor: Any = None,
    progress: Any = None,
    checkpoint: Any = None,
    resume: Any = None,
) -> ScalingResult:
    """A scaling study: <R^2>_n, <Rg^2>_n and Z_n against n; nu, mu and gamma.

    PERM (the default) grows tours of chains up to ``monomers`` sites and gives
    every length 1..monomers in one run; Rosenbluth sampling does the same with
    independent chains; the pivot algorithm samples lengths spaced by a factor
    sqrt(2) from about 100 sites up to ``monomers``, ``chains`` independent chains
    per length (no partition function, so no mu). The exponent nu is fitted from
    <R^2>_n (and, as a check, <Rg^2>_n) with a correction-to-scaling term
    N^-delta (N = n - 1 bonds); mu and gamma from log Z_n (with a 1/N term in
    2D). Every estimate's statistical error is the jackknife over the run's
    independent blocks (of tours or chains; for pivot, the chains of every
    length), its systematic error the change when the fit starts at twice its
    shortest length.

    Parameters
    ----------
    monomers : int, optional
        The longest chain, in sites (default 1000; pivot 8193).
    lattice : str or Lattice
        One of :data:`tarvel.LATTICES` (default ``"cubic"``).
    method : {"perm", "rosenbluth", "pivot"}
    tours : int, optional
        PERM tours (default 100000).
    chains : int, optional
        Rosenbluth chains (default 20000); pivot chains per length (default 16).
    attempts : int, optional
        Pivot attempts per chain and length (default: 400000 pivots' worth, more
        where the lattice's moves mix in local moves).
    blocks : int, optional
        Independent blocks of the growth run (see :func:`tarvel.perm`).
    beta, contact, stiffness, box
        The model of the growth methods, as for :func:`tarvel.perm` (``box`` a
        half side); the pivot algorithm samples free athermal walks only.
    keep : int
        Final chains the growth run keeps (``result.sample.points``).
    delta : float, optional
        The correction-to-scaling exponent (default 0.528 in 3D; 1 in 2D, the
        analytic 1/N, with which log Z_n is fitted there too; 1 in 1D).
    fit_min, fit_max : int, optional
        The range of lengths of the fits (default from 2% of ``monomers``, at
        least 10, to ``monomers``; pivot: the whole grid).
    seed : int, optional
        The root seed; one is drawn (a number up to 12 digits, kept in the
        result) when omitted. The same seed gives the same result bit for bit,
        whatever ``workers``.
    workers, executor
        Where the blocks run, as for :func:`tarvel.perm`.
    progress : True, callable or None
        True for a progress bar on stderr, or a callable told the completed
        fraction of the whole study.
    checkpoint, resume : str, os.PathLike or tarvel.Checkpoint, optional
        Checkpoints of a long study (one file for all of it), as for
        :func:`tarvel.perm`: a resumed study gives the result of the study
        never stopped, bit for bit (``seed`` may be left out: the study's is
        taken). ``tarvel.Checkpoint(path, extend=True)`` adds tours or chains
        to a growth study; a pivot study cannot be extended.

    Returns
    -------
    ScalingResult

    Raises
    ------
    ValueError, TypeError
        For invalid arguments, before any sampling; also for energies so large
        that beta times them, over the most contacts or bends a chain holds,
        exceeds :data:`MAX_LOG_WEIGHT_ENERGY` (the log weights would lose the
        entropy the fits need to rounding).
    """
    plan = scaling_plan(
        monomers,
        lattice,
        method=method,
        tours=tours,
        chains=chains,
        attempts=attempts,
        blocks=blocks,
        beta=beta,
        contact=contact,
        stiffness=stiffness,
        box=box,
        keep=keep,
        delta=delta,
        fit_min=fit_min,
        fit_max=fit_max,
        seed=_checkpoint.study_seed(seed, checkpoint, resume),
    )
    return plan.run(
        workers=workers, executor=executor, progress=progress, checkpoint=checkpoint, resume=resume
    )
