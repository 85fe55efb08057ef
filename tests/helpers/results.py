"""Comparing results field by field: two runs that must agree bit for bit (a saved and
loaded result, a resumed run and the run never stopped) hold equal values everywhere."""

import numpy as np

import tarvel


def state(result):
    """Everything a result holds, as plain comparable values."""
    if isinstance(result, tarvel.FlatHistogram):
        return {k: v for k, v in vars(result).items()}
    if isinstance(result, tarvel.PivotResult):
        return {**vars(result), "series": dict(result.series)}
    if isinstance(result, tarvel.FoldResult):
        # The clock's readings (when a fold was first found, how long the search
        # took) differ between any two runs; what the search found does not.
        timed = ("seconds", "first_seconds", "history")
        return {k: v for k, v in vars(result).items() if k not in timed}
    out = {k: v for k, v in vars(result).items() if k != "_lengths"}
    out["_sums"] = dict(result._sums)
    return out


def assert_same(a, b):
    """Every value of ``a`` and ``b`` equal (arrays of the same dtype, NaN equal to NaN)."""
    assert type(a) is type(b)
    sa, sb = state(a), state(b)
    assert sa.keys() == sb.keys()
    for key in sa:
        _equal(sa[key], sb[key], key)


def _equal(x, y, where):
    if isinstance(x, dict):
        assert isinstance(y, dict) and x.keys() == y.keys(), where
        for k in x:
            _equal(x[k], y[k], (where, k))
    elif isinstance(x, (tuple, list)) and x and isinstance(x[0], (np.ndarray, dict)):
        assert len(x) == len(y), where
        for i, (p, q) in enumerate(zip(x, y)):
            _equal(p, q, (where, i))
    elif isinstance(x, np.ndarray):
        assert x.dtype == y.dtype and np.array_equal(x, y, equal_nan=True), where
    elif isinstance(x, float) and np.isnan(x):
        assert isinstance(y, float) and np.isnan(y), where
    else:
        assert x == y, where
