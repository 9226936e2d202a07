"""Sims-Flanagan legs: SimsFlanaganLeg and SimsFlanaganAlphaLeg.

The mismatch is checked against a second propagation written here: each
segment is flown as a Kepler coast of half a segment (the existing analytic
propagate_lagrangian), the impulse applied in NumPy with the rocket equation,
and another half-segment coast, so interior coasts are split where the leg
merges them. The mismatch Jacobian is checked against central differences of
the mismatch; the throttle constraints against their definitions.
"""

import inspect
import math
import time

import numpy as np
import pytest

from orvik_native import _orvik_native as on

SFL = on.SimsFlanaganLeg
SFA = on.SimsFlanaganAlphaLeg

# Normalised units: mu = 1, a near-circular orbit of radius ~1.
DEP = [1.0, 0.1, 0.05, 0.05, 1.0, 0.1]
ARR = [-0.6, 0.85, 0.12, -0.8, -0.55, 0.02]


def throttles_for(n, seed=1, scale=0.6):
    rng = np.random.default_rng(seed)
    return rng.uniform(-scale, scale, size=(n, 3)).tolist()


def fixed_leg(throttles=None, n=5, dep=DEP, m0=1.0, arr=ARR, m1=0.93, tof=1.7, thrust=0.05, ve=1.3, mu=1.0,
              cut=0.6):
    if throttles is None:
        throttles = throttles_for(n)
    return SFL(dep, m0, throttles, arr, m1, tof, thrust, ve, mu, cut)


# --- independent reference ------------------------------------------------------

def reference_mismatch(dep, m0, throttles, arr, m1, durations, thrust, ve, mu, k):
    """Forward minus backward, every segment flown as coast / impulse / coast."""
    n = len(throttles)

    def coast(state, h):
        state[:6] = on.propagate_lagrangian(list(state[:6]), h, mu)

    def impulse(state, u, dt, sign):
        m = state[6]
        dv = np.asarray(u, float) * (thrust * dt / m)
        state[3:6] += sign * dv
        state[6] = m * math.exp(-sign * float(np.linalg.norm(dv)) / ve)

    forward = np.array(list(dep) + [m0], float)
    for i in range(k):
        coast(forward, durations[i] / 2)
        impulse(forward, throttles[i], durations[i], +1.0)
        coast(forward, durations[i] / 2)
    backward = np.array(list(arr) + [m1], float)
    for j in range(n - 1, k - 1, -1):
        coast(backward, -durations[j] / 2)
        impulse(backward, throttles[j], durations[j], -1.0)
        coast(backward, -durations[j] / 2)
    return forward - backward


def assert_states_close(actual, expected, rel=1e-11):
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    scale = max(1.0, float(np.max(np.abs(expected))))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=rel * scale)


# --- class surface ---------------------------------------------------------------------

def test_class_interfaces():
    assert str(inspect.signature(SFL)) == (
        "(departure_state, departure_mass, throttles, arrival_state, arrival_mass, time_of_flight, "
        "maximum_thrust, exhaust_velocity, mu, cut=0.5)")
    assert str(inspect.signature(SFA)) == (
        "(departure_state, departure_mass, throttles, segment_durations, arrival_state, arrival_mass, "
        "time_of_flight, maximum_thrust, exhaust_velocity, mu, cut=0.5)")
    assert [k for k in vars(SFL) if not k.startswith("__")] == [
        "mismatch_constraints", "throttle_constraints", "mismatch_jacobian", "throttle_jacobian",
        "mismatch_constraints_batch", "throttle_constraints_batch", "mismatch_jacobian_batch",
        "throttle_jacobian_batch", "segment_count", "forward_segment_count", "backward_segment_count", "cut",
        "time_of_flight"]
    assert [k for k in vars(SFA) if not k.startswith("__")] == [
        "from_time_weights", "mismatch_constraints", "throttle_constraints", "throttle_jacobian",
        "mismatch_constraints_batch", "throttle_constraints_batch", "throttle_jacobian_batch",
        "segment_durations", "segment_count", "forward_segment_count", "backward_segment_count", "cut",
        "time_of_flight"]
    assert SFL.mismatch_jacobian.__doc__ == "Return departure, arrival, and control/time mismatch Jacobian rows."
    assert SFA.throttle_constraints.__doc__ == "Evaluate one `dot(u,u) - 1` constraint per segment."
    assert SFA.from_time_weights.__doc__ == (
        "Construct a leg after normalizing positive weights to the time of\nflight.")
    assert SFA.segment_durations.__doc__ == "Direct segment durations."
    assert str(inspect.signature(SFL.mismatch_jacobian_batch)) == "(legs, workers=0)"
    assert str(inspect.signature(SFA.from_time_weights)).startswith("(departure_state, departure_mass, throttles, "
                                                                    "time_weights,")
    assert str(inspect.signature(fixed_leg().mismatch_constraints)) == "()"
    for cls in (SFL, SFA):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    leg = fixed_leg()
    with pytest.raises(AttributeError):
        leg.cut = 0.1
    with pytest.raises(AttributeError):
        leg.extra = 1


