"""Lambert solver: LambertProblem, LambertSolution and lambert_problem_batch.

Every returned solution is checked independently: (r1, v1) is propagated for
the time of flight with a universal-variable Kepler solver written here and
must reach r2; (r2, -v2) propagated backwards must reach r1. The number of
revolutions solved is checked against minimum transfer times computed here
from Lagrange's time equation.
"""

import inspect
import math

import numpy as np
import pytest

from orvik_native import _orvik_native as on

MU_EARTH = 398600435507000.0
MU_SUN = 1.3271244004127942e20
AU = 149597870700.0
DAY = 86400.0
QUARTER = ([1.0, 0.0, 0.0], [0.0, 1.0, 0.0])


# --- independent two-body references -----------------------------------------

def stumpff(z):
    """Stumpff functions C(z), S(z)."""
    if abs(z) < 0.1:
        c = s = 0.0
        term_c, term_s = 0.5, 1.0 / 6.0
        for k in range(20):
            c += term_c
            s += term_s
            term_c *= -z / ((2 * k + 3) * (2 * k + 4))
            term_s *= -z / ((2 * k + 4) * (2 * k + 5))
        return c, s
    if z > 0:
        q = math.sqrt(z)
        return (1.0 - math.cos(q)) / z, (q - math.sin(q)) / (q * z)
    q = math.sqrt(-z)
    return (math.cosh(q) - 1.0) / -z, (math.sinh(q) - q) / (q * -z)


def propagate(r0, v0, dt, mu):
    """Position after dt on the two-body orbit of (r0, v0): universal variables,
    Newton safeguarded by a bisection bracket (the residual is monotonic)."""
    r0 = np.asarray(r0, float)
    v0 = np.asarray(v0, float)
    rn = float(np.linalg.norm(r0))
    sq = math.sqrt(mu)
    sigma = float(r0 @ v0) / sq
    alpha = 2.0 / rn - float(v0 @ v0) / mu
    if alpha > 0:
        dt = math.fmod(dt, 2.0 * math.pi / math.sqrt(mu * alpha**3))

    def residual(chi):
        z = alpha * chi * chi
        c, s = stumpff(z)
        value = sigma * chi * chi * c + (1 - alpha * rn) * chi**3 * s + rn * chi - sq * dt
        slope = sigma * chi * (1 - z * s) + (1 - alpha * rn) * chi * chi * c + rn
        return value, slope

    lo, hi = 0.0, max(sq * dt / rn, 1e-300)
    while residual(hi)[0] < 0:
        lo, hi = hi, hi * 2.0
    chi = 0.5 * (lo + hi)
    for _ in range(500):
        value, slope = residual(chi)
        if value > 0:
            hi = chi
        else:
            lo = chi
        step = chi - value / slope
        if not lo < step < hi:
            step = 0.5 * (lo + hi)
        done = abs(step - chi) <= 1e-15 * abs(chi)
        chi = step
        if done:
            break
    z = alpha * chi * chi
    c, s = stumpff(z)
    if z > 0.1:
        u1 = chi * math.sin(math.sqrt(z)) / math.sqrt(z)
    elif z < -0.1:
        u1 = chi * math.sinh(math.sqrt(-z)) / math.sqrt(-z)
    else:
        u1 = chi * (1.0 - z * s)
    f = 1.0 - chi * chi * c / rn
    g = (rn * u1 + sigma * chi * chi * c) / sq  # = dt - chi^3 S / sqrt(mu), without cancellation
    return f * r0 + g * v0


def transfer_angle(r1, r2, clockwise):
    """Angle swept from r1 to r2, counter-clockwise about +z unless clockwise."""
    r1, r2 = np.asarray(r1, float), np.asarray(r2, float)
    cos = float(r1 @ r2) / (np.linalg.norm(r1) * np.linalg.norm(r2))
    theta = math.acos(min(1.0, max(-1.0, cos)))
    ccw = theta if np.cross(r1, r2)[2] >= 0 else 2 * math.pi - theta
    return 2 * math.pi - ccw if clockwise else ccw


