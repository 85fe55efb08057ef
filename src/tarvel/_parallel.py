"""Running blocks of work: on threads, or on any executor, results in block order.

Every sampler splits its work into blocks, each a picklable task with its
own seed words, and hands them to :func:`run_blocks` (or, when the work comes
in rounds, to one :class:`BlockRunner` round after round). The results come
back in block order whatever order the blocks finished in, so a seeded run
gives the same sample bit for bit on any number of workers.

Stopping. Ctrl-C (``KeyboardInterrupt`` in the thread waiting on the blocks)
stops a run: blocks not yet started are cancelled, running blocks are asked
to stop, and the leading blocks that finished are returned with
``complete=False``. A block in this process gets a ``tarvel._core.StopToken``
that the runner raises. A block in another process gets a token of its own,
made there, and a watcher thread beside it raises that token when the
runner's stop flag is set: a flag file for process pools on this machine, a
Dask ``Event`` for a Dask cluster. Tokens never cross a process boundary.

A raised flag file stays in place until every block sent to the pool has
come back, so that a block the pool had already queued sees it on entry and
returns at once instead of running in full after the stop. Blocks sent
under a flag file are never cancelled, only flagged: a pool that loses a worker
marks every block it still holds as failed, and on some Python versions it
fails itself on blocks its caller cancelled and leaves its other workers
running for good.
"""
from __future__ import annotations

import concurrent.futures as cf
import contextlib
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Sequence

from tarvel import _core

#: How often the waiting thread wakes up while blocks run (seconds).
_WAIT_STEP = 0.2
#: How long a stopped run waits for its running blocks to wind down before it
#: returns without them (native blocks stop within milliseconds; Python code
#: that ignores its token is not waited for beyond this).
_STOP_GRACE = 1.0


@dataclass
class BlockResults:
    """The results of the blocks that finished, in block order.

    ``complete`` is False when the run was stopped (Ctrl-C) before every block
    finished; ``results`` then holds the leading blocks that did.
    """

    results: list = field(default_factory=list)
    complete: bool = True