def test_binding_errors_name_the_callable():
    with pytest.raises(TypeError, match=r"SimsFlanaganLeg\.__new__\(\) missing 1 required positional argument: 'mu'"):
        SFL(DEP, 1.0, [[0, 0, 0]], ARR, 1.0, 1.0, 0.1, 1.0)
    with pytest.raises(TypeError, match=r"SimsFlanaganAlphaLeg\.from_time_weights\(\) got an unexpected keyword"):
        SFA.from_time_weights(DEP, 1.0, [[0, 0, 0]], [1.0], ARR, 1.0, 1.0, 0.1, 1.0, 1.0, bad=1)
    with pytest.raises(TypeError, match=r"SimsFlanaganLeg\.mismatch_constraints_batch\(\) missing"):
        SFL.mismatch_constraints_batch()
    with pytest.raises(TypeError) as info:
        SFL(DEP, 1.0, [[0, 0, 0]], ARR, 1.0, 1.0, 0.1, 1.0, 1.0, None)
    assert "while processing 'cut'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        SFL(DEP, 1.0, "abc", ARR, 1.0, 1.0, 0.1, 1.0, 1.0)
    assert "while processing 'throttles'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        SFL(DEP, 1.0, [[0, 0, 0]], ARR, "1", 1.0, 0.1, 1.0, 1.0)
    assert "while processing 'arrival_mass'" in info.value.__notes__


# --- construction ----------------------------------------------------------------

@pytest.mark.parametrize("n, cut, forward", [
    (4, None, 2), (100, 0.29, 28), (5, 0.5, 2), (3, 0.5, 1), (1, 0.5, 0), (7, 0.0, 0), (7, 1.0, 7), (6, -0.0, 0),
])
def test_forward_segment_counts(n, cut, forward):
    thr = [[0.0, 0.0, 0.0]] * n
    extra = () if cut is None else (cut,)
    legs = [SFL(DEP, 1.0, thr, ARR, 1.0, 2.0, 0.1, 1.0, 1.0, *extra),
            SFA(DEP, 1.0, thr, [0.5] * n, ARR, 1.0, 2.0, 0.1, 1.0, 1.0, *extra)]
    for leg in legs:
        assert (leg.segment_count, leg.forward_segment_count, leg.backward_segment_count) == (n, forward, n - forward)
        assert leg.cut == (0.5 if cut is None else cut)
        assert leg.time_of_flight == 2.0


def test_accepted_edge_values():
    # Zero time of flight and thrust, zero velocity, throttle norms above one, -0.0 scalars.
    leg = SFL([1.0, 0, 0, 0, 0, 0], 1.0, [[3.0, 0, 0]], [0, 2.0, 0, 0, 0, 0], 1.0, 0.0, 0.0, 1.0, 1.0, 1.0)
    assert leg.throttle_constraints() == [8.0]
    SFL(DEP, 1.0, [[0, 0, 0]], ARR, 1.0, -0.0, -0.0, 1.0, 1.0, -0.0)
    alpha = SFA(DEP, 1.0, [[0, 0, 0]] * 3, [1.0, -0.0, 2.0], ARR, 1.0, 99.0, 0.1, 1.0, 1.0)
    assert alpha.segment_durations == [1.0, -0.0, 2.0] and alpha.time_of_flight == 99.0
    durations = alpha.segment_durations
    durations[0] = 5.0
    assert alpha.segment_durations == [1.0, -0.0, 2.0]
    assert alpha.segment_durations is not alpha.segment_durations


V = ValueError
SG = on.SingularGeometryError
OV = OverflowError
NAN = float("nan")
INF = float("inf")
GOOD = dict(dep=DEP, m0=1.0, thr=[[0.1, 0.0, 0.0]] * 4, arr=ARR, m1=1.0, tof=1.0, thrust=0.1, ve=1.0, mu=1.0,
            cut=0.5)

