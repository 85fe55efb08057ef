"""Flat-histogram PERM: the density of states over (length, contacts[, bends])
in one run, and canonical averages at any temperature from it."""
from __future__ import annotations

import numbers
import operator

import numpy as np

from tarvel import _core
from tarvel._lattices import Lattice, lattice as _lattice
from tarvel._parallel import run_blocks
from tarvel._seeds import block_words, seed_sequence

__all__ = ["FlatHistogram", "flatperm"]

# Longest chain a run accepts (the histogram has at least a cell per length).
_MAX_MONOMERS = 1 << 24
# Cap on (betas x cells) handled at once by the canonical sums.
_CHUNK = 1 << 22


def _box_halves(box, dim):
    """Half sides (hx, hy, hz) of a box centred on the origin, or None."""
    if box is None:
        return None
    if isinstance(box, (bool, np.bool_)):
        raise TypeError("box must be an int half side or a sequence of half sides, not a bool")
    if isinstance(box, numbers.Integral):
        halves = [int(box)] * dim
    else:
        try:
            halves = [_index(h) for h in box]
        except TypeError:
            raise TypeError("box must be an int half side or a sequence of int half sides") from None
        if len(halves) != dim:
            raise ValueError(f"box needs {dim} half sides on a {dim}-dimensional lattice, got {len(halves)}")
    if any(h < 0 for h in halves):
        raise ValueError(f"box half sides must be at least 0, got {box!r}")
    if any(h > 2**30 for h in halves):
        raise ValueError("box half sides must be at most 2**30")
    return tuple(halves + [0] * (3 - dim))


def _index(value):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("a bool is not a half side")
    return operator.index(value)


