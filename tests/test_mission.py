"""Impulsive transfers, time encodings and flyby relations."""

import math
import random

import numpy as np
import pytest

from orvik_native import _orvik_native as on
from reference import raises_exactly


def close(a, b, rel=1e-12, abs_=0.0):
    return math.isclose(a, b, rel_tol=rel, abs_tol=abs_)


# ---------------------------------------------------------------------------
# Hohmann and bi-elliptic transfers, checked against the vis-viva equation.


def vis_viva(mu, r, a):
    return math.sqrt(mu * (2.0 / r - 1.0 / a))


def hohmann_reference(r1, r2, mu):
    a = (r1 + r2) / 2.0
    dv1 = abs(vis_viva(mu, r1, a) - math.sqrt(mu / r1))
    dv2 = abs(math.sqrt(mu / r2) - vis_viva(mu, r2, a))
    return dv1 + dv2, math.pi * math.sqrt(a**3 / mu), [dv1, dv2]


def bielliptic_reference(r1, r2, rb, mu):
    a1 = (r1 + rb) / 2.0
    a2 = (r2 + rb) / 2.0
    dv1 = abs(vis_viva(mu, r1, a1) - math.sqrt(mu / r1))
    dv2 = abs(vis_viva(mu, rb, a2) - vis_viva(mu, rb, a1))
    dv3 = abs(math.sqrt(mu / r2) - vis_viva(mu, r2, a2))
    time = math.pi * (math.sqrt(a1**3 / mu) + math.sqrt(a2**3 / mu))
    return dv1 + dv2 + dv3, time, [dv1, dv2, dv3]


MU_EARTH = 3.986004418e14

TRANSFER_CASES = [
    (1.0, 4.0, 1.0),
    (4.0, 1.0, 1.0),
    (1.0, 1.0, 1.0),
    (6678e3, 42164e3, MU_EARTH),
    (1.496e11, 2.279e11, 1.32712440018e20),
]


def assert_transfer(got, expected, rel=1e-11):
    total, time, impulses = got
    assert isinstance(impulses, list)
    assert len(impulses) == len(expected[2])
    assert close(total, sum(impulses), rel=1e-15)
    assert close(total, expected[0], rel=rel, abs_=1e-13)
    assert close(time, expected[1], rel=rel)
    for a, b in zip(impulses, expected[2]):
        assert a >= 0.0
        assert close(a, b, rel=rel, abs_=1e-13)


@pytest.mark.parametrize("r1,r2,mu", TRANSFER_CASES)
def test_hohmann_agrees_with_vis_viva(r1, r2, mu):
    assert_transfer(on.hohmann(r1, r2, mu), hohmann_reference(r1, r2, mu))


def test_hohmann_closed_forms():
    total, time, impulses = on.hohmann(r1=1.0, r2=4.0, mu=1.0)
    assert impulses == pytest.approx([math.sqrt(1.6) - 1.0, 0.5 - math.sqrt(0.1)], rel=1e-15)
    assert time == pytest.approx(math.pi * math.sqrt(125.0 / 8.0), rel=1e-15)
    back = on.hohmann(4.0, 1.0, 1.0)
    assert back[2] == pytest.approx(impulses[::-1], rel=1e-15)
    assert back[0] == pytest.approx(total, rel=1e-15) and back[1] == time
    assert on.hohmann(1.0, 1.0, 1.0) == (0.0, math.pi, [0.0, 0.0])


@pytest.mark.parametrize(
    "r1,r2,rb,mu",
    [(r1, r2, rb, mu) for (r1, r2, mu) in TRANSFER_CASES for rb in (2.5 * max(r1, r2), 40.0 * r1)]
    + [(4.0, 1.0, 2.0, 1.0)],  # rb between the radii: still a sum of magnitudes
)
def test_bielliptic_agrees_with_vis_viva(r1, r2, rb, mu):
    assert_transfer(on.bielliptic(r1, r2, rb, mu), bielliptic_reference(r1, r2, rb, mu))


def test_bielliptic_through_final_radius_is_hohmann_plus_half_orbit():
    h_total, h_time, h_impulses = on.hohmann(1.0, 4.0, 1.0)
    total, time, impulses = on.bielliptic(1.0, 4.0, 4.0, 1.0)
    assert impulses[:2] == pytest.approx(h_impulses, rel=1e-15) and impulses[2] == 0.0
    assert total == pytest.approx(h_total, rel=1e-15)
    assert time == pytest.approx(h_time + math.pi * math.sqrt(4.0**3), rel=1e-15)
    assert time == pytest.approx(37.551, abs=1e-3)
    assert on.bielliptic(1.0, 4.0, 10.0, 1.0)[2] == pytest.approx([0.348, 0.104, 0.098], abs=1e-3)


