"""Speed figures of orvik_native, printed one per line (nothing is asserted).

Run after installing the package:  python benchmarks/run.py [name ...]
With names, only the figures whose name contains one of them are printed.
"""

import math
import os
import statistics
import sys
import threading
import time
import timeit

import numpy as np

import orvik_native as ov

FIGURES = []


def figure(fn):
    FIGURES.append(fn)
    return fn


def per_call(stmt, number=200_000, repeat=5):
    """Best time per call, in seconds."""
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best(fn, repeat=5):
    return min(timed(fn) for _ in range(repeat))


def ratio_line(name, ours, reference, reference_name):
    print(f"{name}: {ours * 1e9:.0f} ns vs {reference_name} {reference * 1e9:.0f} ns = {ours / reference:.2f}x")


def workers_line(name, fn, rows, workers=(0, 1, 2, 4)):
    parts = []
    for w in workers:
        t = best(lambda: fn(w))
        parts.append(f"workers={w}: {t * 1e3:.2f} ms ({t / rows * 1e9:.1f} ns/row)")
    print(f"{name}: " + "; ".join(parts))


def gil_release_line(name, batch):
    """How fast a pure-Python thread counts while `batch` runs, against idle."""

    def count_for(seconds, stop):
        n = 0
        end = time.perf_counter() + seconds
        while time.perf_counter() < end and not stop.is_set():
            n += 1
        return n

    idle_seconds = 0.3
    stop = threading.Event()
    # Idle before and after, so that a change of machine load during the figure touches both rates alike.
    idle_before = count_for(idle_seconds, stop) / idle_seconds
    counted = []
    t = threading.Thread(target=lambda: counted.append(count_for(60.0, stop)))
    t0 = time.perf_counter()
    t.start()
    batch()
    stop.set()
    t.join()
    busy_rate = counted[0] / (time.perf_counter() - t0)
    idle_rate = (idle_before + count_for(idle_seconds, threading.Event()) / idle_seconds) / 2
    print(f"{name}: concurrent Python thread runs at {busy_rate / idle_rate:.2f}x its idle speed")


@figure
def scalar_norm():
    v = [3.0, 4.0, 12.0]
    ours = per_call(lambda: ov.norm(v))
    ref = per_call(lambda: math.hypot(3.0, 4.0, 12.0))
    ratio_line("norm([3, 4, 12]) per call", ours, ref, "math.hypot(3, 4, 12)")


@figure
def dot_batch_vs_einsum():
    rng = np.random.default_rng(0)
    a = rng.normal(size=(1_000_000, 3))
    b = rng.normal(size=(1_000_000, 3))
    ours = best(lambda: ov.dot_batch(a, b, workers=1))
    ref = best(lambda: np.einsum("ij,ij->i", a, b))
    print(f"dot_batch 1e6 rows workers=1: {ours * 1e3:.2f} ms vs einsum {ref * 1e3:.2f} ms = {ours / ref:.2f}x "
          f"({ov_threads()} CPUs)")
    workers_line("dot_batch 1e6 rows", lambda w: ov.dot_batch(a, b, workers=w), len(a))


@figure
def pool_dispatch():
    a = np.ones((64, 3))
    pooled = per_call(lambda: ov.norm_batch(a, workers=0), number=20_000)
    inline = per_call(lambda: ov.norm_batch(a, workers=1), number=20_000)
    cached = per_call(lambda: ov.norm_batch(a, workers=4), number=20_000)
    print(
        f"64-row norm_batch: workers=1 {inline * 1e6:.2f} us, workers=0 {pooled * 1e6:.2f} us "
        f"(+{(pooled - inline) * 1e6:.2f} us), workers=4 {cached * 1e6:.2f} us (+{(cached - inline) * 1e6:.2f} us)"
    )


@figure
def small_batches():
    a = np.ones((2, 3))
    pooled = per_call(lambda: ov.norm_batch(a, workers=0), number=50_000)
    inline = per_call(lambda: ov.norm_batch(a, workers=1), number=50_000)
    print(f"2-row norm_batch: workers=0 {pooled * 1e6:.2f} us vs workers=1 {inline * 1e6:.2f} us = "
          f"{pooled / inline:.2f}x")


def busy_python(seconds):
    end = time.perf_counter() + seconds
    n = 0
    while time.perf_counter() < end:
        n += 1
    return n


