"""Checkpoints of long runs: resumed from any checkpoint a run wrote, every sampler and
study gives the result of the run never stopped, bit for bit; extended runs are the larger
run (or, where the method cannot promise that, a run true to exact enumeration); damaged,
cut short, foreign, other versions' and other runs' checkpoints are refused with one line."""

import errno
import json
import math
import os
import re
import shutil
import warnings
import zipfile

import numpy as np
import pytest

import tarvel
from helpers.exact_growth import assert_matches, exact
from helpers.results import assert_same
from tarvel import _core
from tarvel._checkpoint import files, journal
from tarvel._samplers import pivot_warmup
from tarvel._seeds import block_sequence, block_words, seed_sequence

#: A checkpoint interval short enough that the small runs below write many, and
#: that their blocks hand back their state between tours or records.
OFTEN = 0.02


@pytest.fixture
def copying(monkeypatch, tmp_path):
    """``copying(call)``: the result of ``call(checkpoint)`` and a copy of every checkpoint
    it wrote, in order (each one what a kill at that moment would have left)."""

    def run(call, folder="run", **interval):
        copies = []
        write = files.write

        def write_and_copy(path, meta, state):
            size = write(path, meta, state)
            copies.append(tmp_path / f"copy{len(copies)}.npz")
            shutil.copy(path, copies[-1])
            return size

        interval = interval or {"every": OFTEN}
        with monkeypatch.context() as patched:
            patched.setattr(files, "write", write_and_copy)
            result = call(tarvel.Checkpoint(tmp_path / folder, **interval))
        return result, copies

    return run


def spread(copies, most=5):
    """Up to ``most`` checkpoints from the first to the last."""
    if len(copies) <= most:
        return list(copies)
    picks = np.linspace(0, len(copies) - 1, most).round().astype(int)
    return [copies[i] for i in sorted(set(picks))]


HP20 = "HPHPPHHPHPPHPHHPPHPH"
# Fixed thresholds about the log partition sums, from a short run with automatic ones.
LOG_Z = tarvel.perm(40, 300, "square", beta=0.6, contact=1.0, seed=0).lengths.log_z

# Small runs of every sampler, each long enough for blocks cut into slices.
RUNS = {
    "perm": lambda **k: tarvel.perm(300, 30_000, "cubic", seed=1, workers=2, **k),
    "perm-fixed-reweighted": lambda **k: tarvel.perm(
        40,
        40_000,
        "square",
        beta=0.6,
        contact=1.0,
        seed=2,
        keep=None,
        thresholds=(LOG_Z - 1.5, LOG_Z + 1.0),
        reweight=[0.55, 0.65],
        reweight_lengths=[20, 40],
        **k,
    ),  # fmt: skip
    "rosenbluth": lambda **k: tarvel.rosenbluth(
        120, 40_000, "cubic18", seed=3, stiffness=0.3, box=9, keep=200, **k
    ),
    "flatperm": lambda **k: tarvel.flatperm(40, "square", tours=8000, seed=4, workers=2, **k),
    "perm-wall-force": lambda **k: tarvel.perm(
        80,
        20_000,
        "cubic",
        seed=9,
        wall=True,
        surface=0.6,
        force=0.3,
        reweight=[0.9, 1.1],
        reweight_lengths=[40, 80],
        keep=50,
        **k,
    ),  # fmt: skip
    "flatperm-surface": lambda **k: tarvel.flatperm(
        24, "square", axes=("surface", "height"), wall=True, tours=6000, seed=10, **k
    ),
    "pivot": lambda **k: tarvel.pivot(3000, 200_000, "cubic", seed=5, chains=2, **k),
    "pivot-square8": lambda **k: tarvel.pivot(1000, 60_000, "square8", seed=6, **k),
    "pivot-given-warmup": lambda **k: tarvel.pivot(
        500, 20_000, "square", seed=7, warmup=400_000, **k
    ),
    "fold": lambda **k: tarvel.fold(HP20, "square", seconds=None, tours=20_000, seed=8, **k),
    # Blocks of every rung of the ladder at once, taken in in block order.
    "fold-workers": lambda **k: tarvel.fold(
        HP20, "square", seconds=None, tours=20_000, seed=8, workers=3, **k
    ),
}


