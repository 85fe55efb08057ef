"""The ground-state search for heteropolymers: PERM at low temperature with
importance sampling, cycled over a ladder of temperatures.

The search runs in blocks of tours that cycle over the ladder: block i runs
at rung ``i % len(ladder)`` and its population control starts from the
running sums of the block before it at that rung, block ``i - len(ladder)``.
Blocks of different rungs are independent, so up to ``len(ladder)`` of them
run at once (the block runner's chained runs), and their folds are taken in
block order. Block i has the seed stream ``block_words(root, i)`` and a
number of tours fixed by i alone, so a search bounded by ``tours`` gives the
same folds bit for bit for the same seed on any number of workers; a search
bounded by ``seconds`` cuts its blocks by the clock and depends on the
machine's speed.

Checkpoints hold the search as it stands after a block taken in (the running
sums of every temperature, the best energy, its distinct folds and how they
were found, the time spent): a resumed search goes on with the next block,
and one bounded by ``tours`` alone finds the same folds, bit for bit, on any
number of workers; one bounded by ``seconds`` goes on for the time it had
left. A kill loses the blocks that were running (each at most
``MAX_BLOCK_TOURS`` tours, or half a second when the search has a time
budget) and the blocks taken in since the last checkpoint.
"""

from __future__ import annotations

import itertools
import math
import sys
import time
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any, Callable, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarvel import _checkpoint, _core, _seeds, _sequence, _validate
from tarvel._lattices import Lattice, as_lattice
from tarvel._results.fold_result import FoldResult
from tarvel._runner import BlockRunner
from tarvel._runner.interrupts import Interrupts, interruptible

__all__ = ["fold"]

#: Default ladder of inverse temperatures by lattice dimension, in units of
#: the contact values (HP: one unit per H-H contact).
DEFAULT_BETAS = {1: (2.0,), 2: (2.5, 3.0, 3.5, 4.0), 3: (2.0, 2.5, 3.0, 3.5)}
#: Most tours in one block; blocks double up to it, one temperature cycle at a time.
MAX_BLOCK_TOURS = 4096
#: Longest block of a search bounded by seconds: progress and the clock are
#: looked at between blocks.
SLICE_SECONDS = 0.5
#: Population control aims at about this many chains per tour at every length
#: (more enrichment than the thermodynamic samplers' 1: longer, bushier tours).
CHAINS_PER_TOUR = 100.0

#: The running sums a block's population control starts from: log weights and
#: chains per length and the tours behind them (None, None, 0.0 before any block).
_Prior = tuple[Optional[NDArray[np.float64]], Optional[NDArray[np.float64]], float]


@dataclass(frozen=True)
class _Task:
    """One block of the search (picklable)."""

    types: NDArray[np.uint8]
    matrix: NDArray[np.float64]
    steps: NDArray[np.int32]
    words: NDArray[np.uint32]
    tours: int
    beta: float
    keep: int
    target: Optional[float]
    seconds: float
    mismatch: float
    prior: _Prior
    #: The search's end on the wall clock (time.time(), which a worker elsewhere
    #: shares), or 0.0: a block that starts late gets only what is left of it.
    deadline: float = 0.0


def _started_block(
    task: _Task, stop: Optional[_core.StopToken] = None
) -> tuple[_core.FoldBlock, float]:
    """One block and when it started on the wall clock (the block runner's function)."""
    began = time.time()
    if task.deadline:
        task = replace(task, seconds=max(1e-3, min(task.seconds, task.deadline - began)))
    return _fold_block(task, stop), began


def _fold_block(task: _Task, stop: Optional[_core.StopToken] = None) -> _core.FoldBlock:
    """Grow one block."""
    log_w, chains, tours = task.prior
    return _core.fold_block(
        task.types,
        task.matrix,
        task.steps,
        task.words,
        task.tours,
        task.beta,
        keep=task.keep,
        target=task.target,
        chains_per_tour=CHAINS_PER_TOUR,
        seconds=task.seconds,
        mismatch=task.mismatch,
        prior_log_w=log_w,
        prior_chains=chains,
        prior_tours=tours,
        stop=stop,
    )


