"""Numerical propagation of the natural dynamics: the plain propagations and the propagations
with a state-transition matrix, single and batch.

References are independent of the propagators: the analytic Lagrange-coefficient propagation
and its transition matrix for two-body motion, inertial Kepler motion seen from the rotating
frame for the three-body model without a second mass, a fixed-step fourth-order Runge-Kutta
integration in NumPy, the Jacobi integral, Liouville's theorem (the flows preserve
volume), and central finite differences of the propagation.
"""

import math
import time

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import bcp_field, cr3bp_field, elements_to_state, rk4, universal_two_body_mp

NAN = math.nan
INF = math.inf
MU_EM = 0.01215058439470971
BCP = (MU_EM, 328900.55970856483, 388.811143, -0.925195985)  # mu, mu_sun, rho_sun, omega_sun
MU_EARTH = 398600.4418

# Synodic states that stay well away from both primaries over a few time units.
LEO_LIKE = [-MU_EM + 0.3, 0.0, 0.05, 0.0, math.sqrt((1 - MU_EM) / 0.3) - 0.3, 0.0]
NEAR_L4 = [0.5 - MU_EM + 0.02, math.sqrt(3) / 2 - 0.01, 0.01, 0.01, -0.02, 0.0]
CISLUNAR = [0.7, 0.1, 0.05, 0.1, 0.3, 0.0]
BEYOND_MOON = [1.25, 0.0, 0.0, 0.0, -0.45, 0.05]
DISTANT = [1.6, 0.3, 0.2, -0.1, -0.5, 0.05]
SYNODIC_STATES = [LEO_LIKE, NEAR_L4, CISLUNAR, BEYOND_MOON, DISTANT]


# --- independent references ----------------------------------------------------------------------

def jacobi(s, mu):
    s = np.asarray(s, dtype=float)
    r1 = np.linalg.norm(s[:3] - [-mu, 0, 0])
    r2 = np.linalg.norm(s[:3] - [1 - mu, 0, 0])
    return s[0] ** 2 + s[1] ** 2 + 2 * (1 - mu) / r1 + 2 * mu / r2 - np.dot(s[3:], s[3:])


def rotate_z(angle, v):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]])


def synodic_to_inertial(state, t):
    """Frame rotating at unit rate about z, aligned with the inertial frame at t = 0."""
    r, v = np.asarray(state[:3], dtype=float), np.asarray(state[3:], dtype=float)
    return np.concatenate([rotate_z(t, r), rotate_z(t, v + np.cross([0, 0, 1.0], r))])


def inertial_to_synodic(state, t):
    r = rotate_z(-t, np.asarray(state[:3], dtype=float))
    return np.concatenate([r, rotate_z(-t, np.asarray(state[3:], dtype=float)) - np.cross([0, 0, 1.0], r)])


def central_differences(propagate, state, h):
    """Columns d x_f / d x0_j by central differences of `propagate`."""
    columns = []
    for j in range(6):
        plus, minus = list(state), list(state)
        plus[j] += h
        minus[j] -= h
        columns.append((np.array(propagate(plus)) - np.array(propagate(minus))) / (2 * h))
    return np.array(columns).T


def assert_states_close(got, want, rel):
    """Position and velocity errors relative to the sizes of the expected vectors."""
    got, want = np.asarray(got), np.asarray(want)
    assert np.linalg.norm(got[:3] - want[:3]) <= rel * np.linalg.norm(want[:3])
    assert np.linalg.norm(got[3:] - want[3:]) <= rel * np.linalg.norm(want[3:])


def elliptic_state(a, e, mu, true_anomaly=0.3, inclination=0.4):
    return list(elements_to_state(a, e, inclination, 0.0, 0.0, true_anomaly, mu))


def period(a, mu):
    return 2 * math.pi * math.sqrt(a**3 / mu)


# --- two-body against the Lagrange-coefficient propagation ----------------------------------------

KEPLER_CASES = [
    # state, mu, initial_time, duration, relative accuracy
    (elliptic_state(1.0, 0.1, 1.0), 1.0, 0.0, 20 * period(1.0, 1.0) + 0.7, 1e-9),
    (elliptic_state(1.0, 0.7, 1.0), 1.0, 0.0, -5 * period(1.0, 1.0) - 0.4, 1e-9),
    (elliptic_state(7000.0, 0.01, MU_EARTH), MU_EARTH, 1000.0, 10 * period(7000.0, MU_EARTH), 1e-9),
    (elliptic_state(-2.0, 1.5, 1.0, true_anomaly=-0.5), 1.0, 3.0, 10.0, 1e-10),
    (elliptic_state(-2.0, 1.5, 1.0, true_anomaly=0.5), 1.0, -2.0, -10.0, 1e-10),
    (elliptic_state(-30000.0, 3.0, MU_EARTH), MU_EARTH, 0.0, 20000.0, 1e-10),
]


@pytest.mark.parametrize("state, mu, t0, duration, rel", KEPLER_CASES)
def test_kepler_matches_lagrange_propagation(state, mu, t0, duration, rel):
    want = m.propagate_lagrangian(state, duration, mu)
    got = m.propagate_kepler_dynamics(state, t0 + duration, mu, initial_time=t0)
    assert_states_close(got, want, rel)
    # Looser tolerances stay within their own scale.
    loose = m.propagate_kepler_dynamics(state, t0 + duration, mu, initial_time=t0, relative_tolerance=1e-8,
                                        absolute_tolerance=1e-8)
    assert_states_close(loose, want, 1e-4)
    # Back to the start.
    back = m.propagate_kepler_dynamics(got, t0, mu, initial_time=t0 + duration)
    assert_states_close(back, state, 10 * rel)


# A clock far from time zero: each step's rounding of t + h must not be lost from the integrated
# interval (ten days of a low orbit from 7.5e8 s since J2000 came back 0.16 m off the solution).
LEO_J2000 = [6900e3, 1200e3, -300e3, -1.1e3, 7.3e3, 1.9e3]


