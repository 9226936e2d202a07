"""Vector routines, argument conventions and the batch machinery."""

import gc
import math
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import notes

NAN = math.nan
INF = math.inf


# --- scalar vector functions --------------------------------------------------

def test_values_against_independent_formulas():
    rng = np.random.default_rng(1)
    for _ in range(50):
        a, b = rng.normal(size=3) * 10.0 ** rng.integers(-5, 5), rng.normal(size=3)
        scale = float(np.linalg.norm(a) * np.linalg.norm(b))
        assert m.dot(a, b) == pytest.approx(float(np.dot(a, b)), rel=0, abs=4e-16 * scale)
        assert m.norm(a) == pytest.approx(float(np.linalg.norm(a)), rel=1e-15)
        assert m.cross(a, b) == pytest.approx(list(np.cross(a, b)), rel=1e-12, abs=1e-12 * np.abs(a).max())
        assert np.allclose(np.array(m.skew(a)) @ b, np.cross(a, b), rtol=1e-14, atol=1e-14 * np.abs(a).max())
        n = math.hypot(math.hypot(a[0], a[1]), a[2])
        assert m.norm(a) == n
        assert m.normalize(a) == [float(x) / n for x in a]  # three divisions by the norm
    assert m.dot((1, 2, 3), (4, 5, 6)) == 32.0
    assert m.cross((1, 0, 0), (0, 1, 0)) == [0.0, 0.0, 1.0]
    assert m.norm((3, 4, 12)) == 13.0
    assert m.norm((1e308, 1e308, 1e308)) == pytest.approx(1.7320508075688772e308)
    assert m.normalize((5e-324, 0, 0)) == [1.0, 0.0, 0.0]


def test_dot_uses_fused_multiply_add_order():
    # fma(l0, r0, fma(l1, r1, l2*r2)) keeps the exact product of the x terms.
    x = 1.0 + 2.0**-30
    got = m.dot((x, 1.0, 0.0), (x, -1.0 - 2.0**-29, 0.0))
    assert got == 2.0**-60


def test_cross_fuses_the_first_product_of_each_component():
    # fma(a, b, -(c*d)) with a*b = x*x inexact and c*d = 1: the result keeps the
    # 2**-60 that a rounded x*x loses, in every component.
    x = 1.0 + 2.0**-30
    exact = 2.0**-29 + 2.0**-60
    assert m.cross((0, x, 1), (0, 1, x)) == [exact, 0.0, 0.0]
    assert m.cross((1, 0, x), (x, 0, 1)) == [0.0, exact, 0.0]
    assert m.cross((x, 1, 0), (1, x, 0)) == [0.0, 0.0, exact]


def test_skew_signs_of_zero():
    s = m.skew((0, 0, 0))
    negated = {(0, 1), (1, 2), (2, 0)}
    for i in range(3):
        for j in range(3):
            assert math.copysign(1.0, s[i][j]) == (-1.0 if (i, j) in negated else 1.0)
    assert m.skew((1, 2, 3)) == [[0.0, -3.0, 2.0], [3.0, 0.0, -1.0], [-2.0, 1.0, 0.0]]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: m.dot([NAN, 0, 0], [NAN, 0, 0]), ValueError, "left must be finite"),
        (lambda: m.dot([0, 0, 0], [0, INF, 0]), ValueError, "right must be finite"),
        (lambda: m.dot([1e200, 0, 0], [1e200, 0, 0]), OverflowError, "floating-point overflow in dot"),
        (lambda: m.norm([1.5e308, 1.5e308, 0]), OverflowError, "floating-point overflow in norm"),
        (lambda: m.normalize([1.5e308, 1.5e308, 0]), OverflowError, "floating-point overflow in norm"),
        (lambda: m.normalize([0, 0, 0]), m.SingularGeometryError, "singular geometry in normalize"),
        (lambda: m.normalize([0, -INF, 0]), ValueError, "vector must be finite"),
        (lambda: m.cross([1e300, 0, 0], [0, 1e300, 0]), OverflowError, "floating-point overflow in cross"),
        (lambda: m.skew([NAN, 0, 0]), ValueError, "vector must be finite"),
        (lambda: m.dot([1, 2], [1, 2, 3]), ValueError, "dimension mismatch: expected 3, got 2"),
        (lambda: m.cross([1, 2, 3], [1, 2, 3, 4]), ValueError, "dimension mismatch: expected 3, got 4"),
        (lambda: m.norm([]), ValueError, "dimension mismatch: expected 3, got 0"),
    ],
)
def test_scalar_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
    assert notes(info) == []


