"""The result of flatPERM: the density of states over (length, contacts[, bends]
[, surface contacts][, end height]) and canonical averages at any temperature,
surface energy and force from it."""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarvel import _core, _validate
from tarvel._lattices import Lattice
from tarvel._results import blocks, storage
from tarvel._results.merging import refuse_unlike
from tarvel._seeds import SeedBlocks, merge_seeds
from tarvel.stats.jackknife import jackknife

#: Low and high corners of a box, or None.
Corners = Optional[tuple[tuple[int, ...], tuple[int, ...]]]

#: The axes a histogram may have besides the length, in array order.
AXES = ("contacts", "bends", "surface", "height")
#: The axes of a histogram saved in the first layout, (n, contacts, bends).
_PLAIN = 3


def _full(a: Any, lead: int = 0) -> NDArray[Any]:
    """A per-cell array of the first layout, (n, contacts, bends) after ``lead``
    leading axes, with the surface and height axes put back (length 1 each)."""
    out: NDArray[Any] = np.asarray(a)
    return out.reshape(out.shape + (1, 1)) if out.ndim == _PLAIN + lead else out


# Cap on (betas x cells) handled at once by the canonical sums.
_CHUNK = 1 << 22


class FlatHistogram:
    """The density of states of interacting self-avoiding walks, from flatPERM.

    Cells are indexed ``[n - 1, m, b, s, h]`` for chains of ``n`` sites
    (``n = 1 .. monomers``) with ``m`` contacts (non-bonded pairs of sites one
    lattice step apart), ``b`` bends (consecutive steps that differ), ``s``
    surface contacts (monomers on a wall other than the grafted first one) and
    the last site at height ``height_low + h``; the axes a run did not sort by
    are left out of the public arrays, so a run with contacts only gives 2-D
    arrays ``[n - 1, m]`` and one with ``axes=("surface", "height")`` 3-D
    arrays ``[n - 1, s, h]``. For a heteropolymer
    (``flatperm(sequence=..., contact=...)``) the contacts axis holds the summed
    contact values m of a chain's pairs of types: column ``j`` is
    ``m = contact_low + j`` (:attr:`contact_values`), and the chain's energy is
    ``-m`` times the ``contact`` factor of the canonical averages (1 by default).

    Attributes
    ----------
    monomers : int
        Longest chain, in sites.
    lattice : Lattice
        The lattice the chains grew on.
    axes : tuple of str
        ``"n"`` then some of ``"contacts"``, ``"bends"``, ``"surface"`` and
        ``"height"``: the axes of the arrays.
    box : ((int, int, int), (int, int, int)) or None
        Low and high corners of the box the chains were confined to.
    wall : bool
        Whether the chains were grafted to a wall at height 0.
    slit : int or None
        The height of a second wall (a slit), or None.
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
    seeds : tuple of SeedBlocks
        The root seed of every run merged into the histogram and the blocks of
        it the histogram holds.
    blocks : int
        Independent blocks of tours kept apart for the error bars of the
        canonical averages (a jackknife over blocks, see :meth:`jackknife`); 0
        for a histogram read from a file written without them.
    """

    def __init__(
        self,
        *,
        monomers: int,
        lattice: Lattice,
        axes: Sequence[str],
        box: Corners,
        tours: int,
        complete: bool,
        log_w: NDArray[np.float64],
        log_w2: NDArray[np.float64],
        r2: NDArray[np.float64],
        rg2: NDArray[np.float64],
        samples: NDArray[np.int64],
        cell_tours: NDArray[np.int64],
        seeds: Sequence[SeedBlocks] = (),
        contact_low: int = 0,
        sequence: Optional[dict[str, Any]] = None,
        parts: Optional[blocks.Parts] = None,
        wall: bool = False,
        slit: Optional[int] = None,
        height_low: int = 0,
    ) -> None:
        self.monomers = int(monomers)
        self.wall = bool(wall)
        self.slit = None if slit is None else int(slit)
        #: The height of the first column of the height axis: 0 with a wall.
        self.height_low = int(height_low)
        #: The contacts value of the first column: 0, or negative for a
        #: heteropolymer with repulsive pairs.
        self.contact_low = int(contact_low)
        #: For a heteropolymer, its description (sequence, alphabet, contact
        #: matrix); None for a homopolymer.
        self.sequence = sequence
        self.lattice = lattice
        self._axes = tuple(a for a in AXES if a in axes)
        self.box = box
        self.tours = int(tours)
        self.complete = bool(complete)
        # Full (n, contacts, bends, surface, height) arrays; absent axes have length 1.
        self._log_w = _full(log_w)
        self._log_w2 = _full(log_w2)
        self._r2 = _full(r2)
        self._rg2 = _full(rg2)
        self._samples = _full(samples)
        self._cell_tours = _full(cell_tours)
        self.seeds = tuple(seeds)
        # Per block: tours, and log_w, r2, rg2 with a leading block axis.
        self._parts = parts
        if parts is not None and np.ndim(parts["log_w"]) == _PLAIN + 1:
            self._parts = {k: v if k == "tours" else _full(v, 1) for k, v in parts.items()}

    # -- construction and merging -------------------------------------------------

    @classmethod
    def _from_native(
        cls,
        raw: _core.FlatBlock,
        *,
        lattice: Lattice,
        axes: Sequence[str],
        box: Corners,
        complete: bool = True,
        seeds: Sequence[SeedBlocks] = (),
        sequence: Optional[dict[str, Any]] = None,
        wall: bool = False,
        slit: Optional[int] = None,
    ) -> FlatHistogram:
        """The histogram of one block's record (a ``tarvel._core.FlatBlock``)."""
        with np.errstate(divide="ignore", invalid="ignore"):
            seen = raw.samples > 0
            log_w = np.where(seen, raw.ref + np.log(raw.sum_w), -np.inf)
            log_w2 = np.where(seen, 2 * raw.ref + np.log(raw.sum_w2), -np.inf)
            r2 = np.where(seen, raw.sum_wr2 / raw.sum_w, np.nan)
            rg2 = np.where(seen, raw.sum_wrg2 / raw.sum_w, np.nan)
        return cls(
            monomers=raw.samples.shape[0],
            lattice=lattice,
            axes=axes,
            box=box,
            tours=int(raw.tours),
            complete=complete,
            log_w=log_w,
            log_w2=log_w2,
            r2=r2,
            rg2=rg2,
            samples=raw.samples,
            cell_tours=raw.cell_tours,
            contact_low=int(raw.contact_low),
            sequence=sequence,
            seeds=seeds,
            parts=blocks.single(int(raw.tours), _full(log_w), _full(r2), _full(rg2)),
            wall=wall,
            slit=slit,
            height_low=int(raw.height_low),
        )

    def _compatible(self, other: object) -> None:
        if not isinstance(other, FlatHistogram):
            raise TypeError(
                f"can only merge a FlatHistogram with another, not {type(other).__name__}"
            )
        refuse_unlike("histograms", self._settings(), other._settings())

    def _settings(self) -> dict[str, Any]:
        """What two histograms must share to be merged, by name."""
        return {
            "monomers": self.monomers,
            "lattice": self.lattice,
            "axes": self._axes,
            "box": self.box,
            "cells": self._log_w.shape,
            "contact_low": self.contact_low,
            "sequence": self.sequence,
            "wall": self.wall,
            "slit": self.slit,
            "height_low": self.height_low,
        }

    def merge(self, other: FlatHistogram) -> FlatHistogram:
        """The histogram of both runs' tours together (``self + other``).

        Independent runs with the same settings pool their weight sums, so the
        merged estimate is their tour-weighted average.

        Raises
        ------
        ValueError
            When a setting differs (the message names it, as ``box: ... vs
            ...``) or both hold the same block of the same seed.
        """
        self._compatible(other)
        seeds = merge_seeds((self.seeds, other.seeds), "histograms")
        with np.errstate(invalid="ignore"):
            log_w = np.logaddexp(self._log_w, other._log_w)
            log_w2 = np.logaddexp(self._log_w2, other._log_w2)
            a = np.exp(self._log_w - log_w)
            b = np.exp(other._log_w - log_w)

        def mix(x: NDArray[np.float64], y: NDArray[np.float64]) -> NDArray[np.float64]:
            out = np.where(np.isfinite(self._log_w), a * np.nan_to_num(x), 0.0)
            out = out + np.where(np.isfinite(other._log_w), b * np.nan_to_num(y), 0.0)
            return np.where(np.isfinite(log_w), out, np.nan)

        return FlatHistogram(
            monomers=self.monomers,
            lattice=self.lattice,
            axes=self._axes,
            box=self.box,
            tours=self.tours + other.tours,
            complete=self.complete and other.complete,
            log_w=log_w,
            log_w2=log_w2,
            r2=mix(self._r2, other._r2),
            rg2=mix(self._rg2, other._rg2),
            samples=self._samples + other._samples,
            cell_tours=self._cell_tours + other._cell_tours,
            contact_low=self.contact_low,
            sequence=self.sequence,
            seeds=seeds,
            parts=blocks.joined(self._parts, other._parts),
            **self._walls(),
        )

    def _walls(self) -> dict[str, Any]:
        return {"wall": self.wall, "slit": self.slit, "height_low": self.height_low}

    def __add__(self, other: object) -> FlatHistogram:
        if not isinstance(other, FlatHistogram):
            return NotImplemented
        return self.merge(other)

    # -- blocks and the jackknife ------------------------------------------------

    @property
    def blocks(self) -> int:
        """Independent blocks kept for the error bars (0 when none were kept)."""
        return 0 if self._parts is None else len(self._parts["tours"])

    def _replicas(self) -> Iterator[FlatHistogram]:
        """The histograms of every block but one, one for each block left out."""
        assert self._parts is not None
        for rest in blocks.leave_one_out(self._parts):
            yield FlatHistogram(
                monomers=self.monomers,
                lattice=self.lattice,
                axes=self._axes,
                box=self.box,
                tours=rest["tours"],
                complete=self.complete,
                log_w=rest["log_w"],
                log_w2=self._log_w2,
                r2=rest["r2"],
                rg2=rest["rg2"],
                samples=self._samples,
                cell_tours=self._cell_tours,
                contact_low=self.contact_low,
                sequence=self.sequence,
                **self._walls(),
            )

    def jackknife(self, estimate: Callable[[FlatHistogram], Any]) -> tuple[Any, Any]:
        """An estimate from the histogram and its error from the independent blocks.

        ``estimate(h)`` is computed from this histogram and from each histogram
        of every block but one; the error is their delete-a-group jackknife
        spread (:func:`tarvel.stats.jackknife`), which allows for blocks of
        unequal size (blocks pooled by merging).

        Parameters
        ----------
        estimate : callable
            Takes a FlatHistogram and returns a number or an array, e.g.
            ``lambda h: h.specific_heat(betas)``.

        Returns
        -------
        (value, error)
            ``estimate(self)`` and its standard error, NaN with fewer than two
            blocks (and where a replica gives NaN).
        """
        if self.blocks < 2:
            value = estimate(self)
            return value, np.full(np.shape(value), np.nan)[()]
        assert self._parts is not None
        return jackknife(estimate, self, self._replicas(), self._parts["tours"])

    # -- per-cell arrays ----------------------------------------------------------

    @property
    def axes(self) -> tuple[str, ...]:
        """The axes of the per-cell arrays: ``"n"``, then those of ``"contacts"``,
        ``"bends"``, ``"surface"`` and ``"height"`` the run sorted by."""
        return ("n",) + self._axes

    def _public(self, a: NDArray[Any]) -> NDArray[Any]:
        drop = tuple(k + 1 for k, name in enumerate(AXES) if name not in self._axes)
        return np.squeeze(a, axis=drop) if drop else a

    @property
    def contact_values(self) -> NDArray[np.int64]:
        """The contacts value m of each column of the contacts axis: the number of
        contacts, or for a heteropolymer the summed contact values of its pairs of
        types (whole numbers, negative where pairs repel)."""
        return self.contact_low + np.arange(self._log_w.shape[1])

    @property
    def surface_values(self) -> np.ndarray:
        """The surface contacts of each column of the surface axis: 0, 1, 2, ..."""
        return np.arange(self._log_w.shape[3])

    @property
    def height_values(self) -> np.ndarray:
        """The height of the last site in each column of the height axis."""
        return self.height_low + np.arange(self._log_w.shape[4])

    @property
    def n(self) -> np.ndarray:
        """Chain lengths in sites, ``1 .. monomers``: the rows of every array."""
        return np.arange(1, self.monomers + 1)

    @property
    def log_c(self) -> NDArray[np.float64]:
        """Log of the estimated number of walks per cell (``-inf`` where none was seen)."""
        if self.tours == 0:
            return self._public(np.full_like(self._log_w, -np.inf))
        return self._public(self._log_w - np.log(self.tours))

    @property
    def log_c_err(self) -> NDArray[np.float64]:
        """Standard error of :attr:`log_c`, from the spread of the tours' contributions."""
        t = self.tours
        with np.errstate(invalid="ignore", over="ignore"):
            # Relative variance of the mean of per-tour contributions X:
            # (T sum X^2 / (sum X)^2 - 1) / (T - 1).
            q = np.exp(self._log_w2 - 2 * self._log_w) * t
            rel = np.sqrt(np.maximum(q - 1, 0) / (t - 1)) if t > 1 else np.full_like(q, np.inf)
        return self._public(np.where(np.isfinite(self._log_w), rel, np.nan))

    @property
    def samples(self) -> NDArray[np.int64]:
        """Chains recorded per cell: about equal in a flat histogram."""
        return self._public(self._samples)

    @property
    def cell_tours(self) -> NDArray[np.int64]:
        """Tours with at least one chain in the cell: its independent samples."""
        return self._public(self._cell_tours)

    @property
    def r2(self) -> NDArray[np.float64]:
        """Average squared end-to-end distance per cell (NaN where none was seen)."""
        return self._public(self._r2)

    @property
    def rg2(self) -> NDArray[np.float64]:
        """Average squared radius of gyration per cell (NaN where none was seen)."""
        return self._public(self._rg2)

    @property
    def log_counts(self) -> NDArray[np.float64]:
        """Natural log of the estimated number of walks of each length
        (all cells of a row together): log c_n, ``n = 1 .. monomers``."""
        return self.log_z(0.0)

    # -- canonical averages -------------------------------------------------------

    def _energies(
        self,
        beta: ArrayLike,
        contact: Optional[ArrayLike],
        stiffness: ArrayLike,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> tuple[np.ndarray, ...]:
        """beta and the energies broadcast together, checked against the axes.
        ``contact=None`` is 1, or 0 for a histogram of surface or height axes
        without a contacts axis (whose energies are given by name)."""
        if contact is None:
            walls_only = "contacts" not in self._axes and (
                "surface" in self._axes or "height" in self._axes
            )
            contact = 0.0 if walls_only else 1.0
        values = np.broadcast_arrays(
            *(np.asarray(v, float) for v in (beta, contact, stiffness, surface, force))
        )
        if not all(np.all(np.isfinite(v)) for v in values):
            raise ValueError("beta, contact, stiffness, surface and force must be finite")
        beta = values[0]
        needs = {
            "stiffness": ("bends", 'flatperm(axes=("contacts", "bends"))'),
            "contact": ("contacts", 'flatperm(axes=("contacts",))'),
            "surface": ("surface", 'flatperm(axes=("surface",), wall=True)'),
            "force": ("height", 'flatperm(axes=("height",))'),
        }
        for (name, (axis, how)), v in zip(
            (("contact", needs["contact"]), ("stiffness", needs["stiffness"]),
             ("surface", needs["surface"]), ("force", needs["force"])),
            values[1:],
        ):  # fmt: skip
            if np.any((beta * v) != 0) and axis not in self._axes:
                raise ValueError(f"{name} needs a histogram with a {axis} axis ({how})")
        return tuple(values)

    def _exponents(
        self,
        beta: NDArray[np.float64],
        contact: NDArray[np.float64],
        stiffness: NDArray[np.float64],
        surface: NDArray[np.float64],
        force: NDArray[np.float64],
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """Per (beta, energies) and cell the log Boltzmann factor, split as the
        contacts' part (betas, contacts) and the rest (betas, bends * surface * height)."""
        cf = (beta * contact).ravel()
        _, mc, bc, sc, hc = self._log_w.shape
        m = self.contact_values.astype(float)
        b = np.arange(bc, dtype=float)[:, None, None]
        s = self.surface_values.astype(float)[None, :, None]
        h = self.height_values.astype(float)[None, None, :]
        rest = [
            (-(beta * stiffness).ravel()[k] * b + (beta * surface).ravel()[k] * s
             + (beta * force).ravel()[k] * h).reshape(-1)
            for k in range(cf.size)
        ]  # fmt: skip
        return cf[:, None] * m[None, :], np.array(rest).reshape(cf.size, bc * sc * hc)

    def _canonical(
        self,
        beta: ArrayLike,
        contact: Optional[ArrayLike],
        stiffness: ArrayLike,
        quantities: Mapping[str, NDArray[Any]],
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
        rows: Optional[NDArray[np.int64]] = None,
    ) -> tuple[NDArray[np.float64], dict[str, NDArray[np.float64]]]:
        """Per-length log Z and Boltzmann averages of the given per-cell
        quantities at every (beta, contact, stiffness, surface, force), broadcast
        together; ``rows``: only at these lengths (n - 1 each, in their order;
        each length's numbers are the same as when every length is computed)."""
        beta, contact, stiffness, surface, force = self._energies(
            beta, contact, stiffness, surface, force
        )
        shape = beta.shape
        nn, mc, bc, sc, hc = self._log_w.shape
        k = bc * sc * hc
        size = beta.size
        log_w = self._log_w
        if rows is not None:
            rows = np.asarray(rows, dtype=np.int64)
            log_w = log_w[rows]
            quantities = {name: arr[rows] for name, arr in quantities.items()}
            nn = len(rows)
        # log C per cell, as log_c gives it (only at the rows asked for).
        logc = (log_w - np.log(self.tours) if self.tours else log_w).reshape(nn, mc, k)
        # The curves: log Z and one array per quantity, (betas, lengths) each.
        _validate.memory(
            8.0 * size * nn * (2 + len(quantities)),
            f"curves at {size} temperatures for {nn} lengths",
            "fewer temperatures at once",
        )
        # Boltzmann weight exp(beta * (contact * m - stiffness * b + surface * s + force * h))
        # per cell: the contacts' part along axis 2, the rest along axis 3.
        by_contacts, by_rest = self._exponents(beta, contact, stiffness, surface, force)
        values = {name: np.nan_to_num(arr).reshape(nn, mc, k) for name, arr in quantities.items()}
        log_z = np.empty((size, nn))
        means = {name: np.empty((size, nn)) for name in values}
        step = max(1, _CHUNK // max(1, nn * mc * k))
        for lo in range(0, size, step):
            hi = min(lo + step, size)
            e = logc[None] + by_contacts[lo:hi, None, :, None] + by_rest[lo:hi, None, None, :]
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

    def _grids(self) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The contacts m and bends b of every cell, full-shape arrays."""
        m = np.broadcast_to(self._grid("contacts"), self._log_w.shape)
        b = np.broadcast_to(self._grid("bends"), self._log_w.shape)
        return m, b

    def _grid(self, axis: str) -> NDArray[np.float64]:
        """The value of one axis at every cell, broadcastable to the cells."""
        k = AXES.index(axis) + 1
        values = {
            "contacts": self.contact_values,
            "bends": np.arange(self._log_w.shape[2]),
            "surface": self.surface_values,
            "height": self.height_values,
        }[axis].astype(float)
        shape = [1] * self._log_w.ndim
        shape[k] = values.size
        return values.reshape(shape)

    def log_z(
        self,
        beta: ArrayLike = 0.0,
        contact: Optional[ArrayLike] = None,
        stiffness: ArrayLike = 0.0,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> np.ndarray:
        """Log partition function of every length at inverse temperature(s) ``beta``.

        A walk with ``m`` contacts, ``b`` bends, ``s`` surface contacts and its last
        site at height ``h`` has the energy
        ``E = -contact * m + stiffness * b - surface * s - force * h`` and the weight
        ``exp(-beta * E)``, as in :func:`tarvel.perm` (``contact > 0`` and
        ``surface > 0`` attract, ``stiffness > 0`` penalises bends, ``force > 0``
        pulls the last monomer up, away from the wall). ``exp(beta * surface)`` is
        the surface fugacity.

        Parameters
        ----------
        beta : float or array_like
            Inverse temperature(s).
        contact : float or array_like, optional
            Energy gained per contact; needs a contacts axis unless 0. Default 1,
            or 0 for a histogram with surface or height axes and no contacts axis.
        stiffness : float or array_like
            Energy per bend; needs a bends axis unless 0.
        surface : float or array_like
            Energy gained per surface contact; needs a surface axis unless 0.
        force : float or array_like
            Force on the last monomer along the height; needs a height axis unless 0.

        Returns
        -------
        numpy.ndarray
            Shape ``broadcast(beta, contact, stiffness, surface, force).shape +
            (monomers,)``: column ``n - 1`` is log Z_n, the log of the sum over
            walks of n sites of their weights.
        """
        log_z: NDArray[np.float64] = self._canonical(beta, contact, stiffness, {}, surface, force)[
            0
        ]
        return log_z

    def free_energy(
        self,
        beta: ArrayLike = 0.0,
        contact: Optional[ArrayLike] = None,
        stiffness: ArrayLike = 0.0,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> tuple[np.ndarray, np.ndarray]:
        """The free energy per monomer, -log Z_n / n (in units of kT), and its error
        from the jackknife over the blocks; arguments and shape as for :meth:`log_z`."""
        self._energies(beta, contact, stiffness, surface, force)
        return self.jackknife(lambda h: -h.log_z(beta, contact, stiffness, surface, force) / h.n)

    def mean(
        self,
        quantity: str,
        beta: ArrayLike = 0.0,
        contact: Optional[ArrayLike] = None,
        stiffness: ArrayLike = 0.0,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> tuple[np.ndarray, np.ndarray]:
        """Canonical average of a per-cell quantity and its standard error.

        ``quantity`` is ``"r2"``, ``"rg2"``, one of the axes (``"contacts"``,
        ``"bends"``, ``"surface"``, ``"height"``; the last two need their axes),
        or ``"adsorbed"``, the surface contacts over n - 1 (the fraction of the
        monomers that may leave the wall lying on it; needs a surface axis).
        Same arguments as :meth:`log_z`.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            The averages and their errors from the jackknife over the
            histogram's independent blocks (see :meth:`jackknife`; NaN with
            fewer than two), each of the shape of :meth:`log_z`.
        """
        known = ("r2", "rg2") + AXES + ("adsorbed",)
        if quantity not in known:
            raise ValueError(f"unknown quantity {quantity!r}; known: {', '.join(known)}")
        axis = "surface" if quantity == "adsorbed" else quantity
        if axis in ("surface", "height") and axis not in self._axes:
            raise ValueError(f"{quantity} needs a histogram with a {axis} axis")
        # Bad energies raise before any work.
        self._energies(beta, contact, stiffness, surface, force)
        return self.jackknife(
            lambda h: h._average(quantity, beta, contact, stiffness, surface, force)
        )

    def _average(
        self,
        quantity: str,
        beta: ArrayLike,
        contact: Optional[ArrayLike],
        stiffness: ArrayLike,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> NDArray[np.float64]:
        if quantity == "adsorbed":
            with np.errstate(divide="ignore", invalid="ignore"):
                free = np.where(self.n > 1, self.n - 1.0, np.nan)
            return self._average("surface", beta, contact, stiffness, surface, force) / free
        table = {"r2": self._r2, "rg2": self._rg2}
        values = table[quantity] if quantity in table else self._grid(quantity)
        values = np.broadcast_to(values, self._log_w.shape)
        return self._canonical(beta, contact, stiffness, {quantity: values}, surface, force)[1][
            quantity
        ]

    def mean_r2(
        self,
        beta: ArrayLike = 0.0,
        contact: Optional[ArrayLike] = None,
        stiffness: ArrayLike = 0.0,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> tuple[np.ndarray, np.ndarray]:
        """Canonical <R^2>_n (squared end-to-end distance) and its error; see :meth:`mean`."""
        return self.mean("r2", beta, contact, stiffness, surface, force)

    def mean_rg2(
        self,
        beta: ArrayLike = 0.0,
        contact: Optional[ArrayLike] = None,
        stiffness: ArrayLike = 0.0,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> tuple[np.ndarray, np.ndarray]:
        """Canonical <Rg^2>_n (squared radius of gyration) and its error; see :meth:`mean`."""
        return self.mean("rg2", beta, contact, stiffness, surface, force)

    def _moments(
        self,
        beta: ArrayLike,
        contact: Optional[ArrayLike],
        stiffness: ArrayLike,
        surface: ArrayLike,
        force: ArrayLike,
        squares: bool,
    ) -> tuple[tuple[NDArray[np.float64], ...], dict[str, NDArray[np.float64]]]:
        """The means of the axes' values (and of their products) at every (beta,
        energies), with the energies resolved and broadcast."""
        grids = {a: np.broadcast_to(self._grid(a), self._log_w.shape) for a in AXES}
        quantities = dict(grids)
        if squares:
            for i, a in enumerate(AXES):
                for b in AXES[i:]:
                    quantities[a + "*" + b] = grids[a] * grids[b]
        energies = self._energies(beta, contact, stiffness, surface, force)
        at_beta, at_contact, at_stiffness, at_surface, at_force = energies
        _, avg = self._canonical(
            at_beta, at_contact, at_stiffness, quantities, at_surface, at_force
        )
        return energies, avg

    @staticmethod
    def _coefficients(
        contact: NDArray[np.float64],
        stiffness: NDArray[np.float64],
        surface: NDArray[np.float64],
        force: NDArray[np.float64],
    ) -> dict[str, NDArray[np.float64]]:
        """-E per unit of each axis: E = -contact m + stiffness b - surface s - force h."""
        return {
            "contacts": contact[..., None],
            "bends": -stiffness[..., None],
            "surface": surface[..., None],
            "height": force[..., None],
        }

    def energy(
        self,
        beta: ArrayLike = 0.0,
        contact: Optional[ArrayLike] = None,
        stiffness: ArrayLike = 0.0,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> np.ndarray:
        """Mean energy per monomer, <E>_n / n with
        E = -contact * m + stiffness * b - surface * s - force * h; see :meth:`log_z`."""
        (_, c, k, s, f), avg = self._moments(
            beta, contact, stiffness, surface, force, squares=False
        )
        # In the order the histograms without surface or height axes always summed it.
        e = -c[..., None] * avg["contacts"] + k[..., None] * avg["bends"]
        e = e - s[..., None] * avg["surface"] - f[..., None] * avg["height"]
        energy: NDArray[np.float64] = e / self.n
        return energy

    def specific_heat(
        self,
        beta: ArrayLike = 0.0,
        contact: Optional[ArrayLike] = None,
        stiffness: ArrayLike = 0.0,
        surface: ArrayLike = 0.0,
        force: ArrayLike = 0.0,
    ) -> np.ndarray:
        """Specific heat per monomer, beta^2 Var(E)_n / n.

        Same arguments and result shape as :meth:`log_z`.
        """
        (betas, contact, stiffness, surface, force), avg = self._moments(
            beta, contact, stiffness, surface, force, squares=True
        )
        # E per cell is linear in the axes' values: its variance from their moments,
        # the contacts' and bends' terms first, as the histograms without the other
        # axes always summed them.
        c = self._coefficients(contact, stiffness, surface, force)
        first = [("contacts", "contacts"), ("bends", "bends"), ("contacts", "bends")]
        pairs = first + [
            (a, b) for i, a in enumerate(AXES) for b in AXES[i:] if (a, b) not in first
        ]
        var: NDArray[np.float64] = np.zeros(())
        for a, b in pairs:
            cov = avg[a + "*" + b] - avg[a] * avg[b]
            var = var + (c[a] * c[a] * cov if a == b else 2 * c[a] * c[b] * cov)
        heat: NDArray[np.float64] = betas[..., None] ** 2 * np.maximum(var, 0.0) / self.n
        return heat

    # -- storage ------------------------------------------------------------------

    def save(self, path: storage.PathLike) -> None:
        """Write the histogram to a NumPy ``.npz`` file named exactly ``path``.

        Written under a temporary name in the same folder and renamed when
        complete, so a failure part-way leaves an earlier file as it was.
        Read it back with :func:`tarvel.load`.
        """
        storage.save(self, path)

    # -- text and pickling --------------------------------------------------------

    def __repr__(self) -> str:
        seen = int(np.count_nonzero(self._samples))
        last = self._cell_tours[-1][self._samples[-1] > 0]
        least = int(last.min()) if last.size else 0
        return (
            f"FlatHistogram(monomers={self.monomers}, lattice={self.lattice.name!r}, "
            f"axes={self.axes}, tours={self.tours}, cells_seen={seen}, "
            f"min_tours_at_n={least}, complete={self.complete})"
        )

    def __getstate__(self) -> dict[str, Any]:
        return dict(self.__dict__)

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)


# -- storage -----------------------------------------------------------------------


def _layout(meta: storage.Meta, members: storage.Members) -> storage.Layout:
    n = storage.integer(meta, "monomers", 1)
    storage.integer(meta, "tours")
    storage.flag(meta, "complete")
    axes = meta.get("axes")
    if not isinstance(axes, list) or axes != [a for a in AXES if a in axes]:
        raise ValueError(f"setting 'axes' must list some of {AXES} in that order, not {axes!r}")
    storage.box_corners(meta.get("box"))
    _walls(meta)
    m = members.get("log_w")
    # The first layout has (n, contacts, bends) cells, that of a run with a wall or
    # a surface or height axis (n, contacts, bends, surface, height) ones.
    surfaced = "wall" in meta
    if m is None or len(m.shape) != (len(AXES) + 1 if surfaced else _PLAIN) or m.shape[0] != n:
        cells = "contacts, bends, surface, height" if surfaced else "contacts, bends"
        raise ValueError(f"array 'log_w' must have shape ({n}, {cells})")
    shape = m.shape
    for k, axis in enumerate(AXES[: len(shape) - 1]):
        if axis not in axes and shape[k + 1] != 1:
            raise ValueError(f"a histogram without a {axis} axis has one column of them")
        if shape[k + 1] < 1:
            raise ValueError("every axis of a histogram has at least one column")
    layout: storage.Layout = {
        name: (*storage.F8, shape) for name in ("log_w", "log_w2", "r2", "rg2")
    }
    layout.update({name: (*storage.I8, shape) for name in ("samples", "cell_tours")})
    layout.update(blocks.layout(members, shape))
    return layout


def _encode(result: FlatHistogram) -> tuple[dict[str, Any], storage.Arrays]:
    meta: dict[str, Any] = {
        "lattice": result.lattice.name,
        "dim": result.lattice.dim,
        "monomers": result.monomers,
        "axes": list(result._axes),
        "box": None if result.box is None else [list(c) for c in result.box],
        "tours": result.tours,
        "complete": result.complete,
        "contact_low": result.contact_low,
        "sequence": result.sequence,
    }
    # A histogram without walls or their axes keeps the first layout, so that its
    # file is the one it always was.
    surfaced = result.wall or "surface" in result._axes or "height" in result._axes
    if surfaced:
        meta.update(wall=result.wall, slit=result.slit, height_low=result.height_low)

    def cells(a: Any, dtype: Any, lead: int = 0) -> NDArray[Any]:
        out: NDArray[Any] = np.asarray(a, dtype)
        return out if surfaced else out.reshape(out.shape[: lead + _PLAIN])

    arrays = {
        "steps": np.ascontiguousarray(result.lattice.steps, dtype=np.int32),
        "log_w": cells(result._log_w, np.float64),
        "log_w2": cells(result._log_w2, np.float64),
        "r2": cells(result._r2, np.float64),
        "rg2": cells(result._rg2, np.float64),
        "samples": cells(result._samples, np.int64),
        "cell_tours": cells(result._cell_tours, np.int64),
    }
    for name, a in blocks.encode(result._parts).items():
        arrays[name] = a if name == "block_tours" else cells(a, np.float64, 1)
    return meta, arrays


def _check(meta: storage.Meta, arrays: storage.Arrays) -> None:
    storage.counts(arrays, "samples")
    storage.counts(arrays, "cell_tours", meta["tours"], f"the {meta['tours']} tours of the run")
    if "block_tours" in arrays:
        storage.counts(arrays, "block_tours")


def _decode(meta: storage.Meta, arrays: storage.Arrays, lattice: Lattice) -> FlatHistogram:
    if np.any(arrays["samples"] < 0) or np.any(arrays["cell_tours"] < 0):
        raise ValueError("the chains or tours counted in some cell are negative")
    return FlatHistogram(
        monomers=meta["monomers"],
        lattice=lattice,
        axes=tuple(meta["axes"]),
        box=storage.box_corners(meta["box"]),
        tours=meta["tours"],
        complete=meta["complete"],
        log_w=arrays["log_w"],
        log_w2=arrays["log_w2"],
        r2=arrays["r2"],
        rg2=arrays["rg2"],
        samples=arrays["samples"],
        cell_tours=arrays["cell_tours"],
        contact_low=_contact_low(meta),
        sequence=_sequence_description(meta.get("sequence")),
        parts=blocks.decode(arrays, meta["tours"]),
        **_walls(meta),
    )


def _walls(meta: storage.Meta) -> dict[str, Any]:
    """The wall, slit and height_low settings (absent in the first layout), checked."""
    if "wall" not in meta:
        return {}
    wall = storage.flag(meta, "wall")
    slit = meta.get("slit")
    if slit is not None:
        slit = storage.integer(meta, "slit", 1)
        if not wall:
            raise ValueError("setting 'slit' needs 'wall'")
    low = meta.get("height_low")
    if type(low) is not int or low > 0 or (wall and low != 0):
        raise ValueError(f"setting 'height_low' must be 0 with a wall, at most 0 without: {low!r}")
    return {"wall": wall, "slit": slit, "height_low": low}


def _contact_low(meta: storage.Meta) -> int:
    value = meta.get("contact_low", 0)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"setting 'contact_low' must be an integer, not {value!r}")
    return value


def _sequence_description(value: Any) -> Optional[dict[str, Any]]:
    """A heteropolymer's description as saved (sequence, alphabet, contact), checked."""
    if value is None:
        return None
    if not isinstance(value, dict) or set(value) != {"sequence", "alphabet", "contact"}:
        raise ValueError("setting 'sequence' must hold sequence, alphabet and contact")
    from tarvel import _sequence

    alphabet = value["alphabet"]
    try:
        _sequence.model(value["sequence"], value["contact"] if alphabet is None else {})
        k = len(value["contact"])
        if alphabet is not None and (len(alphabet) != k or set(value["sequence"]) - set(alphabet)):
            raise ValueError("the alphabet does not match the sequence")
        matrix = np.array(value["contact"], dtype=np.float64)
        if matrix.shape != (k, k) or not np.array_equal(matrix, matrix.T):
            raise ValueError("the contact matrix is not square and symmetric")
    except (TypeError, ValueError) as err:
        raise ValueError(f"setting 'sequence' is malformed: {err}") from None
    return value


storage.register(
    storage.Codec(
        kind="FlatHistogram",
        type=FlatHistogram,
        layout=_layout,
        encode=_encode,
        decode=_decode,
        held=lambda meta, members: (meta["tours"], False),
        check=_check,
    )
)
