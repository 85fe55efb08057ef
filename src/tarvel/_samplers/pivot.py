"""The pivot algorithm: Markov chains of self-avoiding walks of fixed length.

Each chain keeps its walk in a SAW-tree, a balanced binary tree over the
bonds whose nodes hold the lattice symmetry of their right half against
their left, the bounding box, end point and position sums of their subwalk.
An attempt picks a site uniformly among the ``monomers - 1`` sites that have
a part after them and a symmetry of the lattice uniformly (the identity
counts as a rejected attempt), turns the part after the site by it, and
accepts when the walk stays self-avoiding; the test descends the tree only
where bounding boxes meet, so an attempt costs O(log N) or less instead of
O(N). R^2 and Rg^2 come from the root in O(1), so recording them costs
nothing extra. The chain's stationary law is the uniform law on the walks
of ``monomers`` sites.

A symmetry maps every step to one of its own class (its orbit under the
symmetries): on the square and cubic lattices there is one class, but on
square8, cubic18 and cubic26 axis and diagonal steps are different classes,
and a pivot never changes the class of the bond at any position along the
walk. There the chain mixes pivots with local moves that do: a bridge
re-draws ``bonds`` consecutive bonds between two sites that stay, uniformly
among the other sequences of as many steps with the same displacement and
distinct sites; an end move re-draws the ``bonds`` bonds at one end,
uniformly among the other sequences from the site that stays. Both
proposals are symmetric and accepted when the new sites are free, so the
uniform law stays the chain's stationary law. Bridges alone would keep the
parity of the number of bonds with an odd coordinate sum (it is the parity
of the displacement they keep); end moves change it, and with pivots the
chain reaches every walk. ``restricted=True`` keeps pivots only: the chain
then samples the walks with the start's sequence of bond classes.

Checkpoints: with ``checkpoint=`` or ``resume=`` a chain runs in slices of a
few per interval and hands back its whole state between them: during the
warm-up the steps it has left (see :mod:`tarvel._samplers.pivot_warmup`),
then its tree (a byte a site and a byte a node), its engine, its counts and
its series so far, ending a slice only right after a record so that the
records fall where one run puts them. A resumed run's series and walks are
the uninterrupted run's, bit for bit. Extended, a finished chain goes on from
its saved state for the attempts added (its records then are those of a run
of the larger attempts with the same ``every``), and new chains are new blocks.
"""

from __future__ import annotations

import time
import warnings
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor as ThreadPool
from dataclasses import dataclass, replace
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarvel import _checkpoint, _core, _validate
from tarvel._lattices import Lattice, as_lattice, whole_numbers
from tarvel._native import record_fields, restore_record
from tarvel._results.pivot_result import PivotResult, ShortRunWarning
from tarvel._runner import resolve_workers, run_blocks
from tarvel._runner.blocks import Partial
from tarvel._runner.interrupts import interruptible
from tarvel._samplers import pivot_warmup
from tarvel._samplers.pivot_warmup import ROD_SITES, warmed_chain
from tarvel._seeds import SeedBlocks, block_sequence, block_words, seed_sequence

#: Observables a pivot run can record ("kinds": the fraction of bonds of each class).
OBSERVABLES = ("r2", "rg2", "kinds")

#: Default mix of local moves on lattices with several classes of steps:
#: (fraction of attempts that are local moves, fraction of those at an end,
#: bonds per move), by lattice name; LOCAL_MIX[None] for any other lattice.
#: On square8, chosen with bench/pivot_mix.py at N = 10^3 and 10^4 for the
#: fractions of bonds of each kind, the slowest observables (their time grows
#: as N / local moves, pivots never change them). On cubic18 and cubic26 the
#: mix serves R^2, which local moves barely move: with a quarter of local
#: moves its autocorrelation time per attempt is within 1.5 times the cubic
#: lattice's (at 4000 sites: 28 and 23 attempts against 20; 105-160 with 90%
#: local moves), while the kinds still decorrelate in about 2 N attempts.
LOCAL_MIX = {
    "square8": (0.75, 0.02, 4),
    "cubic18": (0.25, 0.02, 3),
    "cubic26": (0.25, 0.02, 3),
    None: (0.9, 0.02, 3),
}

#: Autocorrelation time of R^2 per attempt under the default mix, over the
#: cubic lattice's with pivots alone (bench/pivot_mix.py, 1000-4000 sites),
#: where it exceeds what the share of pivots alone implies.
R2_TAU_RATIO = {"cubic18": 1.5, "cubic26": 1.5}

#: Records per chain aimed at when ``every`` is None.
DEFAULT_RECORDS = 100_000