@pytest.mark.parametrize("name", RUNS)
def test_a_run_resumed_from_any_of_its_checkpoints_is_the_run_never_stopped(name, copying):
    run = RUNS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvel.ShortRunWarning)
        expected = run()
        checkpointed, copies = copying(lambda c: run(checkpoint=c))
        assert_same(checkpointed, expected)
        unfinished = [c for c in copies if not tarvel.Checkpoint(c).info().finished]
        assert unfinished, "no checkpoint was written while the run ran"
        for copy in spread(unfinished):
            resumed = run(resume=tarvel.Checkpoint(copy, every=1000.0))
            assert_same(resumed, expected)


def test_a_resumed_run_takes_the_seed_it_began_with(saved, tmp_path):
    shutil.copytree(saved / "run", tmp_path / "run")
    expected = tarvel.perm(20, 400, "square", seed=21, contact=0.5)
    assert_same(tarvel.perm(20, 400, "square", contact=0.5, resume=tmp_path / "run"), expected)


def test_blocks_still_running_are_kept_with_their_state(copying):
    # A long block hands back its state between tours: the checkpoint holds it, and
    # the resumed run goes on with that block where it stood.
    # Blocks of 1000 tours of chains of 1000 sites: each runs for several slices.
    _, copies = copying(lambda c: tarvel.perm(1000, 16_000, "cubic", seed=1, checkpoint=c))
    held = [tarvel.Checkpoint(c).load()[1]["stages"]["run"] for c in copies]
    assert any(s["partial"] for s in held)
    block = next(v for s in held for v in s["partial"].values())
    assert isinstance(block, _core.TourBlock) and block.resume is not None


def test_a_checkpoint_every_few_blocks_writes_at_those_blocks(copying):
    _, copies = copying(lambda c: tarvel.perm(30, 2000, "square", seed=9, checkpoint=c), blocks=4)
    done = [len(tarvel.Checkpoint(c).load()[1]["stages"]["run"]["blocks"]) for c in copies]
    assert done[:4] == [4, 8, 12, 16] and tarvel.Checkpoint(copies[-1]).info().finished


@pytest.mark.parametrize(
    "study",
    [
        lambda **k: tarvel.scaling(150, "square", tours=20_000, seed=10, **k),
        lambda **k: tarvel.scaling(
            600, "cubic", method="pivot", attempts=40_000, chains=2, seed=11, **k
        ),
        # The chains of every length in one runner, on two workers.
        lambda **k: tarvel.scaling(
            600, "cubic", method="pivot", attempts=40_000, chains=2, seed=11, workers=2, **k
        ),
        lambda **k: tarvel.theta(
            64, "square", betas=[0.62, 0.7], tours=3000, blocks=4, points=9, seed=12, **k
        ),
        lambda **k: tarvel.collapse(30, "square", tours=4000, blocks=4, seed=13, **k),
    ],
    ids=["scaling", "scaling-pivot", "scaling-pivot-workers", "theta", "collapse"],
)
def test_a_study_resumed_from_any_of_its_checkpoints_is_the_study_never_stopped(study, copying):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvel.ShortRunWarning)
        expected = study()
        _, copies = copying(lambda c: study(checkpoint=c))
        for copy in spread(copies[:-1], 4):
            resumed = study(resume=tarvel.Checkpoint(copy, every=1000.0))
            assert _summary(resumed) == _summary(expected)


