"""The command line: arguments, errors, files and reproducibility."""
import subprocess
import sys

import pytest

from tarvel import cli
from tarvel._cli_common import Staged
from tarvel._cli_scaling import pm, readable_lengths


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
    (["--monomers", "50", "--fit-min", "1"], "at least 2"),
    (["--delta", "-0.5"], "--delta"),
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


def test_unwritable_folder_is_refused_before_any_work(capsys, tmp_path):
    # A regular file where a folder should be: unwritable even for root.
    blocker = tmp_path / "taken"
    blocker.write_text("not a folder")
    code, out, err = _run(capsys, "scaling", "--monomers", "10", "--tours", "2",
                          "--out", str(blocker / "out"))
    assert code == 2
    assert err.count("\n") == 1 and "cannot write to folder" in err
    assert out == ""
    code, out, err = _run(capsys, "show", "--monomers", "10", "--out", str(blocker / "c.png"))
    assert code == 2 and "cannot write to folder" in err and err.count("\n") == 1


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
    done = subprocess.run([sys.executable, "-m", "tarvel", "--help"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0
    assert "scaling" in done.stdout and "show" in done.stdout


def test_missing_subcommand_module_is_left_out(monkeypatch):
    monkeypatch.setattr(cli, "SUBCOMMANDS", cli.SUBCOMMANDS + ("_cli_not_built",))
    parser = cli.build_parser()
    assert parser.parse_args(["scaling"]).command == "scaling"


# ---------------------------------------------------------------------------
# Pieces of the output.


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
    ],
)
def test_value_with_error_shows_two_significant_digits_of_the_error(value, error, text):
    assert pm(value, error) == text


def test_readable_lengths_end_at_the_longest_chain():
    assert readable_lengths(1000) == [2, 3, 5, 10, 20, 30, 50, 100, 200, 300, 500, 1000]
    assert readable_lengths(64)[-1] == 64
    assert readable_lengths(1) == [1]


def test_scheduler_without_dask_or_cluster_is_a_clear_error(capsys, tmp_path, monkeypatch):
    # Without 'distributed' installed, or with no scheduler at the address, the
    # run stops with one line and exit code 2 before any file is written.
    monkeypatch.setitem(sys.modules, "distributed", None)
    out_dir = tmp_path / "out"
    code, out, err = _run(capsys, "scaling", "--monomers", "10", "--tours", "2", "--no-progress",
                          "--scheduler", "tcp://127.0.0.1:9", "--out", str(out_dir))
    assert code == 2
    assert err.count("\n") == 1 and "distributed" in err
    assert not any(out_dir.glob("*"))
