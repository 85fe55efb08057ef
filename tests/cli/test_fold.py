"""``tarvel fold``: the search from the command line, its files and its errors."""

import json

import pytest

import tarvel
from tarvel import cli


def _run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def test_writes_the_summary_the_folds_and_the_picture(capsys, tmp_path):
    out = tmp_path / "run"
    code, text, err = _run(
        capsys, "fold", "HPHPPHHPHPPHPHHPPHPH", "--target", "-9", "--seed", "3",
        "--seconds", "60", "--out", str(out), "--no-progress",
    )  # fmt: skip
    assert code == 0, err
    assert "lowest energy -9" in text and "seed 3" in text and "square lattice" in text
    summary = json.loads((out / "summary.json").read_text())
    assert summary["energy"] == -9 and summary["reached_target"] and summary["seed"] == 3
    assert summary["sequence"] == "HPHPPHHPHPPHPHHPPHPH" and summary["lattice"] == "square"
    saved = tarvel.load(out / "fold.npz")
    folds = saved.chains
    assert folds.shape[1:] == (20, 3) and folds.shape[0] == summary["folds_kept"]
    assert saved.energy == -9 and saved.summary() == {k: summary[k] for k in saved.summary()}
    assert tarvel.sequence_energy(folds[0], "HPHPPHHPHPPHPHHPPHPH") == -9
    assert (out / "fold.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in out.iterdir()) == [
        "checkpoint.npz",
        "fold.npz",
        "fold.png",
        "summary.json",
    ]
    assert summary["command"] == "fold"

    # A second search into the same folder is refused before any work; --force replaces.
    again = ["fold", "HPHPPHHPHPPHPHHPPHPH", "--tours", "5", "--seed", "4", "--out", str(out)]
    code, text, err = _run(capsys, *again, "--no-progress")
    assert code == 2 and "earlier run" in err and "--force" in err
    assert json.loads((out / "summary.json").read_text())["seed"] == 3
    code, text, err = _run(capsys, *again, "--no-progress", "--force")
    assert code == 0, err
    assert json.loads((out / "summary.json").read_text())["seed"] == 4


def test_two_workers_find_the_same_folds(capsys, tmp_path):
    argv = ["fold", "HPHPPHHPHPPHPHHPPHPHHPPHPH", "--tours", "900", "--seed", "5", "--no-progress"]
    for workers in ("1", "2"):
        code, text, err = _run(
            capsys, *argv, "--workers", workers, "--out", str(tmp_path / workers)
        )
        assert code == 0, err
    one, two = (json.loads((tmp_path / w / "summary.json").read_text()) for w in "12")
    for key in ("energy", "hits", "tours", "sites", "first_sites", "folds_kept"):
        assert one[key] == two[key], key
    assert (tarvel.load(tmp_path / "1" / "fold.npz").chains == tarvel.load(
        tmp_path / "2" / "fold.npz").chains).all()  # fmt: skip


def test_other_alphabets_and_lattices(capsys, tmp_path):
    code, text, err = _run(
        capsys, "fold", "ABBAABAB", "--contact", "AA=1,AB=-0.5", "--lattice", "cubic",
        "--tours", "50", "--seconds", "30", "--seed", "1", "--out", str(tmp_path),
        "--no-progress",
    )  # fmt: skip
    assert code == 0, err
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["alphabet"] == ["A", "B"] and summary["contact"] == [[1, -0.5], [-0.5, 0]]
    assert summary["tours"] == 50 and summary["lattice"] == "cubic"


@pytest.mark.parametrize(
    "argv,message",
    [
        (["HPXH", "--contact", "HH"], "--contact"),
        (["HPXH", "--contact", "HH=one"], "not a number"),
        (["HPXH", "--contact", "HHH=1"], "two letters"),
        (["HPHP", "--seconds", "0"], "--seconds"),
        (["HPHP", "--tours", "-2"], "negative"),
        (["HPHP", "--betas", "3,-1"], "--betas"),
        (["HPHP", "--lattice", "hexagonal"], "unknown lattice"),
        (["", "--seconds", "1"], "empty"),
        (["hpphh"], "no pair of types"),  # the HP model's letters are upper case
        (["HPPH", "--contact", "HX=1"], "no pair of types"),
        (["HPPH", "--contact", "HH=1,HH=2"], "argument --contact: contact for HH is given twice"),
        # one pair, written both ways: named as --contact like the pair above
        (["HPPH", "--contact", "HP=1,PH=2"], "argument --contact: contact for PH is given twice"),
    ],
)
def test_bad_input_is_one_line_and_exit_code_2(capsys, tmp_path, argv, message):
    out = tmp_path / "never"
    code, text, err = _run(capsys, "fold", *argv, "--out", str(out), "--no-progress")
    assert code == 2 and message in err and err.count("\n") == 1
    assert not out.exists() or not any(out.iterdir())


def test_a_search_that_finds_nothing_says_so_and_keeps_only_its_checkpoint(capsys, tmp_path):
    out = tmp_path / "run"
    code, text, err = _run(
        capsys, "fold", "HP" * 100, "--tours", "1", "--seed", "1", "--out", str(out),
        "--no-progress",
    )  # fmt: skip
    assert code == 1, err
    assert "found nothing" in text and "no whole chain" in text and "stopped early" not in text
    assert "no results written; the run is kept in its checkpoint" in text
    assert [p.name for p in out.iterdir()] == ["checkpoint.npz"]


def test_a_drawn_seed_says_how_to_repeat_the_search(capsys, tmp_path):
    # Bounded by tours alone: no time limit, and the seed printed repeats it bit for bit.
    argv = ["fold", "HPHPPHHPHPPHPHHPPHPH", "--tours", "300", "--no-progress"]
    code, text, err = _run(capsys, *argv, "--out", str(tmp_path / "a"))
    assert code == 0, err
    seed = text.split("seed ", 1)[1].split()[0]
    assert len(seed) <= 12 and f"(drawn: give --seed {seed} to repeat this run)" in text
    code, _, err = _run(capsys, *argv, "--seed", seed, "--out", str(tmp_path / "b"))
    assert code == 0, err
    first, again = (json.loads((tmp_path / d / "summary.json").read_text()) for d in "ab")
    for key in ("energy", "hits", "tours", "sites", "first_sites", "folds_kept"):
        assert first[key] == again[key], key
    assert first["seed"] == again["seed"] == int(seed)
    # A budget in seconds depends on the machine: the header says what repeats a search.
    code, text, err = _run(
        capsys, "fold", "HPPH", "--seconds", "0.2", "--no-progress", "--out", str(tmp_path / "c")
    )
    assert code == 0, err
    assert "with --tours instead of --seconds to repeat this search exactly" in text