def available_cores() -> int:
    """The number of cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # no affinity masks on this platform
        return max(1, os.cpu_count() or 1)


def resolve_workers(workers) -> int:
    """The number of threads for ``workers``: an int >= 1, or -1 / "auto" for every core.

    Raises
    ------
    TypeError
        For anything that is neither an int nor the string "auto".
    ValueError
        For 0, negative counts other than -1, and other strings.
    """
    if isinstance(workers, str):
        if workers == "auto":
            return available_cores()
        raise ValueError(f'workers must be an int >= 1, -1 or "auto", not {workers!r}')
    if isinstance(workers, bool) or not isinstance(workers, int):
        try:
            import numpy as np

            if isinstance(workers, np.integer):
                return resolve_workers(int(workers))
        except ImportError:  # pragma: no cover - numpy is a dependency
            pass
        raise TypeError(
            f'workers must be an int >= 1, -1 or "auto", not {type(workers).__name__}'
        )
    if workers == -1:
        return available_cores()
    if workers < 1:
        raise ValueError(f'workers must be an int >= 1, -1 or "auto", not {workers}')
    return workers


# ---------------------------------------------------------------------------
# Stop flags for blocks in other processes


class _FileFlag:
    """A stop flag other processes on this machine can see: a file that appears."""

    #: Seconds between looks at the flag while a block runs.
    poll = 0.1
    #: Looking is cheap: blocks that start after a stop see it at once.
    check_on_entry = True

    def __init__(self, path: str):
        self.path = path

    def attach(self):
        return self

    def is_set(self) -> bool:
        return os.path.exists(self.path)


class _DaskFlag:
    """A stop flag a Dask cluster can see: a named ``distributed.Event``."""

    #: Each look is a round trip to the scheduler: a few per second at most.
    poll = 0.25
    #: Blocks not yet started are cancelled through Dask itself; a look per
    #: block would cost a round trip on every block.
    check_on_entry = False

    def __init__(self, name: str):
        self.name = name

    def attach(self):
        # The worker is found only from the task's own thread; its client
        # (and the event) are fetched by the watcher, and only once a block
        # outlasts a poll.
        from distributed import get_worker

        return _DaskHandle(self.name, get_worker())


class _DaskHandle:
    """The stop event of a Dask run, as seen from one worker."""

    def __init__(self, name: str, worker):
        self._name = name
        self._worker = worker
        self._event = None

    def is_set(self) -> bool:
        if self._event is None:
            from distributed import Event

            self._event = Event(self._name, client=self._worker.client)
        return bool(self._event.is_set())


class _Unfinished:
    """What a block in another process returns when it was stopped or skipped."""

    def __repr__(self) -> str:
        return "<unfinished block>"


class _StoppedElsewhere(Exception):
    """A block came back unfinished without this runner stopping it."""


def _watch(handle, poll: float, token, done: threading.Event) -> None:
    """Raise ``token`` once the stop flag is set; give up when the block is done.

    Blocks shorter than one poll never look at the flag at all.
    """
    while not done.wait(poll):
        try:
            if handle.is_set():
                token.stop()
                return
        except Exception:  # the flag's owner went away: nothing left to watch
            return


def _ignore_interrupts_in_pool_process() -> None:
    # Ctrl-C at a terminal reaches the whole process group. A pool process
    # leaves it to the caller, which stops the blocks through the stop flag:
    # an interrupt here would kill the process and break the pool.
    import multiprocessing

    if multiprocessing.parent_process() is not None and (
        threading.current_thread() is threading.main_thread()
    ):
        try:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        except (ValueError, OSError):  # pragma: no cover - not allowed here
            pass


@contextlib.contextmanager
def _new_workers_ignore_interrupts(submits: int):
    """Let pool processes started while this block runs ignore Ctrl-C for good.

    A process pool starts its workers as blocks are submitted, and a worker
    that has not yet run a block would die of a Ctrl-C sent to the whole
    process group (as a terminal does) and break the pool. SIGINT is blocked
    in this thread while the first ``submits`` submissions to a process pool
    are made (the only ones that can start a worker; 0 for other executors):
    a process forked or spawned from here inherits the blocked signal and
    never receives it. This process loses nothing: a Ctrl-C in the window
    goes to another thread, or waits until the signal is unblocked, and is
    handled then.
    """
    if submits <= 0 or not hasattr(signal, "pthread_sigmask"):
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        if signal.SIGINT not in before:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


class _Interrupts:
    """Ctrl-C while blocks run: counted by a handler, acted on by the waiting loop.

    Python raises ``KeyboardInterrupt`` wherever the main thread happens to be,
    and inside the executor's own bookkeeping (while it holds a future's lock)
    that leaves the lock held and the executor's thread stuck for good. While
    blocks run, the main thread's default handler is swapped for one that only
    counts, and the waiting loop, which wakes every ``_WAIT_STEP`` seconds,
    raises ``KeyboardInterrupt`` itself at a safe point. A handler of the
    caller's own, or a runner outside the main thread, is left as it is.
    """

    def __init__(self):
        self.count = 0
        self._active = False

    def _record(self, signum, frame) -> None:
        self.count += 1

    def __enter__(self) -> "_Interrupts":
        if (
            threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler
        ):
            signal.signal(signal.SIGINT, self._record)
            self._active = True
        return self

    def __exit__(self, *exc) -> None:
        if self._active:
            signal.signal(signal.SIGINT, signal.default_int_handler)
            self._active = False

    def check(self) -> None:
        """Raise ``KeyboardInterrupt`` if Ctrl-C came since the run began."""
        if self.count:
            raise KeyboardInterrupt


def _remove_when_done(path: str, futures: list) -> None:
    """Remove the flag folder ``path`` once every future in ``futures`` is done."""
    remaining = [len(futures)]
    lock = threading.Lock()

    def one_done(_future) -> None:
        with lock:
            remaining[0] -= 1
            last = remaining[0] == 0
        if last:
            shutil.rmtree(path, ignore_errors=True)

    for future in futures:
        future.add_done_callback(one_done)


def _remote_block(func, task, flag):
    """Run one block in a worker process with a stop token of its own.

    Returns the block's result, or an :class:`_Unfinished` marker when the
    run's stop flag was set before or while the block ran.
    """
    _ignore_interrupts_in_pool_process()
    handle = flag.attach()
    if flag.check_on_entry and handle.is_set():
        return _Unfinished()
    token = _core.StopToken()
    done = threading.Event()
    threading.Thread(target=_watch, args=(handle, flag.poll, token, done), daemon=True).start()
    try:
        return func(task, token)
    except _core.Stopped:
        return _Unfinished()
    finally:
        done.set()


def _local_block(func, task, token):
    """Run one block in this process with the runner's token for it."""
    if token.stopped:
        return _Unfinished()
    try:
        return func(task, token)
    except _core.Stopped:
        return _Unfinished()


