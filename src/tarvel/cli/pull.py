"""``tarvel pull``: the command of :func:`tarvel.force_extension`; it parses, runs,
prints and writes."""

from __future__ import annotations

import argparse
import sys

import numpy as np

from tarvel._plotting import load_backend
from tarvel._studies import pulling as study
from tarvel.cli.common import (
    NOTHING_FINISHED,
    Formatter,
    UsageError,
    add_common,
    count,
    executor_for,
    finite_float,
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

OUTPUTS = ("pull.csv", "summary.json", "pull.npz", "pull.png")

DESCRIPTION = """\
Force-extension curves of a self-avoiding walk grafted to an impenetrable wall and
pulled at its last monomer away from it, as in AFM and optical-tweezer experiments
(tarvel.force_extension from Python): its first monomer sits at height 0 (y in 2D,
z in 3D), no site goes below, every other monomer on the wall weighs
exp(beta * surface) (surface > 0 attracts), every bulk contact exp(beta *
contact), and the force f weighs exp(beta * f * h), h the last monomer's height.

One flatPERM run over the surface contacts and the height of the last site (and
the contacts, with --contact) gives the curves at every force at once: the mean
height per bond <h>_n / (n - 1) and the fraction adsorbed <m>_n / (n - 1) of a
few lengths, with errors from the jackknife over independent blocks of tours.
Writes pull.csv (every length and force), summary.json, pull.npz (the result,
for tarvel.load: its histogram gives the curves at any other energies) and
pull.png."""

EXAMPLES = """\
examples:
  tarvel pull --lattice cubic --monomers 64 --surface 0.8
      an adsorbed chain pulled off the wall: the desorption near f ~ 1
  tarvel pull --lattice square --monomers 48 --surface 0 --force-max 2
  tarvel pull --lattice cubic --monomers 24 --surface 0.5 --contact 1.0
      a collapsed, adsorbed chain (needs the contacts axis: keep it short)"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    p = subparsers.add_parser(
        "pull",
        help="force-extension curves of a grafted chain pulled off an attractive wall",
        description=DESCRIPTION,
        epilog=EXAMPLES,
        formatter_class=Formatter,
    )
    p.add_argument(
        "--monomers", type=positive_int, default=64, metavar="N", help="longest chain, in sites"
    )
    p.add_argument(
        "--tours", type=count, default=study.TOURS, metavar="T", help="flatPERM tours in all"
    )
    p.add_argument(
        "--blocks",
        type=positive_int,
        default=study.BLOCKS,
        metavar="K",
        help="independent blocks of tours (the units of the jackknife)",
    )
    model = p.add_argument_group("model")
    model.add_argument(
        "--beta", type=positive_float, default=1.0, metavar="B", help="inverse temperature"
    )
    model.add_argument(
        "--surface",
        type=finite_float,
        default=0.0,
        metavar="EPS",
        help="energy gained per monomer on the wall: positive attracts",
    )
    model.add_argument(
        "--contact",
        type=finite_float,
        default=0.0,
        metavar="EPS",
        help="energy gained per bulk contact: positive attracts (a poor solvent)",
    )
    model.add_argument(
        "--slit", type=positive_int, default=None, metavar="W", help="a second wall at height W"
    )
    model.add_argument(
        "--force-max", type=positive_float, default=3.0, metavar="F", help="largest force"
    )
    model.add_argument(
        "--force-steps", type=positive_int, default=61, metavar="K", help="forces in the grid"
    )
    model.add_argument(
        "--lengths",
        type=positive_int,
        nargs="+",
        default=None,
        metavar="n",
        help="chain lengths of the curves (default: N/4, N/2 and N)",
    )
    p.add_argument("--no-plot", action="store_true", help="write the table and summary only")
    add_common(p, lattice="cubic", out="tarvel-pull", files=OUTPUTS)
    p.set_defaults(run=run)
    return p


def run(args) -> int:
    if args.monomers < 4:
        raise UsageError("--monomers must be at least 4")
    if args.force_steps < 2:
        raise UsageError("--force-steps must be at least 2")
    if args.blocks > args.tours:
        raise UsageError(f"--blocks ({args.blocks}) cannot exceed --tours ({args.tours})")
    if args.lengths is not None:
        bad = [k for k in args.lengths if not 2 <= k <= args.monomers]
        if bad:
            raise UsageError(f"--lengths must lie between 2 and --monomers, got {bad}")
    outputs = ["pull.csv", "summary.json", "pull.npz"] + ([] if args.no_plot else ["pull.png"])
    folder = out_folder(args)
    keep = keeping(args, folder)
    folder = results_folder(folder, outputs, args.force, keep)
    from tarvel import _seeds

    drawn = args.seed is None
    seed = _seeds.drawn_seed() if drawn else args.seed
    forces = np.linspace(0.0, args.force_max, args.force_steps)
    wall = "a wall" if args.slit is None else f"a slit of width {args.slit}"
    header = (
        f"tarvel pull: flatPERM on the {args.lattice} lattice, chains up to {args.monomers} "
        f"monomers, {args.tours} tours; beta {args.beta:g}, grafted to {wall}, surface "
        f"{args.surface:g}, contact {args.contact:g} (> 0 attracts), stiffness 0, force "
        f"0..{args.force_max:g} on the last monomer along the height, no box; seed {seed}"
    )
    out = sys.stdout
    print(run_header(header, seed, drawn), file=out, flush=True)
    if keep.header():
        print(keep.header(), file=out, flush=True)
    if not args.no_plot:
        load_backend()
    try:
        label = f"flatperm {args.lattice} N={args.monomers}"
        with progress_bar(args, label, keep.initial) as bar:
            with executor_for(args) as executor:
                result = study.force_extension(
                    args.monomers,
                    args.lattice,
                    beta=args.beta,
                    surface=args.surface,
                    contact=args.contact,
                    forces=forces,
                    lengths=args.lengths,
                    slit=args.slit,
                    tours=args.tours,
                    blocks=args.blocks,
                    seed=seed,
                    workers=args.workers,
                    executor=executor,
                    progress=bar.part(),
                    **keep.kwargs,
                )
    except (ValueError, TypeError, MemoryError) as err:
        raise UsageError(str(err)) from None
    h = result.histogram
    print(f"{h.tours} tours in {h.blocks} blocks, {result.elapsed:.1f} s", file=out)
    if h.tours == 0:
        print(NOTHING_FINISHED + keep.still(), file=out)
        return 130
    if not result.complete:
        print("stopped early: the results below are from the tours that finished", file=out)
    print(file=out)
    print(result.report(), file=out)
    with written(folder, keep) as staged:
        result.to_csv(staged.path("pull.csv"))
        write_json(staged.path("summary.json"), {**result.summary(), **keep.summary()})
        result.save(staged.path("pull.npz"))
        if not args.no_plot:
            result.plot(staged.path("pull.png"))
        files = staged.commit()
    for path in files:
        print(f"wrote {path}", file=out)
    if keep.written():
        print(keep.written(), file=out)
    return 0 if result.complete else 130
