"""Propagation of the indirect (Pontryagin) state-costate dynamics, singly and in
batches.

References written here: the Cartesian state and costate equations of the
thrusting two-body problem with the minimizing control, integrated by classical
RK4 with Richardson extrapolation; the same integrator over the module's
equinoctial right-hand side; conservation of the minimized Hamiltonian of the
autonomous system; Keplerian closed forms for zero thrust and the free-fall
time of a radial drop."""

import math
import re
import time

import numpy as np
import pytest

from orvik_native import _orvik_native as on
from reference import rk4

MASS, TIME = on.Optimality.Mass, on.Optimality.Time

CART = [1.05, 0.2, -0.1, -0.15, 0.95, 0.08, 0.85, 0.3, -0.2, 0.1, 0.4, -0.7, 0.25, 0.6]
EQ = [1.2, 0.08, -0.05, 0.03, -0.02, 0.9, 0.85, 0.3, -0.2, 0.5, 0.4, -0.7, 0.25, 0.6]
MASS_P = [1.0, 0.05, 0.7, 0.1, 1.3]  # mu, maximum_thrust, exhaust_velocity, barrier, lambda0
TIME_P = [1.0, 0.05, 0.7]

SINGLE = {"cartesian": on.propagate_pontryagin_cartesian, "equinoctial": on.propagate_pontryagin_equinoctial}
BATCH = {
    "cartesian": on.propagate_pontryagin_cartesian_batch,
    "equinoctial": on.propagate_pontryagin_equinoctial_batch,
}
HAMILTONIAN = {
    "cartesian": on.pontryagin_cartesian_hamiltonian,
    "equinoctial": on.pontryagin_equinoctial_hamiltonian,
}
BASE = {"cartesian": CART, "equinoctial": EQ}
CASES = [(kind, opt, params) for kind in SINGLE for opt, params in ((MASS, MASS_P), (TIME, TIME_P))]


# ---------------------------------------------------------------------------
# Independent references


def cartesian_state_costate_rates(y, opt, params):
    """The Cartesian equations written out: r' = v, v' = -mu r / r^3 + T u d / m,
    m' = -T u / ve and the costates' -dH/dx at the minimizing control, whose
    direction is -lambda_v / |lambda_v| and whose throttle is 1 when
    time-optimal and the minimizer of the logarithmic barrier cost otherwise."""
    mu, thrust, ve = params[:3]
    r, m, lr, lv, lm = y[0:3], y[6], y[7:10], y[10:13], y[13]
    n = np.linalg.norm(lv)
    d = -lv / n
    if opt is TIME:
        u = 1.0
    else:
        eps, lam0 = params[3], params[4]
        s = 1.0 - ve * n / (m * lam0) - lm / lam0
        u = 2.0 * eps / (s + 2.0 * eps + math.sqrt(s * s + 4.0 * eps * eps))
    rn = np.linalg.norm(r)
    out = np.empty(14)
    out[0:3] = y[3:6]
    out[3:6] = -mu * r / rn**3 + thrust * u / m * d
    out[6] = -thrust * u / ve
    out[7:10] = mu / rn**3 * lv - 3.0 * mu * np.dot(r, lv) * r / rn**5
    out[10:13] = -lr
    out[13] = -thrust * u * n / m**2
    return out


def module_equinoctial_rates(y, opt, params):
    return np.array(on.pontryagin_equinoctial_rhs(y.tolist(), opt, params))


def reference(kind, opt, params, y0, duration, steps=400):
    if kind == "cartesian":
        f = lambda t, y: cartesian_state_costate_rates(y, opt, params)  # noqa: E731
    else:
        f = lambda t, y: module_equinoctial_rates(y, opt, params)  # noqa: E731
    coarse, fine = rk4(f, y0, 0.0, duration, steps), rk4(f, y0, 0.0, duration, 2 * steps)
    return fine + (fine - coarse) / 15.0


def model_name(kind, opt):
    family = "Cartesian" if kind == "cartesian" else "equinoctial"
    return f"{family} {'time' if opt is TIME else 'mass'}-optimal Pontryagin dynamics"


def message(kind, opt, text):
    return "^" + re.escape(f"integration of {model_name(kind, opt)} failed: {text}")


# ---------------------------------------------------------------------------
# Trajectories