def symmetries(lat: Lattice) -> NDArray[np.int64]:
    """The signed permutations of the lattice's axes that map its steps onto
    themselves, as (g, 3, 3) integer matrices (unused axes left alone)."""
    steps = {tuple(int(c) for c in s) for s in lat.steps}
    out = []
    for perm in itertools.permutations(range(lat.dim)):
        for signs in itertools.product((1, -1), repeat=lat.dim):
            m = np.eye(3, dtype=np.int64)
            m[: lat.dim, : lat.dim] = 0
            for row, (col, sign) in enumerate(zip(perm, signs)):
                m[row, col] = sign
            if {tuple(int(c) for c in m @ np.array(s)) for s in steps} == steps:
                out.append(m)
    return np.array(out)


def canonical(points: ArrayLike, group: NDArray[np.int64], either_end: bool) -> bytes:
    """A key equal for two chains exactly when they are the same fold up to the
    lattice's symmetries (and reading direction, when ``either_end``)."""
    pts = np.asarray(points, dtype=np.int64)
    readings = [pts - pts[0]]
    if either_end:
        readings.append(pts[::-1] - pts[-1])
    best = None
    for chain in readings:
        for m in group:
            image = (chain @ m.T).ravel()
            key = tuple(image.tolist())
            if best is None or key < best:
                best = key
    return np.array(best, dtype=np.int64).tobytes()


def _check_contacts(model: _sequence.SequenceModel, contact: Any) -> None:
    """ValueError when no pair of types of the sequence has a nonzero contact
    value: every fold then has energy 0, and there is nothing to search for."""
    if model.acts():
        return
    if model.letters is not None:
        types = "letters " + ", ".join(model.letters)
    else:
        types = "types " + ", ".join(str(t) for t in np.unique(model.types))
    case = ""
    if isinstance(contact, Mapping):
        named = ["".join(map(str, key)) for key in contact]
        given = "pairs " + ", ".join(named) if named else "no pairs"
        if model.letters is not None and {c.swapcase() for c in "".join(named)} & set(
            model.letters
        ):
            case = "; letters are case-sensitive"
    else:
        given = "the contact matrix"
    raise ValueError(
        f"no pair of types of the sequence has a nonzero contact value (the sequence has "
        f"{types}; contact gives values to {given}{case}): every fold has energy 0, so "
        "there is nothing to search for"
    )


def _betas(betas: Any, lat: Lattice) -> tuple[float, ...]:
    if betas is None:
        return DEFAULT_BETAS[lat.dim]
    if isinstance(betas, (int, float)) and not isinstance(betas, bool):
        betas = (betas,)
    try:
        values = tuple(_validate.real(b, "betas") for b in betas)
    except TypeError:
        raise TypeError("betas must be a positive number or a sequence of them") from None
    if not values or any(b <= 0 for b in values):
        raise ValueError(f"betas must be positive inverse temperatures, got {betas!r}")
    return values


