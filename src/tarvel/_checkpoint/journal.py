"""What a run keeps in its checkpoint while it runs: a journal of stages.

A run (one sampler call, or a study of several) keeps a :class:`Journal`; each
sampler call within it is a :class:`Stage` named by the run (``"run"`` for a
sampler called alone, ``"run 2"`` or ``"length 5"`` within a study). A stage
keeps the results of its finished blocks and the state of its running ones
(what a block handed back when its time slice ran out), with the settings and
counts the stage was made with. The block runner tells the stage as blocks
finish; the journal writes the whole run to its file when the interval has
passed (a wall-clock period or a number of finished blocks), when the run is
stopped, and when it ends.

Resuming, the journal reads the file and every stage is checked against the
settings of the call that asks for it: the same settings and counts, or with
``extend`` counts that only grow. The restored blocks are handed to the
runner, which does not run them again.
"""

from __future__ import annotations

import json
import math
import threading
import time
import warnings
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Callable, Optional

from tarvel._checkpoint import files
from tarvel._checkpoint.files import CheckpointError

#: The most differences a refusal lists.
_SHOWN = 4


def plain(value: Any) -> Any:
    """``value`` as JSON gives it back (tuples become lists, NumPy numbers plain ones),
    so that settings compare alike before and after a checkpoint."""
    return json.loads(json.dumps(value, default=_default))


def _default(value: Any) -> Any:
    if hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"a setting cannot be a {type(value).__name__}")


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."


def differences(before: Mapping[str, Any], now: Mapping[str, Any], within: str = "") -> list[str]:
    """``name before (now ...)`` for every setting that differs (``model.contact`` for one
    of a group of settings)."""
    out = []
    for key in list(before) + [k for k in now if k not in before]:
        a, b = before.get(key), now.get(key)
        if a == b:
            continue
        name = f"{within}{key}"
        if isinstance(a, Mapping) and isinstance(b, Mapping):
            out.extend(differences(a, b, f"{name}."))
        else:
            out.append(f"{name} {_shown(a)} (now {_shown(b)})")
    return out


def check_counts(
    where: str, before: Mapping[str, Any], now: Mapping[str, Any], extend: bool
) -> None:
    """CheckpointError unless the counts are the same, or with ``extend`` none smaller."""
    if set(before) != set(now):
        raise CheckpointError(f"{where} counts {sorted(before)}, this run {sorted(now)}")
    if extend:
        smaller = [k for k in now if now[k] < before[k]]
        if smaller:
            k = smaller[0]
            raise CheckpointError(
                f"{where} holds {before[k]} {k}; extending it to {now[k]} would take work away "
                "from it (extend only adds)"
            )
        return
    differ = [k for k in now if now[k] != before[k]]
    if differ:
        shown = ", ".join(f"{k} {before[k]} (now {now[k]})" for k in differ)
        raise CheckpointError(
            f"{where} was made with {shown}: resume it with the counts it began with, or "
            "extend it (extend=True, --extend) to add to it"
        )


