"""Generic zero-order-hold legs: ZohLeg.

The mismatch and the state history are checked against a second integration
(classic fixed-step Runge-Kutta of order four over the models' equations, both
from the shared references), closed-form arcs (circular two-body orbits, the CR3BP
triangular point, the drifting true longitude of a circular equinoctial orbit),
and the mismatch Jacobian against central differences of the mismatch.
"""

import inspect
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from orvik_native import _orvik_native as on
from reference import rk4_path, zoh_cr3bp, zoh_equinoctial, zoh_kepler, zoh_solar_sail

ZL = on.ZohLeg
ZM = on.ZohModel
MU = 0.01215058439470971


# ZohModel members are unhashable: keyed by their values.
RHS = {int(ZM.Kepler): zoh_kepler, int(ZM.Cr3bp): zoh_cr3bp, int(ZM.Equinoctial): zoh_equinoctial,
       int(ZM.SolarSail): zoh_solar_sail}


STEPS = 480  # per segment; a multiple of every (samples - 1) used below


def reference_halves(spec, samples=2):
    """(forward, backward) sampled segments, every segment flown with rk4."""
    model, x0, controls, xf, grid, constants, cut = spec
    n = len(controls)
    k = int(n * cut)
    stride = STEPS // (samples - 1)

    def fly(state, i, forward):
        ts, te = (grid[i], grid[i + 1]) if forward else (grid[i + 1], grid[i])
        f = RHS[int(model)]
        states = rk4_path(lambda t, y, p: f(y, p), state, ts, te, STEPS, list(controls[i]) + list(constants))
        return states[::stride]

    forward, state = [], x0
    for i in range(k):
        forward.append(fly(state, i, True))
        state = forward[-1][-1]
    backward, state = [], xf
    for i in range(n - 1, k - 1, -1):
        backward.append(fly(state, i, False))
        state = backward[-1][-1]
    return forward, backward


def reference_mismatch(spec):
    forward, backward = reference_halves(spec)
    model, x0, _, xf, _, _, _ = spec
    start = forward[-1][-1] if forward else np.array(x0, float)
    end = backward[-1][-1] if backward else np.array(xf, float)
    return start - end


# --- legs ------------------------------------------------------------------------------

def leg_spec(model, cut=0.5):
    """(model, initial_state, controls, final_state, time_grid, constants, cut) of a four-segment leg."""
    if model is ZM.Kepler:
        return (model, [1.0, 0.05, 0.02, -0.03, 1.0, 0.1, 1.0],
                [[0.05, 0.6, -0.3, 0.2], [0.04, -0.2, 0.9, 0.1], [0.06, 0.1, 0.1, -0.8], [0.03, 0.5, 0.5, 0.5]],
                [0.2, 0.95, 0.1, -0.95, 0.25, 0.05, 0.95], [0.0, 0.4, 0.9, 1.3, 1.8], [0.1], cut)
    if model is ZM.Cr3bp:
        return (model, [0.8, 0.0, 0.05, 0.0, 0.2, 0.0, 1.0],
                [[0.02, 1.0, 0.0, 0.0], [0.01, 0.0, 1.0, 0.2], [0.03, -0.5, 0.5, 0.0], [0.02, 0.3, -0.3, 0.3]],
                [0.85, 0.1, 0.0, 0.1, -0.1, 0.0, 0.98], [0.0, 0.3, 0.6, 0.9, 1.2], [0.2, MU], cut)
    if model is ZM.Equinoctial:
        return (model, [1.1, 0.05, -0.02, 0.01, 0.02, 0.3, 1.0],
                [[0.05, 0.1, 1.0, 0.0], [0.04, -0.3, 0.8, 0.2], [0.06, 0.0, 1.0, -0.4], [0.05, 0.5, 0.5, 0.5]],
                [1.2, 0.04, 0.0, 0.0, 0.02, 2.0, 0.95], [0.0, 0.5, 1.0, 1.5, 2.0], [0.1], cut)
    return (model, [1.0, 0.0, 0.01, 0.0, 1.0, 0.05],
            [[0.3, 0.2], [-0.4, 1.0], [0.6, -0.5], [0.1, 2.0]],
            [-0.2, 0.97, 0.0, -1.0, -0.2, 0.02], [0.0, 0.5, 1.0, 1.5, 2.0], [0.05], cut)


def make(spec, **options):
    return ZL(*spec, **options)


MODELS = [ZM.Kepler, ZM.Cr3bp, ZM.Equinoctial, ZM.SolarSail]


def circle(t, mass=None):
    state = [math.cos(t), math.sin(t), 0.0, -math.sin(t), math.cos(t), 0.0]
    return state if mass is None else state + [mass]


# --- class surface ---------------------------------------------------------------------