class FlatHistogram:
    """The density of states of interacting self-avoiding walks, from flatPERM.

    Cells are indexed ``[n - 1, m, b]`` for chains of ``n`` sites
    (``n = 1 .. monomers``) with ``m`` contacts (non-bonded pairs of sites one
    lattice step apart) and ``b`` bends (consecutive steps that differ); the
    axes a run did not sort by are left out of the public arrays, so a run
    with contacts only gives 2-D arrays ``[n - 1, m]``.

    Attributes
    ----------
    monomers : int
        Longest chain, in sites.
    lattice : Lattice
        The lattice the chains grew on.
    axes : tuple of str
        ``"n"`` then ``"contacts"`` and/or ``"bends"``: the axes of the arrays.
    box : tuple of int or None
        Half sides of the box the chains were confined to.
    tours : int
        Tours grown (the normalisation of every estimate).
    complete : bool
        False when the run was stopped before every block of tours finished.
    log_c : numpy.ndarray
        Natural logarithm of the estimated number of walks per cell,
        ``-inf`` where no chain was seen.
    log_c_err : numpy.ndarray
        Standard error of ``log_c`` from the spread of the tours' contributions.
    samples : numpy.ndarray
        Chains recorded per cell (a flat histogram has them about equal).
    cell_tours : numpy.ndarray
        Tours with at least one chain in the cell (the independent samples).
    r2, rg2 : numpy.ndarray
        Per-cell averages of the squared end-to-end distance and radius of
        gyration (NaN where no chain was seen); ``exp(log_c) * r2`` is the
        cell's sum of R^2 over walks.
    """

    def __init__(self, *, monomers, lattice, contact, stiffness, box, tours, complete,
                 log_w, log_w2, r2, rg2, samples, cell_tours):
        self.monomers = int(monomers)
        self.lattice = lattice
        self.contact = bool(contact)
        self.stiffness = bool(stiffness)
        self.box = box
        self.tours = int(tours)
        self.complete = bool(complete)
        # Full (n, contacts, bends) arrays; absent axes have length 1.
        self._log_w = log_w
        self._log_w2 = log_w2
        self._r2 = r2
        self._rg2 = rg2
        self._samples = samples
        self._cell_tours = cell_tours

    # -- construction and merging -------------------------------------------------

    @classmethod
    def _from_native(cls, raw, *, lattice, contact, stiffness, box, complete=True):
        with np.errstate(divide="ignore", invalid="ignore"):
            seen = raw["samples"] > 0
            log_w = np.where(seen, raw["ref"] + np.log(raw["sum_w"]), -np.inf)
            log_w2 = np.where(seen, 2 * raw["ref"] + np.log(raw["sum_w2"]), -np.inf)
            r2 = np.where(seen, raw["sum_wr2"] / raw["sum_w"], np.nan)
            rg2 = np.where(seen, raw["sum_wrg2"] / raw["sum_w"], np.nan)
        return cls(monomers=raw["samples"].shape[0], lattice=lattice, contact=contact,
                   stiffness=stiffness, box=box, tours=int(raw["tours"]), complete=complete,
                   log_w=log_w, log_w2=log_w2, r2=r2, rg2=rg2, samples=raw["samples"],
                   cell_tours=raw["cell_tours"])

    def _compatible(self, other):
        if not isinstance(other, FlatHistogram):
            raise TypeError(f"can only merge a FlatHistogram with another, not {type(other).__name__}")
        mine = (self.monomers, self.lattice, self.contact, self.stiffness, self.box)
        theirs = (other.monomers, other.lattice, other.contact, other.stiffness, other.box)
        if mine != theirs or self._log_w.shape != other._log_w.shape:
            raise ValueError(
                "can only merge histograms of the same monomers, lattice, axes and box: "
                f"{self!r} and {other!r}")

    def merge(self, other: "FlatHistogram") -> "FlatHistogram":
        """The histogram of both runs' tours together (``self + other``).

        Independent runs with the same settings pool their weight sums, so the
        merged estimate is their tour-weighted average.
        """
        self._compatible(other)
        with np.errstate(invalid="ignore"):
            log_w = np.logaddexp(self._log_w, other._log_w)
            log_w2 = np.logaddexp(self._log_w2, other._log_w2)
            a = np.exp(self._log_w - log_w)
            b = np.exp(other._log_w - log_w)

        def mix(x, y):
            out = np.where(np.isfinite(self._log_w), a * np.nan_to_num(x), 0.0)
            out = out + np.where(np.isfinite(other._log_w), b * np.nan_to_num(y), 0.0)
            return np.where(np.isfinite(log_w), out, np.nan)

        return FlatHistogram(
            monomers=self.monomers, lattice=self.lattice, contact=self.contact,
            stiffness=self.stiffness, box=self.box, tours=self.tours + other.tours,
            complete=self.complete and other.complete, log_w=log_w, log_w2=log_w2,
            r2=mix(self._r2, other._r2), rg2=mix(self._rg2, other._rg2),
            samples=self._samples + other._samples,
            cell_tours=self._cell_tours + other._cell_tours)

    def __add__(self, other):
        if not isinstance(other, FlatHistogram):
            return NotImplemented
        return self.merge(other)

    # -- per-cell arrays ----------------------------------------------------------

    @property
    def axes(self):
        """The axes of the per-cell arrays: ``"n"``, then ``"contacts"`` and/or ``"bends"``."""
        return ("n",) + (("contacts",) if self.contact else ()) + (("bends",) if self.stiffness else ())

    def _public(self, a):
        drop = tuple(ax for ax, keep in ((1, self.contact), (2, self.stiffness)) if not keep)
        return np.squeeze(a, axis=drop) if drop else a

    @property
    def n(self) -> np.ndarray:
        """Chain lengths in sites, ``1 .. monomers``: the rows of every array."""
        return np.arange(1, self.monomers + 1)

    @property
    def log_c(self) -> np.ndarray:
        """Log of the estimated number of walks per cell (``-inf`` where none was seen)."""
        if self.tours == 0:
            return self._public(np.full_like(self._log_w, -np.inf))
        return self._public(self._log_w - np.log(self.tours))

    @property
    def log_c_err(self) -> np.ndarray:
        """Standard error of :attr:`log_c`, from the spread of the tours' contributions."""
        t = self.tours
        with np.errstate(invalid="ignore", over="ignore"):
            # Relative variance of the mean of per-tour contributions X:
            # (T sum X^2 / (sum X)^2 - 1) / (T - 1).
            q = np.exp(self._log_w2 - 2 * self._log_w) * t
            rel = np.sqrt(np.maximum(q - 1, 0) / (t - 1)) if t > 1 else np.full_like(q, np.inf)
        return self._public(np.where(np.isfinite(self._log_w), rel, np.nan))

    @property
    def samples(self) -> np.ndarray:
        """Chains recorded per cell: about equal in a flat histogram."""
        return self._public(self._samples)

    @property
    def cell_tours(self) -> np.ndarray:
        """Tours with at least one chain in the cell: its independent samples."""
        return self._public(self._cell_tours)

    @property
    def r2(self) -> np.ndarray:
        """Average squared end-to-end distance per cell (NaN where none was seen)."""
        return self._public(self._r2)

    @property
    def rg2(self) -> np.ndarray:
        """Average squared radius of gyration per cell (NaN where none was seen)."""
        return self._public(self._rg2)

    @property
    def log_counts(self) -> np.ndarray:
        """Natural log of the estimated number of walks of each length
        (all cells of a row together): log c_n, ``n = 1 .. monomers``."""
        return self.log_z(0.0)

    # -- canonical averages -------------------------------------------------------

    def _canonical(self, beta, stiffness, quantities):
        """Per-length log Z and Boltzmann averages of the given per-cell
        quantities at every (beta, stiffness), broadcast together."""
        beta, stiffness = np.broadcast_arrays(np.asarray(beta, float), np.asarray(stiffness, float))
        if not (np.all(np.isfinite(beta)) and np.all(np.isfinite(stiffness))):
            raise ValueError("beta and stiffness must be finite")
        if np.any(stiffness != 0) and not self.stiffness:
            raise ValueError("stiffness needs a histogram with a bends axis (flatperm(stiffness=True))")
        if np.any(beta != 0) and not self.contact:
            raise ValueError("beta needs a histogram with a contacts axis (flatperm(contact=True))")
        shape = beta.shape
        bf, kf = beta.ravel(), stiffness.ravel()
        nn, mc, bc = self._log_w.shape
        m = np.arange(mc, dtype=float)[:, None]
        b = np.arange(bc, dtype=float)[None, :]
        logc = self.log_c.reshape(nn, mc, bc) if self.tours else self._log_w
        values = {name: np.nan_to_num(arr) for name, arr in quantities.items()}
        log_z = np.empty((bf.size, nn))
        means = {name: np.empty((bf.size, nn)) for name in values}
        step = max(1, _CHUNK // max(1, nn * mc * bc))
        for lo in range(0, bf.size, step):
            hi = min(lo + step, bf.size)
            e = (logc[None] + bf[lo:hi, None, None, None] * m[None, None]
                 - kf[lo:hi, None, None, None] * b[None, None])
            top = e.max(axis=(2, 3), keepdims=True)
            top = np.where(np.isfinite(top), top, 0.0)
            w = np.exp(e - top)
            z = w.sum(axis=(2, 3))
            with np.errstate(divide="ignore", invalid="ignore"):
                log_z[lo:hi] = np.log(z) + top[:, :, 0, 0]
                for name, v in values.items():
                    means[name][lo:hi] = (w * v[None]).sum(axis=(2, 3)) / z
        out_shape = shape + (nn,)
        return log_z.reshape(out_shape), {k: v.reshape(out_shape) for k, v in means.items()}

    def _grids(self):
        nn, mc, bc = self._log_w.shape
        m = np.broadcast_to(np.arange(mc, dtype=float)[None, :, None], (nn, mc, bc))
        b = np.broadcast_to(np.arange(bc, dtype=float)[None, None, :], (nn, mc, bc))
        return m, b

    def log_z(self, beta=0.0, stiffness=0.0) -> np.ndarray:
        """Log partition function of every length at inverse temperature(s) ``beta``.

        Parameters
        ----------
        beta : float or array_like
            Weight ``exp(beta)`` per contact (attractive for beta > 0).
        stiffness : float or array_like
            Weight ``exp(-stiffness)`` per bend; needs a bends axis.

        Returns
        -------
        numpy.ndarray
            Shape ``broadcast(beta, stiffness).shape + (monomers,)``: column
            ``n - 1`` is log Z_n = log sum over walks of n sites of their weights.
        """
        return self._canonical(beta, stiffness, {})[0]

    def mean(self, quantity, beta=0.0, stiffness=0.0) -> np.ndarray:
        """Canonical average of ``"r2"``, ``"rg2"``, ``"contacts"`` or ``"bends"``.

        Same arguments and result shape as :meth:`log_z`.
        """
        m, b = self._grids()
        table = {"r2": self._r2, "rg2": self._rg2, "contacts": m, "bends": b}
        if quantity not in table:
            raise ValueError(f"unknown quantity {quantity!r}; known: {', '.join(table)}")
        return self._canonical(beta, stiffness, {quantity: table[quantity]})[1][quantity]

    def mean_r2(self, beta=0.0, stiffness=0.0) -> np.ndarray:
        """Canonical <R^2>_n (squared end-to-end distance); see :meth:`log_z`."""
        return self.mean("r2", beta, stiffness)

    def mean_rg2(self, beta=0.0, stiffness=0.0) -> np.ndarray:
        """Canonical <Rg^2>_n (squared radius of gyration); see :meth:`log_z`."""
        return self.mean("rg2", beta, stiffness)

    def energy(self, beta=0.0, stiffness=0.0) -> np.ndarray:
        """Contact energy per monomer, -<m>_n / n (energy -1 per contact); see :meth:`log_z`."""
        return -self.mean("contacts", beta, stiffness) / self.n

    def specific_heat(self, beta=0.0, stiffness=0.0) -> np.ndarray:
        """Specific heat per monomer of the contact energy, beta^2 Var(m)_n / n.

        Same arguments and result shape as :meth:`log_z`.
        """
        m, _ = self._grids()
        _, avg = self._canonical(beta, stiffness, {"m": m, "m2": m * m})
        var = np.maximum(avg["m2"] - avg["m"] ** 2, 0.0)
        beta = np.broadcast_arrays(np.asarray(beta, float), np.asarray(stiffness, float))[0]
        return beta[..., None] ** 2 * var / self.n

    # -- text and pickling --------------------------------------------------------

    def __repr__(self) -> str:
        seen = int(np.count_nonzero(self._samples))
        last = self._cell_tours[-1][self._samples[-1] > 0]
        least = int(last.min()) if last.size else 0
        return (f"FlatHistogram(monomers={self.monomers}, lattice={self.lattice.name!r}, "
                f"axes={self.axes}, tours={self.tours}, cells_seen={seen}, "
                f"min_tours_at_n={least}, complete={self.complete})")

    def __getstate__(self):
        return dict(self.__dict__)

    def __setstate__(self, state):
        self.__dict__.update(state)


def _flatperm_block(task, stop):
    """One block: an independent flatPERM run (module level, so it pickles)."""
    monomers, steps, contact, stiffness, box, tours, words = task
    return _core.flatperm_run(monomers, steps, contact, stiffness, box, tours, words, stop)


def _count(value, name, least):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    value = int(value)
    if value < least:
        raise ValueError(f"{name} must be at least {least}, got {value}")
    return value


def flatperm(monomers, lattice="cubic", *, contact=True, stiffness=False, box=None, tours=1000,
             blocks=None, seed=None, workers=1, executor=None, progress=None) -> FlatHistogram:
    """Flat-histogram PERM: the density of states of walks by length and contacts.

    Chains grow by athermal Rosenbluth growth (uniform among the free
    neighbours, weight times their number), depth first. Each chain is
    recorded in its cell of (length n, contacts m[, bends b]); its weight W is
    compared with the cell's running mean weight C(n, m) / S(n, m), and the
    chain goes on as ``min(floor(r), free sites)`` distinct continuations of
    weight W / copies when the ratio r >= 1, or once with weight W / r with
    probability r when r < 1. No thresholds to set: the histogram of samples
    comes out flat, and every temperature follows from the one run.

    Parameters
    ----------
    monomers : int
        Longest chain, in sites (>= 1).
    lattice : str or Lattice
        See :func:`tarvel.lattice`.
    contact : bool
        Sort chains by their number of contacts (non-bonded neighbour pairs).
    stiffness : bool
        Sort chains by their number of bends, for semiflexible chains.
    box : int, sequence of int or None
        Confine every site to ``|x_i| <= h_i`` (one half side for all axes, or
        one per axis of the lattice).
    tours : int
        Tours (independent trees of chains from the origin) in all.
    blocks : int or None
        Independent runs the tours are split into (default ``min(tours, 8)``).
        Blocks are the unit of parallel work; their histograms merge in block
        order, so a seed gives the same result for any ``workers``.
    seed : None, int, sequence of int or numpy.random.SeedSequence
        Root of the per-block seed streams.
    workers, executor, progress
        How blocks run; see ``tarvel._parallel.run_blocks``.

    Returns
    -------
    FlatHistogram
        With ``complete=False`` (and the blocks that finished) when stopped early.

    Raises
    ------
    TypeError, ValueError
        For counts that are not positive ints, unknown lattices, bad boxes, or
        a histogram too large to hold.
    """
    monomers = _count(monomers, "monomers", 1)
    if monomers > _MAX_MONOMERS:
        raise ValueError(f"monomers must be at most {_MAX_MONOMERS}, got {monomers}")
    tours = _count(tours, "tours", 1)
    blocks = min(tours, 8) if blocks is None else _count(blocks, "blocks", 1)
    if blocks > tours:
        raise ValueError(f"blocks ({blocks}) cannot exceed tours ({tours})")
    for flag, name in ((contact, "contact"), (stiffness, "stiffness")):
        if not isinstance(flag, (bool, np.bool_)):
            raise TypeError(f"{name} must be True or False, not {flag!r}")
    lat = _lattice(lattice)
    halves = _box_halves(box, lat.dim)
    root = seed_sequence(seed)
    steps = np.ascontiguousarray(lat.steps, dtype=np.int32)
    tasks = [
        (monomers, steps, bool(contact), bool(stiffness), halves,
         tours // blocks + (1 if i < tours % blocks else 0), block_words(root, i))
        for i in range(blocks)
    ]
    done = run_blocks(_flatperm_block, tasks, workers=workers, executor=executor, progress=progress)
    settings = dict(lattice=lat, contact=bool(contact), stiffness=bool(stiffness), box=halves,
                    complete=done.complete)
    if not done.results:
        empty = _core.flatperm_run(monomers, steps, bool(contact), bool(stiffness), halves, 0,
                                   block_words(root, 0))
        return FlatHistogram._from_native(empty, **settings)
    parts = [FlatHistogram._from_native(r, **settings) for r in done.results]
    out = parts[0]
    for part in parts[1:]:
        out = out.merge(part)
    return out
