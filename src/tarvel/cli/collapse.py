"""``tarvel collapse``: the command of :func:`tarvel.collapse`; it parses, runs, prints
and writes."""

from __future__ import annotations

import argparse
import sys

import numpy as np

from tarvel import _seeds, _validate
from tarvel._lattices import LATTICES
from tarvel._results.collapse import MODEL
from tarvel._studies import collapse as study
from tarvel.cli.common import (
    NOTHING_FINISHED,
    Formatter,
    UsageError,
    add_common,
    alongside,
    count,
    executor_for,
    finite_float,
    import_plotting_early,
    keeping,
    out_folder,
    positive_float,
    positive_int,
    progress_bar,
    results_folder,
    run_header,
    write_json,
    written,
)
from tarvel.stats import theta as _theta

#: The plots a run writes beside collapse.txt and summary.json.
PLOTS = ("collapse_r2.png", "collapse_heat.png")
OUTPUTS = ("collapse.txt", "summary.json", "collapse.npz", *PLOTS)

DESCRIPTION = """\
The coil-globule transition of interacting self-avoiding walks (each contact,
a non-bonded pair of neighbouring sites, weighs exp(beta): contact energy 1,
attractive) from one flat-histogram PERM run, which gives every temperature at
once (tarvel.collapse from Python).

The curves of <R^2>_n / N^(2 nu_theta) (N = n - 1 bonds; nu_theta = 1/2 in 3D
and 4/7 in 2D; 1D is refused) of successive lengths cross near beta_theta, and
the crossings move towards it as the chains grow. The crossing of the longest
pair is shown with the crossings of shorter pairs: with the short chains a
flat histogram reaches they still drift by more than their errors, so this is
a picture of the transition, not its limit; tarvel theta extrapolates the
crossings of long chains in the length. The peaks of the specific heat per
monomer approach beta_theta more slowly and are reported beside. Every
position has an error from the jackknife over independent blocks of tours.

Writes collapse.txt (the curves against beta), summary.json (the estimates, the
model and the seed), collapse.npz (the result, for tarvel.load) and two plots
with error bands to the output folder. Exit code 1 when the curves of the
longest pair do not cross in the range of beta."""