def test_class_interface():
    assert ZL.__qualname__ == "ZohLeg"
    assert str(inspect.signature(ZL)) == (
        "(model, initial_state, controls, final_state, time_grid, constants, cut=0.5, relative_tolerance=1e-12, "
        "absolute_tolerance=1e-12, maximum_step=None, maximum_steps=100000)")
    assert [k for k in vars(ZL) if not k.startswith("__")] == [
        "mismatch_constraints", "mismatch_jacobian", "state_history", "mismatch_constraints_batch",
        "mismatch_jacobian_batch", "state_history_batch", "model", "state_dimension", "control_dimension",
        "segment_count", "forward_segment_count", "backward_segment_count"]
    assert ZL.mismatch_constraints.__doc__ == "Evaluate `forward_state - backward_state` while releasing the GIL."
    assert ZL.mismatch_jacobian.__doc__ == (
        "Return initial, final, control, and time-grid Jacobian rows.\n\n"
        "Built-in model Jacobians use centered differences with a relative\n"
        "step of `3e-6`; integrator tolerances are not derivative-accuracy\n"
        "guarantees, and pinned validation uses scaled bounds up to `3e-5`.")
    assert ZL.state_history.__doc__ == "Sample every propagated segment, releasing the GIL."
    assert ZL.state_history_batch.__doc__ == "Sample multiple leg histories in input order while releasing the GIL."
    assert ZL.mismatch_jacobian_batch.__doc__ == (
        "Evaluate multiple leg Jacobians in input order while releasing the GIL.")
    assert ZL.mismatch_constraints_batch.__doc__ == "Evaluate multiple legs in input order while releasing the GIL."
    assert ZL.model.__doc__ == "Selected built-in dynamics."
    assert ZL.backward_segment_count.__doc__ == "Number of backward segments."
    assert str(inspect.signature(ZL.state_history_batch)) == "(legs, samples_per_segment=2, workers=0)"
    leg = make(leg_spec(ZM.Kepler))
    assert str(inspect.signature(leg.state_history)) == "(samples_per_segment=2)"
    with pytest.raises(TypeError):
        type("Sub", (ZL,), {})
    with pytest.raises(AttributeError):
        leg.model = ZM.Cr3bp
    with pytest.raises(AttributeError):
        leg.extra = 1


@pytest.mark.parametrize("model, n, c", [(ZM.Kepler, 7, 4), (ZM.Cr3bp, 7, 4), (ZM.Equinoctial, 7, 4),
                                         (ZM.SolarSail, 6, 2)])
def test_properties(model, n, c):
    leg = make(leg_spec(model, 0.6))
    assert leg.model is model
    assert (leg.state_dimension, leg.control_dimension) == (n, c)
    assert (leg.segment_count, leg.forward_segment_count, leg.backward_segment_count) == (4, 2, 2)


def test_binding_errors_name_the_callable():
    spec = leg_spec(ZM.Kepler)
    with pytest.raises(TypeError, match=r"ZohLeg\.__new__\(\) missing 1 required positional argument: 'constants'"):
        ZL(*spec[:5])
    with pytest.raises(TypeError, match=r"ZohLeg\.state_history\(\) got an unexpected keyword"):
        make(spec).state_history(samples=3)
    with pytest.raises(TypeError, match=r"ZohLeg\.mismatch_jacobian_batch\(\) missing"):
        ZL.mismatch_jacobian_batch()


# --- construction ----------------------------------------------------------------

@pytest.mark.parametrize("segments, cut, forward", [
    (4, None, 2), (5, 0.5, 2), (1, 0.5, 0), (5, 0.0, 0), (5, 1.0, 5), (5, -0.0, 0), (10, 0.29, 2), (100, 0.29, 28),
])
def test_forward_segment_counts(segments, cut, forward):
    grid = [0.1 * i for i in range(segments + 1)]
    args = [ZM.SolarSail, [1, 0, 0, 0, 1, 0], [[0.1, 0.2]] * segments, [0, 1, 0, -1, 0, 0], grid, [0.01]]
    leg = ZL(*args) if cut is None else ZL(*args, cut=cut)
    assert (leg.segment_count, leg.forward_segment_count, leg.backward_segment_count) == (
        segments, forward, segments - forward)


X7 = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0]
GRID = [0.0, 0.5, 1.0]
U2 = [[0.1, 0.0, 1.0, 0.0]] * 2
NAN, INF = float("nan"), float("inf")

