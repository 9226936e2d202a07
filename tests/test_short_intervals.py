"""Adaptive propagations over intervals shorter than the integrator's small-step threshold
(|tf - t0| below about 10 |t0| eps), as time grids built by floating-point arithmetic produce
them: the propagations with a transition matrix, the zero-order-hold schedules and legs and
the Pontryagin propagations.

References: over such an interval the flow is x0 + f(t0, x0) dt and the transition matrix
I + A dt to first order, with the natural fields written here and A their central differences;
the Taylor-series propagation of the same state; a schedule or leg with an extra, nearly
empty segment ends where the one without it ends.
"""

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import bcp_field, cr3bp_field, point_mass

MU_EM = 0.01215058439470971
BCP = (MU_EM, 328900.55970856483, 388.811143, -0.925195985)  # mu, mu_sun, rho_sun, omega_sun

# (t0, tf): 1e6 + 1e-9 lies 1.05e-9 past 1e6, below the threshold 2.2e-9 there; the last pair
# is one unit in the last place apart.
SHORT = [(1e6, 1e6 + 1e-9), (1e6 + 1e-9, 1e6), (2.5, 2.5000000000000004)]


def kepler_field(t, s, mu):
    return np.concatenate([s[3:], point_mass(s[:3], mu)])


def state_jacobian(field, t, s, params, h=1e-6):
    columns = []
    for j in range(len(s)):
        e = np.zeros(len(s))
        e[j] = h
        columns.append((field(t, s + e, *params) - field(t, s - e, *params)) / (2 * h))
    return np.array(columns).T


NATURAL = [
    (m.propagate_kepler_dynamics, m.propagate_kepler_dynamics_with_stm, kepler_field, (1.0,),
     [1.0, 0.1, -0.2, 0.05, 0.9, 0.3]),
    (m.propagate_cr3bp, m.propagate_cr3bp_with_stm, cr3bp_field, (MU_EM,), [0.82, 0.0, 0.02, 0.0, 0.16, 0.01]),
    (m.propagate_bcp, m.propagate_bcp_with_stm, bcp_field, BCP, [1.1, 0.05, 0.0, 0.01, -0.3, 0.02]),
]


@pytest.mark.parametrize("t0, tf", SHORT)
@pytest.mark.parametrize("plain, with_stm, field, params, x0", NATURAL)
def test_state_and_transition_matrix_over_a_short_interval(plain, with_stm, field, params, x0, t0, tf):
    dt = tf - t0
    x0 = np.array(x0)
    state, stm = with_stm(list(x0), tf, *params, t0)
    np.testing.assert_allclose(state, x0 + field(t0, x0, *params) * dt, rtol=0, atol=2e-15)
    np.testing.assert_allclose(state, plain(list(x0), tf, *params, t0), rtol=0, atol=2e-15)
    a = state_jacobian(field, t0, x0, params)
    np.testing.assert_allclose(stm, np.eye(6) + a * dt, rtol=0, atol=1e-6 * abs(dt) * np.abs(a).max() + 4e-16)


# (propagate, state, controls of two segments, trailing constants)
ZOH = [
    (m.propagate_zoh_kepler, [0.1, -1.1, 0.3, 0.01, 0.9, -0.2, 1.0],
     [[0.05, 0.6, -0.3, 0.2], [0.04, -0.2, 0.9, 0.1]], (0.1,)),
    (m.propagate_zoh_cr3bp, [0.8, 0.0, 0.05, 0.0, 0.2, 0.0, 1.0],
     [[0.02, 1.0, 0.0, 0.0], [0.01, 0.0, 1.0, 0.2]], (0.2, MU_EM)),
    (m.propagate_zoh_equinoctial, [1.1, 0.05, -0.02, 0.01, 0.02, 0.3, 1.0],
     [[0.05, 0.1, 1.0, 0.0], [0.04, -0.3, 0.8, 0.2]], (0.1,)),
    (m.propagate_zoh_solar_sail, [1.0, 0.0, 0.01, 0.0, 1.0, 0.05], [[0.3, 0.2], [-0.4, 1.0]], (0.05,)),
]


