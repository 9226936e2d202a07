"""Speed of the imported orvik_native against an earlier build, side by side in one process.

    python benchmarks/side_by_side.py --before DIR [--processes N] [--rounds N] [--chunk MS] [name ...]

DIR holds the earlier build: a directory with an `orvik_native` package in it (the directory you would put on
PYTHONPATH for that build), or the package directory itself; any package directory there that holds the
`_orvik_native` extension will do. Its extension is copied into a temporary package named `orvik_before`,
so both builds are loaded together: the earlier one as `orvik_before`, the current one as the `orvik_native`
that Python finds (put its directory first on PYTHONPATH to measure a build that is not installed), e.g.

    PYTHONPATH=build/pkg python benchmarks/side_by_side.py --before ../previous/pkg propagate_lagrangian

Each figure times the same call with the same inputs in both builds, alternating: each round times a chunk
of calls of one build and then of the other (the order swapping from round to round), so that a change of
machine load touches both alike, and the best chunk of each build is kept. Where code lies in memory
changes the speed of some calls by up to a few tens of percent from one process to the next, so the figures
are measured in several fresh processes, one after another (loading the earlier build first in every other
one), and each build's best over all of them is kept. One line per figure:

    name: before X ns, after Y ns = R x

where X and Y are the best time per call (per row for the batch figures, marked "per row") and R = Y / X:
above 1 the current build is slower. Run with the same build on both sides, the scalar and single-worker
figures come out within about 1.5% of 1; the figures with the default workers also depend on what else
the machine runs, and are only as steady as its load. A figure whose results differ between the two builds
in any bit is marked "[results differ]"; one that either build refuses shows the exception instead of a
time. Nothing is asserted. With names, only the figures whose name contains one of them are run. The whole
run takes about a minute with the defaults (3 processes, 30 rounds of 3 ms chunks per figure).
"""

import argparse
import glob
import json
import importlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The current build and the helpers of run.py (which import it), both imported by child(), before or after
# the earlier build.
ov = None
helpers = None

BEFORE_NAME = "orvik_before"
EXTENSION = "_orvik_native*.so"


def find_package(directory):
    """The package directory of an earlier build under `directory`: `directory/orvik_native`, the
    directory itself, or the one subdirectory that holds the extension."""
    candidates = [os.path.join(directory, "orvik_native"), directory]
    candidates += sorted(os.path.join(directory, d) for d in os.listdir(directory))
    for candidate in candidates:
        if os.path.isdir(candidate) and glob.glob(os.path.join(candidate, EXTENSION)):
            return candidate
    raise SystemExit(f"no package with an {EXTENSION} extension found in {directory}")


def load_before(directory):
    """Import the earlier build as `orvik_before` from a temporary copy of its extension.

    The extension is copied, not linked: the dynamic loader shares a library opened twice from the same file,
    which would hand both packages one and the same module state.
    """
    package = find_package(directory)
    root = tempfile.mkdtemp(prefix="side_by_side_")
    target = os.path.join(root, BEFORE_NAME)
    os.mkdir(target)
    for extension in glob.glob(os.path.join(package, EXTENSION)):
        shutil.copy2(extension, target)
    with open(os.path.join(target, "__init__.py"), "w") as f:
        f.write("from . import _orvik_native\nfrom ._orvik_native import *  # noqa: F401,F403\n"
                "__all__ = list(_orvik_native.__all__)\n")
    sys.path.insert(0, root)
    try:
        return importlib.import_module(BEFORE_NAME), package, root
    finally:
        sys.path.remove(root)


# ---------------------------------------------------------------------------------------------------------
# Inputs: ordinary orbits in SI units about the Earth.

MU = None  # the module's MU_EARTH, set by child()
DEG = math.pi / 180.0

