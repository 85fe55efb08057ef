"""The result of a scaling study: the table of every length, the fits of nu, mu and
gamma with their errors, and what the study ran on."""

from __future__ import annotations

import csv
import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarvel._lattices import Lattice
from tarvel._results import storage
from tarvel._results.sample import Lengths, Sample
from tarvel._text import model_text
from tarvel.stats import fit as _fit
from tarvel.stats.jackknife import jackknife
from tarvel.stats.values import Estimate, format_value, is_exact

if TYPE_CHECKING:
    from matplotlib.figure import Figure

#: The methods a scaling study runs.
METHODS = ("perm", "rosenbluth", "pivot")
#: The count each method is sized by.
COUNTS = {"perm": "tours", "rosenbluth": "chains", "pivot": "attempts"}


def amount_text(method: str, counts: Mapping[str, int]) -> str:
    """The size of a run in words: "100000 tours", "16 chains of 2000 attempts per length"."""

    def count(name: str) -> str:
        n = counts[name]
        return f"{n} {name if n != 1 else name[:-1]}"

    if method == "pivot":
        return f"{count('chains')} of {count('attempts')} per length"
    return count(COUNTS[method])


#: Lengths whose weight is spread over fewer tours than this are named in a note.
MIN_EFFECTIVE_TOURS = 10
#: Fewest blocks for a jackknife whose error can be trusted to about 20%.
FEW_BLOCKS = 8
#: The estimates a study makes, in the order they are reported.
NAMES = ("nu", "nu_rg2", "mu", "gamma")


@dataclass
class PivotLengths:
    """What the pivot route of a scaling study keeps of its chains.

    Attributes
    ----------
    table : dict of numpy.ndarray
        Per length sampled: ``n``, ``r2``, ``r2_err``, ``rg2``, ``rg2_err`` (batch-means
        errors over the chains of that length), ``tau_r2`` (integrated autocorrelation
        time of R^2, in attempts) and ``acceptance``.
    chain_means : dict of numpy.ndarray
        ``r2`` and ``rg2``: every chain's mean at every length, ``(lengths, chains)``;
        chain ``c`` of every length together is block ``c`` of the jackknife.
    walks : dict of int to numpy.ndarray
        The final walks at every length, ``(chains, n, 3)``.
    short : list of int
        Lengths whose chains were too short for their own error bars.
    """

    table: dict[str, NDArray[Any]]
    chain_means: dict[str, NDArray[np.float64]]
    walks: dict[int, NDArray[np.int32]] = field(default_factory=dict)
    short: list[int] = field(default_factory=list)

    @property
    def chains(self) -> int:
        return int(self.chain_means["r2"].shape[1]) if len(self.table["n"]) else 0

    def leave_one_out(self) -> Iterable[dict[str, NDArray[Any]]]:
        """The table with chain c left out at every length, for each chain c."""
        k = self.chains
        for c in range(k if k > 1 else 0):
            table = dict(self.table)
            for key, values in self.chain_means.items():
                table[key] = (values.sum(axis=1) - values[:, c]) / (k - 1)
            yield table