class _Report:
    """Progress of a search: the fraction of its budget and the best energy so far."""

    def __init__(self, progress: Any, seconds: Optional[float], tours: Optional[int]) -> None:
        self.seconds, self.tours = seconds, tours
        self.bar: Any = None  # a tqdm bar
        self.text = ""
        self.call: Optional[Callable[[float, float], object]] = None
        if progress is True:
            from tqdm.auto import tqdm

            self.bar = tqdm(
                total=100,
                file=sys.stderr,
                desc="fold",
                bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed}<{remaining}, {postfix}",
            )
        elif callable(progress):
            self.call = progress
        elif progress not in (None, False):
            raise TypeError(
                "progress must be True or a callable taking (fraction, best energy), "
                f"not {type(progress).__name__}"
            )

    def fraction(self, elapsed: float, tours: int) -> float:
        """The fraction of the budget spent."""
        shares = []
        if self.seconds is not None:
            shares.append(elapsed / self.seconds)
        if self.tours is not None:
            shares.append(tours / self.tours)
        return min(1.0, max(shares)) if shares else 0.0

    def resumed(self, elapsed: float, tours: int) -> None:
        """A resumed search's bar starts where it stood, its time left from now on."""
        if self.bar is not None:
            self.bar.update(int(100 * self.fraction(elapsed, tours)))
            self.bar.initial = self.bar.n
            self.bar.start_t = self.bar._time()

    def __call__(self, elapsed: float, tours: int, best: float) -> None:
        fraction = self.fraction(elapsed, tours)
        if self.bar is not None:
            step = int(100 * fraction) - self.bar.n
            text = f"best E={best:g}" if math.isfinite(best) else "no whole chain yet"
            if step > 0 or text != self.text:
                self.text = text
                self.bar.set_postfix_str(text, refresh=False)
                self.bar.update(step)
        if self.call is not None:
            self.call(fraction, best)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _block_size(block: int, rungs: int) -> int:
    """Tours of block ``block`` before any bound: doubling once per turn of the ladder."""
    return int(min(MAX_BLOCK_TOURS, 2 ** min(block // rungs, 20)))


def _block_sizes(tours: int, rungs: int, first: int = 0, done: int = 0) -> list[int]:
    """The tours of every block of a search bounded by ``tours`` alone (from block
    ``first`` on, after ``done`` tours, for a resumed search: 0 for the blocks before)."""
    sizes: list[int] = [0] * first
    total = done
    while total < tours:
        sizes.append(min(_block_size(len(sizes), rungs), tours - total))
        total += sizes[-1]
    return sizes


class _Search:
    """The state of a search: the blocks' tasks as they are made and their folds as
    they are taken in, in block order (the block runner's ``take``)."""

    def __init__(
        self,
        *,
        ladder: tuple[float, ...],
        monomers: int,
        group: NDArray[np.int64],
        palindrome: bool,
        keep: int,
        seconds: Optional[float],
        tours: Optional[int],
        report: _Report,
    ) -> None:
        self.ladder, self.group, self.palindrome, self.keep = ladder, group, palindrome, keep
        self.seconds, self.tours, self.report = seconds, tours, report
        self.sums: list[_Prior] = [(None, None, 0.0)] * len(ladder)
        self.best = math.inf
        self.folds: list[NDArray[np.int32]] = []
        self.seen: set[bytes] = set()
        self.hits = self.first_sites = self.sites = self.tours_done = 0
        self.first_seconds = math.nan
        self.history: list[dict[str, Any]] = []
        self.by_length: NDArray[np.float64] = np.full(monomers, math.inf)
        self.reached = self.interrupted = False
        self.blocks = 0  # blocks taken in
        self.reporting = True  # whether take tells the report
        self.planned = 0  # tours of the blocks made so far, less what cut blocks fell short
        self.made: dict[int, int] = {}  # block: its tours
        self.start = time.monotonic()
        self.wall_start = time.time()

    def state(self) -> dict[str, Any]:
        """The search after the blocks taken in so far, as a checkpoint holds it."""
        return {
            "sums": [list(x) for x in self.sums],
            "best": self.best,
            "folds": self.folds,
            "hits": self.hits,
            "first_sites": self.first_sites,
            "sites": self.sites,
            "tours": self.tours_done,
            "first_seconds": self.first_seconds,
            "history": self.history,
            "by_length": self.by_length,
            "reached": self.reached,
            "block": self.blocks,
            "elapsed": time.monotonic() - self.start,
        }

    def restore(self, saved: Mapping[str, Any]) -> None:
        """The search as a checkpoint left it: the next block follows, its time
        spent counted from now on."""
        self.sums = [(x[0], x[1], float(x[2])) for x in saved["sums"]]
        self.best = float(saved["best"])
        self.folds = [np.asarray(f) for f in saved["folds"]]
        self.seen = {canonical(f, self.group, self.palindrome) for f in self.folds}
        self.hits, self.first_sites = int(saved["hits"]), int(saved["first_sites"])
        self.sites, self.tours_done = int(saved["sites"]), int(saved["tours"])
        self.planned = self.tours_done
        self.first_seconds = float(saved["first_seconds"])
        self.history = [dict(h) for h in saved["history"]]
        self.by_length = np.array(saved["by_length"], dtype=np.float64)
        self.reached = bool(saved["reached"])
        self.blocks = int(saved["block"])
        elapsed = float(saved["elapsed"])
        self.start -= elapsed
        self.wall_start -= elapsed
        self.report.resumed(elapsed, self.tours_done)

    def task(
        self, block: int, template: _Task, root: np.random.SeedSequence, sizes: Optional[list[int]]
    ) -> Optional[_Task]:
        """Block ``block``'s task, or None when the search has none to make for now."""
        elapsed = time.monotonic() - self.start
        if sizes is not None:
            size = sizes[block]
        else:
            if self.seconds is not None and elapsed >= self.seconds:
                return None
            size = _block_size(block, len(self.ladder))
            if self.tours is not None:
                size = min(size, self.tours - self.planned)
                if size <= 0:
                    return None
        self.planned += size
        self.made[block] = size
        b = block % len(self.ladder)
        left = 0.0 if self.seconds is None else self.seconds - elapsed
        return replace(
            template,
            words=_seeds.block_words(root, block),
            tours=size,
            beta=self.ladder[b],
            seconds=0.0 if self.seconds is None else max(1e-3, min(SLICE_SECONDS, left)),
            deadline=0.0 if self.seconds is None else self.wall_start + self.seconds,
            prior=self.sums[b],
        )

    def take(self, block: int, out: tuple[_core.FoldBlock, float]) -> bool:
        """Take in block ``block``'s folds; False when the search is over."""
        r, began = out
        size = self.made.pop(block)
        elapsed = began - self.wall_start
        self.planned -= size - int(r.tours)  # a block cut short frees its tours
        self.blocks += 1
        b = block % len(self.ladder)
        self.sums[b] = (r.log_w, r.chains, r.sum_tours)
        self.by_length = np.minimum(self.by_length, r.best_by_length)
        if r.found:
            e = float(r.best)
            eps = 1e-9 * (1.0 + abs(e))
            if e < self.best - eps:
                self.best = e
                self.folds, self.seen, self.hits = [], set(), 0
                self.first_seconds = elapsed + float(r.first_seconds)
                self.first_sites = self.sites + int(r.first_sites)
                self.history.append(
                    {
                        "energy": e,
                        "seconds": self.first_seconds,
                        "sites": self.first_sites,
                        "beta": self.ladder[b],
                    }
                )
            if abs(e - self.best) <= eps:
                self.hits += int(r.hits)
                for chain in r.points:
                    if len(self.folds) >= self.keep:
                        break
                    key = canonical(chain, self.group, self.palindrome)
                    if key not in self.seen:
                        self.seen.add(key)
                        self.folds.append(np.array(chain))
        self.sites += int(r.sites)
        self.tours_done += int(r.tours)
        if self.reporting:
            with Interrupts() as interrupts, interrupts.raising():  # the callable may block
                self.report(time.monotonic() - self.start, self.tours_done, self.best)
        if r.stopped:
            self.interrupted = True
            return False
        if r.reached_target:
            self.reached = True
            return False
        if self.seconds is not None and time.monotonic() - self.start >= self.seconds:
            return False
        return self.tours is None or self.tours_done < self.tours


@interruptible
def fold(
    sequence: Any,
    lattice: Any = "square",
    *,
    contact: _sequence.ContactSpec = _sequence.HP,
    seconds: Optional[float] = 60.0,
    tours: Optional[int] = None,
    target: Optional[float] = None,
    betas: Union[float, Sequence[float], None] = None,
    mismatch: float = 1.0,
    keep: int = 100,
    seed: Any = None,
    workers: Union[int, str] = 1,
    executor: Any = None,
    progress: Any = None,
    checkpoint: Any = None,
    resume: Any = None,
) -> FoldResult:
    """Search for the ground state of a heteropolymer by PERM at low temperature.

    Tours of PERM grow the chain site by site; the next site is drawn among
    the free neighbours of the end with probability proportional to its
    Boltzmann factor times (its free neighbours + 1/2), so that chains favour
    contacts without walking into dead ends, and each chain's weight is
    corrected for that choice. Chains whose predicted weight is high go on as
    several *distinct* continuations (drawn without replacement, each weighed
    by its inclusion probability), light ones are pruned, with Grassberger's
    thresholds on running estimates that carry over from block to block. The
    tours cycle over a ladder of inverse temperatures: high beta digs into low
    energies, lower beta keeps the search from freezing into one family of
    folds. The weights follow a guiding energy that also counts, ``mismatch``
    times, what each contact falls short of the best its two monomers could
    get (in the HP model one unit per H-P contact: an H face lost to a P), so
    that chains which bury monomers among useless partners fall behind early.
    Every whole chain's true energy is known as it is grown; the lowest is
    kept with the distinct folds that reach it.

    Parameters
    ----------
    sequence : str or array of int
        One type per monomer: letters (``"HPPH..."``) or integer types.
    lattice : str or Lattice
        Any lattice of :func:`tarvel.as_lattice` (default the square lattice).
    contact : dict or (k, k) array
        Contact value of each pair of types (``contact > 0`` attracts); default
        the HP model, ``{("H", "H"): 1}``.
    seconds : float or None
        Wall-clock budget (default 60 s); None for no limit.
    tours : int or None
        Most tours to grow; with ``seconds=None`` the search is reproducible
        bit for bit for a given seed.
    target : float, optional
        Stop as soon as a whole chain reaches this energy (or lower).
    betas : float or sequence of float, optional
        The inverse temperatures the blocks of tours cycle through (default
        2.5 to 4 on 2D lattices, 2 to 3.5 on 3D ones, for contact values of
        order 1).
    mismatch : float
        Weight of the guiding penalty above (default 1; 0 makes the weights
        plain Boltzmann weights at each beta).
    keep : int
        Most distinct lowest-energy folds to keep (default 100).
    seed : int, sequence, SeedSequence or None
        Root of the per-block seed streams.
    workers : int or "auto"
        Threads to grow blocks on. The blocks of each temperature of the
        ladder continue from the last one there, so blocks of different
        temperatures run at the same time: up to ``len(betas)`` workers share
        a search. A search bounded by ``tours`` alone gives the same folds bit
        for bit on any number of workers.
    executor : concurrent.futures.Executor, optional
        Where to run the blocks instead (a process pool, a Dask executor), as
        for :func:`tarvel.perm`.
    progress : bool or callable, optional
        True for a bar on stderr showing the best energy so far; a callable is
        told ``(fraction of the budget, best energy)`` after every block.
    checkpoint, resume : str, os.PathLike or tarvel.Checkpoint, optional
        Checkpoints of a long search, as for :func:`tarvel.perm`, written
        between blocks: a resumed search bounded by ``tours`` alone finds the
        same folds bit for bit, one bounded by ``seconds`` goes on for the time
        it had left (``seed`` may be left out: the search's is taken). With
        ``resume=tarvel.Checkpoint(path, extend=True)`` a larger ``tours`` or
        ``seconds`` goes on with the search (its last block was cut to the
        earlier bound, so an extended search is not bit for bit the longer
        one, unless that bound fell at the end of a block).

    Returns
    -------
    FoldResult
        ``energy``, ``chains`` (the distinct folds at it), ``first_seconds``
        and ``first_sites`` (time and work to first reach it), ``history``,
        and ``plot()`` to draw a fold. Ctrl-C ends the search and returns what
        was found, with ``complete=False``.

    Warns
    -----
    RuntimeWarning
        When the search ended without growing a whole chain: the result then
        has ``energy`` NaN, ``complete=False`` and says so in ``note``.

    Raises
    ------
    TypeError, ValueError
        For a bad sequence or contact matrix, contact values that give no two
        monomers of the sequence a nonzero value (every fold would have
        energy 0), or a search with no bound (``seconds``, ``tours`` and
        ``target`` all None).
    """
    model = _sequence.model(sequence, contact)
    _check_contacts(model, contact)
    lat = as_lattice(lattice)
    if seconds is not None:
        seconds = _validate.real(seconds, "seconds")
        if seconds <= 0:
            raise ValueError(f"seconds must be positive, got {seconds}")
    if tours is not None:
        tours = _validate.count(tours, "tours", 1)
    if target is not None:
        target = _validate.real(target, "target")
    if seconds is None and tours is None and target is None:
        raise ValueError("give the search a bound: seconds, tours or target")
    keep = _validate.count(keep, "keep", 0)
    mismatch = _validate.real(mismatch, "mismatch")
    if mismatch < 0:
        raise ValueError(f"mismatch must be at least 0, got {mismatch}")
    ladder = _betas(betas, lat)
    root = _seeds.seed_sequence(_checkpoint.resumed_seed(seed, checkpoint, resume))
    stage, journal = _checkpoint.open_stage(
        checkpoint,
        resume,
        what="fold",
        settings={
            "sequence": model.describe(),
            "lattice": lat.name,
            "steps": np.asarray(lat.steps).tolist(),
            "target": target,
            "betas": list(ladder),
            "mismatch": mismatch,
            "keep": keep,
            "seed": _checkpoint.seed_entry(root),
        },
        counts={
            "tours": math.inf if tours is None else tours,
            "seconds": math.inf if seconds is None else seconds,
        },
    )
    steps = np.ascontiguousarray(lat.steps, dtype=np.int32)
    group = symmetries(lat)
    palindrome = bool(np.array_equal(model.types, model.types[::-1]))

    search = _Search(
        ladder=ladder,
        monomers=len(model),
        group=group,
        palindrome=palindrome,
        keep=keep,
        seconds=seconds,
        tours=tours,
        report=_Report(progress, seconds, tours),
    )
    template = _Task(
        types=model.types,
        matrix=model.matrix,
        steps=steps,
        words=_seeds.block_words(root, 0),
        tours=0,
        beta=ladder[0],
        keep=keep,
        target=target,
        seconds=0.0,
        mismatch=mismatch,
        prior=(None, None, 0.0),
    )
    # Blocks of different rungs are independent: block i needs only block
    # i - len(ladder), the last of its rung. A search bounded by tours alone
    # has its blocks fixed by their indices (their sizes too), so it gives the
    # same folds on any number of workers; one bounded in seconds makes blocks
    # while its time lasts, each cut at the search's end whenever it starts.
    ahead = len(ladder)
    saved = None if stage is None else stage.extra.get("search")
    if saved is not None:
        search.restore(saved)
    first = search.blocks  # blocks a checkpoint held: the run goes on after them
    sizes = None
    if seconds is None and tours is not None:
        sizes = _block_sizes(tours, len(ladder), first, search.tours_done)

    def take(block: int, out: tuple[_core.FoldBlock, float]) -> bool:
        going = search.take(block, out)
        if stage is not None:
            stage.extra["search"] = search.state()
            stage.advanced()
            elapsed = time.monotonic() - search.start
            stage.journal.progress = search.report.fraction(elapsed, search.tours_done)
            stage.tick()
        return going

    try:
        # While the search runs, Ctrl-C is only counted: the runner stops the
        # running blocks with it after the block being taken in, so the energy
        # returned comes with its folds.
        runner = BlockRunner(workers=workers, executor=executor)
        with Interrupts() as interrupts, runner:
            if interrupts.take():
                search.interrupted = True
            elif not search.reached:
                done = runner.run_chained(
                    _started_block,
                    None if sizes is None else len(sizes) - first,
                    lambda i, _: search.task(first + i, template, root, sizes),
                    lambda i: max(0, i - ahead + 1),
                    take=lambda i, out: take(first + i, out),
                )
                # Blocks that finished while the search was stopped: their folds count
                # (the caller's progress callable is not called again after a stop).
                search.reporting = False
                for i, r in enumerate(done.results, start=search.blocks):
                    if not take(i, r):
                        break
                if not done.complete:
                    search.interrupted = True
            # A Ctrl-C after the last block: the search is over, and
            # returning its result is what Ctrl-C asks for.
            interrupts.take()
    except KeyboardInterrupt:
        # Ctrl-C under a SIGINT handler of the caller's own (which raises at
        # once), or one that came while the runner shut down after the last
        # block: what was found so far is the result.
        search.interrupted = True
    finally:
        search.report.close()
        if journal is not None:
            journal.close(finished=not search.interrupted)
    best, interrupted, tours_done = search.best, search.interrupted, search.tours_done
    complete, reached = not interrupted, search.reached
    note = "stopped by Ctrl-C" if interrupted else None
    if not math.isfinite(best):
        # A search that found nothing has not done its job, whatever its bound.
        complete = False
        if interrupted:
            note = "stopped by Ctrl-C before a whole chain was grown"
        else:
            note = (
                f"the search grew no whole chain of {len(model)} monomers within its budget "
                f"({tours_done} tour{'' if tours_done == 1 else 's'}, "
                f"{time.monotonic() - search.start:.3g} s): it found nothing; "
                "give it more seconds or tours"
            )
            # stacklevel 3: the caller's line, past the interruptible wrapper.
            warnings.warn(f"fold: {note}", RuntimeWarning, stacklevel=3)
    chains = np.array(search.folds, dtype=np.int32).reshape(-1, len(model), 3)
    return FoldResult(
        energy=best if math.isfinite(best) else math.nan,
        chains=chains,
        hits=search.hits,
        first_seconds=search.first_seconds,
        first_sites=search.first_sites,
        history=search.history,
        tours=tours_done,
        sites=search.sites,
        seconds=time.monotonic() - search.start,
        complete=complete,
        reached_target=reached,
        sequence=model.describe(),
        lattice=lat,
        betas=ladder,
        mismatch=mismatch,
        seed=root.entropy,
        target=target,
        best_by_length=search.by_length,
        interrupted=interrupted,
        note=note,
    )