# Each case changes some arguments; the first failing check in order is reported.
CONSTRUCTOR_ERRORS = [
    (dict(dep=DEP[:5], m0=-1.0, thr=[[1.0]], arr=[0.0], mu=0.0), V, "dimension mismatch: expected 6, got 5"),
    (dict(dep=[1, 0, 0, NAN, 0, 0], m1=-1.0), V, "state must be finite"),
    (dict(dep=[1, 0, 0, 0, INF, 0]), V, "state must be finite"),
    (dict(dep=[0, 0, 0, 1, 0, 0]), SG, "singular geometry in Sims-Flanagan endpoint radius"),
    (dict(dep=[1e-170, 0, 0, 1, 0, 0]), SG, "singular geometry in Sims-Flanagan endpoint radius"),
    (dict(dep=[1e200, 0, 0, 1, 0, 0]), OV, "floating-point overflow in Sims-Flanagan endpoint radius"),
    (dict(m0=NAN), V, "mass must be finite"),
    (dict(m0=0.0, thr=[[1.0, 2.0]]), V, "invalid mass: must be greater than zero"),
    (dict(thr=[[0, 0, 0], [1.0, 2.0]], arr=ARR + [0.0], tof=-1.0), V, "dimension mismatch: expected 3, got 2"),
    (dict(arr=ARR + [0.0], tof=-1.0), V, "dimension mismatch: expected 6, got 7"),
    (dict(arr=[0, 0, 0, 0, 0, 0], tof=NAN), SG, "singular geometry in Sims-Flanagan endpoint radius"),
    (dict(m1=0.0, tof=-1.0), V, "invalid mass: must be greater than zero"),
    (dict(m1=-INF), V, "mass must be finite"),
    (dict(tof=NAN, thrust=-1.0), V, "time_of_flight must be finite"),
    (dict(tof=-1e-300), V, "invalid time_of_flight: must be greater than or equal to zero"),
    (dict(thrust=INF), V, "maximum_thrust must be finite"),
    (dict(thrust=-1.0, ve=0.0), V, "invalid maximum_thrust: must be greater than or equal to zero"),
    (dict(ve=0.0), V, "invalid exhaust_velocity: must be greater than zero"),
    (dict(ve=NAN), V, "exhaust_velocity must be finite"),
    (dict(mu=0.0, cut=2.0), V, "invalid mu: must be greater than zero"),
    (dict(mu=INF), V, "mu must be finite"),
    (dict(cut=1.0000000000000002), V, "invalid cut: must lie in 0..=1"),
    (dict(cut=-0.1), V, "invalid cut: must lie in 0..=1"),
    (dict(cut=NAN), V, "cut must be finite"),
    (dict(thr=[], cut=1.5), V, "invalid cut: must lie in 0..=1"),
    (dict(thr=[]), V, "invalid throttles: at least one segment is required"),
    (dict(thr=[[0, 0, 0], [0, NAN, 0]]), V, "throttles must be finite"),
]


def build(kind, values, durations=None, weights=None):
    a = dict(GOOD, **values)
    head = (a["dep"], a["m0"], a["thr"])
    tail = (a["arr"], a["m1"], a["tof"], a["thrust"], a["ve"], a["mu"], a["cut"])
    if kind == "fixed":
        return SFL(*head, *tail)
    if kind == "alpha":
        return SFA(*head, [0.25] * len(a["thr"]) if durations is None else durations, *tail)
    return SFA.from_time_weights(*head, [1.0] * len(a["thr"]) if weights is None else weights, *tail)


@pytest.mark.parametrize("kind", ["fixed", "alpha", "weights"])
@pytest.mark.parametrize("values, exc, text", CONSTRUCTOR_ERRORS)
def test_constructor_errors_in_order(kind, values, exc, text):
    with pytest.raises(exc) as info:
        build(kind, values)
    assert str(info.value) == text


ALPHA_ERRORS = [
    # (changes, durations, exc, text)
    (dict(dep=DEP[:5], thr=[[1.0]], arr=[1.0], tof=-1.0), [NAN], V, "dimension mismatch: expected 6, got 5"),
    (dict(thr=[[1.0]], arr=[1.0]), [-1.0], V, "dimension mismatch: expected 3, got 1"),
    (dict(tof=-1.0), [-1.0] * 4, V, "invalid time_of_flight: must be greater than or equal to zero"),
    (dict(thr=[]), [], V, "invalid throttles: at least one segment is required"),
    (dict(thr=[[0, 0, INF]] * 2), [1.0], V, "throttles must be finite"),
    (dict(thr=[[0, 0, 0]] * 2), [1.0, 1.0, 1.0], V, "dimension mismatch: expected 2, got 3"),
    (dict(thr=[[0, 0, 0]] * 3), [1.0, 1.0], V, "dimension mismatch: expected 3, got 2"),
    (dict(thr=[[0, 0, 0]] * 3), [1.0, NAN, -1.0], V, "segment_durations must be finite"),
    (dict(thr=[[0, 0, 0]] * 3), [1.0, -1.0, NAN], V, "invalid segment_durations: must be greater than or equal to zero"),
]


@pytest.mark.parametrize("values, durations, exc, text", ALPHA_ERRORS)
def test_alpha_constructor_errors(values, durations, exc, text):
    with pytest.raises(exc) as info:
        build("alpha", values, durations=durations)
    assert str(info.value) == text


WEIGHT_ERRORS = [
    (dict(dep=[1, NAN, 0, 0, 0, 0]), [0.0, 1.0, 1.0, 1.0], V, "state must be finite"),
    (dict(mu=-1.0), [0.0, 1.0, 1.0, 1.0], V, "invalid mu: must be greater than zero"),
    (dict(), [1.0, 0.0, NAN, 1.0], V, "invalid time_weights: must be greater than zero"),
    (dict(), [1.0, -2.0, 1.0, 1.0], V, "invalid time_weights: must be greater than zero"),
    (dict(), [1.0, INF, 0.0, 1.0], V, "time_weights must be finite"),
    (dict(thr=[]), [0.0], V, "invalid time_weights: must be greater than zero"),
    (dict(thr=[[0, 0, 0]] * 2), [1e308, 1e308], OV, "floating-point overflow in Sims-Flanagan time-weight normalization"),
    (dict(thr=[]), [], V, "invalid throttles: at least one segment is required"),
    (dict(thr=[[0, 0, 0]] * 3), [1.0, 2.0], V, "dimension mismatch: expected 3, got 2"),
    (dict(thr=[[0, 0, 0]] * 3), [], V, "dimension mismatch: expected 3, got 0"),
]


