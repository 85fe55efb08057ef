"""The collapse command: one flatPERM run, a table, a summary, two plots and beta_theta
with its error; clear refusals before any work."""

import json

import numpy as np
import pytest

import tarvel
from tarvel import cli
from tarvel._results.blocks import MAX_BLOCKS
from tarvel.stats import format_value
from tarvel.stats.theta import crossing


def run(argv):
    return cli.main(["collapse", *argv])


def test_writes_table_summary_plots_and_estimate(tmp_path, capsys):
    out = tmp_path / "square"
    argv = ["--lattice", "square", "--monomers", "24", "--tours", "3000", "--seed", "4"]
    argv += ["--beta-max", "1.5", "--beta-steps", "31", "--out", str(out)]
    assert run(argv) == 0
    text = capsys.readouterr().out
    assert "nu_theta = 4/7" in text and "beta_theta = " in text
    table = np.loadtxt(out / "collapse.txt")
    # beta; <R^2>_n / N^(8/7), its error, the heat and its error for n = 3, 6, 12, 24; energy.
    assert table.shape == (31, 1 + 4 * 4 + 1)
    np.testing.assert_allclose(table[:, 0], np.linspace(0, 1.5, 31), atol=1e-6)
    # Attraction shrinks the chains: the longest chain's curve falls with beta.
    assert table[-1, 4] < table[0, 4]
    assert np.all(table[:, 5:9] > 0) and np.all(table[:, 9:17] >= 0)
    for name in ("collapse_r2.png", "collapse_heat.png"):
        assert (out / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    header = (out / "collapse.txt").read_text().splitlines()[0]
    for part in ("square lattice", "contact 1", "stiffness 0", "no box", "seed 4", "3000 tours"):
        assert part in header
    summary = json.loads((out / "summary.json").read_text())
    assert summary["lengths"] == [3, 6, 12, 24] and summary["seed"] == 4
    assert summary["nu_theta"] == pytest.approx(4 / 7) and summary["blocks"] == 16
    assert [c["lengths"] for c in summary["crossings"]] == [[3, 6], [6, 12], [12, 24]]
    assert summary["beta_theta"] == summary["crossings"][-1]["beta"]
    assert 0.5 < summary["beta_theta"] < 0.9 and 0 < summary["beta_theta_err"] < 0.1
    assert format_value(summary["beta_theta"], summary["beta_theta_err"]) in text
    again = tarvel.load(out / "collapse.npz")
    assert again.point.beta_theta == summary["beta_theta"] and again.lengths == [3, 6, 12, 24]
    assert len(summary["heat_peaks"]) == 4


def test_same_seed_same_table(tmp_path):
    argv = ["--lattice", "square", "--monomers", "12", "--tours", "40", "--seed", "9"]
    argv += ["--no-plots", "--lengths", "6", "12"]
    assert run(argv + ["--out", str(tmp_path / "a")]) in (0, 1)
    assert run(argv + ["--out", str(tmp_path / "b")]) in (0, 1)
    assert (tmp_path / "a" / "collapse.txt").read_text() == (
        tmp_path / "b" / "collapse.txt"
    ).read_text()
    assert not (tmp_path / "a" / "collapse_r2.png").exists()


def test_no_crossing_is_one_line_and_a_failing_exit(tmp_path, capsys):
    # The square lattice's curves cross near beta 0.67, not below 0.3.
    argv = ["--lattice", "square", "--monomers", "16", "--tours", "400", "--seed", "2"]
    assert run(argv + ["--beta-max", "0.3", "--no-plots", "--out", str(tmp_path)]) == 1
    captured = capsys.readouterr()
    assert captured.err.count("\n") == 1 and "no crossing of n = 8 and 16" in captured.err
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["beta_theta"] is None


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--monomers", "1"], "--monomers"),
        (["--monomers", "5"], "at least 6"),
        (["--beta-steps", "2"], "--beta-steps"),
        (["--beta-min", "1", "--beta-max", "0.5"], "--beta-max"),
        (["--lengths", "2", "8"], "--lengths"),
        (["--lattice", "hexagonal"], "unknown lattice"),
        (["--lattice", "line"], "on the line a walk cannot collapse"),
        (["--tours", "0"], "tours"),
        (["--minutes", "0"], "--minutes"),
        (["--minutes", "1"], "not both"),
        (["--blocks", "9"], "cannot exceed --tours"),
    ],
)
def test_bad_arguments_exit_2(argv, message, capsys, tmp_path):
    base = ["--monomers", "8", "--tours", "5", "--blocks", "2", "--no-plots"]
    assert run(base + ["--out", str(tmp_path / "out"), *argv]) == 2  # the last one wins
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert not (tmp_path / "out").exists()


def test_unwritable_folder_is_refused_before_any_work(tmp_path, capsys):
    blocker = tmp_path / "taken"
    blocker.write_text("not a folder")
    assert run(["--monomers", "8", "--tours", "50", "--out", str(blocker / "x")]) == 2
    captured = capsys.readouterr()
    assert "cannot write to folder" in captured.err and captured.out == ""


@pytest.mark.parametrize(
    "lower, upper, expect",
    [
        ([1.0, 1.0, 1.0], [2.0, 1.0, 0.0], 0.5),  # crosses at the middle point
        ([0.0, 0.0, 0.0], [1.0, 0.5, -0.5], 0.75),  # between the last two points
        ([0.0, 0.0], [1.0, 2.0], np.nan),  # never falls below
    ],
)
def test_crossing(lower, upper, expect):
    betas = np.linspace(0.0, 1.0, len(lower))
    got = crossing(betas, lower, upper)
    if np.isnan(expect):
        assert np.isnan(got)
    else:
        assert got == pytest.approx(expect)


# On two workers the blocks of a round start as workers come free: whole rounds all the same.
@pytest.mark.parametrize("workers", ["1", "2"])
def test_minutes_run_rounds_of_blocks(tmp_path, capsys, workers):
    argv = ["--lattice", "square", "--monomers", "10", "--minutes", "0.002", "--seed", "1",
            "--workers", workers]  # fmt: skip
    assert run(argv + ["--no-plots", "--out", str(tmp_path)]) in (0, 1)
    out = capsys.readouterr().out
    tours = int(out.split(" tours in ")[0].split()[-1])
    rounds = int(out.split(" rounds of 8 blocks")[0].split()[-1])
    assert rounds >= 1 and tours >= 32
    summary = json.loads((tmp_path / "summary.json").read_text())
    # Each round's 8 blocks join the kept ones; beyond MAX_BLOCKS neighbours pool in pairs.
    blocks = 0
    for _ in range(rounds):
        blocks += 8
        while blocks > MAX_BLOCKS:
            blocks = (blocks + 1) // 2
    assert summary["tours"] == tours and summary["blocks"] == blocks
