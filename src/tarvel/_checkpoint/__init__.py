"""Checkpoints: long runs that survive a kill, resume where they stopped, and grow.

- :mod:`.files`: the checkpoint file (values as arrays, the content hash, the
  atomic write, the checks of a read);
- :mod:`.journal`: what a run keeps while it runs (its stages, the blocks
  finished and running) and when it writes;
- this module: :class:`Checkpoint`, what a caller gives as ``checkpoint=`` or
  ``resume=``, and how the samplers and studies open their journal.

A sampler called with ``checkpoint=`` writes its run to the checkpoint file at
the interval; with ``resume=`` it reads one, checks that it is of the same
run, runs only what the checkpoint does not hold, and gives the result the
uninterrupted run gives, bit for bit. A study passes each of its sampler calls
a :class:`Slot` of its own journal instead, so that one file holds the study.
"""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Optional, Union

from tarvel._checkpoint.files import NAME, CheckpointError, read, what_is
from tarvel._checkpoint.journal import Interval, Journal, Shifted, Stage

__all__ = [
    "Checkpoint",
    "CheckpointError",
    "CheckpointInfo",
    "Journal",
    "Shifted",
    "Slot",
    "Stage",
]

#: Seconds between two checkpoints by default (the command line's ``--checkpoint-every 5m``).
EVERY = 300.0


@dataclass(frozen=True)
class CheckpointInfo:
    """What a checkpoint file holds, as its header tells.

    Attributes
    ----------
    file : str
        The checkpoint file.
    what : str
        What wrote it: a sampler (``"perm"``, ``"pivot"``...) or a study (``"scaling"``...).
    written : str
        When it was written (local time).
    progress : float
        The fraction of the run done when it was written.
    finished : bool
        Whether the run had ended (a finished run can be extended).
    elapsed : float
        Seconds the run had taken, over all its sessions.
    sessions : int
        How many times the run was started (1 for a run never resumed).
    settings, counts : dict
        The run's settings and counts.
    seed : int or None
        The run's root seed, when it is a whole number.
    """

    file: str
    what: str
    written: str
    progress: float
    finished: bool
    elapsed: float
    sessions: int
    settings: dict[str, Any]
    counts: dict[str, Any]
    seed: Optional[int] = None

    def __str__(self) -> str:
        state = "finished" if self.finished else f"{100 * self.progress:.0f}% done"
        return f"checkpoint {self.file} of {self.written} ({state})"