#: Longest walk a chain accepts (site coordinates stay in 32-bit integers).
MAX_MONOMERS = 1 << 30


def _integer_points(start: ArrayLike, monomers: int, chains: int) -> NDArray[np.int32]:
    """The start walk(s) as a (chains, monomers, 3) int32 array."""
    arr = whole_numbers(
        start,
        "start must hold integer lattice coordinates",
        "start must be an integer array, not of dtype {dtype}",
    )
    if arr.ndim == 2:
        arr = np.broadcast_to(arr, (chains,) + arr.shape)
    if arr.ndim != 3 or arr.shape[1:] != (monomers, 3) or arr.shape[0] != chains:
        raise ValueError(
            f"start must have shape ({monomers}, 3) or ({chains}, {monomers}, 3), "
            f"not {np.shape(start)}"
        )
    if np.abs(arr).max(initial=0) >= 2**31 - 2**30:
        raise ValueError("start coordinates are too large")
    return np.ascontiguousarray(arr, dtype=np.int32)


def step_classes(lat: Lattice) -> NDArray[np.int64]:
    """The class of every step of a lattice: the index of the first step of its orbit
    under the lattice symmetries the pivot chains use."""
    steps = np.ascontiguousarray(lat.steps, dtype=np.int32)
    images = np.einsum("gij,sj->gsi", _core.symmetry_matrices(steps), steps)
    index = {tuple(row): k for k, row in enumerate(steps.tolist())}
    return np.array(
        [
            min(index[tuple(images[g, k])] for g in range(images.shape[0]))
            for k in range(len(steps))
        ],
        dtype=np.int64,
    )


def bond_kinds(lat: Lattice) -> list[tuple[int, str]]:
    """The classes of steps of a lattice as (column, name) pairs: the column of the class in
    the chains' counts (classes in the order of their first steps, see :func:`step_classes`)
    and its name, "axis", "diagonal" (2D) or "face" and "body" (3D) by the number of non-zero
    coordinates of its steps, listed in that order; "class<i>" where that is ambiguous."""
    steps = np.asarray(lat.steps)
    firsts = list(dict.fromkeys(step_classes(lat).tolist()))
    by_count = {1: "axis", 2: "face" if np.any(steps[:, 2] != 0) else "diagonal", 3: "body"}
    counts = [int(np.count_nonzero(steps[c])) for c in firsts]
    if len(set(counts)) < len(counts):
        return [(i, f"class{i}") for i in range(len(firsts))]
    return sorted(((i, by_count[c]) for i, c in enumerate(counts)), key=lambda p: counts[p[0]])


#: Pivots a chain of the scaling study makes per length by default: nu on the
#: cubic lattice to better than 0.001 in about two minutes on one core.
DEFAULT_PIVOTS = 400_000


def _local_mix(
    lat: Lattice,
    restricted: bool,
    local: Optional[float],
    ends: Optional[float],
    bonds: Optional[int],
) -> tuple[float, float, int]:
    """The (local, ends, bonds) the chains run with."""
    several = len(set(step_classes(lat).tolist())) > 1
    if restricted:
        if local:
            raise ValueError(
                "restricted=True keeps pivots only: local moves would change the bonds' classes"
            )
        return (0.0, 0.0, 0)
    default = LOCAL_MIX.get(lat.name, LOCAL_MIX[None])
    local = (default[0] if several else 0.0) if local is None else _fraction(local, "local")
    ends = default[1] if ends is None else _fraction(ends, "ends")
    bonds = default[2] if bonds is None else _validate.count(bonds, "bonds", 2, 4)
    if local == 0.0:
        if several:
            raise ValueError(
                f"on the {lat.name} lattice a pivot never changes a bond's class (axis or "
                "diagonal step), so pivots alone cannot reach every walk: give local > 0, or "
                "restricted=True to sample the walks with the start's sequence of bond classes"
            )
        return (0.0, 0.0, 0)
    if several and ends == 0.0:
        # Bridges keep the end-to-end vector of the bonds they re-draw and pivots keep
        # every bond's class: together they keep the parity of the number of bonds of
        # some classes (of axis bonds on square8 and cubic18), which only end moves change.
        raise ValueError(
            f"on the {lat.name} lattice ends=0 leaves only local moves inside the walk, "
            "which with pivots never change the parity of the number of bonds of some "
            "classes, so the chain cannot reach every walk: give ends > 0"
        )
    return (local, ends, bonds)