class ScalingResult:
    """A scaling study of self-avoiding walks: <R^2>_n, <Rg^2>_n and Z_n against n,
    and the exponent nu, the connective constant mu and the exponent gamma from them.

    Made by :func:`tarvel.scaling`; ``tarvel scaling`` prints :meth:`report`, writes
    :meth:`summary` to ``summary.json``, :meth:`to_csv`, :meth:`plot` and
    :meth:`save`. :meth:`refit` fits again with other choices, without sampling.

    Attributes
    ----------
    method : str
        ``"perm"``, ``"rosenbluth"`` or ``"pivot"``.
    lattice : Lattice
    monomers : int
        The longest chain, in sites.
    model : dict
        ``beta``, ``contact``, ``stiffness`` and ``box`` (a half side or None).
    seed : int or tuple of int
        The root seed of the run (``numpy.random.SeedSequence`` entropy).
    counts : dict
        The size of the run: ``tours`` (PERM), ``chains`` (Rosenbluth), or ``chains``
        and ``attempts`` per length (pivot).
    complete : bool
        False when the run was stopped before every block finished.
    elapsed : float
        Seconds of sampling.
    table : dict of numpy.ndarray
        Every length: ``n``, ``r2``, ``r2_err``, ``rg2``, ``rg2_err`` and, for the
        growth methods, ``log_z``, ``log_z_err``, ``chains``, ``ess``; for pivot,
        ``tau_r2`` and ``acceptance``.
    blocks : int
        The independent blocks behind the errors of the fitted estimates (blocks of
        tours or chains; for pivot, chains of every length).
    delta, fit_min, fit_max : float, int, int
        The correction-to-scaling exponent and the range of lengths of the fits.
    fits : dict of str to Fit
        ``"r2"``, ``"rg2"`` (nu) and ``"mu"`` (log Z_n), where they could be made.
    estimates : dict of str to Estimate
        ``nu``, ``nu_rg2``, ``mu``, ``gamma`` (or ``free_energy`` with an
        interaction or a box): value, statistical error (the jackknife over the
        blocks) and systematic error (how far the value moves when the fit starts
        at twice the shortest length).
    notes : list of str
        What the reader must know: fits that failed, lengths to distrust.
    sample : Sample or None
        The growth methods' Sample (kept chains and sums at every length).
    pivot : PivotLengths or None
        The pivot route's chain means and final walks.
    """

    def __init__(
        self,
        *,
        method: str,
        lattice: Lattice,
        monomers: int,
        model: Mapping[str, Any],
        seed: Any,
        counts: Mapping[str, Any],
        complete: bool,
        elapsed: float,
        delta: float,
        fit_min: int,
        fit_max: int,
        sample: Optional[Sample] = None,
        pivot: Optional[PivotLengths] = None,
        sampled: Optional[int] = None,
    ) -> None:
        if (sample is None) == (pivot is None):
            raise ValueError("a scaling result holds either a Sample or pivot lengths")
        self.method = method
        self.lattice = lattice
        self.monomers = int(monomers)
        self.model = dict(model)
        self.seed = seed
        self.counts = dict(counts)
        self.complete = bool(complete)
        self.elapsed = float(elapsed)
        self.sample = sample
        self.pivot = pivot
        #: Lengths the run was to sample (pivot: the grid), for a stopped run's note.
        self.sampled = sampled
        if sample is not None:
            self.table = {k: np.asarray(v) for k, v in sample.lengths.as_dict().items()}
            self.blocks = sample.blocks
        else:
            assert pivot is not None
            self.table = {k: np.asarray(v) for k, v in pivot.table.items()}
            self.blocks = pivot.chains
        self._analyse(float(delta), int(fit_min), int(fit_max))

    # -- the analysis ----------------------------------------------------------------

    @property
    def athermal(self) -> bool:
        """Free walks without energies or a box: Z_n grows with the connective constant."""
        m = self.model
        return not (m.get("contact") or m.get("stiffness") or m.get("box") is not None)

    @property
    def reference_nu(self) -> Optional[float]:
        """The known nu of free self-avoiding walks in this dimension (None with energies)."""
        return _fit.NU.get(self.lattice.dim) if self.athermal else None

    def _fits(
        self, table: Mapping[str, Any], fit_min: int
    ) -> tuple[dict[str, _fit.Fit], list[str]]:
        """The fits of nu (from <R^2> and <Rg^2>) and of log Z_n; a missing fit is a note."""
        out: dict[str, _fit.Fit] = {}
        notes: list[str] = []
        ranges = dict(n_min=fit_min, n_max=self.fit_max)
        for key in ("r2", "rg2"):
            try:
                out[key] = _fit.fit_nu(
                    table["n"], table[key], table[key + "_err"], delta=self.delta, **ranges
                )
            except ValueError as err:
                notes.append(f"nu from {key}: {err}")
        if "log_z" in table:
            # Two dimensions: the analytic correction 1/N of log Z_N is the leading
            # one (N^-3/2 decays faster and only adds noise to gamma); elsewhere N^-Delta.
            two_d = self.lattice.dim == 2
            free = self.athermal
            try:
                out["mu"] = _fit.fit_mu(
                    table["n"],
                    table["log_z"],
                    table["log_z_err"],
                    delta=self.delta if free and not two_d else None,
                    one_over_n=free and two_d,
                    **ranges,
                )
            except ValueError as err:
                notes.append(f"log Z_n: {err}")
        return out, notes

    def _values(self, table: Mapping[str, Any], fit_min: int) -> NDArray[np.float64]:
        """nu, nu_rg2, mu, gamma from one table (NaN where a fit fails)."""
        fits, _ = self._fits(table, fit_min)
        return np.array(
            [
                fits["r2"].value if "r2" in fits else np.nan,
                fits["rg2"].value if "rg2" in fits else np.nan,
                # log mu: the growth rate itself can lie beyond double's range.
                fits["mu"].params[1] if "mu" in fits else np.nan,
                1.0 + fits["mu"].params[2] if "mu" in fits else np.nan,
            ]
        )

    def _replicas(
        self,
    ) -> tuple[list[Union[Lengths, dict[str, NDArray[Any]]]], Optional[NDArray[np.int64]]]:
        if self.sample is not None:
            if self.sample.blocks < 2:
                return [], None
            assert self.sample._parts is not None
            return list(self.sample._replicas()), self.sample._parts["tours"]
        assert self.pivot is not None
        return list(self.pivot.leave_one_out()), None

    def _analyse(self, delta: float, fit_min: int, fit_max: int) -> None:
        self.delta, self.fit_min, self.fit_max = delta, fit_min, fit_max
        table = self.table
        self.fits, notes = self._fits(table, fit_min)
        self.notes = [f"no fit: {note}" for note in notes]
        replicas, sizes = self._replicas()
        tables = [_as_mapping(t) for t in replicas]
        # The fit started at twice the shortest length, as its change: jackknifed
        # together with the estimates, so that the change has an error of its own.
        later = 2 * fit_min if 2 * fit_min < fit_max else None

        def both(t: Mapping[str, Any]) -> NDArray[np.float64]:
            values = self._values(t, fit_min)
            moved = self._values(t, later) if later is not None else np.full(len(NAMES), np.nan)
            return np.concatenate([values, moved - values])

        if len(tables) >= 2:
            out, errors = jackknife(both, table, tables, sizes)
        else:
            out, errors = both(table), np.full(2 * len(NAMES), np.nan)
        k = len(NAMES)
        self.estimates: dict[str, Estimate] = {}
        for i, name in enumerate(NAMES):
            value, error = float(out[i]), float(errors[i])
            shift, shift_err = float(out[k + i]), float(errors[k + i])
            if name == "mu":
                if not self.athermal:
                    # Contacts, bends or a box: Z_n grows at a rate that is not the
                    # connective constant; minus its log is the free energy per monomer.
                    name, value, shift = "free_energy", -value, -shift
                else:
                    with np.errstate(over="ignore"):
                        mu = math.exp(value) if value < 700 else math.inf
                    value, error, shift, shift_err = mu, mu * error, mu * shift, mu * shift_err
            elif name == "gamma" and not self.athermal:
                continue
            if not np.isfinite(value):
                continue
            self.estimates[name] = self._estimate(
                name, value, error, later, shift, shift_err, tables
            )
        self._add_notes(len(tables))

    def _estimate(
        self,
        name: str,
        value: float,
        error: float,
        later: Optional[int],
        shift: float,
        shift_err: float,
        tables: Sequence[Mapping[str, Any]],
    ) -> Estimate:
        """An estimate with its errors and how they were found.

        The systematic error is the change of the value when the fit starts at
        twice its shortest length, where that change exceeds twice its own
        statistical error; a smaller change is no resolved drift and leaves the
        systematic error at 0 (the text gives the change with its error)."""
        unit = "chains per length" if self.method == "pivot" else "blocks"
        if len(tables) >= 2:
            how = f"statistical error from the jackknife over {len(tables)} {unit}"
        else:
            how = "statistical error unknown: too few blocks for a jackknife"
        if is_exact(value, error) and (not np.isfinite(shift) or is_exact(value, shift)):
            return Estimate(value, 0.0, 0.0, "exact: every block gives the same value")
        if later is None or not np.isfinite(shift):
            return Estimate(
                value,
                error,
                None,
                how + "; no systematic error: the range is too short to start the fit later",
            )
        shown = {"nu_rg2": "nu", "free_energy": "beta f"}.get(name, name)
        moved = f"a fit from n = {later} moves {shown} by {format_value(shift, shift_err)}"
        if np.isfinite(shift_err) and abs(shift) > 2 * shift_err:
            return Estimate(value, error, abs(shift), f"{how}; systematic error: {moved}")
        return Estimate(value, error, 0.0, f"{how}; no systematic drift resolved: {moved}")

    def _add_notes(self, replicas: int) -> None:
        if 2 <= replicas < FEW_BLOCKS:
            self.notes.append(
                f"the jackknife has only {replicas} blocks: the errors of the fits are "
                "themselves uncertain (run more tours or chains)"
            )
        if self.sample is not None:
            thin = self.thin_lengths()
            if thin.size:
                self.notes.append(
                    f"the weight at n = {_span(thin)} is spread over fewer than "
                    f"{MIN_EFFECTIVE_TOURS} effective tours: errors there are not to be trusted"
                )
        if self.pivot is not None and self.pivot.short:
            self.notes.append(
                f"the error bars at n = {_span(self.pivot.short)} may be too small: their "
                "batches hold fewer than 2 accepted pivots per site (use more attempts)"
            )
        sampled = len(self.table["n"])
        if not self.complete and self.sampled is not None and sampled < self.sampled:
            self.notes.append(
                f"stopped early: only {sampled} of the {self.sampled} lengths were sampled and "
                "could enter the fits"
            )
        elif not self.complete:
            self.notes.append("stopped early: the estimates come from the blocks that finished")

    def thin_lengths(self) -> NDArray[np.int64]:
        """Lengths whose weight is spread over fewer than MIN_EFFECTIVE_TOURS tours."""
        if self.sample is None:
            return np.zeros(0, dtype=np.int64)
        eff = np.asarray(self.sample.effective_tours)
        n = np.arange(1, eff.size + 1)
        return n[(n >= 2) & (eff < MIN_EFFECTIVE_TOURS)]

    def refit(
        self,
        *,
        delta: Optional[float] = None,
        fit_min: Optional[int] = None,
        fit_max: Optional[int] = None,
    ) -> ScalingResult:
        """The same data fitted again with another correction exponent or range.

        Parameters
        ----------
        delta : float, optional
            The correction-to-scaling exponent (default: this result's).
        fit_min, fit_max : int, optional
            The shortest and longest length of the fits (default: this result's).

        Returns
        -------
        ScalingResult
            A new result sharing this one's data.
        """
        delta = self.delta if delta is None else float(delta)
        fit_min = self.fit_min if fit_min is None else int(fit_min)
        fit_max = self.fit_max if fit_max is None else int(fit_max)
        check_fit_range(fit_min, fit_max, self.monomers)
        if not delta > 0:
            raise ValueError(f"delta must be positive, not {delta}")
        other = object.__new__(ScalingResult)
        other.__dict__.update(self.__dict__)
        other._analyse(delta, fit_min, fit_max)
        return other

    # -- text --------------------------------------------------------------------------

    @property
    def amount(self) -> str:
        """The size of the run in words."""
        return amount_text(self.method, self.counts)

    def header(self) -> str:
        """The run in one line: method, lattice, length, size, model and seed."""
        return header(
            self.method, self.lattice.name, self.monomers, self.amount, self.model, self.seed
        )

    def report(self) -> str:
        """The table of readable lengths, then every estimate with its fit, then the notes:
        what ``tarvel scaling`` prints."""
        rows = (
            self.table["n"].tolist() if self.method == "pivot" else readable_lengths(self.monomers)
        )
        lines = [format_table(self.table, rows), ""]
        lines += self._fit_lines()
        lines += [
            f"warning: {note}" if not note.startswith("no fit") else note for note in self.notes
        ]
        return "\n".join(lines)

    def _fit_lines(self) -> list[str]:
        lines = []
        ref = self.reference_nu
        for key, what, name in (("r2", "<R^2>_n", "nu"), ("rg2", "<Rg^2>_n", "nu_rg2")):
            if name not in self.estimates or key not in self.fits:
                continue
            e = self.estimates[name]
            line = f"nu = {e}  from {what}"
            if name == "nu" and ref is not None:
                z = e.z(ref)
                if math.isfinite(z):
                    shown = f"{z:+.1f}" if abs(z) >= 0.05 else "0.0"  # no "-0.0"
                    line += f" (reference {ref:g}: {shown} combined errors)"
                elif is_exact(ref, e.value - ref):
                    line += f" (reference {ref:g}: equal)"
            if name == "nu_rg2":
                line += " (a check: its corrections to scaling are larger)"
            lines.append(line)
            form = describe(self.fits[key]).replace("<R^2>", what[:-2])
            lines.append(f"    {form}; {e.how}")
        if "mu" in self.fits:
            fit = self.fits["mu"]
            if "mu" in self.estimates:
                lines.append(f"mu = {self.estimates['mu']}  from log Z_n")
                if "gamma" in self.estimates:
                    lines.append(f"gamma = {self.estimates['gamma']}")
                lines.append(f"    {describe(fit)}; {self.estimates['mu'].how}")
                if "gamma" in self.estimates:
                    gamma_how = self.estimates["gamma"].how.split("; ", 1)[-1]
                    lines.append(f"    {gamma_how}")
            elif "free_energy" in self.estimates:
                f = self.estimates["free_energy"]
                lines.append(f"free energy per monomer beta f = -log(growth rate of Z_n) = {f}")
                lines.append(f"    {describe(fit).replace('mu^N', 'rate^N')}; {f.how}")
        return lines

    def __repr__(self) -> str:
        shown = ", ".join(
            f"{name}={format_value(e.value, e.error)}" for name, e in self.estimates.items()
        )
        state = "" if self.complete else ", incomplete"
        return (
            f"ScalingResult(method={self.method!r}, lattice={self.lattice.name!r}, "
            f"monomers={self.monomers}, {self.amount}{', ' + shown if shown else ''}{state})"
        )

    # -- files ---------------------------------------------------------------------------

    def summary(self) -> dict[str, Any]:
        """What ``summary.json`` holds: the run, every estimate with its errors, each
        fit's form, range and chi^2, and the notes (NumPy values made plain)."""
        out: dict[str, Any] = {
            "command": "scaling",
            "method": self.method,
            "lattice": self.lattice.name,
            "monomers": self.monomers,
            **self.counts,
            "model": dict(self.model),
            "seed": self.seed if isinstance(self.seed, int) else list(self.seed),
            "complete": self.complete,
            "elapsed_seconds": self.elapsed,
            "blocks": self.blocks,
        }
        for name, e in self.estimates.items():
            out.update(e.as_dict(name))
        for key, name, size in (("r2", "nu", "<R^2>"), ("rg2", "nu_rg2", "<Rg^2>")):
            if key in self.fits and name in self.estimates:
                out[f"{name}_fit"] = fit_summary(self.fits[key], size)
        if "mu" in self.fits:
            out["log_z_fit"] = fit_summary(self.fits["mu"])
        if self.pivot is not None:
            out["lengths"] = [int(n) for n in self.table["n"]]
        out["warnings"] = [n for n in self.notes if not n.startswith("no fit")]
        out["no_fit"] = [n[len("no fit: ") :] for n in self.notes if n.startswith("no fit")]
        return out

    def to_csv(self, path: storage.PathLike) -> None:
        """Write every length's row to ``path``: a comment line naming the run first,
        then the column names, then the rows. ``pandas.read_csv(path, comment="#")``
        and ``numpy.genfromtxt(path, delimiter=",", names=True, skip_header=1)`` read
        it."""
        columns = list(self.table)
        with open(path, "w", newline="") as handle:
            handle.write(f"# {self.header()}\n")
            writer = csv.writer(handle)
            writer.writerow(columns)
            for i in range(len(self.table["n"])):
                writer.writerow([_cell(self.table[c][i]) for c in columns])

    def plot(self, path: Optional[storage.PathLike] = None) -> Figure:
        """The scaling figure: log-log <R^2>_n and <Rg^2>_n with the fits, and the
        effective exponent against n with its error bars.

        The legend shows each nu as it is printed and saved (the jackknife error).

        Parameters
        ----------
        path : str or os.PathLike, optional
            Where to write it as a PNG.

        Returns
        -------
        matplotlib.figure.Figure
        """
        from tarvel._plotting import scaling_figure

        figure: Figure = scaling_figure(self, path)
        return figure

    def save(self, path: storage.PathLike) -> None:
        """Write the result to a NumPy ``.npz`` file named exactly ``path`` (written
        under a temporary name and renamed, so a failure leaves no half file);
        :func:`tarvel.load` reads it back, the fits made again as they were."""
        storage.save(self, path)


