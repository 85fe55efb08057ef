"""The command line: arguments, errors, files and reproducibility."""

import json
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tarvel
from tarvel import cli
from tarvel._results.scaling import readable_lengths
from tarvel.cli.common import Staged
from tarvel.stats import format_value


def _run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


# ---------------------------------------------------------------------------
# Bad input: exit code 2, one line on stderr, nothing written.

BAD_SCALING = [
    (["--lattice", "hexagonal"], "unknown lattice 'hexagonal'"),
    (["--monomers", "0"], "--monomers"),
    (["--monomers", "-4"], "--monomers"),
    (["--monomers", "ten"], "--monomers"),
    (["--tours", "-1"], "negative"),
    (["--method", "rosenbluth", "--chains", "-3"], "negative"),
    (["--method", "pivot", "--attempts", "-10"], "negative"),
    (["--tours", "0"], "at least 1"),
    (["--method", "fancy"], "invalid choice"),
    (["--method", "rosenbluth", "--tours", "5"], "--tours does not apply"),
    (["--method", "pivot", "--contact", "-1"], "pivot"),
    (["--beta", "0"], "--beta"),
    (["--beta", "nan"], "--beta"),
    (["--seed", "-1"], "negative"),
    (["--workers", "0"], "--workers"),
    (["--monomers", "50", "--fit-min", "40", "--fit-max", "30"], "fit range"),
    (["--monomers", "50", "--fit-max", "80"], "beyond the longest chain"),
    (["--monomers", "50", "--fit-min", "1"], "n = 2 at least"),
    (["--delta", "-0.5"], "--delta"),
    # energies whose Boltzmann factors swamp the log weights (they printed
    # RuntimeWarnings and chi^2/dof = inf), negative ones in the next token too
    (["--contact", "1e30"], "beta * contact = 1e+30 is too large"),
    (["--contact", "1e300"], "beta * contact = 1e+300 is too large"),
    (["--contact", "-1e30"], "beta * contact = -1e+30 is too large"),
    (["--stiffness", "-1E300"], "beta * stiffness = -1e+300 is too large"),
    (["--contact", "-inf"], "--contact: must be a finite number"),
]


@pytest.mark.parametrize("argv, message", BAD_SCALING, ids=[" ".join(a) for a, _ in BAD_SCALING])
def test_scaling_bad_arguments(capsys, tmp_path, argv, message):
    out_dir = tmp_path / "out"
    code, out, err = _run(capsys, "scaling", "--out", str(out_dir), "--no-progress", *argv)
    assert code == 2
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("tarvel scaling: error:")
    assert message in err
    assert not out_dir.exists()


BAD_SHOW = [
    (["--lattice", "triangular"], "unknown lattice"),
    (["--monomers", "0"], "--monomers"),
    (["--tours", "-2"], "negative"),
]


@pytest.mark.parametrize("argv, message", BAD_SHOW, ids=[" ".join(a) for a, _ in BAD_SHOW])
def test_show_bad_arguments(capsys, tmp_path, argv, message):
    target = tmp_path / "chain.png"
    code, out, err = _run(capsys, "show", "--out", str(target), *argv)
    assert code == 2
    assert err.count("\n") == 1 and err.startswith("tarvel show: error:")
    assert message in err
    assert not target.exists()


#: What every command takes, with the arguments a command needs besides.
COMMON = ["--lattice", "square", "--seed", "1", "--out", "x", "--force", "--no-progress"]
PARALLEL = ["--workers", "2", "--scheduler", "tcp://localhost:8786"]
NEEDS = {"fold": ["HPPH"]}


@pytest.mark.parametrize("command", cli.SUBCOMMANDS)
def test_every_command_takes_the_common_options(command):
    argv = [command, *NEEDS.get(command, []), *COMMON, *PARALLEL]
    args = cli.build_parser().parse_args(argv)
    assert (args.lattice, args.seed, args.out, args.force, args.no_progress) == (
        "square", 1, "x", True, True
    )  # fmt: skip
    assert (args.workers, args.scheduler) == (2, "tcp://localhost:8786")


