"""Rosenbluth growth and PERM tours: argument checks, blocks, threshold priors.

The work of a run is cut into blocks of tours (for Rosenbluth a tour is one
chain started). Block i always gets the seed stream ``block_words(root, i)``
and a size fixed by the arguments alone, and the blocks' sums are merged in
block order, so a seed gives the same Sample bit for bit however the blocks
are run. With automatic PERM thresholds block i starts from the sums of the
blocks j with ``PRIOR_RATIO * j + FREE_BLOCKS <= i`` (:func:`_prior_blocks`):
a rule of block indices alone, so that property holds, under which no worker
waits for a round of blocks to end (blocks 0 and 1 start at once, and the
blocks after them as soon as the few they need are done).

Checkpoints (``checkpoint=``, ``resume=``): the finished blocks' records are
kept (their sums; their kept chains only while they can reach the result's
``keep``), and a running block hands back its state between tours a few
times per interval. A resumed run makes the same blocks from the same priors
and gives the same Sample bit for bit. An extended run (more tours) keeps the
blocks it holds and adds blocks of the size of its smallest ones, seeded by
their index like any block: its sums are those of a run grown from the start
in those blocks (``blocks=`` the new count, when the tours added are a multiple
of that size and the count is at most 64), and statistically the same run
otherwise; its kept chains are the first ones of its blocks in order, as before.
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor as ThreadPool
from dataclasses import dataclass, replace
from typing import Any, Callable, Optional, Union

import numpy as np
from numpy.typing import NDArray

from tarvel import _checkpoint, _core, _seeds, _sequence, _surface, _validate
from tarvel._lattices import Lattice, as_lattice
from tarvel._native import record_fields, restore_record
from tarvel._results import blocks as _blocks
from tarvel._results.sample import Sample
from tarvel._runner import BlockRunner, resolve_workers
from tarvel._runner.blocks import Partial
from tarvel._runner.interrupts import interruptible
from tarvel.stats import _sums

#: Blocks a run is cut into when it is large enough: the units of the jackknife
#: behind every fitted estimate's error, and of the parallel work (enough for
#: the workers to share it evenly to the end). By default a run holds no more than a
#: result keeps apart (:data:`tarvel._results.blocks.MAX_BLOCKS`).
MAX_BLOCKS = _blocks.MAX_BLOCKS
#: Most blocks a run may be cut into when asked (``blocks=``), for clusters of
#: hundreds of workers: the result keeps at most MAX_BLOCKS of them apart for
#: the jackknife, neighbouring blocks pooled in pairs.
MAX_RUN_BLOCKS = 4096
#: Blocks a run is cut into whenever it has MIN_BLOCK tours for each, however
#: short its blocks then are: the jackknife needs a number of blocks to go by.
MIN_BLOCKS = 16
#: Beyond MIN_BLOCKS a run holds a multiple of this many blocks: on 2, 4 or 8
#: workers no worker is left alone with the last block.
EVEN_BLOCKS = 8
#: Fewest tours (or chains) in a block: a block costs O(monomers) to set up
#: and merge, and with automatic thresholds it refines its running estimates
#: over its own tours.
MIN_BLOCK = 16
#: Fewest sites (tours times monomers) in a block: a few tenths of a second of
#: growth, so that what a block costs to send to another process and back
#: (some milliseconds on a Dask cluster) stays at about 1% of its work.
MIN_BLOCK_SITES = 1 << 21
#: Blocks that start with no prior sums (automatic thresholds), so that two
#: workers have work from the first moment. Each costs some efficiency: its
#: early tours grow under thresholds estimated from a handful of tours.
FREE_BLOCKS = 2
#: Block i starts from the blocks j with PRIOR_RATIO * j + FREE_BLOCKS <= i:
#: while block j is the first unfinished one, the blocks up to about
#: PRIOR_RATIO * j are free to run, so more workers fill up soon. The prior
#: still spans an eighth of the blocks before, plenty for the thresholds.
PRIOR_RATIO = 8
#: Automatic thresholds aim at this many chains per tour at every length.
CHAINS_PER_TOUR = 1.0

#: `keep` of a block that keeps every final chain.
_KEEP_ALL = 2**63 - 1

_NUMPY_STYLE = 1
_CHAIN_STYLE = 2


@dataclass(frozen=True)
class _Model:
    """The energies and boundary every block of a run grows under (picklable)."""

    beta: float
    stiffness: float
    contact: float
    box: Optional[NDArray[np.int32]]
    energy: Optional[Callable[..., float]]
    energy_style: int
    inside: Optional[Callable[..., object]]
    inside_style: int
    types: Optional[NDArray[np.uint8]] = None
    pair_contact: Optional[NDArray[np.float64]] = None
    reweight: Optional[NDArray[np.float64]] = None  # beta' - beta of each inverse temperature
    reweight_lengths: Optional[NDArray[np.int64]] = None  # where to keep them (None: every length)
    surface: Optional[dict[str, Any]] = None  # walls, surface energies, force: the native keywords


@dataclass(frozen=True)
class _Task:
    """One block of work, everything the native call needs (picklable)."""

    monomers: int
    tours: int
    steps: NDArray[np.int32]
    words: NDArray[np.uint32]
    model: _Model
    keep: int
    log_low: Optional[NDArray[np.float64]] = None
    log_high: Optional[NDArray[np.float64]] = None
    automatic: bool = False
    prior_log_w: Optional[NDArray[np.float64]] = None
    prior_chains: Optional[NDArray[np.float64]] = None
    prior_tours: float = 0.0
    seconds: float = 0.0  # > 0: hand back the block's state after about this long
    resume: Any = None  # a TourBlock handed back unfinished, to go on with


def _grow(task: _Task, stop: Optional[_core.StopToken] = None) -> Union[_core.TourBlock, Partial]:
    """Grow one block (the function the block runner calls); a block with
    ``seconds`` set hands back a Partial when its time runs out."""
    m = task.model
    block = _core.grow_block(
        task.monomers,
        task.tours,
        task.steps,
        task.words,
        beta=m.beta,
        stiffness=m.stiffness,
        contact=m.contact,
        box=m.box,
        energy=m.energy,
        energy_style=m.energy_style,
        inside=m.inside,
        inside_style=m.inside_style,
        log_low=task.log_low,
        log_high=task.log_high,
        automatic=task.automatic,
        chains_per_tour=CHAINS_PER_TOUR,
        prior_log_w=task.prior_log_w,
        prior_chains=task.prior_chains,
        prior_tours=task.prior_tours,
        keep=task.keep,
        stop=stop,
        types=m.types,
        pair_contact=m.pair_contact,
        reweight=m.reweight,
        reweight_lengths=m.reweight_lengths,
        **(m.surface or {}),
        seconds=task.seconds,
        resume=task.resume,
    )
    if block.resume is None:
        return block
    return Partial(replace(task, resume=block), block, block.tours / max(task.tours, 1))


# -- argument checks ----------------------------------------------------------


def _is_module_callable(f: object) -> bool:
    """Whether f is one of _tarvel's own growth functions."""
    doc = getattr(f, "__doc__", None) or ""
    return type(f).__name__ == "builtin_function_or_method" and "_tarvel." in doc