# (arguments after the model, keyword arguments, model, exception, message)
CONSTRUCTOR_ERRORS = [
    # Python-side lengths, in argument order, before any value check.
    ((X7[:6], [[1.0]], X7, GRID, [NAN], NAN), {}, ZM.Kepler, ValueError, "dimension mismatch: expected 7, got 6"),
    ((X7, [[0.1, 0, 1, 0], [0.1, 0, 1]], X7[:6], GRID, []), {}, ZM.Kepler, ValueError,
     "dimension mismatch: expected 4, got 3"),
    ((X7, U2, X7 + [1.0], GRID, []), {}, ZM.Kepler, ValueError, "dimension mismatch: expected 7, got 8"),
    ((X7, U2, X7, GRID, [0.1]), {}, ZM.Cr3bp, ValueError, "dimension mismatch: expected 2, got 1"),
    ((X7[:6], [[0.1, 0, 1, 0]], X7[:6], GRID, [0.1]), {}, ZM.SolarSail, ValueError,
     "dimension mismatch: expected 2, got 4"),
    # The core's order: cut, options, schedule, initial endpoint, final endpoint.
    ((X7, U2, X7, [0.0], [0.1]), {"cut": NAN, "relative_tolerance": -1.0}, ZM.Kepler, ValueError,
     "cut must be finite"),
    ((X7, U2, X7, [0.0], [0.1]), {"cut": math.nextafter(1.0, 2.0)}, ZM.Kepler, ValueError,
     "invalid cut: must lie in 0..=1"),
    ((X7, U2, X7, [0.0], [0.1]), {"cut": -1e-300}, ZM.Kepler, ValueError, "invalid cut: must lie in 0..=1"),
    ((X7, [], X7, [0.0], [0.1]), {"relative_tolerance": 0.0}, ZM.Kepler, ValueError,
     "invalid relative_tolerance: must be greater than zero"),
    ((X7, [], X7, [0.0], [0.1]), {"absolute_tolerance": INF}, ZM.Kepler, ValueError,
     "absolute_tolerance must be finite"),
    ((X7, [], X7, [0.0], [0.1]), {"maximum_step": -1.0}, ZM.Kepler, ValueError,
     "invalid maximum_step: must be greater than zero"),
    ((X7, [], X7, [0.0], [0.1]), {"maximum_steps": 0}, ZM.Kepler, ValueError,
     "invalid maximum_steps: must be greater than zero"),
    ((X7, [], X7, [0.0, 1.0], [0.1]), {}, ZM.Kepler, ValueError,
     "invalid controls: must contain at least one segment"),
    ((X7, U2, X7, [0.0, 0.5], [0.1]), {}, ZM.Kepler, ValueError, "dimension mismatch: expected 3, got 2"),
    ((X7, U2, X7, [0.0, INF, 2.0], [0.1]), {}, ZM.Kepler, ValueError, "boundaries must be finite"),
    ((X7, U2, X7, [0.0, 0.5, 0.5], [0.1]), {}, ZM.Kepler, ValueError,
     "invalid boundaries: must be strictly increasing"),
    ((X7, U2, X7, [0.0, -0.5, 1.0], [0.1]), {}, ZM.Kepler, ValueError,
     "invalid boundaries: must be strictly increasing"),
    ((X7, [[0.1, 0, NAN, 0], [0.1, 0, 1, 0]], X7[:6] + [NAN], GRID, [0.1]), {}, ZM.Kepler, ValueError,
     "controls must be finite"),
    # Endpoints: the initial one with the first control row, then the final one with the last.
    ((X7[:6] + [0.0], U2, X7[:6] + [NAN], GRID, [0.1]), {}, ZM.Kepler, ValueError,
     "invalid mass: must be greater than zero"),
    ((X7, U2, X7[:6] + [NAN], GRID, [0.1]), {}, ZM.Kepler, ValueError, "state must be finite"),
    ((X7, U2, X7, GRID, [INF]), {}, ZM.Kepler, ValueError, "parameters must be finite"),
    ((X7, U2, [0.0] * 6 + [1.0], GRID, [0.1]), {}, ZM.Kepler, on.SingularGeometryError,
     "singular geometry in ZOH Kepler radius"),
    ((X7, U2, X7, GRID, [0.1, 1.5]), {}, ZM.Cr3bp, ValueError, "invalid mu: must lie in the closed interval [0, 1]"),
    (([-0.0, 0, 0, 0, 1, 0, 1], U2, X7, GRID, [0.1, 0.0]), {}, ZM.Cr3bp, on.SingularGeometryError,
     "singular geometry in ZOH CR3BP primary-one distance"),
    (([1.0, 0, 0, 0, 1, 0, 1], U2, [1.0, 0, 0, 0, 1, 0, -1.0], GRID, [0.1]), {}, ZM.Equinoctial, ValueError,
     "invalid mass: must be greater than zero"),
    (([-1.0, 0, 0, 0, 1, 0, 1], U2, X7, GRID, [0.1]), {}, ZM.Equinoctial, ValueError,
     "invalid semilatus_rectum: must be greater than zero"),
    (([1.0, 2, 3, 2, 4, 6], [[0.1, 0.2]] * 2, [1.0, 0, 0, 0, 1, 0], GRID, [0.1]), {}, ZM.SolarSail,
     on.SingularGeometryError, "singular geometry in ZOH solar-sail angular momentum"),
]


@pytest.mark.parametrize("args, kwargs, model, exc, text", CONSTRUCTOR_ERRORS)
def test_constructor_errors_in_order(args, kwargs, model, exc, text):
    with pytest.raises(exc) as info:
        ZL(model, *args, **kwargs)
    assert str(info.value) == text


