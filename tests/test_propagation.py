"""Analytic two-body propagation and the two-body state-transition matrices.

Every number is checked against an independent reference: an adaptive
Taylor-series integration of the two-body equations (shared with the other
tests), finite differences, conservation laws and the symplectic structure of the flow.
"""

import math

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import (barker_two_body_mp, elements_to_state, taylor_two_body, universal_stm_mp,
                       universal_two_body_mp)

NAN = math.nan
MU_EARTH = 3.986004418e14
DEG = math.pi / 180.0
PROPAGATORS = [m.propagate_lagrangian, m.propagate_universal, m.propagate_keplerian]
BATCHES = {
    m.propagate_lagrangian_batch: m.propagate_lagrangian,
    m.propagate_universal_batch: m.propagate_universal,
    m.propagate_keplerian_batch: m.propagate_keplerian,
}


# --- independent references ----------------------------------------------------------------------

def state_from_elements(mu, a, e, i, raan, argp, nu):
    return list(elements_to_state(a, e, i, raan, argp, nu, mu))


def energy(state, mu):
    r, v = np.asarray(state[:3]), np.asarray(state[3:])
    return 0.5 * v @ v - mu / np.linalg.norm(r)


def angular_momentum(state):
    return np.cross(state[:3], state[3:])


def scaled_error(got, want, reference_state):
    """Position error over the orbit's length scale, velocity error over its speed scale."""
    got, want = np.asarray(got), np.asarray(want)
    length = max(np.linalg.norm(want[:3]), np.linalg.norm(reference_state[:3]))
    speed = max(np.linalg.norm(want[3:]), np.linalg.norm(reference_state[3:]))
    return max(np.linalg.norm(got[:3] - want[:3]) / length, np.linalg.norm(got[3:] - want[3:]) / speed)


# (name, mu, state, times, tolerance on the scaled error)
ORBITS = [
    ("leo_si", MU_EARTH, state_from_elements(MU_EARTH, 7000e3, 0.001, 51.6 * DEG, 0.5, 0.7, 0.2),
     [5000.0, -3000.0, 4 * 86400.0 + 123.0], 1e-11),
    ("geo_si", MU_EARTH, state_from_elements(MU_EARTH, 42164e3, 0.0002, 0.05 * DEG, 1.0, 2.0, 3.0),
     [43082.0, -3.3 * 86164.0], 1e-11),
    ("molniya_si", MU_EARTH, state_from_elements(MU_EARTH, 26600e3, 0.74, 63.4 * DEG, 0.3, 270 * DEG, 2.5),
     [12 * 3600.0, -7 * 3600.0, 10 * 86400.0], 1e-10),
    ("e_0999", 1.0, state_from_elements(1.0, 1.0, 0.999, 20 * DEG, 0.1, 0.2, 2.0),
     [1.0, -2.0, 13.7], 1e-9),
    ("hyperbola_e1_5", 1.0, state_from_elements(1.0, -1.0, 1.5, 30 * DEG, 0.4, 0.5, 0.3),
     [5.0, -3.0, 40.0], 1e-12),
    ("hyperbola_e20_si", MU_EARTH, state_from_elements(MU_EARTH, 7000e3 / (1 - 20.0), 20.0, 10 * DEG, 0.1, 0.2, 0.5),
     [600.0, -600.0, 3000.0], 1e-12),
    ("retrograde", 1.0, state_from_elements(1.0, 2.0, 0.3, 150 * DEG, 1.1, 0.4, 0.9), [3.0, -50.5], 1e-11),
    ("many_revolutions", 1.0, state_from_elements(1.0, 1.3, 0.5, 40 * DEG, 0.2, 0.3, 0.1),
     [30 * 2 * math.pi * 1.3**1.5 + 0.7, -25 * 2 * math.pi * 1.3**1.5 - 0.3], 1e-10),
]


# --- the three propagators against the reference ----------------------------------------------------

@pytest.mark.parametrize("name, mu, state, times, tol", ORBITS, ids=[o[0] for o in ORBITS])
def test_propagators_match_independent_integration(name, mu, state, times, tol):
    e0, h0 = energy(state, mu), angular_momentum(state)
    for t in times:
        want = taylor_two_body(state, t, mu)
        for propagate in PROPAGATORS:
            got = propagate(state, t, mu)
            assert scaled_error(got, want, state) < tol, (propagate.__name__, t)
            assert energy(got, mu) == pytest.approx(e0, rel=1e-9)
            np.testing.assert_allclose(angular_momentum(got), h0, rtol=0, atol=1e-10 * np.linalg.norm(h0))


def test_exactly_parabolic_energy():
    # 1/2 |v|^2 == mu / r exactly: the Lagrangian method hands over to universal variables.
    state = [0.0, 0.0, 2.0, 1.0, 0.0, 0.0]
    assert energy(state, 1.0) == 0.0
    for t in (0.7, -2.5, 30.0):
        want = taylor_two_body(state, t, 1.0)
        lag, uni = m.propagate_lagrangian(state, t, 1.0), m.propagate_universal(state, t, 1.0)
        assert lag == uni
        assert scaled_error(uni, want, state) < 1e-10
        assert energy(uni, 1.0) == pytest.approx(0.0, abs=1e-13)
    with pytest.raises(ValueError, match="parabolic"):
        m.propagate_keplerian(state, 1.0, 1.0)


# Near escape speed the difference form and the element route lose their accuracy, so both hand over
# to universal variables: the Lagrangian method when |energy| r0 / mu < 1e-3, the Keplerian one when
# |1 - e^2| < 3e-4. (family, mu, periapsis radius); times are scaled from 10 min and 1 day in LEO.
NEAR_PARABOLIC = [("leo_si", MU_EARTH, 7000e3), ("heliocentric_si", 1.32712440018e20, 1.496e11), ("unit", 1.0, 1.0)]
LEO_TIME_UNIT = math.sqrt(7000e3**3 / MU_EARTH)


