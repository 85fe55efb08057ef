"""Commands that are stopped or cannot write: one line, the right exit code, no
traceback, and either what finished or nothing at all left behind."""

import errno
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from tarvel import cli
from tarvel.cli.common import NOTHING_FINISHED


def _run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def _signalled(argv, signum, after, tmp_path):
    """Run ``tarvel argv`` in a subprocess and send it ``signum`` once it has run
    ``after`` seconds past its header line."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarvel", *map(str, argv)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
    )
    first = proc.stdout.readline()  # the header: the run has started
    time.sleep(after)
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=120)
    return proc.returncode, first + out, err


@pytest.mark.parametrize(
    "argv",
    [
        ["scaling", "--lattice", "square", "--monomers", 200, "--tours", 2_000_000],
        ["scaling", "--method", "pivot", "--monomers", 4000, "--attempts", 10**7],
    ],
    ids=["perm", "pivot"],
)
@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_stopped_study_keeps_what_finished_or_leaves_nothing(tmp_path, argv, signum, code):
    out_dir = tmp_path / "o"
    argv = [*argv, "--seed", 1, "--no-progress", "--out", out_dir]
    returned, out, err = _signalled(argv, signum, 3.0, tmp_path)
    assert returned == code, err[-2000:]
    assert "Traceback" not in err and "Warning" not in err
    if NOTHING_FINISHED in out or "nothing written" in err:
        # The checkpoint of what ran is all that is written (the kill came before its first).
        assert not out_dir.exists() or [p.name for p in out_dir.iterdir()] == ["checkpoint.npz"]
    else:
        assert "stopped early" in out
        assert sorted(p.name for p in out_dir.iterdir()) == [
            "checkpoint.npz",
            "scaling.csv",
            "scaling.npz",
            "scaling.png",
            "summary.json",
        ]


def test_a_pivot_study_stopped_between_lengths_says_how_many_entered_the_fits(
    capsys, tmp_path, monkeypatch
):
    import json

    import tarvel
    from tarvel import _core
    from tarvel._studies import scaling as study

    # The chains of every length run in one runner, in length order (one worker here):
    # the first chain of the third length is stopped, as a raised stop token stops it.
    run_chain, calls = study._pivot.run_chain, []

    def stopped_at_the_third_length(task, stop):
        calls.append(1)
        if len(calls) > 2 * study.PIVOT_CHAINS:
            raise _core.Stopped()
        return run_chain(task, stop)

    monkeypatch.setattr(study._pivot, "run_chain", stopped_at_the_third_length)
    argv = ["scaling", "--method", "pivot", "--lattice", "square", "--monomers", 200]
    out_dir = tmp_path / "o"
    code, out, err = _run(capsys, *argv, "--attempts", 2000, "--seed", 1, "--no-progress",
                          "--out", out_dir)  # fmt: skip
    lengths = len(study.pivot_lengths(200))
    note = f"stopped early: only 2 of the {lengths} lengths were sampled and could enter the fits"
    assert code == 130 and "Traceback" not in err, err
    assert f"warning: {note}" in out
    assert note in json.loads((out_dir / "summary.json").read_text())["warnings"]
    again = tarvel.load(out_dir / "scaling.npz")
    assert note in again.plot()._suptitle.get_text()


def test_a_reader_that_closes_the_pipe_ends_the_output_not_the_run(tmp_path):
    # tarvel scaling | head: a BrokenPipeError traceback, exit 1 and no files.
    out_dir = tmp_path / "o"
    argv = ["scaling", "--lattice", "square", "--monomers", 100, "--tours", 20000, "--seed", 1]
    with subprocess.Popen(
        [sys.executable, "-m", "tarvel", *map(str, argv), "--no-progress", "--out", out_dir],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as proc:
        assert proc.stdout.readline().startswith("tarvel scaling: perm")  # the header
        proc.stdout.close()  # as head does: the table and the rest go nowhere
        err = proc.stderr.read()
        assert proc.wait(timeout=120) == 0 and err == "", err[-2000:]
    assert sorted(p.name for p in out_dir.iterdir()) == [
        "checkpoint.npz",
        "scaling.csv",
        "scaling.npz",
        "scaling.png",
        "summary.json",
    ]


# A Ctrl-C while tarvel imports, at the moment the import looks for one module.
STARTUP_CHILD = """
import runpy, signal, sys
route, module = sys.argv[1], sys.argv[2]
class Hook:
    def find_spec(self, name, path=None, target=None):
        if name == module:
            sys.meta_path.remove(self)
            print("ctrl-c", flush=True)
            signal.raise_signal(signal.SIGINT)
        return None