@pytest.mark.parametrize(
    "state, mu, t0, duration",
    [
        (LEO_J2000, 3.986004418e14, 7.5e8, 864000.0),
        (LEO_J2000, 3.986004418e14, 7.5e8, -864000.0),
        (elliptic_state(1.0, 0.3, 1.0), 1.0, 1e9, -100.0),
    ],
)
def test_kepler_from_a_large_initial_time_keeps_the_interval(state, mu, t0, duration):
    want = universal_two_body_mp(state, duration, mu, dps=50)
    from_zero = m.propagate_kepler_dynamics(state, duration, mu)
    got = m.propagate_kepler_dynamics(state, t0 + duration, mu, initial_time=t0)
    # The runs from zero are within 6e-11 of the solution at the default tolerance.
    assert_states_close(from_zero, want, 2e-10)
    assert_states_close(got, want, 2e-10)


@pytest.mark.parametrize("duration", [2.75, -2.75])
def test_cr3bp_from_a_large_initial_time_equals_the_run_from_zero(duration):
    # The model does not depend on time, and t0 + duration is exact for these t0.
    for state in SYNODIC_STATES:
        from_zero = m.propagate_cr3bp(state, duration, MU_EM)
        for t0 in (1e3, 1e9):
            assert_states_close(m.propagate_cr3bp(state, t0 + duration, MU_EM, initial_time=t0), from_zero, 1e-12)


def test_kepler_maximum_step_caps_the_steps():
    state = elliptic_state(1.0, 0.3, 1.0)
    free = m.propagate_kepler_dynamics(state, 7.0, 1.0)
    capped = m.propagate_kepler_dynamics(state, 7.0, 1.0, maximum_step=0.01)
    assert capped != free
    assert_states_close(capped, m.propagate_lagrangian(state, 7.0, 1.0), 1e-11)
    # None and an omitted cap are the same; a cap longer than the interval changes nothing.
    assert m.propagate_kepler_dynamics(state, 7.0, 1.0, maximum_step=None) == free
    assert m.propagate_kepler_dynamics(state, 0.1, 1.0, maximum_step=50.0) == m.propagate_kepler_dynamics(
        state, 0.1, 1.0)


def test_step_limit_is_one_hundred_thousand():
    # A circular orbit of unit radius allows steps far longer than 0.125, so with that cap the
    # propagation takes exactly final_time / 0.125 steps (all exact in binary).
    circular = [1, 0, 0, 0, 1, 0]
    got = m.propagate_kepler_dynamics(circular, 12500.0, 1.0, maximum_step=0.125)
    assert_states_close(got, m.propagate_lagrangian(circular, 12500.0, 1.0), 1e-8)
    with pytest.raises(m.IntegrationError) as info:
        m.propagate_kepler_dynamics(circular, 12500.125, 1.0, maximum_step=0.125)
    assert str(info.value) == "integration of Kepler dynamics failed: maximum step count exceeded"
    # The adaptive path counts step attempts against the same limit and shows its last point.
    with pytest.raises(m.IntegrationError) as info:
        m.propagate_kepler_dynamics_with_stm(circular, 12500.125, 1.0, maximum_step=0.125)
    text = str(info.value)
    prefix = "integration of Kepler dynamics failed: Maximum step count reached at (t, y) = ("
    assert text.startswith(prefix)
    assert ", AugmentedState { state: [" in text and "], sensitivities: [[" in text
    assert 11000.0 < float(text[len(prefix):].split(",")[0]) <= 12500.0


# --- three-body and bicircular ---------------------------------------------------------------------

def test_cr3bp_without_second_mass_is_rotating_kepler_motion():
    # mu = 0: a two-body problem about the origin seen from a frame rotating at unit rate.
    for inertial, duration in [(elliptic_state(0.8, 0.2, 1.0), 15.0), (elliptic_state(-3.0, 1.3, 1.0), -6.0)]:
        start = inertial_to_synodic(inertial, 0.0)
        got = m.propagate_cr3bp(start, duration, 0.0)
        want = inertial_to_synodic(m.propagate_lagrangian(inertial, duration, 1.0), duration)
        assert_states_close(got, want, 1e-10)
    # At rest on the unit circle: every Taylor coefficient above order zero vanishes.
    assert m.propagate_cr3bp([0, 1, 0, 0, 0, 0], 100.0, 0.0) == [0.0, 1.0, 0.0, 0.0, 0.0, 0.0]
    assert m.propagate_cr3bp([0, 1, 0, 0, 0, 0], -3.0, 0.0, maximum_step=0.25) == [0, 1, 0, 0, 0, 0]


@pytest.mark.parametrize("t0, tf", [(0.0, 3.0), (1.0, -1.5)])
def test_cr3bp_matches_runge_kutta(t0, tf):
    want = rk4(cr3bp_field, SYNODIC_STATES, t0, tf, 6000, MU_EM)
    for state, expected in zip(SYNODIC_STATES, want):
        assert_states_close(m.propagate_cr3bp(state, tf, MU_EM, initial_time=t0), expected, 1e-9)


@pytest.mark.parametrize("t0, tf", [(1.5, 4.0), (0.5, -2.0)])
def test_bcp_matches_runge_kutta(t0, tf):
    # The Sun's phase depends on absolute time: the initial time matters.
    want = rk4(bcp_field, SYNODIC_STATES, t0, tf, 6000, *BCP)
    for state, expected in zip(SYNODIC_STATES, want):
        got = m.propagate_bcp(state, tf, *BCP, initial_time=t0)
        assert_states_close(got, expected, 1e-9)
        shifted = m.propagate_bcp(state, tf + 1.0, *BCP, initial_time=t0 + 1.0)
        assert np.linalg.norm(np.subtract(shifted, got)) > 1e-6


def test_cr3bp_conserves_the_jacobi_constant():
    for state in SYNODIC_STATES:
        c0 = jacobi(state, MU_EM)
        for tf in (7.0, -7.0, 25.0):
            assert abs(jacobi(m.propagate_cr3bp(state, tf, MU_EM), MU_EM) - c0) < 1e-10 * max(1.0, abs(c0))


def test_bcp_without_sun_mass_is_cr3bp():
    for state in SYNODIC_STATES:
        got = m.propagate_bcp(state, 4.0, MU_EM, 0.0, BCP[2], BCP[3], initial_time=0.7)
        assert_states_close(got, m.propagate_cr3bp(state, 4.0, MU_EM, initial_time=0.7), 1e-11)