@pytest.mark.parametrize("values, weights, exc, text", WEIGHT_ERRORS)
def test_from_time_weights_errors(values, weights, exc, text):
    with pytest.raises(exc) as info:
        build("weights", values, weights=weights)
    assert str(info.value) == text


def test_from_time_weights_normalises_to_the_time_of_flight():
    thr = [[0.1, 0.2, 0.0]] * 3
    leg = SFA.from_time_weights(DEP, 1.0, thr, [1.0, 1.0, 2.0], ARR, 0.9, 8.0, 0.1, 1.0, 1.0)
    assert leg.segment_durations == [2.0, 2.0, 4.0]
    assert type(leg) is SFA and leg.forward_segment_count == 1
    weights = [0.3, 1e-3, 7.0, 2.5]
    leg = SFA.from_time_weights(DEP, 1.0, [[0, 0, 0]] * 4, weights, ARR, 0.9, 3.1, 0.1, 1.0, 1.0, cut=0.75)
    total = math.fsum(weights)
    assert leg.segment_durations == pytest.approx([3.1 * w / total for w in weights], rel=1e-15)
    assert leg.cut == 0.75 and leg.forward_segment_count == 3


# --- mismatch --------------------------------------------------------------------

@pytest.mark.parametrize("n, cut", [(1, 1.0), (1, 0.0), (5, 0.6), (5, 0.0), (5, 1.0), (8, 0.29)])
def test_fixed_mismatch_matches_reference(n, cut):
    thr = throttles_for(n, seed=n)
    leg = fixed_leg(thr, cut=cut)
    k = leg.forward_segment_count
    expected = reference_mismatch(DEP, 1.0, thr, ARR, 0.93, [1.7 / n] * n, 0.05, 1.3, 1.0, k)
    assert_states_close(leg.mismatch_constraints(), expected)


def test_fixed_mismatch_si_units_matches_reference():
    # Low Earth orbit, 500 mN on a 1000 kg spacecraft for two hours.
    mu = on.MU_EARTH
    dep = [7.0e6, 0.0, 1.0e5, 0.0, 7.4e3, 1.0e3]
    arr = on.propagate_lagrangian(dep, 7200.0, mu)
    arr = [x * 1.01 for x in arr]
    thr = throttles_for(6, seed=7, scale=0.55)
    leg = SFL(dep, 1000.0, thr, arr, 998.0, 7200.0, 0.5, 3000.0 * 9.80665, mu)
    expected = reference_mismatch(dep, 1000.0, thr, arr, 998.0, [1200.0] * 6, 0.5, 3000.0 * 9.80665, mu, 3)
    mismatch = leg.mismatch_constraints()
    assert_states_close(mismatch[:3], expected[:3], rel=1e-12)
    assert_states_close(mismatch[3:6], expected[3:6], rel=1e-12)
    assert mismatch[6] == pytest.approx(expected[6], abs=1e-10)


def test_alpha_mismatch_matches_reference_and_ignores_time_of_flight():
    thr = throttles_for(6, seed=3)
    durations = [0.1, 0.45, 0.0, 0.3, 0.2, 0.55]
    legs = [SFA(DEP, 1.0, thr, durations, ARR, 0.95, tof, 0.07, 1.1, 1.0, cut=0.5) for tof in (0.0, 1.6, 1e6)]
    values = [leg.mismatch_constraints() for leg in legs]
    assert values[0] == values[1] == values[2]
    expected = reference_mismatch(DEP, 1.0, thr, ARR, 0.95, durations, 0.07, 1.1, 1.0, 3)
    assert_states_close(values[0], expected)


def test_alpha_with_uniform_durations_equals_fixed_leg():
    thr = throttles_for(7, seed=11)
    for cut in (0.0, 0.4, 1.0):
        fixed = fixed_leg(thr, tof=2.1, cut=cut)
        alpha = SFA(DEP, 1.0, thr, [2.1 / 7] * 7, ARR, 0.93, 2.1, 0.05, 1.3, 1.0, cut)
        assert alpha.mismatch_constraints() == fixed.mismatch_constraints()


@pytest.mark.parametrize("cut", [0.0, 0.3, 0.5, 1.0])
def test_ballistic_leg_has_zero_mismatch(cut):
    tof = 2.3
    arr = on.propagate_lagrangian(DEP, tof, 1.0)
    leg = SFL(DEP, 0.8, [[0.0, 0.0, 0.0]] * 10, arr, 0.8, tof, 0.2, 1.0, 1.0, cut)
    mismatch = leg.mismatch_constraints()
    np.testing.assert_allclose(mismatch[:6], 0.0, atol=1e-13)
    assert mismatch[6] == 0.0


