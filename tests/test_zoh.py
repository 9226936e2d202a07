"""Zero-order-hold models: right-hand-side functions and schedule propagations.

The right-hand sides are checked against the equations written out in NumPy in
the shared references (and the equinoctial one also through the chain rule
against the Cartesian thrust model). Propagations are checked against a
fixed-step RK4 integration, segment by segment with the held controls, against
the rocket equation far from the central body, against the analytic
propagate_lagrangian for coasting segments, and by returning backward to the
start.
"""

import math

import numpy as np
import pytest

from orvik_native import _orvik_native as on
from reference import rk4, zoh_cr3bp, zoh_equinoctial, zoh_kepler, zoh_solar_sail


def rk4_schedule(f, x, boundaries, controls, constants, backward=False):
    """Segment by segment with the held controls; a state per leading row."""
    x = np.array(x, float)
    order = range(len(controls) - 1, -1, -1) if backward else range(len(controls))
    for i in order:
        t0, t1 = (boundaries[i + 1], boundaries[i]) if backward else (boundaries[i], boundaries[i + 1])
        steps = max(1, math.ceil(abs(t1 - t0) / 2e-3))
        x = rk4(lambda t, y, p: f(y, p), x, t0, t1, steps, list(controls[i]) + list(constants))
    return x


# --- fixtures ---------------------------------------------------------------------------------

KEPLER_STATE = [1.05, 0.1, 0.02, -0.08, 0.98, 0.05, 1.0]
CR3BP_STATE = [0.82, 0.05, 0.03, 0.02, 0.15, -0.01, 1.0]   # between Earth and Moon
CR3BP_MU = 0.01215058560962404
EQ_STATE = [1.1, 0.05, -0.03, 0.02, 0.01, 0.4, 1.0]
SAIL_STATE = [1.0, 0.05, 0.01, -0.02, 1.02, 0.03]

# name: (propagate, rhs-of-test, state, boundaries, controls, constants, tolerance)
SCHEDULES = {
    "kepler": (on.propagate_zoh_kepler, zoh_kepler, KEPLER_STATE, [0.0, 0.7, 1.5, 2.6],
               [[0.02, 0.6, 0.8, 0.0], [0.0, 1.0, 0.0, 0.0], [0.05, -0.3, 1.1, 0.4]], [0.3]),
    "cr3bp": (on.propagate_zoh_cr3bp, zoh_cr3bp, CR3BP_STATE, [0.0, 0.3, 0.5, 0.9],
              [[0.01, 1.0, 0.0, 0.0], [0.02, 0.0, -1.0, 0.2], [0.0, 0.0, 0.0, 1.0]], [0.4, CR3BP_MU]),
    "equinoctial": (on.propagate_zoh_equinoctial, zoh_equinoctial, EQ_STATE, [0.0, 1.0, 2.2],
                    [[0.03, 0.2, 0.9, 0.1], [0.01, -1.0, 0.5, -0.7]], [0.5]),
    "sail": (on.propagate_zoh_solar_sail, zoh_solar_sail, SAIL_STATE, [0.0, 0.8, 1.9, 3.0],
             [[0.6, 0.3], [-0.4, 1.2], [0.2, -2.0]], [0.08]),
}


def propagate(name, state=None, backward=False, **kwargs):
    fn, _, x0, bounds, controls, constants = SCHEDULES[name]
    return fn(x0 if state is None else state, bounds, controls, *constants, backward, **kwargs)


# --- right-hand sides -------------------------------------------------------------------------

RHS_CASES = [
    # (function, batch, NumPy rhs, state, controls (per-row part), shared constants)
    (on.zoh_kepler_rhs, on.zoh_kepler_rhs_batch, zoh_kepler, KEPLER_STATE, (0.3, [0.2, -1.4, 0.5]), [0.7]),
    (on.zoh_cr3bp_rhs, on.zoh_cr3bp_rhs_batch, zoh_cr3bp, CR3BP_STATE, (0.1, [0.0, 0.6, -2.0]), [0.2, CR3BP_MU]),
    (on.zoh_equinoctial_rhs, on.zoh_equinoctial_rhs_batch, zoh_equinoctial, EQ_STATE, (0.2, [0.3, 0.8, -0.6]),
     [0.4]),
    (on.zoh_solar_sail_rhs, on.zoh_solar_sail_rhs_batch, zoh_solar_sail, SAIL_STATE, (0.7, -2.5), [0.3]),
]