@pytest.mark.parametrize("backward", [False, True])
@pytest.mark.parametrize("propagate, state, controls, constants", ZOH)
def test_a_nearly_empty_schedule_segment_changes_nothing(propagate, state, controls, constants, backward):
    plain = propagate(state, [0.0, 0.5, 1.0], controls, *constants, backward)
    split = propagate(state, [0.0, 0.5, 0.5000000000000004, 1.0], controls + controls[1:], *constants, backward)
    np.testing.assert_allclose(split, plain, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("backward", [False, True])
@pytest.mark.parametrize("t0, tf", [(1e6, 1e6 + 1e-9), (2.5, 2.5000000000000004)])
def test_zoh_schedule_over_a_short_interval(t0, tf, backward):
    # No thrust and no mass flow: two-body motion with the mass carried along; a backward
    # schedule starts at its last boundary.
    x0 = np.array([0.1, -1.1, 0.3, 0.01, 0.9, -0.2, 1.0])
    got = m.propagate_zoh_kepler(list(x0), [t0, tf], [[0.0, 1.0, 0.0, 0.0]], 0.0, backward)
    dt = t0 - tf if backward else tf - t0
    want = np.append(x0[:6] + kepler_field(t0, x0[:6], 1.0) * dt, 1.0)
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-15)


def test_a_model_failure_over_a_short_interval_is_the_model_error():
    # The mass flow empties the tank well within the nanosecond.
    with pytest.raises(ValueError, match="^invalid mass: must be greater than zero$"):
        m.propagate_zoh_kepler([0.1, -1.1, 0.3, 0.01, 0.9, -0.2, 1.0], [1e6, 1e6 + 1e-9], [[1.0, 1, 0, 0]], 1e10)


def test_a_collapsing_step_still_fails():
    # A radial fall reaches the centre at t = pi / (2 sqrt 2), where the steps collapse.
    with pytest.raises(m.IntegrationError, match=r"^integration of Kepler dynamics failed: Step size became too small"):
        m.propagate_kepler_dynamics_with_stm([1.0, 0, 0, 0, 0, 0], 5.0, 1.0)


PONTRYAGIN = [
    (m.propagate_pontryagin_cartesian, m.pontryagin_cartesian_rhs,
     [1.05, 0.2, -0.1, -0.15, 0.95, 0.08, 0.85, 0.3, -0.2, 0.1, 0.4, -0.7, 0.25, 0.6]),
    (m.propagate_pontryagin_equinoctial, m.pontryagin_equinoctial_rhs,
     [1.2, 0.08, -0.05, 0.03, -0.02, 0.9, 0.85, 0.3, -0.2, 0.5, 0.4, -0.7, 0.25, 0.6]),
]


@pytest.mark.parametrize("t0, tf", SHORT)
@pytest.mark.parametrize("optimality, params", [(m.Optimality.Mass, [1.0, 0.05, 0.7, 0.1, 1.3]),
                                                (m.Optimality.Time, [1.0, 0.05, 0.7])])
@pytest.mark.parametrize("propagate, rhs, x0", PONTRYAGIN)
def test_pontryagin_propagation_over_a_short_interval(propagate, rhs, x0, optimality, params, t0, tf):
    got = propagate(x0, tf, optimality, params, t0)
    want = np.array(x0) + np.array(rhs(x0, optimality, params)) * (tf - t0)
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-15)


@pytest.mark.parametrize("cut", [0.0, 1.0])
@pytest.mark.parametrize("start", [0.0, 1e6])
def test_a_leg_with_a_nearly_empty_segment_matches_the_leg_without_it(start, cut):
    x0 = [1.0, 0.05, 0.02, -0.03, 1.0, 0.1, 1.0]
    xf = [0.2, 0.95, 0.1, -0.95, 0.25, 0.05, 0.95]
    controls = [[0.05, 0.6, -0.3, 0.2], [0.04, -0.2, 0.9, 0.1], [0.06, 0.1, 0.1, -0.8], [0.03, 0.5, 0.5, 0.5]]
    grid = [start + t for t in (0.0, 0.4, 0.9, 1.3, 1.8)]
    # Two units in the last place after the second boundary: below the threshold at both starts.
    split_grid = grid[:2] + [float(np.nextafter(np.nextafter(grid[1], 2e6), 2e6))] + grid[2:]
    leg = m.ZohLeg(m.ZohModel.Kepler, x0, controls, xf, grid, [0.1], cut)
    split = m.ZohLeg(m.ZohModel.Kepler, x0, controls[:2] + controls[1:], xf, split_grid, [0.1], cut)
    np.testing.assert_allclose(split.mismatch_constraints(), leg.mismatch_constraints(), rtol=1e-9, atol=1e-11)
    # The blocks of the initial and final states.
    for got, want in zip(split.mismatch_jacobian()[:2], leg.mismatch_jacobian()[:2]):
        np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-9)