@pytest.mark.parametrize("name, mu, rp", NEAR_PARABOLIC, ids=[f[0] for f in NEAR_PARABOLIC])
def test_near_parabolic_states_match_a_high_precision_solution(name, mu, rp):
    pytest.importorskip("mpmath")
    scale = math.sqrt(rp**3 / mu) / LEO_TIME_UNIT
    # 1 +/- 1e-9 failed to converge or was metres off; 1 +/- 2e-3 lies just outside the Lagrangian band.
    for e in (1 - 1e-12, 1 + 1e-12, 1 - 1e-9, 1 + 1e-9, 1 - 1e-4, 1 + 1e-4, 1 - 2e-3, 1 + 2e-3, 1 + 1e-2):
        for nu in (0.0, 60 * DEG):
            state = state_from_elements(mu, rp / (1 - e), e, 51.6 * DEG, 0.5, 0.7, nu)
            for t in (600.0 * scale, -600.0 * scale, 86400.0 * scale, -86400.0 * scale):
                want = universal_two_body_mp(state, t, mu)
                uni = m.propagate_universal(state, t, mu)
                assert scaled_error(uni, want, state) < 1e-13, (e, nu, t)
                for propagate in (m.propagate_lagrangian, m.propagate_keplerian):
                    assert scaled_error(propagate(state, t, mu), want, state) < 1e-9, (propagate.__name__, e, nu, t)
                if abs(energy(state, mu)) * np.linalg.norm(state[:3]) / mu < 1e-3:
                    assert m.propagate_lagrangian(state, t, mu) == uni


# Around the Keplerian band's edge the element route was up to 5e-9 off at short times near periapsis while
# 1 - e^2 was below about 1.5e-4. (e, inclination, true anomaly, time in units of sqrt(rp^3 / mu)), mu = rp = 1:
# the first rows were those worst cases, the last ones lie just outside the band and keep the element route.
KEPLERIAN_EDGE = [
    (1 + 3e-5, 150 * DEG, 1.0, -0.3),
    (1 - 3e-5, 51.6 * DEG, 1.0, -0.3),
    (1 + 2e-5, 51.6 * DEG, 0.0, 0.1),
    (1 - 5e-5, 150 * DEG, 0.0, -0.1),
    (1 + 7e-5, 51.6 * DEG, 0.0, 0.1),
    (1 + 2e-4, 150 * DEG, 1.0, 0.3),
    (1 - 2e-4, 51.6 * DEG, 1.0, 0.3),
    (1 - 1e-3, 150 * DEG, -2.0, -3.0),
    (1 + 1e-2, 51.6 * DEG, -2.0, 0.03),
]


def test_keplerian_near_its_band_edge_matches_a_high_precision_solution():
    pytest.importorskip("mpmath")
    # A periapsis state with 1 - e^2 = 1e-4 whose orbit plane holds the x axis, 0.7 rad from the xy plane.
    e = math.sqrt(1 - 1e-4)
    v = math.sqrt(1 / (1 + e)) * (1 + e)
    cases = [([1.0, 0.0, 0.0, 0.0, math.cos(0.7) * v, math.sin(0.7) * v], 0.1)]
    for e, inc, nu, t in KEPLERIAN_EDGE:
        raan, argp = (0.5, 0.7) if inc < math.pi / 2 else (1.1, 0.4)
        cases.append((state_from_elements(1.0, 1 / (1 - e), e, inc, raan, argp, nu), t))
    for state, t in cases:
        want = universal_two_body_mp(state, t, 1.0)
        assert scaled_error(m.propagate_keplerian(state, t, 1.0), want, state) < 1e-9, (state, t)


def test_exactly_parabolic_state_matches_barker():
    pytest.importorskip("mpmath")
    state, mu = [2.0, 3.0, 6.0, 1.0, 4.0, 8.0], 283.5  # |r| = 7, |v|^2 = 81 = 2 mu / |r| exactly
    for t in (0.01, -0.05, 1.0, -40.0):
        want = barker_two_body_mp(state, t, mu)
        assert m.propagate_lagrangian(state, t, mu) == m.propagate_universal(state, t, mu)
        assert scaled_error(m.propagate_universal(state, t, mu), want, state) < 1e-14


def test_random_states_agree_and_conserve():
    rng = np.random.default_rng(7)
    for mu in (1.0, MU_EARTH):
        length = mu ** (1.0 / 3.0)
        for _ in range(60):
            r = rng.normal(size=3) * length * rng.uniform(0.5, 3.0)
            v = rng.normal(size=3)
            v *= math.sqrt(2 * mu / np.linalg.norm(r)) * rng.uniform(0.2, 1.4) / np.linalg.norm(v)
            state = list(np.concatenate([r, v]))
            t = float(rng.choice([-1, 1]) * 10 ** rng.uniform(-2, 2))
            uni = m.propagate_universal(state, t, mu)
            assert energy(uni, mu) == pytest.approx(energy(state, mu), rel=1e-10, abs=1e-12 * mu / length)
            h = angular_momentum(state)
            np.testing.assert_allclose(angular_momentum(uni), h, atol=1e-11 * np.linalg.norm(r) * np.linalg.norm(v))
            try:
                lag = m.propagate_lagrangian(state, t, mu)
            except m.ConvergenceError:
                continue  # hyperbolic anomaly difference beyond 50
            assert scaled_error(lag, uni, state) < 1e-9
            assert scaled_error(m.propagate_keplerian(state, t, mu), uni, state) < 1e-9


def test_long_si_arcs_stay_on_the_kepler_solution():
    # Universal anomalies of thousands of sqrt(m): the iteration must bracket the root, not chi0 +/- 2 pi.
    state = state_from_elements(MU_EARTH, 6778e3, 0.01, 0.9, 0.1, 0.2, 0.3)
    for t in (2500.0, 5400.0, 9000.0, -7777.0, 30 * 86400.0):
        want = taylor_two_body(state, t, MU_EARTH)
        assert scaled_error(m.propagate_universal(state, t, MU_EARTH), want, state) < 1e-9
    helio = [1.5e11, 2e10, 1e9, -3000.0, 33000.0, 1500.0]
    for t in (86400.0 * 400, -86400.0 * 3000):
        want = taylor_two_body(helio, t, 1.32712440018e20)
        assert scaled_error(m.propagate_universal(helio, t, 1.32712440018e20), want, helio) < 1e-9


@pytest.mark.parametrize("propagate", PROPAGATORS, ids=lambda f: f.__name__)
def test_zero_time_returns_the_input_exactly(propagate):
    # Equatorial and circular: the Keplerian method would refuse it for any other time.
    state = [1.0, -0.0, 0.0, -0.0, 1.0, 0.0]
    for t in (0.0, -0.0):
        got = propagate(state, t, 1.0)
        assert got == state and [math.copysign(1, x) for x in got] == [math.copysign(1, x) for x in state]
    with pytest.raises(m.SingularGeometryError, match="^singular geometry in two_body_propagation$"):
        propagate([0, 0, 0, 1, 0, 0], 0.0, 1.0)


