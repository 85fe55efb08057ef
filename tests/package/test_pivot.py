"""The pivot chains: the SAW-tree against the plain hash-map chain move for
move (pivots and the local moves that change bond kinds), long-run averages
against exact enumeration on every lattice, detailed balance, the statistics,
and the refusal of bad input."""

import collections
import pickle
import re
import warnings

import numpy as np
import pytest

import tarvel
from helpers.pivot_exact import assert_self_avoiding_walk, exact_means, r2_rg2
from tarvel import _core, _testing
from tarvel._results.pivot_result import PivotResult
from tarvel._samplers.pivot import bond_kinds, step_classes
from tarvel.stats import autocorrelation_time, batch_means

NAMES = ("line", "square", "square8", "cubic", "cubic18", "cubic26")


def steps(name):
    return np.ascontiguousarray(tarvel.as_lattice(name).steps, dtype=np.int32)


def words(i):
    return np.array([12345, i], dtype=np.uint32)


def crumpled(name, monomers, seed=0):
    """A walk away from the rod (so that both sides of most pivots are bent)."""
    chain = _core.pivot_rod(steps(name), monomers, words(seed))
    chain.run(20 * monomers)
    return chain.walk()


def kind_counts(name, walk):
    """Bonds of each class of steps in a walk, classes in the order of their first steps."""
    st = steps(name).tolist()
    labels = step_classes(tarvel.as_lattice(name))
    order = list(dict.fromkeys(labels.tolist()))
    found = [order.index(labels[st.index(b)]) for b in np.diff(walk, axis=0).tolist()]
    return np.bincount(found, minlength=len(order))


# (local, ends, bonds): pivots only, then mixes with bridges and end moves.
MIXES = [(0.0, 0.0, 0), (0.5, 0.2, 2), (0.7, 0.5, 3), (0.9, 0.1, 4)]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("monomers", [2, 3, 9, 120, 700])
@pytest.mark.parametrize("mix", MIXES, ids=lambda m: f"local{m[0]}-k{m[2]}")
def test_tree_and_reference_make_the_same_moves(name, monomers, mix):
    start = crumpled(name, monomers)
    tree = _core.PivotTree(steps(name), start, words(7))
    ref = _testing.PivotReference(steps(name), start, words(7))
    tree.set_moves(*mix)
    ref.set_moves(*mix)
    accepted = 0
    for _ in range(6):
        a, b = _testing.accepts(tree, 400), _testing.accepts(ref, 400)
        np.testing.assert_array_equal(a, b)
        accepted += a.sum()
        walk = tree.walk()
        np.testing.assert_array_equal(walk, ref.walk())
        assert_self_avoiding_walk(walk, steps(name))
        np.testing.assert_array_equal(walk[0], start[0])  # site 0 never moves
        np.testing.assert_array_equal(tree.kind_counts, kind_counts(name, walk))
        np.testing.assert_array_equal(ref.kind_counts, tree.kind_counts)
        r2, rg2 = r2_rg2(walk)
        assert tree.r2() == ref.r2() == r2
        assert tree.rg2() == pytest.approx(rg2, rel=1e-12, abs=1e-12)
        assert ref.rg2() == pytest.approx(rg2, rel=1e-12, abs=1e-12)
    if name != "line" or monomers == 2:
        assert accepted > 0  # the walks did move


@pytest.mark.parametrize("name", ["square", "cubic"])
def test_tree_with_wide_nodes_makes_the_reference_moves(name):
    # Nodes of 32768 bonds and more keep 32-bit coordinates, smaller ones 16-bit:
    # pivots near the root mix both kinds, and the moves must not change.
    monomers = 320_000
    rod = _core.pivot_rod(steps(name), monomers, words(1))
    rod.run(4000)
    start = rod.walk()
    tree = _core.PivotTree(steps(name), start, words(2))
    ref = _testing.PivotReference(steps(name), start, words(2))
    a, b = _testing.accepts(tree, 300), _testing.accepts(ref, 300)
    np.testing.assert_array_equal(a, b)
    assert a.sum() > 0
    np.testing.assert_array_equal(tree.walk(), ref.walk())


def test_long_steps_keep_their_nodes_coordinates_exact():
    # A node's coordinates reach its bonds times the longest step component:
    # with steps of length 3, nodes of 10923 to 32767 bonds would overflow 16 bits.
    table = (3 * steps("cubic")).astype(np.int32)
    rod = _core.pivot_rod(table, 70_000, words(1))
    rod.run(20)  # long straight stretches: their nodes' boxes are as long as can be
    start = rod.walk()
    tree = _core.PivotTree(table, start, words(2))
    ref = _testing.PivotReference(table, start, words(2))
    a, b = _testing.accepts(tree, 300), _testing.accepts(ref, 300)
    np.testing.assert_array_equal(a, b)
    assert a.sum() > 0
    np.testing.assert_array_equal(tree.walk(), ref.walk())
    assert tree.r2() == ref.r2()


