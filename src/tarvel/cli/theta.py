"""``tarvel theta``: the command of :func:`tarvel.theta`; it parses, runs, prints and
writes."""

from __future__ import annotations

import argparse
import sys

from tarvel._studies import theta as study
from tarvel.cli.common import (
    Formatter,
    UsageError,
    add_common,
    count,
    executor_for,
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

OUTPUTS = ("theta.csv", "summary.json", "theta.npz", "theta.png")

DESCRIPTION = """\
The theta point of interacting self-avoiding walks (each contact weighs
exp(beta): contact energy 1, attractive) from long chains (tarvel.theta from
Python).

PERM grows chains at a few fixed inverse temperatures, each run reweighted to a
grid around its own; the curves of <R^2>_n / N^(2 nu_theta) (N = n - 1 bonds;
nu_theta = 4/7 in 2D, 1/2 in 3D) of a ladder of lengths n, 2n, 4n, ... cross
near beta_theta, and beta_theta is the extrapolation of the crossings in N
with the finite-size form of the dimension (2D: a N^-omega with omega fitted;
3D: a N^-1/2 / ln^2 N). The first run goes to --first (default: the crossing
of a short flatPERM run); runs are added beside the grid while the crossings
of the longest pairs lie outside it. Prints every crossing, every fit tried,
beta_theta with its statistical error (the jackknife over the blocks of the
runs) and its systematic error (the spread when the form or the shortest pair
changes), T_theta, the crossover exponent phi as a check, and whether the
extrapolation has settled. Writes theta.csv (every length and beta),
summary.json, theta.npz (for tarvel.load) and theta.png."""

EXAMPLES = """\
examples:
  tarvel theta --lattice square
      beta_theta of the square lattice from chains of up to 1024 sites
  tarvel theta --lattice cubic --workers 2
      the simple cubic lattice, chains of up to 4096 sites
  tarvel theta --lattice square --monomers 256 --tours 50000 --first 0.667
      a quick look"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    p = subparsers.add_parser(
        "theta",
        help="theta point of interacting walks from long chains, extrapolated in the length",
        description=DESCRIPTION,
        epilog=EXAMPLES,
        formatter_class=Formatter,
    )
    p.add_argument(
        "--monomers",
        type=positive_int,
        default=None,
        metavar="N",
        help="longest chain, in sites (default 1024 in 2D, 4096 in 3D)",
    )
    p.add_argument(
        "--tours",
        type=count,
        default=None,
        metavar="T",
        help="PERM tours of each run (default 600000 in 2D, 60000 in 3D)",
    )
    runs = p.add_argument_group("where the runs go")
    runs.add_argument(
        "--betas",
        type=positive_float,
        nargs="+",
        default=None,
        metavar="B",
        help="the inverse temperatures of the runs (default: from --first, adding runs "
        "while the crossings lie outside the grid)",
    )
    runs.add_argument(
        "--first",
        type=positive_float,
        default=None,
        metavar="B",
        help="the first run's inverse temperature (default: a short flatPERM run's crossing)",
    )
    runs.add_argument(
        "--span",
        type=positive_float,
        default=None,
        metavar="D",
        help="half width of each run's reweighting grid (default 0.02 in 2D, 0.006 in 3D)",
    )
    runs.add_argument(
        "--points", type=positive_int, default=study.POINTS, metavar="K", help="points per run"
    )
    runs.add_argument(
        "--blocks",
        type=positive_int,
        default=study.BLOCKS,
        metavar="K",
        help="blocks of each run (the groups of the jackknife)",
    )
    runs.add_argument(
        "--shortest",
        type=positive_int,
        default=None,
        metavar="n",
        help="shortest length of the ladder (default 32 in 2D, 64 in 3D)",
    )
    add_common(p, lattice="square", out="tarvel-theta", files=OUTPUTS)
    p.set_defaults(run=run)
    return p


def run(args) -> int:
    if args.betas is not None and args.first is not None:
        raise UsageError("give --betas or --first, not both")
    folder = out_folder(args)
    keep = args.keeping = keeping(args, folder)
    if args.seed is None and keep.info is not None:
        args.seed = keep.info.seed  # the resumed run's own seed
    try:
        plan = study.theta_plan(
            args.monomers,
            args.lattice,
            betas=args.betas,
            first=args.first,
            tours=args.tours,
            span=args.span,
            points=args.points,
            blocks=args.blocks,
            shortest=args.shortest,
            seed=args.seed,
        )
    except (ValueError, TypeError) as err:
        raise UsageError(str(err)) from None
    folder = results_folder(folder, OUTPUTS, args.force, keep)
    out = sys.stdout
    print(run_header(plan.header(), plan.seed, plan.drawn), file=out, flush=True)
    if keep.header():
        print(keep.header(), file=out, flush=True)

    def announce(text):
        print(text, file=out, flush=True)

    try:
        label = f"theta {plan.lattice.name} N={plan.monomers}"
        with progress_bar(args, label, keep.initial) as bar:
            with executor_for(args) as executor:
                result = plan.run(
                    workers=args.workers,
                    executor=executor,
                    progress=bar,
                    announce=announce,
                    **keep.kwargs,
                )
    except ValueError as err:
        raise UsageError(str(err)) from None
    if not result.complete:
        print("stopped early: the results below are from the runs and blocks that finished")
    print(f"sampling took {result.elapsed:.1f} s", file=out)
    print(file=out)
    print(result.report(), file=out)
    with written(folder, keep) as staged:
        result.to_csv(staged.path("theta.csv"))
        write_json(staged.path("summary.json"), {**result.summary(), **keep.summary()})
        result.save(staged.path("theta.npz"))
        result.plot(staged.path("theta.png"))
        files = staged.commit()
    print(file=out)
    print("wrote " + ", ".join(str(p) for p in files[:3]), file=out)
    print(f"plot: {files[3]}", file=out)
    if keep.written():
        print(keep.written(), file=out)
    if not result.complete:
        return 130
    return 0 if "beta_theta" in result.estimates else 1