def spaced_calls(fn, between, calls):
    """Wall time of each of `calls` calls of fn, each after between(), and the process CPU per call with the
    in-between work's own CPU left out."""
    fn()
    walls = []
    between_cpu = 0.0
    cpu0 = time.process_time()
    for _ in range(calls):
        c0 = time.thread_time()
        between()
        between_cpu += time.thread_time() - c0
        t0 = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
    return walls, (time.process_time() - cpu0 - between_cpu) / calls


def cpu_bound(wall):
    """The CPU aim of a call of mean wall time `wall`: max(4x the call, the call + 300 us)."""
    return max(4 * wall, wall + 300e-6)


@figure
def idle_pool_cpu():
    # Process CPU per call of a 2000-row batch called after 5 ms of sleep, 5 ms of Python work or 150 us of
    # Python work, the in-between work's own CPU left out; medians of 5 rounds of 100 calls. Aim: at most
    # max(4x the call's wall time, the call + 300 us).
    rng = np.random.default_rng(3)
    a = rng.normal(size=(2000, 3))
    b = rng.normal(size=(2000, 3))
    for label, between in (("5 ms of sleep", lambda: time.sleep(0.005)),
                           ("5 ms of Python work", lambda: busy_python(0.005)),
                           ("150 us of Python work", lambda: busy_python(150e-6))):
        rounds = [spaced_calls(lambda: ov.cross_batch(a, b, workers=0), between, 100) for _ in range(5)]
        cpu = statistics.median(c for _, c in rounds)
        wall = statistics.median(statistics.mean(w) for w, _ in rounds)
        bound = cpu_bound(wall)
        print(f"cross_batch 2000 rows workers=0 after {label}: process CPU {cpu * 1e6:.0f} us/call, "
              f"wall {wall * 1e6:.0f} us/call, bound {bound * 1e6:.0f} us ({cpu / bound:.2f} of it)")


@figure
def spaced_small_batches():
    # A loop that does 150 us of Python work between small batches: medians of 400 calls of
    # cartesian_to_classical_batch, and process CPU per call (the Python work's own CPU left out). Aims:
    # workers=0 at most 1.3x workers=1 + 5 us at 64 and 256 rows and at most 0.7x workers=1 at 1024 rows;
    # CPU per call at most max(4x the call's wall time, the call + 300 us).
    ov.norm_batch(np.ones((1000, 3)), workers=0)  # the default pool exists
    for rows in (64, 256, 1024):
        states, _ = leo_states(rows)
        parts = []
        for w in (0, 1):
            walls, cpu = spaced_calls(lambda: ov.cartesian_to_classical_batch(states, ov.MU_EARTH, workers=w),
                                      lambda: busy_python(150e-6), 400)
            median, bound = statistics.median(walls), cpu_bound(statistics.mean(walls))
            parts.append(f"workers={w} {median * 1e6:.1f} us (CPU {cpu * 1e6:.0f} us/call, {cpu / bound:.2f} of "
                         f"its bound)")
        print(f"cartesian_to_classical_batch {rows} rows after 150 us of Python work: " + "; ".join(parts))


def dot_batch_without_pool():
    """Run in a fresh process that never starts a pool."""
    rng = np.random.default_rng(0)
    a = rng.normal(size=(1_000_000, 3))
    b = rng.normal(size=(1_000_000, 3))
    ours = statistics.median(timed(lambda: ov.dot_batch(a, b, workers=1)) for _ in range(15))
    ref = statistics.median(timed(lambda: np.einsum("ij,ij->i", a.copy(), b.copy())) for _ in range(15))
    print(f"dot_batch 1e6 rows workers=1 in a process without a pool: {ours * 1e3:.2f} ms vs NumPy's copy of both "
          f"inputs plus einsum {ref * 1e3:.2f} ms = {ours / ref:.2f}x (aim: at most 1x)")


