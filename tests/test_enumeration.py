"""The brute-force enumerator the samplers are judged by, checked against known counts."""
import pytest

import _tarvel as tv
from conftest import enumerate_walks, steps_of

SQUARE = [4, 12, 36, 100, 284, 780, 2172, 5916, 16268, 44100]
CUBIC = [6, 30, 150, 726, 3534, 16926]


@pytest.mark.parametrize("steps,expected", [(n + 1, c) for n, c in enumerate(SQUARE)])
def test_square_counts(steps, expected):
    assert enumerate_walks(steps_of(tv.lattice.d2_n4), steps + 1)["count"] == expected


@pytest.mark.parametrize("steps,expected", [(n + 1, c) for n, c in enumerate(CUBIC)])
def test_cubic_counts(steps, expected):
    assert enumerate_walks(steps_of(tv.lattice.d3_n6), steps + 1)["count"] == expected


def test_boltzmann_sums_reduce_to_counts_without_energy():
    e = enumerate_walks(steps_of(tv.lattice.d2_n4), 6)
    assert e["z"] == e["count"] and e["r2_boltzmann"] == e["r2_sum"]