@pytest.mark.parametrize(
    "plain, with_stm, params",
    [
        (m.propagate_kepler_dynamics, m.propagate_kepler_dynamics_with_stm, (1.0,)),
        (m.propagate_cr3bp, m.propagate_cr3bp_with_stm, (MU_EM,)),
        (m.propagate_bcp, m.propagate_bcp_with_stm, BCP),
    ],
)
def test_equal_times_return_the_state(plain, with_stm, params):
    state = [0.31, 0.2, 0.1, 0.0, 1.1, 0.0]
    for t0, tf in [(0.0, 0.0), (2.5, 2.5), (0.0, -0.0)]:
        assert plain(state, tf, *params, initial_time=t0) == state
        result = with_stm(state, tf, *params, initial_time=t0)
        assert type(result) is tuple and len(result) == 2
        got, stm = result
        assert got == state
        assert stm == [[1.0 if i == j else 0.0 for j in range(6)] for i in range(6)]
    # Still validated first.
    with pytest.raises(ValueError, match=r"^invalid relative_tolerance: must be greater than zero$"):
        plain(state, 1.0, *params, initial_time=1.0, relative_tolerance=0.0)
    with pytest.raises(ValueError, match=r"^invalid relative_tolerance: must be greater than zero$"):
        with_stm(state, 1.0, *params, initial_time=1.0, relative_tolerance=0.0)
    on_primary = [-params[0] if plain is not m.propagate_kepler_dynamics else 0.0, 0, 0, 0, 0, 0]
    for fn in (plain, with_stm):
        with pytest.raises(m.SingularGeometryError):
            fn(on_primary, 1.0, *params, initial_time=1.0)


# --- state-transition matrices ---------------------------------------------------------------------

@pytest.mark.parametrize("state, mu, t0, duration, rel", KEPLER_CASES)
def test_kepler_stm_matches_lagrange_stm(state, mu, t0, duration, rel):
    got_state, got_stm = m.propagate_kepler_dynamics_with_stm(state, t0 + duration, mu, initial_time=t0)
    analytic = np.array(m.state_transition_matrix_lagrangian(state, duration, mu))
    assert_states_close(got_state, m.propagate_lagrangian(state, duration, mu), 10 * rel)
    got_stm = np.array(got_stm)
    # Row i holds d x_i(tf) / d x_j(t0); compare blockwise in the blocks' own scales.
    for rows in (slice(0, 3), slice(3, 6)):
        for cols in (slice(0, 3), slice(3, 6)):
            block = analytic[rows, cols]
            assert np.max(np.abs(got_stm[rows, cols] - block)) <= 1e-7 * np.max(np.abs(block))


def test_kepler_stm_of_a_circular_orbit():
    # The unit circular orbit over a quarter period: the out-of-plane motion is a harmonic
    # oscillator of unit frequency, and the flow preserves volume.
    state, stm = m.propagate_kepler_dynamics_with_stm([1, 0, 0, 0, 1, 0], math.pi / 2, 1.0)
    assert_states_close(state, [0, 1, 0, -1, 0, 0], 1e-11)
    assert np.linalg.det(stm) == pytest.approx(1.0, abs=1e-9)
    assert stm[2][2] == pytest.approx(0.0, abs=1e-10)
    assert stm[2][5] == pytest.approx(1.0, rel=1e-10)
    assert stm[5][2] == pytest.approx(-1.0, rel=1e-10)


@pytest.mark.parametrize(
    "plain, with_stm, params, t0, tf",
    [
        (m.propagate_cr3bp, m.propagate_cr3bp_with_stm, (MU_EM,), 0.0, 2.5),
        (m.propagate_cr3bp, m.propagate_cr3bp_with_stm, (MU_EM,), 0.4, -1.8),
        (m.propagate_bcp, m.propagate_bcp_with_stm, BCP, 1.2, 3.4),
        (m.propagate_bcp, m.propagate_bcp_with_stm, BCP, 0.0, -2.0),
    ],
)
def test_three_body_stms_match_central_differences(plain, with_stm, params, t0, tf):
    for state in SYNODIC_STATES:
        got_state, stm = with_stm(state, tf, *params, initial_time=t0)
        stm = np.array(stm)
        reference_state = plain(state, tf, *params, initial_time=t0)
        assert_states_close(got_state, reference_state, 1e-9)
        fd = central_differences(
            lambda s: plain(s, tf, *params, initial_time=t0, relative_tolerance=1e-14, absolute_tolerance=1e-14),
            state, 1e-5)
        assert np.max(np.abs(stm - fd)) <= 1e-6 * max(1.0, np.max(np.abs(fd)))
        # Both flows preserve phase-space volume.
        assert np.linalg.det(stm) == pytest.approx(1.0, rel=1e-8)


@pytest.mark.parametrize(
    "with_stm, params, state, t0, duration",
    [
        (m.propagate_kepler_dynamics_with_stm, (3.986004418e14,), LEO_J2000, 7.5e8, 864000.0),
        (m.propagate_cr3bp_with_stm, (MU_EM,), CISLUNAR, 1e9, -2.75),
    ],
)
def test_stms_from_a_large_initial_time_equal_the_runs_from_zero(with_stm, params, state, t0, duration):
    # Neither model depends on time: the state and the matrix over the same interval must not
    # depend on where it starts (the rounding of each t + h used to be lost from the interval).
    got_state, got_stm = with_stm(state, t0 + duration, *params, initial_time=t0)
    zero_state, zero_stm = with_stm(state, duration, *params)
    assert_states_close(got_state, zero_state, 1e-12)
    assert np.max(np.abs(np.subtract(got_stm, zero_stm))) <= 1e-10 * np.max(np.abs(zero_stm))


def test_backward_stm_inverts_the_forward_stm():
    for fn, params in [(m.propagate_cr3bp_with_stm, (MU_EM,)), (m.propagate_bcp_with_stm, BCP),
                       (m.propagate_kepler_dynamics_with_stm, (1.0,))]:
        start = LEO_LIKE if fn is not m.propagate_kepler_dynamics_with_stm else elliptic_state(1.0, 0.5, 1.0)
        end, forward = fn(start, 3.0, *params, initial_time=0.5)
        back, backward = fn(end, 0.5, *params, initial_time=3.0)
        assert_states_close(back, start, 1e-9)
        product = np.array(backward) @ np.array(forward)
        assert np.max(np.abs(product - np.eye(6))) < 1e-8 * np.max(np.abs(forward)) ** 2


def test_stm_with_a_capped_step():
    state = LEO_LIKE
    free = m.propagate_cr3bp_with_stm(state, 2.0, MU_EM)
    assert m.propagate_cr3bp_with_stm(state, 2.0, MU_EM, maximum_step=None) == free
    capped = m.propagate_cr3bp_with_stm(state, 2.0, MU_EM, maximum_step=0.01)
    assert capped != free
    assert np.max(np.abs(np.array(capped[1]) - np.array(free[1]))) < 1e-8 * np.max(np.abs(free[1]))