@figure
def without_pool():
    import subprocess

    subprocess.run([sys.executable, os.path.abspath(__file__), "--without-pool-child"], check=True)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def resident_after_large_batches():
    """Run in a fresh process: resident memory around three rounds of large batches."""
    rng = np.random.default_rng(6)
    ov.norm_batch(np.ones((1000, 3)), workers=0)  # the default pool exists
    before = resident_bytes()
    for _ in range(3):
        a = rng.normal(size=(2_000_000, 3))
        b = rng.normal(size=(2_000_000, 3))
        c = ov.cross_batch(a, b, workers=0)
        d = ov.normalize_batch(a, workers=0)
        del a, b, c, d
    after = resident_bytes()
    time.sleep(2.5)
    later = resident_bytes()
    mib = 1 << 20
    print(f"resident memory after 3 rounds of cross_batch and normalize_batch on 2e6 rows, arrays deleted: "
          f"+{(after - before) / mib:.1f} MiB at once, +{(later - before) / mib:.1f} MiB 2.5 s later")


@figure
def resident_after_batches():
    import subprocess

    subprocess.run([sys.executable, os.path.abspath(__file__), "--resident-child"], check=True)


@figure
def large_batches():
    # Back to back, every buffer of a call has the size of the previous call's; then after 2.5 s idle.
    rng = np.random.default_rng(7)
    a = rng.normal(size=(2_000_000, 3))
    b = rng.normal(size=(2_000_000, 3))
    for w in (0, 1):
        for name, fn in (("cross_batch", lambda: ov.cross_batch(a, b, workers=w)),
                         ("normalize_batch", lambda: ov.normalize_batch(a, workers=w))):
            fn()
            warm = statistics.median(timed(fn) for _ in range(9))
            cold = []
            for _ in range(3):
                time.sleep(2.5)
                cold.append(timed(fn))
            print(f"{name} 2e6 rows workers={w}: back to back {warm * 1e3:.2f} ms, "
                  f"after 2.5 s idle {statistics.median(cold) * 1e3:.2f} ms")


def repeated_gil_line(name, batch, seconds=1.0):
    """As gil_release_line, with `batch` called again and again for `seconds`."""

    def repeat():
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            batch()

    gil_release_line(name, repeat)


@figure
def gil_beside_copy_dominated_batch():
    a = np.random.default_rng(1).normal(size=(1_000_000, 3))
    for w in (1, 0):
        repeated_gil_line(f"normalize_batch 1e6 rows repeated, workers={w} ({ov_threads()} CPUs)",
                          lambda: ov.normalize_batch(a, workers=w))


@figure
def input_copy():
    # The lock-held part of a batch call alone: a (1e6, 4) array is converted and copied in full, then
    # refused for its column count before any row runs.
    a = np.random.default_rng(1).normal(size=(1_000_000, 4))

    def refused(w):
        try:
            ov.norm_batch(a, workers=w)
        except ValueError:
            pass

    ov.norm_batch(a[:, :3], workers=0)  # the default pool exists
    parts = [f"workers={w}: {best(lambda: refused(w), repeat=20) * 1e3:.2f} ms" for w in (1, 0)]
    ref = best(lambda: a.copy(), repeat=20)
    print(f"copy of a (1e6, 4) array with the lock held: " + "; ".join(parts) +
          f"; numpy copy {ref * 1e3:.2f} ms ({ov_threads()} CPUs)")


@figure
def gil_released_by_batches():
    a = np.random.default_rng(1).normal(size=(20_000_000, 3))
    gil_release_line("normalize_batch 2e7 rows, workers=1", lambda: ov.normalize_batch(a, workers=1))
    states, times = leo_states(1_000_000)
    gil_release_line("propagate_lagrangian_batch 1e6 rows, workers=1",
                     lambda: ov.propagate_lagrangian_batch(states, times, ov.MU_EARTH, workers=1))
    gil_release_line("propagate_lagrangian_with_stm_batch 1e6 rows, workers=1",
                     lambda: ov.propagate_lagrangian_with_stm_batch(states, times, ov.MU_EARTH, workers=1))


def leo_states(n, seed=5):
    """n Earth-orbit states (SI) around 7000 km with times up to a day."""
    rng = np.random.default_rng(seed)
    r = rng.normal(size=(n, 3))
    r *= (7.0e6 + 1.0e6 * rng.random((n, 1))) / np.linalg.norm(r, axis=1)[:, None]
    v = np.cross(r, rng.normal(size=(n, 3)))
    v *= 7.5e3 / np.linalg.norm(v, axis=1)[:, None]
    return np.hstack([r, v]), rng.uniform(-86400.0, 86400.0, n)


