"""Commands with checkpoints: killed at random moments (SIGKILL, in subprocesses) and
resumed, every command's results are those of the run never killed; no checkpoint is
left half-written; the work lost is at most about one interval; a client of a Dask
cluster killed and restarted against the same or a new scheduler finishes the same run;
the refusals of --resume and --extend are one line and exit code 2."""

import argparse
import json
import random
import re
import signal
import subprocess
import sys
import time

import pytest

import tarvel
from helpers import kills
from tarvel import cli

#: The interval of the trials: short, so that small runs write many checkpoints.
EVERY = 0.3
#: How much later than the interval a checkpoint may be on a loaded machine.
SLACK = 2.0

# Small runs of every command (a few seconds each), and the files compared.
COMMANDS = {
    "scaling-perm": (
        ["scaling", "--lattice", "square", "--monomers", 150, "--tours", 160_000, "--seed", 1],
        ["scaling.csv", "summary.json"],
    ),
    "scaling-rosenbluth": (
        ["scaling", "--method", "rosenbluth", "--monomers", 100, "--chains", 300_000,
         "--seed", 2],
        ["scaling.csv", "summary.json"],
    ),
    "scaling-pivot": (
        ["scaling", "--method", "pivot", "--monomers", 3000, "--attempts", 200_000,
         "--chains", 2, "--seed", 3],
        ["scaling.csv", "summary.json"],
    ),
    "collapse": (
        ["collapse", "--lattice", "square", "--monomers", 36, "--tours", 100_000, "--blocks", 8,
         "--seed", 4, "--no-plots"],
        ["collapse.txt", "summary.json"],
    ),
    "theta": (
        ["theta", "--lattice", "square", "--monomers", 64, "--tours", 100_000, "--betas", 0.62,
         0.7, "--blocks", 4, "--points", 9, "--seed", 5],
        ["theta.csv", "summary.json"],
    ),
    "adsorption": (
        ["adsorption", "--lattice", "square", "--monomers", 128, "--n-fit", 16, "--tours",
         60_000, "--seed", 8],
        ["adsorption.csv", "summary.json"],
    ),
    "pull": (
        ["pull", "--lattice", "square", "--monomers", 20, "--tours", 30_000, "--seed", 9],
        ["pull.csv", "summary.json"],
    ),
    # Bounded by tours alone, a search repeats bit for bit; it prints its header at the end.
    "fold": (
        ["fold", "HPHPPHHPHPPHPHHPPHPHPHHPPH", "--tours", 150_000, "--seed", 6],
        ["summary.json"],
    ),
}  # fmt: skip


def _argv(name, folder):
    argv, _ = COMMANDS[name]
    return [*argv, "--no-progress", "--checkpoint-every", f"{EVERY}s", "--out", folder]


#: How a command says how long its sampling took.
_TOOK = re.compile(r"(?:took |blocks, |searched )(\d+(?:\.\d+)?) s\b")


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    """Each command's results never killed, how long its sampling took, its exit code."""
    done = {}

    def run(name):
        if name not in done:
            folder = tmp_path_factory.mktemp(name)
            began = time.monotonic()
            out = kills.command(_argv(name, folder / "out"), folder)
            # 1: a study that found no estimate (a result too, the same when resumed).
            assert out.returncode in (0, 1), out.stderr[-2000:]
            took = _TOOK.search(out.stdout)
            done[name] = (
                kills.results(folder / "out", COMMANDS[name][1]),
                float(took.group(1)) if took else time.monotonic() - began,
                out.returncode,
            )
        return done[name]

    return run


