"""Pieces shared by the subcommands: value checks, output files, progress, executors,
checkpoints."""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import math
import os
import re
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

from tarvel._lattices import LATTICES

#: What a command stopped before any of its work finished prints (exit code 130).
NOTHING_FINISHED = "stopped before any work finished: nothing to report, no files written"


class UsageError(Exception):
    """A bad value found after parsing: reported on one line with exit code 2."""


class WriteError(Exception):
    """The results could not be written (a full disk, a folder gone): reported on one
    line with exit code 1."""


def error_line(prog: str, message: str) -> str:
    """The one-line error report of a command."""
    text = " ".join(str(message).split())
    return f"{prog}: error: {text}\n"


class Formatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """Help with the examples kept as written and every default shown once: options
    whose help already names their default, or that have none, are left as they are."""

    def _get_help_string(self, action):
        text = action.help or ""
        unset = action.default is None or action.default is False
        if "default" in text or unset or action.default == argparse.SUPPRESS:
            return text
        return super()._get_help_string(action)


# ---------------------------------------------------------------------------
# Value types for argparse: a bad value becomes a one-line usage error.


def _number(text, kind, name):
    try:
        return kind(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{name} must be {kind.__name__}, not {text!r}") from None


def positive_int(text):
    """An integer >= 1."""
    value = _number(text, int, "the value")
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def count(text):
    """A count of chains, tours or attempts: an integer >= 1 (negative counts are refused)."""
    value = _number(text, int, "a count")
    if value < 0:
        raise argparse.ArgumentTypeError(f"a count cannot be negative, got {value}")
    if value == 0:
        raise argparse.ArgumentTypeError("a count must be at least 1, got 0")
    return value


def seed_value(text):
    """A seed: a non-negative integer."""
    value = _number(text, int, "the seed")
    if value < 0:
        raise argparse.ArgumentTypeError(f"the seed cannot be negative, got {value}")
    return value


def finite_float(text):
    """A finite real number."""
    value = _number(text, float, "the value")
    if value != value or value in (float("inf"), float("-inf")):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text!r}")
    return value


def positive_float(text):
    """A finite real number > 0."""
    value = finite_float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0, not {text!r}")
    return value


def lattice_name(text):
    """One of the lattice names."""
    if text not in LATTICES:
        known = ", ".join(LATTICES)
        raise argparse.ArgumentTypeError(f"unknown lattice {text!r} (known: {known})")
    return text


def add_lattice(parser, default):
    parser.add_argument(
        "--lattice",
        type=lattice_name,
        default=default,
        metavar="NAME",
        help="lattice: " + ", ".join(LATTICES),
    )


def add_model(parser):
    """The interaction and confinement options of the growth samplers."""
    group = parser.add_argument_group("model")
    group.add_argument(
        "--stiffness",
        type=finite_float,
        default=0.0,
        metavar="K",
        help="bending energy per bend (in units of kT at beta 1)",
    )
    group.add_argument(
        "--contact",
        type=finite_float,
        default=0.0,
        metavar="EPS",
        help="energy gained per non-bonded nearest-neighbour contact: positive attracts "
        "(a walk with m contacts weighs exp(beta * EPS * m))",
    )
    group.add_argument(
        "--beta", type=positive_float, default=1.0, metavar="B", help="inverse temperature"
    )
    group.add_argument(
        "--box",
        type=positive_int,
        default=None,
        metavar="L",
        help="confine the chain to the cube |x|, |y|, |z| <= L around its start",
    )


def model_kwargs(args) -> dict:
    return dict(beta=args.beta, stiffness=args.stiffness, contact=args.contact, box=args.box)


