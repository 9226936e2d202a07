"""Array arguments: an accepted array is read as it was accepted, and lock-released calls end cleanly."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvik_native as on

KEPLER7 = [1.0, 0.05, -0.02, 0.01, 1.0, 0.03, 1.0]
CART14 = [1.05, 0.2, -0.1, -0.15, 0.95, 0.08, 0.85, 0.3, -0.2, 0.1, 0.4, -0.7, 0.25, 0.6]
MASS_P = [1.0, 0.05, 0.7, 0.1, 1.3]


def arrays(kind):
    """Fresh arguments of one function, the array under test first."""
    if kind == "1-D":
        return [np.array([1.0, 2.0]), np.array([4.0, 3.0])]
    if kind == "N x 3":
        return [np.array([[1.0, 2.0, 2.0], [3.0, 4.0, 12.0]])]
    if kind == "N x 3, second array":
        return [np.array([[2.0, -1.0, 0.5], [1.0, 1.0, 1.0]]), np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])]
    if kind == "N x 6":
        return [np.array([[7.0e6, 1.0e5, -2.0e5, 100.0, 7.4e3, 1.0e3], [8.0e6, 1.0e5, 3.0e5, -50.0, 7.2e3, 800.0]])]
    if kind == "N x 7":
        return [np.array([KEPLER7, KEPLER7]), np.array([0.1, 0.2]), np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])]
    return [np.array([CART14, CART14])]


# (array kind, call with the arguments and a `workers` object, index of the array changed meanwhile)
CASES = [
    ("1-D", lambda a, w: on.hohmann_batch(a[0], a[1], 1.0, workers=w), 0),
    ("N x 3", lambda a, w: on.norm_batch(a[0], workers=w), 0),
    ("N x 3, second array", lambda a, w: on.dot_batch(a[0], a[1], workers=w), 1),
    ("N x 6", lambda a, w: on.cartesian_to_classical_batch(a[0], on.MU_EARTH, workers=w), 0),
    ("N x 7", lambda a, w: on.zoh_kepler_rhs_batch(a[0], a[1], a[2], 0.1, workers=w), 0),
    ("N x 14", lambda a, w: on.pontryagin_cartesian_rhs_batch(a[0], on.Optimality.Mass, MASS_P, workers=w), 0),
]

CHANGES = {
    "reshaped": lambda x: setattr(x, "shape", (1, x.size) if x.ndim == 1 else (x.size,)),
    "int64 view": lambda x: setattr(x, "dtype", np.int64),
    "float32 view": lambda x: setattr(x, "dtype", np.float32),
    "overwritten": lambda x: x.fill(np.nan),
}


def as_bits(result):
    return [r.tobytes() for r in result] if isinstance(result, tuple) else result.tobytes()


def changing_workers(change, array):
    """A `workers` value whose conversion changes `array` (after the array was accepted)."""

    class Workers:
        changed = False

        def __index__(self):
            change(array)
            Workers.changed = True
            return 1

    return Workers()


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("kind, call, target", CASES, ids=[c[0] for c in CASES])
def test_array_changed_by_a_later_argument_is_read_as_accepted(kind, call, target, change):
    expected = call(arrays(kind), 1)
    args = arrays(kind)
    workers = changing_workers(CHANGES[change], args[target])
    assert as_bits(call(args, workers)) == as_bits(expected)
    assert workers.changed


def test_array_made_zero_dimensional_after_acceptance():
    r1 = np.array([1.0])
    expected = on.hohmann_batch(np.array([1.0]), np.array([4.0]), 1.0, workers=1)
    got = on.hohmann_batch(r1, np.array([4.0]), 1.0, workers=changing_workers(lambda x: setattr(x, "shape", ()), r1))
    assert as_bits(got) == as_bits(expected)
    assert r1.shape == ()


# Large arrays are copied once every argument is converted: they are read as they are then, after being
# tested again as on acceptance. Whatever a later argument did to the array, the call reads valid memory.
LARGE_ROWS = 60_000  # 1.4 MB of rows of three


def large_rows():
    return np.random.default_rng(9).normal(size=(LARGE_ROWS, 3))


def norm_rows_of(array):
    """The expected norm_batch result of `array` as it is now, through the scalar function."""
    return np.array([on.norm(row) for row in array.tolist()]).tobytes()


def resized(x):
    x.resize((LARGE_ROWS + 5000, 3), refcheck=False)  # frees the buffer the array had on acceptance
    x[LARGE_ROWS:] = 2.0


@pytest.mark.parametrize("workers", [0, 1, 4])
@pytest.mark.parametrize("change, outcome", [
    ("reshaped", (TypeError, "'ndarray' object is not an instance of 'ndarray'")),
    ("int64 view", (TypeError, "'ndarray' object is not an instance of 'ndarray'")),
    ("float32 view", (TypeError, "'ndarray' object is not an instance of 'ndarray'")),
    ("overwritten", (ValueError, "vector must be finite")),
    ("six columns", (ValueError, "dimension mismatch: expected 3, got 6")),
    ("resized", None),
    ("reversed in place", None),
])
def test_large_array_changed_by_a_later_argument_is_read_as_it_is_then(change, outcome, workers):
    more = {"six columns": lambda x: setattr(x, "shape", (LARGE_ROWS // 2, 6)), "resized": resized,
            "reversed in place": lambda x: x.__setitem__(slice(None), x[::-1].copy())}
    on.norm_batch(large_rows(), workers=workers)  # the pool exists before the call under test
    array = large_rows()

    class Workers:
        def __index__(self):
            (CHANGES.get(change) or more[change])(array)
            return workers

    if outcome is None:
        assert on.norm_batch(array, workers=Workers()).tobytes() == norm_rows_of(array)
    else:
        with pytest.raises(outcome[0]) as raised:
            on.norm_batch(array, workers=Workers())
        assert str(raised.value) == outcome[1]
        if outcome[0] is TypeError:  # a conversion failure of the array's parameter
            assert raised.value.__notes__ == ["while processing 'vectors'"]


LAYOUTS = {"reversed": lambda b: b[::-1], "column-major": np.asfortranarray, "every other row": lambda b: b[::2],
           "reversed columns": lambda b: b[:, ::-1]}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_large_strided_arrays_read_like_their_c_ordered_copies(layout):
    base = np.random.default_rng(10).normal(size=(2 * LARGE_ROWS, 3))
    view = LAYOUTS[layout](base)
    other = np.ascontiguousarray(view[::-1])
    expected = on.cross_batch(np.ascontiguousarray(view), other, workers=1).tobytes()
    for workers in (1, 0, 4, 4):
        assert on.cross_batch(view, other, workers=workers).tobytes() == expected
    radii = LAYOUTS[layout](np.abs(base) + 1.0)[:, 1]  # one dimension, strided in most layouts
    expected = on.hohmann_batch(np.ascontiguousarray(radii), radii[::-1].copy(), 1.0, workers=1)
    for workers in (0, 4, 4):
        assert as_bits(on.hohmann_batch(radii, radii[::-1].copy(), 1.0, workers=workers)) == as_bits(expected)


def test_daemon_thread_in_a_lock_released_call_exits_cleanly_at_shutdown():
    # A daemon thread looping over short batches is, at some point of the
    # interpreter's slow teardown, ended while it retakes the lock: the
    # thread's forced unwind must leave the native frames untouched.
    script = textwrap.dedent(
        """
        import threading, numpy as np, orvik_native as ov
        A = np.ones((10, 3))
        started = threading.Event()
        def run():
            started.set()
            while True:
                ov.norm_batch(A, workers=1)
        threading.Thread(target=run, daemon=True).start()
        started.wait()
        slow_teardown = [[i] for i in range(3_000_000)]
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "terminate" not in done.stderr and "runtime error" not in done.stderr, done.stderr