@pytest.mark.parametrize("ratio", [2.0, 8.0, 11.5, 11.9])
def test_hohmann_wins_below_classical_ratio(ratio):
    hoh = on.hohmann(1.0, ratio, 1.0)[0]
    for rb in (1.01 * ratio, 2 * ratio, 100 * ratio, 1e6, 1e12):
        assert on.bielliptic(1.0, ratio, rb, 1.0)[0] > hoh


@pytest.mark.parametrize("ratio", [12.0, 12.5, 15.0, 20.0, 60.0])
def test_bielliptic_wins_above_classical_ratio_for_large_rb(ratio):
    assert on.bielliptic(1.0, ratio, 1e6, 1.0)[0] < on.hohmann(1.0, ratio, 1.0)[0]


def test_bielliptic_wins_for_any_rb_above_15_58():
    for rb in (16.0 * 1.01, 30.0, 1e3):
        assert on.bielliptic(1.0, 16.0, rb, 1.0)[0] < on.hohmann(1.0, 16.0, 1.0)[0]


NAN = math.nan
INF = math.inf


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: on.hohmann(NAN, 1.0, -1.0), ValueError, "invalid mu: must be greater than zero"),
        (lambda: on.hohmann(NAN, 1.0, NAN), ValueError, "mu must be finite"),
        (lambda: on.hohmann(NAN, 1.0, 0.0), ValueError, "invalid mu: must be greater than zero"),
        (lambda: on.hohmann(0.0, NAN, 1.0), ValueError, "invalid radius: must be greater than zero"),
        (lambda: on.hohmann(1.0, INF, 1.0), ValueError, "radius must be finite"),
        (lambda: on.hohmann(1.0, -2.0, 1.0), ValueError, "invalid radius: must be greater than zero"),
        (lambda: on.hohmann(1e300, 1e300, 1.0), OverflowError, "floating-point overflow in hohmann"),
        (lambda: on.hohmann(1.0, 2.0, 1e-320), OverflowError, "floating-point overflow in hohmann"),
        (lambda: on.bielliptic(1.0, 2.0, NAN, 1.0), ValueError, "radius must be finite"),
        (lambda: on.bielliptic(1.0, 2.0, 0.0, 1.0), ValueError, "invalid radius: must be greater than zero"),
        (lambda: on.bielliptic(-1.0, 2.0, NAN, INF), ValueError, "mu must be finite"),
        (lambda: on.bielliptic(1.0, 2.0, 1e300, 1.0), OverflowError, "floating-point overflow in bielliptic"),
    ],
)
def test_transfer_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


def test_transfer_batches_match_scalar_rows():
    r1 = np.array([1.0, 4.0, 6678e3, 1.0])
    r2 = np.array([4.0, 1.0, 42164e3, 1.0])
    rb = np.array([10.0, 3.0, 1e8, 1.0])
    for workers in (0, 1, 3):
        total, time, impulses = on.hohmann_batch(r1, r2, mu=MU_EARTH, workers=workers)
        assert total.shape == (4,) and time.shape == (4,) and impulses.shape == (4, 2)
        for n in range(4):
            t, tt, imp = on.hohmann(r1[n], r2[n], MU_EARTH)
            assert (total[n], time[n], list(impulses[n])) == (t, tt, imp)
        total, time, impulses = on.bielliptic_batch(r1, r2[::-1], rb, MU_EARTH, workers)
        assert impulses.shape == (4, 3)
        for n in range(4):
            t, tt, imp = on.bielliptic(r1[n], r2[::-1][n], rb[n], MU_EARTH)
            assert (total[n], time[n], list(impulses[n])) == (t, tt, imp)