# name, classical elements [a, e, i, Omega, omega, nu], time of flight (s)
ORBITS = [
    ("LEO ellipse", [6778.0e3, 1.0e-3, 51.6 * DEG, 30.0 * DEG, 40.0 * DEG, 10.0 * DEG], 3000.0),
    ("ellipse e=0.6", [2.6e7, 0.6, 63.4 * DEG, 120.0 * DEG, 270.0 * DEG, 150.0 * DEG], 20000.0),
    ("hyperbola e=1.4", [-2.0e7, 1.4, 28.0 * DEG, 10.0 * DEG, 20.0 * DEG, -60.0 * DEG], 20000.0),
]


def orbit_cases():
    """(name, state, time) of each ordinary orbit."""
    return [(name, ov.classical_to_cartesian(elements, MU), t) for name, elements, t in ORBITS]


def hyperbola_states(n, seed=11):
    """n Earth-escape hyperbolas (e from 1.1 to 3, pericentre 6600 to 20000 km, random planes) from true
    anomalies within 60 degrees of the pericentre, with times that change the mean anomaly by up to 5 either
    way."""
    rng = np.random.default_rng(seed)
    e = rng.uniform(1.1, 3.0, n)
    periapsis = rng.uniform(6.6e6, 2.0e7, n)
    elements = np.column_stack([
        periapsis / (1.0 - e), e, rng.uniform(0.0, math.pi, n), rng.uniform(0.0, 2.0 * math.pi, n),
        rng.uniform(0.0, 2.0 * math.pi, n), rng.uniform(-60.0, 60.0, n) * DEG])
    mean_motion = np.sqrt(MU / -elements[:, 0] ** 3)
    return ov.classical_to_cartesian_batch(elements, MU), rng.uniform(-5.0, 5.0, n) / mean_motion


def lambert_rows(n, seed=4):
    """n random Lambert problems (mu = 1, positions of order one, times from 1 to 10)."""
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 3)), rng.normal(size=(n, 3)), rng.uniform(1.0, 10.0, n)


# ---------------------------------------------------------------------------------------------------------
# Figures: each is (name, rows, function name, arguments, keyword arguments); rows > 1 marks a batch whose
# times are given per row.

ROWS = 10_000