sys.meta_path.insert(0, Hook())
if route == "python -m tarvel":
    sys.argv, sys.orig_argv = ["-m", "--version"], [sys.executable, "-m", "tarvel", "--version"]
    runpy.run_module("tarvel", run_name="__main__", alter_sys=True)
elif route == "the tarvel script":
    sys.argv = ["/usr/local/bin/tarvel", "--version"]
    from tarvel.cli import main
    sys.exit(main())
else:  # a program of the user's
    try:
        import tarvel
    except KeyboardInterrupt:
        print("KeyboardInterrupt; tarvel imported:", "tarvel" in sys.modules)
    import tarvel
    print("again:", tarvel.perm(5, 10, "square", seed=1).tours)
"""


@pytest.mark.parametrize(
    "route, module",
    [
        ("python -m tarvel", "tarvel._samplers.growth"),
        ("python -m tarvel", "tarvel.cli.common"),
        ("the tarvel script", "tarvel._samplers.growth"),
        ("the tarvel script", "tarvel.cli.common"),
        ("import tarvel", "tarvel._samplers.growth"),
    ],
)
def test_a_ctrl_c_while_tarvel_imports(route, module):
    child = subprocess.run(
        [sys.executable, "-c", STARTUP_CHILD, route, module],
        capture_output=True,
        text=True,
        timeout=60,
    )
    lines = child.stdout.splitlines()
    assert lines[:1] == ["ctrl-c"], (child.stdout, child.stderr[-2000:])
    if route == "import tarvel":
        # The program gets its KeyboardInterrupt from the import, which works again after.
        assert lines[1:] == ["KeyboardInterrupt; tarvel imported: False", "again: 10"], lines
        assert child.returncode == 0, child.stderr[-2000:]
    else:
        # The command exits as at any later Ctrl-C, and quietly: it was a traceback (rc -2).
        assert child.returncode == 130 and child.stderr == "", child.stderr[-2000:]
        assert lines == ["ctrl-c"]


@pytest.mark.parametrize(
    "argv",
    [
        ["scaling", "--lattice", "square", "--monomers", 30, "--tours", 200],
        ["collapse", "--lattice", "square", "--monomers", 12, "--tours", 40],
        ["pull", "--lattice", "square", "--monomers", 12, "--tours", 40],
    ],
    ids=["scaling", "collapse", "pull"],
)
def test_a_command_stopped_before_any_work_finished_says_so_once(
    capsys, tmp_path, monkeypatch, argv
):
    # The runner as a Ctrl-C before the first block finished leaves it. Scaling
    # said "stopped early: the results below are from the work that finished",
    # then "nothing finished: no table, no fit, no files".
    from tarvel._runner import blocks

    def stopped(self, func, count, make_task, needs, stage=None):
        self.stopped = True
        return blocks.BlockResults([], complete=False)

    monkeypatch.setattr(blocks.BlockRunner, "run_chained", stopped)
    out_dir = tmp_path / "o"
    code, out, err = _run(capsys, *argv, "--seed", 1, "--no-progress", "--out", out_dir)
    assert code == 130 and err == "", err
    assert out.count(NOTHING_FINISHED) == 1 and "stopped early" not in out, out
    # No results; the checkpoint that keeps the run is all the folder holds.
    assert [p.name for p in out_dir.iterdir()] == ["checkpoint.npz"]
    assert f"--resume {out_dir} goes on with it" in out, out


def test_show_stopped_draws_from_what_finished_or_says_interrupted(tmp_path):
    target = tmp_path / "chain.png"
    argv = ["show", "--lattice", "cubic", "--monomers", 3000, "--tours", 3000, "--seed", 1]
    returned, out, err = _signalled([*argv, "--no-progress", "--out", target], signal.SIGINT,
                                    1.0, tmp_path)  # fmt: skip
    assert returned == 130, err[-2000:]
    assert "Traceback" not in err and "try more --tours" not in err
    # Stopped while the tours run, or (on a fast machine) while the chain is drawn.
    assert ("interrupted" in out + err and not target.exists()) or (
        "stopped early" in out and target.exists()
    )


def test_show_stopped_before_any_chain_is_interrupted_not_a_usage_error(
    capsys, tmp_path, monkeypatch
):
    import tarvel

    perm = tarvel.perm

    def stopped_at_once(monomers, tours, *args, **kwargs):
        sample = perm(monomers, 1, *args, **{**kwargs, "keep": 0})
        sample.complete = False
        return sample

    monkeypatch.setattr(tarvel, "perm", stopped_at_once)
    target = tmp_path / "chain.png"
    code, out, err = _run(capsys, "show", "--monomers", 50, "--out", target, "--no-progress")
    assert code == 130 and "interrupted" in out and err == ""
    assert not target.exists()


@pytest.mark.parametrize("command", ["scaling", "fold"])
def test_a_full_disk_is_one_line_exit_1_and_the_run_stays_in_its_checkpoint(
    capsys, tmp_path, monkeypatch, command
):
    import tarvel

    def full(self, path):
        with open(path, "wb") as f:
            f.write(b"partial")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    out_dir = tmp_path / "deep" / "out"
    argv = {
        "scaling": ["scaling", "--monomers", 12, "--tours", 20, "--seed", 1],
        "fold": ["fold", "HPPHHPH", "--tours", 20, "--seed", 1],
    }[command]
    with monkeypatch.context() as patched:
        patched.setattr(tarvel.ScalingResult, "save", full)
        patched.setattr(tarvel.FoldResult, "save", full)
        code, out, err = _run(capsys, *argv, "--no-progress", "--out", out_dir)
    assert code == 1
    assert err.count("\n") == 1 and "No space left on device" in err and "--out" in err
    assert f"--resume {out_dir} goes on with it" in err
    assert [p.name for p in out_dir.iterdir()] == ["checkpoint.npz"]
    # Once there is room, the resumed run writes its results without growing anything.
    code, out, err = _run(capsys, *argv, "--no-progress", "--resume", out_dir)
    assert code == 0, err
    assert "the run had finished" in out and (out_dir / "summary.json").exists()


@pytest.mark.parametrize(
    "argv, exact",
    [
        (["--tours", 2000], "nu = 1  from <R^2>_n (reference 1: equal)"),
        (["--method", "pivot", "--monomers", 60, "--attempts", 2000], "nu = 1  from <R^2>_n"),
    ],
    ids=["perm", "pivot"],
)
def test_exact_estimates_on_the_line_print_as_exact(capsys, tmp_path, argv, exact):
    code, out, err = _run(
        capsys, "scaling", "--lattice", "line", "--seed", 1, "--no-progress", *argv,
        "--out", tmp_path,
    )  # fmt: skip
    assert code == 0, err
    assert exact in out
    assert "+-" not in out.split("nu = ", 1)[1].splitlines()[0]
    # Every walk is straight: no error anywhere (the rounding of the sums once
    # printed <Rg^2> = 7499.916667 +- 0.000012), and no warning about them.
    assert "+-" not in out and "warning" not in out
    table = np.genfromtxt(tmp_path / "scaling.csv", delimiter=",", names=True, skip_header=1)
    errors = [name for name in table.dtype.names if name.endswith("_err")]
    assert all(not table[name].any() for name in errors), errors
