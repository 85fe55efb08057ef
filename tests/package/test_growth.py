"""Rosenbluth and PERM tours of the tarvel package against exact enumeration,
with native energies, boxes and Python or _tarvel callables."""

import math
import threading

import numpy as np
import pytest

import tarvel
from helpers.exact_growth import assert_matches, exact

# (lattice, enumerated length, model): every length up to the enumerated one
# is checked, so each case covers Z_n and <R^2>_n at all n.
MODELS = [
    ("square", 10, {}),
    ("square", 10, {"stiffness": 0.7}),
    ("square", 10, {"contact": 0.8}),
    ("square", 10, {"box": 2}),
    ("cubic", 7, {}),
    ("cubic", 7, {"stiffness": 1.2, "beta": 0.8}),
    ("cubic", 7, {"contact": 0.6}),
    ("cubic", 7, {"box": 1}),
    ("cubic26", 4, {}),
    ("cubic26", 4, {"stiffness": 0.9}),
    ("cubic26", 4, {"contact": 0.5}),
    ("cubic26", 4, {"box": 1}),
]


def truth_of(name, points, model):
    return exact(
        name,
        points,
        beta=model.get("beta", 1.0),
        stiffness=model.get("stiffness", 0.0),
        contact=model.get("contact", 0.0),
        half_side=model.get("box"),
    )


def explicit(kind, truth):
    """Thresholds around the exact log Z_n: 'copy' enriches at almost every
    length (the upper threshold falls by 2 per site relative to Z_n); 'prune'
    prunes every chain below 0.7 Z_n and copies above 1.5 Z_n."""
    lz = truth["log_z"]
    n = np.arange(1, len(lz) + 1)
    if kind == "copy":
        return np.full(len(lz), -np.inf), lz - n * math.log(2.0)
    return lz + math.log(0.7), lz + math.log(1.5)


@pytest.mark.parametrize("name,points,model", MODELS, ids=lambda v: str(v))
@pytest.mark.parametrize("method", ["rosenbluth", "perm-auto", "perm-copy", "perm-prune"])
def test_matches_enumeration_at_every_length(method, name, points, model, small_blocks):
    truth = truth_of(name, points, model)
    if method == "rosenbluth":
        s = tarvel.rosenbluth(points, 20000, name, seed=11, **model)
        assert s.method == "rosenbluth" and s.tours == 20000
    elif method == "perm-auto":
        s = tarvel.perm(points, 4000, name, seed=12, **model)
    else:
        s = tarvel.perm(points, 600, name, thresholds=explicit(method[5:], truth), seed=13, **model)
    assert s.complete and s.monomers == points
    assert_matches(s, truth)
    assert (s.lengths.chains > 0).all()
    if method != "perm-copy":  # copying tours hold more final chains than `keep`
        assert len(s.points) > 0
    assert (s.points[:, 0] == 0).all()


@pytest.mark.parametrize("tours", [1, 3, 96])
def test_automatic_thresholds_stay_unbiased_in_tiny_runs(tours, small_blocks):
    # In a run of one or a few tours the thresholds come almost wholly from
    # the running tour's own chains; at 96 tours (six blocks of 16) blocks 2
    # to 5 start from block 0's sums. The per-run Z_n and Z_n <R^2>_n (the
    # weighted sum behind the ratio) must still average to the exact values
    # over many runs; the ratio <R^2>_n itself carries an O(1/tours) bias.
    points, runs = 12, 1500 if tours < 10 else 300
    truth = truth_of("square", points, {})
    z = np.zeros((runs, points))
    zr2 = np.zeros((runs, points))
    for seed in range(runs):
        lengths = tarvel.perm(points, tours, "square", seed=seed, keep=0).lengths
        z[seed] = np.exp(lengths.log_z)
        zr2[seed] = np.where(z[seed] > 0, z[seed] * lengths.r2, 0.0)
    exact_z = np.exp(truth["log_z"])
    for got, want in ((z, exact_z), (zr2, exact_z * truth["r2"])):
        mean, err = got.mean(axis=0), got.std(axis=0, ddof=1) / math.sqrt(runs)
        assert np.all(np.abs(mean - want) <= 5.5 * err + 1e-9 * want), (mean, want, err)


def test_copying_thresholds_grow_many_chains_per_tour():
    truth = truth_of("square", 10, {})
    s = tarvel.perm(10, 200, "square", thresholds=explicit("copy", truth), seed=3, keep=None)
    per_tour = s.lengths.chains / s.tours
    # Almost every length doubles the chains of a tour.
    assert per_tour[-1] > 100
    assert np.all(np.diff(per_tour[1:]) > 0)
    # keep=None keeps every final chain, however many a tour ends in.
    assert len(s.points) == s.lengths.chains[-1]


