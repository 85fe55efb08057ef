"""``tarvel fold SEQUENCE``: search for the ground state of a heteropolymer."""

from __future__ import annotations

import argparse
import json
import math
import sys
import warnings

from tarvel import _seeds
from tarvel.cli.common import (
    Formatter,
    UsageError,
    add_common,
    count,
    executor_for,
    finite_float,
    import_plotting_early,
    keeping,
    out_folder,
    positive_float,
    results_folder,
    run_header,
    write_json,
    written,
)

EXAMPLES = """\
examples:
  tarvel fold HPHPPHHPHPPHPHHPPHPH --target -9
      the 20-mer of the HP benchmarks on the square lattice, until it reaches -9
  tarvel fold PHPHHPHHHHHHPPHPHPPHPHHPHPHPPPHPPHHPPHHPPHPHPPHP --lattice cubic --seconds 600
  tarvel fold ABBA --contact AA=1,AB=-0.5,BB=0.2 --seconds 5 --out abba
      another alphabet and its contact energies (positive attracts)
  tarvel fold HPHPPHHPHPPHPHHPPHPHHPPHPHPPHPHHPPHHPH --tours 20000 --workers 2
      the blocks of different temperatures on two threads: the same folds as on one"""

DESCRIPTION = (
    "Search for the lowest-energy fold of a sequence (the HP model by default: each "
    "non-bonded H-H contact has energy -1) with PERM at low temperature: importance "
    "sampling of the next site by its energy and free neighbours, distinct copies, "
    "population control, tours cycling over a ladder of temperatures. Prints the lowest "
    "energy, when it was first reached and how many distinct folds reach it; writes "
    "summary.json, fold.npz (the whole result, for tarvel.load: the folds with their "
    "coordinates per monomer) and fold.png (the best fold, types coloured) into --out. "
    "Blocks of tours at different temperatures of the ladder run at once on --workers "
    "threads or a Dask cluster (--scheduler), up to one per temperature; a search "
    "bounded by --tours alone gives the same folds on any number of workers. "
    "Ctrl-C stops the search, writes what was found and exits with code 130."
)


def contact_pairs(text):
    """``AB=value,...``: the contact value of each pair of letters (positive attracts)."""
    pairs = {}
    for item in text.split(","):
        key, sep, value = item.strip().partition("=")
        if not sep or len(key) != 2:
            raise argparse.ArgumentTypeError(
                f"contact pairs are written like HH=1,HP=0.5 (two letters, =, a number), "
                f"not {item!r}"
            )
        try:
            number = float(value)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{value!r} is not a number in {item!r}") from None
        if not math.isfinite(number):
            raise argparse.ArgumentTypeError(f"contact values must be finite, not {value!r}")
        pair = (key[0], key[1])
        for earlier in (pair, pair[::-1]):  # HP and PH are one pair
            if pairs.get(earlier, number) != number:
                # As tarvel.fold refuses a pair given twice with different values.
                raise argparse.ArgumentTypeError(
                    f"contact for {key} is given twice with different values "
                    f"({''.join(earlier)}={pairs[earlier]:g} and {key}={number:g})"
                )
        pairs[pair] = number
    return pairs


def betas_list(text):
    """Comma-separated positive inverse temperatures."""
    values = [positive_float(t) for t in text.split(",")]
    return tuple(values)


#: The wall-clock budget of a search given no --tours (and no --seconds).
DEFAULT_SECONDS = 60.0