def rhs_params(case_controls, constants):
    a, b = case_controls
    return ([a] + list(b) if isinstance(b, list) else [a, b]) + list(constants)


@pytest.mark.parametrize("case", RHS_CASES, ids=["kepler", "cr3bp", "equinoctial", "sail"])
def test_rhs_matches_equations_and_batch_matches_scalar(case):
    fn, batch, f, state, controls, constants = case
    rng = np.random.default_rng(7)
    states = np.array(state) + rng.uniform(-0.05, 0.05, size=(9, len(state)))
    firsts = controls[0] + rng.uniform(-0.1, 0.1, size=9)
    if isinstance(controls[1], list):
        seconds = np.array(controls[1]) + rng.uniform(-0.3, 0.3, size=(9, 3))
    else:
        seconds = controls[1] + rng.uniform(-0.3, 0.3, size=9)
    singles = []
    for i in range(9):
        second = seconds[i].tolist() if seconds.ndim == 2 else float(seconds[i])
        got = fn(states[i].tolist(), float(firsts[i]), second, *constants)
        assert isinstance(got, list) and len(got) == len(state)
        expected = f(states[i], rhs_params((float(firsts[i]), second), constants))
        np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-15)
        singles.append(got)
    for workers in (0, 1, 3):
        out = batch(states, firsts, seconds, *constants, workers=workers)
        assert out.shape == (9, len(state)) and out.dtype == np.float64
        np.testing.assert_array_equal(out, np.array(singles))
    empty = batch(np.zeros((0, len(state))), np.zeros(0),
                  np.zeros((0, 3)) if seconds.ndim == 2 else np.zeros(0), *constants)
    assert empty.shape == (0, len(state))


def test_equinoctial_rhs_agrees_with_cartesian_thrust_through_the_element_jacobian():
    # d(cartesian)/dt = J d(elements)/dt with the RTN thrust turned into a Cartesian acceleration.
    thrust, rtn, c = 0.4, np.array([0.3, 0.8, -0.6]), 0.2
    for elements in ([1.1, 0.05, -0.03, 0.02, 0.01, 0.4], [2.3, -0.4, 0.3, -0.2, 0.5, 4.0]):
        m = 0.8
        deq = np.array(on.zoh_equinoctial_rhs(elements + [m], thrust, rtn.tolist(), c))
        cart = np.array(on.modified_equinoctial_to_cartesian(elements, 1.0))
        r, v = cart[:3], cart[3:]
        rhat = r / np.linalg.norm(r)
        nhat = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
        that = np.cross(nhat, rhat)
        u = rtn[0] * rhat + rtn[1] * that + rtn[2] * nhat
        dcart = np.array(on.zoh_kepler_rhs(cart.tolist() + [m], thrust, u.tolist(), c))
        jac = np.array(on.modified_equinoctial_to_cartesian_jacobian(elements, 1.0))
        np.testing.assert_allclose(jac @ deq[:6], dcart[:6], rtol=0, atol=1e-12)
        assert deq[6] == dcart[6]


def test_rhs_direction_is_used_unchanged():
    base = on.zoh_kepler_rhs(KEPLER_STATE, 0.3, [0.6, 0.0, 0.8], 0.5)
    doubled = on.zoh_kepler_rhs(KEPLER_STATE, 0.3, [1.2, 0.0, 1.6], 0.5)
    gravity = on.zoh_kepler_rhs(KEPLER_STATE, 0.3, [0.0, 0.0, 0.0], 0.5)
    np.testing.assert_allclose(np.subtract(doubled[3:6], gravity[3:6]),
                               2 * np.subtract(base[3:6], gravity[3:6]), rtol=1e-14, atol=1e-16)
    assert doubled[6] == base[6] == gravity[6] == pytest.approx(-0.15, rel=1e-15)


