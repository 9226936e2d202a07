"""The call patterns that side_by_side.py does not time: calls spaced apart, small batches and a process pool.

    python benchmarks/patterns.py DIR

DIR holds the earlier build, as for side_by_side.py; the current build is the `orvik_native` that Python finds.
Both are loaded in one process and alternate call by call (spaced calls: 2 ms of sleep before each call, the
median kept) or round by round (small batches: the best round kept); in the pool, each worker process times
one build at a time, both builds alike. One line per figure, as side_by_side.py prints them (R = after / before,
above 1 the current build is slower). Nothing is asserted.
"""

import importlib
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import side_by_side  # noqa: E402

import orvik_native as after  # noqa: E402

LEO = [6778e3, 1e5, 2e4, -100.0, 7650.0, 1000.0]
HYPERBOLA = [7000e3, 0.0, 0.0, 0.0, 12000.0, 1000.0]
MU = after.MU_EARTH


def batch_of(rows, seed=1):
    """`rows` LEO-like states, each moved by 1e-3 relative, and their times."""
    rng = np.random.default_rng(seed)
    return np.array([LEO] * rows) * (1 + 1e-3 * rng.standard_normal((rows, 6))), np.full(rows, 3000.0)


def spaced(builds, name, args, calls=400, gap=0.002):
    """Median nanoseconds of one call made after `gap` seconds of sleep, the builds alternating."""
    times = [[], []]
    for k in range(calls):
        for which in ((0, 1) if k % 2 else (1, 0)):
            function = getattr(builds[which], name)
            time.sleep(gap)
            start = time.perf_counter_ns()
            function(*args)
            times[which].append(time.perf_counter_ns() - start)
    return [statistics.median(t) for t in times]


def back_to_back(builds, name, args, calls, rounds=15):
    """Best nanoseconds per call over rounds of `calls` calls, the builds alternating."""
    best = [float("inf"), float("inf")]
    for k in range(rounds):
        for which in ((0, 1) if k % 2 else (1, 0)):
            function = getattr(builds[which], name)
            start = time.perf_counter_ns()
            for _ in range(calls):
                function(*args)
            best[which] = min(best[which], (time.perf_counter_ns() - start) / calls)
    return best


def pool_batch(job):
    """In a worker process: the best nanoseconds per row of a Lagrangian batch of one build."""
    which, root, rows = job
    if which == 0:
        sys.path.insert(0, root)
        build = importlib.import_module(side_by_side.BEFORE_NAME)
    else:
        build = after
    states, times = batch_of(rows)
    best = float("inf")
    for _ in range(20):
        start = time.perf_counter_ns()
        build.propagate_lagrangian_batch(states, times, MU, workers=1)
        best = min(best, time.perf_counter_ns() - start)
    return best / rows


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: python benchmarks/patterns.py DIR")
    before, _, root = side_by_side.load_before(sys.argv[1])
    builds = (before, after)
    figures = []
    for name, args in [("propagate_lagrangian", (LEO, 3000.0, MU)), ("propagate_universal", (LEO, 3000.0, MU)),
                       ("propagate_keplerian", (LEO, 3000.0, MU)),
                       ("state_transition_matrix_lagrangian", (LEO, 3000.0, MU)),
                       ("propagate_universal", (HYPERBOLA, 30000.0, MU)), ("cartesian_to_classical", (LEO, MU))]:
        figures.append((f"{name} spaced 2 ms apart", *spaced(builds, name, args)))
    for rows in (2, 8, 64):
        states, times = batch_of(rows)
        for workers in (0, 1):
            for name, calls in (("propagate_lagrangian_batch", 300), ("propagate_lagrangian_with_stm_batch", 200)):
                b, a = back_to_back(builds, name, (states, times, MU, workers), calls)
                figures.append((f"{name} {rows} rows workers={workers} per row", b / rows, a / rows))
    with ProcessPoolExecutor(2) as pool:
        got = list(pool.map(pool_batch, [(which, root, 1000) for _ in range(6) for which in (0, 1)]))
    figures.append(("propagate_lagrangian_batch 1000 rows workers=1 in a pool of 2 processes per row",
                    min(got[0::2]), min(got[1::2])))
    for name, b, a in figures:
        print(f"{name}: before {b:.1f} ns, after {a:.1f} ns = {a / b:.3f}x")


if __name__ == "__main__":
    main()