def figures():
    out = []
    cases = orbit_cases()
    for fn in ("propagate_keplerian", "propagate_universal", "propagate_lagrangian"):
        for name, state, t in cases:
            out.append((f"{fn} {name}", 1, fn, (state, t, MU), {}))
    earth, earth_times = helpers.leo_states(ROWS)
    hyperbolas, hyperbola_times = hyperbola_states(ROWS)
    default = f"default workers ({helpers.ov_threads()} CPUs)"
    for fn in ("propagate_keplerian_batch", "propagate_universal_batch", "propagate_lagrangian_batch"):
        out.append((f"{fn} 1e4 Earth orbits workers=1", ROWS, fn, (earth, earth_times, MU), {"workers": 1}))
        out.append((f"{fn} 1e4 Earth orbits {default}", ROWS, fn, (earth, earth_times, MU), {}))
        out.append((f"{fn} 1e4 hyperbolas workers=1", ROWS, fn, (hyperbolas, hyperbola_times, MU),
                    {"workers": 1}))
    leo_state = cases[0][1]
    grid = np.linspace(0.0, 86400.0, ROWS)
    out.append(("propagate_lagrangian_grid LEO 1e4 times over a day workers=1", ROWS, "propagate_lagrangian_grid",
                (leo_state, grid, MU), {"workers": 1}))
    out.append((f"propagate_lagrangian_grid LEO 1e4 times over a day {default}", ROWS,
                "propagate_lagrangian_grid", (leo_state, grid, MU), {}))
    for fn in ("state_transition_matrix_lagrangian", "propagate_lagrangian_with_stm"):
        for name, state, t in cases:
            out.append((f"{fn} {name}", 1, fn, (state, t, MU), {}))
    for name, state, t in cases:
        final = ov.propagate_lagrangian(state, t, MU)
        out.append((f"state_transition_matrix_reynolds {name}", 1, "state_transition_matrix_reynolds",
                    (state, final, t, MU), {}))
    fn = "propagate_lagrangian_with_stm_batch"
    out.append((f"{fn} 1e4 Earth orbits workers=1", ROWS, fn, (earth, earth_times, MU), {"workers": 1}))
    out.append((f"{fn} 1e4 Earth orbits {default}", ROWS, fn, (earth, earth_times, MU), {}))
    out.append((f"{fn} 1e4 hyperbolas workers=1", ROWS, fn, (hyperbolas, hyperbola_times, MU), {"workers": 1}))
    for fn in ("cartesian_to_classical", "cartesian_to_modified_equinoctial_jacobian"):
        for name, state, _ in cases:
            out.append((f"{fn} {name}", 1, fn, (state, MU), {}))
        out.append((f"{fn}_batch 1e4 Earth orbits workers=1", ROWS, fn + "_batch", (earth, MU), {"workers": 1}))
        out.append((f"{fn}_batch 1e4 Earth orbits {default}", ROWS, fn + "_batch", (earth, MU), {}))
    r1, r2 = [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]
    out.append(("LambertProblem zero revolutions (mu = 1, 90 degrees, time 2)", 1, "LambertProblem",
                (r1, r2, 2.0, 1.0), {"maximum_revolutions": 0}))
    out.append(("LambertProblem up to 2 revolutions (mu = 1, 90 degrees, time 20)", 1, "LambertProblem",
                (r1, r2, 20.0, 1.0), {"maximum_revolutions": 2}))
    a, b, tof = lambert_rows(ROWS)
    out.append(("lambert_problem_batch 1e4 random rows workers=1", ROWS, "lambert_problem_batch",
                (a, b, tof, 1.0), {"workers": 1}))
    out.append((f"lambert_problem_batch 1e4 random rows {default}", ROWS, "lambert_problem_batch",
                (a, b, tof, 1.0), {}))
    out.append(("propagate_kepler_dynamics LEO one day", 1, "propagate_kepler_dynamics",
                (leo_state, 86400.0, MU), {}))
    out.append(("propagate_kepler_dynamics LEO one day from initial_time 7.5e8 s", 1, "propagate_kepler_dynamics",
                (leo_state, 7.5e8 + 86400.0, MU), {"initial_time": 7.5e8}))
    out.append(("propagate_cr3bp Earth-Moon L1 Lyapunov orbit, one period", 1, "propagate_cr3bp",
                (helpers.L1_LYAPUNOV_STATE, helpers.L1_LYAPUNOV_PERIOD, ov.CR3BP_MU_EARTH_MOON), {}))
    return out


# ---------------------------------------------------------------------------------------------------------
# Timing


def timer(module, fn, args, kwargs):
    """A timeit.Timer that calls module.fn(*args, **kwargs) directly, with no wrapper of its own."""
    env = {"f": getattr(module, fn)}
    parts = []
    for k, a in enumerate(args):
        env[f"a{k}"] = a
        parts.append(f"a{k}")
    for key, value in kwargs.items():
        env[f"k_{key}"] = value
        parts.append(f"{key}=k_{key}")
    return timeit.Timer(f"f({', '.join(parts)})", globals=env)


def flat(value):
    """The floats of a result, in order, as a comparable tuple of their reprs (NaNs compare equal)."""
    out = []

    def walk(v):
        if isinstance(v, (float, int)):
            out.append(repr(float(v)))
        elif isinstance(v, np.ndarray):
            out.extend(repr(float(x)) for x in v.ravel())
        elif isinstance(v, (list, tuple)):
            for x in v:
                walk(x)
        elif hasattr(v, "solutions"):
            for s in v.solutions:
                walk([s.x, s.departure_velocity, s.arrival_velocity])
        else:
            out.append(repr(v))

    walk(value)
    return tuple(out)


def outcome(module, fn, args, kwargs):
    try:
        return True, flat(getattr(module, fn)(*args, **kwargs))
    except Exception as exc:  # a refusal is shown, not timed
        return False, type(exc).__name__


