"""``tarvel adsorption``: the command of :func:`tarvel.adsorption`; it parses, runs,
prints and writes."""

from __future__ import annotations

import argparse
import sys

from tarvel._studies import adsorption as study
from tarvel.cli.common import (
    Formatter,
    UsageError,
    add_common,
    count,
    finite_float,
    keeping,
    out_folder,
    positive_float,
    positive_int,
    results_folder,
    run_study,
    start_study,
    write_study,
)

OUTPUTS = ("adsorption.csv", "summary.json", "adsorption.npz", "adsorption.png")

DESCRIPTION = """\
The adsorption transition of a self-avoiding walk grafted to an impenetrable wall
(tarvel.adsorption from Python): its first monomer sits at height 0 (y in 2D, z in
3D), no site goes below, and every other monomer on the wall (a surface contact)
weighs the fugacity a = exp(surface) (surface > 0 attracts); no other energy.

A short flatPERM run over every surface energy (chains of 129 sites) and a short
PERM run over a wide grid place one long PERM run, reweighted to a grid of
surface energies around its own, which keeps log Z_n and the surface contacts at
a ladder of lengths whose bonds double (9, 17, 33, ... up to --monomers). The
effective exponents gamma_eff = 1 + [ln Z_N' - ln Z_N - (N' - N) ln mu] /
ln(N'/N) of successive pairs (N = n - 1 bonds; mu the connective constant,
known for the square and cubic lattices) cross near the critical point: the
crossing of the longest three lengths is the estimate of the critical surface
energy (and fugacity), with the shift from the crossing of the three before as
its systematic error. A fit of the surface contacts there, <m> = A N^phi + B
over the lengths from --n-fit, gives the crossover exponent phi (systematic
error: the shifts when the fit starts one length later and when it is made at
the crossing before). Every statistical error is the jackknife over the run's
blocks. Prints every crossing and the estimates with how they were made; writes
adsorption.csv (the curves on the grid), summary.json, adsorption.npz (for
tarvel.load) and adsorption.png. Exit code 1 when the longest three lengths do
not cross on the grid."""

EXAMPLES = """\
examples:
  tarvel adsorption --lattice cubic
      a_c and phi of the simple cubic lattice from chains of up to 513 sites,
      about two minutes of processor time
  tarvel adsorption --lattice square --workers 4
  tarvel adsorption --lattice cubic --monomers 257 --tours 200000 --n-fit 17
      a quick look
  tarvel adsorption --lattice square --first 0.574 --window 0.02 --tours 8000000"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    p = subparsers.add_parser(
        "adsorption",
        help="the adsorption transition of a grafted chain: critical surface fugacity and phi",
        description=DESCRIPTION,
        epilog=EXAMPLES,
        formatter_class=Formatter,
    )
    p.add_argument(
        "--monomers",
        type=positive_int,
        default=None,
        metavar="N",
        help="longest chain, in sites (default 513 = 2^9 + 1)",
    )
    p.add_argument(
        "--tours",
        type=count,
        default=None,
        metavar="T",
        help="PERM tours (default 2000000 in 2D, 1000000 in 3D)",
    )
    grid = p.add_argument_group("the grid of surface energies")
    grid.add_argument(
        "--first",
        type=positive_float,
        default=None,
        metavar="E",
        help="surface energy of the run, positive attracts (beta 1; default: from the short runs)",
    )
    grid.add_argument(
        "--window",
        type=positive_float,
        default=study.WINDOW,
        metavar="D",
        help="half width of the grid of surface energies",
    )
    grid.add_argument(
        "--points", type=positive_int, default=study.POINTS, metavar="K", help="points of the grid"
    )
    grid.add_argument(
        "--blocks",
        type=positive_int,
        default=study.BLOCKS,
        metavar="K",
        help="blocks of the run (the groups of the jackknife)",
    )
    grid.add_argument(
        "--n-fit",
        type=positive_int,
        default=study.N_FIT,
        metavar="n",
        help="shortest length of phi's fit",
    )
    grid.add_argument(
        "--mu",
        type=finite_float,
        default=None,
        metavar="MU",
        help="the connective constant of gamma_eff (known for square and cubic)",
    )
    add_common(p, lattice="cubic", out="tarvel-adsorption", files=OUTPUTS)
    p.set_defaults(run=run)
    return p


def run(args) -> int:
    folder = out_folder(args)
    keep = keeping(args, folder)
    try:
        plan = study.adsorption_plan(
            args.monomers,
            args.lattice,
            tours=args.tours,
            first=args.first,
            window=args.window,
            points=args.points,
            blocks=args.blocks,
            n_fit=args.n_fit,
            mu=args.mu,
            seed=args.seed,
        )
    except (ValueError, TypeError) as err:
        raise UsageError(str(err)) from None
    folder = results_folder(folder, OUTPUTS, args.force, keep)
    out = sys.stdout
    start_study(args, plan, keep, out)
    label = f"adsorption {plan.lattice.name} N={plan.monomers}"
    result = run_study(args, plan, label, keep, out)
    if not result.complete:
        print("stopped early: the results below are from the blocks that finished", file=out)
    print(f"sampling took {result.elapsed:.1f} s ({result.cpu:.1f} s of processor time)", file=out)
    print(file=out)
    print(result.report(), file=out)
    write_study(args, folder, keep, result, "adsorption", out)
    if not result.complete:
        return 130
    return 0 if result.found else 1