def test_degenerate_legs_give_the_bare_endpoint_difference():
    thr = throttles_for(4, seed=5)
    # Zero time of flight: every coast and impulse is the identity.
    leg = SFL(DEP, 1.0, thr, ARR, 0.7, 0.0, 0.5, 1.0, 1.0)
    assert leg.mismatch_constraints() == [a - b for a, b in zip(DEP + [1.0], ARR + [0.7])]
    # Zero thrust or zero throttles: the masses do not change.
    for throttles, thrust in ((thr, 0.0), ([[0.0, 0.0, 0.0]] * 4, 0.3)):
        leg = SFL(DEP, 1.0, throttles, ARR, 0.7, 1.5, thrust, 1.0, 1.0)
        assert leg.mismatch_constraints()[6] == 1.0 - 0.7


def test_single_segment_closed_form():
    dt, thrust, ve, m0 = 0.8, 0.12, 0.9, 1.5
    u = np.array([0.3, -0.4, 0.5])
    leg = SFL(DEP, m0, [u.tolist()], ARR, 1.2, dt, thrust, ve, 1.0, 1.0)
    state = np.array(on.propagate_lagrangian(DEP, dt / 2, 1.0))
    dv = u * thrust * dt / m0
    state[3:] += dv
    state = on.propagate_lagrangian(state.tolist(), dt / 2, 1.0)
    mass = m0 * math.exp(-np.linalg.norm(dv) / ve)
    expected = np.array(list(state) + [mass]) - np.array(ARR + [1.2])
    assert_states_close(leg.mismatch_constraints(), expected, rel=1e-14)


MISMATCH_ERRORS = [
    # Backward impulse: exp(+|dv| / ve) overflows.
    (dict(cut=0.0, ve=1e-300, thr=[[1.0, 0, 0]] * 4), "floating-point overflow in Sims-Flanagan impulse"),
    # Forward impulse: L = thrust * dt / m overflows.
    (dict(cut=1.0, thrust=1e308, tof=40.0, thr=[[0.0, 1.0, 0]] * 4), "floating-point overflow in Sims-Flanagan impulse"),
    # Both halves finite, their difference not.
    (dict(dep=[1, 0, 0, 1.7e308, 0, 0], arr=[0, 1, 0, -1.7e308, 0, 0], tof=0.0, cut=0.0),
     "floating-point overflow in Sims-Flanagan mismatch"),
]


@pytest.mark.parametrize("values, text", MISMATCH_ERRORS)
def test_mismatch_errors(values, text):
    leg = build("fixed", values)
    with pytest.raises(OverflowError) as info:
        leg.mismatch_constraints()
    assert str(info.value) == text
    a = dict(GOOD, **values)
    n = len(a["thr"])
    alpha = SFA(a["dep"], a["m0"], a["thr"], [a["tof"] / n] * n, a["arr"], a["m1"], a["tof"], a["thrust"], a["ve"],
                a["mu"], a["cut"])
    with pytest.raises(OverflowError, match=text):
        alpha.mismatch_constraints()


def test_mismatch_jacobian_overflow():
    leg = build("fixed", dict(cut=0.0, ve=1e-300, thr=[[1.0, 0, 0]] * 4))
    with pytest.raises(OverflowError) as info:
        leg.mismatch_jacobian()
    assert str(info.value) == "floating-point overflow in Sims-Flanagan impulse sensitivities"


# A 1e300 N thruster: a forward impulse leaves a finite but enormous velocity whose coast then fails in the
# two-body propagation, while a backward impulse overflows exp(+|dv| / ve) at once. An exactly parabolic
# arrival (mu = 2, r = 1, v = 2) has no Lagrangian state-transition matrix for the first backward coast.
PARABOLIC = [1.0, 0.0, 0.0, 0.0, 2.0, 0.0]
HALF_LEG_FAILURES = [
    # (leg arguments after departure, method, exception, text)
    (([[1.0, 0, 0]] * 2, ARR, 1.0, 1.0, 1e300, 1.0, 1.0, 0.0), "mismatch_constraints", OV,
     "floating-point overflow in Sims-Flanagan impulse"),
    (([[1.0, 0, 0]] * 2, ARR, 1.0, 1.0, 1e300, 1.0, 1.0, 0.0), "mismatch_jacobian", OV,
     "floating-point overflow in Sims-Flanagan impulse sensitivities"),
    # Both halves fail: the forward half's error is reported.
    (([[1.0, 0, 0]] * 2, ARR, 1.0, 1.0, 1e300, 1.0, 1.0, 0.5), "mismatch_constraints", OV,
     "floating-point overflow in propagate_lagrangian"),
    (([[1.0, 0, 0]] * 2, ARR, 1.0, 1.0, 1e300, 1.0, 1.0, 0.5), "mismatch_jacobian", OV,
     "floating-point overflow in propagate_lagrangian"),
    (([[0.0, 0.1, 0]] * 4, PARABOLIC, 1.0, 1.0, 0.1, 1.0, 2.0, 0.0), "mismatch_jacobian", V,
     "invalid state: the Lagrangian STM is undefined at the exact parabolic limit"),
    (([[0.0, 1.0, 0]] * 4, PARABOLIC, 1.0, 40.0, 1e308, 1.0, 2.0, 0.5), "mismatch_jacobian", OV,
     "floating-point overflow in Sims-Flanagan impulse sensitivities"),
]


