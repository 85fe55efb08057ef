"""The theta point of interacting walks from a flatPERM density of states.

At the theta temperature the mean square end-to-end distance grows as
N^(2 nu_theta) (N = n - 1 bonds), with nu_theta = 1/2 in three dimensions
(up to logarithms) and 4/7 in two. Above it (swollen chains, small beta)
<R^2>_n / N^(2 nu_theta) grows with n, below it (collapsed chains) it falls,
so the curves of two lengths against beta cross near beta_theta, and the
crossings of longer pairs move towards it. (Dividing by N^(2 nu_theta) with
nu_theta = 1/2 in two dimensions puts the crossings far off: 0.76 instead of
0.667 on the square lattice.) The peaks of the specific heat approach
beta_theta too, but slowly (as n^-phi with the crossover exponent phi = 3/7
in 2D, 1/2 in 3D): they are reported, not used for the estimate.

Every position comes with an error from the jackknife over the histogram's
independent blocks of tours (:meth:`tarvel.FlatHistogram.jackknife`).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

#: The size exponent at the theta point per dimension.
NU_THETA = {2: 4.0 / 7.0, 3: 0.5}

_BISECTIONS = 30


def nu_theta(dim: int) -> float:
    """The size exponent at the theta point in ``dim`` dimensions (2 or 3)."""
    try:
        return NU_THETA[int(dim)]
    except KeyError:
        raise ValueError(
            f"the theta point needs a lattice in 2 or 3 dimensions, not {dim}: on the line "
            "a walk cannot collapse"
        ) from None


@dataclass(frozen=True)
class ThetaPoint:
    """Crossings of <R^2>_n / N^(2 nu_theta) and specific-heat peaks, with errors.

    Attributes
    ----------
    lengths : tuple of int
        The chain lengths (sites) compared, increasing.
    nu_theta : float
        The exponent of the rescaling.
    crossings, crossing_errors : numpy.ndarray
        For each pair of successive lengths, the beta where the curve of the
        longer falls below the shorter's, and its jackknife error; NaN where
        the curves do not cross in the range of beta.
    peaks, peak_errors : numpy.ndarray
        For each length, the beta of the maximum of the specific heat and its
        error; NaN where the maximum is at an end of the range.
    beta_theta, beta_theta_error : float
        The estimate: the crossing of the longest pair.
    trend, trend_error : float
        The last crossing minus the one before it (NaN with one pair): how far
        the estimate still moves when the chains double.
    blocks : int
        The independent blocks behind the errors.
    """

    lengths: tuple
    nu_theta: float
    crossings: np.ndarray
    crossing_errors: np.ndarray
    peaks: np.ndarray
    peak_errors: np.ndarray
    beta_theta: float
    beta_theta_error: float
    trend: float
    trend_error: float
    blocks: int


def curves(histogram, betas, lengths, nu) -> tuple[np.ndarray, np.ndarray]:
    """<R^2>_n / (n - 1)^(2 nu) and the specific heat per monomer of the contact
    energy (contact 1: weight exp(beta m)), shape (betas, lengths) each."""
    betas = np.asarray(betas, dtype=float)
    n = np.asarray(lengths)
    m, _ = histogram._grids()
    grid = histogram._grid("contacts")  # m * m from the axis alone: the same numbers
    quantities = {"r2": histogram._r2, "m": m, "mm": np.broadcast_to(grid * grid, m.shape)}
    _, avg = histogram._canonical(betas, 1.0, 0.0, quantities, rows=n - 1)  # these lengths only
    swelling = avg["r2"] / (n - 1.0) ** (2.0 * nu)
    var = np.maximum(avg["mm"] - avg["m"] ** 2, 0.0)
    return swelling, betas[:, None] ** 2 * var / n


def crossing(betas, lower, upper) -> float:
    """First beta of the grid where curve ``upper`` (the longer chains) falls below
    ``lower``, by linear interpolation; NaN when it never does."""
    d = np.asarray(upper, dtype=float) - np.asarray(lower, dtype=float)
    hits = np.nonzero((d[:-1] > 0) & (d[1:] <= 0))[0]
    if hits.size == 0:
        return float("nan")
    i = int(hits[0])
    return float(betas[i] + (betas[i + 1] - betas[i]) * d[i] / (d[i] - d[i + 1]))


def _gap(histogram, beta, short, long, nu):
    s, _ = curves(histogram, [beta], [short, long], nu)
    return float(s[0, 1] - s[0, 0])


def _refined_crossing(histogram, betas, swelling, j, lengths, nu) -> float:
    """The crossing of lengths j and j + 1, bracketed on the grid, then bisected."""
    d = swelling[:, j + 1] - swelling[:, j]
    hits = np.nonzero((d[:-1] > 0) & (d[1:] <= 0))[0]
    if hits.size == 0:
        return float("nan")
    i = int(hits[0])
    lo, hi = float(betas[i]), float(betas[i + 1])
    a, b = lengths[j], lengths[j + 1]
    for _ in range(_BISECTIONS):
        mid = 0.5 * (lo + hi)
        if _gap(histogram, mid, a, b, nu) > 0:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _refined_peak(histogram, betas, heat, j, length) -> float:
    """The maximum of the specific heat of one length: the grid's best point,
    refined by golden-section search between its neighbours; NaN at an end."""
    i = int(np.nanargmax(heat[:, j])) if np.isfinite(heat[:, j]).any() else 0
    if i == 0 or i == len(betas) - 1:
        return float("nan")

    def c(beta):
        return float(curves(histogram, [beta], [length], 0.5)[1][0, 0])

    lo, hi = float(betas[i - 1]), float(betas[i + 1])
    g = (np.sqrt(5.0) - 1.0) / 2.0
    x1, x2 = hi - g * (hi - lo), lo + g * (hi - lo)
    f1, f2 = c(x1), c(x2)
    for _ in range(_BISECTIONS):
        if f1 < f2:
            lo, x1, f1 = x1, x2, f2
            x2 = lo + g * (hi - lo)
            f2 = c(x2)
        else:
            hi, x2, f2 = x2, x1, f1
            x1 = hi - g * (hi - lo)
            f1 = c(x1)
    return 0.5 * (lo + hi)


def _positions(histogram, betas, lengths, nu) -> np.ndarray:
    """Crossings of successive lengths, then heat peaks of every length."""
    swelling, heat = curves(histogram, betas, lengths, nu)
    cross = [
        _refined_crossing(histogram, betas, swelling, j, lengths, nu)
        for j in range(len(lengths) - 1)
    ]
    peaks = [_refined_peak(histogram, betas, heat, j, n) for j, n in enumerate(lengths)]
    return np.array(cross + peaks, dtype=float)


def theta_point(histogram: Any, lengths, betas, *, nu: float | None = None) -> ThetaPoint:
    """Locate the theta point from a flatPERM histogram with a contacts axis.

    Parameters
    ----------
    histogram : tarvel.FlatHistogram
        With a contacts axis; the contact energy is 1 (each contact weighs
        exp(beta)).
    lengths : sequence of int
        At least two chain lengths (sites), each between 3 and the histogram's
        monomers.
    betas : array_like
        The increasing grid of inverse temperatures searched (at least 3).
    nu : float, optional
        The theta exponent; default from the lattice's dimension (4/7 in 2D,
        1/2 in 3D; 1D is refused).

    Returns
    -------
    ThetaPoint

    Raises
    ------
    ValueError
        For a histogram without contacts, a 1D lattice, fewer than two lengths
        or lengths out of range, or a grid that is not increasing.
    """
    if "contacts" not in histogram.axes:
        raise ValueError("the theta point needs a histogram with a contacts axis")
    nu = nu_theta(histogram.lattice.dim) if nu is None else float(nu)
    lengths = sorted({int(n) for n in lengths})
    if len(lengths) < 2 or lengths[0] < 3 or lengths[-1] > histogram.monomers:
        raise ValueError(
            f"need at least two lengths between 3 and {histogram.monomers}, not {lengths}"
        )
    betas = np.asarray(betas, dtype=float)
    if betas.ndim != 1 or betas.size < 3 or not np.all(np.diff(betas) > 0):
        raise ValueError("betas must be an increasing grid of at least 3 values")

    def positions_and_trend(h):
        pos = _positions(h, betas, lengths, nu)
        pairs = len(lengths) - 1
        trend = pos[pairs - 1] - pos[pairs - 2] if pairs >= 2 else np.nan
        return np.append(pos, trend)

    value, error = histogram.jackknife(positions_and_trend)
    pairs = len(lengths) - 1
    return ThetaPoint(
        lengths=tuple(lengths),
        nu_theta=nu,
        crossings=value[:pairs],
        crossing_errors=error[:pairs],
        peaks=value[pairs:-1],
        peak_errors=error[pairs:-1],
        beta_theta=float(value[pairs - 1]),
        beta_theta_error=float(error[pairs - 1]),
        trend=float(value[-1]),
        trend_error=float(error[-1]),
        blocks=histogram.blocks,
    )


# -- the long-chain route: crossings of fixed-temperature runs and their extrapolation --


def crossing_window(betas, gap, points: int = 5) -> Optional[slice]:
    """The ``points`` grid points around the fall of ``gap`` (the curve of the longer
    chains minus the shorter's, on an increasing grid) from positive to negative;
    None when it never falls. Where noise makes it fall more than once, the fall
    nearest the root of a straight line through the whole gap: the gap falls
    steadily in beta, and only near zero does noise wiggle it."""
    d = np.asarray(gap, dtype=float)
    hits = np.nonzero((d[:-1] > 0) & (d[1:] <= 0))[0]
    if hits.size == 0:
        return None
    i = int(hits[0])
    if hits.size > 1:
        b = np.asarray(betas, dtype=float)
        root = line_root(b, d)
        if np.isfinite(root):
            i = int(hits[np.argmin(np.abs(0.5 * (b[hits] + b[hits + 1]) - root))])
    lo = max(0, min(i + 1 - points // 2, len(d) - points))
    return slice(lo, min(len(d), lo + points))


def line_root(betas, gap) -> float:
    """Where the straight line through (betas, gap) crosses zero (NaN unless it falls)."""
    x, y = np.asarray(betas, dtype=float), np.asarray(gap, dtype=float)
    ok = np.isfinite(y)
    if ok.sum() < 2:
        return float("nan")
    slope, intercept = np.polyfit(x[ok], y[ok], 1)
    return float(-intercept / slope) if slope < 0 else float("nan")


def crossing_root(betas, gap, points: int = 5) -> float:
    """The inverse temperature where ``gap`` falls through zero: the straight line
    through the ``points`` grid values around its first fall from positive to
    negative (which tempers the noise of single points). NaN without one."""
    window = crossing_window(betas, gap, points)
    if window is None:
        return float("nan")
    return line_root(np.asarray(betas)[window], np.asarray(gap)[window])


@dataclass(frozen=True)
class Term:
    """One correction of the crossings' approach: N^-omega / ln^logs N."""

    omega: float
    logs: float = 0.0

    def __call__(self, bonds: np.ndarray) -> np.ndarray:
        bonds = np.asarray(bonds, dtype=float)
        return bonds**-self.omega / np.log(bonds) ** self.logs

    @property
    def text(self) -> str:
        power = {0.5: "1/2", 1.0: "1", 1.5: "3/2"}.get(self.omega, f"{self.omega:g}")
        out = "1 / N" if self.omega == 1.0 else f"N^-{power}"
        if self.logs:
            log = "ln N" if self.logs == 1 else f"ln^{self.logs:g} N"
            out = f"{out} / {log}" if self.omega != 1.0 else f"1 / (N {log})"
        return out


@dataclass(frozen=True)
class Form:
    """A finite-size form of the crossings: for each observable o,
    beta_x^o(N) = beta_theta + sum_k a_k^o g_k(N), with N the bonds of the shorter
    chain of the pair, one beta_theta shared by every observable and the amplitudes
    a_k^o each observable's own. No term: the crossings are taken as settled (a
    plateau over the pairs fitted)."""

    name: str
    terms: tuple = ()

    @property
    def text(self) -> str:
        if not self.terms:
            return "beta_theta (a plateau)"
        letters = "abc"
        return "beta_theta + " + " + ".join(
            f"{letters[k]} {term.text}" for k, term in enumerate(self.terms)
        )

    def parameters(self, observables: int = 1) -> int:
        """The parameters fitted: beta_theta and each observable's amplitudes."""
        return 1 + observables * len(self.terms)


@dataclass(frozen=True)
class FormFit:
    """One extrapolation: a form fitted jointly to the crossings of every observable
    from the pair whose shorter chain has ``n_min`` sites on.

    ``amplitudes`` has one row per observable and one column per term of the form.
    """

    form: Form
    n_min: int
    beta_theta: float
    amplitudes: np.ndarray
    chi2: float
    dof: int
    observables: tuple = ()

    def curve(self, bonds: np.ndarray, observable: int = 0) -> np.ndarray:
        """The fitted beta_x(N) of one observable."""
        bonds = np.asarray(bonds, dtype=float)
        out = np.full(bonds.shape, self.beta_theta)
        for k, term in enumerate(self.form.terms):
            out = out + self.amplitudes[observable, k] * term(bonds)
        return out


def fit_form(bonds, beta_x, errors, form: Form, observables: tuple = ()) -> Optional[FormFit]:
    """Weighted least squares of one form to the crossings of one or several
    observables (``beta_x`` and ``errors`` of shape (pairs,) or (observables, pairs));
    pairs without a crossing are left out. None with too few crossings for the form.

    The crossings' errors are taken as independent here; a study's error of
    beta_theta comes from refitting with each block left out, which counts their
    correlations.
    """
    bonds = np.asarray(bonds, dtype=float)
    y = np.atleast_2d(np.asarray(beta_x, dtype=float))
    sigma = np.atleast_2d(np.asarray(errors, dtype=float))
    k = y.shape[0]
    rows, values, weights = [], [], []
    for o in range(k):
        for j in range(bonds.size):
            if np.isfinite(y[o, j]) and np.isfinite(sigma[o, j]) and sigma[o, j] > 0:
                row = np.zeros(form.parameters(k))
                row[0] = 1.0
                for t, term in enumerate(form.terms):
                    row[1 + o * len(form.terms) + t] = float(term(bonds[j]))
                rows.append(row)
                values.append(y[o, j])
                weights.append(1.0 / sigma[o, j])
    # Every observable needs a point more than its amplitudes, so that each term is
    # fixed by its own data, and the fit needs a degree of freedom.
    if not rows or len(rows) < form.parameters(k) + 1:
        return None
    a = np.array(rows) * np.array(weights)[:, None]
    b = np.array(values) * np.array(weights)
    used = np.any(a != 0, axis=0)
    if not used.all() or np.linalg.matrix_rank(a) < a.shape[1]:
        return None
    params, *_ = np.linalg.lstsq(a, b, rcond=None)
    r = b - a @ params
    amplitudes = params[1:].reshape(k, len(form.terms)) if form.terms else np.zeros((k, 0))
    n_min = int(bonds.min()) + 1
    return FormFit(form, n_min, float(params[0]), amplitudes, float(r @ r),
                   int(len(rows) - form.parameters(k)), tuple(observables))  # fmt: skip