def test_show_replaces_an_earlier_picture_only_with_force(capsys, tmp_path):
    target = tmp_path / "chain.png"
    target.write_bytes(b"earlier")
    argv = ["show", "--monomers", "10", "--seed", "1", "--no-progress", "--out", str(target)]
    code, out, err = _run(capsys, *argv)
    assert code == 2 and "--force" in err and err.count("\n") == 1 and out == ""
    assert target.read_bytes() == b"earlier"
    code, out, err = _run(capsys, *argv, "--force")
    assert code == 0, err
    assert _png_size(target) == (600, 600)


def test_unwritable_folder_is_refused_before_any_work(capsys, tmp_path):
    # A regular file where a folder should be: unwritable even for root.
    blocker = tmp_path / "taken"
    blocker.write_text("not a folder")
    code, out, err = _run(
        capsys, "scaling", "--monomers", "10", "--tours", "2", "--out", str(blocker / "out")
    )
    assert code == 2
    assert err.count("\n") == 1 and "cannot write to folder" in err
    assert out == ""
    code, out, err = _run(capsys, "show", "--monomers", "10", "--out", str(blocker / "c.png"))
    assert code == 2 and "cannot write to folder" in err and err.count("\n") == 1


def test_collapse_checks_its_folder_before_any_work(capsys, tmp_path, monkeypatch):
    import tarvel

    def no_work(*args, **kwargs):
        raise AssertionError("the run started before --out was checked")

    monkeypatch.setattr(tarvel, "flatperm", no_work)
    blocker = tmp_path / "taken"
    blocker.write_text("not a folder")
    code, out, err = _run(capsys, "collapse", "--monomers", "8", "--out", str(blocker / "out"))
    assert code == 2 and err.count("\n") == 1 and "cannot write to folder" in err


RESULTS = {
    "scaling": (["--monomers", "12", "--tours", "20", "--no-progress"], "scaling.csv"),
    "collapse": (["--lattice", "square", "--monomers", "8", "--tours", "20"], "collapse.txt"),
    "pull": (["--lattice", "square", "--monomers", "8", "--tours", "20"], "pull.csv"),
}


@pytest.mark.parametrize("command", sorted(RESULTS))
def test_earlier_results_are_replaced_only_with_force(capsys, tmp_path, command):
    argv, table = RESULTS[command]
    out_dir = tmp_path / "out"
    code, _, err = _run(capsys, command, *argv, "--seed", "1", "--out", str(out_dir))
    assert code == 0, err
    first = (out_dir / table).read_bytes()
    code, out, err = _run(capsys, command, *argv, "--seed", "2", "--out", str(out_dir))
    assert code == 2 and err.count("\n") == 1 and "--force" in err and table in err
    assert (out_dir / table).read_bytes() == first
    code, _, err = _run(capsys, command, *argv, "--seed", "2", "--out", str(out_dir), "--force")
    assert code == 0, err
    assert (out_dir / table).read_bytes() != first