def _trial(name, fraction, tmp_path, uninterrupted):
    """Kill ``name`` at ``fraction`` of its sampling's usual time (past 1: while it
    writes its results, or after), resume it, compare: the Trial."""
    expected, took, code = uninterrupted(name)
    folder = tmp_path / name
    folder.mkdir()
    out = folder / "out"
    argv = _argv(name, out)
    trial = kills.kill(argv, folder, fraction * took, out, header=name != "fold")
    trial.command = name
    if trial.checkpoint:
        # Lost: the work since the last checkpoint, none once the run had finished.
        if trial.progress < 1.0:
            assert trial.age is not None and trial.age <= EVERY + SLACK, trial
        again = kills.command([*argv[:-2], "--resume", out], folder)
    else:
        # Killed before its first checkpoint was due: it has all to do again.
        assert fraction * took <= EVERY + SLACK, trial
        again = kills.command([*argv, "--force"], folder)
    assert again.returncode == code, again.stderr[-2000:]
    if trial.checkpoint:
        assert "resumed from checkpoint" in again.stdout
    trial.same = kills.results(out, COMMANDS[name][1]) == expected
    assert trial.same, name
    assert kills.no_leftovers(out)
    return trial


@pytest.mark.parametrize(
    "name, fraction",
    [
        ("scaling-perm", 0.5),
        ("scaling-pivot", 0.6),
        ("collapse", 0.5),
        ("theta", 0.7),
        ("fold", 0.4),
    ],  # fmt: skip
)
def test_a_command_killed_and_resumed_gives_the_results_never_killed(
    name, fraction, tmp_path, uninterrupted
):
    _trial(name, fraction, tmp_path, uninterrupted)


@pytest.mark.slow
def test_kills_at_random_moments_over_the_commands(tmp_path, uninterrupted, capsys):
    # 24 trials, three of each command, at moments drawn from a seeded generator over
    # the sampling and a little past it (when the command writes its results).
    rng = random.Random(2024)
    names = list(COMMANDS) * 3
    trials = []
    for k, name in enumerate(names):
        sub = tmp_path / f"t{k}"
        sub.mkdir()
        trials.append(_trial(name, rng.uniform(0.02, 1.1), sub, uninterrupted))
    with capsys.disabled():
        print("\nkill-and-resume trials:")
        for t in trials:
            age = "-" if t.age is None else f"{t.age:.2f} s"
            print(
                f"  {t.command:18s} killed {t.after:5.2f} s in: checkpoint "
                f"{'yes' if t.checkpoint else 'no '} {100 * t.progress:5.1f}% done, written "
                f"{age} before, {'in a write' if t.cut_write else 'between writes'}; "
                f"same results: {t.same}"
            )
    assert len(trials) >= 20 and all(t.same for t in trials)
    assert any(0 < t.progress < 1 for t in trials)


def test_a_kill_during_a_checkpoint_write_leaves_the_one_before_whole(tmp_path, uninterrupted):
    # The third write is held half-way (its temporary file written in part) while the
    # process is killed: the checkpoint on disk is the second one, whole.
    hold = tmp_path / "holding"
    code = "\n".join(
        [
            "import sys, time",
            "from tarvel._checkpoint import files",
            "write, count = files._write_members, [0]",
            "def held(f, arrays):",
            "    count[0] += 1",
            "    if count[0] == 3:",
            "        f.write(b'PK' + bytes(1000)); f.flush()",
            f"        open({str(hold)!r}, 'w').close(); time.sleep(60)",
            "    return write(f, arrays)",
            "files._write_members = held",
            "from tarvel.cli import main",
            "sys.exit(main(sys.argv[1:]))",
        ]
    )
    out = tmp_path / "out"
    argv = _argv("scaling-perm", out)
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, argv)], cwd=tmp_path,
                            stdout=subprocess.DEVNULL, env=kills.environment())  # fmt: skip
    for _ in range(600):
        if hold.exists() or proc.poll() is not None:
            break
        time.sleep(0.05)
    assert hold.exists(), "the third write never came"
    proc.kill()
    proc.wait(timeout=60)
    assert list(out.glob(".checkpoint.npz.*.tmp"))  # the write the kill cut short
    info = tarvel.Checkpoint(out).info()  # the one before, whole
    assert not info.finished and info.progress < 1
    again = kills.command([*argv[:-2], "--resume", out], tmp_path)
    assert again.returncode == 0, again.stderr[-2000:]
    assert kills.no_leftovers(out)
    assert kills.results(out, COMMANDS["scaling-perm"][1]) == uninterrupted("scaling-perm")[0]