def _plain(value):
    """``value`` with NumPy scalars and arrays made plain, NaN and infinities None."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if hasattr(value, "tolist"):
        return _plain(value.tolist())
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    return value


def write_json(path, data) -> None:
    """``data`` as indented JSON; NaN and infinities become null."""
    with open(path, "w") as handle:
        json.dump(_plain(data), handle, indent=2, allow_nan=False)
        handle.write("\n")


def add_parallel(parser):
    group = parser.add_argument_group("parallel runs")
    group.add_argument(
        "--workers",
        type=positive_int,
        default=1,
        metavar="W",
        help="worker threads on this machine",
    )
    group.add_argument(
        "--scheduler",
        default=None,
        metavar="ADDRESS",
        help="run on a Dask cluster at this scheduler address (needs 'distributed')",
    )


@contextlib.contextmanager
def executor_for(args):
    """The executor the samplers get: None, or one on the Dask cluster of ``--scheduler``."""
    if getattr(args, "scheduler", None) is None:
        yield None
        return
    from tarvel import dask as tarvel_dask

    try:
        executor = tarvel_dask.executor(args.scheduler)
    except ImportError as err:
        raise UsageError(f"--scheduler: {err}") from None
    except (OSError, ValueError, TimeoutError) as err:
        raise UsageError(f"cannot reach the scheduler at {args.scheduler}: {err}") from None
    try:
        yield executor
    finally:
        with contextlib.suppress(Exception):
            executor.shutdown()


def add_common(parser, *, lattice: str, out: str, files, workers: bool = True) -> None:
    """The options every command takes: the lattice, the seed, where the work runs,
    the output, the checkpoints, and the progress bar."""
    add_lattice(parser, lattice)
    parser.add_argument(
        "--seed",
        type=seed_value,
        default=None,
        metavar="S",
        help="seed of the run; without it one is drawn and printed, to give again",
    )
    if workers:
        add_parallel(parser)
    what = ", ".join([*files, CHECKPOINT])
    parser.add_argument(
        "--out", default=out, metavar="DIR", action=_Given, help=f"folder for {what}"
    )
    add_force(parser)
    add_checkpoints(parser, f"{CHECKPOINT} in --out")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")


class _Given(argparse.Action):
    """Stores the value and notes that the option was given (``args.<dest>_given``)."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        setattr(namespace, f"{self.dest}_given", True)


# ---------------------------------------------------------------------------
# Checkpoints: a long run writes its state as it goes, resumes after a kill,
# and grows when extended.

#: The checkpoint file a command keeps in its output folder.
CHECKPOINT = "checkpoint.npz"
#: How often a command writes its checkpoint unless told otherwise.
CHECKPOINT_EVERY = "5m"

_UNITS = {"s": 1.0, "m": 60.0, "h": 3600.0}


def interval(text):
    """``--checkpoint-every``: a time (``30s``, ``5m``, ``2h``), a number of finished
    blocks (``10blocks``), or ``off``; (seconds, blocks), or None for off."""
    value = text.strip().lower()
    if value in ("off", "none", "0"):
        return None
    match = re.fullmatch(r"(\d+(?:\.\d*)?|\.\d+)\s*(s|m|h|blocks?)", value)
    if match is None:
        raise argparse.ArgumentTypeError(
            f"give a time (30s, 5m, 2h), a number of blocks (10blocks) or off, not {text!r}"
        )
    number, unit = float(match.group(1)), match.group(2)
    if not number > 0 or not math.isfinite(number):
        raise argparse.ArgumentTypeError(f"the interval must be positive, not {text!r}")
    if unit.startswith("block"):
        if number != int(number):
            raise argparse.ArgumentTypeError(f"a number of blocks is whole, not {text!r}")
        return (None, int(number))
    return (number * _UNITS[unit], None)