def test_rhs_argument_and_length_errors_in_order():
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 2$"):
        on.zoh_kepler_rhs([1.0] * 6, 0.1, [1.0, 0.0], 0.1)      # direction before state
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 7, got 6$"):
        on.zoh_cr3bp_rhs([1.0] * 6, 0.1, [1.0, 0.0, 0.0], 0.1, 0.01)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 6, got 7$"):
        on.zoh_solar_sail_rhs([1.0] * 7, 0.1, 0.2, 0.1)
    with pytest.raises(TypeError) as info:
        on.zoh_equinoctial_rhs(EQ_STATE, "x", [1.0, 0.0, 0.0], 0.1)
    assert "while processing 'thrust'" in info.value.__notes__
    # Model errors come through unchanged.
    with pytest.raises(ValueError, match=r"^invalid mass: must be greater than zero$"):
        on.zoh_kepler_rhs(KEPLER_STATE[:6] + [0.0], 0.1, [1.0, 0.0, 0.0], 0.1)
    with pytest.raises(on.SingularGeometryError, match="ZOH solar-sail angular momentum"):
        on.zoh_solar_sail_rhs([1.0, 2.0, 3.0, 2.0, 4.0, 6.0], 0.1, 0.2, 0.1)
    with pytest.raises(ValueError, match=r"^invalid mu: must lie in the closed interval \[0, 1\]$"):
        on.zoh_cr3bp_rhs(CR3BP_STATE, 0.1, [1.0, 0.0, 0.0], 0.1, 1.0000001)


def test_rhs_batch_errors_in_order():
    states = np.tile(KEPLER_STATE, (5, 1))
    direction = np.tile([1.0, 0.0, 0.0], (5, 1))
    with pytest.raises(TypeError) as info:
        on.zoh_kepler_rhs_batch(states.tolist(), np.ones(5), direction, 0.1)
    assert "while processing 'states'" in info.value.__notes__
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 7, got 6$"):
        on.zoh_kepler_rhs_batch(states[:, :6], np.ones(4), direction[:, :2], 0.1)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 2$"):
        on.zoh_kepler_rhs_batch(states, np.ones(4), direction[:, :2], 0.1)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 5, got 4$"):
        on.zoh_kepler_rhs_batch(states, np.ones(4), direction[:3], 0.1)  # thrust before direction rows
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 5, got 3$"):
        on.zoh_kepler_rhs_batch(states, np.ones(5), direction[:3], 0.1)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 5, got 4$"):
        on.zoh_solar_sail_rhs_batch(np.tile(SAIL_STATE, (5, 1)), np.ones(5), np.ones(4), 0.1)
    with pytest.raises(ValueError, match=r"^invalid workers: must not exceed 1024$"):
        on.zoh_kepler_rhs_batch(states[:0], np.ones(0), direction[:0], 0.1, 1025)
    with pytest.raises(OverflowError) as info:
        on.zoh_kepler_rhs_batch(states, np.ones(5), direction, 0.1, -1)
    assert "while processing 'workers'" in info.value.__notes__
    # Rows 3 and 7 fail; the lowest is raised (the messages differ by their rows' causes).
    many = np.tile(KEPLER_STATE, (9, 1))
    many[3, 6] = -1.0
    many[7, :3] = 0.0
    for workers in (0, 1, 4):
        with pytest.raises(ValueError, match="invalid mass"):
            on.zoh_kepler_rhs_batch(many, np.ones(9), np.tile([1.0, 0.0, 0.0], (9, 1)), 0.1, workers)


# --- schedule propagations against the reference ----------------------------------------------

