"""The ground-state search: exact ground states of short random sequences
(square lattice 14 sites, cubic 10) by enumeration, the folds it returns, its
bounds, seeds, Ctrl-C and argument checks."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tarvel
from helpers.hp_enumeration import ground_state, random_hp
from tarvel import _core
from tarvel._samplers.fold import canonical, symmetries

HP_MATRIX = [[1, 0], [0, 0]]


def hp_types(sequence):
    return np.array([0 if c == "H" else 1 for c in sequence])


def assert_folds_of(result, sequence, contact, lattice, energy):
    """Every returned chain is a walk of the lattice with the claimed energy, all distinct."""
    lat = tarvel.as_lattice(lattice)
    steps = {tuple(int(c) for c in s) for s in lat.steps}
    assert result.chains.shape[1:] == (len(sequence), 3) and result.chains.shape[0] >= 1
    keys = set()
    palindrome = sequence == sequence[::-1]
    for chain in result.chains:
        assert len({tuple(p) for p in chain}) == len(sequence)
        assert all(tuple(int(c) for c in b - a) in steps for a, b in zip(chain, chain[1:]))
        assert tarvel.sequence_energy(chain, sequence, contact, lattice) == energy
        keys.add(canonical(chain, symmetries(lat), palindrome))
    assert len(keys) == result.chains.shape[0]


# (lattice, sequence, contact): random HP sequences of the lengths the issue
# names, and a mixed-sign matrix where repulsion matters.
CASES = [
    ("square", random_hp(np.random.default_rng(21), 14), tarvel.HP),
    ("square", random_hp(np.random.default_rng(22), 14), tarvel.HP),
    ("square", random_hp(np.random.default_rng(23), 13), tarvel.HP),
    ("square", "ABCCABACBBACA", {"AA": 2, "AB": -1, "BC": 1, "CC": -1}),
    ("cubic", random_hp(np.random.default_rng(24), 10), tarvel.HP),
    ("cubic", random_hp(np.random.default_rng(25), 10), tarvel.HP),
]


@pytest.mark.parametrize("lattice,sequence,contact", CASES)
def test_finds_the_exact_ground_state(lattice, sequence, contact):
    letters = sorted(set(sequence))
    model = tarvel._sequence.model(sequence, contact)
    types = np.array([letters.index(c) for c in sequence])
    exact, degeneracy = ground_state(lattice, types, model.matrix)
    r = tarvel.fold(sequence, lattice, contact=contact, seconds=None, tours=3000, seed=2)
    assert r.energy == exact, (r.energy, exact)
    assert r.complete and not r.reached_target and r.tours == 3000
    assert_folds_of(r, sequence, contact, lattice, exact)
    assert r.chains.shape[0] <= degeneracy and r.hits >= r.chains.shape[0]
    assert r.history[-1]["energy"] == exact and r.first_sites <= r.sites
    assert r.best_by_length[-1] == exact and r.best_by_length[0] == 0


def test_a_seed_and_a_tour_count_give_the_same_folds_bit_for_bit():
    sequence = "HPHPPHHPHPPHPHHPPHPH"
    a = tarvel.fold(sequence, seconds=None, tours=700, seed=7)
    b = tarvel.fold(sequence, seconds=None, tours=700, seed=7)
    assert a.energy == b.energy and a.first_sites == b.first_sites and a.sites == b.sites
    assert np.array_equal(a.chains, b.chains)
    c = tarvel.fold(sequence, seconds=None, tours=700, seed=8)
    assert c.sites != a.sites


@pytest.fixture(scope="module")
def process_pool():
    import concurrent.futures as cf
    import multiprocessing

    with cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


def _same_search(a, b):
    assert (a.energy, a.hits, a.sites, a.tours, a.first_sites) == (
        b.energy, b.hits, b.sites, b.tours, b.first_sites
    )  # fmt: skip
    assert np.array_equal(a.chains, b.chains) and np.array_equal(a.best_by_length, b.best_by_length)
    assert [h["sites"] for h in a.history] == [h["sites"] for h in b.history]


# Blocks of different rungs of the ladder run at once, their folds taken in block
# order: a search bounded by tours is the same on any workers. The cubic search's
# ladder of three rungs and a tour count that ends inside a block leave blocks
# of unequal sizes running side by side.
@pytest.mark.parametrize(
    "sequence,lattice,tours,betas",
    [
        ("HPHPPHHPHPPHPHHPPHPH", "square", 700, None),
        ("HPHPPHHPHPPHPHHPPHPHHPPHPHPPHPHHPPHHPH", "cubic", 1234, (2.0, 2.5, 3.0)),
    ],
)
@pytest.mark.parametrize("where", ["workers=2", "workers=5", "process pool"])
def test_a_search_bounded_by_tours_is_the_same_on_any_workers(
    sequence, lattice, tours, betas, where, process_pool
):
    options = {
        "workers=2": {"workers": 2},
        "workers=5": {"workers": 5},
        "process pool": {"executor": process_pool},
    }[where]
    kwargs = dict(seconds=None, tours=tours, betas=betas, seed=7)
    serial = tarvel.fold(sequence, lattice, **kwargs)
    _same_search(serial, tarvel.fold(sequence, lattice, **kwargs, **options))
    assert serial.tours == tours and serial.complete


@pytest.mark.parametrize("workers", [1, 2])
def test_bounds_hold_on_several_workers(workers):
    # A target ends the search at the block that reaches it, whatever runs beside it.
    r = tarvel.fold("HPHPPHHPHPPHPHHPPHPH", seconds=60, target=-9, seed=1, workers=workers)
    assert r.reached_target and r.energy == -9 and r.complete
    assert_folds_of(r, "HPHPPHHPHPPHPHHPPHPH", tarvel.HP, "square", -9)
    # Seconds and tours together: the first bound reached, the tours never passed.
    sequence = "HPHPPHHPHPPHPHHPPHPHHPPHPHPPHPHHPPHHPH"
    r = tarvel.fold(sequence, seconds=0.5, seed=1, workers=workers)
    assert r.complete and r.found and r.seconds >= 0.5 and r.tours > 0
    r = tarvel.fold(sequence, seconds=30, tours=300, seed=1, workers=workers)
    assert r.complete and r.tours == 300 and r.seconds < 30


def test_the_target_ends_the_search_at_once():
    r = tarvel.fold("HPHPPHHPHPPHPHHPPHPH", seconds=60, target=-9, seed=1)
    assert r.reached_target and r.energy == -9 and r.complete
    assert r.seconds < 60 and r.first_seconds <= r.seconds
    assert_folds_of(r, "HPHPPHHPHPPHPHHPPHPH", tarvel.HP, "square", -9)


def test_a_time_budget_ends_the_search():
    r = tarvel.fold("HPHPPHHPHPPHPHHPPHPHHPPHPHPPHPHHPPHHPH", seconds=0.5, seed=1)
    assert r.complete and not r.reached_target and r.found
    assert r.seconds >= 0.5 and r.tours > 0


def test_progress_is_told_the_fraction_and_the_best_energy():
    seen = []
    r = tarvel.fold(
        "HPHPPHHPHPPHPHHPPHPH",
        seconds=None,
        tours=200,
        seed=3,
        progress=lambda f, e: seen.append((f, e)),
    )
    fractions = [f for f, _ in seen]
    assert fractions == sorted(fractions) and fractions[-1] == 1.0
    assert seen[-1][1] == r.energy
    assert all(e2 <= e1 for (_, e1), (_, e2) in zip(seen, seen[1:]))


def test_a_palindrome_counts_a_fold_and_its_reading_backwards_once():
    group = symmetries(tarvel.as_lattice("square"))
    r = tarvel.fold("PHHPPPPHHP", seconds=None, tours=1500, seed=4, keep=1000)
    one_way = [canonical(c, group, False) for c in r.chains]
    other_way = [canonical(c[::-1], group, False) for c in r.chains]
    assert len(one_way) >= 2
    # No kept fold is another's reading backwards (a fold may be its own).
    for i, key in enumerate(other_way):
        assert key not in one_way[:i] + one_way[i + 1 :]
    # A sequence that does not read the same backwards keeps both readings.
    assert canonical(r.chains[0], group, True) == canonical(r.chains[0][::-1], group, True)


def test_a_stop_token_hands_back_what_the_block_found():
    token = _core.StopToken()
    sequence = "HPHPPHHPHPPHPHHPPHPHHPPHPHPPHPHHPPHHPHPHPPHHPHPPHPHHPPHPH"
    steps = np.ascontiguousarray(tarvel.as_lattice("square").steps)
    timer = threading.Timer(0.3, token.stop)
    timer.start()
    try:
        out = _core.fold_block(
            hp_types(sequence).astype(np.uint8),
            np.array(HP_MATRIX, dtype=float),
            steps,
            np.array([1, 2, 3], dtype=np.uint32),
            10**9,
            3.0,
            stop=token,
        )
    finally:
        timer.cancel()
    assert out.stopped and out.found and out.tours < 10**9
    chain = out.points[0]
    assert tarvel.sequence_energy(chain, sequence, tarvel.HP, "square") == out.best


CTRL_C = textwrap.dedent(
    """
    import json, sys
    import tarvel

    said = []

    def progress(fraction, best):
        if not said and best < 0:
            said.append(1)
            print("go", flush=True)

    r = tarvel.fold("HPHPPHHPHPPHPHHPPHPHHPPHPHPPHPHHPPHHPHPHHPPHHPPHPHH", seconds=None,
                    target=-1000, seed=5, progress=progress, workers=int(sys.argv[1]))
    print(json.dumps({"complete": r.complete, "energy": r.energy, "folds": len(r.chains)}))
    """
)


@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_returns_what_was_found(workers):
    child = subprocess.Popen(
        [sys.executable, "-c", CTRL_C, str(workers)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        assert child.stdout.readline().strip() == "go", child.stderr.read()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)  # a guard against a hang, not a timing check
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert report["complete"] is False and report["energy"] < 0 and report["folds"] >= 1


@pytest.fixture
def ctrl_c_once(monkeypatch):
    """Ctrl-C sent to this process (once) on the first call of a fold module function."""

    def patch(name):
        from tarvel._samplers import fold as module

        real = getattr(module, name)
        sent = []

        def wrapper(*args, **kwargs):
            if not sent:
                sent.append(1)
                signal.raise_signal(signal.SIGINT)
            return real(*args, **kwargs)

        monkeypatch.setattr(module, name, wrapper)
        return sent

    return patch


# Ctrl-C while the search takes in a block's folds (``canonical``) or starts
# the next block (``_fold_block``): the search ends there, and the energy it
# returns comes with its folds.
@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("where", ["canonical", "_fold_block"])
def test_ctrl_c_at_any_point_returns_an_energy_with_its_folds(ctrl_c_once, where, workers):
    sequence = "HPHPPHHPHPPHPHHPPHPHHPPHPHPPHPHHPPHHPHPHHPPHHPPHPHH"
    sent = ctrl_c_once(where)
    result = tarvel.fold(sequence, seconds=None, tours=10**6, target=-1000, seed=5,
                         workers=workers)  # fmt: skip
    assert sent and not result.complete and result.tours < 10**6
    if where == "canonical":
        assert result.energy < 0
    if result.chains.shape[0]:
        assert_folds_of(result, sequence, tarvel.HP, "square", result.energy)
    else:
        assert np.isnan(result.energy)


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        (dict(seconds=None, tours=None), ValueError, "bound"),
        (dict(seconds=0), ValueError, "seconds"),
        (dict(tours=0), ValueError, "tours"),
        (dict(betas=()), ValueError, "betas"),
        (dict(betas=(2.0, -1.0)), ValueError, "betas"),
        (dict(betas="hot"), TypeError, "betas"),
        (dict(keep=-1), ValueError, "keep"),
        (dict(mismatch=-0.5), ValueError, "mismatch"),
        (dict(mismatch=float("inf")), ValueError, "mismatch"),
        (dict(target=float("nan")), ValueError, "target"),
        (dict(contact=[[1, 0], [0, 0]]), TypeError, "dict"),
        (dict(progress="yes"), TypeError, "progress"),
        (dict(lattice="hexagonal"), ValueError, "lattice"),
    ],
)
def test_bad_arguments_are_refused(kwargs, error, match):
    with pytest.raises(error, match=match):
        tarvel.fold("HPHPPHHPHP", **kwargs)


# Contact values that no pair of the sequence's types has: every fold has
# energy 0, and a search "found" one at once.
@pytest.mark.parametrize(
    "sequence, contact, match",
    [
        ("hpph", tarvel.HP, "case-sensitive"),  # the HP model's letters are upper case
        ("HPPH", {("X", "X"): 1}, "pairs XX"),
        ("PPPP", tarvel.HP, "letters P"),
        ([0, 1, 1, 0], [[0.0, 0.0], [0.0, 0.0]], "contact matrix"),
        ([0, 0, 0], [[0.0, 1.0], [1.0, 0.0]], "types 0"),
    ],
)
def test_contact_values_that_touch_no_pair_of_the_sequence_are_refused(sequence, contact, match):
    with pytest.raises(ValueError, match=f"no pair of types.*{match}"):
        tarvel.fold(sequence, contact=contact, tours=5)


def test_a_search_that_grows_no_whole_chain_says_so():
    # One tour of a 200-mer: pruned long before its end.
    with pytest.warns(RuntimeWarning, match="found nothing"):
        result = tarvel.fold("HP" * 100, tours=1, seconds=None, seed=1)
    assert not result.found and np.isnan(result.energy) and result.chains.shape[0] == 0
    assert not result.complete and not result.interrupted
    assert "no whole chain" in result.note and "more seconds or tours" in result.note
    assert result.summary()["complete"] is False and result.summary()["note"] == result.note


def test_the_fold_draws_with_both_types_coloured(tmp_path):
    pytest.importorskip("matplotlib")
    for lattice in ("square", "cubic"):
        r = tarvel.fold("HPHPPHHPHPPHPHH", lattice, seconds=None, tours=100, seed=1)
        ax = r.plot()
        labels = [t.get_text() for t in ax.get_legend().get_texts()]
        assert labels == ["H", "P"]
        assert str(r.energy) in ax.get_title() or f"E = {r.energy:g}" in ax.get_title()
    with pytest.raises(ValueError, match="no fold"):
        tarvel.FoldResult(
            energy=float("nan"),
            chains=np.zeros((0, 3, 3), np.int32),
            hits=0,
            first_seconds=float("nan"),
            first_sites=0,
            history=[],
            tours=0,
            sites=0,
            seconds=0.0,
            complete=False,
            reached_target=False,
            sequence={"sequence": "HPH", "alphabet": ["H", "P"], "contact": HP_MATRIX},
            lattice=tarvel.as_lattice("square"),
            betas=(3.0,),
            seed=1,
        ).plot()


def test_contact_values_far_beyond_the_exponent_range_still_fold():
    # beta * contact = 3000 per contact: the factors are taken relative to the largest.
    r = tarvel.fold("HPHPPHHPHPPHPHHPPHPH", contact={"HH": 1000}, betas=3.0, seconds=None,
                    tours=2000, seed=1)  # fmt: skip
    assert r.energy == -9000 and r.chains.shape[0] >= 1


@pytest.mark.parametrize("sequence,folds", [("H", 1), ("HP", 1), ("HPH", 2)])
def test_the_shortest_chains(sequence, folds):
    # Up to symmetry one site and one bond have one fold; three sites two (straight, bent).
    r = tarvel.fold(sequence, seconds=None, tours=20, seed=1)
    assert r.energy == 0 and r.chains.shape == (folds, len(sequence), 3)


@pytest.mark.parametrize("sequence", ["HPHPPHHPHPPHPHH", "PHHPHHHPHHHHPH", "HHPPHPPHPH"])
def test_the_label_1_leaves_the_first_monomer_in_view(sequence):
    """The "1" that marks where the chain starts sits beside the first monomer's
    marker, never over it."""
    pytest.importorskip("matplotlib")
    r = tarvel.fold(sequence, "square", seconds=None, tours=50, seed=2)
    ax = r.plot()
    ax.figure.canvas.draw()
    (label,) = [t for t in ax.texts if t.get_text() == "1"]
    box = label.get_window_extent()
    centre = ax.transData.transform(r.chains[0][0, :2].astype(float))
    markers = ax.collections[-1]  # the last type drawn; every marker has the same size
    radius = np.sqrt(markers.get_sizes()[0]) / 2 * ax.figure.dpi / 72
    nearest = np.clip(centre, [box.x0, box.y0], [box.x1, box.y1])
    assert np.hypot(*(nearest - centre)) > radius