@pytest.mark.parametrize("kind, opt, params", CASES)
@pytest.mark.parametrize("duration", [1.7, -1.3])
def test_final_state_matches_an_independent_integration(kind, opt, params, duration):
    got = np.array(SINGLE[kind](BASE[kind], duration, opt, params))
    want = reference(kind, opt, params, BASE[kind], duration)
    assert np.linalg.norm(got[:7] - np.array(BASE[kind][:7])) > 0.3
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-10)


@pytest.mark.parametrize("kind, opt, params", CASES)
def test_hamiltonian_is_conserved_along_the_propagated_trajectory(kind, opt, params):
    times = np.linspace(-3.0, 3.0, 13)
    states = np.array([BASE[kind]] * len(times))
    finals = BATCH[kind](states, times, opt, params)
    h0 = HAMILTONIAN[kind](BASE[kind], opt, params)
    for row in finals:
        assert HAMILTONIAN[kind](row.tolist(), opt, params) == pytest.approx(h0, rel=1e-10, abs=1e-12)


@pytest.mark.parametrize("kind, opt, params", CASES)
def test_forward_then_backward_returns_to_the_start(kind, opt, params):
    propagate = SINGLE[kind]
    there = propagate(BASE[kind], 3.5, opt, params, initial_time=0.5)
    back = propagate(there, 0.5, opt, params, initial_time=3.5)
    np.testing.assert_allclose(back, BASE[kind], rtol=1e-9, atol=1e-10)
    # The initial time counts: only the duration matters to the autonomous flow.
    shifted = propagate(BASE[kind], 3.0, opt, params)
    np.testing.assert_allclose(there, shifted, rtol=1e-10, atol=1e-11)


@pytest.mark.parametrize("kind", SINGLE)
@pytest.mark.parametrize("opt, params", [(MASS, MASS_P), (TIME, TIME_P)])
def test_equal_times_return_the_state_bit_for_bit(kind, opt, params):
    state = [v + 1e-17 for v in BASE[kind]]
    for t0, t1 in ((0.0, 0.0), (0.0, -0.0), (2.5, 2.5)):
        got = SINGLE[kind](state, t1, opt, params, initial_time=t0)
        assert [v.hex() for v in got] == [v.hex() for v in state]
    # The state, options and model are still checked.
    with pytest.raises(ValueError, match=r"^invalid relative_tolerance: must be greater than zero$"):
        SINGLE[kind](state, 1.0, opt, params, initial_time=1.0, relative_tolerance=0.0)
    # The primer is lambda_v (Cartesian) or B(x)^T lambda over the six elements.
    zeros = range(10, 13) if kind == "cartesian" else range(7, 13)
    zero_primer = [0.0 if i in zeros else v for i, v in enumerate(state)]
    family = "Cartesian" if kind == "cartesian" else "equinoctial"
    primer = rf"^singular geometry in {family} Pontryagin primer norm$"
    with pytest.raises(on.SingularGeometryError, match=primer):
        SINGLE[kind](zero_primer, 0.0, opt, params)


def test_zero_thrust_follows_the_circular_orbit():
    # maximum_thrust 0 passes the checks; the mass stays put.
    state = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.7, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.2]
    for opt, params in ((TIME, [1.0, 0.0, 0.7]), (MASS, [1.0, 0.0, 0.7, 0.1, 1.3])):
        for t in (2.0, -5.0):
            got = on.propagate_pontryagin_cartesian(state, t, opt, params)
            np.testing.assert_allclose(got[:6], [math.cos(t), math.sin(t), 0, -math.sin(t), math.cos(t), 0],
                                       atol=1e-10)
            assert got[6] == 0.7 and got[13] == 0.2
    # Equinoctial circular orbit: only the true longitude moves, at rate sqrt(mu / p^3).
    eq = [4.0, 0.0, 0.0, 0.0, 0.0, 0.3, 0.7, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.2]
    got = on.propagate_pontryagin_equinoctial(eq, 3.0, TIME, [1.0, 0.0, 0.7])
    np.testing.assert_allclose(got[:7], [4.0, 0.0, 0.0, 0.0, 0.0, 0.3 + 3.0 / 8.0, 0.7], atol=1e-12)