@pytest.mark.parametrize("name", list(SCHEDULES))
def test_schedule_propagation_matches_rk4_both_ways(name):
    fn, f, x0, bounds, controls, constants = SCHEDULES[name]
    expected = rk4_schedule(f, x0, bounds, controls, constants)
    forward = propagate(name)
    assert isinstance(forward, list) and len(forward) == len(x0)
    np.testing.assert_allclose(forward, expected, rtol=0, atol=2e-11)
    # Backward from the end returns to the start (controls in reverse order).
    back = propagate(name, state=forward, backward=True)
    np.testing.assert_allclose(back, x0, rtol=0, atol=1e-10)
    # Backward from an arbitrary end state follows the reference backward.
    end = np.array(x0) + 0.01
    np.testing.assert_allclose(propagate(name, state=end.tolist(), backward=np.True_),
                               rk4_schedule(f, end, bounds, controls, constants, backward=True),
                               rtol=0, atol=2e-11)


def test_segments_hold_their_own_controls():
    # One segment of a schedule equals a one-segment schedule over the same times; splitting a
    # segment with the same control on both halves changes nothing beyond the integration error.
    x0 = KEPLER_STATE
    two = on.propagate_zoh_kepler(x0, [0.0, 1.0, 3.0], [[0.1, 1.0, 0.0, 0.0], [0.05, 0.0, 1.0, 0.0]], 0.2)
    first = on.propagate_zoh_kepler(x0, [0.0, 1.0], [[0.1, 1.0, 0.0, 0.0]], 0.2)
    chained = on.propagate_zoh_kepler(first, [1.0, 3.0], [[0.05, 0.0, 1.0, 0.0]], 0.2)
    assert two == chained
    split = on.propagate_zoh_kepler(x0, [0.0, 0.4, 1.0, 3.0],
                                    [[0.1, 1.0, 0.0, 0.0], [0.1, 1.0, 0.0, 0.0], [0.05, 0.0, 1.0, 0.0]], 0.2)
    np.testing.assert_allclose(split, two, rtol=0, atol=1e-11)
    # Backward over [0, 1, 3] from the end: 3 -> 1 with the second control, then 1 -> 0 with the first.
    back = on.propagate_zoh_kepler(two, [0.0, 1.0, 3.0], [[0.1, 1.0, 0.0, 0.0], [0.05, 0.0, 1.0, 0.0]], 0.2,
                                   backward=True)
    mid = on.propagate_zoh_kepler(two, [1.0, 3.0], [[0.05, 0.0, 1.0, 0.0]], 0.2, True)
    assert back == on.propagate_zoh_kepler(mid, [0.0, 1.0], [[0.1, 1.0, 0.0, 0.0]], 0.2, True)
    np.testing.assert_allclose(back, x0, rtol=0, atol=1e-10)


def test_mass_follows_the_rocket_equation_far_from_the_body():
    # At r = 1e6 gravity (1e-12) is negligible: with constant thrust along a fixed direction the
    # velocity gain is ve ln(m0 / m) with ve = 1 / c, and the mass falls linearly (m > 1.81).
    c, thrust, m0 = 0.5, 2.0, 10.0
    u = np.array([0.6, 0.0, 0.8])
    state = [1e6, 0.0, 0.0, 0.0, 0.0, 0.0, m0]
    bounds = [0.0, 1.5, 4.0]
    out = on.propagate_zoh_kepler(state, bounds, [[thrust, *u], [thrust, *u]], c)
    m = m0 - c * thrust * 4.0
    assert out[6] == pytest.approx(m, rel=1e-14)
    np.testing.assert_allclose(out[3:6], (1 / c) * math.log(m0 / m) * u, rtol=0, atol=1e-10)
    # The same schedule split at a coast: the mass is constant while the thrust is off.
    out = on.propagate_zoh_kepler(state, [0.0, 1.0, 3.0, 4.0], [[thrust, *u], [0.0, *u], [thrust, *u]], c)
    m = m0 - c * thrust * 2.0
    assert out[6] == pytest.approx(m, rel=1e-14)
    np.testing.assert_allclose(out[3:6], (1 / c) * math.log(m0 / m) * u, rtol=0, atol=1e-10)
    # The equinoctial and CR3BP mass equations are the same.
    eq = on.propagate_zoh_equinoctial(EQ_STATE[:6] + [m0], [0.0, 1.5], [[thrust, 0.0, 1.0, 0.0]], c)
    assert eq[6] == pytest.approx(m0 - c * thrust * 1.5, rel=1e-14)