@pytest.mark.parametrize("name", ["square", "cubic26"])
def test_records_are_those_of_the_walk(name):
    chain = _core.pivot_rod(steps(name), 300, words(3))
    chain.set_moves(0.5, 0.1, 2)
    for _ in range(5):
        out = chain.run(777, 777, True, None, True)
        assert (len(out.r2), len(out.rg2)) == (1, 1)
        walk = chain.walk()
        assert (out.r2[0], out.rg2[0]) == pytest.approx(r2_rg2(walk), rel=1e-12)
        np.testing.assert_array_equal(out.kinds, [kind_counts(name, walk)])
    out = chain.run(1000, 10)
    assert (
        len(out.r2) == 100
        and len(out.rg2) == 0
        and out.kinds.shape == (0, 1 + 2 * (name == "cubic26"))
    )
    assert 0 < out.local_accepted <= out.local_attempts < 1000
    assert out.local_accepted < out.accepted <= 1000


def test_a_raised_stop_token_ends_the_run():
    token = _core.StopToken()
    token.stop()
    chain = _core.pivot_rod(steps("cubic"), 1000, words(1))
    with pytest.raises(_core.Stopped):
        chain.run(10**12, 0, True, token)


# The uniform law over walks of one length is the chain's stationary law; the
# long-run means equal the exact ones only if the chain is also ergodic.
# On square8, cubic18 and cubic26 the default mix adds local moves to the
# pivots; the other cases there try other mixes (a single bond: the end
# moves alone change its kind).
EXACT_CASES = [
    ("line", 5, 2000, {}),
    ("square", 11, 100_000, {}),
    ("cubic", 9, 100_000, {}),
    ("square8", 8, 100_000, {}),
    ("cubic18", 6, 100_000, {}),
    ("cubic26", 5, 100_000, {}),
    ("square8", 2, 200_000, {}),
    ("cubic26", 4, 100_000, dict(local=0.3, ends=0.3, bonds=3)),
    ("cubic18", 5, 100_000, dict(local=0.8, ends=0.05, bonds=4)),
    ("square", 9, 100_000, dict(local=0.4)),
    pytest.param("square", 14, 1_000_000, {}, marks=pytest.mark.slow),
    pytest.param("square8", 9, 1_000_000, {}, marks=pytest.mark.slow),
    pytest.param("cubic26", 6, 1_000_000, {}, marks=pytest.mark.slow),
]


@pytest.mark.parametrize("name, monomers, attempts, moves", EXACT_CASES)
def test_long_run_means_equal_exact_enumeration(name, monomers, attempts, moves):
    st = tuple(map(tuple, steps(name).tolist()))
    count, r2, rg2 = exact_means(st, monomers)
    res = tarvel.pivot(monomers, attempts, name, seed=2024, chains=4, every=1, **moves)
    assert res.series["r2"].shape == (4, attempts)
    for observable, exact in (("r2", r2), ("rg2", rg2)):
        mean, error = res.mean(observable)
        assert abs(mean - exact) <= 5.5 * error + 1e-12 * exact, (observable, mean, exact, error)
        if name != "line":
            assert error < 0.01 * exact  # the test has teeth
    for walk in res.walks:
        assert_self_avoiding_walk(walk, steps(name))


def bond_classes(name, walk):
    """The class (orbit under the lattice symmetries) of every bond of a walk."""
    st = steps(name).tolist()
    labels = step_classes(tarvel.as_lattice(name))
    return [labels[st.index(b)] for b in np.diff(np.asarray(walk), axis=0).tolist()]


def mixed_start(name, monomers):
    """A walk that cycles through the lattice's classes of bonds, each bond
    pointing to +x so that the walk is self-avoiding."""
    st = steps(name)
    labels = step_classes(tarvel.as_lattice(name))
    firsts = [st[(labels == c) & (st[:, 0] == 1)][0] for c in np.unique(labels)]
    bonds = [firsts[i % len(firsts)] for i in range(monomers - 1)]
    return np.vstack([np.zeros((1, 3), np.int64), np.cumsum(bonds, axis=0)])