def test_time_optimal_parameters_need_no_barrier_and_thrust_fully():
    # Full throttle: the mass falls linearly at maximum_thrust / exhaust_velocity.
    got = on.propagate_pontryagin_cartesian(CART, 2.0, TIME, [1.0, 0.05, 0.7])
    assert got[6] == pytest.approx(CART[6] - 2.0 * 0.05 / 0.7, rel=1e-13)


def test_maximum_step_is_optional_and_leaves_the_result_unchanged():
    free = on.propagate_pontryagin_cartesian(CART, 2.0, MASS, MASS_P)
    assert on.propagate_pontryagin_cartesian(CART, 2.0, MASS, MASS_P, maximum_step=None) == free
    assert on.propagate_pontryagin_cartesian(CART, 2.0, MASS, MASS_P, maximum_step=100.0) == free
    bounded = on.propagate_pontryagin_cartesian(CART, 2.0, MASS, MASS_P, maximum_step=0.01)
    np.testing.assert_allclose(bounded, free, rtol=1e-10, atol=1e-11)
    loose = on.propagate_pontryagin_cartesian(CART, 2.0, MASS, MASS_P, 0.0, 1e-6, 1e-6)
    assert loose != free
    np.testing.assert_allclose(loose, free, rtol=1e-4, atol=1e-5)


def test_defaults_by_keyword_and_position():
    full = on.propagate_pontryagin_equinoctial(EQ, 1.0, MASS, MASS_P, 0.0, 1e-12, 1e-12, None)
    assert on.propagate_pontryagin_equinoctial(EQ, 1.0, MASS, MASS_P) == full
    assert (
        on.propagate_pontryagin_equinoctial(
            parameters=MASS_P, optimality=MASS, final_time=1.0, state=EQ, maximum_step=None, initial_time=0
        )
        == full
    )
    assert on.propagate_pontryagin_equinoctial(tuple(EQ), 1, MASS, np.array(MASS_P)) == full


# ---------------------------------------------------------------------------
# Failures


def test_integrator_failure_texts_name_the_model():
    # A radial drop reaches the centre at the free-fall time pi / (2 sqrt(2)).
    drop = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.1]
    with pytest.raises(on.IntegrationError) as info:
        on.propagate_pontryagin_cartesian(drop, 2.0, TIME, [1.0, 0.0, 1.0])
    text = str(info.value)
    head = message("cartesian", TIME, "Step size became too small at (t, y) = (")
    assert re.match(head, text)
    assert text.endswith(
        "]). This often indicates stiffness or overly tight tolerances. Consider using a stiff solver "
        "(DIRK/IRK), relaxing rtol/atol, or rescaling the problem."
    )
    t_stop = float(text.split("(t, y) = (")[1].split(",")[0])
    assert t_stop == pytest.approx(math.pi / (2.0 * math.sqrt(2.0)), abs=1e-7)


def test_step_count_limit_is_100000():
    # With steps of at most 1e-5 an interval of 0.99 fits in the limit, 1.01 does not.
    on.propagate_pontryagin_cartesian(CART, 0.99, MASS, MASS_P, maximum_step=1e-5)
    with pytest.raises(on.IntegrationError) as info:
        on.propagate_pontryagin_cartesian(CART, 1.01, MASS, MASS_P, maximum_step=1e-5)
    text = str(info.value)
    assert re.match(message("cartesian", MASS, "Maximum step count reached at (t, y) = ("), text)
    assert text.endswith(
        "]). Try increasing max_steps, relaxing tolerances, or shortening the integration interval."
    )
    # The text shows the last accepted point: the propagation to that time.
    t_stop, values = re.search(r"\(t, y\) = \(([^,]+), \[([^\]]+)\]\)", text).groups()
    t_stop, values = float(t_stop), [float(v) for v in values.split(", ")]
    assert len(values) == 14 and t_stop == pytest.approx(1.0, abs=1e-3)
    np.testing.assert_allclose(values, on.propagate_pontryagin_cartesian(CART, t_stop, MASS, MASS_P),
                               rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("kind, opt, params", [case for case in CASES if case[:2] != ("cartesian", MASS)])
def test_integrator_failures_name_each_model(kind, opt, params):
    # The equinoctial names are not capitalised.
    head = message(kind, opt, "Maximum step count reached at (t, y) = (")
    with pytest.raises(on.IntegrationError, match=head):
        SINGLE[kind](BASE[kind], 1.01, opt, params, maximum_step=1e-5)


@pytest.mark.parametrize("kind", SINGLE)
def test_model_failure_inside_the_integration_is_raised_unchanged(kind):
    # A mass flow of 1 per unit time with a negligible acceleration: the steps,
    # set by the orbit, reach a stage past the burn-out at t = 0.5.
    state = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.5, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.6]
    if kind == "equinoctial":
        state[4] = 0.0
    params = [1.0, 1e-300, 1e-300]
    with pytest.raises(ValueError, match=r"^invalid mass: must be greater than zero$"):
        SINGLE[kind](state, 2.0, TIME, params)
    # Before the burn-out the mass falls at 1 (equinoctial: faded by exp(-1e-10 / m)).
    want = 0.1 if kind == "cartesian" else 0.1 + 1e-10 * math.log(5.0)
    assert SINGLE[kind](state, 0.4, TIME, params)[6] == pytest.approx(want, abs=1e-12)