def test_transfer_batch_shapes_and_failures():
    empty = np.zeros(0)
    shapes = [a.shape for a in on.hohmann_batch(empty, empty, -1.0)]  # shared mu is checked per row
    assert shapes == [(0,), (0,), (0, 2)]
    shapes = [a.shape for a in on.bielliptic_batch(empty, empty, empty, NAN)]
    assert shapes == [(0,), (0,), (0, 3)]
    with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
        on.hohmann_batch(empty, empty, 1.0, workers=1025)
    r = np.ones(5)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 5, got 4$"):
        on.hohmann_batch(r, r[:4], 1.0, workers=1025)  # counts before workers
    with pytest.raises(ValueError, match="^dimension mismatch: expected 5, got 3$"):
        on.bielliptic_batch(r, r, r[:3], 1.0)
    with pytest.raises(ValueError, match="^mu must be finite$"):
        on.hohmann_batch(r, r, NAN)
    bad = np.array([1.0, 2.0, 0.0, 3.0, NAN])  # rows 2 and 4 fail: row 2 is reported
    for workers in (0, 1, 4):
        with pytest.raises(ValueError, match="^invalid radius: must be greater than zero$"):
            on.hohmann_batch(r, bad, 1.0, workers)
    with pytest.raises(TypeError):
        on.hohmann_batch([1.0], np.ones(1), 1.0)


# ---------------------------------------------------------------------------
# Time encodings


def test_encoding_examples():
    assert on.direct_to_eta([1, 2, 3], 10) == pytest.approx([0.1, 2 / 9, 3 / 7], rel=1e-15)
    assert on.eta_to_direct(on.direct_to_eta([1.0, 2.0, 3.0], 10.0), 10.0) == pytest.approx([1, 2, 3], rel=1e-15)
    assert on.direct_to_eta([5.0, 5.0, 0.0], 10.0) == [0.5, 1.0, 0.0]
    assert on.eta_to_direct([1.0, 0.5], 10.0) == [10.0, 0.0]
    alphas, total = on.direct_to_alpha((1, 1, 2))
    assert total == 4.0
    assert alphas == pytest.approx([math.exp(-0.25), math.exp(-0.25), math.exp(-0.5)], rel=1e-15)
    assert on.alpha_to_direct(alphas, total_time=4.0) == pytest.approx([1.0, 1.0, 2.0], rel=1e-14)
    assert on.alpha_to_direct(np.array([0.5, 0.5]), 3.0) == [1.5, 1.5]


def random_durations(rng, n):
    return [rng.choice([rng.uniform(0.0, 100.0), rng.uniform(0.0, 1e-3), 0.0]) for _ in range(n)]


def test_eta_round_trip():
    rng = random.Random(7)
    for _ in range(300):
        times = random_durations(rng, rng.randint(1, 8))
        total = sum(times)
        for maximum in (total * rng.uniform(1.0, 3.0) + 1e-9, total * 2.0 + 1.0):
            etas = on.direct_to_eta(times, maximum)
            assert all(0.0 <= e <= 1.0 for e in etas)
            assert on.eta_to_direct(etas, maximum) == pytest.approx(times, rel=1e-12, abs=1e-12 * maximum)


def test_eta_with_sum_equal_to_maximum_stays_in_unit_interval():
    # The remaining time, formed by successive subtraction, falls an ulp short
    # of the last duration here; its fraction must still be at most 1.
    times = [0.78731131961397816, 0.14118654729647948, 0.16207604895192745, 0.93816305486666729,
             0.95680468203569335]
    maximum = -0.0
    for t in times:
        maximum += t
    etas = on.direct_to_eta(times, maximum)
    assert all(0.0 <= e <= 1.0 for e in etas)
    assert etas[-1] == 1.0
    assert on.eta_to_direct(etas, maximum) == pytest.approx(times, rel=1e-14)
    rng = random.Random(3)
    for _ in range(2000):
        times = [rng.uniform(0.0, 1.0) for _ in range(rng.randint(2, 6))]
        maximum = -0.0
        for t in times:
            maximum += t
        etas = on.direct_to_eta(times, maximum)
        assert all(0.0 <= e <= 1.0 for e in etas)
        assert on.eta_to_direct(etas, maximum) == pytest.approx(times, rel=1e-12, abs=1e-15)


def test_eta_decoding_of_unit_cube():
    rng = random.Random(11)
    for _ in range(2000):
        n = rng.randint(1, 8)
        etas = [rng.choice([rng.random(), 0.0, 1.0]) for _ in range(n)]
        maximum = math.exp(rng.uniform(-8.0, 8.0))
        times = on.eta_to_direct(etas, maximum)
        assert len(times) == n
        assert all(t >= 0.0 for t in times)
        total = -0.0
        for t in times:
            total += t
        assert total <= maximum * (1.0 + 4 * n * 2.0**-52)  # at most T, up to rounding


