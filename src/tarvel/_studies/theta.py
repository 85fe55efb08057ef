"""The theta point from long chains: PERM at a few fixed temperatures, reweighted,
and the crossings of <R^2>_n / N^(2 nu_theta) extrapolated in the length.

:func:`theta` places its first run at ``first`` (or at the crossing a short
flatPERM run gives), reweights every run to a grid of inverse temperatures around
its own, and adds runs beside the grid while the crossings of the longest pairs
lie outside it. It returns a :class:`tarvel.ThetaResult`.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Optional, Union

import numpy as np

from tarvel import _checkpoint, _seeds, _validate
from tarvel._lattices import Lattice, as_lattice
from tarvel._results.theta import ThetaResult
from tarvel._samplers.flatperm import flatperm
from tarvel._samplers.growth import perm
from tarvel.stats import theta as _theta

#: Defaults by dimension: the longest chain, the tours of each run, the half width
#: of the grid each run is reweighted to, and the shortest length of the ladder.
DEFAULTS = {
    2: dict(monomers=4096, tours=2_800_000, span=0.015, shortest=16),
    3: dict(monomers=16384, tours=900_000, span=0.008, shortest=64),
}
#: Points of each run's grid, and the blocks of each run (the jackknife's groups).
POINTS = 33
BLOCKS = 32
#: The main runs a study shares its tours between: the second goes where the first's
#: longest pairs cross.
MAIN_RUNS = 2
#: Most runs a study makes, the main runs and those it adds beside their grids.
MAX_RUNS = 6
#: The placement runs: chains of 1 / k of the longest for each k here, each with this
#: share of the study's tours and a grid this many times as wide as the main runs',
#: run again at most so many times while its longest pairs cross away from its beta.
PLACEMENT_LENGTHS = (16, 4)
PLACEMENT_TOURS = 0.05
#: Fewest tours of a placement run (unless the study has fewer in all): fewer leave the
#: crossings of its longest pairs too noisy to place anything.
PLACEMENT_FLOOR = 40_000
PLACEMENT_SPAN = 3.0
PLACEMENT_STEPS = 5
#: The placement runs' seeds: children of the root from this index on, apart from the
#: main runs'.
PLACEMENT_SEEDS = 1 << 19
#: The short flatPERM run of the first estimate: its longest chain and tours.
FIRST_MONOMERS = {2: 64, 3: 64}
FIRST_TOURS = 2000


def ladder(monomers: int, shortest: int) -> list:
    """Lengths monomers, monomers / 2, ... down to ``shortest``: the chains whose
    curves cross, each pair a factor of about 2 apart (in bonds)."""
    out, n = [], int(monomers)
    while n >= shortest:
        out.append(n)
        n = (n - 1) // 2 + 1
    return sorted(out)


@dataclass(frozen=True)
class ThetaPlan:
    """A theta-point study with every setting checked and every default filled in."""

    lattice: Lattice
    monomers: int
    nu_theta: float
    lengths: tuple
    tours: int
    span: float
    points: int
    blocks: int
    betas: Optional[tuple]
    first: Optional[float]
    seed: int
    drawn: bool

    def header(self) -> str:
        where = (
            f"runs at beta {', '.join(f'{b:g}' for b in self.betas)}"
            if self.betas
            else (
                f"placed from beta {self.first:g}"
                if self.first is not None
                else "placed from the crossing of a short flatPERM run"
            )
        )
        return (
            f"tarvel theta: perm on the {self.lattice.name} lattice, chains up to "
            f"{self.monomers} monomers, {self.tours} tours in all, {where}, each run "
            f"reweighted to beta +- {self.span:g}; contact 1 (> 0 attracts); seed {self.seed}"
        )

    def grid(self, beta: float, span: float) -> np.ndarray:
        """The inverse temperatures a run near ``beta`` is reweighted to: multiples of
        the spacing ``2 span / (points - 1)``, the run's own in the middle, so that
        runs of one span share their grid points and their curves average there."""
        half = max(1, (self.points - 1) // 2)
        step = span / half
        centre = round(float(beta) / step)
        return (centre + np.arange(-half, half + 1)) * step

    def _main_runs(self) -> int:
        return len(self.betas) if self.betas else MAIN_RUNS

    def _run(
        self, index, beta, monomers, tours, span, root, workers, executor, progress, journal=None
    ):
        """One PERM run at ``beta`` reweighted to ``beta +- span`` at the ladder's
        lengths up to ``monomers``, its seed the root's child ``index`` (a stage of the
        study's checkpoint, when it keeps one)."""
        lengths = [n for n in self.lengths if n <= monomers]
        grid = self.grid(beta, span)
        return perm(
            monomers,
            tours,
            self.lattice,
            beta=float(grid[len(grid) // 2]),
            contact=1.0,
            seed=_seeds.block_sequence(root, index),
            keep=0,
            blocks=self.blocks,
            reweight=list(grid),
            reweight_lengths=lengths,
            workers=workers,
            executor=executor,
            progress=progress,
            checkpoint=_checkpoint.slot(journal, f"run {index}"),
        )

    def _place(
        self, first, root, workers, executor, tell, placed, journal=None
    ) -> tuple[float, bool]:
        """Where the main runs go: short placement runs, each a few per cent of the
        work, at chains of a sixteenth and a quarter of the longest; each moves beta to
        the crossing of its longest pairs (or a grid's width towards it when its grid
        holds none). A length is left only once its run's crossing lies within the
        main runs' span of the run's own beta: a crossing read far out on a run's grid,
        where the reweighting of long chains is poor, only says where to look next.
        Returns beta and whether every placement run finished."""
        beta = float(first)
        index = PLACEMENT_SEEDS
        for share in PLACEMENT_LENGTHS:
            monomers = max(self.lengths[0] * 4, self.monomers // share)
            if monomers >= self.monomers:
                continue
            tours = max(self.blocks, int(self.tours * PLACEMENT_TOURS),
                        min(PLACEMENT_FLOOR, self.tours))  # fmt: skip
            span = PLACEMENT_SPAN * self.span
            for _ in range(PLACEMENT_STEPS):
                tell(
                    f"placing the runs: {tours} tours of chains up to {monomers} monomers "
                    f"at beta {beta:.4f}"
                )
                sample = self._run(index, beta, monomers, tours, span, root, workers, executor,
                                   None, journal)  # fmt: skip
                index += 1
                placed.append({"beta": float(sample.model["beta"]), "monomers": monomers,
                               "tours": sample.tours})  # fmt: skip
                if not sample.complete:
                    return beta, False
                ladder = [n for n in self.lengths if n <= monomers]
                here = float(sample.model["beta"])
                beta, found = _longest_crossing(sample, ladder, self.nu_theta, here, span)
                if found and abs(beta - here) <= self.span:
                    break
        return beta, True

    def run(
        self,
        *,
        workers: Union[int, str] = 1,
        executor: Any = None,
        progress: Any = None,
        announce: Any = None,
        checkpoint: Any = None,
        resume: Any = None,
    ) -> ThetaResult:
        """Sample and analyse; see :func:`theta`. ``announce(text)`` is told of every
        step (the first estimate, each run) as it starts. With a checkpoint, every
        run is a stage of it (see :func:`tarvel._checkpoint.study_runs`)."""
        return _checkpoint.study_runs(
            self._sampled, "theta", self, checkpoint, resume,
            workers=workers, executor=executor, progress=progress, announce=announce,
        )  # fmt: skip

    def _sampled(
        self,
        *,
        workers: Union[int, str] = 1,
        executor: Any = None,
        progress: Any = None,
        announce: Any = None,
        journal: Any = None,
    ) -> ThetaResult:
        started = time.perf_counter()
        root = _seeds.seed_sequence(self.seed)
        tell = announce or (lambda text: None)
        first = self.first
        complete = True
        placement: list = []
        if not self.betas:
            if first is None:
                first = _checkpoint.remembered(journal, "first", lambda: first_estimate(
                    self.lattice, _seeds.block_sequence(root, 1 << 20), workers=workers,
                    executor=executor))  # fmt: skip
                tell(f"first estimate from flatPERM: beta = {first:.4f}")
            where, complete = self._place(first, root, workers, executor, tell, placement,
                                          journal)  # fmt: skip
            planned: list[float] = [round(where, 4)]
        else:
            planned = list(self.betas)
        mains = self._main_runs()
        share = max(self.blocks, self.tours // mains)
        runs: list = []
        result = None
        while planned and complete:
            beta = planned.pop(0)
            tell(f"run {len(runs) + 1}: {share} tours at beta {beta:.4f}")
            part = (
                None if progress is None else _share(progress, len(runs), max(mains, len(runs) + 1))
            )
            sample = self._run(len(runs), beta, self.monomers, share, self.span, root, workers,
                               executor, part, journal)  # fmt: skip
            if sample.tours == 0:
                complete = False
                break
            runs.append(sample)
            result = ThetaResult(
                lattice=self.lattice,
                monomers=self.monomers,
                nu_theta=self.nu_theta,
                runs=runs,
                lengths=self.lengths,
                seed=self.seed,
                complete=complete and sample.complete,
                elapsed=time.perf_counter() - started,
                first=first,
                placement=placement,
            )
            if not sample.complete:
                complete = False
                break
            if self.betas or planned:
                continue
            if len(runs) < mains:
                # The next main run goes where this one's longest pairs cross, so that
                # the chains that need it most are grown closest to their crossing.
                nxt, found = _longest_crossing(sample, list(self.lengths), self.nu_theta,
                                               beta, self.span)  # fmt: skip
                planned.append(round(nxt, 4))
            elif len(runs) < MAX_RUNS:
                side = _missing_side(result)
                if side != 0:
                    # Centred on the edge of the grid so far, so that its grid joins the
                    # others' where the missing crossing must lie, just beyond their
                    # sound part.
                    edge = result.betas.max() if side > 0 else result.betas.min()
                    planned.append(round(float(edge), 4))
        if result is None:
            raise KeyboardInterrupt  # stopped before any run finished
        result.complete = complete
        result.elapsed = time.perf_counter() - started
        return result


def _share(progress, done: int, expected: int):
    """The progress callback of one run: the runs so far fill ``done / expected``."""
    if hasattr(progress, "part"):
        return progress.part(done / expected, 1.0 / expected)
    return lambda f: progress((done + f) / expected)


def _longest_crossing(sample, lengths, nu, beta, span) -> tuple[float, bool]:
    """Where the curves of the longest pairs of a run cross (the median of the
    crossings of both observables for the longest three pairs, which no single noisy
    crossing can pull far) and True; or, when none of them crosses in the grid,
    beta moved by the grid's width towards the side where they would, and False."""
    from tarvel._results.theta import ThetaResult

    probe = ThetaResult(lattice=sample.lattice, monomers=max(lengths), nu_theta=nu,
                        runs=[sample], lengths=lengths, seed=None, complete=True,
                        elapsed=0.0)  # fmt: skip
    pairs = len(lengths) - 1
    found = [
        float(probe.crossings[o][j])
        for j in range(max(0, pairs - 3), pairs)
        for o in probe.observables
        if np.isfinite(probe.crossings[o][j])
    ]
    if found:
        return float(np.median(found)), True
    return beta + _missing_side(probe) * 2 * span, False


def _missing_side(result: ThetaResult) -> int:
    """+1 when the curves of the longest pairs have not crossed by the grid's largest
    beta (a run is needed above it), -1 when they crossed before its smallest, 0 when
    every crossing lies inside."""
    curves = result.curves["r2"]
    for j in (len(result.lengths) - 2, len(result.lengths) - 3):
        if j < 0 or np.isfinite(result.crossings["r2"][j]):
            continue
        gap = curves[j + 1] - curves[j]
        gap = gap[np.isfinite(gap)]
        if gap.size and np.all(gap > 0):
            return 1
        if gap.size and np.all(gap <= 0):
            return -1
    return 0


def first_estimate(lattice: Lattice, seed, *, workers=1, executor=None) -> float:
    """A rough beta_theta: the crossing of the two longest curves of a short flatPERM
    run (biased by the short chains; the study's runs then find the crossings). Its
    blocks run where the study's do; the same seed gives the same estimate anywhere."""
    n = FIRST_MONOMERS[lattice.dim]
    histogram = flatperm(n, lattice, tours=FIRST_TOURS, blocks=8, seed=seed, workers=workers,
                         executor=executor)  # fmt: skip
    betas = np.linspace(0.05, 1.5, 291)
    point = _theta.theta_point(histogram, [n // 2, n], betas)
    if not np.isfinite(point.beta_theta):
        raise ValueError(
            "the short flatPERM run found no crossing: give first= (a rough beta_theta)"
        )
    return float(point.beta_theta)


def theta_plan(
    monomers: Optional[int] = None,
    lattice: Any = "square",
    *,
    betas: Optional[Sequence[float]] = None,
    first: Optional[float] = None,
    tours: Optional[int] = None,
    span: Optional[float] = None,
    points: int = POINTS,
    blocks: int = BLOCKS,
    shortest: Optional[int] = None,
    seed: Optional[int] = None,
) -> ThetaPlan:
    """Check the arguments of :func:`theta` and fill in its defaults, running nothing."""
    lat = as_lattice(lattice)
    nu = _theta.nu_theta(lat.dim)
    defaults = DEFAULTS[lat.dim]
    monomers = _validate.count(
        defaults["monomers"] if monomers is None else monomers, "monomers", 8, 1 << 24
    )
    shortest = _validate.count(
        min(defaults["shortest"], monomers // 4) if shortest is None else shortest, "shortest", 4
    )
    lengths = tuple(ladder(monomers, shortest))
    if len(lengths) < 3:
        raise ValueError(
            f"the ladder {shortest}..{monomers} holds {len(lengths)} lengths: the extrapolation "
            "needs at least three (two pairs); give a longer chain or a smaller shortest length"
        )
    tours = _validate.count(defaults["tours"] if tours is None else tours, "tours", 2)
    span = _validate.real(defaults["span"] if span is None else span, "span")
    if not 0 < span < 1:
        raise ValueError(f"span must lie in (0, 1), not {span}")
    points = _validate.count(points, "points", 5, 256)
    blocks = _validate.count(blocks, "blocks", 2, 64)
    if tours < blocks:
        raise ValueError(f"tours ({tours}) must be at least blocks ({blocks})")
    if betas is not None:
        betas = tuple(_validate.real(b, "betas") for b in np.atleast_1d(betas))
        if not betas or any(b <= 0 for b in betas):
            raise ValueError("betas must be positive inverse temperatures")
        if first is not None:
            raise ValueError("give betas (the runs) or first (where to start), not both")
    if first is not None:
        first = _validate.real(first, "first")
        if not first > 0:
            raise ValueError(f"first must be a positive inverse temperature, not {first}")
    seed, drawn = _seeds.study_seed(seed)
    return ThetaPlan(
        lattice=lat,
        monomers=monomers,
        nu_theta=nu,
        lengths=lengths,
        tours=tours,
        span=span,
        points=points,
        blocks=blocks,
        betas=betas,
        first=first,
        seed=seed,
        drawn=drawn,
    )


def theta(
    monomers: Optional[int] = None,
    lattice: Any = "square",
    *,
    betas: Optional[Sequence[float]] = None,
    first: Optional[float] = None,
    tours: Optional[int] = None,
    span: Optional[float] = None,
    points: int = POINTS,
    blocks: int = BLOCKS,
    shortest: Optional[int] = None,
    seed: Optional[int] = None,
    workers: Union[int, str] = 1,
    executor: Any = None,
    progress: Any = None,
    checkpoint: Any = None,
    resume: Any = None,
) -> ThetaResult:
    """The theta point of interacting self-avoiding walks from long chains.

    PERM grows chains up to ``monomers`` sites at fixed inverse temperatures
    (every contact weighs exp(beta)), each run reweighted to a grid of
    ``points`` inverse temperatures within ``span`` of its own. The curves
    <R^2>_n / N^(2 nu_theta) and <Rg^2>_n / N^(2 nu_theta) (N = n - 1;
    nu_theta = 4/7 in 2D, 1/2 in 3D) of the lengths n = monomers, monomers / 2,
    ... down to ``shortest`` cross near beta_theta, and the crossings of
    neighbouring lengths approach it as the chains grow. beta_theta is their
    extrapolation in N, both observables fitted together (one beta_theta, each
    its own amplitude) with the finite-size form of the dimension from the pair
    of 128 sites (2D; a 1 / N) or 512 sites (3D; a N^-1/2 / ln^2 N, the
    logarithms of the theta point's upper critical dimension) on. Its
    statistical error is the jackknife over the runs' blocks; its systematic
    error the largest change, beyond that change's own error, when the form
    (2D: N^-1/2 and N^-3/2; 3D: 1 / N, and both terms) or the first pair (the
    next one) changes. The crossover exponent phi comes from the same curves as
    a check.

    Without ``betas`` the runs are placed by the study: from ``first`` (default:
    the crossing of a short flatPERM run), short placement runs (a few per cent
    of the tours) of chains of a sixteenth and a quarter of ``monomers`` move
    beta to the crossing of their longest pairs; then two main runs share
    ``tours``, the second where the first's longest pairs cross; runs are added
    beside the grid while the longest pairs' crossings lie outside it. Runs at
    nearby temperatures are averaged where their reweighting is sound (weights:
    their effective sample sizes).

    Parameters
    ----------
    monomers : int, optional
        The longest chain, in sites (default 4096 in 2D, 16384 in 3D).
    lattice : str or Lattice
        A lattice in two or three dimensions (default ``"square"``).
    betas : sequence of float, optional
        The inverse temperatures of the runs, which then share ``tours``
        (nothing is placed or added). Each is moved to the nearest point of the
        grid runs share (spacing ``2 span / (points - 1)``).
    first : float, optional
        Where the placement starts; default the crossing of a short flatPERM run.
    tours : int, optional
        PERM tours of the main runs in all (default 2800000 in 2D, 900000 in 3D:
        about 25 CPU-minutes and 1.5 CPU-hours here).
    span : float, optional
        Half width of each run's reweighting grid (default 0.015 in 2D, 0.008 in
        3D); at a point where the chains of a length keep less than a fifth of
        their effective sample size the run is not used for that length.
    points : int
        Points of each run's grid.
    blocks : int
        Blocks of each run: the groups of the jackknife.
    shortest : int, optional
        The shortest length of the ladder (default 16 in 2D, 64 in 3D).
    seed : int, optional
        The root seed; drawn when omitted. The same seed gives the same result.
    workers, executor
        Where the blocks of each run go, as for :func:`tarvel.perm`.
    progress : True, callable or None
        As for :func:`tarvel.scaling`.
    checkpoint, resume : str, os.PathLike or tarvel.Checkpoint, optional
        Checkpoints of a long study, as for :func:`tarvel.scaling`: every PERM
        run is a stage of one file; a resumed study gives the result of the
        study never stopped, bit for bit. Extended (more tours), every run
        grows; a run placed by the runs before it may then move, and a run
        whose inverse temperature changes starts anew.

    Returns
    -------
    ThetaResult
    """
    plan = theta_plan(
        monomers,
        lattice,
        betas=betas,
        first=first,
        tours=tours,
        span=span,
        points=points,
        blocks=blocks,
        shortest=shortest,
        seed=_checkpoint.study_seed(seed, checkpoint, resume),
    )
    keeps = dict(checkpoint=checkpoint, resume=resume)
    if progress is True:
        from tarvel._progress import ProgressBar

        with ProgressBar(f"theta {plan.lattice.name} N={plan.monomers}") as bar:
            return plan.run(workers=workers, executor=executor, progress=bar, **keeps)
    return plan.run(workers=workers, executor=executor, progress=progress, **keeps)