class Checkpoint:
    """Where a long run keeps its checkpoint, and how often it writes it.

    Give it to a sampler or a study as ``checkpoint=`` (write checkpoints of a
    new run) or ``resume=`` (continue the run of an existing checkpoint, and
    keep writing there); a path given instead means the same with the default
    interval. The checkpoint is one file, ``checkpoint.npz`` in the folder
    ``path`` (or ``path`` itself when it ends in ``.npz``), replaced whole at
    every write (a temporary file, synced, renamed), so that a kill at any
    moment leaves the previous checkpoint or the new one, never half of one.

    Parameters
    ----------
    path : str or os.PathLike
        The checkpoint's folder, or its file when the name ends in ``.npz``.
    every : float or None
        Seconds of wall-clock time between two checkpoints (default 300). A
        block that runs longer hands back its state a few times per interval
        (the PERM and flatPERM blocks between tours, the pivot chains at a
        record, their warm-up between its steps), so that a kill loses at most
        about an interval and a quarter of the work.
    blocks : int, optional
        Write after every ``blocks`` finished blocks instead (or as well).
    extend : bool
        On resuming, let the run's counts grow (more tours, chains, attempts
        or blocks): the run then goes on to the larger counts with new blocks
        of the same root seed.

    Raises
    ------
    TypeError, ValueError
        For a path that is not one, or an interval that is not positive.
    """

    def __init__(
        self,
        path: Union[str, os.PathLike[str]],
        *,
        every: Optional[float] = EVERY,
        blocks: Optional[int] = None,
        extend: bool = False,
    ):
        from tarvel import _validate

        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a folder or file name, not {type(path).__name__}")
        text = os.fspath(path)
        if not text:
            raise ValueError("path must not be empty")
        self.path = text
        if every is not None:
            every = _validate.real(every, "every")
            if not every > 0:
                raise ValueError(f"every must be a positive number of seconds, not {every}")
        if blocks is not None:
            blocks = _validate.count(blocks, "blocks", 1)
        if every is None and blocks is None:
            raise ValueError("give every (seconds) or blocks (finished blocks), or both")
        self.every = every
        self.blocks = blocks
        self.extend = _validate.flag(extend, "extend")
        self._read: Optional[tuple[dict[str, Any], Any]] = None
        self._stamp: Optional[tuple[int, int]] = None

    @property
    def file(self) -> str:
        """The checkpoint file."""
        if self.path.endswith(".npz"):
            return self.path
        return os.path.join(self.path, NAME)

    @property
    def interval(self) -> Interval:
        return Interval(self.every, self.blocks)

    def exists(self) -> bool:
        """Whether the checkpoint file is there."""
        return os.path.isfile(self.file)

    def load(self) -> tuple[dict[str, Any], Any]:
        """(meta, state) of the file, read once and checked (see :func:`files.read`)."""
        try:
            st = os.stat(self.file)
            stamp = (st.st_mtime_ns, st.st_size)
        except OSError:
            stamp = None
        if self._read is None or stamp != self._stamp:
            self._read = read(self.file)
            self._stamp = stamp
        return self._read

    def info(self) -> CheckpointInfo:
        """What the checkpoint holds (the file is read and checked whole).

        Raises
        ------
        CheckpointError
            For a file that is missing, damaged, cut short, foreign, or of
            another tarvel version.
        """
        meta, state = self.load()
        given, held = meta.get("settings"), meta.get("counts")
        settings: dict[str, Any] = dict(given) if isinstance(given, dict) else {}
        counts: dict[str, Any] = dict(held) if isinstance(held, dict) else {}
        if not settings and not counts:
            # A sampler alone keeps its settings, counts and seed with its one stage.
            try:
                stage = state["stages"]["run"]
                settings = {k: v for k, v in stage["settings"].items() if k != "what"}
                counts = dict(stage["counts"])
            except (KeyError, TypeError, AttributeError):
                pass
        seed = settings.get("seed")
        if isinstance(seed, dict):
            seed = seed.get("entropy")
        return CheckpointInfo(
            file=self.file,
            what=str(meta.get("what")),
            written=str(meta.get("written")),
            progress=float(meta.get("progress", 0.0)),
            finished=bool(meta.get("finished", False)),
            elapsed=float(meta.get("elapsed", 0.0)),
            sessions=int(meta.get("sessions", 1)),
            settings=dict(settings),
            counts=dict(counts),
            seed=seed if isinstance(seed, int) else None,
        )

    def __repr__(self) -> str:
        shown = [repr(self.path)]
        if self.every is not None:
            shown.append(f"every={self.every:g}")
        if self.blocks is not None:
            shown.append(f"blocks={self.blocks}")
        if self.extend:
            shown.append("extend=True")
        return f"Checkpoint({', '.join(shown)})"


@dataclass(frozen=True)
class Slot:
    """A stage of a study's journal, handed to one of its sampler calls as ``checkpoint=``."""

    journal: Journal
    key: str


def as_checkpoint(value: Any, name: str) -> Optional[Checkpoint]:
    """``value`` (None, a path or a Checkpoint) as a Checkpoint; TypeError naming ``name``."""
    if value is None or isinstance(value, Checkpoint):
        return value
    if isinstance(value, (str, os.PathLike)):
        return Checkpoint(value)
    raise TypeError(
        f"{name} must be a folder, a file name or a tarvel.Checkpoint, not {type(value).__name__}"
    )


def _writable(checkpoint: Checkpoint) -> list[str]:
    """Make the checkpoint's folder and check that a file can be written there, before
    any work: a run must not find out at its first checkpoint that it has none. The
    folders it made, deepest first."""
    import tempfile

    folder = os.path.dirname(os.path.abspath(checkpoint.file))
    made = [str(p) for p in (Path(folder), *Path(folder).parents) if not p.exists()]
    try:
        os.makedirs(folder, exist_ok=True)
        handle, probe = tempfile.mkstemp(dir=folder, prefix=".tarvel-probe-")
        os.close(handle)
        os.unlink(probe)
    except OSError as err:
        raise CheckpointError(
            f"cannot write the checkpoint to folder {folder!r}: {err.strerror or err}"
        ) from None
    return made