def add_checkpoints(parser, where: str, every: str = CHECKPOINT_EVERY) -> None:
    """The checkpoint options of a command (``where``: the file it keeps)."""
    group = parser.add_argument_group("checkpoints (long runs, batch jobs)")
    group.add_argument(
        "--checkpoint-every",
        type=interval,
        default=every,
        metavar="WHEN",
        help=f"write the run's state to {where} this often: a time (30s, 5m, 2h) or a number "
        f"of finished blocks (10blocks), or off (default {every}); a kill loses about that "
        "much work",
    )
    group.add_argument(
        "--resume",
        default=None,
        metavar="DIR",
        help="continue the run whose checkpoint is in DIR (its --out, or the checkpoint file "
        "itself) with the same options (--seed may be left out); results go to DIR unless "
        "--out is given",
    )
    # The counts this command has (its own options come first).
    counts = [
        o
        for o in ("--tours", "--chains", "--attempts", "--minutes", "--seconds")
        if o in parser._option_string_actions
    ]
    group.add_argument(
        "--extend",
        action="store_true",
        help=f"with --resume: add to the run, to the larger count given ({', '.join(counts)}), "
        "with new blocks of the same seed",
    )


@dataclass
class Keeping:
    """How a command keeps its checkpoint: where it writes (``checkpoint``), what it
    resumes (``resume``, with its ``info``), as the library takes them."""

    checkpoint: Any = None
    resume: Any = None
    info: Any = None
    extend: bool = False
    #: What the line naming the checkpoint says it is good for, when not --extend.
    reuse: Optional[str] = None

    @property
    def kwargs(self) -> dict:
        """The ``checkpoint=`` and ``resume=`` of the library call."""
        if self.resume is not None:
            same = self.checkpoint is None or self.checkpoint.file == self.resume.file
            return {"resume": self.resume, "checkpoint": None if same else self.checkpoint}
        return {"checkpoint": self.checkpoint}

    @property
    def initial(self) -> float:
        """The fraction of the run done already (where the progress bar starts)."""
        if self.info is None or self.extend:
            return 0.0
        return float(self.info.progress)

    def header(self) -> Optional[str]:
        """The line that says the run was resumed, and from which checkpoint."""
        if self.info is None:
            return None
        i = self.info
        if self.extend:
            state = "finished" if i.finished else f"{100 * i.progress:.0f}% done"
            return f"extending the run of checkpoint {i.file} (written {i.written}, {state})"
        if i.finished:
            return f"resumed from checkpoint {i.file} (written {i.written}): the run had finished"
        return (
            f"resumed from checkpoint {i.file} (written {i.written}, {100 * i.progress:.0f}% done, "
            f"{i.elapsed:.0f} s of sampling in {i.sessions} session{'s' if i.sessions > 1 else ''})"
        )

    def summary(self) -> dict:
        """What ``summary.json`` records of the checkpoint."""
        out: dict = {}
        if self.info is not None:
            out["resumed_from"] = {
                "checkpoint": self.info.file,
                "written": self.info.written,
                "progress": self.info.progress,
                "extended": self.extend,
            }
        return out

    def kept(self) -> Optional[str]:
        """The checkpoint file the run leaves, when there is one."""
        kept = self.checkpoint if self.checkpoint is not None else self.resume
        return kept.file if kept is not None and kept.exists() else None

    def written(self) -> Optional[str]:
        """The line naming the checkpoint the run leaves, when there is one."""
        file = self.kept()
        if file is None:
            return None
        size = os.path.getsize(file)
        reuse = self.reuse or "--resume with --extend adds to it"
        return f"checkpoint: {file} ({size / 1e6:.3g} MB; {reuse})"

    def still(self) -> str:
        """What a run that wrote no results says of its checkpoint ("" without one)."""
        file = self.kept()
        if file is None:
            return ""
        folder = os.path.dirname(file) or "."
        return f"; the run is kept in its checkpoint {file} (--resume {folder} goes on with it)"


def keeping(args, folder: Path, name: str = CHECKPOINT) -> Keeping:
    """The checkpoint a command keeps (``name`` in ``folder``) and what it resumes, all
    checked before any work: a one-line UsageError for a checkpoint that is missing,
    damaged, foreign or of another run, for --extend without --resume, and for an
    earlier run's checkpoint in the folder of a new run without --force. It is also
    ``args.keeping`` from then on, and a resumed run given no --seed takes its own."""
    keep = args.keeping = _keeping(args, folder, name)
    if getattr(args, "seed", None) is None and keep.info is not None:
        args.seed = keep.info.seed
    return keep