def test_elliptic_whole_revolutions_drop_out():
    state = state_from_elements(1.0, 1.0, 0.6, 0.5, 0.1, 0.2, 0.3)
    period = 2 * math.pi
    base = np.array(m.propagate_lagrangian(state, 0.4, 1.0))
    for k in (1, 10, 1000, -3):
        got = np.array(m.propagate_lagrangian(state, 0.4 + k * period, 1.0))
        np.testing.assert_allclose(got, base, rtol=0, atol=1e-11 * max(1, abs(k)))


def test_lagrangian_hyperbolic_anomaly_limit():
    # Newton values beyond |dH| = 50 are refused by halving the iterate; when the Newton value from near
    # zero is beyond 50 as well, nothing is ever accepted.
    state = [1.0, 0.2, -0.1, 0.1, 1.6, 0.3]
    for t in (10.0, 170.0):
        assert scaled_error(m.propagate_lagrangian(state, t, 1.0), taylor_two_body(state, t, 1.0), state) < 1e-10
    e20 = ORBITS[5][2]
    for state, t, mu in ((state, 200.0, 1.0), (state, 1000.0, 1.0), (e20, 86400.0, MU_EARTH)):
        with pytest.raises(m.ConvergenceError) as info:
            m.propagate_lagrangian(state, t, mu)
        assert str(info.value) == "propagate_lagrangian_hyperbolic did not converge after 100 iterations"
        # The universal and Keplerian methods are not limited.
        want = taylor_two_body(state, t, mu)
        assert scaled_error(m.propagate_universal(state, t, mu), want, state) < 1e-10
        assert scaled_error(m.propagate_keplerian(state, t, mu), want, state) < 1e-10


def test_lagrangian_converges_near_periapsis_of_very_eccentric_orbits():
    # The series start of the elliptic iteration is poor for e near one; plain Newton from it can
    # wander off (e = 0.97, true anomaly 2.83, t = -13.19 once ended in ConvergenceError).
    cases = [(0.9709544648090023, 2.8297823842680994, -13.190876663280356)]
    for e in (0.97, 0.99, 0.999, 0.99998):
        for nu in np.linspace(-3.0, 3.0, 7):
            for t in np.linspace(-20.0, 20.0, 41):
                cases.append((e, nu, t))
    for e, nu, t in cases:
        state = state_from_elements(1.0, 1.0, e, 0.3, 0.1, 0.2, nu)
        lag = m.propagate_lagrangian(state, t, 1.0)
        assert scaled_error(lag, m.propagate_universal(state, t, 1.0), state) < 1e-9, (e, nu, t)
    state = state_from_elements(1.0, 1.0, cases[0][0], 0.3, 0.1, 0.2, cases[0][1])
    want = taylor_two_body(state, cases[0][2], 1.0)
    assert scaled_error(m.propagate_lagrangian(state, cases[0][2], 1.0), want, state) < 1e-10


def plain_newton_lagrangian(state, time, mu):
    """Unguarded Newton iteration on the elliptic difference form of Kepler's equation, from the
    third-order start, with the same operations in the same order, then the Lagrange coefficients."""
    x, y, z, vx, vy, vz = (float(c) for c in state)
    r0 = math.sqrt((x * x + y * y) + z * z)
    energy = 0.5 * ((vx * vx + vy * vy) + vz * vz) - mu / r0
    sqrt_mu = math.sqrt(mu)
    sigma0 = ((x * vx + y * vy) + z * vz) / sqrt_mu
    a = -mu / (2.0 * energy)
    n = math.sqrt(mu / (a * (a * a)))
    s, c = math.sin(time * n), math.cos(time * n)
    dm = math.atan2(s, c)
    if dm < 0.0:
        dm = dm + 6.283185307179586
    sqrt_a = math.sqrt(a)
    e_s = sigma0 / sqrt_a
    e_c = 1.0 - r0 / a
    d = e_c * s - e_s * (1.0 - c)
    amp = e_c * s + e_s * c
    p = e_c * c - e_s * s
    dE = dm + d + p * d + (p * p) * d - (0.5 * amp) * (d * d)
    for _ in range(100):
        f = ((dE - dm) + (1.0 - math.cos(dE)) * (sigma0 / sqrt_a)) - math.sin(dE) * (1.0 - r0 / a)
        fp = (1.0 + math.sin(dE) * (sigma0 / sqrt_a)) - math.cos(dE) * (1.0 - r0 / a)
        step = f / fp
        dE = dE - step
        if abs(step) <= 2.0**-50 * max(abs(dE), 1.0):
            break
    else:
        raise AssertionError("plain Newton did not converge")
    sin_d, cos_d = math.sin(dE), math.cos(dE)
    r = a + (r0 - a) * cos_d + sigma0 * sqrt_a * sin_d
    F = 1.0 - (a / r0) * (1.0 - cos_d)
    G = r0 * math.sqrt(a / mu) * sin_d + (sigma0 * a / sqrt_mu) * (1.0 - cos_d)
    F_dot = -math.sqrt(mu * abs(a)) / (r0 * r) * sin_d
    G_dot = 1.0 - (a / r) * (1.0 - cos_d)
    return [F * x + G * vx, F * y + G * vy, F * z + G * vz,
            F_dot * x + G_dot * vx, F_dot * y + G_dot * vy, F_dot * z + G_dot * vz]