def _refuse_other(path: str) -> None:
    """Refuse a file in a checkpoint's place that is not a checkpoint, by what it is."""
    what = what_is(path)
    if what != "a checkpoint":
        raise CheckpointError(
            f"{path!r} is {what}, not a checkpoint: a run does not write over it "
            "(give checkpoint= another place)"
        )


def open_run(
    checkpoint: Any,
    resume: Any,
    *,
    what: str,
    settings: dict[str, Any],
    counts: dict[str, Any],
) -> Optional[Journal]:
    """The journal of a run given ``checkpoint=`` and ``resume=`` (None without either).

    With ``resume`` the checkpoint is read and checked, and the run writes on
    to ``checkpoint`` when given, else to the same file; with ``checkpoint``
    alone a new run begins, and a checkpoint already in its place is refused
    (it may be the only copy of a long run).
    """
    if isinstance(checkpoint, Slot) or isinstance(resume, Slot):
        raise TypeError("checkpoint= of a study's stage takes no resume=")
    target = as_checkpoint(checkpoint, "checkpoint")
    source = as_checkpoint(resume, "resume")
    if target is None and source is None:
        return None
    if source is None:
        assert target is not None
        if target.exists():
            _refuse_other(target.file)
            raise CheckpointError(
                f"{target.file!r} holds the checkpoint of a run already: give it as resume= "
                "to continue that run, or remove it to begin another"
            )
        _writable(target)
        return Journal(target.file, target.interval, what=what, settings=settings, counts=counts)
    writes = target if target is not None else source
    restored = source.load()
    made: list[str] = []
    if os.path.abspath(writes.file) != os.path.abspath(source.file):
        if writes.exists():
            _refuse_other(writes.file)
            raise CheckpointError(
                f"{writes.file!r} holds the checkpoint of a run already: a run resumed from "
                f"{source.file!r} does not write over it (remove it, or give another place)"
            )
        made = _writable(writes)
    try:
        return Journal(
            writes.file,
            writes.interval,
            what=what,
            settings=settings,
            counts=counts,
            restored=restored,
            extend=source.extend,
            source=source.file,
        )
    except CheckpointError:
        for folder in made:  # a refused resume leaves no empty folder behind
            with contextlib.suppress(OSError):
                os.rmdir(folder)
        raise


def seed_entry(root: Any) -> dict[str, Any]:
    """The settings entry of a root SeedSequence."""
    from tarvel._seeds import SeedBlocks

    s = SeedBlocks.of(root, 0)
    entropy = s.entropy if isinstance(s.entropy, int) else list(s.entropy)
    return {"entropy": entropy, "spawn_key": list(s.spawn_key), "pool_size": s.pool_size}


def saved_settings(checkpoint: Any, resume: Any) -> Optional[dict[str, Any]]:
    """The settings a sampler resumed alone began with (None when it does not resume)."""
    if resume is None or isinstance(checkpoint, Slot) or isinstance(resume, Slot):
        return None
    source = as_checkpoint(resume, "resume")
    assert source is not None
    _, state = source.load()
    try:
        settings = state["stages"]["run"]["settings"]
    except (KeyError, TypeError):
        return None  # not a sampler's checkpoint: the check of the stage says what it is
    return settings if isinstance(settings, dict) else None


def resumed_seed(seed: Any, checkpoint: Any, resume: Any) -> Any:
    """``seed``, or, when it is None and a run resumes alone, the seed it began with."""
    if seed is not None:
        return seed
    saved = saved_settings(checkpoint, resume)
    if saved is None:
        return seed
    try:
        entry = saved["seed"]
        import numpy as np

        entropy = entry["entropy"]
        return np.random.SeedSequence(
            entropy if isinstance(entropy, int) else tuple(entropy),
            spawn_key=tuple(entry["spawn_key"]),
            pool_size=int(entry["pool_size"]),
        )
    except (KeyError, TypeError, ValueError):
        return seed  # not a sampler's checkpoint: the check of the stage says what it is