def side_by_side(timers, rounds, chunk):
    """Best seconds per call of each timer; calls in chunks of about `chunk` seconds, timers alternating."""
    single = max(t.timeit(1) for t in timers)
    number = max(1, int(chunk / max(single, 1e-9)))
    # One chunk of each refines the count, which a first cold call overstates.
    number = max(1, int(number * chunk / max(max(t.timeit(number) for t in timers), 1e-9)))
    best = [math.inf] * len(timers)
    for k in range(rounds):
        order = range(len(timers)) if k % 2 == 0 else reversed(range(len(timers)))
        for j in order:
            best[j] = min(best[j], timers[j].timeit(number) / number)
    return best


def run_figures(before, names, rounds, chunk):
    """Measure the selected figures in this process; yields (name, rows, outcome), the outcome being
    (seconds per call before, after, results differ) or the two results' descriptions where one refused."""
    for name, rows, fn, args, kwargs in figures():
        if names and not any(w in name for w in names):
            continue
        results = [outcome(m, fn, args, kwargs) for m in (before, ov)]
        if not (results[0][0] and results[1][0]):
            yield name, rows, [r[1] if not r[0] else "returned" for r in results]
            continue
        times = side_by_side([timer(m, fn, args, kwargs) for m in (before, ov)], rounds, chunk)
        yield name, rows, times + [results[0][1] != results[1][1]]


def child(options):
    """One process's measurement, as JSON lines. Odd-numbered processes load the earlier build first."""
    global ov, helpers, MU
    if options.child % 2:
        before, package, root = load_before(options.before)
        ov = importlib.import_module("orvik_native")
    else:
        ov = importlib.import_module("orvik_native")
        before, package, root = load_before(options.before)
    helpers = importlib.import_module("run")
    MU = ov.MU_EARTH
    try:
        print(json.dumps(["paths", package, os.path.dirname(ov.__file__)]), flush=True)
        for line in run_figures(before, options.names, options.rounds, options.chunk * 1e-3):
            print(json.dumps(line), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="directory of the earlier build")
    parser.add_argument("--processes", type=int, default=3, help="fresh processes, one after another (default 3)")
    parser.add_argument("--rounds", type=int, default=30, help="rounds per figure and process (default 30)")
    parser.add_argument("--chunk", type=float, default=3.0, help="milliseconds per timed chunk (default 3)")
    parser.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("names", nargs="*", help="run only the figures whose name contains one of these")
    options = parser.parse_args(argv[1:])
    if options.child is not None:
        child(options)
        return
    start = time.perf_counter()
    best = {}
    order = []
    for k in range(options.processes):
        command = [sys.executable, os.path.abspath(__file__), "--child", str(k), "--before", options.before,
                   "--rounds", str(options.rounds), "--chunk", str(options.chunk), *options.names]
        lines = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines()
        for line in lines:
            name, rows, result = json.loads(line)
            if name == "paths":
                if k == 0:
                    print(f"before: {rows}; after: {result}", flush=True)
                continue
            if name not in best:
                order.append(name)
                best[name] = (rows, result)
                continue
            previous = best[name][1]
            if isinstance(result[0], float) and isinstance(previous[0], float):
                best[name] = (rows, [min(previous[0], result[0]), min(previous[1], result[1]),
                                     previous[2] or result[2]])
    for name in order:
        rows, result = best[name]
        if not isinstance(result[0], float):
            print(f"{name}: before {result[0]}, after {result[1]} (not timed)")
            continue
        t_before, t_after, differ = result
        unit = " per row" if rows > 1 else ""
        mark = " [results differ]" if differ else ""
        print(f"{name}{unit}: before {t_before / rows * 1e9:.1f} ns, after {t_after / rows * 1e9:.1f} ns "
              f"= {t_after / t_before:.3f}x{mark}")
    print(f"({options.processes} processes, {time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main(sys.argv)