def test_sigterm_writes_a_checkpoint_the_run_resumes_from(tmp_path, uninterrupted):
    expected, took, _ = uninterrupted("scaling-perm")
    out = tmp_path / "out"
    argv = [*_argv("scaling-perm", out)]
    argv[argv.index("--checkpoint-every") + 1] = "1h"  # none due: the stop itself writes one
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarvel", *map(str, argv)],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=kills.environment(),
    )
    proc.stdout.readline()
    time.sleep(0.4 * took)  # while it samples
    proc.send_signal(signal.SIGTERM)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 143, stderr[-2000:]
    info = tarvel.Checkpoint(out).info()
    assert not info.finished and 0 < info.progress < 1
    again = kills.command([*argv[:-2], "--resume", out], tmp_path)
    assert again.returncode == 0, again.stderr[-2000:]
    assert kills.results(out, COMMANDS["scaling-perm"][1]) == expected
    summary = json.loads((out / "summary.json").read_text())
    assert summary["resumed_from"]["progress"] == pytest.approx(info.progress)


# -- Dask: the client killed, restarted against the same scheduler or a new one ---------


def _cluster():
    distributed = pytest.importorskip("distributed")
    return distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
    )


@pytest.mark.distributed
def test_a_killed_client_resumes_against_the_same_or_a_new_scheduler(tmp_path, uninterrupted):
    expected, took, _ = uninterrupted("scaling-perm")
    for k, same_scheduler in enumerate((True, False)):
        out = tmp_path / f"out{k}"
        with _cluster() as first:
            argv = [*_argv("scaling-perm", out), "--scheduler", first.scheduler_address]
            trial = kills.kill(argv, tmp_path, 0.6 * took, out)
            assert trial.checkpoint
            if same_scheduler:
                again = kills.command([*argv[:-4], "--resume", out, *argv[-2:]], tmp_path)
        if not same_scheduler:
            with _cluster() as second:
                resumed = [*argv[:-4], "--resume", out, "--scheduler", second.scheduler_address]
                again = kills.command(resumed, tmp_path)
        assert again.returncode == 0, again.stderr[-2000:]
        assert kills.results(out, COMMANDS["scaling-perm"][1]) == expected


# -- the options themselves ----------------------------------------------------------------


@pytest.mark.parametrize("command", cli.SUBCOMMANDS)
def test_every_command_takes_the_checkpoint_options(command):
    argv = [command, *(["HPPH"] if command == "fold" else [])]
    extra = ["--checkpoint-every", "10m", "--resume", "r", "--extend"]
    args = cli.build_parser().parse_args([*argv, *extra])
    assert (args.checkpoint_every, args.resume, args.extend) == ((600.0, None), "r", True)
    every = cli.build_parser().parse_args([*argv, "--checkpoint-every", "3blocks"])
    assert every.checkpoint_every == (None, 3) and every.resume is None
    # --extend's help names the counts this command has (scaling's named --minutes)
    parser = cli.build_parser()
    sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    own = sub.choices[command]
    named = re.search(r"larger count given \(([^)]*)\)", " ".join(own.format_help().split()))
    assert named and all(o in own._option_string_actions for o in named.group(1).split(", "))


def _run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


TINY = ["scaling", "--lattice", "square", "--monomers", 20, "--tours", 400, "--seed", 8,
        "--no-progress"]  # fmt: skip