def _keeping(args, folder: Path, name: str) -> Keeping:
    import tarvel

    when = getattr(args, "checkpoint_every", None)
    resume = getattr(args, "resume", None)
    extend = bool(getattr(args, "extend", False))
    if extend and resume is None:
        raise UsageError("--extend goes with --resume DIR (the run to add to)")
    target = folder / name
    if resume is not None:
        # A resumed run keeps its checkpoint up, at the default interval if need be.
        seconds, blocks = when if when is not None else interval(CHECKPOINT_EVERY)
        source = tarvel.Checkpoint(resume, every=seconds, blocks=blocks, extend=extend)
        if not source.path.endswith(".npz") and not os.path.exists(source.file):
            raise UsageError(f"--resume {resume}: no checkpoint {name!r} in that folder")
        try:
            info = source.info()
        except (ValueError, MemoryError) as err:
            raise UsageError(f"--resume {resume}: {err}") from None
        own = tarvel.Checkpoint(target, every=seconds, blocks=blocks)
        elsewhere = os.path.abspath(own.file) != os.path.abspath(source.file)
        if elsewhere and own.exists() and not getattr(args, "force", False):
            raise UsageError(
                f"{str(target)!r} holds the checkpoint of another run: give another --out, or "
                "--force to replace it"
            )
        return Keeping(checkpoint=own, resume=source, info=info, extend=extend)
    if when is None:
        return Keeping()
    seconds, blocks = when
    if target.exists() and getattr(args, "force", False):
        target.unlink()  # a new run in its place (results_folder refuses it without --force)
    return Keeping(checkpoint=tarvel.Checkpoint(target, every=seconds, blocks=blocks))


def out_folder(args, default_name: str = CHECKPOINT) -> Path:
    """The output folder: --out, or with --resume and no --out the resumed run's folder."""
    resume = getattr(args, "resume", None)
    if resume is not None and not getattr(args, "out_given", False):
        path = Path(resume)
        return path.parent if path.suffix == ".npz" else path
    return Path(args.out)


def run_header(text: str, seed, drawn: bool, *, timed: bool = False) -> str:
    """A command's first line; a drawn seed is named with how to repeat the run (a run
    ``timed`` by a wall-clock budget repeats exactly only when bounded otherwise)."""
    if not drawn:
        return text
    if timed:
        return (
            f"{text} (drawn: give --seed {seed} with --tours instead of --seconds to repeat "
            "this search exactly; one bounded in seconds goes as far as the machine's speed "
            "takes it)"
        )
    return f"{text} (drawn: give --seed {seed} to repeat this run)"


@contextlib.contextmanager
def progress_bar(args, label: str, initial: float = 0.0):
    """The command line's bar on stderr (none with --no-progress), starting at the
    fraction ``initial`` (a resumed run's work done)."""
    from tarvel._progress import ProgressBar

    with ProgressBar(label, not getattr(args, "no_progress", False), initial=initial) as bar:
        yield bar


# ---------------------------------------------------------------------------
# Output: folders checked before any work, files written whole or not at all.


def writable_folder(path) -> Path:
    """Check that files can be written in folder ``path``, as if it were made now.

    The folders made for the check are removed again (the files are written
    through :class:`Staged`, which makes them): a run that fails before it
    writes leaves nothing behind.
    """
    folder = Path(path)
    made: list = []
    try:
        missing, parent = [], folder
        while not parent.exists() and parent != parent.parent:
            missing.append(parent)
            parent = parent.parent
        for each in reversed(missing):
            each.mkdir()
            made.append(each)
        handle, probe = tempfile.mkstemp(dir=folder, prefix=".tarvel-probe-")
        os.close(handle)
        os.unlink(probe)
    except OSError as err:
        reason = err.strerror or str(err)
        raise UsageError(f"cannot write to folder {str(folder)!r}: {reason}") from None
    finally:
        for each in reversed(made):
            with contextlib.suppress(OSError):
                each.rmdir()
    return folder