def test_constructor_conversion_errors():
    for position, value, name in [(0, 1, "model"), (1, "1234567", "initial_state"), (2, [[0.1, "a", 0, 0]], "controls"),
                                  (4, None, "time_grid"), (6, "0.5", "cut")]:
        args = [ZM.Kepler, X7, U2, X7, GRID, [0.1], 0.5]
        args[position] = value
        with pytest.raises(TypeError) as info:
            ZL(*args)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError, match="'int' object is not an instance of 'ZohModel'"):
        ZL(1, X7, U2, X7, GRID, [0.1, MU])
    assert ZL(ZM.Cr3bp, X7, U2, X7, GRID, [0.1, MU]).model is ZM.Cr3bp
    with pytest.raises(OverflowError) as info:
        ZL(ZM.Kepler, X7, U2, X7, GRID, [0.1], maximum_steps=-1)
    assert info.value.__notes__ == ["while processing 'maximum_steps'"]


def test_accepted_values_and_defaults():
    # Negative thrust and unnormalised directions pass; None for maximum_step equals omitting it.
    spec = leg_spec(ZM.Kepler)
    controls = [[-0.05, 3.0, 0.0, 0.0]] + spec[2][1:]
    a = ZL(ZM.Kepler, spec[1], controls, spec[3], spec[4], spec[5])
    b = ZL(ZM.Kepler, spec[1], controls, spec[3], spec[4], spec[5], 0.5, 1e-12, 1e-12, None, 100000)
    assert a.mismatch_constraints() == b.mismatch_constraints()
    # Tolerances and the step limit reach the integration.
    loose = ZL(ZM.Kepler, spec[1], controls, spec[3], spec[4], spec[5], relative_tolerance=1e-6,
               absolute_tolerance=1e-6)
    assert loose.mismatch_constraints() != a.mismatch_constraints()
    limited = ZL(ZM.Kepler, spec[1], controls, spec[3], spec[4], spec[5], maximum_step=0.01, maximum_steps=20)
    with pytest.raises(on.IntegrationError, match="Maximum step count reached"):
        limited.mismatch_constraints()
    # mu at both ends of its interval is accepted.
    for mu in (0.0, 1.0):
        ZL(ZM.Cr3bp, [0.5, 0.5, 0, 0, 0, 0, 1], U2, [0.5, 0.6, 0, 0, 0, 0, 1], GRID, [0.1, mu])


# --- mismatch --------------------------------------------------------------------

@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("cut", [0.0, 0.5, 0.8, 1.0])
def test_mismatch_matches_reference(model, cut):
    spec = leg_spec(model, cut)
    actual = make(spec).mismatch_constraints()
    assert len(actual) == (6 if model is ZM.SolarSail else 7)
    np.testing.assert_allclose(actual, reference_mismatch(spec), rtol=0, atol=2e-10)


def test_degenerate_halves_use_the_bare_endpoints():
    spec = leg_spec(ZM.Kepler, 0.0)
    forward, backward = reference_halves(spec)
    actual = make(spec).mismatch_constraints()
    # cut 0: the forward state is the initial state itself, value for value.
    np.testing.assert_allclose(np.array(spec[1]) - np.array(actual), backward[-1][-1], rtol=0, atol=2e-10)
    spec = leg_spec(ZM.Kepler, 1.0)
    forward, backward = reference_halves(spec)
    np.testing.assert_allclose(np.array(make(spec).mismatch_constraints()) + np.array(spec[3]), forward[-1][-1],
                               rtol=0, atol=2e-10)


EXACT_ARCS = {
    # Circular two-body orbit without thrust; the mass stays constant.
    int(ZM.Kepler): lambda t: circle(t, 0.8),
    int(ZM.SolarSail): lambda t: circle(t),
    # The triangular point L4 rests in the rotating frame.
    int(ZM.Cr3bp): lambda t: [0.5 - MU, math.sqrt(3.0) / 2.0, 0.0, 0.0, 0.0, 0.0, 1.0],
    # Circular orbit of semilatus rectum 1.44: only the true longitude moves, at 1.44^-1.5.
    int(ZM.Equinoctial): lambda t: [1.44, 0.0, 0.0, 0.1, -0.05, 0.2 + t / 1.44 ** 1.5, 0.9],
}


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("cut", [0.0, 0.5, 1.0])
def test_exact_arc_has_zero_mismatch(model, cut):
    grid = [0.0, 0.7, 1.5, 2.2, 3.0]
    arc = EXACT_ARCS[int(model)]
    if model is ZM.SolarSail:
        controls, constants = [[0.4, 0.3]] * 4, [0.0]
    else:
        controls = [[0.0, 0.3, -0.2, 0.9]] * 4
        constants = [0.5, MU] if model is ZM.Cr3bp else [0.5]
    leg = ZL(model, arc(grid[0]), controls, arc(grid[-1]), grid, constants, cut)
    np.testing.assert_allclose(leg.mismatch_constraints(), 0.0, rtol=0, atol=1e-11)


def test_leg_through_its_own_propagated_arc_has_zero_mismatch():
    # The end of an all-forward leg, used as the final state of the same leg cut elsewhere.
    spec = leg_spec(ZM.Equinoctial, 1.0)
    forward, _ = make(spec).state_history()
    arc_end = forward[-1][-1]
    for cut in (0.0, 0.3, 0.6, 1.0):
        leg = ZL(ZM.Equinoctial, spec[1], spec[2], arc_end, spec[4], spec[5], cut)
        np.testing.assert_allclose(leg.mismatch_constraints(), 0.0, rtol=0, atol=1e-11)