BAD_VALUE_CASES = [
    # (state changes, params, keyword options, exception, message)
    ({0: math.nan}, MASS_P, {"initial_time": math.inf}, ValueError, "initial_time must be finite"),
    ({0: math.nan}, MASS_P, {"final_time": -math.inf}, ValueError, "final_time must be finite"),
    ({13: math.inf}, [math.nan, 0.05, 0.7, 0.1, 1.3], {}, ValueError, "initial_state must be finite"),
    ({}, [1.0, 0.05, math.nan, 0.1, 1.3], {"relative_tolerance": -1.0}, ValueError,
     "parameters must be finite"),
    ({}, [-1.0, 0.05, 0.7, 0.1, 1.3], {"relative_tolerance": 0.0}, ValueError,
     "invalid relative_tolerance: must be greater than zero"),
    ({}, MASS_P, {"relative_tolerance": math.inf, "absolute_tolerance": 0.0}, ValueError,
     "relative_tolerance must be finite"),
    ({}, MASS_P, {"absolute_tolerance": -1e-9, "maximum_step": 0.0}, ValueError,
     "invalid absolute_tolerance: must be greater than zero"),
    ({}, MASS_P, {"absolute_tolerance": math.nan}, ValueError, "absolute_tolerance must be finite"),
    ({}, [0.0, -1.0, 0.7, 0.1, 1.3], {"maximum_step": 0.0}, ValueError,
     "invalid maximum_step: must be greater than zero"),
    ({}, MASS_P, {"maximum_step": math.nan}, ValueError, "maximum_step must be finite"),
    ({6: 0.0}, [0.0, -1.0, 0.0, 0.0, 0.0], {}, ValueError, "invalid mu: must be greater than zero"),
    ({}, [math.inf, 0.05, 0.7, 0.1, 1.3], {}, ValueError, "parameters must be finite"),
    ({6: 0.0}, [1.0, -1.0, 0.0, 0.0, 0.0], {}, ValueError,
     "invalid maximum_thrust: must be greater than or equal to zero"),
    ({6: 0.0}, [1.0, 0.0, 0.0, 0.0, 0.0], {}, ValueError,
     "invalid exhaust_velocity: must be greater than zero"),
    ({6: 0.0}, [1.0, 0.0, 0.7, 0.0, 0.0], {}, ValueError, "invalid lambda0: must be greater than zero"),
    ({6: 0.0}, [1.0, 0.0, 0.7, 0.0, 1.0], {}, ValueError, "invalid barrier: must be greater than zero"),
    ({6: 0.0, 10: 0.0, 11: 0.0, 12: 0.0}, MASS_P, {}, ValueError, "invalid mass: must be greater than zero"),
    ({6: -1.0}, TIME_P, {}, ValueError, "invalid mass: must be greater than zero"),
]


@pytest.mark.parametrize("changes, params, options, exc, text", BAD_VALUE_CASES)
@pytest.mark.parametrize("kind", SINGLE)
def test_value_errors_in_order(kind, changes, params, options, exc, text):
    state = list(BASE[kind])
    for i, v in changes.items():
        state[i] = v
    options = dict(options)
    final_time = options.pop("final_time", 1.0)
    opt = TIME if len(params) == 3 else MASS
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        SINGLE[kind](state, final_time, opt, params, **options)