def minimum_time(r1, r2, mu, clockwise, revolutions):
    """Fastest elliptic transfer with the given complete revolutions, from
    Lagrange's time equation minimised over the semi-major axis."""
    r1, r2 = np.asarray(r1, float), np.asarray(r2, float)
    c = float(np.linalg.norm(r2 - r1))
    s = (np.linalg.norm(r1) + np.linalg.norm(r2) + c) / 2
    long_way = transfer_angle(r1, r2, clockwise) > math.pi

    def time(u):
        a = s / 2 * (1 + u)
        alpha = 2 * math.asin(math.sqrt(s / (2 * a)))
        beta = 2 * math.asin(math.sqrt((s - c) / (2 * a)))
        if long_way:
            beta = -beta
        return math.sqrt(a**3 / mu) * (2 * math.pi * revolutions + (alpha - math.sin(alpha)) - (beta - math.sin(beta)))

    grid = np.concatenate(([0.0], np.logspace(-12, 6, 3000)))
    k = int(np.argmin([time(u) for u in grid]))
    lo, hi = grid[max(k - 1, 0)], grid[min(k + 1, len(grid) - 1)]
    ratio = (math.sqrt(5) - 1) / 2
    for _ in range(200):
        m1, m2 = hi - ratio * (hi - lo), lo + ratio * (hi - lo)
        if time(m1) < time(m2):
            hi = m2
        else:
            lo = m1
    return time(0.5 * (lo + hi))


def expected_revolutions(r1, r2, time, mu, clockwise, cap):
    """Largest N <= cap whose fastest transfer fits in `time`, or None when
    `time` lies too close to such a threshold to decide independently."""
    n = 0
    while n < cap:
        t_min = minimum_time(r1, r2, mu, clockwise, n + 1)
        if abs(time - t_min) < 1e-6 * t_min:
            return None
        if t_min > time:
            break
        n += 1
    return n


def check_solutions(problem, r1, r2, time, mu, clockwise, rtol=1e-8):
    """Checks every solution of `problem` independently and the solution order."""
    r1, r2 = np.asarray(r1, float), np.asarray(r2, float)
    c = float(np.linalg.norm(r2 - r1))
    s = (np.linalg.norm(r1) + np.linalg.norm(r2) + c) / 2
    solutions = problem.solutions
    n_max = problem.maximum_revolutions
    assert len(solutions) == 2 * n_max + 1
    expected_order = [(0, "zero")] + [(n, p) for n in range(1, n_max + 1) for p in ("left", "right")]
    assert [(sol.revolutions, sol.path) for sol in solutions] == expected_order
    for sol in solutions:
        v1 = np.array(sol.departure_velocity)
        v2 = np.array(sol.arrival_velocity)
        reached = propagate(r1, v1, time, mu)
        assert np.linalg.norm(reached - r2) <= rtol * np.linalg.norm(r2), (sol.path, sol.revolutions)
        back = propagate(r2, -v2, time, mu)
        assert np.linalg.norm(back - r1) <= rtol * np.linalg.norm(r1), (sol.path, sol.revolutions)
        # Sense of motion about +z.
        assert (np.cross(r1, v1)[2] < 0) == clockwise
        # x encodes the orbit's energy: x^2 - 1 = s E / mu.
        energy = float(v1 @ v1) / 2 - mu / np.linalg.norm(r1)
        assert sol.x**2 - 1 == pytest.approx(s * energy / mu, rel=1e-7, abs=1e-9)
        assert 1 <= sol.iterations <= 15
        if energy < 0:
            period = 2 * math.pi * math.sqrt((-mu / (2 * energy)) ** 3 / mu)
            assert math.floor(time / period) == sol.revolutions
        else:
            assert sol.revolutions == 0
    for left, right in zip(solutions[1::2], solutions[2::2]):
        assert left.x < right.x


def rotated(radius, angle, inclination):
    return [radius * math.cos(angle), radius * math.sin(angle) * math.cos(inclination),
            radius * math.sin(angle) * math.sin(inclination)]


# --- solutions ----------------------------------------------------------------

CASES = []
# Unit quarter-circle geometry: hyperbolic to many revolutions, both senses.
for _t in (0.1, 1.0, math.pi / 2, 5.0, 7.15, 20.0, 60.0):
    for _cw in (False, True):
        CASES.append(pytest.param(*QUARTER, _t, 1.0, _cw, 5, id=f"unit-t{_t:g}-cw{int(_cw)}"))