# On square8, cubic18 and cubic26 a pivot never changes the class of a bond
# (axis, face or body diagonal): the chain is not ergodic there. Within the
# walks that share the start's sequence of bond classes it is, as the means
# against a restricted enumeration show.
@pytest.mark.parametrize("name, monomers", [("square8", 8), ("cubic18", 6), ("cubic26", 5)])
@pytest.mark.parametrize("from_rod", [True, False])
@pytest.mark.filterwarnings("ignore::tarvel.ShortRunWarning")  # the one-attempt run
def test_extended_tables_keep_bond_classes_and_sample_them_uniformly(name, monomers, from_rod):
    start = None if from_rod else mixed_start(name, monomers)
    with pytest.raises(ValueError, match="restricted=True"):
        tarvel.pivot(monomers, 10, name, start=start, local=0)
    with pytest.raises(ValueError, match="pivots only"):
        tarvel.pivot(monomers, 10, name, start=start, local=0.5, restricted=True)
    res = tarvel.pivot(
        monomers, 100_000, name, seed=8, start=start, chains=4, every=1, restricted=True
    )
    first = tarvel.pivot(monomers, 1, name, seed=8, start=start, warmup=0, restricted=True)
    start_walk = first.walks[0] if from_rod else start  # from the rod: one attempt after it
    wanted = bond_classes(name, start_walk)
    st = steps(name)
    labels = step_classes(tarvel.as_lattice(name))
    classes = tuple(tuple(map(tuple, st[labels == c].tolist())) for c in wanted)
    _, r2, rg2 = exact_means(tuple(map(tuple, st.tolist())), monomers, classes)
    for walk in res.walks:
        assert_self_avoiding_walk(walk, st)
        assert bond_classes(name, walk) == wanted
    for observable, exact in (("r2", r2), ("rg2", rg2)):
        mean, error = res.mean(observable)
        assert abs(mean - exact) <= 5.5 * error, (observable, mean, exact, error)
        assert error < 0.01 * exact


def transition_counts(name, monomers, mix, attempts, seed=11):
    """Counts of the moves between two walks (site 0 stays at the origin), from a walk
    bent by pivots."""
    chain = _core.PivotTree(steps(name), crumpled(name, monomers), words(seed))
    chain.set_moves(*mix)
    counts = collections.Counter()
    before = chain.walk().tobytes()
    for _ in range(attempts):
        if _testing.accepts(chain, 1)[0]:
            after = chain.walk().tobytes()
            counts[before, after] += 1
            before = after
    return counts


def odd_bonds(walk_bytes):
    """Bonds whose coordinates sum to an odd number."""
    walk = np.frombuffer(walk_bytes, dtype=np.int32).reshape(-1, 3)
    return int((np.diff(walk, axis=0).sum(axis=1) % 2).sum())


# Each local move is proposed as often from one walk as back from the other
# and accepted in both directions or neither: the moves between two walks
# balance. Per pair, N_ab - N_ba is then close to a difference of a fair
# binomial draw, so (N_ab - N_ba)^2 / (N_ab + N_ba) has mean 1 and variance
# 2 - 2 / (N_ab + N_ba).
@pytest.mark.parametrize(
    "name, monomers, mix",
    [("square8", 3, (1.0, 0.3, 2)), ("square8", 4, (1.0, 0.5, 3)), ("cubic18", 3, (1.0, 0.2, 2))],
)
def test_local_moves_balance_between_every_pair_of_walks(name, monomers, mix):
    counts = transition_counts(name, monomers, mix, 150_000)
    pairs = {tuple(sorted(p)) for p in counts if p[0] != p[1]}
    stat, var = 0.0, 0.0
    for a, b in pairs:
        n = counts[a, b] + counts[b, a]
        stat += (counts[a, b] - counts[b, a]) ** 2 / n
        var += 2 - 2 / n
    assert len(pairs) > 100
    assert abs(stat - len(pairs)) <= 5.5 * np.sqrt(var), (stat, len(pairs), var)


def test_end_moves_change_what_bridges_keep():
    """Bridges keep the parity of the number of odd bonds (that of the displacement
    they keep): without end moves the chain sees one parity only."""
    bridges = transition_counts("cubic26", 5, (1.0, 0.0, 2), 20_000)
    assert len({odd_bonds(w) % 2 for pair in bridges for w in pair}) == 1
    both = transition_counts("cubic26", 5, (1.0, 0.1, 2), 20_000)
    assert len({odd_bonds(w) % 2 for pair in both for w in pair}) == 2


@pytest.mark.filterwarnings("ignore::tarvel.ShortRunWarning")  # short runs of long walks
def test_bond_kind_series(tmp_path):
    res = tarvel.pivot(60, 20_000, "cubic26", seed=3, chains=2, every=10, observables="kinds")
    assert list(res.series) == ["bonds_axis", "bonds_face", "bonds_body"]
    total = sum(res.series[k] for k in res.series)
    np.testing.assert_allclose(total, 1.0, rtol=1e-12)
    last = [res.series[k][0, -1] for k in res.series]
    columns = [c for c, _ in bond_kinds(tarvel.as_lattice("cubic26"))]
    counts = kind_counts("cubic26", res.walks[0])[columns]
    np.testing.assert_allclose(last, counts / 59, rtol=1e-12)
    assert all(0 < res.mean(k)[0] < 1 for k in res.series)
    assert res.moves == tarvel.pivot(5, 1, "cubic26").moves != (0.0, 0.0, 0)
    assert 0 < res.local_acceptance < 1 and "local_acceptance" in repr(res)
    assert (res.local_attempts > 0).all() and (res.local_accepted < res.accepted).all()
    assert tarvel.pivot(9, 10, "square8", observables="kinds").series.keys() == {
        "bonds_axis",
        "bonds_diagonal",
    }
    res.save(tmp_path / "kinds.npz")
    back = tarvel.load(tmp_path / "kinds.npz")
    assert back.moves == res.moves and list(back.series) == list(res.series)
    np.testing.assert_array_equal(back.local_accepted, res.local_accepted)
    np.testing.assert_array_equal(back.series["bonds_face"], res.series["bonds_face"])
    pivots_only = tarvel.pivot(9, 10, "square")
    assert pivots_only.moves == (0.0, 0.0, 0) and np.isnan(pivots_only.local_acceptance)