def _dask_client(executor):
    """The Dask client behind an executor, or None for other executors."""
    client = getattr(executor, "dask_client", None)
    if client is not None:
        return client
    if type(executor).__module__.startswith("distributed"):
        return getattr(executor, "_client", None)
    return None


# ---------------------------------------------------------------------------
# Progress


class _Progress:
    """Reports the completed fraction of the blocks to a bar or a callable."""

    def __init__(self, progress, total: Optional[int]):
        self._bar = None
        self._owned = False
        self._callback = None
        self.total = total
        self.done = 0
        if progress is None or progress is False:
            return
        if progress is True:
            from tqdm.auto import tqdm

            self._bar = tqdm(total=total, unit="block", file=sys.stderr)
            self._owned = True
        elif hasattr(progress, "update") and hasattr(progress, "total"):
            self._bar = progress
            if progress.total is None and total is not None:
                progress.total = total
        elif callable(progress):
            self._callback = progress
        else:
            raise TypeError(
                "progress must be True, a tqdm bar or a callable taking the completed "
                f"fraction, not {type(progress).__name__}"
            )

    def expect(self, blocks: int) -> None:
        """Make room for ``blocks`` more when they go beyond the announced total."""
        if self.total is None or self.done + blocks > self.total:
            self.total = self.done + blocks
            if self._bar is not None:
                self._bar.total = self.total
                self._bar.refresh()

    def advance(self) -> None:
        self.done += 1
        if self._bar is not None:
            self._bar.update(1)
        if self._callback is not None:
            self._callback(min(1.0, self.done / self.total))

    def close(self) -> None:
        if self._owned:
            self._bar.close()


# ---------------------------------------------------------------------------
# The runner