# Earth orbit: transfer angles near 0, moderate, near and beyond 180 degrees, inclined plane.
for _angle in (1e-3, 1.7, math.pi - 1e-3, math.pi + 1e-3, 4.0):
    for _t in (600.0, 3600.0, 2e4, 2e5):
        for _cw in (False, True):
            CASES.append(pytest.param(rotated(7e6, 0.0, 0.3), rotated(1.2e7, _angle, 0.3), _t, MU_EARTH, _cw, 4,
                                      id=f"earth-a{_angle:.4f}-t{_t:g}-cw{int(_cw)}"))
# Heliocentric: 1 AU to 1.5 AU, short to multi-year flights.
for _angle in (0.01, 2.0, math.pi - 1e-3, 4.5):
    for _t in (30 * DAY, 400 * DAY, 3000 * DAY):
        for _cw in (False, True):
            CASES.append(pytest.param(rotated(AU, 0.2, 0.05), rotated(1.5 * AU, 0.2 + _angle, 0.05), _t, MU_SUN, _cw,
                                      3, id=f"sun-a{_angle:.3f}-t{_t / DAY:g}d-cw{int(_cw)}"))


@pytest.mark.parametrize("r1, r2, time, mu, clockwise, cap", CASES)
def test_every_solution_reaches_the_target(r1, r2, time, mu, clockwise, cap):
    problem = on.LambertProblem(r1, r2, time, mu, clockwise, cap)
    check_solutions(problem, r1, r2, time, mu, clockwise)
    expected = expected_revolutions(r1, r2, time, mu, clockwise, cap)
    if expected is not None:
        assert problem.maximum_revolutions == expected


def test_quarter_circle():
    s = 1 + math.sqrt(2) / 2
    problem = on.LambertProblem(*QUARTER, math.pi / 2, 1.0)
    (sol,) = problem.solutions
    assert (sol.path, sol.revolutions, sol.iterations) == ("zero", 0, 2)
    assert sol.departure_velocity == pytest.approx([0, 1, 0], abs=1e-12)
    assert sol.arrival_velocity == pytest.approx([-1, 0, 0], abs=1e-12)
    assert sol.x**2 == pytest.approx(1 - s / 2, rel=1e-12)
    assert sol.x == pytest.approx(0.383, abs=1e-3)
    assert problem.maximum_revolutions == 0  # T ~ 0.996 < pi although one revolution was allowed

    longer = on.LambertProblem(*QUARTER, math.pi / 2, 1.0, clockwise=True)
    (sol,) = longer.solutions
    assert sol.departure_velocity == pytest.approx([-0.818, -0.671, 0], abs=1e-3)
    assert sol.arrival_velocity == pytest.approx([0.671, 0.818, 0], abs=1e-3)
    check_solutions(longer, *QUARTER, math.pi / 2, 1.0, True, rtol=1e-12)


def test_revolution_cap():
    # T(20) ~ 12.68 allows 4 half-turns, but four revolutions take longer than 20.
    assert minimum_time(*QUARTER, 1.0, False, 4) > 20 > minimum_time(*QUARTER, 1.0, False, 3)
    assert on.LambertProblem(*QUARTER, 20.0, 1.0, maximum_revolutions=5).maximum_revolutions == 3
    assert len(on.LambertProblem(*QUARTER, 20.0, 1.0, maximum_revolutions=5).solutions) == 7
    assert len(on.LambertProblem(*QUARTER, 20.0, 1.0, maximum_revolutions=1).solutions) == 3
    assert len(on.LambertProblem(*QUARTER, 20.0, 1.0, maximum_revolutions=0).solutions) == 1
    # One revolution needs about 7.12: shorter flights keep only the direct arc.
    assert 7.1 < minimum_time(*QUARTER, 1.0, False, 1) < 7.15
    for time, count in ((5.0, 1), (7.1, 1), (7.15, 3)):
        problem = on.LambertProblem(*QUARTER, time, 1.0, maximum_revolutions=5)
        assert len(problem.solutions) == count
        assert problem.maximum_revolutions == (count - 1) // 2
    # A request above floor(T / pi) is capped there.
    problem = on.LambertProblem(*QUARTER, 200.0, 1.0, maximum_revolutions=10**6)
    t_nondim = 200.0 * math.sqrt(2 / (1 + math.sqrt(2) / 2) ** 3)
    assert problem.maximum_revolutions in (math.floor(t_nondim / math.pi), math.floor(t_nondim / math.pi) - 1)
    assert problem.maximum_revolutions == expected_revolutions(*QUARTER, 200.0, 1.0, False, 10**6)
    check_solutions(problem, *QUARTER, 200.0, 1.0, False)


