"""Running blocks of work: on threads, or on any executor, results in block order.

Every sampler splits its work into blocks, each a picklable task with its
own seed words, and hands them to :func:`run_blocks` (or to a
:class:`BlockRunner`). The results come back in block order whatever order the
blocks finished in, so a seeded run gives the same sample bit for bit on any
number of workers.

Chained blocks. A sampler whose blocks learn from earlier ones (PERM's
automatic thresholds) gives :meth:`BlockRunner.run_chained` a rule ``needs(i)``:
block i's task is made from the results of blocks ``0 .. needs(i) - 1`` and
sent as soon as those have finished, while other blocks run. The rule depends
on the block index alone, never on which blocks happened to finish first, so
the tasks, and the results, are the same however the blocks are scheduled.
A run may also hand each result to ``take`` in block order as soon as it
and every block before it are in (the ground-state search takes in its
folds so, and ends the run when its target is reached), and may leave the
count open: blocks are then made while ``make_task`` has one to make.

Checkpoints. Given a stage of a run's checkpoint (:mod:`tarvel._checkpoint`),
the runner takes the blocks the checkpoint holds as finished without running
them (their tasks are still made, in order, so that the blocks made from them
are the same), goes on with the blocks it holds a state of, and tells the
stage of every block that finishes. A block may hand back a :class:`Partial`
when its time slice runs out (its state so far, and the task that goes on
from it): the runner keeps the state in the stage and sends the next slice at
once. The stage writes the checkpoint when its interval has passed, and when
the run stops.

Stopping. Ctrl-C (``KeyboardInterrupt`` in the thread waiting on the blocks)
stops a run: blocks not yet started are cancelled, running blocks are asked
to stop (see :mod:`tarvel._runner.flags`), and the leading blocks that
finished are returned with ``complete=False``.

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
import itertools
import os
import shutil
import tempfile
import threading
import time
import uuid
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Union

from tarvel import _core
from tarvel._progress import BlockProgress
from tarvel._runner.flags import (
    DaskFlag,
    FileFlag,
    StoppedElsewhere,
    Unfinished,
    remove_when_done,
    watch,
)
from tarvel._runner.interrupts import (
    Interrupts,
    ignore_interrupts_in_pool_process,
    new_workers_ignore_interrupts,
)
from tarvel._runner.lifetime import DaemonThreadPool, end_with_parent
from tarvel._runner.workers import resolve_workers

#: How often the waiting thread wakes up while blocks run (seconds).
_WAIT_STEP = 0.2
#: How long a stopped run waits for its running blocks to wind down before it
#: returns without them (native blocks stop within milliseconds; Python code
#: that ignores its token is not waited for beyond this).
_STOP_GRACE = 1.0


@dataclass
class Partial:
    """What a block hands back when its time slice ran out: the ``task`` that goes
    on with it, the ``state`` a checkpoint keeps of it (the task made again from
    its block's and this state is ``task``), and the ``fraction`` of it done."""

    task: Any
    state: Any
    fraction: float = 0.0


@dataclass
class BlockResults:
    """The results of the blocks that finished, in block order.

    ``complete`` is False when the run was stopped (Ctrl-C) before every block
    finished; ``results`` then holds the leading blocks that did.
    """

    results: list[Any] = field(default_factory=list)
    complete: bool = True


def _remote_block(func: Callable[..., Any], task: Any, flag: Union[FileFlag, DaskFlag]) -> Any:
    """Run one block in a worker process with a stop token of its own.

    Returns the block's result, or an :class:`Unfinished` marker when the
    run's stop flag was set before or while the block ran.
    """
    ignore_interrupts_in_pool_process()
    if isinstance(flag, FileFlag) and flag.owner != os.getpid():
        end_with_parent()  # a pool process on this machine (a Dask worker is left alone)
    handle = flag.attach()
    if flag.check_on_entry and handle.is_set():
        return Unfinished()
    token = _core.StopToken()
    done = threading.Event()
    threading.Thread(target=watch, args=(handle, flag.poll, token, done), daemon=True).start()
    try:
        return func(task, token)
    except _core.Stopped:
        return Unfinished()
    finally:
        done.set()


def _local_block(func: Callable[..., Any], task: Any, token: _core.StopToken) -> Any:
    """Run one block in this process with the runner's token for it."""
    if token.stopped:
        return Unfinished()
    try:
        return func(task, token)
    except _core.Stopped:
        return Unfinished()


def _dask_client(executor: Any) -> Any:
    """The Dask client behind an executor, or None for other executors."""
    client = getattr(executor, "dask_client", None)
    if client is not None:
        return client
    if type(executor).__module__.startswith("distributed"):
        return getattr(executor, "_client", None)
    return None


class _Chain:
    """Which blocks of a chained run can be made, and the results so far.

    ``count`` None: blocks are made for as long as ``make_task`` gives tasks (it
    returns None when it has none for now and is asked again once another block
    has finished). With ``take``, each leading block's result goes to it in
    block order, and is not kept.
    """

    def __init__(
        self,
        count: Optional[int],
        make_task: Callable[[int, list[Any]], Any],
        needs: Callable[[int], int],
        take: Optional[Callable[[int, Any], bool]] = None,
    ) -> None:
        self.count = count
        self.results: dict[int, Any] = {}
        self._make = make_task
        self._needs = needs
        self._take = take
        self._leading = 0  # blocks 0 .. _leading - 1 have all finished
        self.taken = 0  # blocks 0 .. taken - 1 went to take
        self._next = 0  # the next block to make
        self.ended = False  # take asked to end the run

    def ready(self) -> Iterator[tuple[int, Any]]:
        """(index, task) of every block that can be made now, in block order."""
        while not self.ended and (self.count is None or self._next < self.count):
            i = self._next
            need = self._needs(i)
            if not 0 <= need <= i:
                raise ValueError(f"block {i} cannot need {need} leading blocks")
            if need > self._leading:
                return
            leading = [] if self._take is not None else [self.results[j] for j in range(need)]
            task = self._make(i, leading)
            if task is None:
                if self.count is not None:
                    raise ValueError(f"make_task gave no task for block {i} of {self.count}")
                return
            self._next += 1
            yield i, task

    def finished(self, index: int, value: Any) -> None:
        self.results[index] = value
        while self._leading in self.results:
            self._leading += 1
        while self._take is not None and not self.ended and self.taken < self._leading:
            i = self.taken
            self.taken += 1  # taken even when take raises: never handed back as unfinished
            if not self._take(i, self.results.pop(i)):
                self.ended = True

    def in_order(self) -> list[Any]:
        """The kept results, in block order."""
        return [self.results[i] for i in sorted(self.results)]


# ---------------------------------------------------------------------------
# The runner


class BlockRunner:
    """Runs blocks on one set of workers, with one progress report.

    :meth:`run` takes the tasks of independent blocks; :meth:`run_chained`
    makes each block's task from the results of the blocks it needs. Several
    calls share the workers, the progress bar and the Ctrl-C handling; once a
    call has been stopped, later calls return at once with no results.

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

    def __init__(
        self,
        *,
        workers: Union[int, str] = 1,
        executor: Any = None,
        progress: Any = None,
        total: Optional[int] = None,
    ) -> None:
        if executor is not None:
            if not callable(getattr(executor, "submit", None)):
                raise TypeError(
                    "executor must be a concurrent.futures.Executor (an object with "
                    f"submit), not {type(executor).__name__}"
                )
            if resolve_workers(workers) != 1 or workers in (-1, "auto"):
                raise ValueError("give either workers or executor, not both")
        self.workers = resolve_workers(workers)
        if total is not None and (
            isinstance(total, bool) or not isinstance(total, int) or total < 0
        ):
            raise ValueError(f"total must be an int >= 0, not {total!r}")
        self._progress = BlockProgress(progress, total)
        self._owned_pool: Optional[DaemonThreadPool] = None
        self._flag: Union[FileFlag, DaskFlag, None] = None
        self._flag_dir: Optional[str] = None
        self._dask_client: Any = None
        self._sent: list[
            cf.Future[Any]
        ] = []  # futures of blocks sent to other processes under a flag file
        self._submitted = 0  # blocks submitted over every call
        self._stage: Any = None  # the checkpoint's stage of the running call
        self.stopped = False
        if executor is None:
            # Even a single worker runs beside the waiting thread, so that
            # Ctrl-C reaches a thread that is free to raise the stop tokens.
            self._owned_pool = DaemonThreadPool(self.workers)
            self._executor: cf.Executor = self._owned_pool
            self._in_process = True
        else:
            self._executor = executor
            self._in_process = isinstance(executor, cf.ThreadPoolExecutor)
            if not self._in_process:
                self._dask_client = _dask_client(executor)
                if self._dask_client is not None:
                    self._flag = DaskFlag(f"tarvel-stop-{uuid.uuid4().hex}")
                else:
                    self._flag_dir = tempfile.mkdtemp(prefix="tarvel-stop-")
                    self._flag = FileFlag(os.path.join(self._flag_dir, "stop"))

    # -- the stop flag -------------------------------------------------------

    def _raise_flag(self) -> None:
        if isinstance(self._flag, FileFlag):
            with open(self._flag.path, "w"):
                pass
        elif isinstance(self._flag, DaskFlag):
            from distributed import Event

            try:
                Event(self._flag.name, client=self._dask_client).set()
            except Exception:  # the cluster is gone: nothing runs there any more
                pass

    # -- running -------------------------------------------------------------

    def run(
        self, func: Callable[..., Any], tasks: Sequence[Any], stage: Any = None
    ) -> BlockResults:
        """Run ``func(task, stop)`` for every task; the results in task order.

        Parameters
        ----------
        func : callable
            A module-level function (picklable, for executors in other
            processes) taking a task and a ``tarvel._core.StopToken``.
        tasks : sequence
            The blocks, each picklable.
        stage : tarvel._checkpoint.Stage, optional
            The run's part of a checkpoint (see :meth:`run_chained`).

        Returns
        -------
        BlockResults
            Every result when the blocks ran to the end; after Ctrl-C the
            leading blocks that finished, with ``complete=False``.

        Raises
        ------
        Exception
            The first error a block raised (the other blocks are stopped).
        """
        tasks = list(tasks)
        return self.run_chained(
            func, len(tasks), lambda i, leading: tasks[i], lambda i: 0, stage=stage
        )

    def run_chained(
        self,
        func: Callable[..., Any],
        count: Optional[int],
        make_task: Callable[[int, list[Any]], Any],
        needs: Callable[[int], int],
        take: Optional[Callable[[int, Any], bool]] = None,
        stage: Any = None,
    ) -> BlockResults:
        """Run ``count`` blocks, each made from the results of the blocks before it.

        Block i's task is ``make_task(i, leading)``, called in this thread in
        block order once the first ``needs(i)`` blocks have finished, with
        ``leading`` their results in block order. Every block whose task can
        be made is sent at once, so the workers never wait for a round to end.

        Parameters
        ----------
        func : callable
            As for :meth:`run`.
        count : int or None
            The number of blocks; None for as many as ``make_task`` makes
            (it returns None when it has no block to make for now, and is
            asked again once another block has finished; the run ends when
            no block runs and it still has none).
        make_task : callable
            ``make_task(i, leading) -> task`` (``leading`` is ``needs(i)`` long;
            empty with ``take``, which keeps the results instead).
        needs : callable
            ``needs(i) -> int``, at most i and never smaller than for i - 1:
            how many leading blocks block i is made from.
        take : callable, optional
            ``take(i, result) -> bool``, called in this thread with each
            block's result in block order, as soon as it and every block
            before it have finished, and before any block that needs it is
            made. The results are then not kept. False ends the run there:
            the blocks after it are cancelled or asked to stop and their
            results dropped, and the runner takes no further runs (as after
            Ctrl-C). Ctrl-C that comes while it runs is acted on after it.
        stage : tarvel._checkpoint.Stage, optional
            The run's part of a checkpoint: the blocks it holds are not run
            again (their results go to ``take`` as any other's), and it is
            told of every block that finishes.

        Returns
        -------
        BlockResults
            As for :meth:`run`. With ``take``, ``results`` holds only the
            leading blocks that finished after a stop (Ctrl-C) and were not
            taken; ``complete`` is True when the run ended by ``take`` or
            every block was taken.

        Raises
        ------
        As for :meth:`run`.
        """
        if not callable(func):
            raise TypeError(f"func must be callable, not {type(func).__name__}")
        if self.stopped:
            return BlockResults([], complete=False)
        if count is not None:
            self._progress.expect(count)
            if count == 0:
                return BlockResults([], complete=True)

        chain = _Chain(count, make_task, needs, take)
        tokens: list[_core.StopToken] = []
        futures: dict[cf.Future[Any], int] = {}
        self._stage = stage
        with Interrupts() as interrupts:
            try:
                self._send_ready(func, chain, futures, tokens)
                done = self._gather(func, chain, futures, tokens, interrupts)
            except (KeyboardInterrupt, StoppedElsewhere):
                self._stop(futures, tokens, interrupts)
                self._flush(stage)
                return self._leading(futures, chain)
            except BaseException:
                self._stop(futures, tokens, interrupts, grace=0.0)
                self._flush(stage)
                raise
            if interrupts.take():
                # Ctrl-C came as the last block finished, after the last look
                # for one: a stop like any other (later runs return nothing).
                self.stopped = True
                self._flush(stage)
                return BlockResults(done.results, complete=False)
            return done

    def _send_ready(
        self,
        func: Callable[..., Any],
        chain: _Chain,
        futures: dict[cf.Future[Any], int],
        tokens: list[_core.StopToken],
    ) -> None:
        """Submit every block whose task can be made now; a block the checkpoint
        holds is finished at once (its task made all the same, see the module notes)."""
        stage = self._stage
        for index, task in chain.ready():
            if stage is not None:
                value = stage.restored_block(index)
                if value is not None:
                    chain.finished(index, value)
                    self._progress.advance(restored=True)
                    continue
                task = stage.resume_task(index, task)
            futures[self._submit(func, task, tokens)] = index

    @staticmethod
    def _flush(stage: Any) -> None:
        """Write the checkpoint of a run that stops (what finished, what was running)."""
        if stage is not None:
            stage.flush()

    def _may_start_worker(self) -> bool:
        """Whether the next submission may start a new pool process."""
        if not isinstance(self._executor, cf.ProcessPoolExecutor):
            return False
        return self._submitted < getattr(self._executor, "_max_workers", self._submitted + 1)

    def _submit(
        self, func: Callable[..., Any], task: Any, tokens: list[_core.StopToken]
    ) -> cf.Future[Any]:
        if self._in_process:
            token = _core.StopToken()
            tokens.append(token)
            self._submitted += 1
            return self._executor.submit(_local_block, func, task, token)
        assert self._flag is not None  # made with every executor of other processes
        with new_workers_ignore_interrupts(1 if self._may_start_worker() else 0):
            future = self._executor.submit(_remote_block, func, task, self._flag)
        self._submitted += 1
        if isinstance(self._flag, FileFlag):
            self._sent.append(future)
        return future

    def _gather(
        self,
        func: Callable[..., Any],
        chain: _Chain,
        futures: dict[cf.Future[Any], int],
        tokens: list[_core.StopToken],
        interrupts: Interrupts,
    ) -> BlockResults:
        pending = set(futures)
        while pending:
            interrupts.check()
            done, pending = cf.wait(pending, timeout=_WAIT_STEP, return_when=cf.FIRST_COMPLETED)
            interrupts.check()
            for future in done:
                value = future.result()  # re-raises a block's error
                if isinstance(value, Unfinished):
                    raise StoppedElsewhere
                index = futures[future]
                stage = self._stage
                if isinstance(value, Partial):
                    # The block's time slice ran out: keep its state, go on with it.
                    if stage is not None:
                        stage.block_partial(index, value.state, value.fraction)
                    self._progress.part(index, value.fraction)
                    again = self._submit(func, value.task, tokens)
                    futures[again] = index
                    pending.add(again)
                    if stage is not None:
                        stage.report(self._progress.fraction)
                        stage.tick()
                    continue
                if stage is not None:
                    # Told first: a take that keeps the result itself may drop it there.
                    stage.block_done(index, value)
                chain.finished(index, value)
                try:
                    with interrupts.raising():  # the caller's callable may block
                        self._progress.advance(index=index)
                except KeyboardInterrupt:
                    # A stop like any other, even after the last block (as one
                    # that comes after the last look for it is).
                    self._stop(futures, tokens, interrupts)
                    self._flush(stage)
                    return self._leading(futures, chain)
                if chain.ended:
                    # take ended the run: what runs after it is not wanted.
                    self._stop(futures, tokens, interrupts, act=False)
                    return BlockResults([], complete=True)
                if stage is not None:
                    stage.report(self._progress.fraction)
                    stage.tick()
            sent = len(futures)
            self._send_ready(func, chain, futures, tokens)
            pending.update(list(futures)[sent:])
        return BlockResults(chain.in_order(), complete=True)

    def _stop(
        self,
        futures: dict[cf.Future[Any], int],
        tokens: list[_core.StopToken],
        interrupts: Interrupts,
        grace: float = _STOP_GRACE,
        act: bool = True,
    ) -> None:
        """Cancel what has not started, ask running blocks to stop, give them ``grace`` s.

        A further Ctrl-C ends the wait at once (and is acted on, unless ``act``
        is False: then it is left for the caller).
        """
        self.stopped = True
        if not isinstance(self._flag, FileFlag):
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
        if act:
            interrupts.take()  # a further Ctrl-C ended the wait: it is acted on

    def _leading(self, futures: dict[cf.Future[Any], int], chain: _Chain) -> BlockResults:
        """The results of the leading blocks that finished (and were not taken),
        in order: those a checkpoint held among them."""
        # A block sent in slices has a future per slice: its last one counts.
        by_index = {index: future for future, index in futures.items()}
        results = []
        for index in itertools.count(chain.taken):
            if chain.count is not None and index >= chain.count:
                break
            if index in chain.results:
                results.append(chain.results[index])
                continue
            future = by_index.get(index)
            if future is None or not future.done() or future.cancelled():
                break
            if future.exception() is not None:
                break
            value = future.result()
            if isinstance(value, (Unfinished, Partial)):
                break
            results.append(value)
        # Stopped, even when every block finished while the stop was on its
        # way: the Ctrl-C was meant for the run and is never used up unsaid.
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
                remove_when_done(self._flag_dir, unfinished)
            else:
                shutil.rmtree(self._flag_dir, ignore_errors=True)
            self._flag_dir = None
            self._sent = []

    def __enter__(self) -> BlockRunner:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def run_blocks(
    func: Callable[..., Any],
    tasks: Sequence[Any],
    *,
    workers: Union[int, str] = 1,
    executor: Any = None,
    progress: Any = None,
    stage: Any = None,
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
    stage : tarvel._checkpoint.Stage, optional
        The run's part of a checkpoint (see :meth:`BlockRunner.run_chained`).

    Returns
    -------
    BlockResults
        The results in block order; after Ctrl-C the leading finished
        blocks, with ``complete=False``.
    """
    tasks = list(tasks)
    with BlockRunner(
        workers=workers, executor=executor, progress=progress, total=len(tasks)
    ) as runner:
        return runner.run(func, tasks, stage=stage)