def default_attempts(lattice: Any, pivots: int = DEFAULT_PIVOTS) -> int:
    """Attempts per chain under the lattice's default mix that estimate <R^2> about as
    well as ``pivots`` attempts of pivots alone on the cubic lattice: at least
    ``pivots`` pivots among them, and more where R^2 decorrelates slower per attempt
    (``R2_TAU_RATIO``). The fractions of bonds of each kind, which no fit of nu
    uses, are not counted."""
    lat = as_lattice(lattice)
    local = _local_mix(lat, False, None, None, None)[0]
    return round(pivots * max(1.0 / (1.0 - local), R2_TAU_RATIO.get(lat.name, 1.0)))


def _fraction(value: object, name: str) -> float:
    value = _validate.real(value, name)
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"{name} must lie in [0, 1], not {value}")
    return value


#: Bytes per site the automatic warm-up holds besides the chain while it makes
#: the start walk: the halves travel as one byte a bond and are joined natively,
#: so at most a half's tree lives beside the chain (measured: a peak of 18 bytes
#: a site at 10^7 sites on the cubic lattice, whose chain holds 10).
WARMUP_BYTES_PER_SITE = 8
#: Bytes per site of a given start while its chain is built (the array and its
#: native copy).
START_BYTES_PER_SITE = 24
#: Bytes per site of a finished chain's walk: one byte per bond while the
#: chains run, then 12 in the result's walks (none more when kept compact).
WALK_BYTES_PER_SITE = 13
#: Sites of the chain that measures the bytes per site of the real ones.
_PROBE_SITES = 4096


def _check_memory(
    tasks: Sequence[_ChainTask], workers: Union[int, str], executor: Any, compact: bool = False
) -> None:
    """MemoryError, before any work (the warm-up included), when everything the
    run holds at once cannot fit: the chains running at a time with their
    start walks, and every chain's series and walk."""
    first = tasks[0]
    steps, monomers, start, warmup = first.steps, first.monomers, first.start, first.warmup
    attempts, every, with_rg2, with_kinds, mix = (
        first.attempts,
        first.every,
        first.rg2,
        first.kinds,
        first.mix,
    )
    chains = len(tasks)
    # No longer than the chains: its sites must fit in 32-bit coordinates as theirs do.
    sites = min(monomers, _PROBE_SITES)
    probe = _core.pivot_rod(steps, sites, np.zeros(1, dtype=np.uint32))
    probe.set_moves(*mix)
    probe.run(1, 1, with_rg2, None, with_kinds)  # takes what a recording chain takes
    chain = probe.memory_bytes / sites
    if start is not None:
        making = START_BYTES_PER_SITE
    elif warmup is None and monomers > ROD_SITES:
        making = WARMUP_BYTES_PER_SITE
    else:
        making = 0  # the straight rod
    if executor is None:
        at_once = min(chains, resolve_workers(workers))
    else:  # a process pool or a cluster runs its chains elsewhere
        at_once = getattr(executor, "_max_workers", 1) if isinstance(executor, ThreadPool) else 0
    columns = 1 + int(with_rg2) + (len(probe.kind_counts) if with_kinds else 0)
    records = attempts // every
    series = 8.0 * records * columns
    # What the run holds at once, each part with what makes it smaller.
    several = chains > 1
    parts = {
        "the chains running at once": (
            at_once * monomers * (chain + making),
            "fewer monomers" + (", or fewer chains at a time (workers)" if at_once > 1 else ""),
        ),
        "the final walks": (
            chains * monomers * (1 if compact else WALK_BYTES_PER_SITE),
            ("fewer monomers or chains" if several else "fewer monomers")
            + ("" if compact else ", or compact=True"),
        ),
        "the recorded series": (
            chains * 2 * series,  # the series are stacked into one array
            "fewer records (a larger every)" + (" or fewer chains" if several else ""),
        ),
    }
    needed = sum(size for size, _ in parts.values())
    most, (size, remedy) = max(parts.items(), key=lambda part: part[1][0])
    _validate.memory(
        needed,
        f"pivot({monomers}) recording {records} records per chain (attempts={attempts} // "
        f"every={every}) on {chains} chain{'s' if chains > 1 else ''}",
        f"most of it is {most} ({size / 1e9:.3g} GB): {remedy}",
    )


@dataclass(frozen=True)
class _ChainTask:
    """One chain of a run (picklable)."""

    steps: NDArray[np.int32]
    monomers: int
    start: Optional[NDArray[np.int32]]
    words: NDArray[np.uint32]
    seq: np.random.SeedSequence
    warmup: Optional[int]
    attempts: int
    every: int
    rg2: bool
    kinds: bool
    mix: tuple[float, float, int]
    seconds: float = 0.0  # > 0: run in slices of about this long, handing back the state
    state: Optional[dict[str, Any]] = None  # the state a slice handed back, to go on with