def speedup_line(name, fn, rows, repeat=3):
    one = best(lambda: fn(1), repeat=repeat)
    pooled = best(lambda: fn(0), repeat=repeat)
    print(f"{name}: workers=1 {one / rows * 1e9:.0f} ns/row, workers=0 {pooled / rows * 1e9:.0f} ns/row, "
          f"speed-up {one / pooled:.2f}x on {ov_threads()} threads")


def ov_threads():
    import os

    return len(os.sched_getaffinity(0))


@figure
def elements_batches():
    states, _ = leo_states(1_000_000)
    speedup_line("cartesian_to_classical_batch 1e6 rows",
                 lambda w: ov.cartesian_to_classical_batch(states, ov.MU_EARTH, workers=w), len(states))
    mee = ov.cartesian_to_modified_equinoctial_batch(states, ov.MU_EARTH)
    speedup_line("cartesian_to_modified_equinoctial_jacobian_batch 1e6 rows",
                 lambda w: ov.cartesian_to_modified_equinoctial_jacobian_batch(states, ov.MU_EARTH, workers=w),
                 len(mee))


@figure
def propagation():
    state = [7.0e6, 0.0, 0.0, 0.0, 7.5e3, 1.0e3]
    ref = per_call(lambda: math.hypot(3.0, 4.0, 12.0))
    ours = per_call(lambda: ov.propagate_lagrangian(state, 3600.0, ov.MU_EARTH), number=100_000)
    ratio_line("propagate_lagrangian per call", ours, ref, "math.hypot(3, 4, 12)")
    # Aim: at most 5x math.hypot(3, 4, 12).
    ours = per_call(lambda: ov.propagate_lagrangian(state, 1000.0, ov.MU_EARTH), number=100_000)
    ratio_line("propagate_lagrangian LEO over 1000 s", ours, ref, "math.hypot(3, 4, 12)")
    states, times = leo_states(1_000_000)
    speedup_line("propagate_lagrangian_batch 1e6 rows",
                 lambda w: ov.propagate_lagrangian_batch(states, times, ov.MU_EARTH, workers=w), len(states))
    grid = np.linspace(0.0, 86400.0, 10_000)
    t = best(lambda: ov.propagate_lagrangian_grid(state, grid, ov.MU_EARTH, workers=1))
    print(f"propagate_lagrangian_grid 1e4 times workers=1: {t / len(grid) * 1e9:.0f} ns/point")


@figure
def lambert():
    r1, r2 = [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]

    def solve_and_read():
        first = ov.LambertProblem(r1, r2, 2.0, 1.0).solutions[0]
        return first.departure_velocity, first.arrival_velocity

    ref = per_call(lambda: math.hypot(3.0, 4.0, 12.0))
    ours = per_call(lambda: ov.LambertProblem(r1, r2, 2.0, 1.0), number=50_000)
    ratio_line("LambertProblem(r1, r2, tof, mu) single revolution", ours, ref, "math.hypot(3, 4, 12)")
    # Aim: at most 8x math.hypot(3, 4, 12).
    ours = per_call(solve_and_read, number=50_000)
    ratio_line("LambertProblem(r1, r2, tof, mu) and the first solution's two velocities", ours, ref,
               "math.hypot(3, 4, 12)")
    rng = np.random.default_rng(4)
    n = 100_000
    a = rng.normal(size=(n, 3))
    b = rng.normal(size=(n, 3))
    tof = rng.uniform(1.0, 10.0, n)
    speedup_line("lambert_problem_batch 1e5 problems",
                 lambda w: ov.lambert_problem_batch(a, b, tof, 1.0, workers=w), n)
    for revolutions in (0, 1):
        t = best(lambda: ov.lambert_problem_batch(a, b, tof, 1.0, maximum_revolutions=revolutions, workers=1),
                 repeat=3)
        print(f"lambert_problem_batch 1e5 random rows, maximum_revolutions={revolutions}, workers=1: "
              f"{t / n * 1e9:.0f} ns/row")


@figure
def kepler_scalar():
    ours = per_call(lambda: ov.mean_to_eccentric_anomaly(1.0, 0.5))
    ref = per_call(lambda: math.atan2(1.0, 0.5))
    ratio_line("mean_to_eccentric_anomaly(1.0, 0.5) per call", ours, ref, "math.atan2(1.0, 0.5)")