def test_lagrangian_elliptic_iteration_is_plain_newton_where_newton_converges():
    # Where unguarded Newton converges from the series start, the safeguarded iteration must take
    # exactly its steps and stop on its converged value: the result is the same bit for bit.
    au, year, mu_sun = 1.495978707e11, 365.25 * 86400.0, 1.32712440018e20
    # (mu, semi-major axis range, largest eccentricity, largest |time|)
    families = [
        (MU_EARTH, (6.6e6, 7.6e6), 0.01, 86400.0),                      # LEO
        (MU_EARTH, (6.6e6, 4.2e7), 0.7, 10 * 86400.0),                  # MEO, GEO, Molniya-like
        (mu_sun, (0.387 * au, 0.388 * au), 0.206, 100 * year),          # Mercury
        (mu_sun, (0.999 * au, 1.001 * au), 0.0167, 100 * year),         # Earth
        (mu_sun, (5.19 * au, 5.21 * au), 0.049, 100 * year),            # Jupiter
        (mu_sun, (39.3 * au, 39.6 * au), 0.249, 100 * year),            # Pluto
        (1.0, (0.5, 2.0), 0.9, 300.0),
    ]
    rng = np.random.default_rng(2024)
    for mu, (a_lo, a_hi), e_max, span in families:
        for _ in range(500):
            state = state_from_elements(mu, rng.uniform(a_lo, a_hi), rng.uniform(0.0, e_max), rng.uniform(0.0, math.pi),
                                        rng.uniform(0.0, 2 * math.pi), rng.uniform(0.0, 2 * math.pi),
                                        rng.uniform(-math.pi, math.pi))
            time = float(rng.uniform(-span, span))
            assert m.propagate_lagrangian(state, time, mu) == plain_newton_lagrangian(state, time, mu), (state, time)


def test_lagrangian_hyperbolic_iteration_stuck_at_rounding_level():
    # Here Newton ends hopping between two neighbouring values with a step of about 1.03e-15, just
    # above the step tolerance 2^-50 max(|x|, 1); nearby times converge directly.
    state = [1.0, 0.1, 0.05, 0.02, 1.0, 1.0]
    for t in (3.33, 5.0, 6.67):
        assert scaled_error(m.propagate_lagrangian(state, t, 1.0), taylor_two_body(state, t, 1.0), state) < 1e-12, t
    # A table of hyperbolas, some of which end in the same kind of cycle, against the universal method.
    rng = np.random.default_rng(7)
    for k in range(600):
        mu, periapsis = ((1.0, 1.0), (MU_EARTH, 7.0e6))[k % 2]
        e = rng.uniform(1.1, 4.0)
        a = periapsis / (1.0 - e)
        state = state_from_elements(mu, a, e, rng.uniform(0, 3), rng.uniform(0, 6), rng.uniform(0, 6),
                                    rng.uniform(-0.9, 0.9) * math.acos(-1.0 / e))
        t = float(rng.uniform(-10, 10) * math.sqrt(-a**3 / mu))
        lag = m.propagate_lagrangian(state, t, mu)
        assert scaled_error(lag, m.propagate_universal(state, t, mu), state) < 1e-13, (state, t)


def test_universal_backward_is_reversed_forward():
    state = [1.0, 0.3, 0.2, -0.2, 0.9, 0.1]
    reversed_state = state[:3] + [-v for v in state[3:]]
    forward = m.propagate_universal(reversed_state, 2.3, 1.0)
    assert m.propagate_universal(state, -2.3, 1.0) == forward[:3] + [-v for v in forward[3:]]


def test_keplerian_refuses_equatorial_and_circular_states():
    equatorial = [1.0, 0.1, 0.0, 0.1, 1.1, 0.0]
    circular = [1.0, 0.0, 0.0, 0.0, 0.6, 0.8]
    for state in (equatorial, circular):
        with pytest.raises(m.SingularGeometryError, match="^singular geometry in cartesian_to_classical$"):
            m.propagate_keplerian(state, 1.0, 1.0)
        want = taylor_two_body(state, 1.0, 1.0)
        assert scaled_error(m.propagate_lagrangian(state, 1.0, 1.0), want, state) < 1e-12
        assert scaled_error(m.propagate_universal(state, 1.0, 1.0), want, state) < 1e-12


@pytest.mark.parametrize("propagate", PROPAGATORS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "state, time, mu, exc, text",
    [
        ([1, 0, 0, 0, NAN, 0], NAN, NAN, ValueError, "state must be finite"),
        ([1, 0, 0, 0, 1, 0], NAN, 0.0, ValueError, "time must be finite"),
        ([0, 0, 0, 0, 1, 0], math.inf, 1.0, ValueError, "time must be finite"),
        ([0, 0, 0, 0, 1, 0], 1.0, NAN, ValueError, "mu must be finite"),
        ([0, 0, 0, 0, 1, 0], 1.0, 0.0, ValueError, "invalid mu: must be greater than zero"),
        ([0, 0, 0, 0, 1, 0], 1.0, -1.0, ValueError, "invalid mu: must be greater than zero"),
        ([0, 0, 0, 0, 1, 0], 1.0, 1.0, m.SingularGeometryError, "singular geometry in two_body_propagation"),
        ([1, 0, 0, 0, 1], 1.0, 1.0, ValueError, "dimension mismatch: expected 6, got 5"),
    ],
)
def test_validation_order(propagate, state, time, mu, exc, text):
    with pytest.raises(exc) as info:
        propagate(state, time, mu)
    assert str(info.value) == text


def test_arguments_convert_before_the_length_test():
    with pytest.raises(TypeError) as info:
        m.propagate_universal([1, 0, 0], "soon", 1.0)
    assert info.value.__notes__ == ["while processing 'time'"]
    assert m.propagate_lagrangian(state=(1, 0, 0, 0, 1, 0.1), time=1, mu=np.float64(1)) == m.propagate_lagrangian(
        [1.0, 0.0, 0.0, 0.0, 1.0, 0.1], 1.0, 1.0)


# --- batches and grid ---------------------------------------------------------------------------

def batch_inputs(n=40, seed=3):
    rng = np.random.default_rng(seed)
    states = np.empty((n, 6))
    for k in range(n):
        a = rng.uniform(0.8, 3.0)
        e = rng.uniform(0.01, 0.9)
        states[k] = state_from_elements(1.0, a, e, rng.uniform(0.1, 3.0), *rng.uniform(0, 6, size=3))
    times = rng.uniform(-20, 20, size=n)
    return states, times


@pytest.mark.parametrize("batch", list(BATCHES), ids=lambda f: f.__name__)
def test_batches_equal_scalar_loops(batch):
    states, times = batch_inputs()
    scalar = BATCHES[batch]
    want = np.array([scalar(list(s), t, 1.0) for s, t in zip(states, times)])
    for workers in (0, 1, 8):
        got = batch(states, times, 1.0, workers)
        assert got.shape == (len(times), 6) and got.dtype == np.float64
        assert np.array_equal(got, want)
    # Any strides: reversed rows and column-major storage.
    assert np.array_equal(batch(states[::-1], times[::-1], 1.0), want[::-1])
    assert np.array_equal(batch(np.asfortranarray(states), times, 1.0, workers=3), want)