# Rows that each vector batch must refuse exactly as its scalar function does.
BAD_ROWS = {
    "nan": [np.nan, 1.0, 2.0],
    "inf": [1.0, -np.inf, 2.0],
    "overflowing": [1e200, 1e200, 1e200],
    "zero": [0.0, 0.0, 0.0],
}
VECTOR_BATCHES = [
    (on.dot_batch, on.dot, 2),
    (on.cross_batch, on.cross, 2),
    (on.norm_batch, on.norm, 1),
    (on.normalize_batch, on.normalize, 1),
]


def scalar_outcome(fn, args):
    try:
        return np.asarray(fn(*args)).tobytes()
    except Exception as e:  # noqa: BLE001 - the outcome is compared, whatever it is
        return type(e), str(e)


@pytest.mark.parametrize("rows", [2, 3, 255, 257])
@pytest.mark.parametrize("bad", BAD_ROWS)
@pytest.mark.parametrize("batch, scalar, arity", VECTOR_BATCHES, ids=[b[0].__name__ for b in VECTOR_BATCHES])
def test_vector_batches_match_their_scalar_rows(batch, scalar, arity, bad, rows):
    rng = np.random.default_rng(rows)
    inputs = [rng.normal(size=(rows, 3)) * 1e3 for _ in range(arity)]
    for position in (rows - 1, 1):  # the lower failing row is the one reported
        inputs[position % arity][position] = BAD_ROWS[bad]
        if arity == 2 and bad == "overflowing":
            inputs[1 - position % arity][position] = BAD_ROWS[bad]
    expected = [scalar_outcome(scalar, [x[i] for x in inputs]) for i in range(rows)]
    failures = [e for e in expected if isinstance(e, tuple)]
    for workers in (0, 1, 3):
        if failures:
            with pytest.raises(failures[0][0]) as raised:
                batch(*inputs, workers=workers)
            assert str(raised.value) == failures[0][1]
        else:
            got = batch(*inputs, workers=workers)
            assert [row.tobytes() for row in got] == expected