def results_folder(path, names, force: bool, keep: Optional[Keeping] = None) -> Path:
    """The folder for a command's files ``names``, checked before any work.

    Writable (see :func:`writable_folder`), and holding none of ``names`` from
    an earlier run unless ``force``: results are never replaced without a word.
    """
    folder = writable_folder(path)
    if keep is not None and keep.resume is not None:
        # A resumed run replaces the results its stopped session wrote, and what
        # a write of them that a kill cut short left.
        own = os.path.dirname(os.path.abspath(keep.resume.file))
        if os.path.abspath(folder) == own:
            force = True
            _remove_staged_leftovers(folder, names)
    elif keep is not None and keep.checkpoint is not None:
        names = [*names, os.path.basename(keep.checkpoint.file)]
        only = (folder / names[-1]).exists() and not any((folder / n).exists() for n in names[:-1])
        if only and not force:
            raise UsageError(
                f"folder {str(folder)!r} holds the checkpoint of an earlier run: give --resume "
                f"{folder} to continue it, another --out, or --force to start a new one"
            )
    earlier = [name for name in names if (folder / name).exists()]
    if earlier and not force:
        raise UsageError(
            f"folder {str(folder)!r} holds results of an earlier run ({', '.join(earlier)}): "
            "give another --out, or --force to replace them"
        )
    return folder


def _remove_staged_leftovers(folder: Path, names) -> None:
    """The temporary files of the results ``names`` (see :class:`Staged`, and the
    temporary file of a result saved under a staged name) in ``folder``."""
    for name in names:
        for left in [*folder.glob(f".{name}.*"), *folder.glob(f"..{name}.*")]:
            with contextlib.suppress(OSError):
                left.unlink()


def add_force(parser) -> None:
    """The --force option of the commands that write results to a folder."""
    parser.add_argument(
        "--force", action="store_true", help="replace the results of an earlier run in --out"
    )


class Staged:
    """Files written under temporary names and renamed into place together.

    ``path(name)`` gives the temporary path to write ``name`` to; ``commit()``
    renames every staged file to its final name. Whatever was not committed
    is removed, so a failed or interrupted run leaves no partial files.
    """

    def __init__(self, folder: Path):
        self.folder = Path(folder)
        self._pending: list = []

    def path(self, name: str) -> Path:
        self.folder.mkdir(parents=True, exist_ok=True)
        suffix = Path(name).suffix
        handle, temp = tempfile.mkstemp(dir=self.folder, prefix=f".{name}.", suffix=suffix)
        os.close(handle)
        self._pending.append((Path(temp), self.folder / name))
        return Path(temp)

    def commit(self) -> list:
        mask = os.umask(0)
        os.umask(mask)
        done = []
        for temp, final in self._pending:
            os.chmod(temp, 0o666 & ~mask)
            os.replace(temp, final)
            done.append(final)
        self._pending = []
        return done

    def discard(self):
        for temp, _ in self._pending:
            with contextlib.suppress(OSError):
                temp.unlink()
        self._pending = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.discard()
        return False


@contextlib.contextmanager
def written(folder, keep: Optional[Keeping] = None):
    """A :class:`Staged` folder for a command's files. A failure to write (OSError)
    becomes a :class:`WriteError` naming the folder and the cause (and the checkpoint
    that still holds the run, when ``keep`` left one); the staged files and the
    folders made for them are removed again."""
    folder = Path(folder)
    made = [p for p in (folder, *folder.parents) if not p.exists()]

    def remove_made():
        for each in made:  # deepest first
            with contextlib.suppress(OSError):
                each.rmdir()

    try:
        with Staged(folder) as staged:
            yield staged
    except OSError as err:
        remove_made()
        reason = err.strerror or str(err)
        hint = " (free some space or give another --out)" if err.errno == errno.ENOSPC else ""
        kept = "" if keep is None else keep.still()
        raise WriteError(
            f"cannot write the results to {str(folder)!r}: {reason}{hint}; "
            + (f"no results were written{kept}" if kept else "nothing was written")
        ) from None
    except BaseException:
        remove_made()
        raise


