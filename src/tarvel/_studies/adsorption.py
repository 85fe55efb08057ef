"""The adsorption transition of a grafted chain: a short flatPERM run over every surface
energy and a short PERM run over a wide grid place one long PERM run, reweighted to a
grid of surface energies around it; the crossings of the partition sums' effective
exponents give the critical surface energy, the surface contacts there the crossover
exponent phi.

:func:`adsorption` returns a :class:`tarvel.AdsorptionResult`.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Optional, Union

import numpy as np

from tarvel import _checkpoint, _seeds, _validate
from tarvel._lattices import Lattice, as_lattice
from tarvel._results.adsorption import AdsorptionResult
from tarvel._results.flat_histogram import FlatHistogram
from tarvel._samplers.flatperm import flatperm
from tarvel._samplers.growth import perm
from tarvel.stats import adsorption as _ads

#: Defaults by dimension: the longest chain (2^9 + 1 sites: a ladder of doubling bonds)
#: and the PERM tours (about two minutes of processor time).
DEFAULTS = {2: dict(monomers=513, tours=2_000_000), 3: dict(monomers=513, tours=1_000_000)}
#: Half width of the grid of surface energies around the first estimate, its points,
#: and the blocks of the run (the jackknife's groups).
WINDOW = 0.03
POINTS = 61
BLOCKS = 32
#: The shortest length of the ladder, and of phi's fit.
SHORTEST = 9
N_FIT = 33
#: The flatPERM run of the first estimate: its longest chain, tours and grid.
FIRST_MONOMERS = 129
FIRST_TOURS = 4000
FIRST_GRID = np.linspace(0.0, 1.5, 301)
#: The PERM run that refines it, of chains half as long: its share of the tours and
#: the half width of its grid.
PILOT_SHARE = 0.05
PILOT_WINDOW = 0.1


@dataclass(frozen=True)
class AdsorptionPlan:
    """An adsorption study with every setting checked and every default filled in."""

    lattice: Lattice
    monomers: int
    lengths: tuple[int, ...]
    tours: int
    window: float
    points: int
    blocks: int
    first: Optional[float]
    mu: float
    mu_source: str
    n_fit: int
    seed: int
    drawn: bool

    def header(self) -> str:
        where = (
            f"at surface {self.first:g}"
            if self.first is not None
            else "at the crossing of short flatPERM and PERM runs"
        )
        return (
            f"tarvel adsorption: perm on the {self.lattice.name} lattice, chains up to "
            f"{self.monomers} monomers, {self.tours} tours {where} (beta 1), reweighted to "
            f"surface +- {self.window:g}; grafted to a wall, surface contacts weigh "
            f"a = exp(surface) (> 0 attracts), contact 0, stiffness 0, no force, no box; "
            f"seed {self.seed}"
        )

    def run(
        self,
        *,
        workers: Union[int, str] = 1,
        executor: Any = None,
        progress: Any = None,
        announce: Any = None,
        checkpoint: Any = None,
        resume: Any = None,
    ) -> AdsorptionResult:
        """Sample and analyse; see :func:`adsorption`. ``announce(text)`` is told of each
        step as it starts. With a checkpoint, each of its runs is a stage of it."""
        result: AdsorptionResult = _checkpoint.study_runs(
            self._sampled, "adsorption", self, checkpoint, resume,
            workers=workers, executor=executor, progress=progress, announce=announce,
        )  # fmt: skip
        return result

    def _sampled(
        self,
        *,
        workers: Union[int, str] = 1,
        executor: Any = None,
        progress: Any = None,
        announce: Any = None,
        journal: Optional[_checkpoint.Journal] = None,
    ) -> AdsorptionResult:
        started, cpu = time.perf_counter(), time.process_time()
        root = _seeds.seed_sequence(self.seed)
        tell = announce or (lambda text: None)
        first, overview = self.first, None
        if first is None:
            overview = flatperm(
                min(FIRST_MONOMERS, self.monomers),
                self.lattice,
                axes=("surface",),
                wall=True,
                tours=FIRST_TOURS,
                blocks=8,
                seed=_seeds.block_sequence(root, 1),
                workers=workers,
                executor=executor,
                checkpoint=_checkpoint.slot(journal, "overview"),
            )
            if not overview.complete:
                raise KeyboardInterrupt  # stopped during the first estimate
            _report(progress, 0.02)
            rough = first_estimate(overview, self.mu)
            tell(f"first estimate from flatPERM: surface = {rough:.4f} (a = {np.exp(rough):.4f})")
            first = self._pilot(rough, root, workers, executor, journal)
            _report(progress, 0.05)
            tell(f"refined by a short PERM run: surface = {first:.4f} (a = {np.exp(first):.4f})")
        energies = first + np.linspace(-self.window, self.window, self.points)
        tell(f"{self.tours} tours at surface {first:.4f}, reweighted to {energies[0]:.4f}.."
             f"{energies[-1]:.4f}")  # fmt: skip
        sample = perm(
            self.monomers,
            self.tours,
            self.lattice,
            beta=1.0,
            wall=True,
            surface=float(first),
            seed=_seeds.block_sequence(root, 0),
            keep=0,
            blocks=self.blocks,
            reweight=list(energies / first),
            reweight_lengths=list(self.lengths),
            workers=workers,
            executor=executor,
            progress=_share(progress, 0.05 if self.first is None else 0.0),
            checkpoint=_checkpoint.slot(journal, "run"),
        )
        if sample.tours == 0:
            raise KeyboardInterrupt  # stopped before any block finished
        return AdsorptionResult(
            lattice=self.lattice,
            monomers=self.monomers,
            sample=sample,
            lengths=self.lengths,
            mu=self.mu,
            mu_source=self.mu_source,
            n_fit=self.n_fit,
            seed=self.seed,
            overview=overview,
            complete=sample.complete,
            elapsed=time.perf_counter() - started,
            cpu=time.process_time() - cpu,
        )

    def _pilot(
        self,
        rough: float,
        root: np.random.SeedSequence,
        workers: Union[int, str],
        executor: Any,
        journal: Optional[_checkpoint.Journal] = None,
    ) -> float:
        """The crossing of the longest three lengths of a short PERM run of chains half
        as long over a wide grid around ``rough`` (``rough`` itself when they do not
        cross there)."""
        energies = rough + np.linspace(-PILOT_WINDOW, PILOT_WINDOW, self.points)
        energies = energies[energies > 0]
        lengths = self.lengths[:-1]
        if len(lengths) < 3:
            return rough
        sample = perm(
            lengths[-1],
            max(int(PILOT_SHARE * self.tours), 16 * self.blocks),
            self.lattice,
            beta=1.0,
            wall=True,
            surface=float(rough),
            seed=_seeds.block_sequence(root, 2),
            keep=0,
            blocks=self.blocks,
            reweight=list(energies / rough),
            reweight_lengths=list(lengths),
            workers=workers,
            executor=executor,
            checkpoint=_checkpoint.slot(journal, "pilot"),
        )
        if not sample.complete:
            raise KeyboardInterrupt  # stopped during the pilot
        assert sample._reweighted is not None
        log_z, _ = _ads.reweighted_tables(sample._reweighted["parts"], sample.tours)
        crossings, _ = _ads.critical_crossings(energies, log_z, lengths, self.mu)
        last = crossings[-1]
        return float(last) if np.isfinite(last) and last > self.window else float(rough)


def _report(progress: Any, fraction: float) -> None:
    """Tell ``progress`` (a bar with parts, or a callable) of the fraction done."""
    if progress is None:
        return
    report = progress.part(0.0, 1.0) if hasattr(progress, "part") else progress
    if report is not None:
        report(fraction)


def _share(progress: Any, start: float) -> Optional[Callable[[float], None]]:
    """The progress callback of the long run, which fills the rest after ``start``."""
    if progress is None:
        return None
    if hasattr(progress, "part"):
        part: Optional[Callable[[float], None]] = progress.part(start, 1.0 - start)
        return part

    def report(f: float) -> None:
        progress(start + (1.0 - start) * f)

    return report


def first_estimate(histogram: FlatHistogram, mu: float) -> float:
    """A rough critical surface energy: the crossing of the gamma_eff curves of the
    three longest lengths of a ladder a flatPERM run over the surface contacts holds
    (biased by its short chains, within the default window of the long run)."""
    lengths = _ads.ladder(histogram.monomers, SHORTEST)
    if len(lengths) < 3:
        raise ValueError("the first estimate needs chains of at least 17 sites")
    log_z = histogram.log_z(1.0, surface=FIRST_GRID)[:, np.asarray(lengths) - 1]
    crossings, _ = _ads.critical_crossings(FIRST_GRID, log_z, lengths, mu)
    found = crossings[np.isfinite(crossings)]
    if not found.size or not found[-1] > 0:
        raise ValueError(
            "the short flatPERM run found no crossing: give first= (a rough critical "
            "surface energy)"
        )
    return float(found[-1])


def adsorption_plan(
    monomers: Optional[int] = None,
    lattice: Any = "cubic",
    *,
    tours: Optional[int] = None,
    first: Optional[float] = None,
    window: float = WINDOW,
    points: int = POINTS,
    blocks: int = BLOCKS,
    n_fit: int = N_FIT,
    mu: Optional[float] = None,
    seed: Optional[int] = None,
) -> AdsorptionPlan:
    """Check the arguments of :func:`adsorption` and fill in its defaults, running nothing."""
    lat = as_lattice(lattice)
    if lat.dim < 2:
        raise ValueError(f"adsorption needs a lattice in 2 or 3 dimensions, not {lat.name}")
    defaults = DEFAULTS[lat.dim]
    monomers = _validate.count(
        defaults["monomers"] if monomers is None else monomers, "monomers", 17, 1 << 24
    )
    lengths = tuple(_ads.ladder(monomers, SHORTEST))
    n_fit = _validate.count(n_fit, "n_fit", 3)
    if len(lengths) < 3:
        raise ValueError(f"the ladder of {monomers} monomers is too short: at least 17 sites")
    if sum(1 for n in lengths if n >= n_fit) < 4:
        raise ValueError(
            f"phi's fit needs four lengths of the ladder {list(lengths)} from n_fit = {n_fit}: "
            "a longer chain or a smaller n_fit"
        )
    tours = _validate.count(defaults["tours"] if tours is None else tours, "tours", 2)
    window = _validate.real(window, "window")
    if not 0 < window < 0.5:
        raise ValueError(f"window must lie in (0, 0.5), not {window}")
    points = _validate.count(points, "points", 5, 256)
    blocks = _validate.count(blocks, "blocks", 2, 64)
    if tours < blocks:
        raise ValueError(f"tours ({tours}) must be at least blocks ({blocks})")
    if first is not None:
        first = _validate.real(first, "first")
        if not first > window:
            raise ValueError(
                f"first must be a surface energy above the window ({window:g}): the critical "
                f"one of a walk is positive, not {first}"
            )
    if mu is None:
        if lat.name not in _ads.CONNECTIVE:
            known = ", ".join(_ads.CONNECTIVE)
            raise ValueError(
                f"gamma_eff needs the connective constant of the {lat.name} lattice: give mu= "
                f"(it is known here for {known})"
            )
        mu, source = _ads.CONNECTIVE[lat.name]
    else:
        mu = _validate.real(mu, "mu")
        if not mu > 1:
            raise ValueError(f"mu must be a connective constant above 1, not {mu}")
        source = "given"
    seed, drawn = _seeds.study_seed(seed)
    return AdsorptionPlan(
        lattice=lat,
        monomers=monomers,
        lengths=lengths,
        tours=tours,
        window=window,
        points=points,
        blocks=blocks,
        first=first,
        mu=float(mu),
        mu_source=source,
        n_fit=n_fit,
        seed=seed,
        drawn=drawn,
    )


def adsorption(
    monomers: Optional[int] = None,
    lattice: Any = "cubic",
    *,
    tours: Optional[int] = None,
    first: Optional[float] = None,
    window: float = WINDOW,
    points: int = POINTS,
    blocks: int = BLOCKS,
    n_fit: int = N_FIT,
    mu: Optional[float] = None,
    seed: Optional[int] = None,
    workers: Union[int, str] = 1,
    executor: Any = None,
    progress: Any = None,
    checkpoint: Any = None,
    resume: Any = None,
) -> AdsorptionResult:
    """The adsorption transition of a self-avoiding walk grafted to a wall.

    Chains grow above an impenetrable wall from a monomer grafted on it, each
    surface contact (a monomer on the wall other than the grafted one) weighing
    the fugacity ``a = exp(surface)``, in a good solvent (no other energy).
    PERM grows them at surface energy ``first`` (beta 1), reweighted to a grid of
    ``points`` surface energies within ``window`` of it, keeping log Z_n and the
    surface contacts at a ladder of lengths n whose bonds double, from 9 up to
    ``monomers``. The effective exponents gamma_eff of successive pairs of that
    ladder cross near the critical surface energy (see
    :mod:`tarvel.stats.adsorption`): the crossing of the longest three lengths is
    the estimate (its systematic error, the shift from the crossing of the three
    before), and a fit of the surface contacts there, ``<m> = A N^phi + B`` over
    the lengths from ``n_fit``, gives the crossover exponent phi. Errors come from
    the jackknife over the run's blocks, everything found again for each block
    left out.

    Parameters
    ----------
    monomers : int, optional
        The longest chain, in sites (default 513 = 2^9 + 1).
    lattice : str or Lattice
        A lattice in two or three dimensions (default ``"cubic"``).
    tours : int, optional
        PERM tours (default 2 * 10^6 in 2D, 10^6 in 3D: about two minutes of
        processor time).
    first : float, optional
        The surface energy the run grows at. Default: the crossing of a short
        flatPERM run over every surface energy (chains of 129 sites, 4000 tours;
        the result keeps it as ``overview``), refined by a PERM run of 5 % of the
        tours, of chains half as long, over a grid of +- 0.1 around it.
    window : float
        Half width of the grid of surface energies (default 0.03: the reweighted
        ESS of the longest chains stays above half of the run's at its ends).
    points : int
        Points of the grid.
    blocks : int
        Blocks of the run: the jackknife's groups.
    n_fit : int
        The shortest length of phi's fit (default 33).
    mu : float, optional
        The connective constant of gamma_eff: known for the square and cubic
        lattices (see :data:`tarvel.stats.adsorption.CONNECTIVE`), needed for others.
    seed : int, optional
        The root seed; drawn when omitted. The same seed gives the same result.
    workers, executor
        Where the blocks go, as for :func:`tarvel.perm`.
    progress : True, callable or None
        As for :func:`tarvel.scaling`.

    checkpoint, resume : str, os.PathLike or tarvel.Checkpoint, optional
        Checkpoints of a long study, as for :func:`tarvel.scaling`: its runs (the
        first estimate's, the pilot and the main PERM run) are stages of one file; a
        resumed study gives the result of the study never stopped, bit for bit.

    Returns
    -------
    AdsorptionResult
    """
    plan = adsorption_plan(
        monomers,
        lattice,
        tours=tours,
        first=first,
        window=window,
        points=points,
        blocks=blocks,
        n_fit=n_fit,
        mu=mu,
        seed=_checkpoint.study_seed(seed, checkpoint, resume),
    )
    keeps = dict(checkpoint=checkpoint, resume=resume)
    if progress is True:
        from tarvel._progress import ProgressBar

        with ProgressBar(f"adsorption {plan.lattice.name} N={plan.monomers}") as bar:
            return plan.run(workers=workers, executor=executor, progress=bar, **keeps)
    return plan.run(workers=workers, executor=executor, progress=progress, **keeps)