# --- segment errors ----------------------------------------------------------------

def positional(x):
    """Shortest round-trip digits written positionally (NumPy's formatter, independent of ours)."""
    return np.format_float_positional(x, unique=True, trim="-")


def infall_leg(grid, cut, fall_at_start=True, model=ZM.Kepler):
    """A Kepler leg whose first (or last) segment starts at rest at r = 0.3 and falls into the centre
    within 0.19 time units; the other end is on a circular orbit."""
    rest = [0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0]
    orbit = circle(0.0, 1.0)
    n = len(grid) - 1
    start, end = (rest, orbit) if fall_at_start else (orbit, rest)
    return ZL(model, start, [[0.0, 1.0, 0.0, 0.0]] * n, end, grid, [0.1], cut)


@pytest.mark.parametrize("grid, bounds", [
    ([-0.0, 2.0], "[-0, 2]"), ([0.1, 1e21], "[0.1, 1000000000000000000000]"),
    ([1.0 / 3.0, 2.5], "[0.3333333333333333, 2.5]"), ([1e-7, 1.0], "[0.0000001, 1]"), ([-0.5, 250.0], "[-0.5, 250]"),
    ([1e-300, 1.0], f"[{positional(1e-300)}, 1]"),
    ([2.0 ** 60 / 3.0, 2.0 ** 60], "[384307168202282300, 1152921504606847000]"),
])
def test_segment_context_prints_shortest_positional_times(grid, bounds):
    assert bounds == f"[{positional(grid[0])}, {positional(grid[1])}]"
    with pytest.raises(on.IntegrationError) as info:
        infall_leg(grid, 1.0).mismatch_constraints()
    assert str(info.value).startswith(f"integration of ZOH Kepler dynamics failed: forward segment 0 {bounds}: ")


def test_backward_segment_errors_name_the_later_node_first():
    # Ten segments; the last one falls in when integrated backward from t_10.
    grid = [0.05 * i for i in range(10)] + [1.0]
    leg = infall_leg(grid, 0.5, fall_at_start=False)
    for call in (leg.mismatch_constraints, leg.mismatch_jacobian, leg.state_history):
        with pytest.raises(on.IntegrationError) as info:
            call()
        assert str(info.value).startswith("integration of ZOH Kepler dynamics failed: backward segment 9 [1, 0.45]: ")
    # Segment 3 of [.., 0.5, 0.75]: the first backward segment.
    leg = infall_leg([0.0, 0.125, 0.25, 0.5, 0.75], 0.5, fall_at_start=False)
    with pytest.raises(on.IntegrationError) as info:
        leg.mismatch_constraints()
    assert str(info.value).startswith("integration of ZOH Kepler dynamics failed: backward segment 3 [0.75, 0.5]: ")


def test_forward_failure_comes_before_the_backward_half():
    rest = [0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0]
    leg = ZL(ZM.Kepler, rest, [[0.0, 1.0, 0.0, 0.0]] * 4, rest, [0.0, 1.0, 2.0, 3.0, 4.0], [0.1], 0.5)
    for call in (leg.mismatch_constraints, leg.mismatch_jacobian, leg.state_history):
        with pytest.raises(on.IntegrationError, match=r"failed: forward segment 0 \[0, 1\]: "):
            call()


def test_step_budget_is_per_segment_and_wrapped():
    spec = leg_spec(ZM.SolarSail, 1.0)
    with pytest.raises(on.IntegrationError) as info:
        make(spec, maximum_steps=2).mismatch_constraints()
    assert str(info.value).startswith(
        "integration of ZOH solar-sail dynamics failed: forward segment 0 [0, 0.5]: "
        "integration of ZOH solar-sail dynamics failed: Maximum step count reached at (t, y) = ")


def test_every_inner_error_kind_becomes_an_integration_error():
    # A later segment starting from a state the model refuses: the mass runs out on segment 0.
    leg = ZL(ZM.Kepler, X7, [[50.0, 0.0, 1.0, 0.0], [0.0, 0.0, 1.0, 0.0]], [1.0, 0, 0, 0, 1, 0, 1e-30],
             [0.0, 1.0, 2.0], [1.0], 1.0)
    with pytest.raises(on.IntegrationError) as info:
        leg.mismatch_constraints()
    assert str(info.value).startswith("integration of ZOH Kepler dynamics failed: forward segment ")
    # The Jacobians perturb mu: a mu within 3e-6 of 0 integrates, but its sensitivities are refused.
    leg = ZL(ZM.Cr3bp, [0.8, 0.0, 0.05, 0.0, 0.2, 0.0, 1.0], [[0.01, 1.0, 0.0, 0.0]] * 2,
             [0.85, 0.1, 0.0, 0.1, -0.1, 0.0, 0.98], [0.0, 0.3, 0.6], [0.1, 1e-7], 0.5)
    assert len(leg.mismatch_constraints()) == 7
    with pytest.raises(on.IntegrationError) as info:
        leg.mismatch_jacobian()
    assert str(info.value) == ("integration of ZOH CR3BP dynamics failed: forward segment 0 [0, 0.3]: "
                               "invalid mu: must lie in the closed interval [0, 1]")