# --- argument matching and conversion ----------------------------------------

@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: m.dot([1, 2, 3], [4, 5, 6], left=[0, 0, 1]), "dot() got multiple values for argument 'left'"),
        (lambda: m.dot([1, 2, 3]), "dot() missing 1 required positional argument: 'right'"),
        (lambda: m.dot(), "dot() missing 2 required positional arguments: 'left' and 'right'"),
        (lambda: m.dot(1, 2, 3), "dot() takes 2 positional arguments but 3 were given"),
        (lambda: m.norm(1, 2), "norm() takes 1 positional arguments but 2 were given"),
        (lambda: m.dot_batch(1, 2, 3, 4), "dot_batch() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: m.dot([1, 2, 3], [4, 5, 6], other=1), "dot() got an unexpected keyword argument 'other'"),
        (lambda: m.dot(1, 2, 3, bogus=1), "dot() takes 2 positional arguments but 3 were given"),
        (lambda: m.dot_batch(workers=1), "dot_batch() missing 2 required positional arguments: 'left' and 'right'"),
    ],
)
def test_matching_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_keywords_and_sequence_kinds_are_accepted():
    assert m.dot(right=(4, 5, 6), left=[1, 2, 3]) == 32.0
    assert m.norm(vector=np.array([3.0, 4.0, 12.0])) == 13.0
    assert m.norm((np.float32(3), np.int64(4), 12)) == 13.0
    assert m.dot_batch(right=np.ones((1, 3)), left=np.ones((1, 3)), workers=True).tolist() == [3.0]


@pytest.mark.parametrize(
    "call, exc, text, param",
    [
        (lambda: m.dot("abc", [1, 2, 3]), TypeError, None, "left"),
        (lambda: m.dot((x for x in range(3)), [1, 2, 3]), TypeError,
         "'generator' object is not an instance of 'Sequence'", "left"),
        (lambda: m.dot([1, 2, 3], {1: 2}), TypeError, "'dict' object is not an instance of 'Sequence'", "right"),
        (lambda: m.dot([1, "x", 3], [1, 2, 3]), TypeError, None, "left"),
        (lambda: m.dot([1, 2], "x"), TypeError, None, "right"),  # conversions precede length checks
        (lambda: m.norm_batch(np.ones((2, 3)), workers=-1), OverflowError, None, "workers"),
        (lambda: m.norm_batch(np.ones((2, 3)), workers=2.0), TypeError, None, "workers"),
        (lambda: m.norm_batch(np.ones((2, 3)), workers=2**64), OverflowError, None, "workers"),
        (lambda: m.norm_batch(np.ones((2, 3), dtype=np.int64)), TypeError,
         "'ndarray' object is not an instance of 'ndarray'", "vectors"),
        (lambda: m.norm_batch(np.ones((2, 3), dtype=np.float32)), TypeError,
         "'ndarray' object is not an instance of 'ndarray'", "vectors"),
        (lambda: m.norm_batch(np.ones(3)), TypeError, "'ndarray' object is not an instance of 'ndarray'", "vectors"),
        (lambda: m.norm_batch(np.ones((1, 1, 3))), TypeError,
         "'ndarray' object is not an instance of 'ndarray'", "vectors"),
        (lambda: m.norm_batch([[1.0, 2.0, 3.0]]), TypeError, "'list' object is not an instance of 'ndarray'", "vectors"),
        (lambda: m.norm_batch(None), TypeError, "'None' is not an instance of 'ndarray'", "vectors"),
        (lambda: m.dot_batch(np.ones((2, 3)), np.ones((2, 3), dtype=">f8")), TypeError,
         "'ndarray' object is not an instance of 'ndarray'", "right"),
    ],
)
def test_conversion_errors_carry_a_note(call, exc, text, param):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text
    assert notes(info) == [f"while processing '{param}'"]