def numpy_kepler(mean, e):
    """Vectorised Newton solve of E - e sin E = M (M wrapped to [-pi, pi])."""
    m = np.arctan2(np.sin(mean), np.cos(mean))
    ecc = m + e * np.sin(m)
    tol = (np.abs(m) + 1.0) * 2.0**-50
    for _ in range(50):
        r = ecc - e * np.sin(ecc) - m
        if np.all(np.abs(r) <= tol):
            break
        ecc = ecc - r / (1.0 - e * np.cos(ecc))
    return ecc


@figure
def kepler_batch_vs_numpy():
    rng = np.random.default_rng(2)
    mean = rng.uniform(-np.pi, np.pi, 1_000_000)
    ours = best(lambda: ov.mean_to_eccentric_anomaly_batch(mean, 0.5, workers=1), repeat=3)
    ref = best(lambda: numpy_kepler(mean, 0.5), repeat=3)
    print(f"mean_to_eccentric_anomaly_batch 1e6 values workers=1: {ours * 1e3:.1f} ms "
          f"vs NumPy Newton {ref * 1e3:.1f} ms = {ours / ref:.2f}x")
    workers_line("mean_to_eccentric_anomaly_batch 1e6 values",
                 lambda w: ov.mean_to_eccentric_anomaly_batch(mean, 0.5, workers=w), len(mean))


def batch_vs_loop_line(name, batch, loop, rows):
    b = best(batch, repeat=3)
    lp = best(loop, repeat=1)
    print(f"{name}: batch workers=1 {b / rows * 1e6:.2f} us/row, Python loop {lp / rows * 1e6:.2f} us/row "
          f"({lp / b:.1f}x)")


@figure
def ephemerides():
    earth = ov.Planet.vsop2013("earth_moon")
    epochs = np.linspace(-10000.0, 10000.0, 20_000)
    print(f"Planet.vsop2013('earth_moon').state: {per_call(lambda: earth.state(0.5), number=2000) * 1e6:.1f} us/call")
    batch_vs_loop_line("Planet.states (VSOP2013 earth_moon) 2e4 epochs",
                       lambda: earth.states(epochs, workers=1),
                       lambda: [earth.state(float(t)) for t in epochs], len(epochs))
    speedup_line("Planet.states (VSOP2013 earth_moon) 2e4 epochs", lambda w: earth.states(epochs, workers=w),
                 len(epochs))


@figure
def keplerian_vs_jpl():
    # Aim: the Keplerian provider at most 1.5x the JPL low-precision provider on the same epochs.
    jpl = ov.Planet.jpl_low_precision("earth")
    kep = ov.Planet.keplerian_from_state(0.0, jpl.state(0.0), 1.32712440018e20)
    epochs = np.linspace(-36525.0, 18000.0, 20_000)
    ours = best(lambda: kep.states(epochs, workers=1))
    ref = best(lambda: jpl.states(epochs, workers=1))
    print(f"Planet.states 2e4 epochs workers=1: Keplerian {ours * 1e3:.2f} ms vs JPL low-precision "
          f"{ref * 1e3:.2f} ms = {ours / ref:.2f}x")


@figure
def natural_dynamics():
    state = [0.8, 0.0, 0.0, 0.0, 0.5, 0.0]
    t = per_call(lambda: ov.propagate_cr3bp(state, 1.0, ov.CR3BP_MU_EARTH_MOON), number=2000)
    print(f"propagate_cr3bp over t=1: {1 / t:.0f} calls/s")
    states = np.tile(state, (2000, 1))
    states[:, 4] += np.linspace(0.0, 0.05, 2000)
    times = np.full(2000, 1.0)
    speedup_line("propagate_cr3bp_with_stm_batch 2e3 rows",
                 lambda w: ov.propagate_cr3bp_with_stm_batch(states, times, ov.CR3BP_MU_EARTH_MOON, workers=w),
                 len(states))