class Stage:
    """One sampler call's part of a checkpoint: its finished blocks and running ones.

    The sampler sets ``attach`` (``attach(task, state) -> task``: a block's task
    made again, given the state it had handed back) and may set ``shrink``
    (``shrink(blocks) -> blocks``: the finished blocks as written, smaller where
    part of them can never reach the result). ``extra`` holds what the sampler
    keeps of its own (the sizes of its blocks, the state of a sequential
    search); ``value`` what a study keeps of a finished stage.
    """

    def __init__(
        self,
        journal: Journal,
        key: str,
        settings: dict[str, Any],
        counts: dict[str, Any],
        saved: Optional[dict[str, Any]] = None,
    ) -> None:
        self.journal = journal
        self.key = key
        self.settings = settings
        self.counts = counts
        saved = saved or {}
        self.saved_counts: dict[str, Any] = dict(saved.get("counts", counts))
        self.blocks: dict[int, Any] = {int(i): v for i, v in saved.get("blocks", {}).items()}
        self.partial: dict[int, Any] = {int(i): v for i, v in saved.get("partial", {}).items()}
        self.extra: dict[str, Any] = dict(saved.get("extra", {}))
        self.done: bool = bool(saved.get("done", False))
        self.value: Any = saved.get("value")
        self.restored = bool(saved)
        self.attach: Callable[[Any, Any], Any] = lambda task, state: task
        self.shrink: Optional[Callable[[dict[int, Any]], dict[int, Any]]] = None
        self._to_saved: Callable[[Any], Any] = lambda value: value
        # Called before the stage is written: brings ``extra`` up to date.
        self.on_write: Optional[Callable[[], None]] = None
        # Whether the stage's progress is the run's (a sampler called alone).
        self.reports = False

    def convert(self, to_saved: Callable[[Any], Any], from_saved: Callable[[Any], Any]) -> None:
        """Blocks whose results a checkpoint cannot hold as they are: written as
        ``to_saved(result)``, read back as ``from_saved(saved)``."""
        self._to_saved = to_saved
        self.blocks = {i: from_saved(v) for i, v in self.blocks.items()}

    # -- what the block runner asks and tells -----------------------------------------

    @property
    def slice_seconds(self) -> float:
        """How long a block runs before it hands back its state (0: to its end)."""
        return self.journal.slice_seconds

    def restored_block(self, index: int) -> Any:
        """The restored result of block ``index``, or None when it has to run."""
        return self.blocks.get(index)

    def resume_task(self, index: int, task: Any) -> Any:
        """Block ``index``'s task, going on from its saved state when it has one."""
        state = self.partial.get(index)
        return task if state is None else self.attach(task, state)

    def block_done(self, index: int, value: Any) -> None:
        self.blocks[index] = value
        self.partial.pop(index, None)
        self.journal.blocks_done += 1
        self.journal.dirty = True

    def block_partial(self, index: int, state: Any, fraction: float) -> None:
        del fraction  # the runner's progress keeps it
        self.partial[index] = state
        self.journal.dirty = True

    def advanced(self) -> None:
        """A sequential run (a search) took one more block into its ``extra``."""
        self.journal.blocks_done += 1
        self.journal.dirty = True

    def report(self, fraction: float) -> None:
        """The completed fraction of the stage's call (the run's, when it is alone)."""
        if self.reports:
            self.journal.progress = fraction

    def tick(self) -> None:
        """Write the checkpoint when its interval has passed."""
        self.journal.tick()

    def flush(self) -> None:
        """Write the checkpoint now (the run stops)."""
        self.journal.write()

    def finish(self, value: Any = None, *, keep_blocks: bool = True) -> None:
        """The stage is done; a study may keep ``value`` of it and drop its blocks."""
        self.done = True
        self.value = value
        self.partial = {}
        if not keep_blocks:
            self.blocks = {}
        self.journal.dirty = True

    # -- as written ------------------------------------------------------------------------

    def state(self) -> dict[str, Any]:
        if self.on_write is not None:
            self.on_write()
        blocks = self.blocks if self.shrink is None else self.shrink(dict(self.blocks))
        return {
            "settings": self.settings,
            "counts": self.counts,
            "done": self.done,
            "value": self.value,
            "blocks": {str(i): self._to_saved(v) for i, v in sorted(blocks.items())},
            "partial": {str(i): v for i, v in sorted(self.partial.items())},
            "extra": self.extra,
        }


class Shifted:
    """A stage as a run of the block runner sees it when the run's block i is the
    stage's block ``first + i`` (a run resumed after the blocks it took in)."""

    def __init__(self, stage: Stage, first: int) -> None:
        self.stage, self.first = stage, first

    @property
    def slice_seconds(self) -> float:
        return self.stage.slice_seconds

    def restored_block(self, index: int) -> Any:
        return self.stage.restored_block(self.first + index)

    def resume_task(self, index: int, task: Any) -> Any:
        return self.stage.resume_task(self.first + index, task)

    def block_done(self, index: int, value: Any) -> None:
        self.stage.block_done(self.first + index, value)

    def block_partial(self, index: int, state: Any, fraction: float) -> None:
        self.stage.block_partial(self.first + index, state, fraction)

    def report(self, fraction: float) -> None:
        self.stage.report(fraction)

    def tick(self) -> None:
        self.stage.tick()

    def flush(self) -> None:
        self.stage.flush()


@dataclass(frozen=True)
class Interval:
    """When a run writes its checkpoint: every ``seconds`` of wall-clock time, or after
    every ``blocks`` finished blocks (whichever comes first when both are set)."""

    seconds: Optional[float] = None
    blocks: Optional[int] = None

    def slice_seconds(self) -> float:
        """How long a block runs between handing back its state: a quarter of the
        interval, so that a kill loses at most the interval and a quarter of it; at
        most a minute, so that a time given in blocks still saves long blocks."""
        if self.seconds is None:
            return 60.0
        return min(60.0, max(0.05, self.seconds / 4.0))