# --- options and errors ----------------------------------------------------------------------------

GOOD = [0.3, 0.2, 0.1, 0.0, 0.1, 0.0]
AT_P1 = [-MU_EM, 0.0, 0.0, 1.0, 2.0, 3.0]

@pytest.mark.parametrize("fn", [m.propagate_cr3bp, m.propagate_cr3bp_with_stm])
@pytest.mark.parametrize(
    "state, final_time, mu, options, exc, text",
    [
        (GOOD, 1.0, MU_EM, dict(initial_time=NAN, relative_tolerance=-1.0), ValueError, "initial_time must be finite"),
        ([NAN] * 6, NAN, NAN, dict(relative_tolerance=-1.0), ValueError, "final_time must be finite"),
        ([INF] + GOOD[1:], 1.0, NAN, dict(relative_tolerance=-1.0), ValueError, "initial_state must be finite"),
        (AT_P1, 1.0, NAN, dict(relative_tolerance=-1.0), ValueError, "parameters must be finite"),
        (AT_P1, 1.0, 1.5, dict(relative_tolerance=-1.0), ValueError,
         "invalid relative_tolerance: must be greater than zero"),
        (AT_P1, 1.0, 1.5, dict(relative_tolerance=NAN), ValueError, "relative_tolerance must be finite"),
        (AT_P1, 1.0, 1.5, dict(absolute_tolerance=NAN), ValueError, "absolute_tolerance must be finite"),
        (AT_P1, 1.0, 1.5, dict(absolute_tolerance=0.0), ValueError,
         "invalid absolute_tolerance: must be greater than zero"),
        (AT_P1, 1.0, 1.5, dict(maximum_step=INF), ValueError, "maximum_step must be finite"),
        (AT_P1, 1.0, 1.5, dict(maximum_step=0.0), ValueError, "invalid maximum_step: must be greater than zero"),
        (AT_P1, 1.0, 1.5, dict(maximum_step=-1.0), ValueError, "invalid maximum_step: must be greater than zero"),
        (AT_P1, 1.0, 1.5, {}, ValueError, "invalid mu: must lie in the closed interval [0, 1]"),
        (AT_P1, 1.0, MU_EM, {}, m.SingularGeometryError, "singular geometry in CR3BP primary-one distance"),
        ([1 - MU_EM, 0, 0, 0, 0, 0], 1.0, MU_EM, {}, m.SingularGeometryError,
         "singular geometry in CR3BP primary-two distance"),
        ([1e200, 0, 0, 0, 0, 0], 1.0, MU_EM, {}, OverflowError,
         "floating-point overflow in CR3BP primary-one distance"),
    ],
)
def test_cr3bp_errors_in_order(fn, state, final_time, mu, options, exc, text):
    with pytest.raises(exc) as info:
        fn(state, final_time, mu, **options)
    assert str(info.value) == text


@pytest.mark.parametrize("fn", [m.propagate_kepler_dynamics, m.propagate_kepler_dynamics_with_stm])
@pytest.mark.parametrize(
    "state, mu, exc, text",
    [
        (GOOD, 0.0, ValueError, "invalid mu: must be greater than zero"),
        (GOOD, -1.0, ValueError, "invalid mu: must be greater than zero"),
        ([0, 0, 0, 1, 2, 3], 1.0, m.SingularGeometryError, "singular geometry in Kepler dynamics radius"),
    ],
)
def test_kepler_errors(fn, state, mu, exc, text):
    with pytest.raises(exc) as info:
        fn(state, 1.0, mu)
    assert str(info.value) == text


@pytest.mark.parametrize("fn", [m.propagate_bcp, m.propagate_bcp_with_stm])
@pytest.mark.parametrize(
    "params, exc, text",
    [
        ((MU_EM, NAN, 5.0, 1.0), ValueError, "parameters must be finite"),
        ((1.5, -1.0, 0.0, 1.0), ValueError, "invalid mu: must lie in the closed interval [0, 1]"),
        ((MU_EM, -1.0, 0.0, 1.0), ValueError, "invalid mu_sun: must be non-negative"),
        ((MU_EM, 1.0, 0.0, 1.0), ValueError, "invalid rho_sun: must be greater than zero"),
        ((0.25, 1.0, 5.0, 1.0), m.SingularGeometryError, "singular geometry in BCP primary-one distance"),
    ],
)
def test_bcp_errors(fn, params, exc, text):
    with pytest.raises(exc) as info:
        fn([-0.25, 0, 0, 1, 2, 3], 1.0, *params)
    assert str(info.value) == text


@pytest.mark.parametrize("fn", [m.propagate_cr3bp, m.propagate_cr3bp_with_stm])
def test_fall_onto_a_primary_is_a_model_error(fn):
    # mu = 0, at rest in the inertial frame half a unit from the primary: a radial fall reaching
    # it at t = pi / 8.
    with pytest.raises((m.SingularGeometryError, OverflowError, m.IntegrationError)) as info:
        fn([0.5, 0, 0, 0, -0.5, 0], 1.0, 0.0)
    assert "CR3BP" in str(info.value)


# At rest in the rotating frame 1e-3 from the Moon: the fall passes its centre at about 4e-11
# (the frame's rotation leaves an angular momentum of 1e-6), far below what synodic coordinates
# of size one resolve.
INTO_MOON = [1 - MU_EM + 1e-3, 0, 0, 0, 0, 0]
INTO_EARTH = [-MU_EM + 1e-3, 0, 0, 0, 0, 0]
# Co-rotating with the Sun 1e-3 from its centre.
INTO_SUN = [BCP[2] + 1e-3, 0, 0, 0, BCP[3] * (BCP[2] + 1e-3), 0]
FALL = (m.SingularGeometryError, OverflowError, m.IntegrationError)