def test_a_finished_pivot_study_keeps_what_it_found_not_its_chains(tmp_path):
    study = lambda **k: tarvel.scaling(  # noqa: E731
        600, "cubic", method="pivot", attempts=40_000, chains=2, seed=11, **k
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvel.ShortRunWarning)
        first = study(checkpoint=tmp_path / "c.npz")
        stage = tarvel.Checkpoint(tmp_path / "c.npz").load()[1]["stages"]["chains"]
        again = study(resume=tarvel.Checkpoint(tmp_path / "c.npz"))
    # The chains' series (40000 records of three observables a chain) are gone; what
    # the study found of them comes back the same, without sampling again.
    assert stage["done"] and stage["blocks"] == {} and stage["partial"] == {}
    assert os.path.getsize(tmp_path / "c.npz") < 1_000_000
    assert _summary(again) == _summary(first)
    assert np.array_equal(again.pivot.walks[600], first.pivot.walks[600])


def _summary(result) -> str:
    """A study's summary as text (NaN equal to NaN), its times left out."""
    summary = {k: v for k, v in result.summary().items() if "elapsed" not in k}
    return json.dumps(summary, sort_keys=True, default=str)


@pytest.mark.parametrize("workers", [1, 2])
def test_a_timed_collapse_goes_on_for_the_time_it_had_left(copying, monkeypatch, workers):
    run = lambda **k: tarvel.collapse(  # noqa: E731
        24, "square", minutes=0.02, seed=14, workers=workers, **k
    )
    # Slices of a millisecond: the blocks, of some ten milliseconds, hand back their state.
    monkeypatch.setattr(journal.Interval, "slice_seconds", lambda self: 1e-3)
    first, copies = copying(lambda c: run(checkpoint=c))
    middle = [c for c in copies if not tarvel.Checkpoint(c).info().finished]
    assert middle
    # The rounds taken in, and the blocks running then, each with its state.
    held = [tarvel.Checkpoint(c).load()[1]["stages"]["rounds"] for c in middle]
    assert any(s["partial"] for s in held) and any("rounds" in s["extra"] for s in held)
    for copy in (middle[len(middle) // 2], middle[-1]):
        again = run(resume=tarvel.Checkpoint(copy, every=1000.0))
        assert again.complete and again.rounds >= 1 and again.histogram.tours > 0
        taken = tarvel.Checkpoint(copy).load()[1]["stages"]["rounds"]["extra"]
        if "rounds" in taken:
            assert again.histogram.tours >= int(taken["rounds"]["tours"])


# -- extended runs ---------------------------------------------------------------------


def _extended(tmp_path, small, large):
    """``small(checkpoint=...)``, then ``large`` resumed from its checkpoint with extend."""
    small(checkpoint=tmp_path / "run")
    return large(resume=tarvel.Checkpoint(tmp_path / "run", extend=True))


def _same_statistics(a, b):
    for k, v in a.lengths.as_dict().items():
        assert np.array_equal(v, getattr(b.lengths, k), equal_nan=True), k
    assert a.seeds == b.seeds and a.tours == b.tours and a.blocks == b.blocks
    assert np.array_equal(a._parts["log_w"], b._parts["log_w"], equal_nan=True)


@pytest.mark.parametrize("sampler", [tarvel.perm, tarvel.rosenbluth])
def test_an_extended_growth_run_is_the_larger_run_in_the_same_blocks(tmp_path, sampler):
    # 16 blocks of 100 tours; twice the tours in 32 such blocks from the start.
    run = lambda tours, **k: sampler(60, tours, "cubic", seed=15, **k)  # noqa: E731
    got = _extended(tmp_path, lambda **k: run(1600, **k), lambda **k: run(3200, **k))
    _same_statistics(got, run(3200, blocks=32))


def test_an_extended_flatperm_run_is_the_larger_run_in_the_same_blocks(tmp_path):
    run = lambda tours, **k: tarvel.flatperm(30, "square", tours=tours, seed=16, **k)  # noqa: E731
    got = _extended(tmp_path, lambda **k: run(2000, **k), lambda **k: run(5000, **k))
    assert_same(got, run(5000, blocks=20))


def test_an_extended_pivot_run_goes_on_with_its_chains_and_adds_chains(tmp_path):
    run = lambda attempts, chains, **k: tarvel.pivot(  # noqa: E731
        800, attempts, "cubic", seed=17, chains=chains, every=5, **k
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvel.ShortRunWarning)
        got = _extended(tmp_path, lambda **k: run(20_000, 2, **k), lambda **k: run(50_000, 3, **k))
        assert_same(got, run(50_000, 3))


def test_an_extended_run_in_blocks_of_another_size_is_true_to_exact_enumeration(tmp_path):
    # 1000 more tours are not a multiple of the blocks' 170: statistically the same run.
    small = lambda **k: tarvel.perm(10, 2720, "square", seed=18, **k)  # noqa: E731
    large = lambda **k: tarvel.perm(10, 3720, "square", **k)  # noqa: E731
    got = _extended(tmp_path, small, large)
    assert got.tours == 3720 and got.blocks == 22 and got.seeds[0].blocks == (range(22),)
    assert_matches(got, exact("square", 10))


def test_an_extended_fold_search_goes_on(tmp_path):
    first = tarvel.fold(HP20, seconds=None, tours=2000, seed=19, checkpoint=tmp_path / "f")
    more = tarvel.fold(
        HP20, seconds=None, tours=6000, resume=tarvel.Checkpoint(tmp_path / "f", extend=True)
    )
    assert more.tours == 6000 and more.energy <= first.energy and more.sites > first.sites


def test_a_pivot_study_is_not_extended(tmp_path):
    study = lambda attempts, **k: tarvel.scaling(  # noqa: E731
        300, "cubic", method="pivot", attempts=attempts, chains=2, seed=20, **k
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvel.ShortRunWarning)
        study(4000, checkpoint=tmp_path / "s")
        with pytest.raises(tarvel.CheckpointError, match="pivot scaling study cannot be extended"):
            study(8000, resume=tarvel.Checkpoint(tmp_path / "s", extend=True))


# -- refusals ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """The checkpoint of a small PERM run, and a saved result, to spoil."""
    folder = tmp_path_factory.mktemp("saved")
    tarvel.perm(20, 400, "square", seed=21, contact=0.5, checkpoint=folder / "run")
    tarvel.perm(20, 100, "square", seed=21).save(folder / "result.npz")
    return folder


def _rewritten(source, target, change):
    """The checkpoint ``source`` with its meta changed by ``change`` and the hash made anew."""
    arrays = {}
    with zipfile.ZipFile(source) as archive:
        for name in archive.namelist():
            with archive.open(name) as f:
                arrays[name[: -len(".npy")]] = np.lib.format.read_array(f)
    meta = json.loads(str(arrays.pop("meta")))
    change(meta)
    meta["hash"] = files.content_hash(meta, arrays)
    files.storage.write_atomically(
        target,
        lambda f: files.storage._write_npz(f, {"meta": np.array(json.dumps(meta)), **arrays}),
    )


def _flipped(source, target):
    """The checkpoint with one byte of its largest array changed (its CRC made anew)."""
    with zipfile.ZipFile(source) as archive:
        members = {i.filename: archive.read(i) for i in archive.infolist()}
    largest = max((k for k in members if k != "meta.npy"), key=lambda k: len(members[k]))
    data = bytearray(members[largest])
    data[-1] ^= 0xFF
    members[largest] = bytes(data)
    with zipfile.ZipFile(target, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)


SPOILED = {
    "cut short": (lambda s, t: t.write_bytes(s.read_bytes()[: len(s.read_bytes()) // 2]),
                  "not a checkpoint"),
    "a byte changed": (_flipped, "does not match the hash"),
    "a text file": (lambda s, t: t.write_text("tours,r2\n1,2\n"), "not a checkpoint"),
    "empty": (lambda s, t: t.write_bytes(b""), "not a checkpoint"),
    "another version": (
        lambda s, t: _rewritten(s, t, lambda m: m.update(tarvel="0.0.1")),
        "written by tarvel 0.0.1",
    ),
    "another format": (
        lambda s, t: _rewritten(s, t, lambda m: m.update(format=99)),
        "format 99",
    ),
}  # fmt: skip


@pytest.mark.parametrize("how", SPOILED)
def test_a_spoiled_checkpoint_is_refused_with_one_line(saved, tmp_path, how):
    spoil, message = SPOILED[how]
    target = tmp_path / "checkpoint.npz"
    spoil(saved / "run" / "checkpoint.npz", target)
    with pytest.raises(tarvel.CheckpointError) as caught:
        tarvel.perm(20, 400, "square", seed=21, contact=0.5, resume=tmp_path)
    text = str(caught.value)
    assert message in text and str(target) in text and "\n" not in text


OTHER_RUNS = [
    (dict(contact=0.7), "contact 0.5 (now 0.7)"),
    (dict(seed=22), "seed"),
    (dict(tours=800), "tours 400 (now 800)"),
    (dict(monomers=21), "monomers 20 (now 21)"),
]


@pytest.mark.parametrize("change, message", OTHER_RUNS, ids=[m for _, m in OTHER_RUNS])
def test_a_checkpoint_of_another_run_is_refused_naming_what_differs(saved, change, message):
    args = dict(monomers=20, tours=400, lattice="square", seed=21, contact=0.5) | change
    with pytest.raises(tarvel.CheckpointError, match=re.escape(message)):
        tarvel.perm(**args, resume=saved / "run")


def test_other_refusals_of_a_checkpoint(saved, tmp_path):
    run = saved / "run"
    with pytest.raises(tarvel.CheckpointError, match="of a perm run, not of flatperm"):
        tarvel.flatperm(20, "square", tours=400, resume=run)
    with pytest.raises(tarvel.CheckpointError, match="extend only adds"):
        tarvel.perm(20, 200, "square", contact=0.5, resume=tarvel.Checkpoint(run, extend=True))
    with pytest.raises(tarvel.CheckpointError, match="a saved result, not a checkpoint"):
        tarvel.perm(20, 100, "square", seed=21, resume=saved / "result.npz")
    with pytest.raises(tarvel.CheckpointError, match="no checkpoint at"):
        tarvel.perm(20, 100, "square", resume=tmp_path / "nothing")
    with pytest.raises(tarvel.CheckpointError, match="holds the checkpoint of a run already"):
        tarvel.perm(20, 400, "square", seed=21, contact=0.5, checkpoint=run)
    with pytest.raises(ValueError, match="a checkpoint of a run, not a saved result"):
        tarvel.load(run / "checkpoint.npz")


def test_a_file_in_a_checkpoints_place_is_named_for_what_it_is_and_kept(saved, tmp_path):
    """A saved result or any other file where a checkpoint would go was called "the
    checkpoint of a run", and the advice (resume= it) then failed."""
    (tmp_path / "notes.npz").write_text("mine")
    result = saved / "result.npz"
    before = result.read_bytes()
    for path, what in [(result, "a saved result"), (tmp_path / "notes.npz", "a file")]:
        with pytest.raises(tarvel.CheckpointError, match=f"is {what}, not a checkpoint"):
            tarvel.perm(20, 400, "square", seed=21, contact=0.5, checkpoint=path)
    with pytest.raises(tarvel.CheckpointError, match="is a saved result, not a checkpoint"):
        tarvel.perm(20, 400, "square", seed=21, contact=0.5, resume=saved / "run",
                    checkpoint=result)  # fmt: skip
    assert result.read_bytes() == before and (tmp_path / "notes.npz").read_text() == "mine"


BAD_ARGUMENTS = [
    (lambda t: tarvel.perm(5, 10, checkpoint=3), TypeError, "checkpoint must be a folder"),
    (lambda t: tarvel.pivot(5, 10, resume=[t]), TypeError, "resume must be a folder"),
    (lambda t: tarvel.Checkpoint(t, every=0), ValueError, "every must be a positive"),
    (lambda t: tarvel.Checkpoint(t, every=None), ValueError, "give every"),
    (lambda t: tarvel.Checkpoint(t, blocks=0), ValueError, "blocks must be at least 1"),
    (lambda t: tarvel.Checkpoint(t, extend="yes"), TypeError, "extend must be True or False"),
    (
        lambda t: tarvel.perm(5, 10, energy=lambda p, s: 0.0, checkpoint=t),
        ValueError,
        "Python energy or inside function",
    ),
    (lambda t: tarvel.perm(5, 10, checkpoint=t / "file" / "run"), tarvel.CheckpointError,
     "cannot write the checkpoint"),
]  # fmt: skip


@pytest.mark.parametrize("call, kind, message", BAD_ARGUMENTS)
def test_bad_checkpoint_arguments_are_clear_errors_before_any_work(tmp_path, call, kind, message):
    (tmp_path / "file").write_text("in the way of a folder")
    with pytest.raises(kind, match=message):
        call(tmp_path)


# -- what a kill leaves, and writes that fail -------------------------------------------


def test_a_write_that_fails_leaves_the_previous_checkpoint_and_the_run_goes_on(
    tmp_path, monkeypatch
):
    expected = RUNS["flatperm"]()
    written = []
    write_npz = files._write_members

    def full_after_two(f, arrays):
        if len(written) >= 2:
            f.write(b"half a checkpoint")
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        written.append(1)
        return write_npz(f, arrays)

    monkeypatch.setattr(files, "_write_members", full_after_two)
    with pytest.warns(RuntimeWarning, match="could not write the checkpoint"):
        got = RUNS["flatperm"](checkpoint=tarvel.Checkpoint(tmp_path, every=OFTEN))
    assert_same(got, expected)
    monkeypatch.undo()
    # The second checkpoint stands, whole, and no temporary file is left.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["checkpoint.npz"]
    info = tarvel.Checkpoint(tmp_path).info()
    assert not info.finished and 0 < info.progress < 1
    assert_same(RUNS["flatperm"](resume=tmp_path), expected)


@pytest.mark.parametrize(
    "study",
    [
        lambda **k: tarvel.scaling(150, "square", tours=4000, seed=10, **k),
        lambda **k: tarvel.collapse(30, "square", tours=2000, blocks=4, seed=13, **k),
    ],
    ids=["scaling", "collapse"],
)
def test_a_last_write_that_fails_beside_the_analysis_warns_and_keeps_the_one_before(
    tmp_path, monkeypatch, study
):
    expected = study()
    written = []
    write_npz = files._write_members

    def full_after_one(f, arrays):
        if written:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        written.append(1)
        return write_npz(f, arrays)

    monkeypatch.setattr(files, "_write_members", full_after_one)
    with pytest.warns(RuntimeWarning, match="could not write the checkpoint") as seen:
        got = study(checkpoint=tarvel.Checkpoint(tmp_path, blocks=2))
    assert len([w for w in seen if "could not write" in str(w.message)]) >= 1
    assert _summary(got) == _summary(expected)
    monkeypatch.undo()
    # The first checkpoint stands, whole, and no temporary file is left.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["checkpoint.npz"]
    assert not tarvel.Checkpoint(tmp_path).info().finished


def test_a_finished_study_returns_once_its_last_checkpoint_is_on_disk(tmp_path):
    got = tarvel.scaling(150, "square", tours=4000, seed=10, checkpoint=tmp_path)
    info = tarvel.Checkpoint(tmp_path).info()  # read back whole, its hash checked
    assert info.finished and _summary(got) == _summary(
        tarvel.scaling(150, "square", tours=4000, seed=10)
    )


def test_the_leftovers_of_a_write_a_kill_cut_short_are_removed(saved, tmp_path):
    shutil.copytree(saved / "run", tmp_path / "run")
    left = tmp_path / "run" / ".checkpoint.npz.0123456789ab.tmp"
    left.write_bytes(b"PK\x03\x04 the start of a checkpoint")
    tarvel.perm(20, 400, "square", seed=21, contact=0.5, resume=tmp_path / "run")
    assert not left.exists()


def test_progress_of_a_resumed_run_starts_where_it_stood(copying):
    _, copies = copying(lambda c: tarvel.perm(30, 2000, "square", seed=9, checkpoint=c), blocks=4)
    seen = []
    tarvel.perm(30, 2000, "square", resume=tarvel.Checkpoint(copies[1], blocks=1000),
                progress=seen.append)  # fmt: skip
    assert seen[0] == pytest.approx(1 / 16) and len(seen) == 16 and seen[-1] == 1.0
    # The first eight blocks come from the checkpoint at once, in order.
    assert seen[:8] == pytest.approx([k / 16 for k in range(1, 9)])


# -- the native calls that go on ----------------------------------------------------------


STEPS = np.ascontiguousarray(tarvel.as_lattice("square").steps, dtype=np.int32)
WORDS = np.arange(8, dtype=np.uint32)


def _chain_state():
    chain = _core.pivot_rod(STEPS, 40, WORDS)
    chain.run(500)
    return chain.state()


NATIVE_REFUSALS = [
    (lambda: _core.grow_block(10, 5, STEPS, WORDS, resume=_core.flatperm_run(
        5, STEPS, True, False, None, 2, WORDS)), TypeError, "resume must be a TourBlock"),
    (lambda: _core.grow_block(10, 5, STEPS, WORDS, resume=_core.grow_block(10, 5, STEPS, WORDS)),
     ValueError, "is finished"),
    (lambda: _core.flatperm_run(5, STEPS, True, False, None, 5, WORDS,
                                resume=_core.flatperm_run(5, STEPS, True, False, None, 5, WORDS)),
     ValueError, "is finished"),
    (lambda: _core.grow_block(10, 5, STEPS, WORDS, seconds=-1.0), ValueError, "seconds"),
    (lambda: _core.pivot_restore(STEPS, {**_chain_state(), "turns": np.zeros(3, np.uint8)}),
     ValueError, "nodes"),
    (lambda: _core.pivot_restore(STEPS, {**_chain_state(), "engine": np.arange(9)}),
     ValueError, "not the state of a random engine"),
    (lambda: _core.pivot_restore(STEPS, {"first": np.zeros(3, np.int32)}), ValueError, "lacks"),
    (lambda: _core.pivot_restore(STEPS, {**_chain_state(), "leaves": np.r_[0, [9] * 39]}),
     ValueError, "a saved leaf is not a step"),
]  # fmt: skip


@pytest.mark.parametrize("call, kind, message", NATIVE_REFUSALS)
def test_native_calls_refuse_what_they_cannot_go_on_with(call, kind, message):
    with pytest.raises(kind, match=message):
        call()


@pytest.fixture
def failing_joins(monkeypatch):
    """Every join's first round fails, as on a plane where an end is walled in."""
    real = pivot_warmup._Starts.try_joins
    rounds = {}

    def first_fails(self, before, after, second, words):
        key = words.tobytes()
        rounds[key] = rounds.get(key, 0) + 1
        return None if rounds[key] == 1 else real(self, before, after, second, words)

    monkeypatch.setattr(pivot_warmup._Starts, "try_joins", first_fails)
    # halves kept as states above 600 sites
    monkeypatch.setattr(pivot_warmup, "_HALF_AS_STATE_SITES", 600)
    return rounds


def test_the_warm_up_saved_and_rebuilt_after_every_step_is_the_warm_up(failing_joins):
    root = seed_sequence(23)
    args = (STEPS, 2000, block_words(root, 0), block_sequence(root, 0))
    chain, attempts = pivot_warmup.warmed_chain(*args)
    failing_joins.clear()
    plan, steps, again = pivot_warmup.warm_up(*args), 0, 0
    while plan.result is None:
        plan.step()
        steps += 1
        if plan.result is None:
            again += any(isinstance(f.get("half"), dict) for f in plan.frames)
            arrays = {}
            saved = files.decode(files.encode(plan.state(), arrays), arrays)
            plan = pivot_warmup.resumed_warm_up(STEPS, block_sequence(root, 0), saved)
    got, made = plan.result
    assert made == attempts and np.array_equal(got.walk(), chain.walk())
    assert np.array_equal(got.state()["engine"], chain.state()["engine"])
    assert steps > 50 and again > 0  # saved while a dropped half waited as its state


def test_a_half_chain_kept_as_its_state_during_joins_goes_on_as_the_same_chain(
    failing_joins, monkeypatch
):
    root = seed_sequence(24)
    args = (STEPS, 2000, block_words(root, 0), block_sequence(root, 0))
    kept_as_state, _ = pivot_warmup.warmed_chain(*args)  # halves above 600 sites
    failing_joins.clear()
    monkeypatch.setattr(pivot_warmup, "_HALF_AS_STATE_SITES", 1 << 22)
    kept_as_tree, _ = pivot_warmup.warmed_chain(*args)
    assert np.array_equal(kept_as_state.walk(), kept_as_tree.walk())
    assert np.array_equal(kept_as_state.state()["engine"], kept_as_tree.state()["engine"])


@pytest.mark.parametrize(
    "array, narrowed",
    [
        (np.arange(5000, dtype=np.float64), np.uint16),  # whole numbers: held as integers
        (np.arange(5000, dtype=np.float64) - 2500, np.int16),
        (np.arange(5000, dtype=np.float64) * 1e6, None),  # beyond 32-bit integers
        (np.r_[np.arange(5000.0), 0.5], None),  # one value not whole
        (np.r_[np.arange(5000.0), np.nan], None),
        (np.r_[np.arange(5000.0), -0.0], None),  # -0.0 would come back as 0.0
        (np.full((3000, 2), 91.0), np.uint8),
        (np.arange(10, dtype=np.float64), None),  # too small to matter
        (np.arange(5000, dtype=np.float32), None),
    ],
)
def test_arrays_of_whole_numbers_are_held_small_and_come_back_bit_for_bit(array, narrowed):
    arrays = {}
    entry = files.encode({"x": array}, arrays)
    held = next(iter(arrays.values()))
    assert held.dtype == (array.dtype if narrowed is None else narrowed)
    back = files.decode(json.loads(json.dumps(entry)), arrays)["x"]
    assert back.dtype == array.dtype and back.shape == array.shape
    assert back.tobytes() == array.tobytes()


def test_values_of_a_checkpoint_come_back_with_their_types():
    value = {
        "a": [1, 2.5, True, None, "text", (3, 4.0)],
        "b": np.arange(5, dtype=np.int16),
        "c": np.float32(1.5),
        "d": {"e": math.inf, "f": -0.0, "g": np.bool_(True)},
        "block": _core.grow_block(6, 3, STEPS, WORDS),
    }
    arrays = {}
    back = files.decode(json.loads(json.dumps(files.encode(value, arrays))), arrays)
    assert back["a"] == value["a"] and type(back["a"][5]) is tuple
    assert back["b"].dtype == np.int16 and np.array_equal(back["b"], value["b"])
    assert type(back["c"]) is np.float32 and type(back["d"]["g"]) is np.bool_
    assert math.copysign(1.0, back["d"]["f"]) == -1.0 and back["d"]["e"] == math.inf
    assert isinstance(back["block"], _core.TourBlock)
    assert np.array_equal(back["block"].sums["w"], value["block"].sums["w"])
    with pytest.raises(TypeError, match="cannot hold a set"):
        files.encode({"x": {1, 2}}, {})