def test_sigterm_while_writing_leaves_only_the_checkpoint(tmp_path):
    # SIGTERM arrives once the plot is written, before the files are renamed:
    # no result is written, and the run's checkpoint (written when it ended) stays.
    code = "\n".join(
        [
            "import os, signal, sys, time",
            "import tarvel._plotting as plotting",
            "real = plotting.scaling_figure",
            "def then_terminated(*args, **kwargs):",
            "    real(*args, **kwargs)",
            "    os.kill(os.getpid(), signal.SIGTERM)",
            "    time.sleep(30)",
            "plotting.scaling_figure = then_terminated",
            "from tarvel.cli import main",
            "sys.exit(main(sys.argv[1:]))",
        ]
    )
    out_dir = tmp_path / "out"
    argv = ["scaling", "--monomers", "12", "--tours", "20", "--no-progress", "--out", str(out_dir)]
    done = subprocess.run(
        [sys.executable, "-c", code, *argv], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 143, done.stderr[-2000:]
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("tarvel scaling: error: terminated, no results written; the run is")
    assert f"--resume {out_dir} goes on with it" in last
    assert [p.name for p in out_dir.iterdir()] == ["checkpoint.npz"]


@pytest.mark.parametrize("argv", [[], ["nonsense"], ["scaling", "--no-such-option"]])
def test_usage_errors_without_a_valid_command(capsys, argv):
    code, out, err = _run(capsys, *argv)
    assert code == 2
    assert "tarvel" in err


@pytest.mark.parametrize("command", ["scaling", "show"])
def test_help_has_examples(capsys, command):
    code, out, err = _run(capsys, command, "--help")
    assert code == 0
    assert "examples:" in out and f"tarvel {command}" in out


def test_python_dash_m_runs_the_command_line():
    done = subprocess.run(
        [sys.executable, "-m", "tarvel", "--help"], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0
    assert "scaling" in done.stdout and "show" in done.stdout


def test_staged_files_appear_together_or_not_at_all(tmp_path):
    with pytest.raises(RuntimeError):
        with Staged(tmp_path) as staged:
            staged.path("a.csv").write_text("partial")
            raise RuntimeError("failed while writing the second file")
    assert list(tmp_path.iterdir()) == []
    with Staged(tmp_path) as staged:
        staged.path("a.csv").write_text("whole")
        staged.path("b.png").write_bytes(b"png")
        assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith(".")) == []
        staged.commit()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.csv", "b.png"]
    assert (tmp_path / "a.csv").read_text() == "whole"


@pytest.mark.parametrize(
    "value, error, text",
    [
        (0.58764, 0.0012, "0.5876 +- 0.0012"),
        (3955.4, 12.3, "3955 +- 12"),
        (12.0, 0.0, "12"),
        (1.5, float("nan"), "1.5"),
        # An error at the rounding of the value is none: the value is exact.
        (2.890371757896161, 4.7e-11, "2.8903717579"),
    ],
)
def test_value_with_error_shows_two_significant_digits_of_the_error(value, error, text):
    assert format_value(value, error) == text


def test_readable_lengths_end_at_the_longest_chain():
    assert readable_lengths(1000) == [2, 3, 5, 10, 20, 30, 50, 100, 200, 300, 500, 1000]
    assert readable_lengths(64)[-1] == 64
    assert readable_lengths(1) == [1]


def test_scheduler_without_dask_or_cluster_is_a_clear_error(capsys, tmp_path, monkeypatch):
    # Without 'distributed' installed, or with no scheduler at the address, the
    # run stops with one line and exit code 2 before any file is written.
    monkeypatch.setitem(sys.modules, "distributed", None)
    out_dir = tmp_path / "out"
    code, out, err = _run(
        capsys,
        "scaling",
        "--monomers",
        "10",
        "--tours",
        "2",
        "--no-progress",
        "--scheduler",
        "tcp://127.0.0.1:9",
        "--out",
        str(out_dir),
    )
    assert code == 2
    assert err.count("\n") == 1 and "distributed" in err
    assert not out_dir.exists()


# ---------------------------------------------------------------------------
# Tiny runs of the real samplers.

TINY = ["--monomers", "24", "--no-progress"]
COLUMNS = ["n", "log_z", "log_z_err", "r2", "r2_err", "rg2", "rg2_err", "chains", "ess"]


def _png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


@pytest.mark.parametrize(
    "method_args",
    [["--tours", "40"], ["--method", "rosenbluth", "--chains", "80"]],
    ids=["perm", "rosenbluth"],
)
def test_scaling_tiny_run_writes_table_files_and_plot(capsys, tmp_path, method_args):
    out_dir = tmp_path / "nested" / "out"
    code, out, err = _run(
        capsys, "scaling", *TINY, *method_args, "--seed", "5", "--out", str(out_dir)
    )
    assert code == 0, err
    assert "nu = " in out and "mu = " in out
    assert f"plot: {out_dir / 'scaling.png'}" in out
    assert sorted(p.name for p in out_dir.iterdir()) == [
        "checkpoint.npz",
        "scaling.csv",
        "scaling.npz",
        "scaling.png",
        "summary.json",
    ]
    lines = (out_dir / "scaling.csv").read_text().splitlines()
    assert lines[0].startswith("# tarvel scaling: ") and "seed 5" in lines[0]
    assert lines[1].split(",") == COLUMNS
    assert [int(line.split(",")[0]) for line in lines[2:]] == list(range(1, 25))
    table = np.genfromtxt(out_dir / "scaling.csv", delimiter=",", names=True, skip_header=1)
    assert table["n"].tolist() == list(range(1, 25))
    assert _png_size(out_dir / "scaling.png") == (1100, 450)
    again = tarvel.load(out_dir / "scaling.npz")
    assert again.monomers == 24 and again.sample.monomers == 24
    summary = json.loads((out_dir / "summary.json").read_text())
    assert again.estimates["nu"].value == summary["nu"]
    assert again.estimates["nu"].error == summary["nu_err"]


def test_negative_numbers_in_scientific_notation_are_values(capsys, tmp_path):
    # argparse alone read "-1e-1" as an unknown option: "expected one argument".
    code, out, err = _run(
        capsys, "scaling", *TINY, "--tours", "20", "--seed", "1", "--out", str(tmp_path / "o"),
        "--contact", "-1e-1", "--stiffness", "-.5E-1",
    )  # fmt: skip
    assert code == 0, err
    assert "contact -0.1 (> 0 attracts), stiffness -0.05" in out.splitlines()[0]


def test_energies_beyond_what_a_log_weight_holds_are_refused_by_name():
    from tarvel._studies.scaling import MAX_LOG_WEIGHT_ENERGY, scaling_plan

    for energy in (1e30, 1e300, -1e30):
        with pytest.raises(ValueError, match="beta \\* contact .* too large"):
            tarvel.scaling(100, "cubic", contact=energy, seed=1)
    with pytest.raises(ValueError, match="beta \\* stiffness .* too large"):
        scaling_plan(100, "square", stiffness=1e6, beta=1e3)
    # 100 sites on the cubic lattice hold at most 201 contacts: just within the bound.
    scaling_plan(100, "cubic", contact=MAX_LOG_WEIGHT_ENERGY / 201)


def test_same_seed_same_csv_other_seed_other_csv(capsys, tmp_path):
    csv = []
    for name, seed, workers in (("a", "11", "1"), ("b", "11", "2"), ("c", "12", "1")):
        code, _, err = _run(
            capsys,
            "scaling",
            *TINY,
            "--tours",
            "30",
            "--seed",
            seed,
            "--workers",
            workers,
            "--out",
            str(tmp_path / name),
        )
        assert code == 0, err
        csv.append((tmp_path / name / "scaling.csv").read_text())
    assert csv[0] == csv[1]
    assert csv[0] != csv[2]


def test_drawn_seed_is_printed_and_repeats_the_run(capsys, tmp_path):
    code, out, _ = _run(capsys, "scaling", *TINY, "--tours", "20", "--out", str(tmp_path / "a"))
    assert code == 0
    seed = out.split("seed ", 1)[1].split()[0]
    assert len(seed) <= 12 and f"give --seed {seed} to repeat this run" in out
    code, _, _ = _run(
        capsys, "scaling", *TINY, "--tours", "20", "--seed", seed, "--out", str(tmp_path / "b")
    )
    assert code == 0
    first, second = (tmp_path / d / "scaling.csv" for d in "ab")
    assert first.read_text() == second.read_text()


def test_progress_bar_goes_to_stderr_with_time_left(capsys, tmp_path):
    code, out, err = _run(
        capsys,
        "scaling",
        "--monomers",
        "20",
        "--tours",
        "20",
        "--seed",
        "1",
        "--out",
        str(tmp_path),
    )
    assert code == 0
    assert "elapsed" in err and "left" in err
    assert "left" not in out


def test_table_rows_and_fit_lines(capsys, tmp_path):
    code, out, _ = _run(
        capsys, "scaling", *TINY, "--tours", "40", "--seed", "2", "--out", str(tmp_path)
    )
    assert code == 0
    header = next(line for line in out.splitlines() if "<R^2>" in line)
    assert header.split()[0] == "n" and "ESS" in header and "log Z_n" in header
    rows = [
        line.split()[0] for line in out.splitlines() if line.strip() and line.split()[0].isdigit()
    ]
    assert rows == ["2", "3", "5", "10", "20", "24"]


@pytest.mark.parametrize(
    "lattice, size", [("square", (600, 600)), ("cubic", (600, 600)), ("line", (600, 600))]
)
def test_show_draws_one_chain(capsys, tmp_path, lattice, size):
    target = tmp_path / "pics" / "chain.png"
    code, out, err = _run(
        capsys,
        "show",
        "--lattice",
        lattice,
        "--monomers",
        "30",
        "--seed",
        "3",
        "--out",
        str(target),
    )
    assert code == 0, err
    assert _png_size(target) == size
    assert f"plot: {target}" in out
    assert [p.name for p in target.parent.iterdir()] == ["chain.png"]


def test_too_short_for_a_fit_still_writes_the_files(capsys, tmp_path):
    code, out, _ = _run(
        capsys,
        "scaling",
        "--monomers",
        "3",
        "--tours",
        "5",
        "--seed",
        "1",
        "--no-progress",
        "--out",
        str(tmp_path),
    )
    assert code == 0
    assert "no fit:" in out
    assert len((tmp_path / "scaling.csv").read_text().splitlines()) == 5
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert "nu" not in summary and summary["seed"] == 1


@pytest.mark.parametrize("lattice", ["line", "square", "square8", "cubic", "cubic18", "cubic26"])
def test_pivot_default_attempts_hold_at_least_the_same_pivots_on_every_lattice(lattice):
    # Where local moves make most attempts, the default counts the pivots: a run of
    # 400000 attempts on square8 (100000 pivots) sat 3.5 errors low in nu. Where
    # R^2 needs more attempts than its pivots alone (cubic18, cubic26), it gets them.
    from tarvel._samplers.pivot import DEFAULT_PIVOTS, R2_TAU_RATIO
    from tarvel._studies.scaling import scaling_plan

    plan = scaling_plan(method="pivot", lattice=lattice)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvel.ShortRunWarning)
        local = tarvel.pivot(5, 1, lattice, seed=0).moves[0]  # what a run mixes in
    assert plan.count * (1 - local) >= DEFAULT_PIVOTS - 1
    assert plan.count >= round(R2_TAU_RATIO.get(lattice, 1.0) * DEFAULT_PIVOTS)
    assert scaling_plan(method="pivot", attempts=7).count == 7


