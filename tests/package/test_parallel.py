"""Blocks of work on threads, process pools and a Dask cluster: same results, in
block order, with progress reports and a clean stop on Ctrl-C."""

import concurrent.futures as cf
import json
import multiprocessing
import os
import pickle
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tarvel
from helpers import blocks as _blocks
from helpers.blocks import expected_draws, same_arrays
from tarvel import _seeds
from tarvel._runner import BlockRunner, available_cores, resolve_workers, run_blocks
from tarvel._samplers import flatperm, growth, pivot

SEED = 20261216
BLOCKS = 6
COUNT = 50

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def process_pool():
    # Spawned, not forked: the test process may hold threads (pools, tqdm).
    with cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


def draw_tasks(blocks=BLOCKS, seed=SEED, count=COUNT):
    return [(seed, i, count) for i in range(blocks)]


# ---------------------------------------------------------------------------
# Same results, in block order, wherever the blocks run


@pytest.mark.parametrize("workers", [1, 2, 3, -1, "auto"])
def test_threads_give_the_serial_results(workers):
    out = run_blocks(_blocks.draws, draw_tasks(), workers=workers)
    assert out.complete
    assert same_arrays(out.results, expected_draws(SEED, BLOCKS, COUNT))


def test_executors_give_the_serial_results(process_pool):
    expected = expected_draws(SEED, BLOCKS, COUNT)
    with cf.ThreadPoolExecutor(2) as threads:
        on_threads = run_blocks(_blocks.draws, draw_tasks(), executor=threads)
    on_processes = run_blocks(_blocks.draws, draw_tasks(), executor=process_pool)
    assert on_threads.complete and on_processes.complete
    assert same_arrays(on_threads.results, expected)
    assert same_arrays(on_processes.results, expected)


@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_results_in_block_order_when_later_blocks_finish_first(kind, process_pool):
    # Delays fall with the index: the last block finishes first.
    tasks = [(i, 0.05 * (5 - i)) for i in range(6)]
    if kind == "threads":
        out = run_blocks(_blocks.sleepy, tasks, workers=6)
    else:
        out = run_blocks(_blocks.sleepy, tasks, executor=process_pool)
    assert out.results == list(range(6))


def test_no_blocks():
    out = run_blocks(_blocks.draws, [], workers=2)
    assert out.results == [] and out.complete


def test_blocks_get_a_token_in_whatever_process_they_run(process_pool):
    here = run_blocks(_blocks.where, range(2), workers=2).results
    there = run_blocks(_blocks.where, range(4), executor=process_pool).results
    assert all(pid == os.getpid() and token for pid, token in here)
    # A token of its own, made in the worker process: none crossed over.
    assert all(pid != os.getpid() and token for pid, token in there)


@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_a_failing_block_raises_its_error(kind, process_pool):
    tasks = [(i, 2) for i in range(5)]
    options = {"workers": 2} if kind == "threads" else {"executor": process_pool}
    with pytest.raises(ValueError, match="block 2 failed"):
        run_blocks(_blocks.failing, tasks, **options)


# ---------------------------------------------------------------------------
# Rounds


def test_rounds_share_one_runner_and_one_progress_report():
    fractions = []
    with BlockRunner(workers=2, progress=fractions.append, total=6) as runner:
        first = runner.run(_blocks.draws, draw_tasks()[:2])
        second = runner.run(_blocks.draws, draw_tasks()[2:])
    assert same_arrays(first.results + second.results, expected_draws(SEED, BLOCKS, COUNT))
    assert fractions == pytest.approx([k / 6 for k in range(1, 7)])


def test_rounds_after_a_stop_return_nothing(tmp_path):
    tasks = [(SEED, i, COUNT, 2, str(tmp_path)) for i in range(4)]
    interrupt = _blocks.interrupt_at(2 / 8, after=str(tmp_path / "started-2"))
    with BlockRunner(workers=2, progress=interrupt, total=8) as runner:
        first = runner.run(_blocks.held, tasks)
        second = runner.run(_blocks.draws, draw_tasks(2))
    assert not first.complete and len(first.results) == 2
    assert second.results == [] and not second.complete