def test_too_few_local_moves_make_a_short_run():
    """Pivots never change the kinds of bonds: a run with plenty of accepted pivots
    but few local moves is still short on a lattice with several kinds."""
    with pytest.warns(tarvel.ShortRunWarning, match="accepted local moves per site"):
        tarvel.pivot(30, 40_000, "cubic18", seed=2, local=0.002)


@pytest.mark.parametrize(
    "local, what, remedy",
    [(1.0, "pivots", "give local below 1"), (1e-9, "local moves", "run more attempts")],
)
def test_a_run_with_no_accepted_move_of_a_kind_says_so(local, what, remedy):
    """With no accepted pivots (none attempted) or no accepted local moves there is
    no rate to scale the run's length from: the note must not name one."""
    with pytest.warns(tarvel.ShortRunWarning, match=f"no {what} were accepted") as caught:
        tarvel.pivot(30, 40_000, "cubic18", seed=2, local=local)
    text = str(caught[0].message)
    assert remedy in text and "run at least" not in text


@pytest.mark.filterwarnings("ignore::tarvel.ShortRunWarning")  # one record
def test_one_record_has_no_error_bar_however_alike_its_records():
    """One record is trivially the same in every record: that is no error of 0."""
    res = tarvel.pivot(10, 100, "square", seed=1, every=100)
    assert all(np.isnan(res.mean(name)[1]) for name in ("r2", "rg2"))
    assert "r2=17 +- nan" in repr(res)


@pytest.mark.parametrize("chain", [True, 1.0, "1"])
def test_walk_takes_an_integer_chain(chain):
    res = tarvel.pivot(10, 1000, "square", seed=1, chains=32)
    with pytest.raises(TypeError, match="chain must be an integer"):
        res.walk(chain)
    with pytest.raises(IndexError):
        res.walk(32)


def test_same_seed_same_series_and_chains_differ():
    a = tarvel.pivot(50, 3000, "square", seed=5, chains=3, every=10)
    b = tarvel.pivot(50, 3000, "square", seed=5, chains=3, every=10)
    for name in ("r2", "rg2"):
        np.testing.assert_array_equal(a.series[name], b.series[name])
    np.testing.assert_array_equal(a.walks, b.walks)
    assert not np.array_equal(a.series["r2"][0], a.series["r2"][1])
    c = tarvel.pivot(50, 3000, "square", seed=6, chains=3, every=10)
    assert not np.array_equal(a.series["r2"], c.series["r2"])


@pytest.mark.filterwarnings("ignore::tarvel.ShortRunWarning")  # runs of a few hundred attempts
def test_start_walks_and_defaults():
    start = crumpled("cubic", 40, seed=4)
    res = tarvel.pivot(40, 500, seed=1, start=start, chains=2)
    assert res.warmup == 0 and res.every == 1 and res.walks.shape == (2, 40, 3)
    assert res.series["r2"].shape == (2, 500)
    tree = _core.PivotTree(steps("cubic"), start, np.zeros(1, np.uint32))
    np.testing.assert_array_equal(tree.walk(), start)  # a given walk is taken as it is
    rod = tarvel.pivot(30, 100, "square", seed=1, observables="rg2", warmup=7)
    assert rod.warmup == 7 and list(rod.series) == ["rg2"]
    per_chain = np.stack([crumpled("square", 30, seed=s) for s in range(3)])
    res = tarvel.pivot(30, 100, "square", seed=2, start=per_chain, chains=3, warmup=5)
    assert res.walks.shape == (3, 30, 3) and res.warmup == 5


def test_result_statistics_repr_and_pickle():
    res = tarvel.pivot(64, 20_000, "square", seed=11, chains=2, every=4)
    assert 0 < res.acceptance < 1
    assert res.records == 5000 and res.chains == 2
    mean, error = res.mean("r2")
    assert mean == pytest.approx(res.series["r2"].mean())
    assert error >= res.series["r2"].std(ddof=1) / np.sqrt(res.series["r2"].size)
    assert res.tau("rg2") >= 0.5
    with pytest.raises(KeyError, match="recorded: r2, rg2"):
        res.mean("x2")
    text = repr(res)
    assert "square" in text and "monomers=64" in text and "r2=" in text
    back = pickle.loads(pickle.dumps(res))
    np.testing.assert_array_equal(back.series["r2"], res.series["r2"])
    assert back.mean("rg2") == res.mean("rg2") and back.lattice == res.lattice