@pytest.mark.parametrize("rest, method, exc, text", HALF_LEG_FAILURES)
def test_half_leg_failures_forward_first(rest, method, exc, text):
    leg = SFL(DEP, 1.0, *rest)
    with pytest.raises(exc) as info:
        getattr(leg, method)()
    assert str(info.value) == text


# --- mismatch Jacobian ------------------------------------------------------------

def flat_jacobian(leg):
    d, a, c = leg.mismatch_jacobian()
    return np.hstack([np.array(d), np.array(a), np.array(c)])


def finite_difference_jacobian(dep, m0, thr, arr, m1, tof, thrust, ve, mu, cut, rel_step=1e-4):
    x0 = np.array(list(dep) + [m0] + list(arr) + [m1] + list(np.ravel(thr)) + [tof], float)
    n = len(thr)

    def mismatch(x):
        leg = SFL(x[:6].tolist(), x[6], x[14:14 + 3 * n].reshape(n, 3).tolist(), x[7:13].tolist(), x[13],
                  x[-1], thrust, ve, mu, cut)
        return np.array(leg.mismatch_constraints())

    # Steps scaled to each group of variables: position, velocity, mass, throttles, time.
    def group(state, mass):
        return [np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3 + [mass]

    scales = group(np.array(dep), m0) + group(np.array(arr), m1) + [1.0] * (3 * n) + [max(tof, 1.0)]
    columns = []
    for i in range(x0.size):
        h = rel_step * scales[i]
        f = {}
        for j in (-2, -1, 1, 2):
            x = x0.copy()
            x[i] += j * h
            f[j] = mismatch(x)
        columns.append((f[-2] - 8 * f[-1] + 8 * f[1] - f[2]) / (12 * h))
    return np.array(columns).T


def assert_columns_close(analytic, numeric, rtol):
    for c in range(analytic.shape[1]):
        scale = max(np.linalg.norm(numeric[:, c]), np.linalg.norm(analytic[:, c]), 1e-300)
        err = np.linalg.norm(analytic[:, c] - numeric[:, c])
        assert err <= rtol * scale + 1e-12, (c, analytic[:, c], numeric[:, c])


@pytest.mark.parametrize("n, cut", [(1, 1.0), (1, 0.0), (4, 0.5), (5, 0.6), (5, 0.0), (6, 1.0)])
def test_mismatch_jacobian_matches_central_differences(n, cut):
    thr = throttles_for(n, seed=20 + n, scale=0.7)
    args = (DEP, 1.0, thr, ARR, 0.93, 1.7, 0.05, 1.3, 1.0, cut)
    leg = SFL(*args)
    analytic = flat_jacobian(leg)
    assert analytic.shape == (7, 14 + 3 * n + 1)
    assert_columns_close(analytic, finite_difference_jacobian(*args), rtol=1e-7)


def test_mismatch_jacobian_si_units_matches_central_differences():
    mu = on.MU_EARTH
    dep = [7.0e6, 0.0, 1.0e5, 0.0, 7.4e3, 1.0e3]
    arr = on.propagate_lagrangian(dep, 5400.0, mu)
    thr = throttles_for(3, seed=9, scale=0.8)
    # A strong thruster so the impulses matter at this scale.
    args = (dep, 1000.0, thr, arr, 990.0, 5400.0, 50.0, 3000.0, mu, 0.5)
    analytic = flat_jacobian(SFL(*args))
    assert_columns_close(analytic, finite_difference_jacobian(*args), rtol=1e-7)


def test_mismatch_jacobian_structure():
    thr = throttles_for(4, seed=2)
    d, a, c = fixed_leg(thr, n=4, cut=0.0).mismatch_jacobian()
    assert d == np.eye(7).tolist()
    d, a, c = fixed_leg(thr, n=4, cut=1.0).mismatch_jacobian()
    assert np.array_equal(np.array(a), -np.eye(7))
    assert len(c) == 7 and all(len(row) == 13 for row in c)
    # Zero throttles: no mass derivatives; the velocity rows still see L.
    d, a, c = fixed_leg([[0.0, 0.0, 0.0]] * 4, n=4).mismatch_jacobian()
    assert c[6] == [0.0] * 13
    assert any(v != 0.0 for row in c[3:6] for v in row[:12])
    # Zero time of flight: no throttle sensitivity, but the time column is live.
    d, a, c = fixed_leg(thr, n=4, tof=0.0).mismatch_jacobian()
    assert all(v == 0.0 for row in c for v in row[:12])
    assert any(row[12] != 0.0 for row in c)


def test_mismatch_jacobian_at_zero_throttles_matches_differences_of_the_velocity():
    # The mass has a kink at u = 0; the position and velocity rows do not.
    args = (DEP, 1.0, [[0.0, 0.0, 0.0]] * 3, ARR, 0.93, 1.7, 0.05, 1.3, 1.0, 0.5)
    analytic = flat_jacobian(SFL(*args))[:6]
    assert_columns_close(analytic, finite_difference_jacobian(*args)[:6], rtol=1e-7)


# An ordinary leg in its own units (r = 1, mu = 1), then with lengths times 2^k and times times 2^m. The
# derivative of a component of unit 2^a by a variable of unit 2^b scales by 2^(a - b): positions are 2^k,
# velocities 2^(k - m), masses and throttles 1, the time of flight 2^m. At (-400, -500) |r|^3 underflows, at
# (400, 300) it overflows, at (0, -400) dv . d(dv)/dt overflows; at (0, 520) the velocity-by-time block lies
# below double's normal range.
OWN_UNITS_LEG = ([1.0, 0.0, 0.0, 0.0, 1.0, 0.0], 1.0, [[0.1, 0.2, 0.0], [0.3, -0.1, 0.1], [0.0, 0.5, 0.2],
                                                      [-0.2, 0.1, 0.4]],
                 [-0.2, 1.3, 0.1, -0.8, -0.1, 0.05], 0.9, 2.5, 0.02, 0.8, 1.0, 0.5)


def in_units(args, k, m):
    dep, m0, thr, arr, m1, tof, thrust, ve, mu, cut = args

    def state(s):
        return [math.ldexp(x, k) for x in s[:3]] + [math.ldexp(x, k - m) for x in s[3:]]

    return (state(dep), m0, thr, state(arr), m1, math.ldexp(tof, m), math.ldexp(thrust, k - 2 * m),
            math.ldexp(ve, k - m), math.ldexp(mu, 3 * k - 2 * m), cut)


def jacobian_units(n, k, m):
    """Exponent of the unit of each entry of flat_jacobian, and the block (one unit) it belongs to."""
    state = [k] * 3 + [k - m] * 3 + [0]
    group = [0, 0, 0, 1, 1, 1, 2]
    columns = state + state + [0] * (3 * n) + [m]
    column_blocks = group + [3 + g for g in group] + [6] * (3 * n) + [7]
    exponents = np.array([[r - c for c in columns] for r in state])
    blocks = np.array([[8 * g + b for b in column_blocks] for g in group])
    return exponents, blocks


def test_mismatch_jacobian_in_extreme_units():
    reference = flat_jacobian(SFL(*OWN_UNITS_LEG))
    assert_columns_close(reference, finite_difference_jacobian(*OWN_UNITS_LEG), rtol=1e-7)
    for k, m in [(-400, -500), (400, 300), (0, -400)]:
        exponents, blocks = jacobian_units(4, k, m)
        scaled = flat_jacobian(SFL(*in_units(OWN_UNITS_LEG, k, m)))
        assert np.all(np.isfinite(scaled))
        back = np.ldexp(scaled, -exponents)
        for b in np.unique(blocks):
            inside = blocks == b
            scale = np.max(np.abs(reference[inside]))
            assert np.max(np.abs(back[inside] - reference[inside])) <= 1e-10 * scale, (k, m, b)
    # At times times 2^520 a block lies in the subnormal range but above 2^-1050: it is returned, its
    # rounding below 2^-25 of itself; at 2^530 one falls below that, and the Jacobian is refused.
    exponents, blocks = jacobian_units(4, 0, 520)
    back = np.ldexp(flat_jacobian(SFL(*in_units(OWN_UNITS_LEG, 0, 520))), -exponents)
    for b in np.unique(blocks):
        inside = blocks == b
        assert np.max(np.abs(back[inside] - reference[inside])) <= 1e-7 * np.max(np.abs(reference[inside])), b
    with pytest.raises(OverflowError) as info:
        SFL(*in_units(OWN_UNITS_LEG, 0, 530)).mismatch_jacobian()
    assert str(info.value) == ("floating-point overflow in Sims-Flanagan mismatch Jacobian (a block of it leaves "
                               "double's range in the caller's units)")


# --- throttle constraints -------------------------------------------------------

def test_throttle_constraints_and_jacobian():
    leg = SFL(DEP, 1.0, [[1, 0, 0], [0, 0, 0], [0.6, 0.8, 0]], ARR, 1.0, 1.0, 0.1, 1.0, 1.0)
    assert leg.throttle_constraints() == [0.0, -1.0, 0.0]
    single = SFA(DEP, 1.0, [[1, 2, 3]], [1.0], ARR, 1.0, 1.0, 0.1, 1.0, 1.0)
    assert single.throttle_jacobian() == [[2.0, 4.0, 6.0]]
    assert single.throttle_constraints() == [13.0]
    thr = np.array(throttles_for(5, seed=4, scale=1.5))
    for leg in (fixed_leg(thr.tolist()), SFA(DEP, 1.0, thr.tolist(), [0.2] * 5, ARR, 1.0, 1.0, 0.1, 1.0, 1.0)):
        expected = [((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]) - 1.0 for u in thr]
        assert leg.throttle_constraints() == expected
        jac = np.array(leg.throttle_jacobian())
        assert jac.shape == (5, 15)
        reference = np.zeros((5, 15))
        for i, u in enumerate(thr):
            reference[i, 3 * i:3 * i + 3] = 2 * u
        assert np.array_equal(jac, reference)


# --- batches --------------------------------------------------------------------

def batch_legs():
    legs = [fixed_leg(throttles_for(n, seed=n), n=n, cut=cut) for n, cut in ((1, 0.5), (3, 0.0), (5, 0.6), (2, 1.0),
                                                                             (7, 0.29), (4, 0.5))]
    alphas = [SFA(DEP, 1.0, throttles_for(n, seed=30 + n), [0.3] * n, ARR, 0.9, 1.0, 0.06, 1.2, 1.0, cut)
              for n, cut in ((2, 0.5), (4, 0.0), (3, 1.0), (6, 0.4), (1, 0.5))]
    return legs, alphas


@pytest.mark.parametrize("workers", [0, 1, 2, 3, 8])
def test_batches_equal_loops(workers):
    legs, alphas = batch_legs()
    assert SFL.mismatch_constraints_batch(legs, workers) == [l.mismatch_constraints() for l in legs]
    assert SFL.throttle_constraints_batch(legs, workers) == [l.throttle_constraints() for l in legs]
    assert SFL.mismatch_jacobian_batch(legs, workers) == [l.mismatch_jacobian() for l in legs]
    assert SFL.throttle_jacobian_batch(legs, workers=workers) == [l.throttle_jacobian() for l in legs]
    assert SFA.mismatch_constraints_batch(alphas, workers) == [l.mismatch_constraints() for l in alphas]
    assert SFA.throttle_constraints_batch(tuple(alphas), workers) == [l.throttle_constraints() for l in alphas]
    assert SFA.throttle_jacobian_batch(legs=alphas, workers=workers) == [l.throttle_jacobian() for l in alphas]
    assert SFL.mismatch_constraints_batch(legs[2:3], workers) == [legs[2].mismatch_constraints()]


def test_batch_reports_the_lowest_failing_leg():
    legs, alphas = batch_legs()
    impulse = build("fixed", MISMATCH_ERRORS[0][0])
    difference = build("fixed", MISMATCH_ERRORS[2][0])
    for workers in (0, 1, 2, 4):
        with pytest.raises(OverflowError, match="Sims-Flanagan impulse$"):
            SFL.mismatch_constraints_batch(legs[:1] + [impulse] + legs[1:2] + [difference] + legs, workers)
        with pytest.raises(OverflowError, match="Sims-Flanagan mismatch$"):
            SFL.mismatch_constraints_batch(legs[:3] + [difference] + legs + [impulse], workers)
        with pytest.raises(OverflowError, match="Sims-Flanagan impulse sensitivities$"):
            SFL.mismatch_jacobian_batch(legs + [impulse], workers)
    bad_alpha = SFA(DEP, 1.0, [[1.0, 0, 0]] * 2, [0.5, 0.5], ARR, 1.0, 1.0, 0.1, 1e-300, 1.0, 0.0)
    with pytest.raises(OverflowError, match="Sims-Flanagan impulse$"):
        SFA.mismatch_constraints_batch(alphas + [bad_alpha], 3)


def test_batch_argument_errors():
    legs, alphas = batch_legs()
    for method in (SFL.mismatch_constraints_batch, SFL.throttle_constraints_batch, SFL.mismatch_jacobian_batch,
                   SFL.throttle_jacobian_batch, SFA.mismatch_constraints_batch, SFA.throttle_constraints_batch,
                   SFA.throttle_jacobian_batch):
        for workers in (0, 1, 7, 1024):
            assert method([], workers) == []
        with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
            method([], 1025)
        with pytest.raises(OverflowError):
            method([], -1)
    for bad in ("abc", 5, legs[:2] + [alphas[0]], [legs[0], "x"]):
        with pytest.raises(TypeError) as info:
            SFL.mismatch_constraints_batch(bad, 1025)
        assert "while processing 'legs'" in info.value.__notes__
    with pytest.raises(TypeError, match="'SimsFlanaganLeg' object is not an instance of 'SimsFlanaganAlphaLeg'"):
        SFA.throttle_jacobian_batch(alphas + [legs[0]])
    with pytest.raises(ValueError, match="workers"):
        SFL.mismatch_constraints_batch(legs, 1025)


def test_batches_release_the_interpreter_lock(assert_releases_lock):
    # A Python thread runs while a single-worker batch is still in progress (holding the lock would keep
    # it waiting until the call returns).
    legs = [fixed_leg(throttles_for(200, seed=i % 5), n=200, cut=0.5) for i in range(600)]
    assert_releases_lock(lambda: SFL.mismatch_constraints_batch(legs, workers=1))
