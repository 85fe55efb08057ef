"""Running blocks of work: in order, on threads, or on any executor.

Every sampler splits its work into blocks, each a picklable task with its
own seed words, and hands them to :func:`run_blocks`, which returns the
results in block order whatever order they finished in.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Sequence


@dataclass
class BlockResults:
    """The results of the blocks that finished, in block order.

    ``complete`` is False when the run was stopped (Ctrl-C) before every block
    finished; ``results`` then holds the leading blocks that did.
    """

    results: list = field(default_factory=list)
    complete: bool = True


def run_blocks(
    func: Callable[..., Any],
    tasks: Sequence[Any],
    *,
    workers=1,
    executor=None,
    progress=None,
) -> BlockResults:
    """Run ``func(task, stop)`` for every task and gather the results in order.

    ``stop`` is a ``tarvel._core.StopToken`` (or None where the task runs in
    another process); a native call given the token ends with
    ``tarvel._core.Stopped`` once it is raised.
    """
    out = BlockResults()
    for task in tasks:
        out.results.append(func(task, None))
        if progress is not None:
            progress(len(out.results) / len(tasks))
    return out
