"""``tarvel show``: draw one chain to a PNG file."""

from __future__ import annotations

import numpy as np

from tarvel import _seeds
from tarvel._lattices import LATTICES
from tarvel._plotting import load_backend
from tarvel._text import model_text
from tarvel.cli.common import (
    Formatter,
    UsageError,
    add_checkpoints,
    add_lattice,
    add_model,
    add_parallel,
    count,
    executor_for,
    keeping,
    model_kwargs,
    positive_int,
    progress_bar,
    run_header,
    seed_value,
    writable_file,
    written,
)

#: PERM tours grown to pick the chain from: enough kept chains to draw by weight.
TOURS = 20

EXAMPLES = """\
examples:
  tarvel show --lattice square --monomers 200 --seed 3 --out chain.png
  tarvel show --monomers 500 --out cubic.png
      a chain on the cubic lattice, drawn as a 3D projection
  tarvel show --lattice square --monomers 300 --contact 1 --beta 1.5 --out globule.png
      a collapsed chain: attractive contacts (a walk with m contacts weighs
      exp(beta * contact * m)) well below the theta temperature (beta 0.667)"""


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "show",
        help="draw one chain to a PNG file",
        description="Grow chains with PERM and draw one of them, picked with probability "
        "proportional to its weight (so it is a typical chain of the ensemble): a line plot "
        "on 1D and 2D lattices, a 3D projection on 3D ones; the start is marked with a "
        "circle, the end with a square.",
        epilog=EXAMPLES,
        formatter_class=Formatter,
    )
    add_lattice(parser, "square")
    parser.add_argument(
        "--monomers",
        type=positive_int,
        default=200,
        metavar="N",
        help="chain length in monomers (sites)",
    )
    parser.add_argument(
        "--tours", type=count, default=TOURS, metavar="T", help="PERM tours to pick the chain from"
    )
    add_model(parser)
    parser.add_argument(
        "--seed",
        type=seed_value,
        default=None,
        metavar="S",
        help="seed; the same seed draws the same chain",
    )
    add_parallel(parser)
    parser.add_argument("--out", default="chain.png", metavar="FILE", help="the PNG to write")
    parser.add_argument(
        "--force",
        action="store_true",
        help="replace the picture (and the checkpoint) of an earlier run at --out",
    )
    # A picture's run is short: it keeps a checkpoint only when asked to.
    add_checkpoints(parser, "FILE.checkpoint.npz beside --out", every="off")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    parser.set_defaults(run=run)


def checkpoint_name(target) -> str:
    """The checkpoint file beside the picture ``target``."""
    return f"{target.stem}.checkpoint.npz"


def pick(sample, rng):
    """One kept chain, drawn with probability proportional to its weight."""
    points = np.asarray(sample.points)
    if points.shape[0] == 0:
        raise UsageError("no chain reached the requested length; try more --tours")
    weights = np.asarray(sample.weights, dtype=np.float64)
    if weights.shape[0] != points.shape[0] or not np.isfinite(weights).all() or weights.sum() <= 0:
        return points[0]
    return points[rng.choice(points.shape[0], p=weights / weights.sum())]


def run(args) -> int:
    import tarvel

    target = writable_file(args.out)
    if target.exists() and not args.force and getattr(args, "resume", None) is None:
        raise UsageError(
            f"{str(target)!r} holds the picture of an earlier run: give another --out, "
            "or --force to replace it"
        )
    keep = keeping(args, target.parent, checkpoint_name(target))
    drawn = args.seed is None
    seed = _seeds.drawn_seed() if drawn else args.seed
    model = model_text(args.beta, args.contact, args.stiffness, args.box)
    header = (
        f"tarvel show: perm on the {args.lattice} lattice, {args.monomers} monomers, "
        f"{args.tours} tours; {model}; seed {seed}"
    )
    print(run_header(header, seed, drawn), flush=True)
    if keep.header():
        print(keep.header(), flush=True)
    load_backend()
    try:
        with progress_bar(args, f"perm {args.lattice} N={args.monomers}", keep.initial) as bar:
            with executor_for(args) as executor:
                sample = tarvel.perm(
                    args.monomers,
                    args.tours,
                    args.lattice,
                    **model_kwargs(args),
                    seed=seed,
                    workers=args.workers,
                    executor=executor,
                    progress=bar.part(),
                    **keep.kwargs,
                )
    except (ValueError, TypeError) as err:
        raise UsageError(str(err)) from None
    if not sample.complete and len(sample.points) == 0:
        print("interrupted before a chain reached the requested length: nothing drawn")
        return 130
    # The pick uses its own stream of the seed, apart from the sampler's.
    chain = pick(sample, np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(1 << 20,))))
    dim = LATTICES[args.lattice][0]
    from tarvel._plotting import chain_figure

    title = f"perm, {args.lattice} lattice, {args.monomers} monomers, seed {seed}\n{model}"
    with written(target.parent, keep) as staged:
        chain_figure(staged.path(target.name), chain, dim, title=title)
        staged.commit()
    ete = float(np.sum((chain[-1] - chain[0]).astype(np.float64) ** 2)) ** 0.5
    print(
        f"drew a chain of {len(chain)} monomers on the {args.lattice} lattice "
        f"(end-to-end distance {ete:.2f}, seed {seed})"
    )
    print(f"plot: {target}")
    if keep.written():
        print(keep.written())
    if not sample.complete:
        print("stopped early: the chain was drawn from the tours that finished")
        return 130
    return 0