def kepler_equation_state(a, e, mu, t):
    """Planar state at time t of the orbit (a, e) that starts at periapsis on the x axis, by Kepler's equation."""
    n = math.sqrt(mu / a**3)
    mean = math.fmod(n * t, 2.0 * math.pi)
    ecc = mean
    for _ in range(50):
        ecc -= (ecc - e * math.sin(ecc) - mean) / (1.0 - e * math.cos(ecc))
    b = a * math.sqrt(1.0 - e * e)
    rate = n / (1.0 - e * math.cos(ecc))
    return [a * (math.cos(ecc) - e), b * math.sin(ecc), 0.0, -a * math.sin(ecc) * rate, b * math.cos(ecc) * rate, 0.0]


def errors_and_times(runs, reference, number, repeat=7):
    """(achieved error, best time per call) of each run; the runs are timed in turn, round after round,
    so that a change of machine load touches all of them alike."""
    errors = [max(abs(s - r) for s, r in zip(run(), reference)) for run in runs]
    times = [math.inf] * len(runs)
    for _ in range(repeat):
        for k, run in enumerate(runs):
            t0 = time.perf_counter()
            for _ in range(number):
                run()
            times[k] = min(times[k], (time.perf_counter() - t0) / number)
    return list(zip(errors, times))


def cost_at_error(points, error):
    """Time of a method at the given achieved error, interpolated log-log on its sweep.

    `points` are (error, time) pairs; only the points no other point beats on both counts are used.
    None when the method does not reach that error.
    """
    front = [p for p in points if not any(q[0] <= p[0] and q[1] < p[1] for q in points)]
    front.sort()
    if not front or error < front[0][0]:
        return None
    if error >= front[-1][0]:
        return front[-1][1]
    for (e0, t0), (e1, t1) in zip(front, front[1:]):
        if e0 <= error <= e1:
            w = (math.log(error) - math.log(e0)) / (math.log(e1) - math.log(e0)) if e1 > e0 else 0.0
            return math.exp(math.log(t0) + w * (math.log(t1) - math.log(t0)))
    return None


def taylor_vs_dop853_line(name, taylor, dop853, reference, number):
    """Taylor at tolerances 1e-12 ... 1e-16 against a tolerance sweep of the Dormand-Prince engine.

    `taylor(tol)` and `dop853(tol)` return the final state. Each Taylor point is set against the engine's
    time at the same achieved error; a point that another Taylor point beats on error and time is marked.
    """
    dop_tols = (1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16)
    tols = (1e-12, 1e-13, 1e-14, 1e-15, 1e-16)
    runs = [lambda tol=tol: dop853(tol) for tol in dop_tols] + [lambda tol=tol: taylor(tol) for tol in tols]
    points = errors_and_times(runs, reference, number)
    dop, ours = points[:len(dop_tols)], points[len(dop_tols):]
    best_dop = min(dop)
    parts = []
    for tol, (error, t) in zip(tols, ours):
        dominated = " (dominated)" if any(e <= error and u < t for e, u in ours) else ""
        other = cost_at_error(dop, error)
        if other:
            versus = f"DOP853 {other * 1e6:.0f} us = {other / t:.2f}x"
        else:
            versus = f"DOP853 reaches only {best_dop[0]:.1e} ({best_dop[1] * 1e6:.0f} us): >{best_dop[1] / t:.2f}x"
        parts.append(f"tol {tol:.0e}: error {error:.1e}, Taylor {t * 1e6:.0f} us vs {versus}{dominated}")
    print(f"{name}: " + "; ".join(parts))


@figure
def taylor_vs_dop853():
    # The engine is reached from Python through the zero-order-hold models: with zero thrust they are the
    # same dynamics, with a constant mass as seventh component.
    coast = [[0.0, 1.0, 0.0, 0.0]]
    periapsis = kepler_equation_state(1.0, 0.5, 1.0, 0.0)
    duration = 20.0 * math.pi
    taylor_vs_dop853_line(
        "Kepler e=0.5, 10 periods",
        lambda tol: ov.propagate_kepler_dynamics(periapsis, duration, 1.0, relative_tolerance=tol,
                                                 absolute_tolerance=tol),
        lambda tol: ov.propagate_zoh_kepler(periapsis + [1.0], [0.0, duration], coast, 1.0,
                                            relative_tolerance=tol, absolute_tolerance=tol)[:6],
        kepler_equation_state(1.0, 0.5, 1.0, duration), 10)
    mu = 0.012277471
    arenstorf = [0.994, 0.0, 0.0, 0.0, -2.00158510637908252240537862224, 0.0]
    period = 17.0652165601579625588917206249
    taylor_vs_dop853_line(
        "Arenstorf orbit, one period",
        lambda tol: ov.propagate_cr3bp(arenstorf, period, mu, relative_tolerance=tol, absolute_tolerance=tol),
        lambda tol: ov.propagate_zoh_cr3bp(arenstorf + [1.0], [0.0, period], coast, 1.0, mu,
                                           relative_tolerance=tol, absolute_tolerance=tol)[:6],
        arenstorf, 10)