@pytest.mark.parametrize("batch", list(BATCHES) + [m.propagate_lagrangian_with_stm_batch], ids=lambda f: f.__name__)
def test_batch_errors(batch):
    states, times = batch_inputs(6)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 6, got 7$"):
        batch(np.zeros((3, 7)), np.zeros(2), 1.0)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 3, got 2$"):
        batch(states[:3], times[:2], 1.0)
    with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
        batch(np.zeros((0, 6)), np.zeros(0), 1.0, workers=1025)
    # A shared mu is checked by each row: fine for no rows, row 0's error otherwise.
    empty = batch(np.zeros((0, 6)), np.zeros(0), NAN)
    assert (empty[0] if isinstance(empty, tuple) else empty).shape == (0, 6)
    with pytest.raises(ValueError, match="^invalid mu: must be greater than zero$"):
        batch(states, times, -1.0)
    bad = states.copy()
    bad[2, 0] = NAN
    bad[4, :3] = 0.0
    for workers in (0, 1, 8):
        with pytest.raises(ValueError, match="^state must be finite$"):
            batch(bad, times, 1.0, workers)
    with pytest.raises(TypeError):
        batch(states.astype(np.float32), times, 1.0)


def test_grid_equals_repeated_single_propagations():
    state = state_from_elements(1.0, 1.7, 0.4, 0.6, 0.1, 0.2, 0.3)
    grid = np.concatenate([[5.0], np.linspace(-30.0, 40.0, 57)])
    want = np.array([m.propagate_lagrangian(state, t - grid[0], 1.0) for t in grid])
    for workers in (0, 1, 8):
        got = m.propagate_lagrangian_grid(state, grid, 1.0, workers)
        assert np.array_equal(got, want)
        assert list(got[0]) == state
    assert m.propagate_lagrangian_grid(state, np.zeros(0), 1.0, workers=1025).shape == (0, 6)
    with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
        m.propagate_lagrangian_grid(state, grid, 1.0, workers=1025)
    with pytest.raises(ValueError, match="^time must be finite$"):
        m.propagate_lagrangian_grid(state, np.array([NAN, 1.0, 2.0]), 1.0)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 6, got 3$"):
        m.propagate_lagrangian_grid([1, 0, 0], grid, 1.0)


# --- state-transition matrices ---------------------------------------------------------------------

REFUSAL = "invalid state: the Lagrangian STM is undefined at the exact parabolic limit"
J = np.block([[np.zeros((3, 3)), np.eye(3)], [-np.eye(3), np.zeros((3, 3))]])

# (name, mu, state, time): ellipses and hyperbolas, forward and backward.
STM_CASES = [
    ("ellipse", 1.0, [1.0, 0.1, 0.2, -0.1, 0.9, 0.3], 7.0),
    ("ellipse_backward", 1.0, [1.0, 0.1, 0.2, -0.1, 0.9, 0.3], -3.0),
    ("eccentric", 1.0, state_from_elements(1.0, 2.0, 0.9, 0.4, 0.3, 0.2, 2.5), 5.0),
    ("hyperbola", 1.0, [1.0, 0.2, -0.1, 0.1, 1.6, 0.3], 10.0),
    ("hyperbola_backward", 1.0, [1.0, 0.2, -0.1, 0.1, 1.6, 0.3], -4.0),
    ("circular_equatorial", 1.0, [1.0, 0.0, 0.0, 0.0, 1.0, 0.0], 2.0),
    ("leo_si", MU_EARTH, state_from_elements(MU_EARTH, 7000e3, 0.02, 0.9, 0.1, 0.2, 0.3), 2000.0),
]


def normalise(phi, state):
    """Phi in units of the state's length and speed (the scaling keeps Phi symplectic)."""
    length, speed = np.linalg.norm(state[:3]), np.linalg.norm(state[3:])
    d = np.array([length] * 3 + [speed] * 3)
    return np.asarray(phi) * d[None, :] / d[:, None]


def central_difference_stm(state, t, mu):
    length, speed = np.linalg.norm(state[:3]), np.linalg.norm(state[3:])
    phi = np.empty((6, 6))
    for j in range(6):
        h = 1e-6 * (length if j < 3 else speed)
        plus, minus = np.array(state, dtype=float), np.array(state, dtype=float)
        plus[j] += h
        minus[j] -= h
        phi[:, j] = (np.array(m.propagate_lagrangian(list(plus), t, mu))
                     - np.array(m.propagate_lagrangian(list(minus), t, mu))) / (2 * h)
    return phi


@pytest.mark.parametrize("name, mu, state, t", STM_CASES, ids=[c[0] for c in STM_CASES])
def test_stms_match_finite_differences_each_other_and_are_symplectic(name, mu, state, t):
    final, phi = m.propagate_lagrangian_with_stm(state, t, mu)
    assert final == m.propagate_lagrangian(state, t, mu)
    assert phi == m.state_transition_matrix_lagrangian(state, t, mu)
    lag = normalise(phi, state)
    scale = np.abs(lag).max()
    fd = normalise(central_difference_stm(state, t, mu), state)
    assert np.abs(lag - fd).max() < 1e-6 * scale
    rey = normalise(m.state_transition_matrix_reynolds(state, final, t, mu), state)
    assert np.abs(rey - lag).max() < 1e-9 * scale
    for candidate in (lag, rey):
        assert np.abs(candidate.T @ J @ candidate - J).max() < 1e-11 * scale**2


def test_lagrangian_stm_at_time_zero_and_parabolic_limit():
    identity = [[1.0 if i == j else 0.0 for j in range(6)] for i in range(6)]
    ellipse = [1.0, 0.1, 0.2, -0.1, 0.9, 0.3]
    parabolic = [0.0, 0.0, 2.0, 1.0, 0.0, 0.0]
    for state in (ellipse, parabolic):
        for t in (0.0, -0.0):
            assert m.state_transition_matrix_lagrangian(state, t, 1.0) == identity
            assert m.propagate_lagrangian_with_stm(state, t, 1.0) == (state, identity)
    for call in (m.state_transition_matrix_lagrangian, m.propagate_lagrangian_with_stm):
        with pytest.raises(ValueError) as info:
            call(parabolic, 1.0, 1.0)
        assert str(info.value) == REFUSAL
        with pytest.raises(m.ConvergenceError):
            call([1.0, 0.2, -0.1, 0.1, 1.6, 0.3], 1000.0, 1.0)
        with pytest.raises(m.SingularGeometryError, match="two_body_propagation"):
            call([0, 0, 0, 1, 0, 0], 0.0, 1.0)