@dataclass(frozen=True)
class _ChainRecord:
    """What one chain hands back: its records, its warm-up, its final walk as bonds
    (and, when it ran in slices, its final state, from which it can go on)."""

    stretch: _core.PivotStretch
    warmup: int
    first: NDArray[np.int32]  # the first site
    bonds: NDArray[np.uint8]  # the step index of every bond
    final: Optional[dict[str, Any]] = None


def run_chain(task: _ChainTask, stop: Optional[_core.StopToken]) -> Union[_ChainRecord, Partial]:
    """One chain: warm up, then record. Module level so that executors can pickle it."""
    if task.seconds > 0 or task.state is not None:
        return _run_chain_slice(task, stop)
    warmup = task.warmup
    if warmup is None:
        chain, warmup = warmed_chain(
            task.steps, task.monomers, task.words, task.seq, stop, task.mix
        )
    else:
        if task.start is None:
            chain = _core.pivot_rod(task.steps, task.monomers, task.words)
        else:
            chain = _core.PivotTree(task.steps, task.start, task.words)
        chain.set_moves(*task.mix)
        if warmup:
            chain.run(warmup, 0, False, stop)
    stretch = chain.run(task.attempts, task.every, task.rg2, stop, task.kinds)
    # One byte per site: the walk's sites are rebuilt once the tree is gone.
    first, bonds = chain.compact_walk()
    return _ChainRecord(stretch=stretch, warmup=int(warmup), first=first, bonds=bonds)


#: Attempts of a given warm-up between two looks at the clock.
_WARMUP_STRETCH = 1 << 16


#: The state of a chain between two slices (see _run_chain_slice).
_State = dict[str, Any]


def _start_chain(task: _ChainTask) -> _core.PivotTree:
    """The chain a given warm-up starts from: the rod or the start walk, with its moves."""
    if task.start is None:
        chain = _core.pivot_rod(task.steps, task.monomers, task.words)
    else:
        chain = _core.PivotTree(task.steps, task.start, task.words)
    chain.set_moves(*task.mix)
    return chain


def _restored_chain(task: _ChainTask, state: dict[str, Any]) -> _core.PivotTree:
    chain = _core.pivot_restore(task.steps, state)
    chain.set_moves(*task.mix)
    return chain


def _recording(
    chain: _core.PivotTree, warmup: int, series: Optional[dict[str, Any]] = None
) -> _State:
    """The state of a chain about to record (or recording, with its ``series`` so far)."""
    empty = {
        "r2": np.zeros(0),
        "rg2": np.zeros(0),
        "kinds": np.zeros((0, len(chain.kind_counts))),
        "attempts": 0,
        "accepted": 0,
        "local_attempts": 0,
        "local_accepted": 0,
    }
    return {"phase": "record", "chain": chain, "warmup": int(warmup), "series": series or empty}


def _run_chain_slice(
    task: _ChainTask, stop: Optional[_core.StopToken]
) -> Union[_ChainRecord, Partial]:
    """One slice of a chain: its warm-up or its records go on from ``task.state`` for
    about ``task.seconds``; a Partial with the state reached, or the chain's record."""
    deadline = time.monotonic() + task.seconds if task.seconds > 0 else None
    state: _State = dict(task.state) if task.state is not None else {"phase": "start"}

    def left() -> float:
        return 0.0 if deadline is None else max(deadline - time.monotonic(), 1e-6)

    def out_of_time() -> bool:
        return deadline is not None and time.monotonic() >= deadline

    def handed_back(reached: _State, fraction: float) -> Partial:
        saved = dict(reached)
        if "chain" in saved and not isinstance(saved["chain"], dict):
            saved["chain"] = saved["chain"].state()
        return Partial(replace(task, state=saved), saved, fraction)

    if state["phase"] == "start":
        if task.warmup is None:
            plan = pivot_warmup.warm_up(
                task.steps, task.monomers, task.words, task.seq, stop, task.mix
            )
            state = {"phase": "warmup", "plan": plan}
        else:
            state = {"phase": "given", "chain": _start_chain(task), "made": 0}
    if state["phase"] == "warmup":
        plan = state["plan"]
        if isinstance(plan, dict):
            plan = pivot_warmup.resumed_warm_up(task.steps, task.seq, plan, stop, task.mix)
        done = plan.run(None if deadline is None else left())
        if done is None:
            return handed_back({"phase": "warmup", "plan": plan.state()}, 0.0)
        chain, warmup = pivot_warmup.check_length(done, task.monomers)
        state = _recording(chain, warmup)
    elif state["phase"] == "given":
        chain = state["chain"]
        if isinstance(chain, dict):
            chain = _restored_chain(task, chain)
        made = int(state["made"])
        while made < int(task.warmup or 0):
            step = min(_WARMUP_STRETCH, int(task.warmup or 0) - made)
            chain.run(step, 0, False, stop)
            made += step
            if made < int(task.warmup or 0) and out_of_time():
                return handed_back({"phase": "given", "chain": chain, "made": made}, 0.0)
        state = _recording(chain, int(task.warmup or 0))
    chain = state["chain"]
    if isinstance(chain, dict):
        chain = _restored_chain(task, chain)
    series = dict(state["series"])
    while series["attempts"] < task.attempts:
        stretch = chain.run(
            task.attempts - series["attempts"],
            task.every,
            task.rg2,
            stop,
            task.kinds,
            seconds=left() if deadline is not None else 0.0,
        )
        for name in ("r2", "rg2", "kinds"):
            series[name] = np.concatenate([series[name], getattr(stretch, name)])
        for name in ("attempts", "accepted", "local_attempts", "local_accepted"):
            series[name] = int(series[name]) + int(getattr(stretch, name))
        if series["attempts"] < task.attempts and out_of_time():
            reached = {"phase": "record", "chain": chain, "warmup": state["warmup"]}
            return handed_back({**reached, "series": series}, series["attempts"] / task.attempts)
    first, bonds = chain.compact_walk()
    return _ChainRecord(
        stretch=restore_record("tarvel._core", "PivotStretch", series),
        warmup=int(state["warmup"]),
        first=first,
        bonds=bonds,
        final=chain.state(),
    )