@pytest.mark.parametrize(
    "fn, state, final_time, params, exc, text",
    [
        (m.propagate_cr3bp, INTO_MOON, 1e-3, (MU_EM,), m.SingularGeometryError,
         "singular geometry in CR3BP primary-two distance"),
        (m.propagate_cr3bp, INTO_EARTH, 1e-3, (MU_EM,), m.SingularGeometryError,
         "singular geometry in CR3BP primary-one distance"),
        (m.propagate_cr3bp, INTO_MOON, -1e-3, (MU_EM,), m.SingularGeometryError,
         "singular geometry in CR3BP primary-two distance"),
        (m.propagate_bcp, INTO_MOON, 1e-3, BCP, m.SingularGeometryError,
         "singular geometry in BCP primary-two distance"),
        (m.propagate_bcp, INTO_SUN, 1e-6, BCP, m.SingularGeometryError, "singular geometry in BCP Sun distance"),
        (m.propagate_kepler_dynamics, [1, 0, 0, 0, 0, 0], 3.0, (1.0,), m.IntegrationError,
         "integration of Kepler dynamics failed: Taylor step size underflow"),
        # The propagations with a transition matrix end where their step size would collapse,
        # with the same errors (an integrator failure there would be an IntegrationError).
        (m.propagate_cr3bp_with_stm, INTO_MOON, 1e-3, (MU_EM,), m.SingularGeometryError,
         "singular geometry in CR3BP primary-two distance"),
        (m.propagate_cr3bp_with_stm, INTO_MOON, -1e-3, (MU_EM,), m.SingularGeometryError,
         "singular geometry in CR3BP primary-two distance"),
        (m.propagate_cr3bp_with_stm, INTO_EARTH, 1e-3, (MU_EM,), m.SingularGeometryError,
         "singular geometry in CR3BP primary-one distance"),
        (m.propagate_bcp_with_stm, INTO_MOON, 1e-3, BCP, m.SingularGeometryError,
         "singular geometry in BCP primary-two distance"),
        (m.propagate_bcp_with_stm, INTO_EARTH, -1e-3, BCP, m.SingularGeometryError,
         "singular geometry in BCP primary-one distance"),
        (m.propagate_bcp_with_stm, INTO_SUN, 1e-6, BCP, m.SingularGeometryError, "singular geometry in BCP Sun distance"),
        (m.propagate_bcp_with_stm, INTO_SUN, -1e-6, BCP, m.SingularGeometryError,
         "singular geometry in BCP Sun distance"),
        (m.propagate_kepler_dynamics_with_stm, [1, 0, 0, 0, 0, 0], 3.0, (1.0,), FALL, "Kepler dynamics"),
    ],
)
def test_falling_into_a_body_ends_in_an_error(fn, state, final_time, params, exc, text):
    with pytest.raises(exc) as info:
        fn(state, final_time, *params)
    assert text in str(info.value)


@pytest.mark.parametrize("tolerance", [1e-8, 1e-10, 1e-13])
@pytest.mark.parametrize("fn, params", [(m.propagate_cr3bp_with_stm, (MU_EM,)), (m.propagate_bcp_with_stm, BCP)])
def test_a_fall_is_caught_at_every_tolerance(fn, params, tolerance):
    # Loose tolerances step over the nearness that stalls the default ones (1e-8 used to come back
    # with a state on the far side of the Moon), tight ones stall farther out.
    with pytest.raises(m.SingularGeometryError, match="primary-two distance"):
        fn(INTO_MOON, 1e-3, *params, relative_tolerance=tolerance, absolute_tolerance=tolerance)


@pytest.mark.parametrize(
    "fn, params",
    [(m.propagate_cr3bp_batch, (MU_EM,)), (m.propagate_bcp_batch, BCP),
     (m.propagate_cr3bp_with_stm_batch, (MU_EM,)), (m.propagate_bcp_with_stm_batch, BCP)],
)
def test_a_batch_row_falling_into_the_moon_fails_the_batch(fn, params):
    with pytest.raises(m.SingularGeometryError, match="primary-two distance"):
        fn(np.array([CISLUNAR, INTO_MOON]), np.array([1.0, 1e-3]), *params, workers=2)
    # Every row falling, backward in time, on several workers.
    with pytest.raises(m.SingularGeometryError, match="primary-two distance"):
        fn(np.array([INTO_MOON] * 8), np.full(8, -1e-3), *params, workers=4)


def at_rest_near(position, velocity, direction, distance):
    """A synodic state `distance` from a body at `position` moving with `velocity` (rotating frame),
    along `direction`, at rest relative to the body in the inertial frame (the rotating frame's
    velocity cancels e_z x r)."""
    u = np.asarray(direction, float) / np.linalg.norm(direction)
    r = distance * u
    return list(np.concatenate([np.asarray(position) + r, np.asarray(velocity) + [r[1], -r[0], 0.0]]))


def body_motion(body, t0):
    if body == "sun":
        c, s = math.cos(BCP[3] * t0), math.sin(BCP[3] * t0)
        return [BCP[2] * c, BCP[2] * s, 0.0], [-BCP[2] * BCP[3] * s, BCP[2] * BCP[3] * c, 0.0]
    return ([1 - MU_EM, 0, 0] if body == "moon" else [-MU_EM, 0, 0]), [0.0, 0.0, 0.0]


FALL_DIRECTIONS = [(0, -1, 0), (0, 1, 0), (0, 0, 1), (-1, 0, 0), (1, 2, 2), (-0.3, -0.9, 0.3)]
CONTEXTS = {"moon": "primary-two distance", "earth": "primary-one distance", "sun": "Sun distance"}


@pytest.mark.parametrize(
    "model, body", [("cr3bp", "moon"), ("cr3bp", "earth"), ("bcp", "moon"), ("bcp", "earth"), ("bcp", "sun")]
)
def test_falls_from_every_direction_end_at_the_body(model, body):
    # At rest 1e-3 from the body, coming in across the line of the primaries (or the Sun's
    # direction) as well as along it. The Taylor form of each run ends at the body; the form with
    # the transition matrix must end there too, with the same error, rather than grind its steps
    # down to an integrator failure.
    plain, with_stm, params = {
        "cr3bp": (m.propagate_cr3bp, m.propagate_cr3bp_with_stm, (MU_EM,)),
        "bcp": (m.propagate_bcp, m.propagate_bcp_with_stm, BCP),
    }[model]
    text = f"singular geometry in {model.upper()} {CONTEXTS[body]}"
    for t0 in (0.0, 1.3):
        for direction in FALL_DIRECTIONS:
            state = at_rest_near(*body_motion(body, t0), direction, 1e-3)
            for tolerance in (1e-8, 1e-10, 1e-12, 1e-14):
                for span in (1.0, -1.0):
                    options = dict(relative_tolerance=tolerance, absolute_tolerance=tolerance, initial_time=t0)
                    for fn in (plain, with_stm):
                        with pytest.raises(m.SingularGeometryError) as info:
                            fn(state, t0 + span, *params, **options)
                        assert str(info.value) == text, (fn.__name__, t0, direction, tolerance, span)