def test_rounds_beyond_the_announced_total_still_end_at_one():
    fractions = []
    with BlockRunner(progress=fractions.append, total=2) as runner:
        runner.run(_blocks.draws, draw_tasks(2))
        runner.run(_blocks.draws, draw_tasks(3))
    assert fractions[-1] == 1.0 and all(0 < f <= 1 for f in fractions)


# ---------------------------------------------------------------------------
# Chained blocks: each made from the results of the leading blocks it needs


@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_chained_blocks_are_made_from_exactly_the_blocks_they_need(kind, process_pool):
    made = []

    def make(i, leading):
        made.append((i, list(leading)))
        return i, 0.04 * (i % 3)  # later blocks of a group of three finish first

    options = {"workers": 3} if kind == "threads" else {"executor": process_pool}
    with BlockRunner(**options) as runner:
        out = runner.run_chained(_blocks.sleepy, 9, make, lambda i: i // 2)
    assert out.complete and out.results == list(range(9))
    assert made == [(i, list(range(i // 2))) for i in range(9)]


def test_a_chained_block_starts_while_an_earlier_one_still_runs():
    # Block 2 needs block 0 only: it must start while block 1 is still
    # running, which waits for it (a round that waited for every block
    # before it would leave block 1 waiting for good).
    second_started = threading.Event()

    def block(i, stop):
        if i == 1:
            return second_started.wait(timeout=30)  # a hang guard, not a timing check
        if i == 2:
            second_started.set()
        return True

    with BlockRunner(workers=2) as runner:
        out = runner.run_chained(block, 3, lambda i, leading: i, lambda i: [0, 0, 1][i])
    assert out.results == [True, True, True]


@pytest.mark.parametrize("kind", ["threads", "processes"])
@pytest.mark.parametrize("count", [9, None])
def test_take_gets_every_result_in_block_order_before_the_blocks_that_need_it(
    kind, count, process_pool
):
    # Later blocks of each group of three finish first; with count None the run
    # ends when make_task has nothing more (here: after nine blocks).
    taken, made = [], []

    def make(i, leading):
        if i >= 9:
            return None
        made.append((i, list(taken)))
        return i, 0.04 * (i % 3)

    def take(i, value):
        taken.append((i, value))
        return True

    options = {"workers": 3} if kind == "threads" else {"executor": process_pool}
    with BlockRunner(**options) as runner:
        out = runner.run_chained(_blocks.sleepy, count, make, lambda i: max(0, i - 2), take=take)
    assert out.complete and out.results == []
    assert taken == [(i, i) for i in range(9)]
    # Block i is made once take has had every block it needs, and only those.
    assert all(seen[: max(0, i - 2)] == taken[: max(0, i - 2)] for i, seen in made)


@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_take_ends_the_run_and_the_runner(kind, process_pool, tmp_path):
    # Blocks after block 3 wait for their stop token: ending the run stops them.
    taken = []

    def take(i, value):
        taken.append(i)
        return i < 3

    tasks = [(SEED, i, COUNT, 4, str(tmp_path)) for i in range(12)]
    options = {"workers": 3} if kind == "threads" else {"executor": process_pool}
    with BlockRunner(**options) as runner:
        out = runner.run_chained(_blocks.held, None, lambda i, _: tasks[i] if i < 12 else None,
                                 lambda i: 0, take=take)  # fmt: skip
        assert out.complete and taken == [0, 1, 2, 3]
        assert runner.run(_blocks.sleepy, [(0, 0.0)]).results == []  # no further runs
    started = [p.name.split("-")[1] for p in tmp_path.iterdir() if p.name.startswith("started")]
    assert started and all(_blocks.wait_for(tmp_path / f"stopped-{i}") for i in started)


def test_make_task_must_give_a_task_when_the_count_is_fixed():
    with BlockRunner(workers=2) as runner, pytest.raises(ValueError, match="no task for block 1"):
        runner.run_chained(_blocks.sleepy, 3, lambda i, _: (i, 0.0) if i < 1 else None,
                           lambda i: 0)  # fmt: skip


@pytest.mark.parametrize("needs", [lambda i: i + 1, lambda i: -1])
def test_chained_blocks_refuse_impossible_needs(needs):
    with BlockRunner(workers=2) as runner, pytest.raises(ValueError, match="cannot need"):
        runner.run_chained(_blocks.sleepy, 3, lambda i, leading: (i, 0.0), needs)


# ---------------------------------------------------------------------------
# Progress


@pytest.mark.parametrize("workers", [1, 2])
def test_progress_callable_rises_to_one(workers):
    fractions = []
    run_blocks(_blocks.draws, draw_tasks(), workers=workers, progress=fractions.append)
    assert fractions == pytest.approx([k / BLOCKS for k in range(1, BLOCKS + 1)])


def test_progress_on_a_given_tqdm_bar(process_pool):
    from tqdm import tqdm

    with open(os.devnull, "w") as sink, tqdm(file=sink) as bar:
        run_blocks(_blocks.draws, draw_tasks(), executor=process_pool, progress=bar)
        assert bar.total == BLOCKS and bar.n == BLOCKS


def test_progress_true_draws_a_bar_on_stderr(capsys):
    run_blocks(_blocks.draws, draw_tasks(), workers=2, progress=True)
    err = capsys.readouterr().err
    assert f"{BLOCKS}/{BLOCKS}" in err and "100%" in err


@pytest.mark.parametrize("progress", [False, None])
def test_progress_off(progress, capsys):
    run_blocks(_blocks.draws, draw_tasks(2), progress=progress)
    assert capsys.readouterr().err == ""


# ---------------------------------------------------------------------------
# Bad arguments


@pytest.mark.parametrize(
    "workers, error",
    [
        (0, ValueError),
        (-2, ValueError),
        ("two", ValueError),
        ("", ValueError),
        (1.5, TypeError),
        (2.0, TypeError),
        (True, TypeError),
        (None, TypeError),
        ([2], TypeError),
    ],
)
def test_bad_workers(workers, error):
    with pytest.raises(error, match="workers"):
        run_blocks(_blocks.draws, draw_tasks(1), workers=workers)


def test_workers_resolve_to_threads():
    import numpy as np

    assert resolve_workers(3) == 3
    assert resolve_workers(np.int64(2)) == 2
    assert resolve_workers(-1) == resolve_workers("auto") == available_cores() >= 1


@pytest.mark.parametrize(
    "options, error, match",
    [
        ({"executor": object()}, TypeError, "executor"),
        ({"executor": cf.ThreadPoolExecutor(1), "workers": 2}, ValueError, "not both"),
        ({"progress": "yes"}, TypeError, "progress"),
        ({"progress": 3}, TypeError, "progress"),
    ],
)
def test_bad_options(options, error, match):
    try:
        with pytest.raises(error, match=match):
            run_blocks(_blocks.draws, draw_tasks(1), **options)
    finally:
        if isinstance(options.get("executor"), cf.Executor):
            options["executor"].shutdown()


def test_func_must_be_callable():
    with pytest.raises(TypeError, match="func"):
        run_blocks("draws", draw_tasks(1))


# ---------------------------------------------------------------------------
# Stopping: Ctrl-C while waiting keeps the leading finished blocks


def held_tasks(marks, blocks=6, hold=3):
    return [(SEED, i, COUNT, hold, str(marks)) for i in range(blocks)]


def marks_of(marks, what):
    """The indices of the held blocks with a ``what`` mark."""
    return {int(name.split("-")[1]) for name in os.listdir(marks) if name.startswith(what)}


def assert_every_started_block_stopped(marks, first_held):
    """Block ``first_held`` ran when the stop came; every held block that started saw it."""
    assert _blocks.wait_for(os.path.join(marks, f"stopped-{first_held}"))
    started = marks_of(marks, "started")
    for index in started:  # a block starting as the stop came may still be on its way
        _blocks.wait_for(os.path.join(marks, f"stopped-{index}"))
    assert first_held in started and marks_of(marks, "stopped") == started


@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_interrupt_keeps_leading_blocks_and_stops_running_ones(kind, tmp_path, process_pool):
    # Blocks 0-2 finish at once; 3-5 wait for their stop token. Ctrl-C
    # arrives (from the progress report, in the waiting thread) once 3 are
    # done and block 3 is running.
    options = {"workers": 2} if kind == "threads" else {"executor": process_pool}
    interrupt = _blocks.interrupt_at(0.5, after=str(tmp_path / "started-3"))
    out = run_blocks(_blocks.held, held_tasks(tmp_path), progress=interrupt, **options)
    assert not out.complete
    assert same_arrays(out.results, expected_draws(SEED, 3, COUNT))
    assert_every_started_block_stopped(tmp_path, 3)


def test_process_pool_still_works_after_a_stop(tmp_path, process_pool):
    run_blocks(
        _blocks.held,
        held_tasks(tmp_path),
        executor=process_pool,
        progress=_blocks.interrupt_at(0.5),
    )
    out = run_blocks(_blocks.draws, draw_tasks(), executor=process_pool)
    assert out.complete and same_arrays(out.results, expected_draws(SEED, BLOCKS, COUNT))


def test_a_ctrl_c_as_the_last_block_finishes_is_a_stop_not_dropped():
    # The signal comes (from the progress report, in the waiting thread) once
    # every block is done, after the runner's last look for one.
    def report(done):
        if done >= 1.0:
            signal.raise_signal(signal.SIGINT)

    with BlockRunner(workers=1, progress=report) as runner:
        out = runner.run(_blocks.draws, draw_tasks())
        later = runner.run(_blocks.draws, draw_tasks())
    assert not out.complete and same_arrays(out.results, expected_draws(SEED, BLOCKS, COUNT))
    assert not later.complete and later.results == []
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


CHILD = textwrap.dedent(
    """
    import concurrent.futures as cf, json, multiprocessing, os, sys
    sys.path.insert(0, sys.argv[3])
    from helpers import blocks as _blocks
    from tarvel._runner import run_blocks

    kind, marks, start = sys.argv[1], sys.argv[2], sys.argv[4]
    tasks = [(%(seed)d, i, %(count)d, 3, marks) for i in range(8)]

    def report(done):
        if done >= 3 / 8:
            _blocks.wait_for(os.path.join(marks, "started-3"))
            print("go", flush=True)

    def run(**options):
        out = run_blocks(_blocks.held, tasks, progress=report, **options)
        print(json.dumps({"complete": out.complete,
                          "results": [[int(x) for x in r] for r in out.results]}), flush=True)

    if kind == "threads":
        run(workers=2)
    else:
        late = {} if start == "ready" else {
            "initializer": _blocks.late_second_worker,
            "initargs": (marks, 4.0, start == "breaks"),
        }
        with cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"),
                                    **late) as pool:
            run(executor=pool)
    """
) % {"seed": SEED, "count": COUNT}


@pytest.mark.parametrize(
    "kind, group, start",
    [
        ("threads", False, "ready"),
        ("processes", False, "ready"),
        ("processes", True, "ready"),
        # The second worker is still starting when Ctrl-C reaches the group.
        ("processes", True, "late"),
        # ... and it takes the Ctrl-C itself, dies and breaks the pool.
        ("processes", True, "breaks"),
    ],
)
def test_sigint_returns_the_leading_finished_blocks(kind, group, start, tmp_path):
    # ``group``: the signal goes to the whole process group, as Ctrl-C at a
    # terminal does, so the pool's worker processes get it too.
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind, str(tmp_path), TESTS_DIR, start],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        line = child.stdout.readline().strip()
        assert line == "go", child.stderr.read()
        if group:
            os.killpg(child.pid, signal.SIGINT)
        else:
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)  # a guard against a hang, not a timing check
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
        child.communicate()  # reaps the child and closes its pipes, whatever happened
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert report["complete"] is False
    expected = [list(map(int, r)) for r in expected_draws(SEED, 3, COUNT)]
    assert report["results"] == expected
    if start != "breaks":  # a broken pool ends its blocks by ending its processes
        assert_every_started_block_stopped(tmp_path, 3)


def test_a_block_stopped_on_its_own_ends_the_run_incomplete():
    # Stopped from outside this runner (its own token raised elsewhere): the
    # run keeps the leading blocks rather than failing.
    out = run_blocks(_blocks.stops_itself, [(i, 2) for i in range(5)], workers=1)
    assert not out.complete and out.results == [0, 1]


# ---------------------------------------------------------------------------
# A Dask cluster of two worker processes on the loopback interface


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            # No dashboard; the scheduler's own HTTP routes on a free loopback port.
            dashboard_address=None,
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


@pytest.mark.distributed
def test_dask_gives_the_serial_results(dask_client):
    import tarvel.dask

    expected = expected_draws(SEED, BLOCKS, COUNT)
    plain = run_blocks(_blocks.draws, draw_tasks(), executor=dask_client.get_executor())
    helper = run_blocks(_blocks.draws, draw_tasks(), executor=tarvel.dask.executor(dask_client))
    assert plain.complete and helper.complete
    assert same_arrays(plain.results, expected) and same_arrays(helper.results, expected)
    # The blocks ran in the worker processes, not here.
    pids = {
        pid
        for pid, _ in run_blocks(
            _blocks.where, range(8), executor=dask_client.get_executor()
        ).results
    }
    assert os.getpid() not in pids


@pytest.mark.distributed
def test_dask_results_in_block_order_when_later_blocks_finish_first(dask_client):
    tasks = [(i, 0.05 * (5 - i)) for i in range(6)]
    out = run_blocks(_blocks.sleepy, tasks, executor=dask_client.get_executor())
    assert out.results == list(range(6))


@pytest.mark.distributed
def test_dask_executor_from_a_scheduler_address(dask_client):
    import tarvel.dask

    with tarvel.dask.executor(dask_client.scheduler.address) as pool:
        out = run_blocks(_blocks.draws, draw_tasks(), executor=pool)
        own = pool.dask_client
    assert own is not dask_client and own.status == "closed"
    assert same_arrays(out.results, expected_draws(SEED, BLOCKS, COUNT))


@pytest.mark.distributed
def test_dask_interrupt_stops_the_blocks_on_the_cluster(dask_client, tmp_path):
    interrupt = _blocks.interrupt_at(0.5, after=str(tmp_path / "started-3"))
    out = run_blocks(
        _blocks.held, held_tasks(tmp_path), executor=dask_client.get_executor(), progress=interrupt
    )
    assert not out.complete
    assert same_arrays(out.results, expected_draws(SEED, 3, COUNT))
    assert_every_started_block_stopped(tmp_path, 3)
    # The cluster is free again: the stopped blocks do not hold its workers.
    after = run_blocks(_blocks.draws, draw_tasks(), executor=dask_client.get_executor())
    assert same_arrays(after.results, expected_draws(SEED, BLOCKS, COUNT))


@pytest.mark.distributed
@pytest.mark.parametrize("target, error", [(None, TypeError), (8786, TypeError), ("", ValueError)])
def test_dask_executor_bad_targets(target, error):
    import tarvel.dask

    with pytest.raises(error):
        tarvel.dask.executor(target)


def test_dask_executor_own_client_is_true_or_false():
    import tarvel.dask

    with pytest.raises(TypeError, match="own_client must be True or False"):
        tarvel.dask.DaskExecutor(object(), own_client="no")


# ---------------------------------------------------------------------------
# The samplers: the same seed gives the same Sample wherever its blocks run


def assert_same_sample(a, b):
    assert (a.tours, a.complete, a.method, a.monomers) == (
        b.tours,
        b.complete,
        b.method,
        b.monomers,
    )
    assert np.array_equal(a.points, b.points)
    assert np.array_equal(a.log_weights, b.log_weights)
    assert np.array_equal(a.tour, b.tour)
    for name, column in a.lengths.as_dict().items():
        assert np.array_equal(column, getattr(b.lengths, name), equal_nan=True), name


RUNS = {
    # Several rounds of blocks with automatic thresholds, an attractive contact energy.
    "perm": lambda **o: tarvel.perm(60, 400, "cubic", contact=0.3, seed=5, keep=None, **o),
    "rosenbluth": lambda **o: tarvel.rosenbluth(40, 600, "square", stiffness=0.5, seed=6, **o),
}


@pytest.fixture(scope="module")
def serial_samples():
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(growth, "MIN_BLOCK_SITES", 0)
        return {name: run() for name, run in RUNS.items()}


@pytest.mark.usefixtures("small_blocks")
@pytest.mark.parametrize("method", sorted(RUNS))
@pytest.mark.parametrize("where", ["workers=2", "auto", "thread pool", "process pool"])
def test_samplers_give_the_serial_sample_anywhere(method, where, serial_samples, process_pool):
    if where == "workers=2":
        got = RUNS[method](workers=2)
    elif where == "auto":
        got = RUNS[method](workers="auto")
    elif where == "thread pool":
        with cf.ThreadPoolExecutor(3) as threads:
            got = RUNS[method](executor=threads)
    else:
        got = RUNS[method](executor=process_pool)
    assert_same_sample(got, serial_samples[method])


def test_a_run_of_more_blocks_than_a_sample_keeps_apart():
    # For clusters of hundreds of workers: 200 blocks of work, pooled in pairs into
    # at most 64 for the jackknife, the same on any workers; errors stay sane.
    one = tarvel.perm(30, 3200, "square", seed=8, blocks=200)
    two = tarvel.perm(30, 3200, "square", seed=8, blocks=200, workers=3)
    assert_same_sample(one, two)
    assert 32 < one.blocks <= growth.MAX_BLOCKS and one.seeds[0].blocks == (range(0, 200),)
    fewer = tarvel.perm(30, 3200, "square", seed=9, blocks=50)
    value, error = one.jackknife(lambda t: t.r2[-1])
    other, other_error = fewer.jackknife(lambda t: t.r2[-1])
    assert abs(value - other) < 6 * np.hypot(error, other_error)
    assert 0.5 < error / other_error < 2
    with pytest.raises(ValueError, match="blocks"):
        tarvel.perm(30, 5000, "square", seed=8, blocks=growth.MAX_RUN_BLOCKS + 1)


@pytest.mark.usefixtures("small_blocks")
@pytest.mark.distributed
@pytest.mark.parametrize("method", sorted(RUNS))
def test_samplers_give_the_serial_sample_on_dask(method, serial_samples, dask_client):
    import tarvel.dask

    assert_same_sample(
        RUNS[method](executor=tarvel.dask.executor(dask_client)), serial_samples[method]
    )


@pytest.mark.usefixtures("small_blocks")
@pytest.mark.parametrize("where", ["threads", "process pool"])
def test_python_callables_on_two_workers(where, process_pool):
    # The same boundary natively and as a Python function: the same draws.
    native = tarvel.rosenbluth(30, 400, "cubic", box=3, seed=9)
    options = {"workers": 2} if where == "threads" else {"executor": process_pool}
    python = tarvel.rosenbluth(30, 400, "cubic", inside=_blocks.in_cube_of_3, seed=9, **options)
    assert_same_sample(python, native)
    assert np.abs(python.points).max() <= 3


@pytest.mark.usefixtures("small_blocks")
@pytest.mark.parametrize("method", sorted(RUNS))
def test_sampler_progress_bar_on_stderr(method, capsys):
    RUNS[method](workers=2, progress=True)
    err = capsys.readouterr().err
    assert "100%" in err and "block" in err


@pytest.mark.usefixtures("small_blocks")
def test_sampler_progress_on_a_given_tqdm_bar():
    from tqdm import tqdm

    with open(os.devnull, "w") as sink, tqdm(total=1.0, file=sink) as bar:
        RUNS["perm"](workers=2, progress=bar)
        assert bar.n == pytest.approx(1.0)


@pytest.mark.usefixtures("small_blocks")
def test_lambdas_on_two_threads():
    counted = []
    lam = tarvel.perm(
        20, 60, "square", energy=lambda points, site: counted.append(1) or 0.0, seed=3, workers=2
    )
    assert_same_sample(lam, tarvel.perm(20, 60, "square", seed=3))
    assert counted  # the lambda was called, from the worker threads


def test_samples_grown_in_worker_processes_merge_like_local_ones(process_pool):
    tasks = [(40, 150, 11), (40, 250, 12)]
    remote = run_blocks(_blocks.sample_of, tasks, executor=process_pool).results
    local = [_blocks.sample_of(t, None) for t in tasks]
    for a, b in zip(remote, local):
        assert_same_sample(a, b)
    assert_same_sample(remote[0] + remote[1], tarvel.concat(local))
    assert (remote[0] + remote[1]).tours == 400


@pytest.mark.usefixtures("small_blocks")
def test_a_stopped_sampler_returns_its_leading_blocks(tmp_path):
    full = tarvel.perm(60, 400, "cubic", contact=0.3, seed=5, keep=None)
    partial = tarvel.perm(
        60,
        400,
        "cubic",
        contact=0.3,
        seed=5,
        keep=None,
        workers=2,
        progress=_blocks.interrupt_at(0.5),
    )
    assert not partial.complete and 0 < partial.tours < full.tours
    assert_prefix(partial, full)


def assert_prefix(partial, full):
    """The chains of ``partial`` are the first chains of ``full``, tour by tour."""
    n = len(partial.log_weights)
    assert n < len(full.log_weights)
    assert np.array_equal(partial.log_weights, full.log_weights[:n])
    assert np.array_equal(partial.points, full.points[:n])
    assert np.array_equal(partial.tour, full.tour[:n])
    assert full.tour[n] >= partial.tours  # whole tours only


SAMPLER_CHILD = textwrap.dedent(
    """
    import concurrent.futures as cf, multiprocessing, sys
    import tarvel
    from tarvel._samplers import growth

    kind, path = sys.argv[1], sys.argv[2]
    growth.MIN_BLOCK_SITES = 0  # many blocks, as in a long run

    def report(done):
        if done >= 0.3:
            print("go", flush=True)

    def run(**options):
        sample = tarvel.perm(200, 6000, "cubic", seed=44, keep=None, progress=report, **options)
        sample.save(path)
        print("saved", flush=True)

    if kind == "threads":
        run(workers=2)
    else:
        with cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
            run(executor=pool)
    """
)


@pytest.mark.usefixtures("small_blocks")
@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_sigint_stops_a_seeded_run_with_its_leading_blocks(kind, tmp_path):
    path = tmp_path / "partial.npz"
    child = subprocess.Popen(
        [sys.executable, "-c", SAMPLER_CHILD, kind, str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        assert child.stdout.readline().strip() == "go", child.stderr.read()
        os.killpg(child.pid, signal.SIGINT)  # Ctrl-C at a terminal: the whole group
        out, err = child.communicate(timeout=120)  # a guard against a hang, not a timing check
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 0 and "saved" in out, err
    partial = tarvel.load(path)
    full = tarvel.perm(200, 6000, "cubic", seed=44, keep=None, workers=2)
    assert not partial.complete and 0 < partial.tours < full.tours
    assert_prefix(partial, full)


# ---------------------------------------------------------------------------
# Ctrl-C at any moment of a sampler call, its setup included

#: Calls of some seconds each, unless stopped.
SAMPLER_CALLS = {
    "rosenbluth": lambda: tarvel.rosenbluth(300, 10**5, "cubic", seed=1, keep=0),
    "perm": lambda: tarvel.perm(300, 10**4, "cubic", seed=1, keep=0),
    "flatperm": lambda: tarvel.flatperm(64, "square", tours=2000, seed=1),
    "pivot": lambda: tarvel.pivot(10**4, 10**7, "square", seed=1),
    "fold": lambda: tarvel.fold("HPHPPHHPHPPHPHHPPHPH", tours=10**6, seed=1),
    "fold on 2 workers": lambda: tarvel.fold(
        "HPHPPHHPHPPHPHHPPHPH", tours=10**6, seed=1, workers=2
    ),
}


@pytest.fixture
def ctrl_c_swallowed_in_setup(monkeypatch):
    """Ctrl-C while a sampler sets up its run, inside code that swallows
    KeyboardInterrupt, as compiled code that clears errors does (NumPy's
    modules imported on first use did)."""
    original = _seeds.seed_sequence

    def seed_sequence(seed=None):
        try:
            signal.raise_signal(signal.SIGINT)
        except KeyboardInterrupt:
            pass
        return original(seed)

    for module in (_seeds, flatperm, pivot):
        monkeypatch.setattr(module, "seed_sequence", seed_sequence)


@pytest.mark.usefixtures("ctrl_c_swallowed_in_setup")
@pytest.mark.parametrize("call", list(SAMPLER_CALLS))
def test_a_ctrl_c_while_a_sampler_sets_up_is_not_lost(call):
    result = SAMPLER_CALLS[call]()
    assert not result.complete  # stopped at once (it used to run to its end)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


#: Calls that run for minutes unless stopped.
LONG_CALLS = {
    "rosenbluth": "tarvel.rosenbluth(300, 10**7, 'cubic', seed=1, keep=0)",
    "perm": "tarvel.perm(300, 10**6, 'cubic', seed=1, keep=0)",
    "flatperm": "tarvel.flatperm(64, 'square', tours=20000, seed=1)",
    "pivot": "tarvel.pivot(10**5, 10**9, 'cubic', seed=1)",
    "fold": "tarvel.fold('HP' * 40, seconds=600, seed=1)",
    "fold on 2 workers": "tarvel.fold('HP' * 40, seconds=600, seed=1, workers=2)",
}

STRESS_CHILD = """
import sys, tarvel
try:
    print("ready", flush=True)
    result = eval(sys.argv[1])
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("stopped" if not result.complete else "complete", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("call", list(LONG_CALLS))
def test_ctrl_c_at_a_random_moment_stops_a_sampler(call):
    # Each trial a fresh interpreter, so that what happens only in a process's
    # first call (imports on first use) is met too; the moments are seeded.
    moments = random.Random(call)
    outcomes = []
    for _ in range(12):
        child = subprocess.Popen(
            [sys.executable, "-c", STRESS_CHILD, LONG_CALLS[call]],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            assert child.stdout.readline().strip() == "ready", child.stderr.read()
            time.sleep(moments.uniform(0.0, 0.15))
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)  # a guard against a hang, not a timing check
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        outcomes.append(out.split()[-1] if out.split() else err[-300:])
    assert set(outcomes) <= {"stopped", "interrupted"}, outcomes


# Ctrl-C in the last moments of a call, when the last blocks finish while the
# stop is on its way: a Ctrl-C that came before the call returned must stop it.
END_CHILD = """
import random, signal, sys, time
import tarvel

def call():
    return tarvel.perm(1000, 2000, "cubic", seed=1)

fired = []
def alarm(signum, frame):
    fired.append(time.monotonic())
    signal.raise_signal(signal.SIGINT)

signal.signal(signal.SIGALRM, alarm)
lengths = []
for _ in range(2):
    start = time.monotonic()
    call()
    lengths.append(time.monotonic() - start)
moments = random.Random(int(sys.argv[1]))
for _ in range(int(sys.argv[2])):
    fired.clear()
    outcome, returned = None, float("inf")
    try:
        signal.setitimer(signal.ITIMER_REAL, min(lengths) * moments.uniform(0.5, 1.0))
        try:
            outcome = "complete" if call().complete else "stopped"
        finally:
            returned = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0)
    except KeyboardInterrupt:  # from the call, or from a timer that fired after it
        signal.setitimer(signal.ITIMER_REAL, 0)
        # With a result in hand the call had returned: the Ctrl-C reached its caller
        # (between the return and the line that notes it), so it was not lost.
        outcome = "interrupted" if outcome is None else outcome + "-then-interrupted"
    print(outcome, "during" if fired and fired[0] < returned else "after", flush=True)
"""


def test_ctrl_c_near_the_end_of_a_call_stops_it():
    # One interpreter, seeded moments; a call of about 0.2 s, 16 times.
    child = subprocess.run(
        [sys.executable, "-c", END_CHILD, "1", "16"], capture_output=True, text=True, timeout=300
    )
    assert child.returncode == 0, child.stderr[-2000:]
    outcomes = [tuple(line.split()) for line in child.stdout.splitlines()]
    during = [outcome for outcome, when in outcomes if when == "during"]
    assert during, outcomes  # the timer fired while a call ran at least once
    # A Ctrl-C before the call returned stops it, or reaches the caller: never lost.
    assert "complete" not in during, outcomes
    assert set(during) <= {"stopped", "interrupted", "complete-then-interrupted",
                           "stopped-then-interrupted"}, outcomes  # fmt: skip


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_native_records_travel_by_pickle_at_every_protocol(protocol):
    # A block's record comes back from a worker process or a cluster pickled.
    from tarvel import _core

    block = _core.grow_block(
        12, 6, tarvel.as_lattice("square").steps, np.arange(8, dtype=np.uint32)
    )
    again = pickle.loads(pickle.dumps(block, protocol=protocol))
    assert type(again) is type(block) and again.tours == 6
    np.testing.assert_array_equal(again.sums["w"], block.sums["w"])
    stretch = _core.pivot_rod(tarvel.as_lattice("cubic").steps, 20, np.ones(1, np.uint32)).run(
        40, 4
    )
    assert pickle.loads(pickle.dumps(stretch, protocol=protocol)).accepted == stretch.accepted