def test_resume_says_so_and_extend_adds_to_the_run(capsys, tmp_path):
    out = tmp_path / "run"
    code, text, err = _run(capsys, *TINY, "--out", out)
    assert code == 0 and f"checkpoint: {out / 'checkpoint.npz'}" in text
    code, text, err = _run(capsys, *TINY[:-3], "--no-progress", "--resume", out)
    assert code == 0, err
    lines = text.splitlines()
    assert "seed 8" in lines[0] and lines[1].startswith(f"resumed from checkpoint {out}")
    code, text, err = _run(capsys, *TINY[:5], "--tours", 1200, "--resume", out, "--extend",
                           "--no-progress")  # fmt: skip
    assert code == 0, err
    assert text.splitlines()[1].startswith("extending the run of checkpoint")
    summary = json.loads((out / "summary.json").read_text())
    assert summary["tours"] == 1200 and summary["resumed_from"]["extended"] is True
    assert tarvel.load(out / "scaling.npz").sample.seeds[0].blocks == (range(48),)


def test_a_finished_pivot_study_says_it_is_not_extended_and_resumes_as_it_was(capsys, tmp_path):
    out = tmp_path / "run"
    argv = ["scaling", "--method", "pivot", "--monomers", 200, "--attempts", 4000, "--seed", 3,
            "--no-progress", "--out", out]  # fmt: skip
    code, text, err = _run(capsys, *argv)
    assert code == 0 and "a pivot study is not extended" in text
    first = json.loads((out / "summary.json").read_text())
    code, text, err = _run(capsys, *argv[:-2], "--resume", out)
    assert code == 0 and "the run had finished" in text.splitlines()[1]
    again = json.loads((out / "summary.json").read_text())
    assert again["nu"] == first["nu"] and again["nu_err"] == first["nu_err"]


REFUSED = [
    (["--extend"], "--extend goes with --resume"),
    (["--checkpoint-every", "5"], "give a time (30s, 5m, 2h)"),
    (["--checkpoint-every", "0m"], "must be positive"),
    (["--checkpoint-every", "1.5blocks"], "whole"),
    (["--resume", "{tmp}/nowhere"], "no checkpoint 'checkpoint.npz' in that folder"),
    (["--resume", "{tmp}/text.npz"], "not a checkpoint"),
    (["--resume", "{tmp}/run", "--contact", "0.5"], "model.contact 0.0 (now 0.5)"),
    (["--resume", "{tmp}/run", "--tours", "800"], "--extend"),
    (["--out", "{tmp}/killed"], "holds the checkpoint of an earlier run: give --resume"),
]


@pytest.mark.parametrize("extra, message", REFUSED, ids=[m for _, m in REFUSED])
def test_checkpoint_refusals_are_one_line_and_exit_code_2(capsys, tmp_path, extra, message):
    run = tmp_path / "run"
    assert _run(capsys, *TINY, "--out", run)[0] == 0
    killed = tmp_path / "killed"
    killed.mkdir()
    (killed / "checkpoint.npz").write_bytes((run / "checkpoint.npz").read_bytes())
    (tmp_path / "text.npz").write_text("not an archive")
    extra = [e.replace("{tmp}", str(tmp_path)) for e in extra]
    args = TINY if "--out" in extra else [*TINY, "--out", tmp_path / "new"]
    code, text, err = _run(capsys, *args, *extra)
    assert code == 2 and err.count("\n") == 1 and message in err, err


def test_a_refused_resume_names_the_checkpoint_it_read_and_leaves_no_folder(capsys, tmp_path):
    """Resumed into another --out with other settings, the refusal named the checkpoint
    it would have written (which did not exist) and left that folder behind, empty."""
    run, new = tmp_path / "run", tmp_path / "new"
    assert _run(capsys, *TINY, "--out", run)[0] == 0
    code, _, err = _run(capsys, *TINY, "--resume", run, "--contact", "0.5", "--out", new)
    assert code == 2 and repr(str(run / "checkpoint.npz")) in err, err
    assert not new.exists()