# --- state history -----------------------------------------------------------------

@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("cut, samples", [(0.5, 2), (0.5, 5), (0.0, 4), (1.0, 3)])
def test_state_history_matches_reference(model, cut, samples):
    spec = leg_spec(model, cut)
    forward, backward = make(spec).state_history(samples)
    ref_forward, ref_backward = reference_halves(spec, samples)
    k = int(4 * cut)
    assert (len(forward), len(backward)) == (k, 4 - k)
    n = 6 if model is ZM.SolarSail else 7
    for actual, expected in ((forward, ref_forward), (backward, ref_backward)):
        for segment, ref_segment in zip(actual, expected):
            assert len(segment) == samples and all(len(s) == n for s in segment)
            np.testing.assert_allclose(segment, ref_segment, rtol=0, atol=2e-10)
    # The halves start at the endpoints and every segment starts where the previous one ended.
    if forward:
        assert forward[0][0] == spec[1]
    if backward:
        assert backward[0][0] == spec[3]
    for half in (forward, backward):
        for a, b in zip(half, half[1:]):
            assert a[-1] == b[0]


def test_state_history_samples_at_the_stated_times():
    # Grid [0, 1, 2], one segment per half, three samples: t = 0, 0.5, 1 forward and 2, 1.5, 1 backward.
    x0, xf = circle(0.0), circle(2.0)
    leg = ZL(ZM.SolarSail, x0, [[0.0, 0.0]] * 2, xf, [0.0, 1.0, 2.0], [0.0])
    forward, backward = leg.state_history(3)
    np.testing.assert_allclose(forward[0], [circle(t) for t in (0.0, 0.5, 1.0)], rtol=0, atol=1e-11)
    np.testing.assert_allclose(backward[0], [circle(t) for t in (2.0, 1.5, 1.0)], rtol=0, atol=1e-11)
    # The last sample of a segment is its end node, also with many samples.
    forward, backward = leg.state_history(257)
    np.testing.assert_allclose(forward[0][-1], circle(1.0), rtol=0, atol=1e-12)
    np.testing.assert_allclose(backward[0][-1], circle(1.0), rtol=0, atol=1e-12)
    np.testing.assert_allclose(forward[0][128], circle(0.5), rtol=0, atol=1e-11)