class Journal:
    """The checkpoint of one run: its file, its interval, its stages.

    Parameters
    ----------
    file : str
        The checkpoint file.
    interval : Interval
    what : str
        What runs (``"perm"``, ``"scaling"``...): a checkpoint of something else is refused.
    settings, counts : dict
        The run's own settings (equal on resume) and counts (equal, or with
        ``extend`` growing).
    restored : (meta, state), optional
        The checkpoint read back to resume from.
    extend : bool
        Whether counts may grow on resume.
    source : str, optional
        The file ``restored`` was read from, named by the refusals (default
        ``file``: a run resumed into another file is refused by the one it read).
    """

    def __init__(
        self,
        file: str,
        interval: Interval,
        *,
        what: str,
        settings: dict[str, Any],
        counts: dict[str, Any],
        restored: Optional[tuple[dict[str, Any], Any]] = None,
        extend: bool = False,
        source: Optional[str] = None,
    ):
        self.file = file
        self.source = file if source is None else source
        self.interval = interval
        self.what = what
        self.settings = plain(settings)
        self.counts = plain(counts)
        self.extend = extend
        self.stages: dict[str, Stage] = {}
        self._saved_stages: dict[str, Any] = {}
        self.progress = 0.0
        self.elapsed_before = 0.0
        self.sessions = 1
        self.blocks_done = 0
        self._blocks_at_write = 0
        self._started = time.monotonic()
        self._written_at = self._started
        self.writes = 0
        self.write_seconds = 0.0
        self.bytes = 0
        self.resumed_from: Optional[dict[str, Any]] = None
        self.closed = False
        self._last_write: Optional[threading.Thread] = None
        self._last_error: Optional[OSError] = None
        self.dirty = True  # something changed since the last write
        # An extended study whose runs are placed by the runs before them: a saved
        # run of other settings starts anew instead of refusing the checkpoint.
        self.redo_other = False
        if restored is not None:
            self._restore(*restored)
        files.remove_leftovers(file)

    def _restore(self, meta: dict[str, Any], state: Any) -> None:
        where = f"the checkpoint {self.source!r}"
        if meta.get("what") != self.what:
            raise CheckpointError(
                f"{where} is of a {meta.get('what')} run, not of {self.what}: resume it with "
                "the command or function that began it"
            )
        differ = differences(meta.get("settings", {}), self.settings)
        if differ:
            more = "" if len(differ) <= _SHOWN else f" and {len(differ) - _SHOWN} more"
            raise CheckpointError(
                f"{where} is of a run with other settings: {', '.join(differ[:_SHOWN])}{more}; "
                "resume it with the settings it began with"
            )
        check_counts(where, meta.get("counts", {}), self.counts, self.extend)
        if not isinstance(state, dict) or not isinstance(state.get("stages"), dict):
            raise CheckpointError(f"{where} is damaged: it holds no stages")
        self._saved_stages = state["stages"]
        self.progress = float(meta.get("progress", 0.0))
        self.elapsed_before = float(meta.get("elapsed", 0.0))
        self.sessions = int(meta.get("sessions", 1)) + 1
        self.resumed_from = {
            "file": self.file,
            "written": meta.get("written"),
            "progress": self.progress,
            "finished": bool(meta.get("finished", False)),
        }

    @property
    def slice_seconds(self) -> float:
        return self.interval.slice_seconds()

    @property
    def elapsed(self) -> float:
        """Seconds the run has taken in all its sessions so far."""
        return self.elapsed_before + (time.monotonic() - self._started)

    def stage(self, key: str, what: str, settings: dict[str, Any], counts: dict[str, Any]) -> Stage:
        """The stage ``key`` of the run, checked against the saved one when resuming."""
        settings = plain({"what": what, **settings})
        counts = plain(counts)
        saved = self._saved_stages.get(key)
        if saved is not None and self.redo_other:
            if differences(saved.get("settings", {}), settings):
                self.forget(key)  # an extended study moved this run: it starts anew
                saved = None
        if saved is not None:
            where = f"the checkpoint {self.source!r} ({key})"
            differ = differences(saved.get("settings", {}), settings)
            if differ:
                raise CheckpointError(
                    f"{where} was made with other settings: {', '.join(differ[:_SHOWN])}; "
                    "resume a run with the settings it began with"
                )
            check_counts(where, saved.get("counts", {}), counts, self.extend)
        stage = Stage(self, key, settings, counts, saved)
        self.stages[key] = stage
        return stage

    def saved(self, key: str) -> Optional[dict[str, Any]]:
        """The saved state of stage ``key`` (None when the checkpoint has none)."""
        return self._saved_stages.get(key)

    def forget(self, key: str) -> None:
        """Drop stage ``key`` (its work is not part of the run any more)."""
        self._saved_stages.pop(key, None)
        self.stages.pop(key, None)

    # -- writing -------------------------------------------------------------------------

    def due(self) -> bool:
        if self.interval.blocks is not None:
            if self.blocks_done - self._blocks_at_write >= self.interval.blocks:
                return True
        if self.interval.seconds is not None:
            return time.monotonic() - self._written_at >= self.interval.seconds
        return False

    def tick(self) -> None:
        if self.due():
            self.write()

    def write(self, finished: bool = False, *, background: bool = False) -> None:
        """Write every stage, saved ones not yet asked for included, to the file
        (``background``: the file is written in a thread; :meth:`wait` waits for it)."""
        began = time.monotonic()
        stages = dict(self._saved_stages)
        stages.update({key: stage.state() for key, stage in self.stages.items()})
        meta = {
            "what": self.what,
            "settings": self.settings,
            "counts": self.counts,
            "written": time.strftime("%Y-%m-%d %H:%M:%S %Z", time.localtime()),
            "progress": self.progress if not finished else 1.0,
            "elapsed": self.elapsed,
            "sessions": self.sessions,
            "finished": finished,
        }
        if not math.isfinite(meta["progress"]):
            meta["progress"] = 0.0
        if background:
            # The state is taken here; the file (compressed, hashed, synced: seconds
            # for hundreds of MB, mostly outside the interpreter lock) is written
            # while the study analyses what it sampled.
            def write_file() -> None:
                try:
                    self.bytes = files.write(self.file, meta, {"stages": stages})
                except OSError as err:
                    self._last_error = err

            self._last_write = threading.Thread(
                target=write_file, name="tarvel-checkpoint", daemon=False
            )
            self._last_write.start()
            self._wrote(finished, began)
            return
        try:
            self.bytes = files.write(self.file, meta, {"stages": stages})
        except OSError as err:
            self._failed(err)
            return
        self._wrote(finished, began)

    def _failed(self, err: OSError) -> None:
        # The run goes on: its work is in memory, and the checkpoint on disk
        # is the previous one, whole.
        warnings.warn(
            f"could not write the checkpoint {self.file!r} ({err.strerror or err}); the run "
            "goes on, and the previous checkpoint stays as it was",
            RuntimeWarning,
            stacklevel=3,
        )
        self._written_at = time.monotonic()

    def _wrote(self, finished: bool, began: float) -> None:
        done = time.monotonic()
        self.dirty = False
        self._finished_written = finished
        self.writes += 1
        self.write_seconds += done - began
        self._written_at = done
        self._blocks_at_write = self.blocks_done

    def close(self, finished: bool, *, wait: bool = True) -> None:
        """The last write of a run that ends (``finished``: it did all its work), unless
        the checkpoint on disk says the same already. With ``wait=False`` a finished
        run's file is written in a thread: call :meth:`wait` before the run returns."""
        if self.closed:
            return
        self.closed = True
        if self.dirty or finished != getattr(self, "_finished_written", None):
            self.write(finished=finished, background=finished and not wait)

    def wait(self) -> None:
        """Wait for the file that ``close(wait=False)`` began to write; a write that
        failed warns here, as it does when the run writes in its own thread."""
        writing, self._last_write = self._last_write, None
        if writing is None:
            return
        writing.join()
        if self._last_error is not None:
            err, self._last_error = self._last_error, None
            self._failed(err)

    def watch(
        self, report: Optional[Callable[[float], Any]], start: float = 0.0, share: float = 1.0
    ) -> Callable[[float], Any]:
        """``report`` wrapped so that the journal knows the run's completed fraction."""

        def seen(fraction: float) -> Any:
            self.progress = start + share * min(max(float(fraction), 0.0), 1.0)
            return None if report is None else report(fraction)

        return seen