def test_short_flight_is_hyperbolic():
    problem = on.LambertProblem(*QUARTER, 0.1, 1.0, maximum_revolutions=5)
    (sol,) = problem.solutions
    assert sol.x > 1
    check_solutions(problem, *QUARTER, 0.1, 1.0, False, rtol=1e-12)


@pytest.mark.parametrize("clockwise", [False, True])
def test_near_parabolic(clockwise):
    # Around the parabolic flight time (Euler's equation) the root lies near x = 1,
    # where the series and the hyperbolic Lagrange forms of T(x) take over.
    r1, r2 = np.array(QUARTER[0]), np.array(QUARTER[1])
    c = float(np.linalg.norm(r2 - r1))
    s = (2 + c) / 2
    sign = 1 if transfer_angle(r1, r2, clockwise) > math.pi else -1
    parabolic = math.sqrt(2.0) / 3 * (s**1.5 + sign * (s - c) ** 1.5)
    xs = []
    for factor in (0.9, 0.97, 0.995, 0.9995, 1.0005, 1.005, 1.03):
        problem = on.LambertProblem(r1, r2, parabolic * factor, 1.0, clockwise)
        check_solutions(problem, r1, r2, parabolic * factor, 1.0, clockwise, rtol=1e-10)
        xs.append(problem.solutions[0].x)
    assert xs == sorted(xs, reverse=True)
    assert xs[0] > 1.1 and 1.01 < xs[1] < 1.2 and 1 < xs[2] < 1.01 and 0.99 < xs[-2] < 1 and xs[-1] < 0.99


def reference_x(r1, r2, time, mu, clockwise, revolutions=0, branch="zero"):
    """The root x of Lagrange's time equation in Izzo's variable at 50 digits: on
    the zero-revolution arc T falls from infinity at x = -1; with revolutions the
    left root lies below the minimum of T on (-1, 1), the right one above it.
    Bisection in log(1 + x) or log(1 - x), so that roots near the ends resolve."""
    mp = pytest.importorskip("mpmath").mp
    with mp.workdps(50):
        r1, r2 = [mp.mpf(v) for v in r1], [mp.mpf(v) for v in r2]
        n1, n2 = mp.norm(r1), mp.norm(r2)
        c = mp.norm([b - a for a, b in zip(r1, r2)])
        s = (n1 + n2 + c) / 2
        lam = mp.sqrt(1 - c / s)
        if (r1[0] * r2[1] - r1[1] * r2[0] < 0) != clockwise:
            lam = -lam
        target = mp.mpf(time) * mp.sqrt(2 * mp.mpf(mu) / s**3)

        def tof(x):
            a = 1 / (1 - x * x)
            alpha, beta = 2 * mp.acos(x), 2 * mp.asin(abs(lam) / mp.sqrt(a))
            beta = -beta if lam < 0 else beta
            return a**1.5 * (2 * mp.pi * revolutions + (alpha - mp.sin(alpha)) - (beta - mp.sin(beta))) / 2

        if branch == "zero":
            side, end = -1, mp.mpf(1.5)
        else:
            lo, hi = mp.mpf(-1) + mp.mpf(10)**-30, mp.mpf(1) - mp.mpf(10)**-30
            for _ in range(150):  # golden section for the minimum of T
                m1, m2 = hi - 0.618 * (hi - lo), lo + 0.618 * (hi - lo)
                lo, hi = (lo, m2) if tof(m1) < tof(m2) else (m1, hi)
            side = -1 if branch == "left" else 1
            end = 1 - side * (lo + hi) / 2
        near, far = mp.mpf(10)**-40, end  # distances from the end x = side
        for _ in range(400):
            mid = mp.sqrt(near * far)
            if tof(side * (1 - mid)) > target:  # too close to the end
                near = mid
            else:
                far = mid
        return float(side * (1 - mp.sqrt(near * far)))