def test_coasting_segments_match_the_analytic_two_body_propagation():
    x0 = KEPLER_STATE
    zero = [[0.0, 1.0, 0.0, 0.0], [0.0, 0.3, -0.2, 0.9]]
    bounds = [0.0, 2.0, 7.5]
    out = on.propagate_zoh_kepler(x0, bounds, zero, 0.4)
    np.testing.assert_allclose(out[:6], on.propagate_lagrangian(x0[:6], 7.5, 1.0), rtol=0, atol=1e-10)
    assert out[6] == x0[6]
    back = on.propagate_zoh_kepler(x0, bounds, zero, 0.4, backward=True)
    np.testing.assert_allclose(back[:6], on.propagate_lagrangian(x0[:6], -7.5, 1.0), rtol=0, atol=1e-10)
    # A sail with zero lightness coasts.
    sail = on.propagate_zoh_solar_sail(x0[:6], bounds, [[0.3, 0.1], [1.0, 2.0]], 0.0)
    np.testing.assert_allclose(sail, on.propagate_lagrangian(x0[:6], 7.5, 1.0), rtol=0, atol=1e-10)
    # Equinoctial coast: only the true longitude moves, to where the Cartesian coast arrives.
    elements = on.cartesian_to_modified_equinoctial(x0[:6], 1.0)
    eq = on.propagate_zoh_equinoctial(elements + [1.0], bounds, zero, 0.4)
    np.testing.assert_allclose(eq[:5], elements[:5], rtol=0, atol=1e-12)
    target = on.cartesian_to_modified_equinoctial(on.propagate_lagrangian(x0[:6], 7.5, 1.0), 1.0)
    assert math.remainder(eq[5] - target[5], 2 * math.pi) == pytest.approx(0.0, abs=1e-10)


def test_cr3bp_coast_keeps_the_jacobi_constant():
    bounds = [0.0, 0.5, 1.0]
    out = on.propagate_zoh_cr3bp(CR3BP_STATE, bounds, [[0.0, 1.0, 0.0, 0.0]] * 2, 0.1, CR3BP_MU)
    assert on.cr3bp_jacobi_constant(out[:6], CR3BP_MU) == pytest.approx(
        on.cr3bp_jacobi_constant(CR3BP_STATE[:6], CR3BP_MU), abs=1e-11)


def test_maximum_step_and_tolerances_are_used():
    loose = propagate("kepler", relative_tolerance=1e-6, absolute_tolerance=1e-6)
    tight = propagate("kepler")
    bounded = propagate("kepler", maximum_step=0.01)
    assert loose != tight
    np.testing.assert_allclose(loose, tight, rtol=0, atol=1e-4)
    np.testing.assert_allclose(bounded, tight, rtol=0, atol=1e-11)
    # A step bound too small for 100000 steps makes the integrator fail.
    with pytest.raises(on.IntegrationError,
                       match=r"^integration of ZOH Kepler dynamics failed: Maximum step count reached at"):
        propagate("kepler", maximum_step=1e-6)


# --- errors -------------------------------------------------------------------------------------