def periapsis_state(e, nu=0.0):
    return state_from_elements(1.0, 1.0 / (1 - e), e, 40 * DEG, 0.3, 0.2, nu)


def nearly_radial_state(measure, tangential):
    """r0 = mu = 1, |energy| = measure (bound), a fraction `tangential` of the speed across the radius."""
    v = math.sqrt(2 * (1 - measure))
    vt = tangential * v
    vr = math.sqrt(v * v - vt * vt)
    return [0.6, 0.8, 0.0, 0.6 * vr - 0.72 * vt, 0.8 * vr + 0.54 * vt, math.sqrt(0.19) * vt]


def test_lagrangian_stm_near_the_parabolic_limit_is_resolved():
    # 1 - e^2 = 2 |energy| h^2 / mu^2 from 6e-6 down to 2e-12, and a nearly radial state whose
    # 1 - e^2 = 4e-10 (Reynolds' matrix in double would be off by 2e-6 there): the matrix comes from
    # Reynolds' form of the final state in double or in quad precision, never a refusal of the state
    # as parabolic (that is for exactly zero energy only).
    pytest.importorskip("mpmath")
    inside = [(periapsis_state(e), 2.5) for e in (1 - 3e-6, 1 + 3e-6, 1 - 1e-9, 1 + 1e-12)]
    inside.append((nearly_radial_state(1e-4, 1e-3), 0.5))
    inside.append(([1.0, 0.0, 0.0, 0.0, 1.3510501573137415, 0.41792878869792427], 0.5))  # e = 1 + 1e-6
    for state, t in inside:
        want = normalise(universal_stm_mp(state, t, 1.0), state)
        final, phi = m.propagate_lagrangian_with_stm(state, t, 1.0)
        assert phi == m.state_transition_matrix_lagrangian(state, t, 1.0)
        assert np.abs(normalise(phi, state) - want).max() < 1e-9 * np.abs(want).max()
        finals, stms = m.propagate_lagrangian_with_stm_batch(
            np.array([[1.0, 0.1, 0.2, -0.1, 0.9, 0.3], state]), np.array([1.0, t]), 1.0)
        assert list(finals[1]) == final and stms[1].tolist() == phi


# (name, mu, state, time): un-refused states across the states' near-parabolic band, |energy| r0 / mu < 1e-3.
LEO_PERIAPSIS_TIME = math.sqrt(7000e3**3 / MU_EARTH)
NEAR_PARABOLIC_STM_CASES = [
    ("e_0.9981", 1.0, [0.955336489125606, -0.29552020666133955, 3.619078751711738e-17, -0.4177301209207756,
                       -1.3504079183992936, 1.653772734810935e-16], 4.838052686528282),
    ("hyperbola_at_the_band_edge", 1.0, periapsis_state(1 + 1.9e-3), -7.0),
    ("ellipse_1e-4", 1.0, periapsis_state(1 - 1e-4, -2.0), 3.0),
    ("hyperbola_1e-5", 1.0, periapsis_state(1 + 1e-5, -2.0), 3.0),
    ("just_outside_the_refusal", 1.0, periapsis_state(1 - 4e-6), -0.3),
    # SI units, nearly equatorial: Reynolds' matrix formed in metres and seconds is off by 5e-9 here.
    ("leo_si_equatorial", MU_EARTH,
     state_from_elements(MU_EARTH, 7000e3 / 2.7e-5, 1 - 2.7e-5, 0.13 * DEG, 2.0, 0.4, -1.52),
     -0.236 * LEO_PERIAPSIS_TIME),
    ("nearly_radial", 1.0, nearly_radial_state(5e-4, 0.1), 0.5),
]


def test_lagrangian_stm_in_the_near_parabolic_band_matches_a_high_precision_matrix():
    pytest.importorskip("mpmath")
    rows = []
    for name, mu, state, t in NEAR_PARABOLIC_STM_CASES:
        assert abs(energy(state, mu)) * np.linalg.norm(state[:3]) / mu < 1e-3, name
        want = normalise(universal_stm_mp(state, t, mu), state)
        final, phi = m.propagate_lagrangian_with_stm(state, t, mu)
        assert final == m.propagate_lagrangian(state, t, mu), name
        assert phi == m.state_transition_matrix_lagrangian(state, t, mu), name
        assert np.abs(normalise(phi, state) - want).max() < 1e-9 * np.abs(want).max(), name
        rows.append((mu, state, t, want))
    unit = [r for r in rows if r[0] == 1.0]
    finals, stms = m.propagate_lagrangian_with_stm_batch(np.array([r[1] for r in unit]),
                                                         np.array([r[2] for r in unit]), 1.0, 3)
    for (_, state, t, want), final, phi in zip(unit, finals, stms):
        assert list(final) == m.propagate_lagrangian(state, t, 1.0)
        assert np.abs(normalise(phi, state) - want).max() < 1e-9 * np.abs(want).max()


def test_lagrangian_stm_just_outside_the_band_matches_a_high_precision_matrix():
    pytest.importorskip("mpmath")
    # Ellipse and hyperbola with |energy| r0 / mu = 1.1e-3 at periapsis, 0.74 rad past it and 2 rad before it.
    for e in (1 - 2.2e-3, 1 + 2.2e-3):
        for nu, t in ((0.0, 2.5), (0.74, -7.0), (-2.0, 0.3)):
            state = state_from_elements(1.0, 1.0 / (1 - e), e, 40 * DEG, 0.3, 0.2, nu)
            lag = normalise(m.state_transition_matrix_lagrangian(state, t, 1.0), state)
            want = normalise(universal_stm_mp(state, t, 1.0), state)
            assert np.abs(lag - want).max() < 1e-9 * np.abs(want).max(), (e, nu, t)