def _saved_record(r: _ChainRecord) -> dict[str, Any]:
    """A finished chain as a checkpoint holds it."""
    return {
        "stretch": r.stretch,
        "warmup": r.warmup,
        "first": r.first,
        "bonds": r.bonds,
        "final": r.final,
    }


def _record_of(saved: dict[str, Any]) -> _ChainRecord:
    return _ChainRecord(**saved)


def _going_on(r: _ChainRecord) -> _State:
    """The state of a finished chain that an extended run continues for more attempts."""
    fields = record_fields(r.stretch)
    series: dict[str, Any] = {k: fields[k] for k in ("r2", "rg2", "kinds")}
    for k in ("attempts", "accepted", "local_attempts", "local_accepted"):
        series[k] = int(fields[k])
    return {"phase": "record", "chain": r.final, "warmup": r.warmup, "series": series}


def _walks(
    steps: NDArray[np.int32], out: Sequence[_ChainRecord], monomers: int
) -> NDArray[np.int32]:
    """The final walks of the chains, (chains, monomers, 3) int32, from their bonds."""
    walks = np.empty((len(out), monomers, 3), dtype=np.int32)
    for i, r in enumerate(out):
        walks[i, 0] = r.first
        np.cumsum(steps[r.bonds], axis=0, dtype=np.int32, out=walks[i, 1:])
        walks[i, 1:] += r.first
    return walks


def _compact_walks(
    out: Sequence[_ChainRecord], monomers: int
) -> tuple[NDArray[np.int32], NDArray[np.uint8]]:
    """The final walks as (first sites (chains, 3) int32, bonds (chains, monomers - 1) uint8)."""
    first = np.array([r.first for r in out], dtype=np.int32).reshape(len(out), 3)
    bonds = np.empty((len(out), monomers - 1), dtype=np.uint8)
    for i, r in enumerate(out):
        bonds[i] = r.bonds
    return first, bonds


def _digest(values: NDArray[np.int32]) -> str:
    """A short digest of integer arrays, to compare without storing them."""
    import hashlib

    return hashlib.sha256(np.ascontiguousarray(values, dtype=np.int32).tobytes()).hexdigest()[:16]


def _go_on(stage: _checkpoint.Stage, attempts: int, every: int) -> None:
    """An extended run with more attempts: its finished chains go on from their state."""
    held = int(stage.saved_counts.get("attempts", attempts))
    if held == attempts:
        return
    if held % every:
        raise _checkpoint.CheckpointError(
            f"the checkpoint {stage.journal.file!r} holds chains of {held} attempts, not a "
            f"multiple of every ({every}): their last records would not fall where a longer "
            "run puts them, so it cannot be extended to more attempts"
        )
    for i, record in list(stage.blocks.items()):
        if record.final is None:
            raise _checkpoint.CheckpointError(
                f"the checkpoint {stage.journal.file!r} holds chain {i} without its final state"
            )
        stage.partial[i] = _going_on(record)
        del stage.blocks[i]