def ar1(phi, shape, seed=3):
    """Stationary AR(1) series x_t = phi x_{t-1} + noise with unit noise, one per row."""
    noise = np.random.default_rng(seed).normal(size=shape)
    x = np.empty_like(noise)
    x[:, 0] = noise[:, 0] / np.sqrt(1 - phi**2)
    for t in range(1, x.shape[1]):
        x[:, t] = phi * x[:, t - 1] + noise[:, t]
    return x


@pytest.mark.parametrize("phi", [0.0, 0.5, 0.9])
def test_autocorrelation_time_and_batch_means_of_an_ar1_series(phi):
    x = ar1(phi, (4, 50_000))
    exact = 0.5 + phi / (1 - phi)
    assert autocorrelation_time(x) == pytest.approx(exact, rel=0.1, abs=0.02)
    assert autocorrelation_time(np.ones(10)) == 0.5
    # The variance of the mean of n records is 2 tau var / n; 32 batches give
    # its square root to about 13 %.
    b = batch_means(x)
    assert (b.batches, b.per_chain, b.length) == (32, 8, 6250)
    error = np.sqrt(2 * exact / (1 - phi**2) / x.size)
    assert b.error == pytest.approx(error, rel=0.4)
    assert b.mean == x.mean()


def test_batch_means_units():
    x = ar1(0.5, (40, 101))
    # 32 chains or more: whole chains are the batches.
    b = batch_means(x)
    assert (b.batches, b.per_chain, b.length) == (40, 1, 101)
    assert b.error == pytest.approx(x.mean(axis=1).std(ddof=1) / np.sqrt(40))
    # One chain of 101 records: 32 batches of 3, the first 5 records left out.
    b = batch_means(x[0])
    assert (b.batches, b.length) == (32, 3) and b.mean == x[0].mean()
    expect = x[0, 5:].reshape(32, 3).mean(axis=1).std(ddof=1) / np.sqrt(32)
    assert b.error == pytest.approx(expect)
    assert batch_means(x[0, :5]).batches == 5  # at most one batch per record
    assert np.isnan(batch_means(x[0, :1]).error)
    assert np.isnan(batch_means(np.zeros((0, 3))).mean)
    with pytest.raises(ValueError, match="batches"):
        batch_means(x, 0)
    with pytest.raises(ValueError, match="2-D"):
        batch_means(np.zeros((2, 2, 2)))


# Independent runs scatter about their pooled mean as their error bars say:
# the variance of their z-scores is near 1 (+-0.2 for 60 runs). The band 0.55
# to 1.65 fails for errors that miss half of the autocorrelation (a window
# that stops before the slow tail of the local shapes gives about 1.3 to 2 at
# these lengths and more at longer ones) or that ignore it.
@pytest.mark.slow
@pytest.mark.parametrize(
    "name, monomers, attempts, chains",
    [("square", 400, 100_000, 1), ("cubic", 400, 15_000, 4)],
)
def test_error_bars_match_the_spread_of_independent_runs(name, monomers, attempts, chains):
    runs = [tarvel.pivot(monomers, attempts, name, seed=[17, i], chains=chains) for i in range(60)]
    for observable in ("r2", "rg2"):
        mean, error = np.array([r.mean(observable) for r in runs]).T
        z = (mean - mean.mean()) / error
        assert 0.55 < z.var(ddof=1) < 1.65, (observable, z.var(ddof=1))
    r = runs[0]
    assert r.short_run() is None
    # tau in attempts: the error again, from tau and the variance of the records.
    x = r.series["r2"]
    assert r.mean("r2")[1] == pytest.approx(np.sqrt(2 * r.tau("r2") * x.var(ddof=1) / x.size))
    assert 5 < r.tau("r2") < 100


# The kinds of bonds on cubic26 are the slowest observables (they change by
# local moves alone, over about 0.6 N attempts): their error bars match the
# spread of runs too. 300000 attempts at 250 sites keep the ratio of attempts to
# that time of 1.2 million at 1000 sites; 100 such runs gave var(z) 0.98, 0.94
# and 1.22 for axis, face and body bonds (60 runs at 1000 sites: 1.11, 1.01, 1.26).
@pytest.mark.slow
def test_bond_kind_error_bars_match_the_spread_of_independent_runs():
    runs = [tarvel.pivot(250, 300_000, "cubic26", seed=[23, i]) for i in range(60)]
    assert runs[0].short_run() is None
    for observable in runs[0].series:
        mean, error = np.array([r.mean(observable) for r in runs]).T
        z = (mean - mean.mean()) / error
        assert 0.55 < z.var(ddof=1) < 1.65, (observable, z.var(ddof=1))