SCHEDULE_ERRORS = [
    # (boundaries, controls, state change, error type, message)
    ([], [], None, ValueError, r"^invalid controls: must contain at least one segment$"),
    ([0.0, 1.0, 2.0], [[1, 0, 0, 1]], None, ValueError, r"^dimension mismatch: expected 2, got 3$"),
    ([0.0], [[1, 0, 0, 1], [1, 0, 0]], None, ValueError, r"^dimension mismatch: expected 4, got 3$"),
    ([2.0, math.nan, 1.0], [[1, 0, 0, 1]] * 2, None, ValueError, r"^boundaries must be finite$"),
    ([0.0, 1.0, math.inf], [[1, 0, 0, 1]] * 2, None, ValueError, r"^boundaries must be finite$"),
    ([0.0, 1.0, 1.0], [[1, 0, 0, 1]] * 2, None, ValueError, r"^invalid boundaries: must be strictly increasing$"),
    ([0.0, 2.0, 1.0], [[1, 0, 0, 1]] * 2, None, ValueError, r"^invalid boundaries: must be strictly increasing$"),
    ([0.0, 1.0], [[1, 0, math.nan, 1]], None, ValueError, r"^controls must be finite$"),
    # The count before the finiteness of the boundaries, their order before the controls.
    ([0.0, math.nan], [[1, 0, 0, 1]] * 2, None, ValueError, r"^dimension mismatch: expected 3, got 2$"),
    ([0.0, 1.0, 1.0], [[1, 0, 0, 1], [1, 0, math.nan, 1]], None, ValueError,
     r"^invalid boundaries: must be strictly increasing$"),
    # After every schedule check, the first segment's request check.
    ([0.0, 1.0], [[1, 0, 0, 1]], (0, math.nan), ValueError, r"^initial_state must be finite$"),
    ([0.0, 1.0, 1.0], [[1, 0, 0, 1]] * 2, (0, math.nan), ValueError, r"^invalid boundaries: must be strictly"),
    ([0.0, 1.0], [[1, 0, math.nan, 1]], (6, -1.0), ValueError, r"^controls must be finite$"),
    ([0.0, 1.0], [[1, 0, 0, 1]], (6, 0.0), ValueError, r"^invalid mass: must be greater than zero$"),
    ([0.0, 1.0], [[1, 0, 0, 1]], (slice(0, 3), 0.0), on.SingularGeometryError,
     r"^singular geometry in ZOH Kepler radius$"),
]


@pytest.mark.parametrize("bounds, controls, change, exc, message", SCHEDULE_ERRORS)
def test_schedule_errors(bounds, controls, change, exc, message):
    state = np.array(KEPLER_STATE)
    if change is not None:
        state[change[0]] = change[1]
    state = state.tolist()
    with pytest.raises(exc, match=message):
        on.propagate_zoh_kepler(state, bounds, controls, 0.1)