@pytest.mark.parametrize(
    "kind, changes, exc, text",
    [
        ("cartesian", {0: 0.0, 1: 0.0, 2: 0.0}, on.SingularGeometryError,
         "singular geometry in Cartesian Pontryagin radius"),
        ("cartesian", {0: 1e200}, OverflowError, "floating-point overflow in Cartesian Pontryagin radius"),
        ("cartesian", {10: 0.0, 11: 0.0, 12: 0.0}, on.SingularGeometryError,
         "singular geometry in Cartesian Pontryagin primer norm"),
        ("equinoctial", {0: 0.0, 10: 0.0, 11: 0.0, 12: 0.0}, ValueError,
         "invalid semilatus_rectum: must be greater than zero"),
        ("equinoctial", {1: -1.0, 2: 0.0, 5: 0.0}, on.SingularGeometryError,
         "singular geometry in equinoctial Pontryagin radial denominator"),
        ("equinoctial", {i: 0.0 for i in range(7, 13)}, on.SingularGeometryError,
         "singular geometry in equinoctial Pontryagin primer norm"),
    ],
)
def test_geometry_errors_at_the_initial_state(kind, changes, exc, text):
    state = list(BASE[kind])
    for i, v in changes.items():
        state[i] = v
    for opt, params in ((MASS, MASS_P), (TIME, TIME_P)):
        with pytest.raises(exc, match="^" + re.escape(text) + "$"):
            SINGLE[kind](state, 1.0, opt, params)


def test_conversion_and_count_errors_in_order():
    f = on.propagate_pontryagin_cartesian
    short = CART[:13]

    def raises(exc, text, *args, note=None, **kwargs):
        with pytest.raises(exc, match=text) as info:
            f(*args, **kwargs)
        if note is not None:
            assert info.value.__notes__ == [f"while processing '{note}'"]

    raises(TypeError, None, CART, 1.0, MASS)
    raises(TypeError, None, CART, 1.0, MASS, MASS_P, bogus=1)
    raises(TypeError, None, "abc", None, 1, "x", note="state")
    raises(TypeError, None, short, None, 1, "x", note="final_time")
    raises(TypeError, "Optimality", short, 1.0, 1, "x", note="optimality")
    raises(TypeError, None, short, 1.0, TIME, "xyz", note="parameters")
    raises(TypeError, None, short, 1.0, TIME, [1, 2], initial_time=None, note="initial_time")
    raises(TypeError, None, short, 1.0, TIME, [1, 2], relative_tolerance=None, note="relative_tolerance")
    raises(TypeError, None, short, 1.0, TIME, [1, 2], absolute_tolerance="1", note="absolute_tolerance")
    raises(TypeError, None, short, 1.0, TIME, [1, 2], maximum_step="1", note="maximum_step")
    raises(ValueError, r"^dimension mismatch: expected 14, got 13$", short, 1.0, TIME, [1, 2])
    raises(ValueError, r"^dimension mismatch: expected 3, got 5$", CART, math.nan, TIME, MASS_P)
    raises(ValueError, r"^dimension mismatch: expected 5, got 3$", CART, math.nan, MASS, TIME_P)
    raises(ValueError, r"^dimension mismatch: expected 3, got 0$", CART, 1.0, TIME, [])


# ---------------------------------------------------------------------------
# Batches


def batch_inputs(kind, n=7):
    rng = np.random.default_rng(5)
    states = np.array(BASE[kind]) + 0.02 * rng.standard_normal((n, 14))
    times = np.linspace(-1.5, 2.0, n)
    times[2] = 0.25  # equal to the shared initial time
    return states, times


@pytest.mark.parametrize("kind, opt, params", CASES)
def test_batch_equals_scalar_calls(kind, opt, params):
    states, times = batch_inputs(kind)
    want = np.array([SINGLE[kind](s.tolist(), t, opt, params, 0.25, 1e-11, 1e-12, 0.5)
                     for s, t in zip(states, times)])
    assert np.array_equal(want[2], states[2])
    for workers in (0, 1, 2, 3, 5):
        got = BATCH[kind](states, times, opt, params, 0.25, 1e-11, 1e-12, 0.5, workers)
        assert got.dtype == np.float64 and got.shape == (7, 14) and got.flags.c_contiguous
        np.testing.assert_array_equal(got, want)
    # Strided inputs are read as they are.
    wide = np.zeros((14, 28))
    wide[::2, ::2] = states
    spread = np.zeros(21)
    spread[::3] = times
    got = BATCH[kind](wide[::2, ::2], spread[::3], opt, params, 0.25, 1e-11, 1e-12, 0.5)
    np.testing.assert_array_equal(got, want)
    # A single row runs as the scalar call.
    one = BATCH[kind](states[:1], times[:1], opt, params, initial_time=0.25, relative_tolerance=1e-11,
                      maximum_step=0.5, workers=1024)
    np.testing.assert_array_equal(one, want[:1])