# Zero-revolution arcs so long that the root lies within 1e-3 to 1e-11 of x = -1
# (mu = 1 and radii of order one unless the units say otherwise), both senses:
# the start of the iteration then lies far nearer -1 than the root.
LONG_ARCS = [
    (*QUARTER, 1e7, 1.0),  # T ~ 6.3e6: x was -1.0000034, for -0.99996869
    (*QUARTER, 1e5, 1.0),
    (*QUARTER, 3.24e4, 1.0),  # T ~ 2e4: the iteration used to stop a step short, 1e-13 off
    ([1.3, 0.2, 0.0], [0.1, -2.0, 0.5], 1e13, 1.0),
    ([1.0, 0.0, 0.0], [-0.5, 0.3, 0.1], 1e17, 1.0),  # the start lies within 3 doubles of -1
    (rotated(7e6, 0.0, 0.3), rotated(4.2e7, 2.5, 0.3), 3e13, MU_EARTH),
    (rotated(AU, 0.2, 0.05), rotated(5.2 * AU, 3.5, 0.05), 1e12 * DAY, MU_SUN),
]


@pytest.mark.parametrize("clockwise", [False, True])
@pytest.mark.parametrize("r1, r2, time, mu", LONG_ARCS)
def test_long_zero_revolution_arcs(r1, r2, time, mu, clockwise):
    (sol,) = on.LambertProblem(r1, r2, time, mu, clockwise, 0).solutions
    expected = reference_x(r1, r2, time, mu, clockwise)
    assert sol.x > -1
    assert abs(sol.x - expected) <= 2 * math.ulp(expected)
    v1 = np.array(sol.departure_velocity)
    assert float(v1 @ v1) / 2 - mu / np.linalg.norm(r1) < 0  # bound, as a root x > -1 requires
    assert 1 <= sol.iterations <= 15


def test_longest_zero_revolution_arc():
    # At the double next to x = -1, 1 + x = 2**-53 and 1 - x**2 = 2**-52 to first order, so
    # T = (1 - x**2)**-1.5 * (2*pi - O(lambda**3 * 2**-78)) / 2 = pi * 2**78 (about 9.5e23) for
    # any lambda: just below it the root is that double, just above it no double is a root.
    limit = math.pi * 2.0**78
    for r1, r2 in (QUARTER, ([1.3, 0.2, 0.0], [0.1, -2.0, 0.5])):
        s = (np.linalg.norm(r1) + np.linalg.norm(r2) + np.linalg.norm(np.subtract(r2, r1))) / 2
        time = limit / math.sqrt(2 / s**3)
        for clockwise in (False, True):
            (sol,) = on.LambertProblem(r1, r2, 0.99 * time, 1.0, clockwise, 0).solutions
            assert sol.x == math.nextafter(-1.0, 0.0)
            with pytest.raises(OverflowError, match="root lies between x = -1 and the next double"):
                on.LambertProblem(r1, r2, 1.01 * time, 1.0, clockwise, 0)


def test_long_multi_revolution_branches():
    # Left roots near x = -1 and right roots near x = +1.
    for time in (1e4, 1e9):
        problem = on.LambertProblem(*QUARTER, time, 1.0, maximum_revolutions=2)
        for sol in problem.solutions[1:]:
            expected = reference_x(*QUARTER, time, 1.0, False, sol.revolutions, sol.path)
            assert abs(sol.x - expected) <= 4 * math.ulp(expected), (time, sol.revolutions, sol.path)


def test_problem_properties():
    r1 = (7e6, 1.0, -2.5)
    r2 = np.array([-1e6, 9e6, 3e5])
    problem = on.LambertProblem(mu=MU_EARTH, time=2e4, final_position=r2, initial_position=r1,
                                maximum_revolutions=2, clockwise=np.bool_(True))
    assert problem.initial_position == [7e6, 1.0, -2.5]
    assert problem.final_position == list(r2)
    assert (problem.time, problem.mu, problem.clockwise) == (2e4, MU_EARTH, True)
    assert problem.maximum_revolutions == problem.solutions[-1].revolutions
    check_solutions(problem, r1, r2, 2e4, MU_EARTH, True)
    defaults = on.LambertProblem(r1, r2, 2e4, MU_EARTH)
    assert defaults.clockwise is False and defaults.maximum_revolutions <= 1

    first, second = problem.solutions, problem.solutions
    assert all(a is not b for a, b in zip(first, second))
    for a, b in zip(first, second):
        assert (a.departure_velocity, a.arrival_velocity, a.x, a.iterations, a.revolutions, a.path) == \
               (b.departure_velocity, b.arrival_velocity, b.x, b.iterations, b.revolutions, b.path)
    with pytest.raises(AttributeError):
        problem.time = 1.0
    with pytest.raises(AttributeError):
        first[0].x = 1.0
    with pytest.raises(AttributeError):
        first[0].extra = 1