def test_short_runs_are_named():
    with pytest.warns(tarvel.ShortRunWarning, match="accepted pivots per site"):
        res = tarvel.pivot(200, 2000, "cubic", seed=1)
    assert "run at least" in res.short_run() and "short run" in repr(res)
    with pytest.warns(tarvel.ShortRunWarning, match="no error bar"):
        tarvel.pivot(20, 1, "cubic", seed=1)
    # Whole chains as batches are independent however short they are.
    assert tarvel.pivot(20, 10, "cubic", seed=1, chains=32).short_run() is None


@pytest.mark.parametrize(
    "lattice, observables, restricted",
    [
        ("line", ("r2", "rg2", "kinds"), False),
        ("square", ("kinds",), False),
        ("cubic", ("kinds",), False),
        ("cubic18", ("kinds",), True),
    ],
)
def test_exact_observables_have_error_zero_and_no_short_run(lattice, observables, restricted):
    # Walks on the line are straight (their Rg^2 differs only in its rounding
    # between records), and on square and cubic every bond is of one kind, as
    # is every bond's kind under pivots alone: a short run warned that these
    # error bars "may be too small".
    with warnings.catch_warnings():
        warnings.simplefilter("error", tarvel.ShortRunWarning)
        res = tarvel.pivot(
            300, 20000, lattice, chains=4, seed=1, observables=observables, restricted=restricted
        )
    assert res.short_run() is None and "short run" not in repr(res)
    for name in res.series:
        assert res.mean(name)[1] == 0.0, name
        assert res.tau(name) == 0.5 * res.every, name
    if lattice == "line":
        assert res.mean("r2")[0] == 299**2
        assert res.mean("rg2")[0] == pytest.approx((300**2 - 1) / 12, rel=1e-13)