def slot(journal: Optional[Journal], key: str) -> Optional[Slot]:
    """The :class:`Slot` ``key`` of a study's journal (None when it keeps none)."""
    return None if journal is None else Slot(journal, key)


def remembered(journal: Optional[Journal], key: str, compute: Any) -> Any:
    """``compute()``, kept in the study's journal under ``key``: a resumed study
    takes the value it had (a number, an array) instead of computing it again."""
    if journal is None:
        return compute()
    stage = journal.stage("study", journal.what, {}, {})
    if key not in stage.extra:
        stage.extra[key] = compute()
        journal.dirty = True
    return stage.extra[key]


class _WatchedBar:
    """The command line's bar, whose reports a journal sees (see :meth:`Journal.watch`)."""

    def __init__(self, journal: Journal, bar: Any):
        self._journal = journal
        self._bar = bar

    def part(self, start: float = 0.0, share: float = 1.0) -> Callable[[float], Any]:
        return self._journal.watch(self._bar.part(start, share), start, share)


def watched(journal: Optional[Journal], progress: Any) -> Any:
    """``progress`` (a bar with ``part``, or a callable) reporting to ``journal`` too."""
    if journal is None or progress is None or progress is False or progress is True:
        return progress
    if hasattr(progress, "part"):
        return _WatchedBar(journal, progress)
    if callable(progress):
        return journal.watch(progress)
    return progress


def study_runs(
    run: Any,
    what: str,
    plan: Any,
    checkpoint: Any,
    resume: Any,
    counts: tuple[str, ...] = ("tours",),
    **kwargs: Any,
) -> Any:
    """``run(journal=..., **kwargs)`` of a study's ``plan`` (a dataclass of its
    settings) with the journal of its checkpoint, closed when it ends.

    The plan's fields are the study's settings (its ``counts`` apart); a run of
    the study whose settings change when the study is extended (a run placed
    by the runs before it) starts anew instead of refusing the checkpoint.
    """
    import dataclasses

    from tarvel._lattices import Lattice

    fields = {f.name: getattr(plan, f.name) for f in dataclasses.fields(plan)}
    settings = {
        k: (v.name if isinstance(v, Lattice) else v)
        for k, v in fields.items()
        if k not in counts and k != "drawn"
    }
    journal = open_run(
        checkpoint, resume, what=what, settings=settings, counts={k: fields[k] for k in counts}
    )
    if journal is None:
        return run(journal=None, **kwargs)
    journal.redo_other = journal.extend
    if "progress" in kwargs:
        kwargs["progress"] = watched(journal, kwargs["progress"])
    finished = False
    try:
        result = run(journal=journal, **kwargs)
        finished = bool(getattr(result, "complete", True))
        return result
    finally:
        journal.close(finished=finished)


def study_seed(seed: Any, checkpoint: Any, resume: Any) -> Any:
    """``seed``, or, when it is None and a study resumes, the seed it began with."""
    if seed is not None or resume is None:
        return seed
    source = as_checkpoint(resume, "resume")
    assert source is not None
    meta, _ = source.load()
    saved = meta.get("settings", {}).get("seed") if isinstance(meta.get("settings"), dict) else None
    return saved if isinstance(saved, int) else seed


def open_stage(
    checkpoint: Any,
    resume: Any,
    *,
    what: str,
    settings: dict[str, Any],
    counts: dict[str, Any],
) -> tuple[Optional[Stage], Optional[Journal]]:
    """The stage of one sampler call, and the journal it opened of its own (None when a
    study gave it a :class:`Slot` of the study's journal, or neither was given)."""
    if isinstance(checkpoint, Slot):
        if resume is not None:
            raise TypeError("checkpoint= of a study's stage takes no resume=")
        return checkpoint.journal.stage(checkpoint.key, what, settings, counts), None
    journal = open_run(checkpoint, resume, what=what, settings={}, counts={})
    if journal is None:
        return None, None
    stage = journal.stage("run", what, settings, counts)
    stage.reports = True
    return stage, journal