@pytest.mark.parametrize("fn, params", [(m.propagate_cr3bp_with_stm_batch, (MU_EM,)),
                                        (m.propagate_bcp_with_stm_batch, BCP)])
def test_a_batch_of_falls_across_the_line_fails_with_the_body(fn, params):
    across = at_rest_near([1 - MU_EM, 0, 0], [0, 0, 0], (0, -1, 0), 1e-3)
    with pytest.raises(m.SingularGeometryError, match="primary-two distance"):
        fn(np.array([CISLUNAR, across] * 4), np.array([1.0, -1.0] * 4), *params, workers=4)


@pytest.mark.parametrize(
    "mu, primary",
    [(0.0, "one"), (1e-6, "one"), (0.5, "one"), (0.5, "two"), (0.9, "two"), (0.99, "two"), (0.999999, "two"),
     (1.0, "two")],
)
def test_falls_into_either_primary_at_any_mass_ratio(mu, primary):
    # From rest 0.01 from the primary. Primary two's coordinate is rounded at the scale of
    # x + mu (about 1) whatever mu is; primary one may sit at the origin (mu = 0), where only the
    # time stops resolving the fall.
    centre, number = ([-mu, 0, 0], "one") if primary == "one" else ([1 - mu, 0, 0], "two")
    for direction in [(1, 0, 0), (0, -1, 0)]:
        state = at_rest_near(centre, [0, 0, 0], direction, 0.01)
        for span in (2.0, -2.0):
            with pytest.raises(m.SingularGeometryError, match=f"CR3BP primary-{number} distance"):
                m.propagate_cr3bp_with_stm(state, span, mu)
            with pytest.raises(m.SingularGeometryError, match=f"BCP primary-{number} distance"):
                m.propagate_bcp_with_stm(state, span, mu, *BCP[1:])
            if mu > 0.0:
                with pytest.raises(m.SingularGeometryError, match=f"CR3BP primary-{number} distance"):
                    m.propagate_cr3bp(state, span, mu)


@pytest.mark.parametrize("fn, params", [(m.propagate_cr3bp_with_stm, (MU_EM,)), (m.propagate_bcp_with_stm, BCP)])
def test_a_fall_that_ends_before_the_body_returns_its_state(fn, params):
    # The final time comes before the body is reached: the run returns where the two-body fall
    # puts it (1.8e-5 and 3.9e-6 from the Moon), the Earth's and the Sun's pulls being far smaller.
    pytest.importorskip("mpmath")
    fall_time = math.pi / (2 * math.sqrt(2)) * 1e-3**1.5 / math.sqrt(MU_EM)
    for direction, sign, fraction in [((0, -1, 0), 1.0, 0.999), ((1, 2, 2), -1.0, 0.999), ((1, 2, 2), -1.0, 0.9999)]:
        expected = np.linalg.norm(universal_two_body_mp([1e-3, 0, 0, 0, 0, 0], fraction * fall_time, MU_EM)[:3])
        state = at_rest_near([1 - MU_EM, 0, 0], [0, 0, 0], direction, 1e-3)
        final, _ = fn(state, sign * fraction * fall_time, *params)
        distance = np.linalg.norm(np.array(final[:3]) - [1 - MU_EM, 0, 0])
        assert distance == pytest.approx(expected, rel=2e-3)


def moon_pericentre(state, mu):
    """Two-body pericentre about the Moon of a synodic state (the Earth's pull ignored)."""
    r = np.array(state[:3]) - [1 - mu, 0, 0]
    v = np.array(state[3:]) + np.cross([0, 0, 1.0], state[:3])  # inertial velocity, rotating axes
    v = v - np.cross([0, 0, 1.0], [1 - mu, 0, 0])  # relative to the Moon
    h = np.linalg.norm(np.cross(r, v))
    energy = v @ v / 2 - mu / np.linalg.norm(r)
    e = math.sqrt(1 + 2 * energy * h * h / mu**2)
    return h * h / (mu * (1 + e))


def kepler_energy(s, mu):
    return np.dot(s[3:], s[3:]) / 2 - mu / np.linalg.norm(s[:3])


# Nearly radial passes of the Earth and the Moon whose two-body pericentre, at the start, may lie
# inside the encounter radius, while the rest of the pull turns their small angular momentum on
# the way in and the run itself passes outside it, at the given multiple of the radius (its
# closest approach measured along the Taylor form of the same run). With the tolerance that sets
# that radius.
NEAR_RADIUS_PASSES = [
    ("cr3bp", "earth", [-0.04840645751261491, -0.14047362673256122, 0.10170751005377716,
                        -0.14073770666648686, 0.03639703348318582, 0.00010084093583102642], 1.3, 2.0, 1e-12),  # 1.50
    ("bcp", "earth", [0.10431964708692876, 0.06909237764787109, 0.05003348360941984,
                      -0.04187564136479162, -0.18268656967487873, -0.04765177674337514], 0.0,
     0.12114939008080598, 1.0700361336271697e-10),  # 1.34
    ("cr3bp", "earth", [0.09498529041990623, 0.024443720120919468, 0.11319525300680809,
                        0.211478331559908, -0.06448257973310642, 0.19809695427824425], 0.0, -0.06463360109356169,
     1e-12),  # 1.59
    ("cr3bp", "moon", [0.9929629799061513, 0.005325997948449104, 0.004209150219104578,
                       0.0068895103401277955, -0.005385023840984603, -0.0015559994130573877], 1.3,
     1.315387047097423, 1e-10),  # 1.03
    ("bcp", "earth", [-0.12391633900030849, 0.03256093218428673, -0.1005677339752496,
                      0.03274015177722332, 0.1116485356410224, -0.00023712746482736424], 0.0, -0.12301402304219447,
     1e-9),  # 1.55
    ("bcp", "moon", [0.9812737624679814, -0.001909337452428818, -0.00397329183019102,
                     0.4891997118437299, 0.1491329713155112, 0.2995198401533912], -2.0, -1.9950487618785193,
     1e-9),  # 1.03
]


