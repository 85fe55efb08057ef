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
    keeping,
    out_folder,
    positive_float,
    positive_int,
    results_folder,
    run_study,
    start_study,
    write_study,
)

OUTPUTS = ("theta.csv", "summary.json", "theta.npz", "theta.png")

_D2, _D3 = study.DEFAULTS[2], study.DEFAULTS[3]

DESCRIPTION = """\
The theta point of interacting self-avoiding walks (each contact weighs
exp(beta): contact energy 1, attractive) from long chains (tarvel.theta from
Python).

PERM grows chains at fixed inverse temperatures, each run reweighted to a grid
around its own; the curves of <R^2>_n and <Rg^2>_n over N^(2 nu_theta) (N = n - 1
bonds; nu_theta = 4/7 in 2D, 1/2 in 3D) of a ladder of lengths n, 2n, 4n, ...
cross near beta_theta, and beta_theta is the extrapolation of the crossings in
N, both observables together, with the finite-size form of the dimension (2D:
a / N from the pair of 128 sites on; 3D: a N^-1/2 / ln^2 N from 512). Short
placement runs move beta from --first (default: the crossing of a short
flatPERM run) to the crossing of their longest pairs; two main runs share
--tours, the second where the first's longest pairs cross. Prints every
crossing, every fit tried, beta_theta with its statistical error (the
jackknife over the blocks of the runs) and its systematic error (the largest
change, beyond its own error, when the form or the first pair changes),
T_theta, the crossover exponent phi as a check, and whether the extrapolation
has settled. Writes theta.csv (every length and beta), summary.json,
theta.npz (for tarvel.load) and theta.png."""

EXAMPLES = f"""\
examples:
  tarvel theta --lattice square
      beta_theta of the square lattice from chains of up to {_D2["monomers"]} sites
      (about 25 CPU-minutes)
  tarvel theta --lattice cubic --workers 2
      the simple cubic lattice, chains of up to {_D3["monomers"]} sites (about 1.5
      CPU-hours)
  tarvel theta --lattice square --monomers 512 --tours 100000 --first 0.667
      a quick look (a minute)"""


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
        help=f"longest chain, in sites (default {_D2['monomers']} in 2D, {_D3['monomers']} in 3D)",
    )
    p.add_argument(
        "--tours",
        type=count,
        default=None,
        metavar="T",
        help=f"PERM tours of the main runs in all (default {_D2['tours']} in 2D, "
        f"{_D3['tours']} in 3D)",
    )
    runs = p.add_argument_group("where the runs go")
    runs.add_argument(
        "--betas",
        type=positive_float,
        nargs="+",
        default=None,
        metavar="B",
        help="the inverse temperatures of the runs, sharing --tours (default: placed from "
        "--first, then runs added while the crossings lie outside the grid)",
    )
    runs.add_argument(
        "--first",
        type=positive_float,
        default=None,
        metavar="B",
        help="where the placement runs start (default: a short flatPERM run's crossing)",
    )
    runs.add_argument(
        "--span",
        type=positive_float,
        default=None,
        metavar="D",
        help=f"half width of each run's reweighting grid (default {_D2['span']:g} in 2D, "
        f"{_D3['span']:g} in 3D)",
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
        help=f"shortest length of the ladder (default {_D2['shortest']} in 2D, "
        f"{_D3['shortest']} in 3D)",
    )
    add_common(p, lattice="square", out="tarvel-theta", files=OUTPUTS)
    p.set_defaults(run=run)
    return p


def run(args) -> int:
    if args.betas is not None and args.first is not None:
        raise UsageError("give --betas or --first, not both")
    folder = out_folder(args)
    keep = keeping(args, folder)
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
    start_study(args, plan, keep, out)
    result = run_study(args, plan, f"theta {plan.lattice.name} N={plan.monomers}", keep, out)
    if not result.complete:
        print(
            "stopped early: the results below are from the runs and blocks that finished", file=out
        )
    print(f"sampling took {result.elapsed:.1f} s", file=out)
    print(file=out)
    print(result.report(), file=out)
    write_study(args, folder, keep, result, "theta", out)
    if not result.complete:
        return 130
    return 0 if "beta_theta" in result.estimates else 1