class _OneAtATime:
    """A Python function that the workers of a run call one at a time.

    Blocks on several threads call a run's energy and boundary functions from
    each of them; the lock ends one call before the next begins, so that a
    function with state (a generator, a counter, a cache) behaves as it does
    on one worker. A copy sent to another process gets a lock of its own.
    """

    __slots__ = ("function", "_lock")

    def __init__(self, function: Callable[..., Any]) -> None:
        self.function = function
        self._lock = threading.Lock()

    def __call__(self, *args: Any) -> Any:
        with self._lock:
            return self.function(*args)

    def __reduce__(self) -> tuple[type[_OneAtATime], tuple[Callable[..., Any]]]:
        return (_OneAtATime, (self.function,))


def _callable(f: Any, name: str, shared: bool) -> tuple[Optional[Callable[..., Any]], int]:
    """The function as the blocks get it, and how it is called; `shared`: blocks
    may run at the same time (then a Python function is called one at a time)."""
    if f is None:
        return None, _NUMPY_STYLE
    _validate.callable_or_none(f, name)
    if _is_module_callable(f):
        import _tarvel  # noqa: F401  (registers the chain and point types it is called with)

        return f, _CHAIN_STYLE  # native code: safe on any number of threads
    return (_OneAtATime(f) if shared else f), _NUMPY_STYLE


#: Bytes per monomer of one block while it grows, its returned sums included
#: (measured; see kTourBytesPerMonomer in src/runtime/growth_limits.hpp), and
#: of the per-length sums a finished block hands back, held until the run ends.
_BLOCK_BYTES_PER_MONOMER = 256
_SUMS_BYTES_PER_MONOMER = 11 * 8


def _check_memory(
    method: str,
    monomers: int,
    tours: int,
    blocks: int,
    keep: Optional[int],
    workers: Union[int, str],
    executor: Any,
) -> None:
    """MemoryError before any work when the run cannot fit: the blocks growing in
    this process at once, the sums of every finished block, and the kept chains
    (the blocks keep up to about twice `keep`; every final chain, about one per
    tour, for keep=None; held twice while they are put together)."""
    if executor is None:
        at_once = resolve_workers(workers)
    else:  # a process pool or a cluster grows its blocks elsewhere
        at_once = getattr(executor, "_max_workers", 1) if isinstance(executor, ThreadPool) else 0
    kept = tours if keep is None else 2 * min(keep, tours)
    kept_bytes = 2.0 * kept * (3 * 4 * monomers + 16)
    run_bytes = float(monomers) * (
        at_once * _BLOCK_BYTES_PER_MONOMER + (blocks + 2) * _SUMS_BYTES_PER_MONOMER
    )
    if kept_bytes > run_bytes:
        chains = "every final chain (keep=None)" if keep is None else f"up to {keep} chains"
        _validate.memory(
            kept_bytes + run_bytes,
            f"{method}({monomers}, {tours}) keeping {chains}",
            "pass keep= to keep fewer (the per-length statistics never need them)",
        )
    else:
        _validate.memory(kept_bytes + run_bytes, f"{method}({monomers}, {tours})")