class BlockRunner:
    """Runs rounds of blocks on one set of workers, with one progress report.

    A sampler whose later blocks depend on earlier ones (PERM's automatic
    thresholds) calls :meth:`run` once per round; the workers, the progress
    bar and the Ctrl-C handling span every round. Once a round has been
    stopped, later rounds return at once with no results.

    Parameters
    ----------
    workers : int or "auto", default 1
        Threads in this process; -1 or "auto" for every core.
    executor : concurrent.futures.Executor, optional
        Runs the blocks instead of threads: a process pool, a Dask client's
        executor (``client.get_executor()`` or :func:`tarvel.dask.executor`),
        or any other executor. ``workers`` must then stay at 1.
    progress : bool, tqdm bar or callable, optional
        True for a tqdm bar on stderr, a tqdm bar to update, or a callable
        receiving the completed fraction in [0, 1] as blocks finish.
    total : int, optional
        The number of blocks over every round, for the progress report
        (default: the blocks seen so far).
    """

    def __init__(self, *, workers=1, executor=None, progress=None, total=None):
        if executor is not None:
            if not callable(getattr(executor, "submit", None)):
                raise TypeError(
                    "executor must be a concurrent.futures.Executor (an object with "
                    f"submit), not {type(executor).__name__}"
                )
            if resolve_workers(workers) != 1 or workers in (-1, "auto"):
                raise ValueError("give either workers or executor, not both")
        self.workers = resolve_workers(workers)
        if total is not None and (isinstance(total, bool) or not isinstance(total, int) or total < 0):
            raise ValueError(f"total must be an int >= 0, not {total!r}")
        self._progress = _Progress(progress, total)
        self._owned_pool = None
        self._flag = None
        self._flag_dir = None
        self._dask_client = None
        self._sent = []  # futures of blocks sent to other processes under a flag file
        self.stopped = False
        if executor is None:
            # Even a single worker runs beside the waiting thread, so that
            # Ctrl-C reaches a thread that is free to raise the stop tokens.
            self._owned_pool = cf.ThreadPoolExecutor(self.workers, thread_name_prefix="tarvel")
            self._executor = self._owned_pool
            self._in_process = True
        else:
            self._executor = executor
            self._in_process = isinstance(executor, cf.ThreadPoolExecutor)
            if not self._in_process:
                self._dask_client = _dask_client(executor)
                if self._dask_client is not None:
                    self._flag = _DaskFlag(f"tarvel-stop-{uuid.uuid4().hex}")
                else:
                    self._flag_dir = tempfile.mkdtemp(prefix="tarvel-stop-")
                    self._flag = _FileFlag(os.path.join(self._flag_dir, "stop"))

    # -- the stop flag -------------------------------------------------------

    def _raise_flag(self) -> None:
        if isinstance(self._flag, _FileFlag):
            with open(self._flag.path, "w"):
                pass
        elif isinstance(self._flag, _DaskFlag):
            from distributed import Event

            try:
                Event(self._flag.name, client=self._dask_client).set()
            except Exception:  # the cluster is gone: nothing runs there any more
                pass

    # -- running -------------------------------------------------------------

    def run(self, func: Callable[..., Any], tasks: Sequence[Any]) -> BlockResults:
        """Run ``func(task, stop)`` for every task; the results in task order.

        Parameters
        ----------
        func : callable
            A module-level function (picklable, for executors in other
            processes) taking a task and a ``tarvel._core.StopToken``.
        tasks : sequence
            The blocks of this round, each picklable.

        Returns
        -------
        BlockResults
            Every result when the round ran to the end; after Ctrl-C the
            leading blocks that finished, with ``complete=False``.

        Raises
        ------
        Exception
            The first error a block raised (the other blocks are stopped).
        """
        if not callable(func):
            raise TypeError(f"func must be callable, not {type(func).__name__}")
        tasks = list(tasks)
        if self.stopped:
            return BlockResults([], complete=False)
        self._progress.expect(len(tasks))
        if not tasks:
            return BlockResults([], complete=True)

        tokens = []
        futures = {}
        with _Interrupts() as interrupts:
            try:
                startup = self._startup_submits(len(tasks))
                with _new_workers_ignore_interrupts(startup):
                    for index in range(startup):
                        futures[self._submit(func, tasks[index], tokens)] = index
                for index in range(len(futures), len(tasks)):
                    futures[self._submit(func, tasks[index], tokens)] = index
                return self._gather(futures, len(tasks), interrupts)
            except (KeyboardInterrupt, _StoppedElsewhere):
                self._stop(futures, tokens, interrupts)
                return self._leading(futures, len(tasks))
            except BaseException:
                self._stop(futures, tokens, interrupts, grace=0.0)
                raise

    def _startup_submits(self, count: int) -> int:
        """How many of ``count`` submissions may start a new pool process."""
        if not isinstance(self._executor, cf.ProcessPoolExecutor):
            return 0
        return min(count, getattr(self._executor, "_max_workers", count))

    def _submit(self, func, task, tokens: list):
        if self._in_process:
            token = _core.StopToken()
            tokens.append(token)
            return self._executor.submit(_local_block, func, task, token)
        future = self._executor.submit(_remote_block, func, task, self._flag)
        if isinstance(self._flag, _FileFlag):
            self._sent.append(future)
        return future

    def _gather(self, futures: dict, count: int, interrupts: _Interrupts) -> BlockResults:
        results: list = [None] * count
        pending = set(futures)
        while pending:
            interrupts.check()
            done, pending = cf.wait(pending, timeout=_WAIT_STEP, return_when=cf.FIRST_COMPLETED)
            interrupts.check()
            for future in done:
                value = future.result()  # re-raises a block's error
                if isinstance(value, _Unfinished):
                    raise _StoppedElsewhere
                results[futures[future]] = value
                self._progress.advance()
        return BlockResults(results, complete=True)

    def _stop(
        self, futures: dict, tokens: list, interrupts: _Interrupts, grace: float = _STOP_GRACE
    ) -> None:
        """Cancel what has not started, ask running blocks to stop, give them ``grace`` s.

        A further Ctrl-C ends the wait at once.
        """
        self.stopped = True
        if not isinstance(self._flag, _FileFlag):
            # Threads and Dask drop blocks not yet started; a process pool's
            # blocks see the raised flag instead (see the module notes).
            for future in futures:
                future.cancel()
        for token in tokens:
            token.stop()
        if self._flag is not None:
            self._raise_flag()
        running = [f for f in futures if not f.done()]
        seen = interrupts.count
        deadline = time.monotonic() + grace
        try:
            while running and interrupts.count == seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                _, pending = cf.wait(running, timeout=min(left, _WAIT_STEP))
                running = list(pending)
        except KeyboardInterrupt:  # a further Ctrl-C under a handler of the caller's
            pass

    def _leading(self, futures: dict, count: int) -> BlockResults:
        """The results of the leading blocks that finished, in order."""
        by_index = {index: future for future, index in futures.items()}
        results = []
        for index in range(count):
            future = by_index.get(index)
            if future is None or not future.done() or future.cancelled():
                break
            if future.exception() is not None:
                break
            value = future.result()
            if isinstance(value, _Unfinished):
                break
            results.append(value)
        return BlockResults(results, complete=False)

    # -- clean-up ------------------------------------------------------------

    def close(self) -> None:
        """Shut down the runner's own threads and its stop flag (not a given executor)."""
        self._progress.close()
        if self._owned_pool is not None:
            # Blocks that ignored their stop token are not waited for.
            self._owned_pool.shutdown(wait=not self.stopped, cancel_futures=True)
            self._owned_pool = None
        if self._flag_dir is not None:
            # The flag stays up until the pool has given back every block.
            unfinished = [f for f in self._sent if not f.done()]
            if unfinished:
                _remove_when_done(self._flag_dir, unfinished)
            else:
                shutil.rmtree(self._flag_dir, ignore_errors=True)
            self._flag_dir = None
            self._sent = []

    def __enter__(self) -> "BlockRunner":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def run_blocks(
    func: Callable[..., Any],
    tasks: Sequence[Any],
    *,
    workers=1,
    executor=None,
    progress=None,
) -> BlockResults:
    """Run ``func(task, stop)`` for every task and gather the results in order.

    Parameters
    ----------
    func : callable
        A module-level function taking a task and a stop token:
        ``stop`` is a ``tarvel._core.StopToken``; a native call given the
        token ends with ``tarvel._core.Stopped`` soon after it is raised.
    tasks : sequence
        Picklable tasks, one per block.
    workers : int or "auto", default 1
        Threads in this process; -1 or "auto" for every core.
    executor : concurrent.futures.Executor, optional
        Runs the blocks instead of threads (a process pool, a Dask client's
        executor); ``workers`` must then stay at 1.
    progress : bool, tqdm bar or callable, optional
        True for a tqdm bar on stderr, a tqdm bar, or a callable receiving the
        completed fraction as blocks finish.

    Returns
    -------
    BlockResults
        The results in block order; after Ctrl-C the leading finished
        blocks, with ``complete=False``.
    """
    tasks = list(tasks)
    with BlockRunner(workers=workers, executor=executor, progress=progress, total=len(tasks)) as runner:
        return runner.run(func, tasks)