def test_alpha_round_trip_and_sum_rule():
    rng = random.Random(5)
    for _ in range(300):
        times = [rng.uniform(1e-3, 50.0) for _ in range(rng.randint(1, 8))]
        alphas, total = on.direct_to_alpha(times)
        assert total == pytest.approx(sum(times), rel=1e-15)
        assert all(0.0 < a < 1.0 for a in alphas)
        assert sum(math.log(a) for a in alphas) == pytest.approx(-1.0, rel=1e-13)
        assert on.alpha_to_direct(alphas, total) == pytest.approx(times, rel=1e-12)
        # Any alphas decode to durations that sum to the requested total.
        alphas = [rng.uniform(1e-6, 1.0 - 1e-6) for _ in range(rng.randint(1, 8))]
        times = on.alpha_to_direct(alphas, 7.5)
        assert all(t > 0.0 for t in times)
        assert sum(times) == pytest.approx(7.5, rel=1e-13)


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: on.direct_to_eta([6.0, 5.0], 10.0), ValueError,
         "invalid times: durations must be non-negative and sum to at most maximum_time"),
        (lambda: on.direct_to_eta([1.0], 0.0), ValueError,
         "invalid times: durations must be non-negative and sum to at most maximum_time"),
        (lambda: on.direct_to_eta([1.0, -0.5], 10.0), ValueError,
         "invalid times: durations must be non-negative and sum to at most maximum_time"),
        (lambda: on.direct_to_eta([], NAN), ValueError, "invalid times: must be non-empty"),
        (lambda: on.direct_to_eta([NAN], -1.0), ValueError, "times must be finite"),
        (lambda: on.direct_to_eta([-1.0], INF), ValueError, "maximum_time must be finite"),
        (lambda: on.direct_to_eta([1.0, 1e-17], 1.0), on.SingularGeometryError,
         "singular geometry in direct_to_eta"),
        (lambda: on.eta_to_direct([1.5], 10.0), ValueError,
         "invalid etas: etas must be in [0, 1] and maximum_time must be positive"),
        (lambda: on.eta_to_direct([0.5], 0.0), ValueError,
         "invalid etas: etas must be in [0, 1] and maximum_time must be positive"),
        (lambda: on.eta_to_direct([-0.1], 1.0), ValueError,
         "invalid etas: etas must be in [0, 1] and maximum_time must be positive"),
        (lambda: on.eta_to_direct([], 1.0), ValueError, "invalid etas: must be non-empty"),
        (lambda: on.eta_to_direct([2.0, INF], NAN), ValueError, "etas must be finite"),
        (lambda: on.eta_to_direct([2.0], NAN), ValueError, "maximum_time must be finite"),
        (lambda: on.alpha_to_direct([0.5, 1.0], 1.0), ValueError,
         "invalid alphas: alphas must satisfy 0 < alpha < 1 and total_time must be positive"),
        (lambda: on.alpha_to_direct([0.0], 1.0), ValueError,
         "invalid alphas: alphas must satisfy 0 < alpha < 1 and total_time must be positive"),
        (lambda: on.alpha_to_direct([0.5], -1.0), ValueError,
         "invalid alphas: alphas must satisfy 0 < alpha < 1 and total_time must be positive"),
        (lambda: on.alpha_to_direct([], NAN), ValueError, "invalid alphas: must be non-empty"),
        (lambda: on.alpha_to_direct([NAN], NAN), ValueError, "alphas must be finite"),
        (lambda: on.alpha_to_direct([5.0], INF), ValueError, "total_time must be finite"),
        (lambda: on.alpha_to_direct([1e-300, 0.5], 1e308), OverflowError,
         "floating-point overflow in alpha_to_direct"),
        (lambda: on.direct_to_alpha([1.0, 0.0]), ValueError,
         "invalid times: all durations must be greater than zero"),
        (lambda: on.direct_to_alpha([]), ValueError, "invalid times: must be non-empty"),
        (lambda: on.direct_to_alpha([-1.0, INF]), ValueError, "times must be finite"),
        (lambda: on.direct_to_alpha([1e308, 1e308]), OverflowError, "floating-point overflow in direct_to_alpha"),
    ],
)
def test_encoding_errors(call, exc, text):
    raises_exactly(exc, text, call)


