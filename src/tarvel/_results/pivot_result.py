"""The result of pivot runs: series of observables and the final walks."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarvel._lattices import Lattice, as_lattice
from tarvel._results import storage
from tarvel._seeds import SeedBlocks
from tarvel.stats.batch_means import BATCHES, BatchMeans, batch_means

#: Accepted pivots per site a batch must hold for the batch means to be
#: independent: every site has then been turned about twice, and the local
#: shape of the walk, the slowest part of the chain, has moved on.
BATCH_PIVOTS = 2.0


def _short_of(value: float, limit: float) -> str:
    """``value`` (below ``limit``) with the digits that show it is below: 1.96, not 2."""
    for digits in range(2, 17):
        text = f"{value:.{digits}g}"
        if float(text) < limit:
            return text
    return repr(value)


def _rounded_up(value: float) -> int:
    """``value`` rounded up to two significant digits: a figure that reaches it."""
    scale = 10.0 ** max(0, int(np.floor(np.log10(max(value, 1.0)))) - 1)
    return int(np.ceil(value / scale) * scale)


def expand_walk(first: ArrayLike, bonds: ArrayLike, lattice: Any) -> NDArray[np.int32]:
    """The sites of a walk given compactly: its first site ``first`` (3 integers)
    and the index of every bond's step among ``lattice``'s steps (``bonds``, one
    byte each, as ``PivotResult.walk_bonds`` holds them); ``(len(bonds) + 1, 3)``
    int32."""
    steps = np.asarray(as_lattice(lattice).steps, dtype=np.int32)
    bonds = np.asarray(bonds)
    if bonds.ndim != 1 or (bonds.size and (bonds.min() < 0 or bonds.max() >= len(steps))):
        raise ValueError(f"bonds must be a 1-D array of step indices below {len(steps)}")
    out = np.empty((len(bonds) + 1, 3), dtype=np.int32)
    out[0] = np.asarray(first, dtype=np.int32)
    np.cumsum(steps[bonds], axis=0, dtype=np.int32, out=out[1:])
    out[1:] += out[0]
    return out


class ShortRunWarning(RuntimeWarning):
    """A pivot run too short for its own autocorrelation: its error bars may be too small."""


@dataclass(repr=False, eq=False)
class PivotResult:
    """The series and final walks of independent pivot chains.

    Attributes
    ----------
    monomers : int
        Sites of every walk.
    lattice : Lattice
        The lattice the walks live on.
    attempts : int
        Attempts per chain after the warm-up.
    warmup : int
        Attempts per chain before the first record (with the automatic
        warm-up, the most any chain made after its start walk).
    every : int
        Attempts between records.
    series : dict of str to numpy.ndarray
        For each recorded observable (``"r2"``: squared end-to-end distance,
        ``"rg2"``: squared radius of gyration, ``"bonds_<kind>"``: the
        fraction of bonds of one class of steps, e.g. ``"bonds_axis"``), a
        float64 array of shape ``(chains, records)``.
    accepted : numpy.ndarray
        Accepted attempts per chain after the warm-up (int64), pivots and
        local moves together.
    walks : numpy.ndarray or None
        The final walk of every chain, ``(chains, monomers, 3)`` int32; None
        when the run kept them compact (``compact=True``).
    complete : bool
        False when the run was stopped before every chain finished; the
        result then holds the chains that did.
    local_attempts, local_accepted : numpy.ndarray
        Local moves attempted and accepted per chain after the warm-up (int64).
    walk_first, walk_bonds : numpy.ndarray or None
        With ``compact=True``: the first site of every final walk,
        ``(chains, 3)`` int32, and the index of every bond's step in the
        lattice's steps, ``(chains, monomers - 1)`` uint8 (one byte a bond
        instead of twelve a site); :meth:`walk` or
        :func:`tarvel.expand_walk` rebuilds the sites.
    moves : tuple
        The mix ``(local, ends, bonds)`` the chains ran with (see
        :func:`tarvel.pivot`); ``local`` 0: pivots only.
    seeds : tuple of SeedBlocks
        The root seed and the chains of it the result holds (chain ``i`` ran
        on the child stream ``i``).
    """

    monomers: int
    lattice: Lattice
    attempts: int
    warmup: int
    every: int
    series: dict[str, NDArray[np.float64]]
    accepted: NDArray[np.int64]
    walks: Optional[NDArray[np.int32]]
    complete: bool = True
    local_attempts: Optional[NDArray[np.int64]] = None
    local_accepted: Optional[NDArray[np.int64]] = None
    moves: tuple[float, ...] = (0.0, 0.0, 0)
    seeds: tuple[SeedBlocks, ...] = ()
    walk_first: Optional[NDArray[np.int32]] = None
    walk_bonds: Optional[NDArray[np.uint8]] = None

    @property
    def chains(self) -> int:
        """Number of chains that finished."""
        return int(len(self.accepted))

    def walk(self, chain: int = 0) -> NDArray[np.int32]:
        """The final walk of chain ``chain`` as ``(monomers, 3)`` int32 sites, from
        ``walks`` or rebuilt from the compact form; an IndexError for a chain out
        of range, as for a sequence."""
        if isinstance(chain, bool) or not isinstance(chain, (int, np.integer)):
            raise TypeError(f"chain must be an integer, not {type(chain).__name__}")
        if self.walks is not None:
            sites: NDArray[np.int32] = self.walks[chain]
            return sites
        if self.walk_first is None or self.walk_bonds is None:
            raise ValueError("this result holds no walks")
        return expand_walk(self.walk_first[chain], self.walk_bonds[chain], self.lattice)

    @property
    def records(self) -> int:
        """Records per chain and observable."""
        return self.attempts // self.every

    @property
    def acceptance(self) -> float:
        """Fraction of the attempts after the warm-up that were accepted, over all chains."""
        total = self.chains * self.attempts
        return float(self.accepted.sum()) / total if total else float("nan")

    @property
    def local_acceptance(self) -> float:
        """Fraction of the local moves after the warm-up that were accepted (NaN: none)."""
        tried, took = self.local_attempts, self.local_accepted
        if tried is None or took is None or not tried.sum():
            return float("nan")
        return float(took.sum()) / float(tried.sum())

    def _values(self, name: str) -> NDArray[np.float64]:
        if name not in self.series:
            raise KeyError(f"no series {name!r}; recorded: {', '.join(self.series)}")
        return self.series[name]

    def batches(self, name: str) -> BatchMeans:
        """The batch means behind :meth:`mean`: ``tarvel.stats.batch_means`` of the
        series of observable ``name``, each chain cut into ``ceil(32 / chains)``
        batches (about 32 in all: 33 for 3 chains; whole chains when there are
        32 chains or more)."""
        return batch_means(self._values(name), BATCHES)

    def tau(self, name: str) -> float:
        """Integrated autocorrelation time of observable ``name``, in attempts.

        The time that makes the error of :meth:`mean` equal to
        ``sqrt(2 tau var / (chains * attempts))``, with ``var`` the variance of
        the records: ``tau`` attempts make one independent sample. Records
        further apart than that are independent, and then the value is about
        ``every / 2`` (an upper bound). NaN without two batches.
        """
        x = np.asarray(self._values(name), dtype=float)
        error = self.batches(name).error
        var = float(x.var(ddof=1)) if x.size > 1 else float("nan")
        if not var > 0 or self._exact(name):  # a spread that is only rounding
            return float("nan") if not np.isfinite(error) else 0.5 * self.every
        return float(error**2 * x.size / (2.0 * var) * self.every)

    def mean(self, name: str) -> tuple[float, float]:
        """Mean of observable ``name`` over every record of every chain.

        Returns
        -------
        (float, float)
            The mean and its standard error from the spread of batch means
            (see :meth:`batches`). The batches are independent once each holds
            a couple of accepted pivots per site; a shorter run gives too small
            an error and is named by :meth:`short_run` (and a
            :class:`ShortRunWarning` from :func:`tarvel.pivot`). NaN when
            there are no records, and for the error with fewer than two batches.
        """
        b = self.batches(name)
        return b.mean, 0.0 if self._exact(name) and np.isfinite(b.mean) else b.error

    def _exact(self, name: str) -> bool:
        """Whether observable ``name`` is exact by construction: every walk straight
        (the line), or a fraction of bonds of one kind that no move of the run
        changes (pivots only: one kind of bond, or ``restricted=True``). Records
        that merely agree (one record, or local moves none of which was
        accepted) are not exact."""
        return self.lattice.straight or (name.startswith("bonds_") and not self.moves[0])

    def short_run(self) -> Optional[str]:
        """Why the error bars of this run may be too small, or None when they hold.

        The chains are cut into batches (unless there are 32 of them or more,
        when whole chains are the batches); each batch must hold at least
        ``BATCH_PIVOTS`` (2) accepted pivots per site, and as many accepted
        local moves per site where the chains made them: pivots never change
        the kinds of the bonds, local moves only a few bonds at a time. A run
        whose every observable is the same in every record (exact, as on the
        line) holds.
        """
        if not self.series or self.chains == 0:
            return None
        b = self.batches(next(iter(self.series)))
        if b.batches < 2:
            return "fewer than two batches of records: no error bar"
        if b.per_chain == 1:
            return None  # whole chains: independent whatever their length
        total = self.chains * self.attempts
        local = 0 if self.local_accepted is None else int(self.local_accepted.sum())
        rates = {"pivots": (float(self.accepted.sum()) - local) / total}
        if self.moves[0]:
            rates["local moves"] = local / total
        what, rate = min(rates.items(), key=lambda kv: kv[1])
        per_batch = rate * b.length * self.every / self.monomers
        if per_batch >= BATCH_PIVOTS:
            return None
        if all(self._exact(name) for name in self.series):
            # Exact values (walks on the line, the one kind of bond of a lattice),
            # whose error 0 no run length changes.
            return None
        if per_batch == 0:
            # No rate to scale from: say what would give one, not a length.
            if what == "pivots" and self.moves[0] == 1.0:
                remedy = "give local below 1 so that pivots are attempted"
            else:
                remedy = f"run more attempts per chain (not {self.attempts:,})"
            return (
                f"no {what} were accepted: the {b.batches} batches are not independent and "
                f"the error bars may be far too small; {remedy}, or {BATCHES} chains or more"
            )
        # A tenth more than the bare ratio: the rate of accepted moves varies
        # from run to run, and the batches lose the records that do not divide.
        wanted = _rounded_up(1.1 * self.attempts * BATCH_PIVOTS / per_batch)
        return (
            f"each of the {b.batches} batches holds {_short_of(per_batch, BATCH_PIVOTS)} "
            f"accepted {what} per site, fewer than {BATCH_PIVOTS:g}: the error bars may be "
            f"too small; run at least {wanted:,} attempts per chain (not "
            f"{self.attempts:,}), or {BATCHES} chains or more"
        )

    def save(self, path: storage.PathLike) -> None:
        """Write the result to a NumPy ``.npz`` file named exactly ``path``.

        Written under a temporary name in the same folder and renamed when
        complete, so a failure part-way leaves an earlier file as it was.
        Read it back with :func:`tarvel.load`.
        """
        storage.save(self, path)

    def __repr__(self) -> str:
        parts = [
            f"PivotResult(lattice={self.lattice.name!r}, monomers={self.monomers}, "
            f"chains={self.chains}, attempts={self.attempts}, every={self.every}, "
            f"acceptance={self.acceptance:.4g}"
        ]
        if self.moves[0]:
            parts.append(f"local={self.moves[0]:g}, local_acceptance={self.local_acceptance:.4g}")
        for name in self.series:
            m, e = self.mean(name)
            parts.append(f"{name}={m:.6g} +- {e:.2g} (tau={self.tau(name):.3g} attempts)")
        text = ", ".join(parts)
        if self.short_run() is not None:
            text += ", short run"
        return text + ("" if self.complete else ", incomplete") + ")"


# -- storage -----------------------------------------------------------------------


def _layout(meta: storage.Meta, members: storage.Members) -> storage.Layout:
    n = storage.integer(meta, "monomers", 2)
    attempts = storage.integer(meta, "attempts", 1)
    every = storage.integer(meta, "every", 1)
    storage.integer(meta, "warmup")
    storage.flag(meta, "complete")
    if every > attempts:
        raise ValueError(f"setting 'every' ({every}) exceeds 'attempts' ({attempts})")
    observables = meta.get("observables")
    if (
        not isinstance(observables, list)
        or not observables
        or len(set(observables)) != len(observables)
        or not all(
            o in ("r2", "rg2")
            or (isinstance(o, str) and o.startswith("bonds_") and o[6:].isalnum())
            for o in observables
        )
    ):
        raise ValueError(
            "setting 'observables' must list 'r2', 'rg2' and/or 'bonds_<kind>', "
            f"not {observables!r}"
        )
    chains = storage.shared_leading(
        members,
        ["accepted", "walk_first" if "walk_bonds" in members else "walks"]
        + (["local_attempts", "local_accepted"] if "moves" in meta else [])
        + [f"series_{name}" for name in observables],
        "chains",
    )
    layout: storage.Layout = {"accepted": (*storage.I8, (chains,))}
    if "walk_bonds" in members:  # a compact run: one byte a bond
        layout["walk_first"] = (*storage.I4, (chains, 3))
        layout["walk_bonds"] = ("u", 1, (chains, n - 1))
    else:
        layout["walks"] = (*storage.I4, (chains, n, 3))
    if "moves" in meta:  # files written before local moves have none: pivots only
        moves = meta["moves"]
        if not (
            isinstance(moves, list)
            and len(moves) == 3
            and all(isinstance(v, (int, float)) and 0 <= v <= 1 for v in moves[:2])
            and type(moves[2]) is int
            and 0 <= moves[2] <= 4
        ):
            raise ValueError(f"setting 'moves' must be [local, ends, bonds], not {moves!r}")
        layout["local_attempts"] = (*storage.I8, (chains,))
        layout["local_accepted"] = (*storage.I8, (chains,))
    for name in observables:
        layout[f"series_{name}"] = (*storage.F8, (chains, attempts // every))
    return layout


def _check(meta: storage.Meta, arrays: storage.Arrays) -> None:
    attempts = f"the {meta['attempts']} attempts per chain"
    storage.counts(arrays, "accepted", meta["attempts"], attempts)
    if "local_attempts" in arrays:  # files from before local moves have none
        storage.counts(arrays, "local_attempts", meta["attempts"], attempts)
        storage.counts(
            arrays, "local_accepted", arrays["local_attempts"], "the local moves attempted"
        )
        storage.counts(arrays, "local_accepted", arrays["accepted"], "the attempts accepted")
    for name, series in arrays.items():
        if name.startswith("series_") and not np.all(np.isfinite(series)):
            raise ValueError(f"array {name!r} holds values that are not finite numbers")


def _encode(result: PivotResult) -> tuple[dict[str, Any], storage.Arrays]:
    meta: dict[str, Any] = {
        "lattice": result.lattice.name,
        "dim": result.lattice.dim,
        "monomers": result.monomers,
        "attempts": result.attempts,
        "warmup": result.warmup,
        "every": result.every,
        "observables": list(result.series),
        "complete": result.complete,
        "moves": [float(result.moves[0]), float(result.moves[1]), int(result.moves[2])],
    }
    chains = len(result.accepted)
    arrays: storage.Arrays = {
        "steps": np.ascontiguousarray(result.lattice.steps, dtype=np.int32),
        "accepted": np.asarray(result.accepted, np.int64),
        "local_attempts": np.asarray(
            np.zeros(chains) if result.local_attempts is None else result.local_attempts,
            np.int64,
        ),
        "local_accepted": np.asarray(
            np.zeros(chains) if result.local_accepted is None else result.local_accepted,
            np.int64,
        ),
        **(
            {"walks": np.asarray(result.walks, np.int32)}
            if result.walks is not None
            else {
                "walk_first": np.asarray(result.walk_first, np.int32),
                "walk_bonds": np.asarray(result.walk_bonds, np.uint8),
            }
        ),
        **{f"series_{k}": np.asarray(v, np.float64) for k, v in result.series.items()},
    }
    return meta, arrays


def _decode(meta: storage.Meta, arrays: storage.Arrays, lattice: Lattice) -> PivotResult:
    return PivotResult(
        monomers=meta["monomers"],
        lattice=lattice,
        attempts=meta["attempts"],
        warmup=meta["warmup"],
        every=meta["every"],
        series={name: arrays[f"series_{name}"] for name in meta["observables"]},
        accepted=arrays["accepted"],
        walks=arrays.get("walks"),
        walk_first=arrays.get("walk_first"),
        walk_bonds=arrays.get("walk_bonds"),
        complete=meta["complete"],
        local_attempts=arrays.get("local_attempts"),
        local_accepted=arrays.get("local_accepted"),
        moves=tuple(meta.get("moves", (0.0, 0.0, 0))),
    )


storage.register(
    storage.Codec(
        kind="PivotResult",
        type=PivotResult,
        layout=_layout,
        encode=_encode,
        decode=_decode,
        held=lambda meta, members: (members["accepted"].shape[0], True),
        check=_check,
    )
)