EXAMPLES = """\
examples:
  tarvel collapse --lattice square --monomers 64
      a few minutes: the crossings of the square lattice near beta 0.67
  tarvel collapse --lattice square --monomers 128 --minutes 30 --seed 5
  tarvel collapse --lattice cubic --monomers 256 --tours 20000 --workers 2
  tarvel collapse --lattice square --monomers 64 --lengths 16 32 48 64 --beta-max 1.2"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    """Register the ``collapse`` command on an argparse subparsers object."""
    p = subparsers.add_parser(
        "collapse",
        help="coil-globule transition of interacting walks by flatPERM (every temperature)",
        description=DESCRIPTION,
        epilog=EXAMPLES,
        formatter_class=Formatter,
    )
    p.add_argument(
        "--monomers", type=positive_int, default=256, metavar="N", help="longest chain, in sites"
    )
    p.add_argument(
        "--tours",
        type=count,
        default=None,
        metavar="T",
        help="flatPERM tours in all, split into --blocks blocks (default: as many as "
        "--minutes allow)",
    )
    p.add_argument(
        "--minutes",
        type=positive_float,
        default=None,
        metavar="M",
        help=f"without --tours: rounds of {study.ROUND_BLOCKS} blocks until this much time is "
        f"spent (default {study.MINUTES:g}); the number of tours then depends on the machine, "
        "so give --tours to repeat a run exactly",
    )
    p.add_argument(
        "--blocks",
        type=positive_int,
        default=study.BLOCKS,
        metavar="K",
        help="independent blocks of a run of --tours tours (the units of the jackknife)",
    )
    p.add_argument("--beta-min", type=finite_float, default=0.0, metavar="B", help="smallest beta")
    p.add_argument("--beta-max", type=finite_float, default=1.0, metavar="B", help="largest beta")
    p.add_argument(
        "--beta-steps", type=positive_int, default=201, metavar="K", help="betas in the grid"
    )
    p.add_argument(
        "--lengths",
        type=positive_int,
        nargs="+",
        default=None,
        metavar="n",
        help="chain lengths of the curves (default: N/8, N/4, N/2 and N)",
    )
    p.add_argument("--no-plots", action="store_true", help="write the table and summary only")
    add_common(p, lattice="cubic", out="tarvel-collapse", files=OUTPUTS)
    p.set_defaults(run=run)
    return p


def check(args):
    """Refuse what the parser cannot see, before any work."""
    dim = LATTICES[args.lattice][0]
    try:
        _theta.nu_theta(dim)
    except ValueError as err:
        raise UsageError(f"--lattice {args.lattice}: {err}") from None
    if args.beta_steps < 3:
        raise UsageError("--beta-steps must be at least 3")
    if not args.beta_max > args.beta_min:
        raise UsageError("--beta-max must exceed --beta-min")
    if args.monomers < 6:
        raise UsageError("--monomers must be at least 6 (two lengths of 3 sites or more)")
    if args.tours is not None and args.minutes is not None:
        raise UsageError("give --tours or --minutes, not both")
    if args.tours is not None and args.blocks > args.tours:
        raise UsageError(f"--blocks ({args.blocks}) cannot exceed --tours ({args.tours})")
    n = args.monomers
    if args.lengths is None:
        args.lengths = study.default_lengths(n)
    else:
        bad = [k for k in args.lengths if not 3 <= k <= n]
        if bad:
            raise UsageError(f"--lengths must lie between 3 and --monomers ({n}), got {bad}")
        args.lengths = sorted(set(args.lengths))
    if len(args.lengths) < 2:
        raise UsageError("the crossing needs at least two lengths (see --lengths)")
    try:
        # The curves over the beta grid, before the run that they would end.
        _validate.memory(
            8.0 * args.beta_steps * args.monomers * 16,
            f"--beta-steps {args.beta_steps} with --monomers {args.monomers}",
            "fewer --beta-steps",
        )
    except MemoryError as err:
        raise UsageError(str(err)) from None


def run(args) -> int:
    """Run the command for parsed arguments; returns the exit status."""
    check(args)
    outputs = ["collapse.txt", "summary.json", "collapse.npz"] + (
        [] if args.no_plots else list(PLOTS)
    )
    folder = out_folder(args)
    keep = keeping(args, folder)
    folder = results_folder(folder, outputs, args.force, keep)

    drawn = args.seed is None
    seed = _seeds.drawn_seed() if drawn else args.seed
    betas = np.linspace(args.beta_min, args.beta_max, args.beta_steps)
    span = f"beta {args.beta_min:g}..{args.beta_max:g}"
    header = (
        f"tarvel collapse: flatPERM on the {args.lattice} lattice, chains up to "
        f"{args.monomers} monomers; {span}, {MODEL}; seed {seed}"
    )
    print(run_header(header, seed, drawn), flush=True)
    if keep.header():
        print(keep.header(), flush=True)
    if not args.no_plots:
        import_plotting_early(args)
    try:
        label = f"flatperm {args.lattice} N={args.monomers}"
        with progress_bar(args, label, keep.initial) as bar:
            with executor_for(args) as executor:
                result = study.collapse(
                    args.monomers,
                    args.lattice,
                    tours=args.tours,
                    minutes=args.minutes,
                    blocks=args.blocks,
                    betas=betas,
                    lengths=args.lengths,
                    seed=seed,
                    workers=args.workers,
                    executor=executor,
                    progress=bar.part(),
                    **keep.kwargs,
                )
    except (ValueError, TypeError) as err:
        raise UsageError(str(err)) from None
    h = result.histogram
    print(f"{result.how}, {result.elapsed:.1f} s; {h.blocks} independent blocks for the errors")
    if h.tours == 0:
        print(NOTHING_FINISHED + keep.still())
        return 130
    if not result.complete:
        print("stopped early: the results below are from the tours that finished")
    print()
    print(result.report())
    with written(folder, keep) as staged:
        with alongside(args) as later:
            result.write_table(staged.path("collapse.txt"))
            write_json(staged.path("summary.json"), {**result.summary(), **keep.summary()})
            later(result.save, staged.path("collapse.npz"))
            if not args.no_plots:
                result.plot("r2", staged.path("collapse_r2.png"))
                result.plot("heat", staged.path("collapse_heat.png"))
        files = staged.commit()
    for path in files:
        print(f"wrote {path}")
    if keep.written():
        print(keep.written())
    if not result.complete:
        return 130
    if not result.found:
        a, b = result.lengths[-2:]
        sys.stderr.write(
            f"tarvel collapse: no crossing of n = {a} and {b} between beta {args.beta_min:g} "
            f"and {args.beta_max:g}: widen the range of beta or run more tours\n"
        )
        return 1
    return 0