@pytest.mark.parametrize("kind", SINGLE)
def test_batch_errors_in_order(kind):
    batch = BATCH[kind]
    states, times = batch_inputs(kind, 3)

    def raises(exc, text, *args, note=None, **kwargs):
        with pytest.raises(exc, match=text) as info:
            batch(*args, **kwargs)
        if note is not None:
            assert info.value.__notes__ == [f"while processing '{note}'"]

    narrow = states[:, :13]
    raises(TypeError, None, states.tolist(), times, MASS, MASS_P, note="states")
    raises(TypeError, None, states.astype(np.float32), times, MASS, MASS_P, note="states")
    raises(TypeError, None, states, times.reshape(3, 1), MASS, MASS_P, note="final_times")
    raises(TypeError, None, narrow, times[:2], 1, "x", note="optimality")
    raises(TypeError, None, narrow, times[:2], MASS, "x", note="parameters")
    raises(TypeError, None, narrow, times[:2], MASS, [], relative_tolerance=None, note="relative_tolerance")
    raises(OverflowError, None, narrow, times[:2], MASS, [], workers=-1, note="workers")
    raises(ValueError, r"^dimension mismatch: expected 14, got 13$", narrow, times[:2], MASS, [])
    raises(ValueError, r"^dimension mismatch: expected 3, got 2$", states, times[:2], MASS, [])
    raises(ValueError, r"^dimension mismatch: expected 5, got 0$", states, times, MASS, [], workers=1025)
    raises(ValueError, r"^invalid workers: must not exceed 1024$", states, times, TIME, TIME_P, workers=1025)

    # Nothing to propagate: the shared values are not checked, the workers are.
    empty, none = np.zeros((0, 14)), np.zeros(0)
    got = batch(empty, none, MASS, [math.nan, -1.0, 0.0, 0.0, 0.0], math.inf, -1.0, math.nan, 0.0)
    assert got.shape == (0, 14) and got.dtype == np.float64
    raises(ValueError, r"^dimension mismatch: expected 3, got 5$", empty, none, TIME, MASS_P)
    raises(ValueError, r"^invalid workers: must not exceed 1024$", empty, none, TIME, TIME_P, workers=1025)

    # Shared values are checked in every row.
    raises(ValueError, r"^invalid relative_tolerance: must be greater than zero$",
           states, times, TIME, TIME_P, relative_tolerance=-1.0)


@pytest.mark.parametrize("kind", SINGLE)
def test_batch_raises_the_lowest_failing_row(kind):
    states, times = batch_inputs(kind, 8)
    states[5, 3] = math.nan
    states[2, 0] = math.nan
    for workers in (0, 1, 2, 3, 5):
        with pytest.raises(ValueError, match=r"^initial_state must be finite$"):
            BATCH[kind](states, times, MASS, MASS_P, workers=workers)
    # Different failures: row 2's is raised, the others are still evaluated.
    states[2, 0] = BASE[kind][0]
    states[2, 6] = 0.0
    times[6] = math.inf
    for workers in (0, 1, 3):
        with pytest.raises(ValueError, match=r"^invalid mass: must be greater than zero$"):
            BATCH[kind](states, times, MASS, MASS_P, workers=workers)


def test_propagations_release_the_interpreter_lock(assert_releases_lock):
    states = np.array([CART] * 12)
    equinoctial_states = np.array([EQ] * 12)
    times = np.full(12, 2.0)
    calls = [
        lambda: on.propagate_pontryagin_cartesian(CART, 2.0, MASS, MASS_P, maximum_step=1e-4),
        lambda: on.propagate_pontryagin_cartesian_batch(states, times, MASS, MASS_P, maximum_step=1e-3,
                                                        workers=1),
        lambda: on.propagate_pontryagin_equinoctial_batch(equinoctial_states, times, TIME, TIME_P,
                                                          maximum_step=1e-3, workers=2),
    ]
    for call in calls:
        assert_releases_lock(call)