def _explicit_thresholds(
    thresholds: Any, monomers: int
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    try:
        low, high = thresholds
    except (TypeError, ValueError):
        raise TypeError(
            'thresholds must be "auto", None or a (lower, upper) pair of sequences of log weights'
        ) from None
    out = []
    for name, values in (("lower", low), ("upper", high)):
        try:
            a = np.array(values, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"{name} thresholds must be a sequence of numbers") from None
        if a.ndim != 1 or len(a) != monomers:
            raise ValueError(
                f"{name} thresholds need one log weight per length 1..monomers "
                f"({monomers} values), got shape {a.shape}"
            )
        if np.isnan(a).any():
            raise ValueError(f"{name} thresholds must not contain NaN")
        out.append(np.concatenate([[-np.inf if name == "lower" else np.inf], a]))
    if (out[0] > out[1]).any():
        raise ValueError("every lower threshold must be at most the upper one")
    return out[0], out[1]


# -- runs ---------------------------------------------------------------------


def _block_sizes(total: int, least: int, count: Optional[int] = None) -> list[int]:
    """Split `total` tours into `count` nearly equal blocks; without `count`, into
    MIN_BLOCKS blocks of at least MIN_BLOCK tours (fewer where the tours do not
    allow it), or more, about as many as hold `least` tours each, rounded up to
    a multiple of EVEN_BLOCKS, up to MAX_BLOCKS. The sizes depend
    on these numbers alone (never on the workers), so a seed gives the same bits
    on any number of workers."""
    if total == 0:
        return []
    if count is None:
        # Enough blocks for the jackknife even in short runs, more where the
        # blocks stay large enough to be worth sending to a worker; beyond
        # MIN_BLOCKS a multiple of EVEN_BLOCKS, so that 2, 4 or 8 workers
        # share them evenly to the end (blocks a little smaller than `least`
        # rather than one worker alone on an odd last block; never below
        # MIN_BLOCK tours).
        large = total // least
        if large > MIN_BLOCKS:
            up = min(MAX_BLOCKS, -(-large // EVEN_BLOCKS) * EVEN_BLOCKS)
            large = up if total // up >= MIN_BLOCK else large // EVEN_BLOCKS * EVEN_BLOCKS
        count = max(1, min(MIN_BLOCKS, total // MIN_BLOCK), large)
    count = min(count, total)
    base, extra = divmod(total, count)
    return [base + (i < extra) for i in range(count)]


def _least_tours(monomers: int) -> int:
    """The fewest tours a block holds for chains of `monomers` sites."""
    return max(MIN_BLOCK, -(-MIN_BLOCK_SITES // monomers))


def _prior_blocks(i: int) -> int:
    """How many leading blocks block i takes its prior sums from: every block j
    with PRIOR_RATIO * j + FREE_BLOCKS <= i, all of them grown independently
    of block i."""
    return max(0, (i - FREE_BLOCKS) // PRIOR_RATIO + 1)


class _Priors:
    """The merged sums of the first k blocks, for growing k (blocks made in order).

    Each step merges the sums so far with the blocks that joined since, so the
    result depends on the sequence of k, which the block indices fix."""

    def __init__(self) -> None:
        self._sums: Optional[dict[str, NDArray[Any]]] = None
        self._tours = 0
        self._count = 0

    def of(
        self, leading: list[_core.TourBlock]
    ) -> tuple[Optional[NDArray[np.float64]], Optional[NDArray[np.float64]], float]:
        """(prior_log_w, prior_chains, prior_tours) of the blocks in `leading`."""
        if len(leading) < self._count:
            raise ValueError("blocks must be made in order")
        new = leading[self._count :]
        if new:
            parts = ([self._sums] if self._sums is not None else []) + [b.sums for b in new]
            self._sums = _sums.merge_sums(parts)
            self._tours += sum(b.tours for b in new)
            self._count = len(leading)
        if self._sums is None:
            return None, None, 0.0
        with np.errstate(divide="ignore"):
            log_w = self._sums["shift"] + np.log(self._sums["w"])
        return log_w, self._sums["chains"].astype(np.float64), float(self._tours)


def _run(
    *,
    method: str,
    monomers: int,
    tours: int,
    lattice: Any,
    beta: float,
    stiffness: float,
    contact: Optional[_sequence.ContactSpec],
    box: _validate.BoxSpec,
    energy: Optional[_EnergyFunction],
    inside: Optional[_InsideFunction],
    thresholds: Union[str, None, tuple[Sequence[float], Sequence[float]]],
    seed: Any,
    keep: Optional[int],
    workers: Union[int, str],
    executor: Any,
    progress: Any,
    sequence: Any = None,
    blocks: Optional[int] = None,
    reweight: Optional[Sequence[float]] = None,
    reweight_lengths: Optional[Sequence[int]] = None,
    wall: bool = False,
    slit: Optional[int] = None,
    surface: _surface.SurfaceSpec = 0.0,
    force: float = 0.0,
    pull: str = "height",
    checkpoint: Any = None,
    resume: Any = None,
) -> Sample:
    # The arguments both public samplers share, checked in one place.
    monomers = _validate.count(monomers, "monomers", 1)
    hetero = None
    if sequence is not None:
        if contact is None:
            raise ValueError(_sequence.NEEDS_CONTACT)
        hetero = _sequence.model(sequence, contact, monomers)
        contact = 0.0  # the pairs' values replace the homopolymer's
    elif contact is None:
        contact = 0.0
    elif _sequence.is_matrix(contact):
        raise TypeError("contact given per pair of types needs sequence= (one type per monomer)")
    keep = None if keep is None else _validate.count(keep, "keep", 0)
    blocks = None if blocks is None else _validate.count(blocks, "blocks", 1, MAX_RUN_BLOCKS)
    lat = as_lattice(lattice)
    beta = _validate.real(beta, "beta")
    stiffness = _validate.real(stiffness, "stiffness")
    contact = _validate.real(contact, "contact")
    box_arr = _validate.box(box, lat)
    surf = _surface.model(
        lat, wall=wall, slit=slit, surface=surface, force=force, pull=pull, sequence=hetero
    )
    betas = _reweight_betas(reweight, beta, contact, stiffness, hetero, energy, surf)
    rows = _reweight_rows(reweight_lengths, monomers, betas)
    # Blocks run one at a time only on the runner's own single thread.
    shared = executor is not None or resolve_workers(workers) > 1
    energy_f, energy_style = _callable(energy, "energy", shared)
    inside_f, inside_style = _callable(inside, "inside", shared)
    checkpointed = checkpoint is not None or resume is not None
    if checkpointed and (energy_f is not None or inside_f is not None):
        raise ValueError(
            "checkpoint= and resume= take runs with native energies and boundaries only: a "
            "Python energy or inside function can be neither saved nor compared"
        )
    root = _seeds.seed_sequence(_checkpoint.resumed_seed(seed, checkpoint, resume))

    auto = isinstance(thresholds, str)
    if auto and thresholds != "auto":
        raise ValueError(
            f'thresholds must be "auto", None or a (lower, upper) pair, not {thresholds!r}'
        )
    fixed = None
    if thresholds is not None and not auto:
        fixed = _explicit_thresholds(thresholds, monomers)

    stage, journal = _checkpoint.open_stage(
        checkpoint,
        resume,
        what=method,
        settings=_settings(
            monomers, lat, beta, stiffness, contact, box_arr, hetero, thresholds, fixed,
            keep, blocks, betas, rows, root, surf,
        ),
        counts={"tours": tours},
    )  # fmt: skip
    sizes = _block_sizes(tours, _least_tours(monomers), blocks)
    # The first block may keep all `keep` chains, the others their share, so a
    # run holds at most about 2 * keep chains before the cut to `keep`.
    # keep=None keeps every final chain: a tour may end in many.
    share = _KEEP_ALL if keep is None else -(-keep // max(len(sizes), 1))
    first_keep = _KEEP_ALL if keep is None else keep
    keeps = [first_keep] + [share] * (len(sizes) - 1)
    if stage is not None:
        if stage.restored:
            sizes, keeps = _grown_plan(stage.extra, tours, keep)
        stage.extra.update(sizes=sizes, keeps=keeps)
        stage.attach = lambda task, state: replace(task, resume=state)
        stage.shrink = lambda held: _without_unkept_chains(held, keep)
    _check_memory(method, monomers, tours, len(sizes), keep, workers, executor)
    steps = np.ascontiguousarray(lat.steps, dtype=np.int32)
    model = _Model(
        beta=beta,
        stiffness=stiffness,
        contact=contact,
        box=box_arr,
        energy=energy_f,
        energy_style=energy_style,
        inside=inside_f,
        inside_style=inside_style,
        types=None if hetero is None else hetero.types,
        pair_contact=None if hetero is None else hetero.matrix,
        reweight=None if betas is None else betas - beta,
        reweight_lengths=rows,
        surface=surf.native() if surf.active else None,
    )
    low, high = (None, None) if fixed is None else fixed
    priors = _Priors()

    slices = 0.0 if stage is None else stage.slice_seconds

    def task(i: int, leading: list[_core.TourBlock]) -> _Task:
        plain = _Task(
            monomers=monomers,
            tours=sizes[i],
            steps=steps,
            words=_seeds.block_words(root, i),
            model=model,
            keep=keeps[i],
            seconds=slices,
        )
        if not auto:
            return replace(plain, log_low=low, log_high=high)
        prior_log_w, prior_chains, prior_tours = priors.of(leading)
        return replace(
            plain,
            automatic=True,
            prior_log_w=prior_log_w,
            prior_chains=prior_chains,
            prior_tours=prior_tours,
        )

    finished = False
    try:
        with BlockRunner(
            workers=workers, executor=executor, progress=progress, total=len(sizes)
        ) as runner:
            done = runner.run_chained(
                _grow, len(sizes), task, _prior_blocks if auto else (lambda i: 0), stage=stage
            )
        finished = done.complete
    finally:
        if journal is not None:
            journal.close(finished=finished)

    description = {
        "beta": beta,
        "stiffness": stiffness,
        "contact": contact,
        "box": None if box_arr is None else box_arr.tolist(),
        "energy": energy_f is not None,
        "inside": inside_f is not None,
    }
    if hetero is not None:
        description.update(hetero.describe())
    description.update(surf.describe())
    return _assemble(
        method=method,
        lattice=lat,
        monomers=monomers,
        results=done.results,
        complete=done.complete,
        keep=keep,
        model=description,
        thresholds=None if low is None or high is None else (low[1:], high[1:]),
        seeds=_seeds.SeedBlocks.of(root, len(done.results)),
        betas=betas,
        rows=rows,
    )


def _settings(
    monomers: int,
    lat: Lattice,
    beta: float,
    stiffness: float,
    contact: float,
    box: Optional[NDArray[np.int64]],
    hetero: Optional[_sequence.SequenceModel],
    thresholds: Any,
    fixed: Optional[tuple[NDArray[np.float64], NDArray[np.float64]]],
    keep: Optional[int],
    blocks: Optional[int],
    betas: Optional[NDArray[np.float64]],
    rows: Optional[NDArray[np.int64]],
    root: np.random.SeedSequence,
    surf: _surface.SurfaceModel,
) -> dict[str, Any]:
    """What a checkpoint of a growth run is checked against on resume."""
    if fixed is not None:
        chosen: Any = {"lower": _digest(fixed[0]), "upper": _digest(fixed[1])}
    else:
        chosen = thresholds
    return {
        "monomers": monomers,
        "lattice": lat.name,
        "steps": np.asarray(lat.steps).tolist(),
        "beta": beta,
        "stiffness": stiffness,
        "contact": contact,
        "box": None if box is None else np.asarray(box).tolist(),
        "sequence": None if hetero is None else hetero.describe(),
        "thresholds": chosen,
        "keep": keep,
        "blocks": blocks,
        "reweight": None if betas is None else np.asarray(betas).tolist(),
        "reweight_lengths": None if rows is None else np.asarray(rows).tolist(),
        "seed": _checkpoint.seed_entry(root),
        "surface": surf.describe(),
    }


def _digest(values: NDArray[np.float64]) -> str:
    """A short digest of an array of numbers, to compare without storing it."""
    import hashlib

    return hashlib.sha256(np.ascontiguousarray(values, dtype=np.float64).tobytes()).hexdigest()[:16]


def _grown_plan(
    extra: dict[str, Any], tours: int, keep: Optional[int]
) -> tuple[list[int], list[int]]:
    """The block sizes and kept chains of a resumed run: those it began with, and for
    an extended one more blocks of its smallest size (the last one what is left)."""
    sizes = [int(k) for k in extra["sizes"]]
    keeps = [int(k) for k in extra["keeps"]]
    left = tours - sum(sizes)
    if left <= 0:
        return sizes, keeps
    size = min(sizes) if sizes else left
    added = [size] * (left // size) + ([left % size] if left % size else [])
    share = _KEEP_ALL if keep is None else -(-keep // (len(sizes) + len(added)))
    return sizes + added, keeps + [share] * len(added)


def _without_unkept_chains(
    held: dict[int, _core.TourBlock], keep: Optional[int]
) -> dict[int, _core.TourBlock]:
    """The finished blocks as a checkpoint keeps them: a block whose chains come after
    the first ``keep`` + 1 of the run (every block before it finished) keeps none,
    since the run's cut to ``keep`` never reaches them."""
    if keep is None:
        return held
    before = 0
    i = 0
    while i in held:
        block = held[i]
        if before > keep and len(block.log_weights):
            fields = record_fields(block)
            fields.update(
                points=np.zeros((0,) + block.points.shape[1:], np.int32),
                log_weights=np.zeros(0),
                tour=np.zeros(0, np.int64),
            )
            held[i] = restore_record("tarvel._core", "TourBlock", fields)
        before += len(block.log_weights)
        i += 1
    return held


def _assemble(
    *,
    method: str,
    lattice: Lattice,
    monomers: int,
    results: list[_core.TourBlock],
    complete: bool,
    keep: Optional[int],
    model: dict[str, Any],
    thresholds: Optional[tuple[NDArray[np.float64], NDArray[np.float64]]],
    seeds: _seeds.SeedBlocks,
    betas: Optional[NDArray[np.float64]] = None,
    rows: Optional[NDArray[np.int64]] = None,
) -> Sample:
    """The Sample of the blocks that finished, merged in block order."""
    tours = sum(b.tours for b in results)
    sums = _sums.merge_sums([b.sums for b in results]) if results else _sums.empty_sums(monomers)
    offsets = np.cumsum([0] + [b.tours for b in results[:-1]])
    if results:
        points = np.concatenate([b.points for b in results])
        log_w = np.concatenate([b.log_weights for b in results])
        tour = np.concatenate([b.tour + o for b, o in zip(results, offsets)])
    else:
        points = np.zeros((0, monomers, 3), np.int32)
        log_w = np.zeros(0)
        tour = np.zeros(0, np.int64)
    if keep is not None and len(log_w) > keep:
        # Cut at a tour boundary so that the kept chains are whole tours.
        cut = keep
        while cut > 0 and tour[cut] == tour[cut - 1]:
            cut -= 1
        points, log_w, tour = points[:cut], log_w[:cut], tour[:cut]
    return Sample(
        lattice=lattice,
        monomers=monomers,
        method=method,
        tours=tours,
        sums=sums,
        points=points,
        log_weights=log_w,
        tour=tour,
        complete=complete,
        model=model,
        sites=sum(b.sites for b in results),
        thresholds=thresholds,
        seeds=(seeds,),
        parts=_blocks.joined(*(_sums.block_part(b.sums, b.tours) for b in results))
        if results
        else None,
        reweighted=None
        if betas is None or not results
        else {
            "betas": betas,
            "lengths": np.arange(1, monomers + 1) if rows is None else rows,
            "parts": _blocks.joined(
                *(_sums.reweighted_part(b.reweighted, b.tours) for b in results)
            ),
        },
    )


def _reweight_rows(
    lengths: Optional[Sequence[int]], monomers: int, betas: Optional[NDArray[np.float64]]
) -> Optional[NDArray[np.int64]]:
    """The lengths at which to keep the reweighted sums, checked (None: every length)."""
    if lengths is None:
        return None
    if betas is None:
        raise ValueError("reweight_lengths goes with reweight")
    try:
        rows = np.unique(np.array(lengths, dtype=np.int64).reshape(-1))
    except (TypeError, ValueError):
        raise TypeError("reweight_lengths must be a sequence of lengths") from None
    if rows.size == 0 or rows[0] < 1 or rows[-1] > monomers:
        raise ValueError(f"reweight_lengths must hold lengths between 1 and {monomers}")
    return rows


def _reweight_betas(
    reweight: Optional[Sequence[float]],
    beta: float,
    contact: float,
    stiffness: float,
    hetero: Optional[_sequence.SequenceModel],
    energy: Any,
    surf: _surface.SurfaceModel = _surface.NONE,
) -> Optional[NDArray[np.float64]]:
    """The inverse temperatures to reweight to, checked: finite, at most 256 of them,
    and only where the chains have an energy that depends on beta."""
    if reweight is None:
        return None
    try:
        betas = np.array(reweight, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise TypeError("reweight must be a sequence of inverse temperatures") from None
    if betas.size == 0 or betas.size > 256 or not np.all(np.isfinite(betas)):
        raise ValueError("reweight must hold 1 to 256 finite inverse temperatures")
    if not (contact or stiffness or hetero is not None or energy is not None or surf.energetic):
        raise ValueError(
            "reweight needs an energy (contact, stiffness, a sequence, a surface energy, a "
            "force or an energy function): without one every inverse temperature weighs the "
            "chains alike"
        )
    return betas


_EnergyFunction = Callable[[NDArray[np.int32], tuple[int, int, int]], float]
_InsideFunction = Callable[[tuple[int, int, int]], bool]


@interruptible
def rosenbluth(
    monomers: int,
    chains: int,
    lattice: Any = "cubic",
    *,
    beta: float = 1.0,
    stiffness: float = 0.0,
    contact: Optional[_sequence.ContactSpec] = None,
    sequence: Any = None,
    box: _validate.BoxSpec = None,
    energy: Optional[_EnergyFunction] = None,
    inside: Optional[_InsideFunction] = None,
    seed: Any = None,
    keep: Optional[int] = None,
    blocks: Optional[int] = None,
    reweight: Optional[Sequence[float]] = None,
    reweight_lengths: Optional[Sequence[int]] = None,
    wall: bool = False,
    slit: Optional[int] = None,
    surface: _surface.SurfaceSpec = 0.0,
    force: float = 0.0,
    pull: str = "height",
    workers: Union[int, str] = 1,
    executor: Any = None,
    progress: Any = None,
    checkpoint: Any = None,
    resume: Any = None,
) -> Sample:
    """Grow chains by Rosenbluth-Boltzmann sampling, with log weights.

    Each chain starts at the origin and grows one site at a time, choosing
    among the free neighbouring sites with probabilities proportional to
    their Boltzmann factors exp(-beta E); its weight gains the sum of those
    factors (the number of free sites without energies) at every step.
    Chains trapped before the final length count with weight 0 at the
    lengths they did not reach, so ``lengths.log_z`` estimates Z_n at every n.

    Parameters
    ----------
    monomers : int
        Sites per chain (``monomers - 1`` bonds), at least 1.
    chains : int
        Chains to start (each one independent unit of the statistics).
    lattice : str, Lattice or _tarvel direction table
        ``"line"``, ``"square"``, ``"square8"``, ``"cubic"``, ``"cubic18"``,
        ``"cubic26"`` or a table (see :func:`tarvel.as_lattice`).
    beta : float
        Inverse temperature multiplying every energy.
    stiffness : float
        Bending energy stiffness * (1 - cos theta) per pair of bonds.
    contact : float, dict or (k, k) array, optional
        Energy -contact for every occupied non-bonded nearest neighbour of a
        new site (the interacting self-avoiding walk; contact > 0 attracts;
        default 0). With ``sequence`` (which needs it): the value of each pair
        of types, a dict over pairs of letters (``{("H", "H"): 1.0}`` is the
        HP model; pairs left out are 0) or a symmetric ``(k, k)`` array for
        integer types; a float gives every pair that value.
    sequence : str or array of int, optional
        A heteropolymer: one type per monomer (``monomers`` of them), as
        letters (``"HPPH..."``) or integer types ``0 .. k-1``. The energy of a
        new site comes natively from the same look at its neighbours, no
        Python call per site. ``sample.model`` records the sequence and the
        contact matrix.
    box : int, sequence of int or (low, high), optional
        Confine every site to a box: an int ``h`` (every axis within
        ``-h .. h``), one half side per axis of the lattice, or a pair of
        ``(low, high)`` corners. The box must hold the origin.
    energy : callable, optional
        Extra energy ``energy(points, site) -> float`` of placing the next
        site; ``points`` is a read-only ``(n, 3)`` int32 view of the chain,
        valid for the call only, ``site`` an (x, y, z) tuple. ``_tarvel``'s
        own energy functions are accepted too. Slow path: called through
        Python for every candidate site. With several ``workers`` it is
        still called by one thread at a time, so a function with state (a
        generator, a counter) needs no lock of its own.
    inside : callable, optional
        Boundary ``inside(site) -> bool``; sites where it is False are not
        grown to. Slow path, and called one at a time, like ``energy``.
    seed : int, sequence, SeedSequence or None
        Anything :class:`numpy.random.SeedSequence` accepts. The same seed
        gives the same Sample bit for bit.
    keep : int, optional
        Most final chains to keep in ``points`` (default: all).
    blocks : int, optional
        Independent blocks the chains are grown in: the units of the parallel
        work and of :meth:`Sample.jackknife` (up to 4096; the Sample keeps at
        most 64 apart, neighbouring blocks pooled in pairs beyond that). Default: from the
        run's size alone: 16 blocks of at least 16 chains where there are
        enough chains, and more, up to 64 (a multiple of 8), where each still
        holds about 2 * 10^6 sites. The seed and the blocks fix the result, bit for
        bit, whatever ``workers`` or ``executor``.
    reweight : sequence of float, optional
        Other inverse temperatures at which to count every chain as well, with
        its weight times exp(-(beta' - beta) E) for its energy E (contacts,
        bends, a sequence's pairs, an energy function): :meth:`Sample.at` gives
        the per-length table at each. Sound near ``beta``, where the chains
        grown cover the energies that matter there; the reweighted ESS tells.
    reweight_lengths : sequence of int, optional
        The lengths at which to keep the reweighted tables (default every
        length). Reweighting costs an exponential per inverse temperature at
        every length a chain reaches: a few lengths keep it off the growth.
    wall : bool
        Graft the chain to an impenetrable wall: its first monomer at height 0
        (the last coordinate: y in 2D, z in 3D) and every site at height >= 0.
        On the lattices with diagonal steps too, a site's height alone decides:
        no step between sites of height >= 0 passes below the wall.
    slit : int, optional
        A second wall at this height (>= 1; implies ``wall``): every site at
        0 <= height <= slit, and both walls are surfaces.
    surface : float, dict or array, optional
        Energy gained by each monomer on a wall other than the grafted first
        one (a surface contact): a chain with m of them weighs
        ``exp(beta * surface * m)``; ``surface > 0`` attracts, and
        ``exp(beta * surface)`` is the surface fugacity. With ``sequence``, one
        energy per type: a dict over letters (``{"H": 1.0}``; types left out
        are 0) or an array over integer types. Needs a wall.
    force : float
        A force on the last monomer: the chain weighs ``exp(beta * force * c)``,
        c the last site's coordinate along ``pull`` (``force > 0`` pulls it
        away from the wall, or along +x).
    pull : "height" or "x"
        The direction of ``force``: the height (away from the wall; for a free
        chain, along the last axis) or x (along the wall).
    workers : int or "auto"
        Threads to grow blocks of chains on.
    executor : concurrent.futures.Executor, optional
        Where to run the blocks instead (a process pool, a Dask executor).
    progress : callable or tqdm bar, optional
        Told the fraction of blocks done as they finish.
    checkpoint : str, os.PathLike or tarvel.Checkpoint, optional
        Write the run's checkpoint there as it runs (every five minutes
        unless the :class:`tarvel.Checkpoint` says otherwise), so that a
        killed run can be resumed; a checkpoint already there is refused.
        Runs with Python ``energy`` or ``inside`` functions cannot be
        checkpointed.
    resume : str, os.PathLike or tarvel.Checkpoint, optional
        Continue the run of this checkpoint (and write on to it): the blocks
        it holds are not grown again, and the Sample is the one the run would
        have given uninterrupted, bit for bit. The other arguments must be
        the run's (``seed`` may be left out: the run's is taken);
        ``tarvel.Checkpoint(path, extend=True)`` lets ``chains`` grow (see
        :func:`tarvel.perm`).

    Returns
    -------
    Sample
        ``method == "rosenbluth"``; ``tours`` = ``attempts`` = chains started.
        With a wall or a force, ``lengths`` also holds the mean surface contacts,
        the fraction adsorbed, the end's height and its x at every length.

    Raises
    ------
    ValueError, TypeError
        For invalid arguments.
    """
    return _run(
        method="rosenbluth",
        monomers=monomers,
        tours=_validate.count(chains, "chains", 1),
        lattice=lattice,
        beta=beta,
        stiffness=stiffness,
        contact=contact,
        sequence=sequence,
        box=box,
        energy=energy,
        inside=inside,
        thresholds=None,
        seed=seed,
        keep=keep,
        blocks=blocks,
        reweight=reweight,
        reweight_lengths=reweight_lengths,
        wall=wall,
        slit=slit,
        surface=surface,
        force=force,
        pull=pull,
        workers=workers,
        executor=executor,
        progress=progress,
        checkpoint=checkpoint,
        resume=resume,
    )


@interruptible
def perm(
    monomers: int,
    tours: int,
    lattice: Any = "cubic",
    *,
    beta: float = 1.0,
    stiffness: float = 0.0,
    contact: Optional[_sequence.ContactSpec] = None,
    sequence: Any = None,
    box: _validate.BoxSpec = None,
    energy: Optional[_EnergyFunction] = None,
    inside: Optional[_InsideFunction] = None,
    thresholds: Union[str, None, tuple[Sequence[float], Sequence[float]]] = "auto",
    seed: Any = None,
    keep: Optional[int] = 1000,
    blocks: Optional[int] = None,
    reweight: Optional[Sequence[float]] = None,
    reweight_lengths: Optional[Sequence[int]] = None,
    wall: bool = False,
    slit: Optional[int] = None,
    surface: _surface.SurfaceSpec = 0.0,
    force: float = 0.0,
    pull: str = "height",
    workers: Union[int, str] = 1,
    executor: Any = None,
    progress: Any = None,
    checkpoint: Any = None,
    resume: Any = None,
) -> Sample:
    """Grow PERM tours (pruned-enriched Rosenbluth), with log weights.

    A tour starts at the one-site chain and grows depth-first by
    Rosenbluth-Boltzmann steps. After every step the chain's weight W at its
    length n is compared with that length's thresholds: above the upper one,
    W_high, the chain goes on as k = min(1 + floor(W / W_high), q) copies of
    weight W / k (q the number of lattice neighbours); below the lower one
    it is pruned with probability 1/2 and doubled otherwise. Copies are
    explored one after the other by taking sites back, so a tour needs
    memory in proportion to ``monomers`` only. Every chain reaching length n
    counts for length n: ``lengths`` gives log Z_n (the summed weight at n
    over tours, per tour), <R^2>_n and <Rg^2>_n at every n.

    Parameters
    ----------
    monomers : int
        Sites of the longest chains (``monomers - 1`` bonds), at least 1.
    tours : int
        Tours to grow (the independent units of the statistics).
    lattice, beta, stiffness, contact, sequence, box, energy, inside
        As for :func:`tarvel.rosenbluth`.
    thresholds : "auto", None or (lower, upper)
        ``"auto"`` (Grassberger's recipe): at length n the upper
        threshold is Z_n (c_n / c_0)^2 and the lower one a fifth of it,
        where Z_n is the running estimate of the partition sum and c_n / c_0
        the chains at n per tour so far; this aims at about one chain per
        tour at every length. Tours are grown in blocks: block i starts from
        the sums of the blocks j with 8 j + 2 <= i (a rule of block indices,
        so the result does not depend on how blocks are scheduled, and one
        that leaves no worker waiting for a round to end) and updates them with its own
        tours as it goes, the running tour included, so a tour cannot explode
        on a poor early estimate. Every enrichment and pruning keeps the
        expected weight given everything grown before it, and a block's
        thresholds depend only on blocks grown independently of it, so Z_n
        (and the weighted sums behind <R^2>_n) stay unbiased. ``None``: no
        population control (every tour is one Rosenbluth chain). A pair of
        sequences: natural logs of the lower and upper weight thresholds,
        one per length 1..monomers (``-inf`` / ``inf`` to switch off).
    seed : int, sequence, SeedSequence or None
        Anything :class:`numpy.random.SeedSequence` accepts; the same seed
        gives the same Sample bit for bit, whatever ``workers``.
    keep : int or None
        Most final chains to keep in ``points`` (whole tours, default 1000;
        None keeps all). The per-length statistics never need them.
    blocks : int, optional
        Independent blocks of tours, as for :func:`tarvel.rosenbluth`.
    reweight, reweight_lengths : optional
        Other inverse temperatures and where to keep their tables, as for
        :func:`tarvel.rosenbluth`.
    wall, slit, surface, force, pull : optional
        A grafted chain, its surface energy and a force on its last monomer,
        as for :func:`tarvel.rosenbluth`.
    workers, executor, progress
        As for :func:`tarvel.rosenbluth`.
    checkpoint, resume : optional
        Checkpoints of a long run, as for :func:`tarvel.rosenbluth`. With
        ``resume=tarvel.Checkpoint(path, extend=True)`` and more ``tours``
        than the run had, the run keeps its blocks and grows more, of the
        size of its smallest block, seeded by their index: the sums are
        those of ``perm(..., blocks=k)`` grown from the start (k the new
        number of blocks, at most 64, when the tours added are a multiple of
        that size), the thresholds of the new blocks learned by the same rule
        from the blocks before them; otherwise it is statistically the same
        run. The kept chains are the first of its blocks, as before.

    Returns
    -------
    Sample
        ``method == "perm"``.

    Raises
    ------
    ValueError, TypeError
        For invalid arguments.
    """
    return _run(
        method="perm",
        monomers=monomers,
        tours=_validate.count(tours, "tours", 1),
        lattice=lattice,
        beta=beta,
        stiffness=stiffness,
        contact=contact,
        sequence=sequence,
        box=box,
        energy=energy,
        inside=inside,
        thresholds=thresholds,
        seed=seed,
        keep=keep,
        blocks=blocks,
        reweight=reweight,
        reweight_lengths=reweight_lengths,
        wall=wall,
        slit=slit,
        surface=surface,
        force=force,
        pull=pull,
        workers=workers,
        executor=executor,
        progress=progress,
        checkpoint=checkpoint,
        resume=resume,
    )