@pytest.mark.parametrize("lattice", ["cubic", "square8", "cubic26"])
def test_pivot_tiny_run(capsys, tmp_path, lattice):
    code, out, err = _run(
        capsys,
        "scaling",
        "--method",
        "pivot",
        "--lattice",
        lattice,
        "--monomers",
        "40",
        "--attempts",
        "2000",
        "--seed",
        "4",
        "--no-progress",
        "--out",
        str(tmp_path),
    )
    assert code == 0, err
    assert "nu = " in out and "mu = " not in out
    assert "jackknife over 16 chains per length" in out
    lines = (tmp_path / "scaling.csv").read_text().splitlines()
    assert lines[1].split(",")[:5] == ["n", "r2", "r2_err", "rg2", "rg2_err"]
    assert int(lines[-1].split(",")[0]) == 40
    assert _png_size(tmp_path / "scaling.png") == (1100, 450)
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["nu_err"] > 0 and "mu" not in summary and summary["chains"] == 16
    assert summary["lengths"][0] == 4 and summary["lengths"][-1] == 40
    again = tarvel.load(tmp_path / "scaling.npz")
    assert again.pivot.walks[40].shape == (16, 40, 3)
    assert again.estimates["nu"].value == summary["nu"]


def test_pivot_run_of_the_shortest_chains_gives_its_table_and_no_fit(capsys, tmp_path):
    """Chains of 3 monomers are one length: the run was refused for a fit range that
    nobody gave ("3..3 is empty"); it gives its table, as other runs too short to fit do."""
    argv = ["scaling", "--method", "pivot", "--monomers", "3", "--attempts", "2000"]
    code, out, err = _run(capsys, *argv, "--seed", "1", "--no-progress", "--out", str(tmp_path))
    assert code == 0, err
    assert "no fit: nu from r2" in out
    table = tarvel.load(tmp_path / "scaling.npz").table
    # cubic 3-site walks: 6 straight (R^2 = 4) and 24 bent (R^2 = 2) of 30
    assert abs(table["r2"][0] - 2.4) < 5 * table["r2_err"][0]