def test_option_errors_come_from_the_first_segment():
    bounds, controls = [0.0, 1.0], [[0.1, 1.0, 0.0, 0.0]]
    cases = [
        (dict(relative_tolerance=0.0), r"^invalid relative_tolerance: must be greater than zero$"),
        (dict(relative_tolerance=math.nan), r"^relative_tolerance must be finite$"),
        (dict(absolute_tolerance=-1.0), r"^invalid absolute_tolerance: must be greater than zero$"),
        (dict(maximum_step=0.0), r"^invalid maximum_step: must be greater than zero$"),
        (dict(maximum_step=math.inf), r"^maximum_step must be finite$"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            on.propagate_zoh_kepler(KEPLER_STATE, bounds, controls, 0.1, **kwargs)
    # Schedule errors come before option errors.
    with pytest.raises(ValueError, match="strictly increasing"):
        on.propagate_zoh_kepler(KEPLER_STATE, [1.0, 0.0], controls, 0.1, relative_tolerance=0.0)
    # The state is checked by every segment's start: mu outside [0, 1] in the CR3BP.
    with pytest.raises(ValueError, match=r"^invalid mu: must lie in the closed interval \[0, 1\]$"):
        on.propagate_zoh_cr3bp(CR3BP_STATE, bounds, controls, 0.1, -0.5)


def test_model_failure_inside_a_segment_is_the_models_error():
    # The mass runs out within a step: a stage evaluated at a non-positive mass fails, and that
    # model error is returned, not an integrator failure.
    with pytest.raises(ValueError, match=r"^invalid mass: must be greater than zero$"):
        on.propagate_zoh_kepler(KEPLER_STATE[:6] + [0.01], [0.0, 1.0], [[1.0, 1.0, 0.0, 0.0]], 100.0)
    # The same in a later segment, after a coast: the error carries no segment context.
    with pytest.raises(ValueError, match=r"^invalid mass: must be greater than zero$"):
        on.propagate_zoh_kepler(KEPLER_STATE[:6] + [0.01], [0.0, 1.0, 2.0],
                                [[0.0, 1.0, 0.0, 0.0], [1.0, 1.0, 0.0, 0.0]], 100.0)
    # Radial fall into the centre: the integrator gives up.
    with pytest.raises(on.IntegrationError, match=r"^integration of ZOH Kepler dynamics failed: "):
        on.propagate_zoh_kepler([1.0, 0, 0, 0, 0, 0, 1.0], [0.0, 2.0], [[0.0, 1.0, 0.0, 0.0]], 1.0)


def test_state_length_and_conversion_errors_in_order():
    with pytest.raises(TypeError) as info:
        on.propagate_zoh_kepler([1.0] * 6, [0.0, 1.0], [[0.1, 1, 0, 0]], 0.1, backward=1)
    assert "while processing 'backward'" in info.value.__notes__
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 7, got 6$"):
        on.propagate_zoh_cr3bp([1.0] * 6, [0.0, 1.0], [[0.1, 1, 0]], 0.1, 0.01)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 6, got 7$"):
        on.propagate_zoh_solar_sail([1.0] * 7, [0.0, 1.0], [[0.1, 0.2]], 0.1)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 2, got 3$"):
        on.propagate_zoh_solar_sail(SAIL_STATE, [0.0, 1.0], [[0.1, 0.2, 0.0]], 0.1)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 4, got 2$"):
        on.propagate_zoh_equinoctial(EQ_STATE, [0.0, 1.0], [[0.1, 0.2]], 0.1)
    with pytest.raises(TypeError) as info:
        on.propagate_zoh_kepler(KEPLER_STATE, "01", [[0.1, 1, 0, 0]], 0.1)
    assert "while processing 'boundaries'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        on.propagate_zoh_kepler(KEPLER_STATE, [0.0, 1.0], [0.1, 1, 0, 0], 0.1)
    assert "while processing 'controls'" in info.value.__notes__
    with pytest.raises(TypeError):
        on.propagate_zoh_kepler(KEPLER_STATE, [0.0, 1.0], [[0.1, 1, 0, 0]])


def test_keywords_bind_in_any_order():
    assert on.propagate_zoh_kepler(controls=[[0.0, 1, 0, 0]], mass_flow_coefficient=0.1, boundaries=[0.0, 1.0],
                                   state=KEPLER_STATE) == on.propagate_zoh_kepler(KEPLER_STATE, [0.0, 1.0],
                                                                                  [[0.0, 1, 0, 0]], 0.1)


# --- batches --------------------------------------------------------------------------------------

BATCHES = {
    "kepler": (on.propagate_zoh_kepler_batch, "kepler"),
    "cr3bp": (on.propagate_zoh_cr3bp_batch, "cr3bp"),
    "equinoctial": (on.propagate_zoh_equinoctial_batch, "equinoctial"),
    "sail": (on.propagate_zoh_solar_sail_batch, "sail"),
}


def batch_rows(name, n=6):
    """Rows with schedules of different lengths, cut from the model's schedule."""
    fn, _, x0, bounds, controls, constants = SCHEDULES[name]
    rng = np.random.default_rng(3)
    states = np.array(x0) + rng.uniform(-0.02, 0.02, size=(n, len(x0)))
    segments = [1 + i % len(controls) for i in range(n)]
    return states, [bounds[: k + 1] for k in segments], [controls[:k] for k in segments], constants


@pytest.mark.parametrize("name", list(BATCHES))
def test_batch_equals_scalar_calls(name):
    batch = BATCHES[name][0]
    single = SCHEDULES[name][0]
    states, bounds, controls, constants = batch_rows(name)
    for backward in (False, True):
        expected = np.array([single(states[i].tolist(), bounds[i], controls[i], *constants, backward,
                                    1e-11, 1e-12, 0.3) for i in range(len(states))])
        for workers in (0, 1, 3, 8):
            out = batch(states, bounds, controls, *constants, backward, 1e-11, 1e-12, 0.3, workers)
            assert out.shape == states.shape and out.dtype == np.float64
            np.testing.assert_array_equal(out, expected)
    # Strided input reads the same rows.
    wide = np.zeros((len(states), 2 * states.shape[1]))
    wide[:, ::2] = states
    np.testing.assert_array_equal(batch(wide[:, ::2], bounds, controls, *constants),
                                  batch(states, bounds, controls, *constants))
    empty = batch(np.zeros((0, states.shape[1])), [], [], *constants)
    assert empty.shape == (0, states.shape[1])


def test_batch_errors_in_order():
    states, bounds, controls, constants = batch_rows("kepler", n=3)
    fn = on.propagate_zoh_kepler_batch
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 7, got 6$"):
        fn(states[:, :6], bounds[:2], controls, *constants)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 2$"):
        fn(states, bounds[:2], controls + [controls[0]], *constants)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 4$"):
        fn(states, bounds, controls + [controls[0]], *constants)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 6, got 7$"):
        on.propagate_zoh_solar_sail_batch(states, bounds, controls, 0.1)
    with pytest.raises(ValueError, match=r"^invalid workers: must not exceed 1024$"):
        fn(states[:1], bounds[:1], controls[:1], *constants, workers=1025)
    with pytest.raises(ValueError, match=r"^invalid workers: must not exceed 1024$"):
        fn(states[:0], [], [], *constants, workers=1025)
    # An empty batch succeeds whatever the shared options are.
    assert fn(states[:0], [], [], *constants, relative_tolerance=-1.0).shape == (0, 7)
    with pytest.raises(TypeError) as info:
        fn(states, bounds, [[0.1, 1.0, 0.0, 0.0]] * 3, *constants)
    assert "while processing 'controls'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        fn(states, bounds, "abc", *constants)
    assert "while processing 'controls'" in info.value.__notes__
    with pytest.raises(OverflowError) as info:
        fn(states, bounds, controls, *constants, workers=-2)
    assert "while processing 'workers'" in info.value.__notes__
    # Per-row errors: rows 2 and 5 fail with different errors; row 2's is raised.
    states, bounds, controls, constants = batch_rows("sail", n=7)
    good = list(controls)
    controls = list(controls)
    controls[2] = [[0.1, 0.2, 0.3]]
    bounds[5] = [0.0, 1.0, 1.0, 2.0]
    for workers in (0, 1, 4):
        with pytest.raises(ValueError, match=r"^dimension mismatch: expected 2, got 3$"):
            on.propagate_zoh_solar_sail_batch(states, bounds, controls, *constants, workers=workers)
    with pytest.raises(ValueError, match="strictly increasing"):
        on.propagate_zoh_solar_sail_batch(states, bounds, good, *constants)
    eq_states, eq_bounds, _, eq_constants = batch_rows("equinoctial", n=2)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 4, got 2$"):
        on.propagate_zoh_equinoctial_batch(eq_states, eq_bounds, [[[0.1, 0.2]], [[0.1, 0.2]]], *eq_constants)


def test_batch_releases_the_interpreter_lock(assert_releases_lock):
    # Rows of twenty time units (a few orbits) each: the call lasts a few tenths of a second.
    n = 3000
    states = np.tile(KEPLER_STATE, (n, 1))
    bounds = [[0.0, 10.0, 20.0]] * n
    controls = [[[0.01, 1.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]]] * n
    assert_releases_lock(lambda: on.propagate_zoh_kepler_batch(states, bounds, controls, 0.1, workers=1))