def test_encoding_batches():
    rows = [[1.0, 2.0, 3.0], [4.0], [0.5, 0.5, 0.5, 0.5]]
    for workers in (0, 1, 2):
        etas = on.direct_to_eta_batch(rows, 10.0, workers)
        assert etas == [on.direct_to_eta(r, 10.0) for r in rows]
        assert on.eta_to_direct_batch(etas, maximum_time=10.0, workers=workers) == [
            on.eta_to_direct(e, 10.0) for e in etas
        ]
        encoded = on.direct_to_alpha_batch(rows, workers=workers)
        assert encoded == [on.direct_to_alpha(r) for r in rows]
        assert all(isinstance(item, tuple) for item in encoded)
        alphas = [a for a, _ in encoded]
        assert on.alpha_to_direct_batch(alphas, 2.0, workers) == [on.alpha_to_direct(a, 2.0) for a in alphas]
    assert on.direct_to_eta_batch([], NAN) == []
    assert on.direct_to_alpha_batch(()) == []
    with pytest.raises(ValueError, match=r"^invalid times: must be non-empty$"):
        on.direct_to_eta_batch([[1.0, 2.0, 3.0], []], 10.0)
    with pytest.raises(ValueError, match=r"^maximum_time must be finite$"):
        on.eta_to_direct_batch([[0.5]], NAN)
    with pytest.raises(ValueError, match=r"^invalid workers: must not exceed 1024$"):
        on.alpha_to_direct_batch([], 1.0, 1025)
    # Rows 1 and 3 fail; the lower one is reported.
    with pytest.raises(ValueError, match=r"^invalid alphas: must be non-empty$"):
        on.alpha_to_direct_batch([[0.5], [], [0.5], [2.0]], 1.0, 4)
    with pytest.raises(TypeError):
        on.direct_to_eta_batch(["abc"], 1.0)


# ---------------------------------------------------------------------------
# Flyby relations, checked against vector geometry


def vnorm(v):
    return math.sqrt(sum(x * x for x in v))


def vdot(a, b):
    return sum(x * y for x, y in zip(a, b))


def vcross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def angle_between(a, b):
    return math.atan2(vnorm(vcross(a, b)), vdot(a, b))


def max_turn(speed, radius, mu):
    return 2.0 * math.asin(1.0 / (1.0 + radius * speed * speed / mu))


def delta_v_reference(v_in, v_out, mu, radius):
    """Rotate v_in towards v_out by the largest unpowered turn and take the gap."""
    theta = angle_between(v_in, v_out)
    limit = max_turn(vnorm(v_in), radius, mu)
    if theta <= limit:
        return abs(vnorm(v_out) - vnorm(v_in))
    u = [x / vnorm(v_in) for x in v_in]
    w = [y - vdot(v_out, u) * x for x, y in zip(u, v_out)]  # part of v_out normal to v_in
    w = [x / vnorm(w) for x in w]
    turned = [vnorm(v_in) * (math.cos(limit) * a + math.sin(limit) * b) for a, b in zip(u, w)]
    return vnorm([a - b for a, b in zip(v_out, turned)])


def random_vector(rng, scale=1.0):
    return [rng.gauss(0.0, scale) for _ in range(3)]


def test_flyby_delta_v_examples():
    assert on.flyby_delta_v([1, 0, 0], [-1, 0, 0], 1.0, 1.0) == pytest.approx(math.sqrt(3.0), rel=1e-15)
    assert on.flyby_delta_v([3, 0, 0], [5, 0, 0], 1.0, 1.0) == 2.0
    v = [3.1, -2.0, 0.4]
    assert on.flyby_delta_v(v, v, 42.0, 3.0) == 0.0
    # Within the unpowered limit only the speed change costs.
    assert on.flyby_delta_v([1, 0, 0], [0, 2, 0], 10.0, 1.0) == 1.0


def test_flyby_delta_v_agrees_with_geometry():
    rng = random.Random(1)
    for _ in range(500):
        v_in = random_vector(rng, 5.0)
        v_out = random_vector(rng, 5.0)
        mu = rng.uniform(0.1, 100.0)
        radius = rng.uniform(0.01, 10.0)
        got = on.flyby_delta_v(v_in, v_out, mu, radius)
        assert got == pytest.approx(delta_v_reference(v_in, v_out, mu, radius), rel=1e-9, abs=1e-12)


def test_flyby_delta_v_just_beyond_turn_limit():
    # Equal speeds and a turn 3.7e-9 rad beyond the unpowered limit: the law of
    # cosines cancels to a negative square in floating point. The impulse is
    # tiny and finite, not an overflow.
    v_in = [10.0, 5.5, 0.0]
    v_out = [9.9150318901485992, 5.6517380174010414, 0.0]
    got = on.flyby_delta_v(v_in, v_out, 1.0, 1.0)
    assert math.isfinite(got) and got >= 0.0
    assert got == pytest.approx(delta_v_reference(v_in, v_out, 1.0, 1.0), abs=1e-7)
    batch = on.flyby_delta_v_batch(np.array([v_in]), np.array([v_out]), 1.0, 1.0)
    assert batch[0] == got