def _as_mapping(table: Any) -> Mapping[str, Any]:
    columns: Mapping[str, Any] = table.as_dict() if hasattr(table, "as_dict") else table
    return columns


def _cell(value: Any) -> str:
    if isinstance(value, (np.integer, int)):
        return str(int(value))
    return repr(float(value))


def _span(lengths: Iterable[Any]) -> str:
    """Lengths as readable text: '5', '5, 9' or '5..40 (8 lengths)'."""
    lengths = [int(n) for n in lengths]
    if len(lengths) <= 3:
        return ", ".join(map(str, lengths))
    return f"{lengths[0]}..{lengths[-1]} ({len(lengths)} lengths)"


def header(
    method: str, lattice: str, monomers: int, amount: str, model: Mapping[str, Any], seed: Any
) -> str:
    """The run in one line, as the output, the CSV and the plot name it."""
    return (
        f"tarvel scaling: {method} on the {lattice} lattice, chains up to {monomers} monomers, "
        f"{amount}; {model_text(**model)}; seed {seed}"
    )


def readable_lengths(n_max: int) -> list[int]:
    """Lengths 2, 3, 5, 10, 20, 30, 50, 100, ... up to n_max, and n_max itself."""
    rows: list[int] = []
    scale = 1
    while scale <= n_max:
        rows.extend(m * scale for m in (1, 2, 3, 5) if 2 <= m * scale <= n_max)
        scale *= 10
    if n_max not in rows:
        rows.append(n_max)
    return sorted(set(rows))