def test_kept_chains_are_walks_of_the_lattice():
    s = tarvel.perm(30, 50, "cubic18", seed=4, keep=40)
    assert 0 < len(s.points) <= 40
    steps = {tuple(r) for r in tarvel.as_lattice("cubic18").steps.tolist()}
    for chain in s.points:
        assert len({tuple(p) for p in chain.tolist()}) == 30
        assert all(tuple(b) in steps for b in np.diff(chain, axis=0).tolist())
    # Kept chains are whole tours, taken from the start of each block.
    assert np.all(np.diff(s.tour) >= 0)
    assert np.allclose(s.weights.sum(), 1.0)


@pytest.mark.parametrize(
    "name,points,method",
    [("cubic", 5000, "perm"), ("cubic26", 2000, "perm"), ("cubic", 5000, "rosenbluth")],
)
def test_long_chains_have_finite_log_weights(name, points, method):
    if method == "perm":
        s = tarvel.perm(points, 20, name, seed=5)
    else:
        s = tarvel.rosenbluth(points, 3, name, seed=5)
    reached = s.lengths.chains > 0
    assert reached[: points // 2].all()
    assert np.isfinite(s.lengths.log_z[reached]).all()
    assert np.isfinite(s.lengths.r2[reached]).all()
    assert np.isfinite(s.log_weights).all()
    if method == "perm":
        assert len(s.log_weights) > 0
        # Far beyond where plain weights overflow a double.
        assert s.lengths.log_z[-1] > 1000


@pytest.mark.parametrize("method", ["perm", "rosenbluth"])
def test_estimates_exact_by_construction_have_error_zero(method):
    run = getattr(tarvel, method)
    # On the line every walk is straight; the sums' rounding once gave
    # <Rg^2>_300 = 7499.916667 +- 0.000012.
    line = run(300, 2000, "line", seed=1).lengths
    assert not (line.r2_err.any() or line.rg2_err.any() or line.log_z_err.any())
    assert line.rg2[-1] == pytest.approx((300**2 - 1) / 12, rel=1e-13)
    for lattice, one_length in (("square", True), ("cubic18", False)):
        table = run(40, 2000, lattice, seed=1).lengths
        z = len(tarvel.as_lattice(lattice).steps)
        # One site: the origin; two sites: one step, every tour of weight z.
        assert table.log_z_err[:2].tolist() == [0.0, 0.0]
        assert table.log_z[1] == pytest.approx(math.log(z), rel=1e-15)
        assert table.r2_err[0] == table.rg2_err[0] == 0.0
        # cubic18 has steps of two lengths: its <R^2>_2 is a mean over them.
        assert (table.r2_err[1] == table.rg2_err[1] == 0.0) == one_length


def test_rosenbluth_counts_trapped_chains_with_weight_zero():
    # Square-lattice chains of 60 sites are often trapped: Z_n is still the
    # mean of W_n over every chain started, at every n.
    s = tarvel.rosenbluth(60, 3000, "square", seed=6)
    assert s.failures > 0
    assert s.lengths.chains[-1] == 3000 - s.failures
    assert s.attempts == 3000
    assert tarvel.perm(60, 20, "square", seed=6).failures is None
    # c_10 on the square lattice is 44100 walks of 10 steps (11 sites).
    lz, err = s.lengths.log_z[10], s.lengths.log_z_err[10]
    assert abs(lz - math.log(44100)) < 5.5 * err


@pytest.mark.parametrize("model", [{}, {"contact": 0.5}])
@pytest.mark.parametrize("method", ["rosenbluth", "perm"])
def test_steps_far_beyond_packed_keys_grow_the_same_walks(method, model):
    # Square steps of 2^19 take a walk past 2^20 within three steps, where the
    # occupied sites are kept differently: the same seed must grow the same
    # walks, scaled, with the same weights.
    import _tarvel as tv

    table = tv.lattice_map_t()
    for k, (x, y) in enumerate([(-1, 0), (0, -1), (0, 1), (1, 0)]):
        table[k] = tv.vec3Di(x * 2**19, y * 2**19, 0)
    run = getattr(tarvel, method)
    near = run(12, 300, "square", seed=3, **model)
    far = run(12, 300, table, seed=3, **model)
    assert np.array_equal(far.points, near.points * 2**19)
    assert np.array_equal(far.lengths.log_z, near.lengths.log_z)
    assert np.allclose(far.lengths.r2, near.lengths.r2 * 2.0**38, rtol=1e-12)


@pytest.mark.parametrize("method", ["rosenbluth", "perm"])
def test_same_seed_same_bits_and_other_seeds_differ(method):
    run = getattr(tarvel, method)
    a = run(40, 300, "cubic", seed=[7, 8], contact=0.3)
    b = run(40, 300, "cubic", seed=np.random.SeedSequence([7, 8]), contact=0.3)
    c = run(40, 300, "cubic", seed=9, contact=0.3)
    assert np.array_equal(a.points, b.points)
    assert np.array_equal(a.log_weights, b.log_weights)
    for k, v in a.lengths.as_dict().items():
        assert np.array_equal(v, getattr(b.lengths, k), equal_nan=True), k
    assert not np.array_equal(a.lengths.log_z, c.lengths.log_z)


def test_block_order_does_not_change_the_result(monkeypatch, small_blocks):
    from tarvel._runner import BlockResults, BlockRunner
    from tarvel._runner.blocks import _Chain

    expected = tarvel.perm(50, 700, "cubic", seed=21)
    orders = []

    def last_ready_first(self, func, count, make_task, needs, take=None, stage=None):
        # Run the latest block that can be made first, so that blocks finish
        # in another order than by index and priors come from later blocks.
        chain, ready = _Chain(count, make_task, needs), []
        while True:
            ready.extend(chain.ready())
            if not ready:
                break
            index, task = ready.pop()
            orders.append(index)
            chain.finished(index, func(task, None))
        return BlockResults(chain.in_order(), True)

    monkeypatch.setattr(BlockRunner, "run_chained", last_ready_first)
    got = tarvel.perm(50, 700, "cubic", seed=21)
    assert orders != sorted(orders) and sorted(orders) == list(range(expected.blocks))
    assert expected.blocks == 40  # 700 tours in blocks of at least 16, a multiple of 8
    assert np.array_equal(got.log_weights, expected.log_weights)
    for k, v in got.lengths.as_dict().items():
        assert np.array_equal(v, getattr(expected.lengths, k), equal_nan=True), k


def test_progress_reaches_one_over_the_blocks(small_blocks):
    seen = []
    tarvel.perm(20, 500, "square", seed=1, progress=seen.append)
    assert seen == sorted(seen) and seen[-1] == pytest.approx(1.0)


# -- Python and _tarvel callables ----------------------------------------------


def test_python_energy_and_boundary_equal_the_native_ones():
    k = 0.9

    def bend(points, site):
        if len(points) < 2:
            return 0.0
        u = points[-1] - points[-2]
        v = np.array(site) - points[-1]
        c = np.cross(u, v)
        return k * (1 - math.cos(math.atan2(math.sqrt(c @ c), u @ v)))

    def inside(site):
        return max(abs(c) for c in site) <= 2

    native = tarvel.rosenbluth(9, 500, "square", stiffness=k, box=2, seed=2)
    python = tarvel.rosenbluth(9, 500, "square", energy=bend, inside=inside, seed=2)
    assert python.model["energy"] and python.model["inside"]
    assert np.array_equal(native.points, python.points)
    assert np.allclose(native.lengths.log_z, python.lengths.log_z, rtol=1e-12)


def test_module_made_callables_equal_the_native_ones():
    tv = pytest.importorskip("_tarvel")
    native = tarvel.perm(8, 300, "cubic", stiffness=1.1, box=2, seed=3)
    module_made = tarvel.perm(
        8,
        300,
        "cubic",
        energy=tv.energy_grow_bending(1.1),
        inside=tv.boundary.is_inside_hyper_cube(2),
        seed=3,
    )
    assert np.array_equal(native.points, module_made.points)
    assert np.allclose(native.lengths.r2, module_made.lengths.r2, rtol=1e-12)


def test_energy_sees_a_read_only_view_of_the_chain():
    seen = []

    def energy(points, site):
        assert not points.flags.writeable
        seen.append((len(points), tuple(points[-1]), site))
        return 0.0

    tarvel.rosenbluth(4, 1, "square", energy=energy, seed=1)
    assert [n for n, _, _ in seen[:4]] == [1] * 4
    assert all(isinstance(s, tuple) and len(s) == 3 for _, _, s in seen)


def test_energy_that_keeps_the_view_or_raises_is_reported():
    kept = []

    def keeps(points, site):
        kept.append(points)
        return 0.0

    with pytest.raises(ValueError, match="valid for the call only"):
        tarvel.rosenbluth(5, 2, "square", energy=keeps, seed=1)

    def fails(points, site):
        raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        tarvel.perm(5, 2, "square", energy=fails, seed=1)
    with pytest.raises(TypeError, match="str"):
        tarvel.rosenbluth(5, 2, "square", energy=lambda p, s: "x")


def test_native_growth_releases_the_interpreter_lock():
    from tarvel import _core, _seeds
    from tarvel._samplers import growth as _growth

    token = _core.StopToken()
    task = _growth._Task(
        monomers=2000,
        tours=10**7,
        steps=tarvel.as_lattice("cubic").steps,
        words=_seeds.block_words(_seeds.seed_sequence(1), 0),
        model=_growth._Model(
            beta=1.0,
            stiffness=0.0,
            contact=0.0,
            box=None,
            energy=None,
            energy_style=1,
            inside=None,
            inside_style=1,
        ),
        keep=0,
    )
    outcome = []

    def grow():
        try:
            _growth._grow(task, token)
            outcome.append("finished")
        except _core.Stopped:
            outcome.append("stopped")

    thread = threading.Thread(target=grow)
    thread.start()
    # This line runs while the thread grows only if the lock was released.
    token.stop()
    thread.join()
    assert outcome == ["stopped"]


# -- bad arguments ---------------------------------------------------------------

BAD = [
    (dict(monomers=0), ValueError, "monomers"),
    (dict(monomers=2.5), TypeError, "monomers"),
    (dict(monomers=True), TypeError, "monomers"),
    (dict(tours=0), ValueError, "tours"),
    (dict(lattice="hexagonal"), ValueError, "unknown lattice"),
    (dict(lattice=3), TypeError, "lattice"),
    (dict(beta=float("nan")), ValueError, "beta"),
    (dict(stiffness="1"), TypeError, "stiffness"),
    (dict(box=-1), ValueError, "half side"),
    (dict(box=(1, 2, 3)), ValueError, "2 half sides"),
    (dict(box=((1, 1, 1), (2, 2, 2))), ValueError, "origin"),
    (dict(box="big"), TypeError, "box"),
    # not "not float": what is wrong with the value
    (dict(box=float("nan")), ValueError, "box must be finite"),
    (dict(box=(2, float("inf"))), ValueError, "box must be finite"),
    (dict(energy=3), TypeError, "energy"),
    (dict(inside="x"), TypeError, "inside"),
    (dict(thresholds="fast"), ValueError, "thresholds"),
    (dict(thresholds=([0.0] * 3, [1.0] * 3)), ValueError, "per length"),
    (dict(thresholds=([1.0] * 10, [0.0] * 10)), ValueError, "at most"),
    (dict(thresholds=5), TypeError, "thresholds"),
    (dict(seed=-1), ValueError, "seed"),
    (dict(keep=-1), ValueError, "keep"),
    (dict(workers=0), ValueError, "workers"),
    (dict(progress="yes"), TypeError, "progress"),
]


@pytest.mark.parametrize("change,error,text", BAD, ids=[str(b[0]) for b in BAD])
def test_bad_arguments_raise_clearly(change, error, text):
    args = dict(monomers=10, tours=5, lattice="square")
    args.update(change)
    with pytest.raises(error, match=text):
        tarvel.perm(args.pop("monomers"), args.pop("tours"), args.pop("lattice"), **args)


# Boltzmann factors beyond double's range: a contact worth e^1000 (at 4 sites, where
# the one contact is made by the last step, so that the sampler sees every such walk), bends
# worth e^(2e300), and a box whose last sites must all make contacts worth
# e^-400 each (so that every factor of those steps underflows).
@pytest.mark.parametrize(
    "points,model",
    [(4, {"contact": 1000.0}), (6, {"stiffness": -1e300}), (9, {"contact": -400.0, "box": 1})],
    ids=str,
)
def test_boltzmann_factors_beyond_double_range(points, model):
    from helpers.enumeration import walk_table
    from helpers.exact_growth import lattice_steps

    table = walk_table(lattice_steps("square"), points, model.get("box"))
    energy = model.get("stiffness", 0.0) * table[points]["bend"]
    energy = energy - model.get("contact", 0.0) * table[points]["contacts"]
    x = -energy
    exact_log_z = x.max() + np.log(np.exp(x - x.max()).sum())
    s = tarvel.perm(points, 3000, "square", seed=5, **model)
    got, err = s.lengths.log_z[-1], s.lengths.log_z_err[-1]
    assert np.isfinite(got), got
    assert abs(got - exact_log_z) <= 6 * err + 1e-12 * abs(exact_log_z), (got, exact_log_z, err)


@pytest.mark.parametrize("bad", [math.nan, -math.inf])
def test_nan_and_minus_infinity_energies_are_refused(bad):
    with pytest.raises(ValueError, match=f"energy function returned {bad}"):
        tarvel.rosenbluth(5, 10, "square", energy=lambda points, site: bad, seed=1)


def test_beta_times_contact_must_stay_finite():
    with pytest.raises(ValueError, match="too large"):
        tarvel.perm(5, 10, "square", beta=1e200, contact=1e200, seed=1)