# (name, mu, state, time): hyperbolas that cross the periapsis from far out, where the difference-form
# partials lose up to all their digits (the first two were returned off by 7.6e-3 and 1.4e-2, the
# last propagates to a state off by 10.8), with a far crossing and two ordinary orbits that are resolved.
MU_SUN = 1.32712440018e20
MU_AU_DAY = 0.0002959122082855911
LAGRANGIAN_FAR_CASES = [
    ("far_crossing_unit", 1.0, [-10754039.613713086, 3068101.5575115164, 7820700.581558247, -0.6062461301418031,
                                0.1729606951182259, 0.44088271675177765], -17738995.1445302),
    ("far_crossing_au_day", MU_AU_DAY, [2091243.9762381297, -8989936.635621114, -24542726.957106862,
                                        -0.0006986541981113299, 0.0030034078752637625, 0.008199375093731165],
     2993497856.9717827),
    ("far_crossing_wrong_state", MU_AU_DAY, [-2699301318.3787704, 3132380028.7306952, -39620450.57648031,
                                             0.0050051680989229175, -0.005808202441368185, 7.346607104979238e-05],
     805849663228.6106),
    # A quarter-hour from 1.6e12 m: the position-velocity block, 926 seconds, is 2.3e-5 of the largest
    # entry in units of |r0| and |v0|.
    ("far_start_short_arc_si", MU_EARTH, [265805662479.65662, 1571955736414.3137, 17072066507.975119,
                                          -6896.158601486039, -40774.91434856697, -441.94400544098164],
     926.5250196821935),
]
LAGRANGIAN_RESOLVED_CASES = [
    ("far_crossing_resolved", 1.0, [47.838955790853184, 602.6687774106474, 49.758296132787855, -0.009862773826141372,
                                    -0.612906983168991, -0.03884163537171385], 6924.318839258072),
    ("molniya_si", MU_EARTH, state_from_elements(MU_EARTH, 26600e3, 0.74, 63.4 * DEG, 0.3, 4.7, 2.5), -25000.0),
    ("hyperbola_km", 398600.4418, state_from_elements(398600.4418, -20000.0, 1.8, 2.0, 0.4, 1.1, -1.2), 30000.0),
    # Flybys inbound from far out through the pericentre, where the partials' rounding bound does not
    # pass: Reynolds' form of the final state resolves them (Jupiter, e = 1.031, from 48 pericentre
    # distances; an interstellar object, e = 1.012, in AU and days; one handed over in the difference form).
    ("jupiter_flyby", 1.26686534e+17, [32991313522.811043, 32217605880.107758, -9086041372.706295,
                                       -2319.9481376014705, -1969.027236885707, 331.523741247632],
     12350413.250863085),
    ("interstellar_au_day", MU_AU_DAY, [-46.06168780533939, -85.58376442553215, -12.272813040369908,
                                        0.0009988535805403845, 0.002517801309273784, 0.0005472405590447407],
     26268.636964430916),
    ("handed_over_au_day", MU_AU_DAY, [-597.810287466552, 575.5857674677122, -579.412193825111,
                                       -0.0004091339891379125, 0.000455435416697343, -0.0004576530825329995],
     -8415.766569734928),
]


def resolved_or_refused(call, contexts, want_of, state):
    """A returned matrix is within 1e-6 of the reference relative to its largest entry in units of the
    initial radius and speed (the promise, the same in any units); otherwise the call raises a
    ConvergenceError that names its context (the matrix's, or the propagation's that refused the state)."""
    try:
        phi = call()
    except m.ConvergenceError as error:
        assert str(error).startswith(tuple(c + ": " for c in contexts)), str(error)
        return None
    raw = np.array(want_of())
    want = normalise(raw, state)
    assert np.abs(normalise(phi, state) - want).max() < 1e-6 * np.abs(want).max()
    return phi


def test_lagrangian_stm_far_crossings_are_refused_or_right():
    pytest.importorskip("mpmath")
    for name, mu, state, t in LAGRANGIAN_FAR_CASES + LAGRANGIAN_RESOLVED_CASES:
        want_of = lambda: universal_stm_mp(state, t, mu)  # noqa: E731
        phi = resolved_or_refused(lambda: m.state_transition_matrix_lagrangian(state, t, mu),
                                  ("state_transition_matrix_lagrangian", "propagate_lagrangian"), want_of, state)
        if phi is None:
            with pytest.raises(m.ConvergenceError):
                m.propagate_lagrangian_with_stm(state, t, mu)
            with pytest.raises(m.ConvergenceError):
                m.propagate_lagrangian_with_stm_batch(np.array([state, state]), np.array([0.0, t]), mu)
        else:
            assert m.propagate_lagrangian_with_stm(state, t, mu)[1] == phi
        if (name, mu, state, t) in LAGRANGIAN_RESOLVED_CASES:
            assert phi is not None, name


# (name, mu, state, time) for Reynolds' matrix given the exact final state: far starts on hyperbolas, where
# Y(t) Y(0)^-1 cancels and the pivoted inverse of Y(0) loses its digits (returned off by 12.9, 19.3 and
# 0.22 before), and an ordinary ellipse that is resolved.
REYNOLDS_FAR_CASES = [
    ("far_start_sun", MU_SUN, [-9.423848291893411e+16, 2.997490267994819e+17, 5.780394191048741e+17,
                               -2652.117846425137, 8436.303616625337, 16268.220752682926], -33537888712578.87),
    ("far_start_sun_outbound", MU_SUN, [-1.1281316527318286e+17, 1.1683260488153434e+18, 8.868496843318822e+17,
                                        -1055.4543062656007, 10929.770555262425, 8296.322337996666],
     6961293849804.112),
    # A second-long arc from 3.4e11 m: Y(0) is so ill-conditioned that the position-velocity block, -0.705
    # seconds, was returned 2% off.
    ("far_start_short_arc_si", MU_EARTH, [-84221048534.07442, -321221834112.13245, -50377599816.790115,
                                         -2244.8334845766985, -8549.125662273798, -1344.1741255246766],
     -0.7049615338695946),
    ("far_start_unit", 1.0, [46176.48511204455, -120.75808199443762, 63468.52645302871, -0.49459662267251664,
                             0.0014447455318178002, -0.6794453997035761], 39929.431909406514),
    ("far_crossing_sun", MU_SUN, [-9.527118431905044e+17, 3.4924987452575814e+17, -4.867957452491745e+17,
                                  13975.81994787232, -5121.6362230892555, 7144.108541487738], 68276294404209.84),
]
REYNOLDS_RESOLVED_CASES = [
    ("molniya_si", MU_EARTH, state_from_elements(MU_EARTH, 26600e3, 0.74, 63.4 * DEG, 0.3, 4.7, 2.5), -25000.0),
    # Nearly parabolic, heliocentric: Y(0) is ill-conditioned for double precision, not for quad.
    ("near_parabolic_sun", 1.3271244004127942e+20,
     [-754900454433.9764, -871483546891.2373, 1301847280668.9075, 5141.294882659829, 8503.812714199881,
      -7340.418321602039], 13547394988.348118),
]