def run_accepting(attempts, rate, monomers=1000):
    """A one-chain result of ``attempts`` attempts, a fraction ``rate`` of them
    accepted pivots, with about 10^5 records (as a run's default every gives)."""
    every = max(1, attempts // 100_000)
    records = attempts // every
    return PivotResult(
        monomers=monomers,
        lattice=tarvel.as_lattice("cubic"),
        attempts=attempts,
        warmup=0,
        every=every,
        series={"r2": np.linspace(1.0, 2.0, records)[None]},  # not exact: it varies
        accepted=np.array([round(rate * attempts)]),
        walks=np.zeros((1, monomers, 3), np.int32),
        local_attempts=np.zeros(1, np.int64),
        local_accepted=np.zeros(1, np.int64),
    )


@pytest.mark.parametrize("per_site", [1.96, 1.9996, 0.5])
def test_the_short_run_note_shows_why_and_what_clears_it(per_site):
    # 1.2 million attempts with 32 batches of 37500: the accepted pivots per
    # site in a batch are just short of 2. The note once read "holds 2 ...,
    # fewer than 2 ... run about 1.2e+06 attempts".
    rate = per_site * 1000 / 37_500
    note = run_accepting(1_200_000, rate).short_run()
    assert f"holds {per_site:g} accepted pivots per site, fewer than 2" in note
    wanted = int(re.search(r"run at least ([\d,]+) attempts", note).group(1).replace(",", ""))
    assert wanted > 1_200_000 * 2 / per_site
    assert run_accepting(wanted, rate).short_run() is None  # at the same rate, it clears


def straight_joints(walk):
    """Fraction of the joints of a walk where it goes straight on."""
    bonds = np.diff(walk, axis=0)
    return np.mean(np.all(bonds[1:] == bonds[:-1], axis=1))


# The local shape of a walk relaxes only where pivots are accepted, and the
# acceptance falls with the length: from the rod, 20 attempts per site leave a
# square-lattice walk of 10^4 sites with about 0.404 of its joints straight,
# against 0.3906 +- 0.0006 in equilibrium (long runs at 10^5 sites). The
# automatic warm-up counts accepted pivots and starts from joined halves.
@pytest.mark.slow
def test_automatic_warmup_reaches_the_equilibrium_share_of_straight_joints():
    equilibrium, band = 0.3906, 0.006
    res = tarvel.pivot(10_000, 1, "square", seed=4, chains=8)
    assert abs(np.mean([straight_joints(w) for w in res.walks]) - equilibrium) < band
    for walk in res.walks:
        assert_self_avoiding_walk(walk, steps("square"))
    assert res.warmup > 2 * 10_000  # two accepted pivots per site take many more attempts
    rod = tarvel.pivot(10_000, 1, "square", seed=4, chains=8, warmup=20 * 10_000)
    assert np.mean([straight_joints(w) for w in rod.walks]) > equilibrium + band


@pytest.mark.parametrize(
    "name, monomers",
    # Lengths past the rod's limit start from joined halves, nested for the
    # longer ones; odd and even lengths split differently at every level.
    [("line", 600), ("square", 257), ("square", 300), ("square", 1001), ("cubic", 1100)],
)
@pytest.mark.filterwarnings("ignore::tarvel.ShortRunWarning")  # three records a chain
def test_automatic_warmup_is_seeded_and_ends(name, monomers):
    a = tarvel.pivot(monomers, 3000, name, seed=9, chains=2, every=1000)
    b = tarvel.pivot(monomers, 3000, name, seed=9, chains=2, every=1000)
    assert a.walks.shape == (2, monomers, 3)
    np.testing.assert_array_equal(a.walks, b.walks)
    assert a.warmup == b.warmup > 0
    for walk in a.walks:
        assert_self_avoiding_walk(walk, steps(name))


BAD = [
    (dict(monomers=1), ValueError, "monomers"),
    (dict(monomers=2**31), ValueError, "monomers"),
    (dict(monomers=2.0), TypeError, "monomers"),
    (dict(monomers=True), TypeError, "monomers"),
    (dict(attempts=0), ValueError, "attempts"),
    (dict(attempts=-5), ValueError, "attempts"),
    (dict(chains=0), ValueError, "chains"),
    (dict(every=0), ValueError, "every"),
    (dict(every=101), ValueError, "every"),
    (dict(warmup=-1), ValueError, "warmup"),
    (dict(observables=("r2", "x2")), ValueError, "observables"),
    (dict(observables=()), ValueError, "observables"),
    (dict(lattice="hexagonal"), ValueError, "unknown lattice"),
    (
        dict(lattice=tarvel.Lattice("custom", 1, np.array([[1, 0, 0]], np.int32))),
        ValueError,
        "symmetry",
    ),
    (dict(start=np.zeros((5, 3), int)), ValueError, "shape"),
    (dict(start=np.zeros((3, 6, 3), int)), ValueError, "shape"),
    (dict(start=np.zeros((6, 2), int)), ValueError, "shape"),
    (dict(start=np.zeros((6, 3), int)), ValueError, "not a step"),
    (
        dict(start=[[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 0], [0, -1, 0]]),
        ValueError,
        "not self-avoiding",
    ),
    (
        dict(start=[[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0], [4, 0, 0], [6, 0, 0]]),
        ValueError,
        "not a step",
    ),
    (dict(start=np.arange(18).reshape(6, 3) * 0.5), ValueError, "integer"),
    (dict(start=np.full((6, 3), "a")), TypeError, "integer"),
    (dict(start=np.full((6, 3), 2**31 - 1)), ValueError, "too large"),
    (dict(seed=-1), ValueError, "seed"),
    (dict(local=1.5), ValueError, "local"),
    (dict(local="half"), TypeError, "local"),
    (dict(ends=-0.1), ValueError, "ends"),
    (dict(bonds=5), ValueError, "bonds"),
    (dict(bonds=1), ValueError, "bonds"),
    (dict(bonds=2.0), TypeError, "bonds"),
    (dict(local=0.0, lattice="cubic18"), ValueError, "restricted=True"),
    (dict(local=0.1, restricted=True), ValueError, "pivots only"),
    # bridges and pivots alone keep a parity of the bond kinds: wrong means, no warning
    (dict(lattice="square8", local=0.5, ends=0.0), ValueError, "give ends > 0"),
    (dict(lattice="cubic26", local=0.5, ends=0.0), ValueError, "give ends > 0"),
    # a flag is True or False: "yes" and "no" alike would have been True
    (dict(restricted="yes"), TypeError, "restricted must be True or False"),
    (dict(restricted="no"), TypeError, "restricted must be True or False"),
    (dict(restricted=1), TypeError, "restricted must be True or False"),
    (dict(compact="no"), TypeError, "compact must be True or False"),
    (dict(compact="yes"), TypeError, "compact must be True or False"),
    (dict(compact=0), TypeError, "compact must be True or False"),
]


@pytest.mark.parametrize("change, error, match", BAD)
def test_bad_input_raises_clearly(change, error, match):
    args = dict(monomers=6, attempts=100, lattice="cubic")
    args.update(change)
    with pytest.raises(error, match=match):
        tarvel.pivot(args.pop("monomers"), args.pop("attempts"), **args)


@pytest.mark.parametrize(
    "monomers, attempts, match",
    [
        (2**30, 1, r"pivot\(1073741824\)"),
        # records, not "a chain of 10^13 monomers": named by attempts and every
        (10, 10**13, r"10000000000000 records per chain \(attempts=10000000000000 // every=1\)"),
    ],
)
def test_what_cannot_fit_in_memory_is_refused_before_any_work(monomers, attempts, match):
    with pytest.raises(MemoryError, match=match):
        tarvel.pivot(monomers, attempts, "square", every=1, warmup=0)


@pytest.mark.parametrize(
    "monomers, attempts, options, hint",
    [
        # ten records: "fewer records (a larger every)" would not have helped
        (2 * 10**8, 10, {}, r"most of it is the chains running at once \(.* GB\): fewer monomers$"),
        (1000, 10**10, {}, r"the recorded series \(.* GB\): fewer records \(a larger every\)$"),
        (10**7, 10, {"chains": 64}, r"the final walks .*: fewer monomers or chains, or compact"),
        (10**7, 10, {"chains": 64, "workers": 8, "compact": True}, r"at a time \(workers\)$"),
    ],
)
def test_what_cannot_fit_says_what_would_help(monkeypatch, monomers, attempts, options, hint):
    monkeypatch.setattr(_core, "available_memory", lambda: 2 * 10**9)
    with pytest.raises(MemoryError, match=hint):
        tarvel.pivot(monomers, attempts, "cubic", seed=1, every=1, **options)


def test_native_chains_refuse_bad_walks():
    with pytest.raises(ValueError, match="N >= 2"):
        _core.PivotTree(steps("cubic"), np.zeros((1, 3), np.int32), words(0))
    with pytest.raises(ValueError, match="at least two"):
        _core.pivot_rod(steps("cubic"), 1, words(0))
    with pytest.raises(ValueError, match="seed words"):
        _core.pivot_rod(steps("cubic"), 5, np.zeros(0, np.uint32))
    with pytest.raises(ValueError, match="self-avoiding"):
        _testing.PivotReference(steps("square"), [[0, 0, 0], [1, 0, 0], [0, 0, 0]], words(0))
    chain = _core.pivot_rod(steps("cubic"), 5, words(0))
    for args, match in (
        ((1.5,), "fraction"),
        ((0.5, -1.0), "fraction"),
        ((0.5, 0.1, 0), "bonds"),
        ((0.5, 0.1, 9), "bonds"),
    ):
        with pytest.raises(ValueError, match=match):
            chain.set_moves(*args)


@pytest.mark.parametrize("name", ["square", "cubic26"])
def test_compact_walks_are_the_walks_of_the_same_run(name, tmp_path):
    # One byte a bond: the same chains as a run that keeps the sites, rebuilt
    # from the result, from the public expansion and after a save and load.
    args = dict(seed=4, chains=2, warmup=300, observables="r2", every=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvel.ShortRunWarning)
        full = tarvel.pivot(40, 200, name, **args)
        small = tarvel.pivot(40, 200, name, compact=True, **args)
    assert small.walks is None and small.walk_bonds.dtype == np.uint8
    assert small.walk_bonds.shape == (2, 39) and small.chains == 2
    small.save(tmp_path / "compact.npz")
    back = tarvel.load(tmp_path / "compact.npz")
    for i in range(2):
        np.testing.assert_array_equal(small.walk(i), full.walks[i])
        np.testing.assert_array_equal(back.walk(i), full.walks[i])
        np.testing.assert_array_equal(
            tarvel.expand_walk(small.walk_first[i], small.walk_bonds[i], name), full.walk(i)
        )


@pytest.mark.parametrize("bonds", [[[0, 1]], [0, 99], [-1, 0]])
def test_expand_walk_refuses_what_is_not_a_list_of_steps(bonds):
    with pytest.raises(ValueError, match="step indices"):
        tarvel.expand_walk([0, 0, 0], np.array(bonds), "square")


@pytest.mark.parametrize("name", ["square", "cubic", "cubic26"])
def test_a_join_is_the_head_then_the_tail_turned_by_one_symmetry(name):
    # The warm-up joins the walks of half-length chains with a pivot at the joint:
    # the union must be self-avoiding, start with the head and continue with the
    # tail's steps turned by one symmetry; the identity alone joins nothing.
    chain = _core.pivot_rod(steps(name), 60, words(5))
    chain.run(3000)
    head = chain.compact_walk()[1].copy()
    chain.run(3000)
    tail = chain.compact_walk()[1][:40].copy()
    table, matrices = steps(name), _core.symmetry_matrices(steps(name))
    order = np.random.default_rng(1).permutation(len(matrices)).astype(np.uint8)
    joined = _core.pivot_join(table, head, tail, order, words(6))
    assert joined is not None and joined.monomers == 100
    walk = joined.walk()
    assert_self_avoiding_walk(walk, table)
    np.testing.assert_array_equal(walk[:60], tarvel.expand_walk([0, 0, 0], head, name))
    turned = [table[tail] @ m.T for m in matrices[1:]]
    assert any(np.array_equal(np.diff(walk[59:], axis=0), t) for t in turned)
    assert _core.pivot_join(table, head, tail, np.zeros(3, np.uint8), words(6)) is None
    with pytest.raises(ValueError, match="step of the lattice"):
        _core.pivot_join(table, head, np.array([200], np.uint8), order, words(6))