#: The files a search writes to --out.
OUTPUTS = ("summary.json", "fold.npz", "fold.png")


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "fold",
        help="ground state of a heteropolymer (HP model by default)",
        description=DESCRIPTION,
        epilog=EXAMPLES,
        formatter_class=Formatter,
    )
    parser.add_argument("sequence", metavar="SEQUENCE", help="one letter per monomer, e.g. HPPH")
    parser.add_argument(
        "--contact",
        type=contact_pairs,
        default=None,
        metavar="PAIRS",
        help="contact value of each pair of letters, e.g. HH=1,HP=0 (positive attracts; "
        "pairs left out are 0); default the HP model, HH=1",
    )
    bounds = parser.add_argument_group("when to stop (the first bound reached)")
    bounds.add_argument(
        "--seconds",
        type=positive_float,
        default=None,
        metavar="S",
        help="wall-clock budget (default 60 s, none when --tours is given: a search bounded "
        "by tours alone repeats bit for bit with its seed)",
    )
    bounds.add_argument("--tours", type=count, default=None, metavar="T", help="most tours")
    bounds.add_argument(
        "--target", type=finite_float, default=None, metavar="E", help="stop at this energy"
    )
    parser.add_argument(
        "--betas",
        type=betas_list,
        default=None,
        metavar="B1,B2,...",
        help="inverse temperatures the tours cycle through (default 2.5,3,3.5,4 in 2D, "
        "2,2.5,3,3.5 in 3D)",
    )
    parser.add_argument(
        "--mismatch",
        type=finite_float,
        default=1.0,
        metavar="G",
        help="guiding penalty per unit a contact falls short of its monomers' best "
        "(HP: per H-P contact); 0 for plain Boltzmann weights",
    )
    parser.add_argument(
        "--keep", type=count, default=100, metavar="K", help="most distinct best folds to keep"
    )
    add_common(parser, lattice="square", out="fold", files=OUTPUTS)
    parser.set_defaults(run=run)


def _without_its_warning(fold):
    """``fold`` without the RuntimeWarning of a search that found nothing: the
    command says so itself, on one line."""

    def call(*args, **kwargs):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return fold(*args, **kwargs)

    return call


def run(args) -> int:
    import tarvel

    folder = out_folder(args)
    keep = keeping(args, folder)
    folder = results_folder(folder, OUTPUTS, args.force, keep)
    drawn = args.seed is None
    seed = _seeds.drawn_seed() if drawn else args.seed
    contact = tarvel.HP if args.contact is None else args.contact
    seconds = args.seconds
    if seconds is None and args.tours is None:
        seconds = DEFAULT_SECONDS
    import_plotting_early(args)
    try:
        with executor_for(args) as executor:
            result = _without_its_warning(tarvel.fold)(
                args.sequence,
                args.lattice,
                contact=contact,
                seconds=seconds,
                tours=args.tours,
                target=args.target,
                betas=args.betas,
                mismatch=args.mismatch,
                keep=args.keep,
                seed=seed,
                workers=args.workers,
                executor=executor,
                progress=not args.no_progress,
                **keep.kwargs,
            )
    except (ValueError, TypeError) as err:
        raise UsageError(str(err)) from None
    out = sys.stdout
    header = (
        f"tarvel fold: {len(args.sequence)} monomers on the {args.lattice} lattice, method "
        f"fold (low-temperature PERM), betas {', '.join(f'{b:g}' for b in result.betas)}, "
        f"mismatch {result.mismatch:g}, "
        f"contact {json.dumps(result.sequence['contact'])} over "
        f"{''.join(result.sequence['alphabet'])}, seed {seed}"
    )
    print(run_header(header, seed, drawn, timed=seconds is not None), file=out)
    if keep.header():
        print(keep.header(), file=out)
    if result.interrupted:
        print("stopped early: the results below are from the search so far", file=out)
    if not result.found:
        written_nothing = f"no results written{keep.still()}" if keep.still() else "nothing written"
        print(f"found nothing: {result.note}; {written_nothing}", file=out)
        return 130 if result.interrupted else 1
    print(
        f"lowest energy {result.energy:g}, first reached after {result.first_seconds:.2f} s "
        f"({result.first_sites} sites grown); {result.chains.shape[0]} distinct folds kept, "
        f"{result.hits} chains reached it",
        file=out,
    )
    print(f"searched {result.seconds:.1f} s, {result.tours} tours, {result.sites} sites", file=out)
    summary = {"command": "fold", **result.summary(), **keep.summary()}
    from tarvel._plotting import fold_figure

    with written(folder, keep) as staged:
        write_json(staged.path("summary.json"), summary)
        result.save(staged.path("fold.npz"))
        fold_figure(
            staged.path("fold.png"),
            result.chains[0],
            result.sequence,
            result.lattice,
            title=result.title(),
        )
        files = staged.commit()
    for path in files:
        print(f"wrote {path}", file=out)
    if keep.written():
        print(keep.written(), file=out)
    # Like the other commands: a stopped run writes what it has and says so by its code.
    return 130 if result.interrupted else 0