def test_reynolds_stm_far_starts_are_refused_or_right():
    pytest.importorskip("mpmath")
    for name, mu, state, t in REYNOLDS_FAR_CASES + REYNOLDS_RESOLVED_CASES:
        final = list(universal_two_body_mp(state, t, mu))
        phi = resolved_or_refused(lambda: m.state_transition_matrix_reynolds(state, final, t, mu),
                                  ("state_transition_matrix_reynolds",), lambda: universal_stm_mp(state, t, mu), state)
        if (name, mu, state, t) in REYNOLDS_RESOLVED_CASES:
            assert phi is not None, name


def test_reynolds_stm_from_a_closed_form_final_state():
    # The usual workflow: the final state from propagate_universal (not the exact state rounded).
    # Near zero energy Y(0)^-1 magnifies that state's error; the matrix is still the arc's own.
    pytest.importorskip("mpmath")
    cases = [case for case in REYNOLDS_RESOLVED_CASES if case[0] == "near_parabolic_sun"]
    cases.append(("oort_like_unit", 1.0, periapsis_state(1 - 1e-9, 2.0), 40.0))
    for name, mu, state, t in cases:
        final = m.propagate_universal(state, t, mu)
        phi = np.array(m.state_transition_matrix_reynolds(state, final, t, mu))
        want = normalise(universal_stm_mp(state, t, mu), state)
        assert np.abs(normalise(phi, state) - want).max() < 1e-6 * np.abs(want).max(), name


def test_reynolds_identity_at_time_zero():
    state = [1.0, 0.1, 0.2, -0.1, 0.9, 0.3]
    phi = np.array(m.state_transition_matrix_reynolds(state, state, 0.0, 1.0))
    assert np.abs(phi - np.eye(6)).max() < 1e-13


@pytest.mark.parametrize(
    "initial, final, time, mu, exc, text",
    [
        ([NAN, 0, 0, 0, 1, 0], [0, 0, 0, 0, 0, 0], NAN, NAN, ValueError, "state must be finite"),
        ([1, 0, 0, 0, 1, 0], [NAN] * 6, NAN, 1.0, ValueError, "time must be finite"),
        ([1, 0, 0, 0, 1, 0], [NAN] * 6, 1.0, NAN, ValueError, "mu must be finite"),
        ([1, 0, 0, 0, 1, 0], [NAN] * 6, 1.0, 0.0, ValueError, "invalid mu: must be greater than zero"),
        ([0, 0, 0, 0, 1, 0], [NAN] * 6, 1.0, 1.0, m.SingularGeometryError, "singular geometry in two_body_propagation"),
        ([1, 0, 0, 0, 1, 0], [1, NAN, 0, 0, 1, 0], 1.0, 1.0, ValueError, "state must be finite"),
        ([1, 0, 0, 0, 1, 0], [0, 0, 0, 0, 1, 0], 1.0, 1.0, m.SingularGeometryError, "singular geometry in two_body_propagation"),
        # Y(0) singular: no velocity, radial velocity, exactly parabolic energy.
        ([1, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0], 0.0, 1.0, m.SingularGeometryError,
         "singular geometry in state_transition_matrix_reynolds"),
        ([1, 0, 0, 0.5, 0, 0], [1, 0, 0, 0.5, 0, 0], 0.0, 1.0, m.SingularGeometryError,
         "singular geometry in state_transition_matrix_reynolds"),
        ([0, 0, 2, 1, 0, 0], [0, 0, 2, 1, 0, 0], 0.0, 1.0, m.SingularGeometryError,
         "singular geometry in state_transition_matrix_reynolds"),
        ([1, 0, 0, 0, 1], [1, 0, 0, 0, 1, 0, 0], 1.0, 1.0, ValueError, "dimension mismatch: expected 6, got 5"),
        ([1, 0, 0, 0, 1, 0], [1, 0, 0, 0, 1, 0, 0], 1.0, 1.0, ValueError, "dimension mismatch: expected 6, got 7"),
    ],
)
def test_reynolds_validation_order(initial, final, time, mu, exc, text):
    with pytest.raises(exc) as info:
        m.state_transition_matrix_reynolds(initial, final, time, mu)
    assert str(info.value) == text


def test_stm_batch_equals_scalar_loop():
    states, times = batch_inputs(25, seed=11)
    pairs = [m.propagate_lagrangian_with_stm(list(s), t, 1.0) for s, t in zip(states, times)]
    want_states = np.array([p[0] for p in pairs])
    want_stms = np.array([p[1] for p in pairs])
    for workers in (0, 1, 8):
        got_states, got_stms = m.propagate_lagrangian_with_stm_batch(states, times, 1.0, workers)
        assert got_states.shape == (25, 6) and got_stms.shape == (25, 6, 6)
        assert np.array_equal(got_states, want_states) and np.array_equal(got_stms, want_stms)
    got_states, got_stms = m.propagate_lagrangian_with_stm_batch(np.zeros((0, 6)), np.zeros(0), 1.0)
    assert got_states.shape == (0, 6) and got_stms.shape == (0, 6, 6)


def test_batches_and_grid_release_the_interpreter_lock(assert_releases_lock):
    n = 100_000
    state = [1.0, 0.1, 0.2, -0.1, 0.9, 0.3]
    states, times = np.tile(state, (n, 1)), np.linspace(-5.0, 5.0, n)
    assert_releases_lock(lambda: m.propagate_lagrangian_batch(states, times, 1.0, 1))
    assert_releases_lock(lambda: m.propagate_universal_batch(states, times, 1.0, 1))
    assert_releases_lock(lambda: m.propagate_lagrangian_grid(state, times, 1.0, 1))
    assert_releases_lock(lambda: m.propagate_lagrangian_with_stm_batch(states[: n // 2], times[: n // 2], 1.0, 1))