def test_flyby_constraints_agree_with_geometry():
    assert on.flyby_constraints([1, 0, 0], [0, 1, 0], 1.0, 1.0) == [0.0, 0.5]
    rng = random.Random(2)
    for _ in range(300):
        v_in = random_vector(rng, 4.0)
        v_out = random_vector(rng, 4.0)
        mu, radius = rng.uniform(0.5, 50.0), rng.uniform(0.1, 5.0)
        c1, c2 = on.flyby_constraints(v_in, v_out, mu, radius)
        assert c1 == pytest.approx(vdot(v_in, v_in) - vdot(v_out, v_out), rel=1e-12, abs=1e-12)
        limit = max_turn(vnorm(v_in), radius, mu)
        theta = angle_between(v_in, v_out)
        assert c2 == pytest.approx(math.cos(limit) - math.cos(theta), abs=1e-12)
        if abs(theta - limit) > 1e-6:
            assert (c2 <= 0.0) == (theta <= limit)


def test_flyby_constraints_jacobian_matches_central_differences():
    rng = random.Random(4)
    for _ in range(40):
        v_in = random_vector(rng, 3.0)
        v_out = random_vector(rng, 3.0)
        mu, radius = rng.uniform(0.5, 20.0), rng.uniform(0.1, 3.0)
        jac = on.flyby_constraints_jacobian(v_in, v_out, mu, radius)
        assert len(jac) == 2 and all(len(row) == 6 for row in jac)
        x = v_in + v_out
        for j in range(6):
            h = 1e-6 * max(1.0, abs(x[j]))
            plus, minus = list(x), list(x)
            plus[j] += h
            minus[j] -= h
            cp = on.flyby_constraints(plus[:3], plus[3:], mu, radius)
            cm = on.flyby_constraints(minus[:3], minus[3:], mu, radius)
            for i in range(2):
                assert jac[i][j] == pytest.approx((cp[i] - cm[i]) / (2 * h), rel=1e-6, abs=1e-7)


def frame(v_inf, planet_velocity):
    e1 = [x / vnorm(v_inf) for x in v_inf]
    n = vcross(e1, planet_velocity)
    e2 = [x / vnorm(n) for x in n]
    return e1, e2, vcross(e1, e2)