@dataclass(frozen=True)
class PivotRun:
    """A pivot run checked and cut into its chains (:func:`prepare`), not yet run.

    ``tasks`` go to :func:`run_chain` in any runner; :meth:`result` makes the
    :class:`PivotResult` of the records that came back, in chain order. The
    scaling study runs the chains of all its lengths in one runner this way,
    so that no worker waits for a length's last chain.
    """

    tasks: list[_ChainTask]
    lattice: Lattice
    monomers: int
    attempts: int
    every: int
    observables: tuple[str, ...]
    mix: tuple[float, float, int]
    root: np.random.SeedSequence
    compact: bool

    def result(self, out: Sequence[_ChainRecord], complete: bool) -> PivotResult:
        """The result of the leading chains ``out`` (``complete``: all of them)."""
        monomers, attempts, every, lat = self.monomers, self.attempts, self.every, self.lattice
        steps = self.tasks[0].steps
        records = attempts // every
        series = {}
        for name in self.observables:
            if name == "kinds":
                for c, kind in bond_kinds(lat):
                    series[f"bonds_{kind}"] = (
                        np.stack([r.stretch.kinds[:, c] for r in out]) / (monomers - 1)
                        if out
                        else np.zeros((0, records))
                    )
            elif out:
                series[name] = np.stack([getattr(r.stretch, name) for r in out])
            else:
                series[name] = np.zeros((0, records))
        counts = {
            k: np.array([getattr(r.stretch, k) for r in out], dtype=np.int64)
            for k in ("accepted", "local_attempts", "local_accepted")
        }
        result = PivotResult(
            monomers=monomers,
            lattice=lat,
            attempts=attempts,
            warmup=max((r.warmup for r in out), default=0),
            every=every,
            series=series,
            accepted=counts["accepted"],
            local_attempts=counts["local_attempts"],
            local_accepted=counts["local_accepted"],
            moves=self.mix,
            walks=None if self.compact else _walks(steps, out, monomers),
            complete=complete,
            seeds=(SeedBlocks.of(self.root, len(out)),),
        )
        if self.compact:
            result.walk_first, result.walk_bonds = _compact_walks(out, monomers)
        return result