# A planar Lyapunov orbit about the Earth-Moon L1 point: initial state on the x axis and period.
L1_LYAPUNOV_STATE = [0.82, 0.0, 0.0, 0.0, 0.16248227764910214, 0.0]
L1_LYAPUNOV_PERIOD = 2.780141659134372


@figure
def lyapunov_period():
    mu = ov.CR3BP_MU_EARTH_MOON
    plain = per_call(lambda: ov.propagate_cr3bp(L1_LYAPUNOV_STATE, L1_LYAPUNOV_PERIOD, mu), number=2000)
    stm = per_call(lambda: ov.propagate_cr3bp_with_stm(L1_LYAPUNOV_STATE, L1_LYAPUNOV_PERIOD, mu), number=200)
    print(f"one L1 Lyapunov period at tolerance 1e-12: propagate_cr3bp {plain * 1e6:.1f} us, "
          f"propagate_cr3bp_with_stm {stm * 1e6:.1f} us")


# A low lunar orbit: 0.005 from the Moon (about 1,900 km from its centre), at circular speed.
LUNAR_ORBIT_STATE = [1.0 - ov.CR3BP_MU_EARTH_MOON + 0.005, 0.0, 0.0, 0.0,
                     math.sqrt(ov.CR3BP_MU_EARTH_MOON / 0.005) - 0.005, 0.0]


@figure
def stm_runs_near_no_body():
    """The transition-matrix propagations of runs that reach no body, whose every accepted step
    runs the encounter checks: one L1 Lyapunov period and one day-long arc of a lunar orbit."""
    mu = ov.CR3BP_MU_EARTH_MOON
    sun = (ov.BCP_MU_SUN, ov.BCP_SUN_DISTANCE, ov.BCP_SUN_ANGULAR_VELOCITY)
    runs = [("L1 Lyapunov period", L1_LYAPUNOV_STATE, L1_LYAPUNOV_PERIOD),
            ("lunar orbit, 0.25", LUNAR_ORBIT_STATE, 0.25)]
    for name, state, tf in runs:
        cr3bp = per_call(lambda: ov.propagate_cr3bp_with_stm(state, tf, mu), number=100, repeat=7)
        bcp = per_call(lambda: ov.propagate_bcp_with_stm(state, tf, mu, *sun), number=100, repeat=7)
        print(f"{name} with the transition matrix: propagate_cr3bp_with_stm {cr3bp * 1e6:.1f} us, "
              f"propagate_bcp_with_stm {bcp * 1e6:.1f} us")


@figure
def legs():
    rng = np.random.default_rng(8)
    legs = []
    for _ in range(2000):
        throttles = rng.uniform(-0.3, 0.3, (10, 3))
        legs.append(ov.SimsFlanaganLeg([1, 0, 0, 0, 1, 0], 1.0, throttles, [0, 1, 0, -1, 0, 0], 0.9,
                                        1.5, 0.05, 1.0, 1.0))
    batch_vs_loop_line("SimsFlanaganLeg.mismatch_jacobian, 10 segments",
                       lambda: ov.SimsFlanaganLeg.mismatch_jacobian_batch(legs, workers=1),
                       lambda: [leg.mismatch_jacobian() for leg in legs], len(legs))
    speedup_line("SimsFlanaganLeg.mismatch_jacobian_batch 2e3 legs",
                 lambda w: ov.SimsFlanaganLeg.mismatch_jacobian_batch(legs, workers=w), len(legs))


def main(argv):
    if argv[1:] == ["--resident-child"]:
        resident_after_large_batches()
        return
    if argv[1:] == ["--without-pool-child"]:
        dot_batch_without_pool()
        return
    wanted = argv[1:]
    for fn in FIGURES:
        if not wanted or any(w in fn.__name__ for w in wanted):
            fn()


if __name__ == "__main__":
    main(sys.argv)