@pytest.mark.parametrize("model, body, state, t0, tf, tolerance", NEAR_RADIUS_PASSES)
def test_a_pass_just_outside_the_encounter_radius_returns(model, body, state, t0, tf, tolerance):
    plain, with_stm, params = {
        "cr3bp": (m.propagate_cr3bp, m.propagate_cr3bp_with_stm, (MU_EM,)),
        "bcp": (m.propagate_bcp, m.propagate_bcp_with_stm, BCP),
    }[model]
    options = dict(initial_time=t0, relative_tolerance=tolerance, absolute_tolerance=tolerance)
    final, stm = with_stm(state, tf, *params, **options)
    assert np.all(np.isfinite(final)) and np.all(np.isfinite(stm))
    assert np.all(np.isfinite(plain(state, tf, *params, **options)))
    # Its twin with no angular momentum about the body (the same start and radial speed, in the
    # inertial frame) falls into it: still refused, with the body's error.
    centre = np.array(body_motion(body, t0)[0])
    r = np.array(state[:3]) - centre
    w = np.array(state[3:]) + [-r[1], r[0], 0.0]
    radial = (w @ r) / (r @ r) * r
    fall = list(np.concatenate([state[:3], radial - [-r[1], r[0], 0.0]]))
    with pytest.raises(m.SingularGeometryError) as info:
        with_stm(fall, tf, *params, **options)
    assert str(info.value) == f"singular geometry in {model.upper()} {CONTEXTS[body]}"


# Near misses of 1e-6 units, there and back (the fall of INTO_MOON with a transverse speed
# added, and a nearly radial two-body orbit): each keeps its integral.
MOON_FLYBY = [1 - MU_EM + 1e-3, 0, 0, 0, -1e-3 + 0.156, 0]


@pytest.mark.parametrize(
    "fn, integral, state, final_time, params",
    [
        (m.propagate_cr3bp, jacobi, MOON_FLYBY, 1e-3, MU_EM),
        (m.propagate_cr3bp_with_stm, jacobi, MOON_FLYBY, 1e-3, MU_EM),
        (m.propagate_cr3bp_with_stm, jacobi, MOON_FLYBY, -1e-3, MU_EM),
        (m.propagate_kepler_dynamics, kepler_energy, [1, 0, 0, 0, math.sqrt(2e-6), 0], 2.0, 1.0),
        (m.propagate_kepler_dynamics_with_stm, kepler_energy, [1, 0, 0, 0, math.sqrt(2e-6), 0], 2.0, 1.0),
    ],
)
def test_a_near_miss_keeps_its_integral(fn, integral, state, final_time, params):
    if integral is jacobi:
        assert 0.9e-6 < moon_pericentre(state, params) < 1.1e-6
    result = fn(state, final_time, params)
    final = result[0] if isinstance(result, tuple) else result
    assert abs(integral(final, params) / integral(state, params) - 1) < 1e-5
    # It went round the body (the pericentre comes at about a third of the interval) and back
    # out to over a hundred pericentre distances.
    centre = [1 - MU_EM, 0, 0] if integral is jacobi else [0, 0, 0]
    assert np.linalg.norm(np.array(final[:3]) - centre) > 1e-4


@pytest.mark.parametrize("fn", [m.propagate_cr3bp, m.propagate_cr3bp_with_stm])
def test_a_massless_primary_is_no_obstacle(fn):
    # mu = 0: a circular orbit about primary one that sits 1e-9 from the massless primary two.
    result = fn([1, 1e-9, 0, 0, 0, 0], 1.0, 0.0)
    final = result[0] if isinstance(result, tuple) else result
    assert np.allclose(final, [1, 1e-9, 0, 0, 0, 0], rtol=0, atol=1e-12)


def test_arguments_are_converted_before_the_length_check():
    for fn, params in [(m.propagate_cr3bp, (MU_EM,)), (m.propagate_bcp_with_stm, BCP)]:
        with pytest.raises(TypeError) as info:
            fn([1.0] * 5, "x", *params)
        assert info.value.__notes__ == ["while processing 'final_time'"]
        with pytest.raises(TypeError) as info:
            fn([1.0] * 7, 1.0, *params, maximum_step="x")
        assert info.value.__notes__ == ["while processing 'maximum_step'"]
        with pytest.raises(TypeError) as info:
            fn("abcdef", 1.0, *params)
        assert info.value.__notes__ == ["while processing 'state'"]
        # Only maximum_step takes None.
        with pytest.raises(TypeError) as info:
            fn([1.0] * 5, 1.0, *params, initial_time=None)
        assert info.value.__notes__ == ["while processing 'initial_time'"]
        for n in (5, 7):
            with pytest.raises(ValueError) as info:
                fn([0.5] * n, NAN, *params, relative_tolerance=-1.0)
            assert str(info.value) == f"dimension mismatch: expected 6, got {n}"
    with pytest.raises(TypeError) as info:
        m.propagate_bcp(GOOD, 1.0, MU_EM, BCP[1], "rho", BCP[3])
    assert info.value.__notes__ == ["while processing 'rho_sun'"]
    # Tuples, integers and keywords.
    assert m.propagate_kepler_dynamics((1, 0, 0, 0, 1, 0), 2, 1) == m.propagate_kepler_dynamics(
        [1.0, 0.0, 0.0, 0.0, 1.0, 0.0], mu=1.0, final_time=2.0)
    assert m.propagate_bcp_with_stm(GOOD, 1.0, *BCP, 0.5, 1e-12, 1e-12, None) == m.propagate_bcp_with_stm(
        omega_sun=BCP[3], rho_sun=BCP[2], mu_sun=BCP[1], mu=BCP[0], state=tuple(GOOD), final_time=1.0,
        initial_time=0.5)


@pytest.mark.parametrize(
    "fn, params",
    [(m.propagate_kepler_dynamics, (1.0,)), (m.propagate_cr3bp, (MU_EM,)), (m.propagate_bcp, BCP),
     (m.propagate_cr3bp_with_stm, (MU_EM,))],
)
def test_option_defaults(fn, params):
    state = GOOD if fn is not m.propagate_kepler_dynamics else [1.0, 0.0, 0.1, 0.0, 1.1, 0.0]
    default = fn(state, 2.0, *params)
    assert fn(state, 2.0, *params, initial_time=0.0, relative_tolerance=1e-12, absolute_tolerance=1e-12,
              maximum_step=None) == default
    # Each default is the value itself, not merely something close to it.
    for options in (dict(relative_tolerance=2e-12), dict(absolute_tolerance=2e-12), dict(initial_time=1e-9)):
        assert fn(state, 2.0, *params, **options) != default