def prepare(
    monomers: int,
    attempts: int,
    lattice: Any = "cubic",
    *,
    seed: Any = None,
    start: Optional[ArrayLike] = None,
    warmup: Optional[int] = None,
    every: Optional[int] = None,
    observables: Union[str, Sequence[str]] = OBSERVABLES,
    chains: int = 1,
    restricted: bool = False,
    local: Optional[float] = None,
    ends: Optional[float] = None,
    bonds: Optional[int] = None,
    workers: Union[int, str] = 1,
    executor: Any = None,
    compact: bool = False,
) -> PivotRun:
    """Check the arguments of :func:`pivot` and cut the run into its chains, running
    nothing (``workers`` and ``executor`` serve the memory check)."""
    monomers = _validate.count(monomers, "monomers", 2, MAX_MONOMERS)
    attempts = _validate.count(attempts, "attempts", 1)
    chains = _validate.count(chains, "chains", 1)
    restricted = _validate.flag(restricted, "restricted")
    compact = _validate.flag(compact, "compact")
    lat = as_lattice(lattice)
    if isinstance(observables, str):
        observables = (observables,)
    observables = tuple(observables)
    unknown = [o for o in observables if o not in OBSERVABLES]
    if unknown or not observables:
        raise ValueError(
            f"observables must be a non-empty selection of {OBSERVABLES}, not {observables!r}"
        )
    every = (
        max(1, attempts // DEFAULT_RECORDS) if every is None else _validate.count(every, "every", 1)
    )
    if every > attempts:
        raise ValueError(f"every ({every}) must not exceed attempts ({attempts})")
    starts = None if start is None else _integer_points(start, monomers, chains)
    if warmup is None and starts is not None:
        warmup = 0
    if warmup is not None:
        warmup = _validate.count(warmup, "warmup", 0)
    steps = np.ascontiguousarray(lat.steps, dtype=np.int32)
    root = seed_sequence(seed)

    # Check the lattice and the start walks here, where a bad one raises at once.
    probe_words = np.zeros(1, dtype=np.uint32)
    probe = _core.pivot_rod(steps, 2, probe_words)
    if probe.symmetries < 2:
        raise ValueError("the lattice has no symmetry besides the identity: no pivot can move")
    mix = _local_mix(lat, restricted, local, ends, bonds)
    probe.set_moves(*mix)  # ValueError for a mix the chains refuse
    if start is not None and starts is not None:
        for walk in starts[:1] if np.ndim(start) == 2 else starts:
            _core.PivotTree(steps, walk, probe_words)  # ValueError unless a walk of the lattice

    tasks = [
        _ChainTask(
            steps=steps,
            monomers=monomers,
            start=None if starts is None else starts[i],
            words=block_words(root, i),
            seq=block_sequence(root, i),
            warmup=warmup,
            attempts=attempts,
            every=every,
            rg2="rg2" in observables,
            kinds="kinds" in observables,
            mix=mix,
        )
        for i in range(chains)
    ]
    _check_memory(tasks, workers, executor, compact)
    return PivotRun(
        tasks=tasks,
        lattice=lat,
        monomers=monomers,
        attempts=attempts,
        every=every,
        observables=observables,
        mix=mix,
        root=root,
        compact=compact,
    )


def open_stage(
    run: PivotRun, checkpoint: Any, resume: Any
) -> tuple[Optional[_checkpoint.Stage], Optional[_checkpoint.Journal]]:
    """The checkpoint stage of a prepared run and its journal (None, None without
    checkpoints), the chains it holds made ready to go on (see :func:`pivot`)."""
    task = run.tasks[0]
    starts = [t.start for t in run.tasks if t.start is not None]
    settings = {
        "monomers": run.monomers,
        "lattice": run.lattice.name,
        "steps": task.steps.tolist(),
        "start": _digest(np.stack(starts)) if starts else None,
        "warmup": task.warmup,
        "every": run.every,
        "observables": list(run.observables),
        "moves": list(run.mix),
        "compact": bool(run.compact),
        "seed": _checkpoint.seed_entry(run.root),
    }
    counts = {"attempts": run.attempts, "chains": len(run.tasks)}
    stage, journal = _checkpoint.open_stage(
        checkpoint, resume, what="pivot", settings=settings, counts=counts
    )
    if stage is not None:
        keeps_chains(stage)
        _go_on(stage, run.attempts, run.every)
    return stage, journal


def keeps_chains(stage: _checkpoint.Stage) -> None:
    """Make ``stage`` hold chains of :func:`run_chain`: finished ones as records, running
    ones as the state they handed back (tasks made with ``seconds=stage.slice_seconds``)."""
    stage.convert(_saved_record, _record_of)
    stage.attach = lambda task, state: replace(task, state=state)


@interruptible
def pivot(
    monomers: int,
    attempts: int,
    lattice: Any = "cubic",
    *,
    seed: Any = None,
    start: Optional[ArrayLike] = None,
    warmup: Optional[int] = None,
    every: Optional[int] = None,
    observables: Union[str, Sequence[str]] = OBSERVABLES,
    chains: int = 1,
    restricted: bool = False,
    local: Optional[float] = None,
    ends: Optional[float] = None,
    bonds: Optional[int] = None,
    workers: Union[int, str] = 1,
    executor: Any = None,
    progress: Any = None,
    compact: bool = False,
    checkpoint: Any = None,
    resume: Any = None,
) -> PivotResult:
    """Sample self-avoiding walks of fixed length by the pivot algorithm.

    Parameters
    ----------
    monomers : int
        Sites of the walk (at least 2).
    attempts : int
        Pivot attempts per chain after the warm-up (at least 1).
    lattice : str, Lattice or _tarvel.lattice_map_t
        The lattice (see :func:`tarvel.as_lattice`); it needs a symmetry besides
        the identity.
    seed : int, sequence of int, numpy.random.SeedSequence or None
        Chain ``i`` runs on the child stream ``i`` of this seed: the same seed
        gives the same series bit for bit, however the chains are run.
    start : array_like, optional
        The start walk: a self-avoiding walk of the lattice's steps, shape
        ``(monomers, 3)`` (every chain starts from it, e.g. a chain of a
        :class:`Sample`) or ``(chains, monomers, 3)``. Default: a start close
        to equilibrium (see ``warmup``).
    warmup : int, optional
        Attempts before the first record, from ``start`` or, without one, from
        the straight walk along the lattice's first step. Default: 0 from a
        given start; without one, the automatic warm-up: walks of up to 256
        sites start from the straight walk and run until 10 pivots per site
        were accepted; longer walks start from two halves of a warmed chain of
        half the length joined end to end (the second half turned by a random
        lattice symmetry until the union is self-avoiding) and run until 2
        pivots per site were accepted. Counting accepted pivots matters: a
        pivot is the only move that changes the angle at its site, and the
        acceptance falls with the length (about 0.1 on the square lattice at
        10^5 sites), so a warm-up of a fixed number of attempts per site
        leaves long walks too straight.
    every : int, optional
        Attempts between records. Default: ``max(1, attempts // 100000)``, so
        at most about 10^5 records per chain.
    observables : sequence of str
        What to record: ``"r2"`` (squared end-to-end distance), ``"rg2"``
        (squared radius of gyration), ``"kinds"`` (the fraction of bonds of
        each class of steps, as series ``"bonds_<kind>"``, e.g.
        ``"bonds_axis"``); each costs O(1) per record.
    chains : int
        Independent chains, each with its own seed stream.
    restricted : bool
        Pivots only, on lattices with more than one class of steps (square8,
        cubic18, cubic26), where pivots keep the class of every bond: the chain
        then samples uniformly only the walks whose sequence of bond classes is
        the start's (the straight walk: every bond of the first step's class),
        not all walks. Default False: local moves join the pivots there and
        every walk is sampled.
    local : float, optional
        Fraction of the attempts that are local moves. Default: 0 on lattices
        with one class of steps (and with ``restricted=True``), else
        0.75 on square8, 0.25 on cubic18 and cubic26 and 0.9 on other
        lattices, chosen by autocorrelation time per CPU-second.
    ends : float, optional
        Fraction of the local moves made at an end of the walk (the others
        are bridges). Default 0.02. Where local moves run it must be above
        0: bridges and pivots alone keep the parity of the number of bonds
        of some classes, so the chain would not reach every walk.
    bonds : int, optional
        Bonds a local move re-draws, 2 to 4. Default: 4 on square8, else 3.
    workers, executor, progress
        How the chains run, as for :func:`tarvel.perm`.
    compact : bool
        Hand the final walks back as one byte a bond (``walk_first`` and
        ``walk_bonds`` of the result, ``walks`` None) instead of twelve bytes
        a site: for walks of 10^8 sites and more. :meth:`PivotResult.walk`
        and :func:`tarvel.expand_walk` rebuild the sites.
    checkpoint, resume : str, os.PathLike or tarvel.Checkpoint, optional
        Checkpoints of a long run, as for :func:`tarvel.perm`: the chains run
        in slices, a few per interval, and hand back their whole state (during
        the warm-up too), so that a kill loses about an interval of work and a
        resumed run gives the same series and walks bit for bit (``seed`` and
        ``every`` may be left out: the run's are taken). With
        ``resume=tarvel.Checkpoint(path, extend=True)``, more ``attempts`` go on
        with every chain from where it ended (the run's attempts must be a
        multiple of ``every``; the records are then those of a run made with
        the larger attempts and the same ``every``), and more ``chains`` add
        chains seeded by their index.

    Returns
    -------
    PivotResult

    Warns
    -----
    ShortRunWarning
        When the chains are cut into batches for the error bars (fewer than
        32 chains) and a batch holds fewer than 2 accepted pivots per site:
        the error bars may then be too small (see :meth:`PivotResult.mean`).

    Raises
    ------
    ValueError
        For counts out of range, an unknown observable, a start walk of the
        wrong shape or that is not a self-avoiding walk of the lattice, a
        lattice without symmetries, a move fraction outside [0, 1], local
        moves with ``restricted=True``, ``local=0`` on a lattice with
        several classes of steps without ``restricted=True``, or ``ends=0``
        there with local moves; for a start of floats that are not whole
        numbers.
    TypeError
        For counts that are not integers, fractions that are not numbers or a
        start that is neither an integer array nor floats holding whole numbers.
    """
    saved = _checkpoint.saved_settings(checkpoint, resume)
    if saved is not None and every is None and isinstance(saved.get("every"), int):
        every = saved["every"]  # a run resumed without it records as it began
    run = prepare(
        monomers,
        attempts,
        lattice,
        seed=_checkpoint.resumed_seed(seed, checkpoint, resume),
        start=start,
        warmup=warmup,
        every=every,
        observables=observables,
        chains=chains,
        restricted=restricted,
        local=local,
        ends=ends,
        bonds=bonds,
        workers=workers,
        executor=executor,
        compact=compact,
    )
    stage, journal = open_stage(run, checkpoint, resume)
    if stage is not None:
        run = replace(run, tasks=[replace(t, seconds=stage.slice_seconds) for t in run.tasks])
    finished = False
    try:
        done = run_blocks(
            run_chain, run.tasks, workers=workers, executor=executor, progress=progress, stage=stage
        )
        finished = done.complete
    finally:
        if journal is not None:
            journal.close(finished=finished)
    result = run.result(done.results, done.complete)
    note = result.short_run() if result.complete else None
    if note is not None:
        # stacklevel 3: the caller's line, past the interruptible wrapper.
        warnings.warn(f"pivot: {note}", ShortRunWarning, stacklevel=3)
    return result