def test_items_that_empty_their_list_while_converting():
    # __float__ may run arbitrary code: the values read are those the lists held
    # when their conversion began, and nothing freed is read.
    class Emptying:
        def __init__(self, target):
            self.target = target

        def __float__(self):
            self.target.clear()
            gc.collect()
            return 1.0

    for _ in range(20):
        vector = [0.0, 2.0, 3.0]
        vector[0] = Emptying(vector)
        assert m.norm(vector) == m.norm((1.0, 2.0, 3.0))
        assert vector == []

    times = [[1.0, 2.0], [3.0, 4.0, 2.5]]
    rows = [list(r) for r in times]
    rows[0][0] = Emptying(rows)
    assert m.direct_to_eta_batch(rows, 10.0) == m.direct_to_eta_batch(times, 10.0)
    inner = [1.0, 2.0]
    inner[0] = Emptying(inner)
    assert m.direct_to_eta_batch([inner, [3.0, 4.0, 2.5]], 10.0) == m.direct_to_eta_batch(times, 10.0)


class IterList(list):
    """A list that iterates over other values than it stores."""

    def __init__(self, stored, iterated):
        super().__init__(stored)
        self.iterated = iterated

    def __iter__(self):
        return iter(self.iterated)


class IterTuple(tuple):
    def __new__(cls, stored, iterated):
        self = super().__new__(cls, stored)
        self.iterated = iterated
        return self

    def __iter__(self):
        return iter(self.iterated)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: m.norm(IterList([1.0, 2.0, 3.0], [0.0, 0.0, 5.0])), 5.0),
        (lambda: m.norm(IterTuple((1.0, 2.0, 3.0), (0.0, 0.0, 5.0))), 5.0),
        (lambda: m.dot(IterList([1.0], [3.0, 4.0, 12.0]), (1.0, 1.0, 1.0)), 19.0),
        (lambda: m.norm(IterList([3.0, 4.0, 12.0], [3.0, 4.0, 12.0])), 13.0),
        (lambda: m.LambertProblem(IterList([0.0, 0.0, 0.0], [1.0, 0.0, 0.0]), [0.0, 1.0, 0.0], 2.0, 1.0)
         .initial_position, [1.0, 0.0, 0.0]),
        # Rows of a row list: each row, and the row list itself, in iteration order.
        (lambda: m.direct_to_alpha_batch([IterList([9.0, 9.0, 9.0], [1.0, 3.0]), [2.0, 2.0]]),
         [([math.exp(-0.25), math.exp(-0.75)], 4.0), ([math.exp(-0.5), math.exp(-0.5)], 4.0)]),
        (lambda: m.direct_to_alpha_batch(IterList([], [IterTuple((), (1.0, 3.0))])),
         [([math.exp(-0.25), math.exp(-0.75)], 4.0)]),
    ],
)
def test_sequence_subclasses_are_read_in_iteration_order(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: m.norm(IterList([1.0, 2.0, 3.0], [1.0] * 100000)), "dimension mismatch: expected 3, got 100000"),
        (lambda: m.norm(IterTuple((1.0, 2.0, 3.0), (1.0, 2.0))), "dimension mismatch: expected 3, got 2"),
        (lambda: m.normalize(IterList([], [1.0, 2.0, 3.0, 4.0])), "dimension mismatch: expected 3, got 4"),
    ],
)
def test_sequence_subclass_length_is_its_iteration_length(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text
    assert notes(info) == []


# --- batches ------------------------------------------------------------------

WORKERS = [0, 1, 2, 3, 8, 1024]


@pytest.mark.parametrize("workers", WORKERS)
def test_batches_equal_scalar_calls_row_by_row(workers):
    rng = np.random.default_rng(7)
    left = rng.normal(size=(257, 3)) * 1e3
    right = rng.normal(size=(257, 3))
    assert m.dot_batch(left, right, workers).tolist() == [m.dot(a, b) for a, b in zip(left, right)]
    assert m.norm_batch(left, workers).tolist() == [m.norm(a) for a in left]
    assert m.cross_batch(left, right, workers).tolist() == [m.cross(a, b) for a, b in zip(left, right)]
    assert m.normalize_batch(left, workers).tolist() == [m.normalize(a) for a in left]
    assert m.skew_batch(left, workers).tolist() == [m.skew(a) for a in left]


def test_batch_results_are_new_c_ordered_arrays():
    out = m.cross_batch(np.ones((4, 3)), np.ones((4, 3)))
    assert out.dtype == np.float64 and out.shape == (4, 3)
    assert out.flags["C_CONTIGUOUS"] and out.flags["WRITEABLE"]
    out[:] = 1.0  # writeable and ours


@pytest.mark.parametrize(
    "fn, shape",
    [(m.norm_batch, (0,)), (m.normalize_batch, (0, 3)), (m.skew_batch, (0, 3, 3))],
)
def test_empty_batches_have_the_result_shape(fn, shape):
    assert fn(np.zeros((0, 3)), workers=8).shape == shape


def test_any_strides_read_the_same_rows():
    base = np.arange(60, dtype=float).reshape(20, 3) - 25.0
    expected = m.norm_batch(np.ascontiguousarray(base))
    assert np.array_equal(m.norm_batch(np.asfortranarray(base)), expected)
    assert np.array_equal(m.norm_batch(base[::-1]), expected[::-1])
    wide = np.zeros((20, 7))
    wide[:, 1:7:2] = base
    assert np.array_equal(m.norm_batch(wide[:, 1:7:2]), expected)
    assert np.array_equal(m.norm_batch(np.broadcast_to(base[0], (5, 3))), np.full(5, expected[0]))


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: m.dot_batch(np.ones((4, 3)), np.ones((5, 3))), "dimension mismatch: expected 4, got 5"),
        (lambda: m.dot_batch(np.ones((4, 2)), np.ones((4, 3))), "dimension mismatch: expected 3, got 2"),
        (lambda: m.dot_batch(np.ones((4, 4)), np.ones((4, 2))), "dimension mismatch: expected 3, got 4"),
        (lambda: m.norm_batch(np.ones((3, 4))), "dimension mismatch: expected 3, got 4"),
        (lambda: m.norm_batch(np.ones((3, 3)), workers=1025), "invalid workers: must not exceed 1024"),
        (lambda: m.norm_batch(np.ones((0, 3)), workers=1025), "invalid workers: must not exceed 1024"),
        # Unequal lengths are reported before the workers limit.
        (lambda: m.cross_batch(np.ones((2, 3)), np.ones((1, 3)), 5000), "dimension mismatch: expected 2, got 1"),
    ],
)
def test_batch_shape_and_workers_errors(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("workers", WORKERS)
def test_lowest_failing_row_wins(workers):
    rows = np.ones((4000, 3))
    rows[2, 0] = NAN
    rows[7, 1] = INF
    rows[3000] = 0.0
    with pytest.raises(ValueError, match="^vector must be finite$"):
        m.norm_batch(rows, workers)
    only_late = np.ones((4000, 3))
    only_late[3999] = 0.0
    only_late[3001, 2] = NAN
    with pytest.raises(ValueError, match="^vector must be finite$"):
        m.normalize_batch(only_late, workers)
    only_late[3001, 2] = 1.0
    with pytest.raises(m.SingularGeometryError):
        m.normalize_batch(only_late, workers)
    with pytest.raises(ValueError, match="^right must be finite$"):
        m.dot_batch(np.ones((50, 3)), rows[:50], workers)


def named_threads():
    """(thread id, name) of each thread of this process that is still there."""
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                yield tid, f.read().strip()
        except OSError:
            pass


def thread_names():
    return [name for _, name in named_threads()]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc thread names")
def test_cached_pools_name_their_threads_and_are_reused():
    # Pools of 9 and 23 threads are used by no other test.
    before = thread_names()
    assert not any(n.startswith("orvik-batch-9-") for n in before)
    m.norm_batch(np.ones((1, 3)), workers=9)  # one row: no pool
    assert not any(n.startswith("orvik-batch-9-") for n in thread_names())
    m.norm_batch(np.ones((100, 3)), workers=9)
    names = [n for n in thread_names() if n.startswith("orvik-batch-9-")]
    assert sorted(names) == [f"orvik-batch-9-{i}" for i in range(9)]
    m.norm_batch(np.ones((100, 3)), workers=9)
    assert len([n for n in thread_names() if n.startswith("orvik-batch-9-")]) == 9
    # Linux keeps 15 bytes of a thread name.
    m.norm_batch(np.ones((100, 3)), workers=23)
    pool = [n for n in thread_names() if n.startswith("orvik-batch-23")]
    assert len(pool) == 23 and set(pool) == {"orvik-batch-23-"}


def pool_schedstat(prefix):
    """{thread id: (CPU seconds, times scheduled)} of this process's threads whose names start with `prefix`."""
    stats = {}
    for tid, name in named_threads():
        if not name.startswith(prefix):
            continue
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                fields = f.read().split()
        except OSError:
            continue
        stats[tid] = (int(fields[0]) * 1e-9, int(fields[2]))
    return stats


def pool_cpu_seconds(prefix):
    """CPU time used so far by this process's threads whose names start with `prefix`."""
    return sum(cpu for cpu, _ in pool_schedstat(prefix).values())


@pytest.mark.skipif(not os.path.exists(f"/proc/self/task/{os.getpid()}/schedstat"),
                    reason="needs per-thread CPU times from /proc")
def test_pool_threads_use_no_cpu_between_occasional_batches():
    # Batches a few milliseconds apart: the pool's threads must do their share
    # of the rows and then sleep, not spin until the next batch. What they use
    # while the caller sleeps between batches is measured, window by window:
    # a thread that spun for a millisecond after each batch would use about
    # that in every window, while on a loaded machine the work itself may take
    # far longer than it should without showing there. A thread woken for a
    # batch that it reaches only after the batch ended (a loaded machine again)
    # shows in a window too, with its wake-up's few microseconds: the median
    # window leaves those out.
    rng = np.random.default_rng(8)
    a = rng.normal(size=(2000, 3))
    b = rng.normal(size=(2000, 3))
    expected = m.cross_batch(a, b, workers=1)
    m.cross_batch(a, b, workers=4)
    time.sleep(0.005)
    windows = []
    during = 0.0
    for _ in range(30):
        before = pool_cpu_seconds("orvik-batch-4-")
        assert np.array_equal(m.cross_batch(a, b, workers=4), expected)
        after = pool_cpu_seconds("orvik-batch-4-")
        time.sleep(0.005)
        during += after - before
        windows.append(pool_cpu_seconds("orvik-batch-4-") - after)
    assert during > 0
    assert statistics.median(windows) < 200e-6, sorted(windows)


@pytest.mark.skipif(not os.path.exists(f"/proc/self/task/{os.getpid()}/schedstat"),
                    reason="needs per-thread scheduling counts from /proc")
def test_a_small_batch_wakes_only_the_threads_it_can_use():
    # A sleeping pool of 11 threads (used by no other test) given two rows
    # wakes two threads, one for each row, and no more once every row is
    # taken: waking all eleven costs the caller tens of microseconds. The
    # batches are 5 ms apart, so that no thread is still spinning from the one
    # before.
    x = np.ones((2, 3))
    m.norm_batch(x, workers=11)
    time.sleep(0.05)  # every new thread has reached its first sleep
    woken = []
    for _ in range(20):
        time.sleep(0.005)
        before = pool_schedstat("orvik-batch-11-")
        assert len(before) == 11
        assert m.norm_batch(x, workers=11).tolist() == [m.norm((1.0, 1.0, 1.0))] * 2
        after = pool_schedstat("orvik-batch-11-")
        woken.append(sum(after[t][1] != before[t][1] for t in before))
    # A thread woken late on a loaded machine may count in the next batch.
    assert statistics.median(woken) <= 2 and max(woken) <= 4, woken


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="this compiler's address sanitizer can deadlock a child forked from a threaded process")
def test_batches_finish_in_a_forked_child():
    # The pools' threads are not copied into a child process; its batches must
    # still complete (the alarm ends a child that hangs).
    code = (
        "import os, signal\n"
        "import numpy as np\n"
        "from orvik_native import _orvik_native as m\n"
        "x = np.ones((1000, 3))\n"
        "for w in (0, 4): m.norm_batch(x, workers=w)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    signal.alarm(20)\n"
        "    expected = [m.norm((1, 1, 1))] * 1000\n"
        "    ok = all(m.norm_batch(x, workers=w).tolist() == expected for w in (0, 4, 6))\n"
        "    os._exit(0 if ok else 1)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print(os.waitstatus_to_exitcode(status))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="this compiler's address sanitizer can deadlock a child forked from a threaded process")
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to see the pool being built")
def test_a_fork_while_another_thread_builds_a_pool_leaves_a_working_child():
    # Each trial runs in a fresh process (no default pool yet): a thread builds a large pool, the default one
    # on its first use or a cached one, and the trial forks as soon as the first of the pool's threads exists,
    # so that most forks land inside the build. The child's batches must finish (the alarm ends a child
    # that hangs).
    code = (
        "import os, signal, threading\n"
        "import numpy as np\n"
        "from orvik_native import _orvik_native as m\n"
        "x = np.ones((64, 3))\n"
        "expected = [m.norm((1, 1, 1))] * 64\n"
        "def threads():\n"
        "    return len(os.listdir('/proc/self/task'))\n"
        "def trial(building):\n"
        "    os.environ['ORVIK_NUM_THREADS'] = '256'\n"
        "    before = threads()\n"
        "    builder = threading.Thread(target=m.norm_batch, args=(x, building))\n"
        "    builder.start()\n"
        "    while threads() < before + 2:\n"
        "        pass\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        signal.alarm(30)\n"
        "        ok = all(m.norm_batch(x, workers=w).tolist() == expected for w in (0, 2, building))\n"
        "        os._exit(0 if ok else 1)\n"
        "    _, status = os.waitpid(pid, 0)\n"
        "    builder.join()\n"
        "    return os.waitstatus_to_exitcode(status)\n"
        "def fresh_trial(building):\n"
        "    fresh = os.fork()\n"
        "    if fresh == 0:\n"
        "        os._exit(min(abs(trial(building)), 99))\n"
        "    _, status = os.waitpid(fresh, 0)\n"
        "    return os.waitstatus_to_exitcode(status)\n"
        "def first_failure():\n"
        "    for building, trials in ((0, 20), (1000, 4)):\n"
        "        for _ in range(trials):\n"
        "            code = fresh_trial(building)\n"
        "            if code != 0:\n"
        "                return building, code\n"
        "print(first_failure())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "None"


def test_batches_release_the_interpreter_lock_and_scalars_keep_it(assert_releases_lock):
    from conftest import probe_runs_during

    rows = np.ones((1_000_000, 3))
    assert np.array_equal(assert_releases_lock(lambda: m.dot_batch(rows, rows, workers=1)), np.full(1_000_000, 3.0))

    # Scalar calls keep the lock, and the Python code between them gives the probe no chance either.
    def scalars():
        for _ in range(100_000):
            m.norm((1.0, 2.0, 3.0))

    assert [probe_runs_during(scalars)[0] for _ in range(3)] == [False] * 3


def test_concurrent_callers_share_pools_safely():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(5000, 3))
    expected = m.norm_batch(data, workers=1)
    failures = []

    def work():
        for w in (0, 4, 4, 0, 3):
            if not np.array_equal(m.norm_batch(data, workers=w), expected):
                failures.append(w)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the address sanitizer's allocator aborts on impossible allocations")
def test_native_failure_becomes_panic_exception_not_a_crash():
    # A zero-stride view claiming 2**58 rows cannot be copied: the allocation
    # failure inside native code surfaces as the panic exception.
    huge = np.lib.stride_tricks.as_strided(np.zeros(3), shape=(2**58, 3), strides=(0, 8))
    with pytest.raises(BaseException) as info:
        m.norm_batch(huge)
    assert not isinstance(info.value, Exception)
    assert type(info.value).__mro__[1] is BaseException
    assert m.norm((3, 4, 12)) == 13.0  # the module keeps working