def test_state_history_errors():
    good = make(leg_spec(ZM.Kepler))
    failing = infall_leg([0.0, 1.0], 1.0)
    for leg in (good, failing):
        for samples in (0, 1):
            with pytest.raises(ValueError, match="^invalid samples_per_segment: must be at least two$"):
                leg.state_history(samples)
    with pytest.raises(OverflowError) as info:
        good.state_history(-1)
    assert info.value.__notes__ == ["while processing 'samples_per_segment'"]
    # A duration that overflows: the first sample time is NaN forward, the reversed end time infinite backward.
    big = positional(1e308)
    for cut, direction, bounds, inner in [
            (1.0, "forward", f"[-{big}, {big}]", "evaluation_time must be finite"),
            (0.0, "backward", f"[{big}, -{big}]", "final_time must be finite")]:
        leg = ZL(ZM.Kepler, circle(0.0, 1.0), [[0.0, 1.0, 0.0, 0.0]], circle(0.0, 1.0), [-1e308, 1e308], [0.1], cut)
        with pytest.raises(on.IntegrationError) as info:
            leg.state_history()
        assert str(info.value) == f"integration of ZOH Kepler dynamics failed: {direction} segment 0 {bounds}: {inner}"
    # Sample times that coincide in double precision.
    leg = ZL(ZM.Kepler, circle(1e6, 1.0), [[0.0, 1.0, 0.0, 0.0]], circle(1e6 + 1e-9, 1.0), [1e6, 1e6 + 1e-9],
             [0.1], 1.0)
    with pytest.raises(on.IntegrationError, match=r"invalid evaluation_times: times must be strictly monotone in "
                                                  r"the propagation direction$"):
        leg.state_history(100000)
    # A sample count too large to allocate fails without harm.
    with pytest.raises(ValueError, match="samples_per_segment"):
        good.state_history(2 ** 64 - 1)
    assert len(good.state_history()[0]) == 2


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the address sanitizer needs more address space than the limit this test sets")
def test_history_too_large_for_memory_is_refused_up_front():
    # Each segment's samples fit easily, but those of all 64 segments do not fit in the address space left
    # to a child process: the count is refused before anything is integrated, and the leg still works.
    code = """
import resource
from orvik_native import _orvik_native as on
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 1536 * 2 ** 20, resource.RLIM_INFINITY))
leg = on.ZohLeg(on.ZohModel.SolarSail, [1, 0, 0.01, 0, 1, 0.05], [[0.3, 0.2]] * 64, [1, 0, 0, 0, 1, 0],
                [i / 64 for i in range(65)], [0.05], 1.0)
try:
    leg.state_history(2 ** 22)
except ValueError as error:
    print(error)
print(len(leg.state_history(3)[0]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout == "invalid samples_per_segment: is too large to allocate\n64\n", out.stderr


# --- mismatch Jacobian ---------------------------------------------------------------

def rebuild(spec, **changes):
    model, x0, controls, xf, grid, constants, cut = spec
    values = dict(initial_state=list(x0), controls=[list(r) for r in controls], final_state=list(xf),
                  time_grid=list(grid), constants=constants, cut=cut)
    values.update(changes)
    return ZL(model, **values)


def central_differences(spec):
    """The four blocks of the mismatch Jacobian by central differences of the mismatch."""
    model, x0, controls, xf, grid, constants, cut = spec

    def column(change):
        h = 1e-6
        plus = np.array(rebuild(spec, **change(h)).mismatch_constraints())
        minus = np.array(rebuild(spec, **change(-h)).mismatch_constraints())
        return (plus - minus) / (2 * h)

    def vector(name, values, index):
        return lambda h: {name: [v + (h if j == index else 0.0) for j, v in enumerate(values)]}

    def control(i, l):
        return lambda h: {"controls": [[v + (h if (a, b) == (i, l) else 0.0) for b, v in enumerate(row)]
                                       for a, row in enumerate(controls)]}

    initial = np.column_stack([column(vector("initial_state", x0, j)) for j in range(len(x0))])
    final = np.column_stack([column(vector("final_state", xf, j)) for j in range(len(xf))])
    control_block = np.column_stack([column(control(i, l)) for i in range(len(controls))
                                     for l in range(len(controls[0]))])
    times = np.column_stack([column(vector("time_grid", grid, j)) for j in range(len(grid))])
    return initial, final, control_block, times


def assert_jacobian_close(actual, expected):
    actual = np.array(actual)
    assert actual.shape == expected.shape
    scale = max(1.0, float(np.max(np.abs(expected))))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=2e-6 * scale)


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("cut", [0.0, 0.5, 0.8, 1.0])
def test_mismatch_jacobian_matches_central_differences(model, cut):
    spec = leg_spec(model, cut)
    blocks = make(spec).mismatch_jacobian()
    assert len(blocks) == 4 and isinstance(blocks, tuple)
    for actual, expected in zip(blocks, central_differences(spec)):
        assert_jacobian_close(actual, expected)


@pytest.mark.parametrize("cut", [0.0, 1.0])
def test_single_segment_jacobian(cut):
    spec = leg_spec(ZM.Cr3bp, cut)
    spec = (spec[0], spec[1], spec[2][:1], spec[3], [0.0, 0.7], spec[5], cut)
    initial, final, control, times = make(spec).mismatch_jacobian()
    assert [t[0] for t in times] == [-t[1] for t in times]
    for actual, expected in zip((initial, final, control, times), central_differences(spec)):
        assert_jacobian_close(actual, expected)
    identity = np.eye(7)
    if cut == 0.0:
        # The identity, with positive zeros off the diagonal.
        assert initial == identity.tolist()
        assert all(math.copysign(1.0, v) == 1.0 for row in initial for v in row)
    else:
        # The negated identity, with negative zeros off the diagonal.
        assert all(math.copysign(1.0, v) == -1.0 for row in final for v in row)
        assert np.array_equal(final, -identity)


def test_jacobian_structure_at_zero_thrust():
    # With thrust 0 the direction columns are exactly zero; forward control columns are written once per
    # segment and backward ones are negated products (negative zeros).
    spec = leg_spec(ZM.Kepler, 0.5)
    controls = [[0.0, 0.6, -0.3, 0.2]] * 4
    leg = ZL(ZM.Kepler, spec[1], controls, spec[3], spec[4], spec[5], 0.5)
    _, _, control, _ = leg.mismatch_jacobian()
    for i in range(4):
        for row in control:
            assert row[4 * i + 1:4 * i + 4] == [0.0, 0.0, 0.0]
            if i >= 2:
                assert all(math.copysign(1.0, v) == -1.0 for v in row[4 * i + 1:4 * i + 4])


def test_exact_arc_time_columns():
    # Circular orbit, no thrust: the time column of node j holds f at t_j where only one half reaches it,
    # and the columns sum to zero (shifting the whole grid changes nothing).
    grid = [0.0, 0.7, 1.5, 2.2, 3.0]
    leg = ZL(ZM.SolarSail, circle(0.0), [[0.4, 0.3]] * 4, circle(3.0), grid, [0.0], 0.5)
    _, _, _, times = leg.mismatch_jacobian()
    times = np.array(times)
    np.testing.assert_allclose(times.sum(axis=1), 0.0, atol=1e-7)
    np.testing.assert_allclose(times[:, 1], 0.0, atol=1e-7)  # interior forward node: no effect on a solution
    np.testing.assert_allclose(times[:, 3], 0.0, atol=1e-7)


def test_non_finite_control_block_is_an_overflow():
    # A near-empty spacecraft with an idle, huge direction: segment 0's thrust sensitivity (~u/m) is finite,
    # but chaining it through the long second segment overflows.
    x0 = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1e-300]
    leg = ZL(ZM.Kepler, x0, [[0.0, 1e6, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]], x0, [0.0, 1.0, 300.0], [0.1], 1.0)
    assert all(math.isfinite(v) for v in leg.mismatch_constraints())
    with pytest.raises(OverflowError, match="^floating-point overflow in ZOH leg control Jacobian$"):
        leg.mismatch_jacobian()
    with pytest.raises(OverflowError, match="ZOH leg control Jacobian"):
        ZL.mismatch_jacobian_batch([make(leg_spec(ZM.Kepler)), leg], 2)


# --- batches ----------------------------------------------------------------------

def batch_legs():
    return [make(leg_spec(model, cut)) for cut in (0.0, 0.5, 1.0) for model in MODELS]


@pytest.mark.parametrize("workers", [0, 1, 2, 3, 8])
def test_batches_equal_loops(workers):
    legs = batch_legs()
    assert ZL.mismatch_constraints_batch(legs, workers) == [leg.mismatch_constraints() for leg in legs]
    assert ZL.mismatch_jacobian_batch(legs, workers) == [leg.mismatch_jacobian() for leg in legs]
    assert ZL.state_history_batch(tuple(legs), 3, workers) == [leg.state_history(3) for leg in legs]
    assert ZL.state_history_batch(legs=legs[:1], workers=workers) == [legs[0].state_history()]


def test_batch_reports_the_lowest_failing_leg():
    legs = batch_legs()
    second = infall_leg([0.0, 1.0, 2.0], 1.0)
    fifth = make(leg_spec(ZM.SolarSail, 1.0), maximum_steps=2)
    mixed = legs[:2] + [second] + legs[2:4] + [fifth] + legs[4:]
    for workers in (0, 1, 2, 4):
        for method in (ZL.mismatch_constraints_batch, ZL.mismatch_jacobian_batch, ZL.state_history_batch):
            with pytest.raises(on.IntegrationError, match=r"^integration of ZOH Kepler dynamics failed: forward "
                                                          r"segment 0 \[0, 1\]: "):
                method(mixed, workers=workers)
        with pytest.raises(on.IntegrationError, match="ZOH solar-sail dynamics"):
            ZL.mismatch_constraints_batch(legs + [fifth], workers)
        with pytest.raises(ValueError, match="^invalid samples_per_segment: must be at least two$"):
            ZL.state_history_batch(legs, 1, workers)


def test_batch_argument_errors():
    legs = batch_legs()
    for method in (ZL.mismatch_constraints_batch, ZL.mismatch_jacobian_batch, ZL.state_history_batch):
        for workers in (0, 1, 7, 1024):
            assert method([], workers=workers) == []
        with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
            method([], workers=1025)
        with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
            method(legs, workers=1025)
        with pytest.raises(OverflowError) as info:
            method([], workers=-1)
        assert info.value.__notes__ == ["while processing 'workers'"]
    assert ZL.mismatch_constraints_batch(legs[:1], 1024) == [legs[0].mismatch_constraints()]
    assert ZL.state_history_batch([], 0) == []
    sims = on.SimsFlanaganLeg([1, 0, 0, 0, 1, 0], 1.0, [[0, 0, 0]], [0, 1, 0, -1, 0, 0], 1.0, 1.0, 0.1, 1.0, 1.0)
    for bad in ("abc", 5, legs[:2] + [sims], [legs[0], "x"]):
        with pytest.raises(TypeError) as info:
            ZL.mismatch_constraints_batch(bad, 1025)
        assert info.value.__notes__ == ["while processing 'legs'"]
    with pytest.raises(TypeError, match="'SimsFlanaganLeg' object is not an instance of 'ZohLeg'"):
        ZL.mismatch_jacobian_batch([sims])
    with pytest.raises(OverflowError) as info:
        ZL.state_history_batch(legs, -2, 1025)
    assert info.value.__notes__ == ["while processing 'samples_per_segment'"]


def test_batches_and_methods_release_the_interpreter_lock(assert_releases_lock):
    # A Python thread runs while the computation is still in progress (holding the lock would keep it
    # waiting until the call returns).
    spec = leg_spec(ZM.Cr3bp, 0.5)
    segments = 800
    long_grid = [0.0] + [0.002 * (i + 1) for i in range(segments)]
    long_leg = ZL(ZM.Cr3bp, spec[1], [spec[2][i % 4] for i in range(segments)], spec[3], long_grid, spec[5], 0.5)
    calls = [lambda: ZL.mismatch_jacobian_batch([long_leg] * 3, workers=1),
             lambda: ZL.state_history_batch([long_leg] * 12, 2, workers=1),
             lambda: long_leg.mismatch_jacobian()]
    for call in calls:
        assert_releases_lock(call)


def test_leg_is_unchanged_by_evaluation_and_failures():
    leg = make(leg_spec(ZM.Equinoctial, 0.5))
    before = leg.mismatch_constraints()
    leg.mismatch_jacobian()
    with pytest.raises(ValueError):
        leg.state_history(1)
    ZL.mismatch_constraints_batch([leg, leg], 2)
    assert leg.mismatch_constraints() == before
    assert (leg.segment_count, leg.forward_segment_count) == (4, 2)