def test_flyby_outgoing_velocity_geometry():
    rng = random.Random(6)
    for _ in range(300):
        planet = random_vector(rng, 30.0)
        v_in = [p + d for p, d in zip(planet, random_vector(rng, 5.0))]
        radius, mu = rng.uniform(0.1, 10.0), rng.uniform(1.0, 100.0)
        beta = rng.uniform(-10.0, 10.0)
        out = on.flyby_outgoing_velocity(v_in, planet, radius, beta, mu)
        inf_in = [a - b for a, b in zip(v_in, planet)]
        inf_out = [a - b for a, b in zip(out, planet)]
        m = vnorm(inf_in)
        turn = max_turn(m, radius, mu)
        assert vnorm(inf_out) == pytest.approx(m, rel=1e-12)
        assert angle_between(inf_in, inf_out) == pytest.approx(turn, rel=1e-9, abs=1e-12)
        e1, e2, e3 = frame(inf_in, planet)
        # Direction of the turn: angle beta from e2 towards e3.
        normal = [vdot(inf_out, e2), vdot(inf_out, e3)]
        assert normal[0] == pytest.approx(m * math.sin(turn) * math.cos(beta), abs=1e-9 * m)
        assert normal[1] == pytest.approx(m * math.sin(turn) * math.sin(beta), abs=1e-9 * m)
    # beta = 0 stays in the e1-e2 plane, beta = pi/2 in the e1-e3 plane.
    planet, v_in = [10.0, 0.0, 0.0], [12.0, 1.0, 0.5]
    e1, e2, e3 = frame([2.0, 1.0, 0.5], planet)
    out = on.flyby_outgoing_velocity(v_in, planet, 1.0, 0.0, 5.0)
    assert vdot([a - b for a, b in zip(out, planet)], e3) == pytest.approx(0.0, abs=1e-14)
    out = on.flyby_outgoing_velocity(v_in, planet, 1.0, math.pi / 2, 5.0)
    assert vdot([a - b for a, b in zip(out, planet)], e2) == pytest.approx(0.0, abs=1e-14)


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: on.flyby_delta_v([0, 0, 0], [1, 0, 0], 1.0, 1.0), on.SingularGeometryError,
         "singular geometry in flyby_delta_v"),
        (lambda: on.flyby_delta_v([1, 0, 0], [NAN, 1, 0], 1.0, 1.0), ValueError, "vector must be finite"),
        (lambda: on.flyby_delta_v([1, 0, 0], [1, 0, 0], 0.0, NAN), ValueError, "radius must be finite"),
        (lambda: on.flyby_delta_v([NAN] * 3, [1, 0, 0], NAN, NAN), ValueError, "mu must be finite"),
        (lambda: on.flyby_delta_v([1, 0, 0], [1, 0, 0], -1.0, 1.0), ValueError,
         "invalid mu/radius: must be greater than zero"),
        (lambda: on.flyby_delta_v([1, 0, 0], [1, 0, 0], 1.0, 0.0), ValueError,
         "invalid mu/radius: must be greater than zero"),
        (lambda: on.flyby_delta_v([1e300, 0, 0], [1e300, 1e300, 0], 1.0, 1.0), OverflowError,
         "floating-point overflow in dot"),
        (lambda: on.flyby_delta_v([1e200, 0, 0], [-1.0, 0, 0], 1.0, 1e-300), OverflowError,
         "floating-point overflow in flyby_delta_v"),
        (lambda: on.flyby_constraints([1, 0, 0], [0, 0, 0], 1.0, 1.0), on.SingularGeometryError,
         "singular geometry in flyby_constraints"),
        (lambda: on.flyby_constraints([1, 0, 0], [NAN, 1, 0], 1.0, 1.0), ValueError, "left must be finite"),
        (lambda: on.flyby_constraints([1e200, 0, 0], [1, 0, 0], 1.0, 1.0), OverflowError,
         "floating-point overflow in dot"),
        (lambda: on.flyby_constraints_jacobian([1, 0, 0], [0, 0, 0], 1.0, 1.0), on.SingularGeometryError,
         "singular geometry in flyby_constraints"),
        (lambda: on.flyby_constraints_jacobian([1, 0, 0], [1, 0, 0], -1.0, NAN), ValueError,
         "radius must be finite"),
        (lambda: on.flyby_outgoing_velocity([1, 2, 3], [1, 2, 3], 1.0, 0.0, 1.0), on.SingularGeometryError,
         "singular geometry in flyby_outgoing_velocity"),
        (lambda: on.flyby_outgoing_velocity([2, 0, 0], [1, 0, 0], 1.0, 0.0, 1.0), on.SingularGeometryError,
         "singular geometry in normalize"),
        (lambda: on.flyby_outgoing_velocity([2, 0, 0], [0, 0, 0], 1.0, 0.0, 1.0), on.SingularGeometryError,
         "singular geometry in normalize"),
        (lambda: on.flyby_outgoing_velocity([1, 2, 3], [0, 1, 0], 1.0, NAN, 1.0), ValueError,
         "beta must be finite"),
        (lambda: on.flyby_outgoing_velocity([1, 2, 3], [0, 1, 0], 0.0, NAN, 1.0), ValueError,
         "invalid mu/radius: must be greater than zero"),
        (lambda: on.flyby_outgoing_velocity([1, 2, 3], [0, 1, 0], INF, NAN, 1.0), ValueError,
         "radius must be finite"),
        (lambda: on.flyby_outgoing_velocity([1, 2, 3], [0, 1, 0], INF, NAN, NAN), ValueError,
         "mu must be finite"),
        (lambda: on.flyby_outgoing_velocity([NAN, 2, 3], [0, 1, 0], 1.0, 0.0, 1.0), ValueError,
         "vector must be finite"),
        (lambda: on.flyby_outgoing_velocity([1.7e308, 0, 0], [-1.7e308, 1, 0], 1.0, 0.0, 1.0), ValueError,
         "vector must be finite"),
        (lambda: on.flyby_outgoing_velocity([1.5e308, 1.5e308, 0], [0, 0, 1], 1.0, 0.0, 1.0), OverflowError,
         "floating-point overflow in norm"),
        (lambda: on.flyby_delta_v([1, 0], [1, 0, 0, 0], 1.0, 1.0), ValueError,
         "dimension mismatch: expected 3, got 2"),
        (lambda: on.flyby_outgoing_velocity([1, 0, 0], [1, 0], NAN, 0.0, 1.0), ValueError,
         "dimension mismatch: expected 3, got 2"),
    ],
)
def test_flyby_errors(call, exc, text):
    raises_exactly(exc, text, call)