def test_classes():
    assert str(inspect.signature(on.LambertProblem)) == \
        "(initial_position, final_position, time, mu, clockwise=False, maximum_revolutions=1)"
    assert str(inspect.signature(on.lambert_problem_batch)) == \
        "(initial_positions, final_positions, times, mu, clockwise=False, maximum_revolutions=1, workers=0)"
    assert on.lambert_problem_batch.__doc__.endswith(
        "Solve `N` independent Lambert problems while releasing the GIL.")
    problem_props = {
        "solutions": "Ordered zero-revolution then left/right multi-revolution solutions.",
        "maximum_revolutions": "Maximum revolution count with returned solutions.",
        "initial_position": "Initial position.",
        "final_position": "Final position.",
        "time": "Time of flight.",
        "mu": "Gravitational parameter.",
        "clockwise": "Whether clockwise/retrograde motion was requested.",
    }
    solution_props = {
        "departure_velocity": "Departure velocity at the initial position.",
        "arrival_velocity": "Arrival velocity at the final position.",
        "x": "Izzo solver variable for this branch.",
        "iterations": "Householder iterations used for this branch.",
        "revolutions": "Number of complete revolutions.",
        "path": "Deterministic branch name: `zero`, `left`, or `right`.",
    }
    for cls, props in ((on.LambertProblem, problem_props), (on.LambertSolution, solution_props)):
        for name, doc in props.items():
            assert getattr(cls, name).__doc__ == doc
        assert [k for k in vars(cls) if k in props] == list(props)
    with pytest.raises(TypeError):
        on.LambertSolution()
    with pytest.raises(TypeError):
        type("Sub", (on.LambertProblem,), {})
    names = list(on.__all__)
    i = names.index("LambertSolution")
    assert names[i:i + 3] == ["LambertSolution", "LambertProblem", "lambert_problem_batch"]


# --- failures -----------------------------------------------------------------

NAN, INF = math.nan, math.inf
ERRORS = [
    # finiteness first, positions before time before mu
    (([NAN, 0, 0], [0, 1, 0], 0.0, -1.0), ValueError, "position must be finite"),
    (([1, 0, 0], [0, INF, 0], 1.0, 1.0), ValueError, "position must be finite"),
    (([1, 0, 0], [0, 1, 0], NAN, 0.0), ValueError, "time must be finite"),
    (([1, 0, 0], [0, 1, 0], -INF, 1.0), ValueError, "time must be finite"),
    (([1, 0, 0], [0, 1, 0], 0.0, INF), ValueError, "mu must be finite"),
    (([1, 0, 0], [0, 1, 0], 0.0, 1.0), ValueError, "invalid time/mu: must be greater than zero"),
    (([1, 0, 0], [0, 1, 0], -1.0, 1.0), ValueError, "invalid time/mu: must be greater than zero"),
    (([1, 0, 0], [0, 1, 0], 1.0, 0.0), ValueError, "invalid time/mu: must be greater than zero"),
    (([1, 0, 0], [0, 1, 0], 1.0, -1.0), ValueError, "invalid time/mu: must be greater than zero"),
    # lengths and chord
    (([1.5e308, 1.5e308, 0], [0, 1, 0], 1.0, 1.0), OverflowError, "floating-point overflow in norm"),
    (([1e308, 0, 0], [-1e308, 1, 0], 1.0, 1.0), ValueError, "vector must be finite"),
    (([0, 0, 0], [0, 1, 0], 1.0, 1.0), on.SingularGeometryError, "singular geometry in LambertProblem::new"),
    (([1, 0, 0], [0, 0, 0], 1.0, 1.0), on.SingularGeometryError, "singular geometry in LambertProblem::new"),
    (([1, 2, 3], [1, 2, 3], 1.0, 1.0), on.SingularGeometryError, "singular geometry in LambertProblem::new"),
    # collinear geometry: no transfer plane
    (([1, 0, 0], [2, 0, 0], 1.0, 1.0), on.SingularGeometryError, "singular geometry in normalize"),
    (([1, 0, 0], [-1, 0, 0], 1.0, 1.0), on.SingularGeometryError, "singular geometry in normalize"),
    (([0, 0, 3], [0, 0, -1], 1.0, 1.0), on.SingularGeometryError, "singular geometry in normalize"),
    # exactly collinear, where the unit vectors' cross product only holds rounding residue
    (([1, 2, 3], [-1, -2, -3], 1.0, 1.0), on.SingularGeometryError, "singular geometry in normalize"),
    (([0.3, 0.1, 0.2], [-0.6, -0.2, -0.4], 3.0, 1.0), on.SingularGeometryError, "singular geometry in normalize"),
    (([1, 1, 1], [5, 5, 5], 1.0, 1.0), on.SingularGeometryError, "singular geometry in normalize"),
    (([1, 2, 3], [3, 6, 9], 1.0, 1.0), on.SingularGeometryError, "singular geometry in normalize"),
    # transfer plane containing the z axis: no sense of motion about z
    (([1, 0, 0], [0, 0, 1], 1.0, 1.0), on.SingularGeometryError,
     "singular geometry in LambertProblem::automatic_direction"),
    (([2, 0, 1], [-1, 0, 4], 1.0, 1.0), on.SingularGeometryError,
     "singular geometry in LambertProblem::automatic_direction"),
    (([1, 3, 0.5], [-2, -6, 1], 1.0, 1.0), on.SingularGeometryError,
     "singular geometry in LambertProblem::automatic_direction"),
    (([0.3, 0.7, 0.2], [0.6, 1.4, 5.0], 1.0, 1.0), on.SingularGeometryError,
     "singular geometry in LambertProblem::automatic_direction"),
    # solver limits
    (([1, 0, 0], [-500, -50, 0.001], 1e-7, 1.0), on.ConvergenceError,
     "LambertProblem::householder did not converge after 15 iterations"),
    (([1, 0, 0], [0, 1, 0], 1.0, 1e308), OverflowError, "floating-point overflow in LambertProblem::time_of_flight"),
    # a zero-revolution time of flight too long for the doubles near x = -1 (T ~ 6e29)
    (([1, 0, 0], [0, 1, 0], 1e30, 1.0), OverflowError,
     "floating-point overflow in LambertProblem::householder: the zero-revolution time of flight is so long "
     "that its root lies between x = -1 and the next double"),
    # fixed lengths, before anything is solved; initial position first
    (([1, 0], [0, 1, 0], NAN, 0.0), ValueError, "dimension mismatch: expected 3, got 2"),
    (([1, 0], [1, 2, 3, 4], 1.0, 1.0), ValueError, "dimension mismatch: expected 3, got 2"),
    (([1, 0, 0], [0, 1, 0, 0], 1.0, 1.0), ValueError, "dimension mismatch: expected 3, got 4"),
]