def format_table(table: Mapping[str, Any], lengths: Iterable[int]) -> str:
    """The printed table: one row per chosen length present in the table."""
    index = {int(n): i for i, n in enumerate(table["n"])}
    columns = [("n", ""), ("<R^2>", "r2"), ("<Rg^2>", "rg2")]
    if "log_z" in table:
        columns.append(("log Z_n", "log_z"))
    extra = "ess" if "ess" in table else "tau_r2" if "tau_r2" in table else None
    rows = []
    for n in lengths:
        if n not in index:
            continue
        i = index[n]
        row = [str(n)]
        for _, key in columns[1:]:
            row.append(format_value(float(table[key][i]), float(table[key + "_err"][i])))
        if extra:
            row.append(f"{float(table[extra][i]):.4g}")
        rows.append(row)
    names = {"ess": ["ESS"], "tau_r2": ["tau(R^2), attempts"]}
    head = [c[0] for c in columns] + names.get(extra or "", [])
    widths = [
        max(len(h), *(len(r[j]) for r in rows)) if rows else len(h) for j, h in enumerate(head)
    ]
    lines = ["  ".join(h.rjust(w) for h, w in zip(head, widths))]
    lines += ["  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(lines)


def describe(fit: _fit.Fit) -> str:
    """A fit's form, range and chi^2 per degree of freedom, as printed."""
    return (
        f"fit {fit.form}, N = n - 1, n = {fit.n_min}..{fit.n_max}, "
        f"chi^2/dof = {fit.chi2:.1f}/{fit.dof}"
    )


def fit_summary(fit: _fit.Fit, size: str = "<R^2>") -> dict[str, Any]:
    """A fit as summary.json holds it."""
    return dict(
        form=fit.form.replace("<R^2>", size),
        n_min=fit.n_min,
        n_max=fit.n_max,
        delta=fit.delta,
        chi2=fit.chi2,
        dof=fit.dof,
    )


def check_fit_range(fit_min: int, fit_max: int, monomers: int) -> None:
    """ValueError for a fit range that cannot be fitted."""
    if fit_max > monomers:
        raise ValueError(f"the fit range ends at {fit_max}, beyond the longest chain ({monomers})")
    if fit_min < 2:
        raise ValueError(
            f"the fit range must start at n = 2 at least (a chain of one monomer has no size), "
            f"not {fit_min}"
        )
    if fit_min >= fit_max:
        raise ValueError(
            f"the fit range {fit_min}..{fit_max} is empty: its start must lie below its end"
        )


def nu_curve(fit: _fit.Fit) -> Callable[[ArrayLike], NDArray[np.float64]]:
    """The fitted <R^2>_n (or <Rg^2>_n) as a function of n, for the plot."""
    a, slope = fit.params[0], fit.params[1]
    b = fit.params[2] if fit.delta is not None else 0.0
    delta = fit.delta or 1.0

    def curve(n: ArrayLike) -> NDArray[np.float64]:
        bonds = np.asarray(n, dtype=np.float64) - 1.0
        values: NDArray[np.float64] = np.exp(a) * bonds**slope * (1.0 + b * bonds**-delta)
        return values

    return curve


# -- storage ---------------------------------------------------------------------------


def _layout(meta: storage.Meta, members: storage.Members) -> storage.Layout:
    if meta.get("method") not in METHODS:
        raise ValueError(f"setting 'method' must be one of {METHODS}, not {meta.get('method')!r}")
    storage.integer(meta, "monomers", 1)
    storage.integer(meta, "fit_min", 2)
    storage.integer(meta, "fit_max", 2)
    storage.flag(meta, "complete")
    for key in ("model", "counts"):
        if not isinstance(meta.get(key), dict):
            raise ValueError(f"setting {key!r} must be a mapping")
    if not isinstance(meta.get("delta"), (int, float)) or not meta["delta"] > 0:
        raise ValueError("setting 'delta' must be a positive number")
    if meta["method"] != "pivot":
        return storage.nested_layout("Sample", "sample.", meta.get("sample") or {}, members)
    lengths = storage.leading(members, "pivot.n")
    chains = storage.leading(members, "pivot.walk_first") if lengths else 0
    out: storage.Layout = {f"pivot.{k}": (*storage.F8, (lengths,)) for k in _PIVOT_COLUMNS}
    out["pivot.n"] = (*storage.I8, (lengths,))
    out["pivot.chain_r2"] = (*storage.F8, (lengths, chains))
    out["pivot.chain_rg2"] = (*storage.F8, (lengths, chains))
    out["pivot.walk_first"] = (*storage.I4, (chains if lengths else 0, lengths, 3))
    total = storage.leading(members, "pivot.walk_bonds") if lengths else 0
    out["pivot.walk_bonds"] = (*storage.I4, (total, 3))
    return out


_PIVOT_COLUMNS = ("r2", "r2_err", "rg2", "rg2_err", "tau_r2", "acceptance")


def _encode(result: ScalingResult) -> tuple[dict[str, Any], storage.Arrays]:
    meta: dict[str, Any] = {
        "lattice": result.lattice.name,
        "dim": result.lattice.dim,
        "method": result.method,
        "monomers": result.monomers,
        "model": result.model,
        "seed": result.seed if isinstance(result.seed, int) else list(result.seed),
        "counts": result.counts,
        "complete": result.complete,
        "elapsed": result.elapsed,
        "delta": result.delta,
        "fit_min": result.fit_min,
        "fit_max": result.fit_max,
        "sampled": result.sampled,
    }
    arrays: storage.Arrays = {"steps": np.ascontiguousarray(result.lattice.steps, dtype=np.int32)}
    if result.sample is not None:
        meta["sample"], inner = storage.nested_encode(result.sample, "sample.")
        arrays.update(inner)
        return meta, arrays
    p = result.pivot
    assert p is not None
    n = [int(k) for k in p.table["n"]]
    meta["short"] = [int(k) for k in p.short]
    arrays["pivot.n"] = np.asarray(p.table["n"], np.int64)
    for k in _PIVOT_COLUMNS:
        arrays[f"pivot.{k}"] = np.asarray(p.table[k], np.float64)
    arrays["pivot.chain_r2"] = np.asarray(p.chain_means["r2"], np.float64)
    arrays["pivot.chain_rg2"] = np.asarray(p.chain_means["rg2"], np.float64)
    # The walks of every length, their first sites and their bonds one after another.
    chains = p.chains
    first = np.zeros((chains, len(n), 3), np.int32)
    bonds = []
    for j, length in enumerate(n):
        walks = p.walks[length]
        first[:, j] = walks[:, 0]
        bonds.append(np.diff(walks, axis=1).reshape(-1, 3))
    arrays["pivot.walk_first"] = first
    arrays["pivot.walk_bonds"] = (
        np.concatenate(bonds).astype(np.int32) if bonds else np.zeros((0, 3), np.int32)
    )
    return meta, arrays


def _decode(meta: storage.Meta, arrays: storage.Arrays, lattice: Lattice) -> ScalingResult:
    seed = meta.get("seed")
    common = dict(
        method=meta["method"],
        lattice=lattice,
        monomers=meta["monomers"],
        model=meta["model"],
        seed=tuple(seed) if isinstance(seed, list) else seed,
        counts=meta["counts"],
        complete=meta["complete"],
        elapsed=float(meta.get("elapsed", 0.0)),
        delta=float(meta["delta"]),
        fit_min=meta["fit_min"],
        fit_max=meta["fit_max"],
        sampled=meta.get("sampled"),
    )
    if meta["method"] != "pivot":
        sample = storage.nested_decode("Sample", "sample.", meta["sample"], arrays, lattice)
        return ScalingResult(**common, sample=sample)
    n = arrays["pivot.n"]
    table = {"n": n, **{k: arrays[f"pivot.{k}"] for k in _PIVOT_COLUMNS}}
    first, bonds = arrays["pivot.walk_first"], arrays["pivot.walk_bonds"]
    chains = first.shape[0]
    if bonds.shape[0] != chains * int(np.sum(n - 1)):
        raise ValueError("the walks' bonds do not match their lengths")
    walks, at = {}, 0
    for j, k in enumerate(int(v) for v in n):
        part = bonds[at : at + chains * (k - 1)].reshape(chains, k - 1, 3)
        at += chains * (k - 1)
        w = np.empty((chains, k, 3), np.int32)
        w[:, 0] = first[:, j]
        w[:, 1:] = first[:, j, None] + np.cumsum(part, axis=1)
        walks[k] = w
    pivot = PivotLengths(
        table=table,
        chain_means={"r2": arrays["pivot.chain_r2"], "rg2": arrays["pivot.chain_rg2"]},
        walks=walks,
        short=list(meta.get("short", [])),
    )
    return ScalingResult(**common, pivot=pivot)


storage.register(
    storage.Codec(
        kind="ScalingResult", type=ScalingResult, layout=_layout, encode=_encode, decode=_decode
    )
)