def _several_workers(args) -> bool:
    return getattr(args, "workers", 1) > 1 or getattr(args, "scheduler", None) is not None


def import_plotting_early(args) -> None:
    """Import matplotlib's backend before the run (see ``tarvel._plotting.load_backend``):
    in this thread with one worker; with more than one (--workers above 1 or --scheduler)
    in a thread beside the run, where the import costs the command no time of its own.
    A Ctrl-C never interrupts that thread's import (signals go to this one), and a plot
    drawn before it is done waits for it."""
    from tarvel._plotting import load_backend

    if not _several_workers(args):
        load_backend()
        return
    import threading

    def load():
        try:
            load_backend()
        except Exception:  # the plot itself says what is wrong
            pass

    threading.Thread(target=load, name="tarvel-import-plotting", daemon=True).start()


@contextlib.contextmanager
def alongside(args):
    """``later(fn, *args)`` runs ``fn`` in a thread beside this one when the command
    was given more than one worker (--workers above 1 or --scheduler), else at once:
    a result's file is written while its plot is drawn. Every call has ended when
    the block closes, and the first error of one is raised there."""
    import threading

    if not _several_workers(args):
        yield lambda fn, *a: fn(*a)
        return
    threads, errors = [], []

    def guarded(fn, a):
        try:
            fn(*a)
        except BaseException as err:  # re-raised in the command's thread
            errors.append(err)

    def later(fn, *a):
        thread = threading.Thread(target=guarded, args=(fn, a), daemon=True)
        thread.start()
        threads.append(thread)

    try:
        yield later
    finally:
        for thread in threads:
            thread.join()
    if errors:
        raise errors[0]


def writable_file(path) -> Path:
    """Check that the file ``path`` can be written (its folder made if needed)."""
    target = Path(path)
    if target.is_dir():
        raise UsageError(f"{str(target)!r} is a folder, not a file name")
    writable_folder(target.parent if str(target.parent) else ".")
    return target


def start_study(args, plan, keep: Keeping, out) -> None:
    """A study's first lines (its header, and where it resumed from), then the
    plotting backend's import (see :func:`import_plotting_early`)."""
    print(run_header(plan.header(), plan.seed, plan.drawn), file=out, flush=True)
    if keep.header():
        print(keep.header(), file=out, flush=True)
    import_plotting_early(args)


def run_study(args, plan, label: str, keep: Keeping, out=None):
    """Run a study's plan with the command's progress bar, workers and executor, and
    its checkpoint; with ``out``, the plan's notes as it goes (which runs it places)
    are printed there. A checkpoint of another run (refused before any work) is a
    UsageError."""
    extra = {}
    if out is not None:
        extra["announce"] = lambda text: print(text, file=out, flush=True)
    try:
        with progress_bar(args, label, keep.initial) as bar:
            with executor_for(args) as executor:
                return plan.run(
                    workers=args.workers, executor=executor, progress=bar, **extra, **keep.kwargs
                )
    except ValueError as err:
        raise UsageError(str(err)) from None


def write_study(args, folder, keep: Keeping, result, stem: str, out) -> None:
    """A study's files, ``STEM.csv``, ``summary.json``, ``STEM.npz`` and ``STEM.png``,
    written together (the archive beside the plot with more than one worker), and the
    lines that name them and the checkpoint the run leaves."""
    with written(folder, keep) as staged:
        with alongside(args) as later:
            result.to_csv(staged.path(f"{stem}.csv"))
            write_json(staged.path("summary.json"), {**result.summary(), **keep.summary()})
            later(result.save, staged.path(f"{stem}.npz"))
            result.plot(staged.path(f"{stem}.png"))
        files = staged.commit()
    print(file=out)
    print("wrote " + ", ".join(str(p) for p in files[:3]), file=out)
    print(f"plot: {files[3]}", file=out)
    if keep.written():
        print(keep.written(), file=out)