@pytest.mark.parametrize("args, exc, text", ERRORS, ids=[e[2] for e in ERRORS])
def test_constructor_errors(args, exc, text):
    with pytest.raises(exc) as info:
        on.LambertProblem(*args)
    assert type(info.value) is exc
    assert str(info.value) == text
    if len(args[0]) == len(args[1]) == 3:
        # a batch row fails the same way
        with pytest.raises(exc) as info:
            on.lambert_problem_batch(np.array([args[0]], float), np.array([args[1]], float), np.array([args[2]]),
                                     args[3])
        assert type(info.value) is exc and str(info.value) == text


def test_argument_conversion():
    with pytest.raises(OverflowError) as info:
        on.LambertProblem(*QUARTER, 1.0, 1.0, maximum_revolutions=-1)
    assert info.value.__notes__ == ["while processing 'maximum_revolutions'"]
    with pytest.raises(TypeError) as info:
        on.LambertProblem(*QUARTER, 1.0, 1.0, clockwise=1)
    assert info.value.__notes__ == ["while processing 'clockwise'"]
    # conversion of every argument precedes the length checks
    with pytest.raises(TypeError) as info:
        on.LambertProblem([1, 0], [0, 1, 0], "1", 1.0)
    assert info.value.__notes__ == ["while processing 'time'"]
    with pytest.raises(TypeError):
        on.LambertProblem(*QUARTER, 1.0)

    # a positional clockwise that is not a bool fails the same way
    with pytest.raises(TypeError) as info:
        on.LambertProblem([1.0, 0.0, 0.0], [0.0, 1.0, 0.0], 1.0, 1.0, 1)
    assert info.value.__notes__ == ["while processing 'clockwise'"]