def test_flyby_batches_match_scalar_rows():
    rng = random.Random(9)
    n = 7
    v_in = np.array([random_vector(rng, 4.0) for _ in range(n)])
    v_out = np.array([random_vector(rng, 4.0) for _ in range(n)])
    planet = np.array([random_vector(rng, 20.0) for _ in range(n)])
    radii = np.array([rng.uniform(0.5, 3.0) for _ in range(n)])
    betas = np.array([rng.uniform(-3.0, 3.0) for _ in range(n)])
    for workers in (0, 1, 3):
        dv = on.flyby_delta_v_batch(v_in, v_out, 2.0, 1.5, workers)
        cons = on.flyby_constraints_batch(v_in, v_out, mu=2.0, safe_radius=1.5, workers=workers)
        jac = on.flyby_constraints_jacobian_batch(v_in, v_out, 2.0, 1.5, workers)
        out = on.flyby_outgoing_velocity_batch(v_in, planet, radii, betas, 2.0, workers)
        assert (dv.shape, cons.shape, jac.shape, out.shape) == ((n,), (n, 2), (n, 2, 6), (n, 3))
        for k in range(n):
            assert dv[k] == on.flyby_delta_v(v_in[k], v_out[k], 2.0, 1.5)
            assert list(cons[k]) == on.flyby_constraints(v_in[k], v_out[k], 2.0, 1.5)
            assert jac[k].tolist() == on.flyby_constraints_jacobian(v_in[k], v_out[k], 2.0, 1.5)
            assert list(out[k]) == on.flyby_outgoing_velocity(v_in[k], planet[k], radii[k], betas[k], 2.0)
    # Column-major and reversed views read the same rows.
    assert list(on.flyby_delta_v_batch(np.asfortranarray(v_in), v_out[::-1][::-1], 2.0, 1.5)) == list(dv)


def test_flyby_batch_shapes_and_failures():
    empty = np.zeros((0, 3))
    assert on.flyby_delta_v_batch(empty, empty, NAN, NAN).shape == (0,)
    assert on.flyby_constraints_batch(empty, empty, 1.0, 1.0).shape == (0, 2)
    assert on.flyby_constraints_jacobian_batch(empty, empty, 1.0, 1.0).shape == (0, 2, 6)
    assert on.flyby_outgoing_velocity_batch(empty, empty, np.zeros(0), np.zeros(0), 1.0).shape == (0, 3)
    rows = np.ones((4, 3))
    for fn in (on.flyby_delta_v_batch, on.flyby_constraints_batch, on.flyby_constraints_jacobian_batch):
        with pytest.raises(ValueError, match="^dimension mismatch: expected 4, got 3$"):
            fn(rows, rows[:3], 1.0, 1.0, 1025)
        with pytest.raises(ValueError, match="^dimension mismatch: expected 3, got 4$"):
            fn(np.ones((4, 4)), np.ones((2, 2)), 1.0, 1.0)
        with pytest.raises(ValueError, match="^dimension mismatch: expected 3, got 2$"):
            fn(rows, np.ones((4, 2)), 1.0, 1.0)
        with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
            fn(rows, rows, 1.0, 1.0, 1025)
    planet = np.zeros((4, 3))
    planet[:, 1] = 1.0
    ones = np.ones(4)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 4, got 2$"):
        on.flyby_outgoing_velocity_batch(rows, planet[:2], ones, ones, 1.0)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 4, got 3$"):
        on.flyby_outgoing_velocity_batch(rows, planet, ones[:3], ones[:2], 1.0)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 4, got 2$"):
        on.flyby_outgoing_velocity_batch(rows, planet, ones, ones[:2], 1.0)
    # Rows 1 and 3 fail (zero outgoing, then NaN): row 1 is reported for every workers value.
    out = rows.copy()
    out[1] = 0.0
    out[3, 0] = NAN
    for workers in (0, 1, 2, 8):
        with pytest.raises(on.SingularGeometryError, match="^singular geometry in flyby_constraints$"):
            on.flyby_constraints_batch(rows, out, 1.0, 1.0, workers)
    with pytest.raises(ValueError, match="^invalid mu/radius: must be greater than zero$"):
        on.flyby_delta_v_batch(rows, rows, -1.0, 1.0)
    with pytest.raises(TypeError):
        on.flyby_delta_v_batch(rows.astype(np.float32), rows, 1.0, 1.0)