# --- batches ---------------------------------------------------------------------------------------

def kepler_rows(n):
    rng = np.random.default_rng(5)
    return np.array([elliptic_state(rng.uniform(0.8, 2.0), rng.uniform(0.0, 0.8), 1.0, rng.uniform(0, 6),
                                    rng.uniform(0, 3)) for _ in range(n)])


def synodic_rows(n):
    return np.array([SYNODIC_STATES[k % len(SYNODIC_STATES)] for k in range(n)]) + 1e-3 * np.arange(n)[:, None]


BATCHES = [
    # batch, single, shared parameters, rows, a state on the singular point
    (m.propagate_kepler_dynamics_batch, m.propagate_kepler_dynamics, (1.0,), kepler_rows, [0.0] * 6),
    (m.propagate_cr3bp_batch, m.propagate_cr3bp, (MU_EM,), synodic_rows, AT_P1),
    (m.propagate_bcp_batch, m.propagate_bcp, BCP, synodic_rows, AT_P1),
    (m.propagate_kepler_dynamics_with_stm_batch, m.propagate_kepler_dynamics_with_stm, (1.0,), kepler_rows,
     [0.0] * 6),
    (m.propagate_cr3bp_with_stm_batch, m.propagate_cr3bp_with_stm, (MU_EM,), synodic_rows, AT_P1),
    (m.propagate_bcp_with_stm_batch, m.propagate_bcp_with_stm, BCP, synodic_rows, AT_P1),
]
IDS = [b[0].__name__ for b in BATCHES]


def as_arrays(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("batch, single, params, rows, singular", BATCHES, ids=IDS)
def test_batches_equal_single_calls(batch, single, params, rows, singular):
    states = rows(13)
    final_times = np.linspace(-2.0, 3.0, 13)
    options = dict(initial_time=0.25, relative_tolerance=1e-10, absolute_tolerance=1e-11, maximum_step=0.5)
    singles = [single(s, t, *params, **options) for s, t in zip(states, final_times)]
    want = [np.array([r[k] if isinstance(r, tuple) else r for r in singles]) for k in range(len(as_arrays(singles[0])))]
    for workers in (0, 1, 3, 1024):
        got = as_arrays(batch(states, final_times, *params, **options, workers=workers))
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert g.dtype == np.float64 and g.shape == w.shape and g.flags.c_contiguous
            assert np.array_equal(g, w)
    # Any strides: every other row of a Fortran-ordered array, every third time.
    wide = np.asfortranarray(np.repeat(states, 2, axis=0))[::2]
    got = as_arrays(batch(wide, np.repeat(final_times, 3)[::3], *params, **options, workers=2))
    for g, w in zip(got, want):
        assert np.array_equal(g, w)
    # Defaults are those of the single calls.
    got = as_arrays(batch(states[:2], final_times[:2], *params))
    for k, (s, t) in enumerate(zip(states[:2], final_times[:2])):
        one = as_arrays(single(s, t, *params))
        for g, w in zip(got, one):
            assert np.array_equal(g[k], np.array(w))


@pytest.mark.parametrize("batch, single, params, rows, singular", BATCHES, ids=IDS)
def test_batch_shapes_and_errors(batch, single, params, rows, singular):
    stm = batch.__name__.endswith("_with_stm_batch")
    empty = as_arrays(batch(np.zeros((0, 6)), np.zeros(0), *params))
    assert [e.shape for e in empty] == ([(0, 6), (0, 6, 6)] if stm else [(0, 6)])
    # Shape checks come before the worker limit; the worker limit before any row.
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 6, got 5$"):
        batch(np.zeros((3, 5)), np.zeros(4), *params, workers=2000)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 4$"):
        batch(rows(3), np.zeros(4), *params, workers=2000)
    with pytest.raises(ValueError, match=r"^invalid workers: must not exceed 1024$"):
        batch(np.full((2, 6), NAN), np.zeros(2), *params, workers=2000)
    with pytest.raises(OverflowError):
        batch(rows(2), np.zeros(2), *params, workers=-1)
    for name, args in [("states", (np.ones((3, 6), dtype=np.float32), np.zeros(3))),
                       ("states", ([[1.0] * 6] * 3, np.zeros(3))),
                       ("final_times", (rows(3), np.zeros((3, 1)))),
                       ("final_times", (rows(3), [0.0] * 3))]:
        with pytest.raises(TypeError) as info:
            batch(*args, *params)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError) as info:
        batch(rows(3), np.zeros(3), *params, maximum_step="x")
    assert info.value.__notes__ == ["while processing 'maximum_step'"]
    # Rows 2 and 5 fail: row 2's error wins on every pool; every later row still runs.
    states, final_times = rows(8), np.ones(8)
    states[2] = singular
    final_times[5] = NAN
    for workers in (0, 1, 4):
        with pytest.raises(m.SingularGeometryError):
            batch(states, final_times, *params, workers=workers)
    states[2] = rows(3)[2]
    with pytest.raises(ValueError, match=r"^final_time must be finite$"):
        batch(states, final_times, *params, workers=4)
    # A shared option error is every row's error.
    with pytest.raises(ValueError, match=r"^invalid maximum_step: must be greater than zero$"):
        batch(rows(3), np.ones(3), *params, maximum_step=0.0)


LEO_ROWS, FIVES = np.tile(LEO_LIKE, (400, 1)), np.full(400, 5.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda: m.propagate_cr3bp_batch(LEO_ROWS, FIVES, MU_EM, workers=1),
        lambda: m.propagate_bcp_with_stm_batch(LEO_ROWS[:200], FIVES[:200], *BCP, workers=1),
        lambda: m.propagate_kepler_dynamics([1, 0, 0, 0, 1, 0], 5e4, 1.0),
        lambda: m.propagate_cr3bp_with_stm(LEO_LIKE, 1000.0, MU_EM),
    ],
    ids=["cr3bp_batch", "bcp_with_stm_batch", "kepler", "cr3bp_with_stm"],
)
def test_propagations_release_the_interpreter_lock(call, assert_releases_lock):
    # A Python thread runs while the call is still in progress (holding the lock would keep it waiting
    # until the call returns). The inputs are built beforehand: only the call itself may let it run.
    assert_releases_lock(call)