def test_argument_forms_agree():
    # Every accepted spelling of the same arguments gives the same problem.
    r1, r2 = [1.0, 0.5, -0.25], [-0.5, 1.0, 0.75]
    expected = solution_values(on.LambertProblem(r1, r2, 30.0, 1.0))
    assert len(expected) == 3
    variants = [
        (tuple(r1), tuple(r2), 30.0, 1.0),
        (np.array(r1), np.array(r2), 30.0, 1.0),
        (r1, r2, 30, 1),
        (r1, r2, np.float64(30.0), 1.0),
        (r1, r2, 30.0, 1.0, False),
        (r1, r2, 30.0, 1.0, np.False_),
        (r1, r2, 30.0, 1.0, False, 1),
    ]
    for args in variants:
        assert solution_values(on.LambertProblem(*args)) == expected
    assert solution_values(on.LambertProblem(r1, r2, time=30.0, mu=1.0)) == expected
    assert solution_values(on.LambertProblem(r1, r2, 30.0, 1.0, **{})) == expected
    reverse = solution_values(on.LambertProblem(r1, r2, 30.0, 1.0, clockwise=True))
    assert solution_values(on.LambertProblem(r1, r2, 30.0, 1.0, True)) == reverse != expected
    assert len(solution_values(on.LambertProblem(r1, r2, 30.0, 1.0, False, 0))) == 1


# --- batch --------------------------------------------------------------------

def solution_values(problem):
    return [(s.departure_velocity, s.arrival_velocity, s.x, s.iterations, s.revolutions, s.path)
            for s in problem.solutions]


@pytest.mark.parametrize("workers", [0, 1, 4])
def test_batch_matches_constructor(workers):
    rng = np.random.default_rng(7)
    r1 = rng.normal(size=(23, 3)) * 7e6
    r2 = rng.normal(size=(23, 3)) * 1.2e7
    times = rng.uniform(600.0, 1e5, size=23)
    problems = on.lambert_problem_batch(r1, np.asfortranarray(r2), times[::-1][::-1], MU_EARTH, True, 3, workers)
    assert len(problems) == 23
    for i, problem in enumerate(problems):
        single = on.LambertProblem(r1[i], r2[i], times[i], MU_EARTH, True, 3)
        assert solution_values(problem) == solution_values(single)
        assert problem.initial_position == list(r1[i]) and problem.final_position == list(r2[i])
        assert (problem.time, problem.mu, problem.clockwise) == (times[i], MU_EARTH, True)
    check_solutions(problems[5], r1[5], r2[5], times[5], MU_EARTH, True)


def test_batch_shapes_and_errors():
    empty = np.zeros((0, 3))
    assert on.lambert_problem_batch(empty, empty, np.zeros(0), NAN) == []
    r1 = np.tile([1.0, 0.0, 0.0], (6, 1))
    r2 = np.tile([0.0, 1.0, 0.0], (6, 1))
    times = np.full(6, 20.0)

    def fails(exc, text, *args, **kwargs):
        with pytest.raises(exc) as info:
            on.lambert_problem_batch(*args, **kwargs)
        assert str(info.value) == text

    fails(ValueError, "dimension mismatch: expected 3, got 4", np.zeros((6, 4)), np.zeros((6, 2)), times[:2], 1.0)
    fails(ValueError, "dimension mismatch: expected 3, got 2", r1, np.zeros((6, 2)), times[:2], 1.0)
    fails(ValueError, "dimension mismatch: expected 6, got 5", r1, r2[:5], times[:2], 1.0)
    fails(ValueError, "dimension mismatch: expected 6, got 5", r1, r2, times[:5], 1.0, workers=2000)
    fails(ValueError, "invalid workers: must not exceed 1024", r1, r2, times, -1.0, workers=1025)
    fails(ValueError, "invalid workers: must not exceed 1024", empty, empty, np.zeros(0), 1.0, workers=1025)
    # shared mu is checked by each row
    fails(ValueError, "invalid time/mu: must be greater than zero", r1, r2, times, 0.0)
    # rows 2 and 5 fail: the lowest failing row is raised, whatever the workers
    bad_r2 = r2.copy()
    bad_r2[2] = r1[2]
    bad_times = times.copy()
    bad_times[5] = 0.0
    for workers in (0, 1, 3):
        fails(on.SingularGeometryError, "singular geometry in LambertProblem::new", r1, bad_r2, bad_times, 1.0,
              workers=workers)
    problems = on.lambert_problem_batch(r1, r2, times, 1.0, maximum_revolutions=5, workers=1024)
    assert [p.maximum_revolutions for p in problems] == [3] * 6
