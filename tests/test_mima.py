"""MIMA and MIMA2 low-thrust estimates.

MIMA is checked against its closed-form special cases and the mass relation;
MIMA2 against a NumPy re-derivation (Simpson-weighted state-transition
matrices with the arc lengths written in, solved directly for the two
accelerations) and against a thrusted integration of the two arcs, which must
reproduce the final state of the impulsive transfer.
"""

import math

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import taylor_two_body

NAN = math.nan


def mass_for(acceleration, time, thrust, exhaust_velocity):
    # The mean of the initial mass m0 and the final mass m0 exp(-a T / c), times a, is the thrust.
    return 2.0 * thrust / (acceleration * (1.0 + math.exp(-acceleration * time / exhaust_velocity)))


# --- MIMA --------------------------------------------------------------------------------------

def test_mima_closed_form_cases():
    mass, acc = m.mima((1, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0)
    assert acc == pytest.approx(1 + math.sqrt(2), rel=1e-15)
    assert mass == pytest.approx(2 / ((1 + math.sqrt(2)) * (math.exp(-(1 + math.sqrt(2))) + 1)), rel=1e-15)
    v = np.array([0.3, -1.2, 0.4])
    assert m.mima(v, v, 2.5, 1.0, 1.0)[1] == pytest.approx(2 * np.linalg.norm(v) / 2.5, rel=1e-15)
    assert m.mima(v, -v, 2.5, 1.0, 1.0)[1] == pytest.approx(4 * np.linalg.norm(v) / 2.5, rel=1e-15)


def test_mima_random_transfers():
    rng = np.random.default_rng(5)
    for _ in range(40):
        dv1, dv2 = rng.normal(size=3) * 1e3, rng.normal(size=3) * 1e3
        time, thrust, c = rng.uniform(1e5, 1e7), rng.uniform(0.01, 1.0), rng.uniform(1e4, 5e4)
        mass, acc = m.mima(dv1, dv2, time, thrust, c)
        s, d = dv2 + dv1, dv2 - dv1
        # d.s equals |dv2|^2 - |dv1|^2
        ds = dv2 @ dv2 - dv1 @ dv1
        want = math.sqrt(s @ s + 2 * (d @ d) + 2 * math.sqrt((d @ d) ** 2 + ds**2)) / time
        assert acc == pytest.approx(want, rel=1e-12)
        assert mass == pytest.approx(mass_for(acc, time, thrust, c), rel=1e-14)
        # Invariant under a common rotation of both impulses, and under swapping them.
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        assert m.mima(q @ dv1, q @ dv2, time, thrust, c)[1] == pytest.approx(acc, rel=1e-12)
        assert m.mima(dv2, dv1, time, thrust, c)[1] == pytest.approx(acc, rel=1e-12)


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (((NAN, 0, 0), (0, 0, 0), NAN, NAN, NAN), ValueError, "time must be finite"),
        (((1, 0, 0), (0, 0, 0), 0.0, NAN, 1.0), ValueError, "invalid time: must be greater than zero"),
        (((1, 0, 0), (0, 0, 0), -1.0, 1.0, 1.0), ValueError, "invalid time: must be greater than zero"),
        (((NAN, 0, 0), (0, 0, 0), 1.0, math.inf, 1.0), ValueError, "maximum_thrust must be finite"),
        (((1, 0, 0), (0, 0, 0), 1.0, 0.0, NAN), ValueError, "invalid maximum_thrust: must be greater than zero"),
        (((NAN, 0, 0), (0, 0, 0), 1.0, 1.0, NAN), ValueError, "effective_exhaust_velocity must be finite"),
        (((NAN, 0, 0), (0, 0, 0), 1.0, 1.0, -2.0), ValueError,
         "invalid effective_exhaust_velocity: must be greater than zero"),
        (((1, 0, 0), (0, 0, NAN), 1.0, 1.0, 1.0), ValueError, "delta_v must be finite"),
        (((0, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0), m.SingularGeometryError, "singular geometry in mima"),
        (((1e200, 0, 0), (0, 0, 0), 1e-200, 1.0, 1.0), OverflowError, "floating-point overflow in mima"),
        (((1, 0, 0, 0), (0, 0), 1.0, 1.0, 1.0), ValueError, "dimension mismatch: expected 3, got 4"),
        (((1, 0, 0), (0, 0), 1.0, 1.0, 1.0), ValueError, "dimension mismatch: expected 3, got 2"),
    ],
)
def test_mima_errors_in_order(args, exc, text):
    with pytest.raises(exc) as info:
        m.mima(*args)
    assert str(info.value) == text


def mima_mp(dv1, dv2, time, thrust, c):
    """The closed form at 50 digits (no exponent range): (maximum mass, acceleration)."""
    mp = pytest.importorskip("mpmath")
    with mp.workdps(50):
        a, b = [mp.mpf(x) for x in dv1], [mp.mpf(x) for x in dv2]
        time, thrust, c = mp.mpf(time), mp.mpf(thrust), mp.mpf(c)
        s = [y + x for x, y in zip(a, b)]
        d = [y - x for x, y in zip(a, b)]
        ss, dd, ds = (sum(x * y for x, y in zip(u, v)) for u, v in ((s, s), (d, d), (d, s)))
        acc = mp.sqrt(ss + 2 * dd + 2 * mp.sqrt(dd**2 + ds**2)) / time
        return 2 * thrust / (acc * (1 + mp.exp(-acc * time / c))), acc


MIMA_IMPULSES = [
    ((1.0, 0.0, 0.0), (0.0, 0.0, 0.0)),  # acceleration (1 + sqrt 2) |dv1|
    ((0.3, -1.2, 0.4), (0.5, 0.7, -0.2)),
    ((0.3, -1.2, 0.4), (-0.3, 1.2, -0.4)),  # S = 0
    ((0.3, -1.2, 0.4), (0.3, -1.2, 0.4000001)),  # D small against S
]


@pytest.mark.parametrize("dv1, dv2", MIMA_IMPULSES)
@pytest.mark.parametrize(
    "k, q",  # speeds in 2^k, times in 2^q: the acceleration in 2^(k - q), the mass unchanged
    # |D|^4 and (D.S)^2 underflowed below impulses of about 2^-256 (a wrong acceleration) and
    # overflowed above 2^256 (a refusal).
    [(-1000, 0), (-1000, -1000), (-300, 0), (-300, 600), (300, 0), (600, 300), (1000, 0), (1000, 1000),
     (-500, 500), (500, -500)],
)
def test_mima_in_any_units(dv1, dv2, k, q):
    time, thrust, c = 3.0, 0.01, 0.5
    mass0, acc0 = m.mima(dv1, dv2, time, thrust, c)
    args = ([math.ldexp(x, k) for x in dv1], [math.ldexp(x, k) for x in dv2], math.ldexp(time, q),
            math.ldexp(thrust, k - q), math.ldexp(c, k))
    mass, acc = m.mima(*args)
    want_mass, want_acc = mima_mp(*args)
    assert acc == pytest.approx(float(want_acc), rel=1e-15)
    assert mass == pytest.approx(float(want_mass), rel=1e-15)
    # Every scaling is exact: the same bits as in the unscaled units.
    assert (acc, mass) == (math.ldexp(acc0, k - q), mass0)


@pytest.mark.parametrize(
    "args",
    [
        ((1.0, 0.0, 0.0), (0.0, 0.0, 0.0), 1.0, 1.5e308, 1.0),  # 2 * thrust overflows, the mass does not
        ((1e308, 0, 0), (1e308, 1e308, 0), 1e20, 1e300, 1e300),  # impulses whose sum overflows
        ((1e-300, 0, 0), (0, 0, 0), 5e-320, 1.0, 1.0),  # a subnormal time
    ],
)
def test_mima_answers_at_the_range_ends(args):
    mass, acc = m.mima(*args)
    want_mass, want_acc = mima_mp(*args)
    assert acc == pytest.approx(float(want_acc), rel=1e-15)
    assert mass == pytest.approx(float(want_mass), rel=1e-15)


@pytest.mark.parametrize(
    "args",
    [
        ((2.0**-100, 0, 0), (0, 0, 0), 2.0**1000, 1.0, 1.0),  # acceleration far below the normal range
        ((2.0**-1000, 0, 0), (0, 0, 0), 2.0**30, 1.0, 1.0),  # a subnormal acceleration, a mass beyond the range
        ((5e-324, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0),
        ((2.0**1000, 0, 0), (0, 0, 0), 2.0**-30, 1.0, 1.0),  # above it
        ((1e-100, 0, 0), (0, 0, 0), 1.0, 1e300, 1.0),  # a mass above the normal range
        ((1.0, 0, 0), (0, 0, 0), 1.0, 5e-324, 1.0),  # below it
    ],
)
def test_mima_refuses_answers_the_range_cannot_carry(args):
    with pytest.raises(OverflowError, match="^floating-point overflow in mima$"):
        m.mima(*args)


def test_mima_converts_every_argument_before_length_checks():
    with pytest.raises(TypeError) as info:
        m.mima((1, 0), (0, 0, 0), 1.0, "x", 1.0)
    assert info.value.__notes__ == ["while processing 'maximum_thrust'"]
    with pytest.raises(TypeError) as info:
        m.mima2([1.0] * 5, (0, 0, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0, "x")
    assert info.value.__notes__ == ["while processing 'mu'"]


# --- MIMA2 -------------------------------------------------------------------------------------

def impulsive_target(state, dv1, dv2, time, mu):
    departed = np.array(state, dtype=float)
    departed[3:] += dv1
    final = np.array(m.propagate_universal(list(departed), time, mu))
    final[3:] += dv2
    return final


def mima2_reference(state, dv1, dv2, time, mu):
    """Two constant accelerations u1 on [0, aT] and u2 on [aT, T] whose linear effect on the final
    state equals the impulsive transfer's, with the fraction a where |u1| = |u2| (bisection in a)."""
    eye = np.eye(6)
    phi_end = np.array(m.state_transition_matrix_lagrangian(state, time, mu))
    target = phi_end[:, 3:] @ np.asarray(dv1) + np.concatenate([np.zeros(3), dv2])

    def accelerations(a):
        def response(t):  # final-state response to a velocity change at time t
            return phi_end @ np.linalg.inv(np.array(m.state_transition_matrix_lagrangian(state, t, mu)))

        first = a * time / 6 * (phi_end + 4 * response(a * time / 2) + response(a * time))
        second = (1 - a) * time / 6 * (response(a * time) + 4 * response((1 + a) * time / 2) + eye)
        u = np.linalg.solve(np.hstack([first[:, 3:], second[:, 3:]]), target)
        return u[:3], u[3:]

    def gap(a):
        u1, u2 = accelerations(a)
        return np.linalg.norm(u2) - np.linalg.norm(u1)

    lo, hi = 1e-9, 1 - 1e-9
    assert gap(lo) * gap(hi) < 0
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        if gap(mid) * gap(lo) > 0:
            lo = mid
        else:
            hi = mid
    a = 0.5 * (lo + hi)
    return a, *accelerations(a)


TRANSFERS = [
    # (initial state, dv1, dv2, time, mu)
    ([1.0, 0.1, 0.2, -0.1, 0.9, 0.3], [0.002, 0.004, 0.0], [0.0, -0.002, 0.001], 2.0, 1.0),
    ([1.0, 0.0, 0.1, 0.0, 1.0, 0.05], [0.002, -0.001, 0.001], [0.001, 0.003, -0.002], 1.2, 1.0),
    ([1.0, 0.2, -0.1, 0.1, 1.6, 0.3], [0.0, 0.004, 0.001], [0.003, 0.0, 0.0], 1.5, 1.0),
]


@pytest.mark.parametrize("state, dv1, dv2, time, mu", TRANSFERS)
def test_mima2_matches_rederivation_and_flies_the_transfer(state, dv1, dv2, time, mu):
    thrust, c = 0.05, 0.7
    mass, acc = m.mima2(state, dv1, dv2, time, thrust, c, mu)
    a, u1, u2 = mima2_reference(state, dv1, dv2, time, mu)
    assert acc == pytest.approx(np.linalg.norm(u1), rel=1e-8)
    assert acc == pytest.approx(np.linalg.norm(u2), rel=1e-8)
    assert mass == pytest.approx(mass_for(acc, time, thrust, c), rel=1e-14)
    # Thrusting u1 then u2 reaches the impulsive transfer's final state, up to the linearisation
    # (second order in the impulses) and Simpson's rule.
    switch = taylor_two_body(state, a * time, mu, thrust=u1, order=24)
    final = taylor_two_body(list(switch), (1 - a) * time, mu, thrust=u2, order=24)
    target = impulsive_target(state, dv1, dv2, time, mu)
    ballistic = np.array(m.propagate_universal(state, time, mu))
    assert np.linalg.norm(final - target) < 1e-2 * np.linalg.norm(target - ballistic)


@pytest.mark.parametrize(
    "state, dv1, dv2, time, widen",
    [
        # Switching fractions beyond the first probes s = -0.5 and s = 0.5: the bracket has to widen.
        ([1.0, 0.1, 0.2, -0.1, 0.9, 0.3], [0.0, 0.0, 0.0], [0.003, 0.001, 0.0], 2.0, "down"),
        ([1.0, 0.0, 0.1, 0.0, 1.0, 0.05], [0.003, 0.001, 0.0], [0.002, 0.0, 0.002], 2.0, "up"),
    ],
)
def test_mima2_switching_far_from_midpoint(state, dv1, dv2, time, widen):
    thrust, c = 0.05, 0.7
    mass, acc = m.mima2(state, dv1, dv2, time, thrust, c, 1.0)
    a, u1, u2 = mima2_reference(state, dv1, dv2, time, 1.0)
    fraction_at_half = (0.5 / math.sqrt(1.25) + 1) * 0.5
    assert (a < 1 - fraction_at_half) if widen == "down" else (a > fraction_at_half)
    assert acc == pytest.approx(np.linalg.norm(u1), rel=1e-8)
    assert acc == pytest.approx(np.linalg.norm(u2), rel=1e-8)
    assert mass == pytest.approx(mass_for(acc, time, thrust, c), rel=1e-14)


# The transfer (state, dv1, dv2, time, thrust, exhaust velocity, mu) in units of length, time and
# mass times (lengths, times, masses): the acceleration scales as lengths / times^2, the mass as
# masses. Products of two factors are formed first so that no input passes through an overflow.
UNIT_TRANSFER = ([1.0, 0.0, 0.0, 0.0, 1.0, 0.0], [0.05, 0.12, 0.01], [-0.03, 0.08, 0.02], 3.0, 0.01, 0.5, 1.0)


def in_units(lengths, times, masses=1.0):
    state, dv1, dv2, time, thrust, c, mu = UNIT_TRANSFER
    speed = lengths / times
    return ([x * lengths for x in state[:3]] + [x * speed for x in state[3:]], [x * speed for x in dv1],
            [x * speed for x in dv2], time * times, (thrust * masses) * (speed / times), c * speed,
            mu * (speed * speed * lengths))


@pytest.mark.parametrize(
    "lengths, times, masses",
    [
        (1.0, 2.0**500, 1.0),  # |u|^2 below double's range: it read as (inf, 0.0)
        (1.2345e120, 2.0**500, 1.0),
        (1.2345e120, 6.1e159, 1.0),
        (2.0**600, 2.0**450, 1.0),
        (2.0**-300, 2.0**-400, 1.0),  # pivots of size 2^-400 fell below the inversion's threshold
        (2.0**10, 1.0, 2.0**1020),  # 2 * thrust overflows, the mass does not
    ],
)
def test_mima2_same_transfer_in_any_units(lengths, times, masses):
    mass0, acc0 = m.mima2(*UNIT_TRANSFER)
    mass, acc = m.mima2(*in_units(lengths, times, masses))
    assert acc == pytest.approx(acc0 * (lengths / times) / times, rel=1e-12)
    assert mass == pytest.approx(mass0 * masses, rel=1e-12)


def test_mima2_unit_transfer_and_its_range_ends():
    mass0, acc0 = m.mima2(*UNIT_TRANSFER)
    state, dv1, dv2, time, thrust, c, mu = UNIT_TRANSFER
    _, u1, _ = mima2_reference(state, dv1, dv2, time, mu)
    assert acc0 == pytest.approx(np.linalg.norm(u1), rel=1e-8)
    assert mass0 == pytest.approx(mass_for(acc0, time, thrust, c), rel=1e-14)
    # As a caller gave it, in times of 2^500.
    given = ([1.0, 0.0, 0.0, 0.0, 3.054936363499605e-151, 0.0],
             [1.5274681817498024e-152, 3.6659236361995255e-152, 3.054936363499605e-153],
             [-9.164809090498814e-153, 2.443949090799684e-152, 6.10987272699921e-153],
             9.820171823688426e+150, 9.332636185032189e-304, 1.5274681817498023e-151, 9.332636185032189e-302)
    assert in_units(1.0, 2.0**500) == given
    # The accelerations are linear in the impulses. Impulses and thrust times 2^1026, the exhaust
    # velocity times 2^1023: the acceleration is 2^1026 acc0 and the mass that of the unit transfer
    # with c / 8, though acceleration * time lies beyond double's range.
    def up(x, e=1026):
        return math.ldexp(x, e)

    mass, acc = m.mima2(state, [up(x) for x in dv1], [up(x) for x in dv2], time, up(thrust), up(c, 1023), mu)
    assert math.isinf(acc * time)
    assert acc == pytest.approx(up(acc0), rel=1e-12)
    assert mass == pytest.approx(mass_for(acc0, time, thrust, c / 8), rel=1e-12)
    # Where the answer itself lies below the normal range (an acceleration of 4e-321), a refusal.
    with pytest.raises(OverflowError, match="^floating-point overflow in mima2$"):
        m.mima2(*in_units(1.0, 6.1e159))


def test_mima2_zero_impulses():
    mass, acc = m.mima2(TRANSFERS[0][0], (0, 0, 0), (0, 0, 0), 2.0, 1.0, 1.0, 1.0)
    assert acc == 0.0 and mass == math.inf


GOOD_STATE = [1.0, 0.1, 0.2, -0.1, 0.9, 0.3]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((GOOD_STATE, (1, 0, 0), (0, 0, 0), 0.0, NAN, 1.0, NAN), ValueError, "invalid time: must be greater than zero"),
        ((GOOD_STATE, (1, 0, 0), (0, 0, 0), 1.0, NAN, 1.0, 1.0), ValueError, "maximum_thrust must be finite"),
        ((GOOD_STATE, (1, 0, 0), (0, 0, 0), 1.0, 1.0, 0.0, 1.0), ValueError,
         "invalid effective_exhaust_velocity: must be greater than zero"),
        (([NAN] * 6, (NAN, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0, NAN), ValueError, "mu must be finite"),
        (([NAN] * 6, (NAN, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0, 0.0), ValueError, "invalid mu: must be greater than zero"),
        (([NAN] * 6, (NAN, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0, 1.0), ValueError, "state must be finite"),
        ((GOOD_STATE, (0.01, NAN, 0), (0, 0, 0), 1.0, 1.0, 1.0, 1.0), ValueError, "vector must be finite"),
        (([0, 0, 2, 1, 0, 0], (0.01, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0, 1.0), ValueError,
         "invalid state: the Lagrangian STM is undefined at the exact parabolic limit"),
        (([0, 0, 0, 1, 0, 0], (0.01, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0, 1.0), m.SingularGeometryError,
         "singular geometry in two_body_propagation"),
        ((GOOD_STATE[:5], (0, 0, 0, 0), (0, 0, 0), 1.0, 1.0, 1.0, 1.0), ValueError,
         "dimension mismatch: expected 6, got 5"),
        ((GOOD_STATE, (0, 0, 0), (0, 0), 1.0, 1.0, 1.0, 1.0), ValueError, "dimension mismatch: expected 3, got 2"),
    ],
)
def test_mima2_errors_in_order(args, exc, text):
    with pytest.raises(exc) as info:
        m.mima2(*args)
    assert str(info.value) == text


# --- batches ------------------------------------------------------------------------------------

def test_mima_batch_equals_scalar_loop_and_checks_counts():
    rng = np.random.default_rng(9)
    n = 50
    dv1, dv2 = rng.normal(size=(n, 3)), rng.normal(size=(n, 3))
    times = rng.uniform(1.0, 10.0, size=n)
    want = np.array([m.mima(a, b, t, 0.2, 3.0) for a, b, t in zip(dv1, dv2, times)])
    for workers in (0, 1, 8):
        masses, accs = m.mima_batch(dv1, dv2, times, 0.2, 3.0, workers)
        assert masses.shape == accs.shape == (n,)
        assert np.array_equal(masses, want[:, 0]) and np.array_equal(accs, want[:, 1])
    masses, accs = m.mima_batch(np.asfortranarray(dv1), dv2[::-1].copy()[::-1], times, 0.2, 3.0)
    assert np.array_equal(accs, want[:, 1])

    with pytest.raises(ValueError, match="^dimension mismatch: expected 3, got 4$"):
        m.mima_batch(np.zeros((2, 4)), np.zeros((1, 2)), times, 0.2, 3.0)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 3, got 2$"):
        m.mima_batch(dv1, np.zeros((n, 2)), times, 0.2, 3.0)
    with pytest.raises(ValueError, match=f"^dimension mismatch: expected {n}, got {n - 1}$"):
        m.mima_batch(dv1, dv2[1:], times[:3], 0.2, 3.0)
    with pytest.raises(ValueError, match=f"^dimension mismatch: expected {n}, got {n + 1}$"):
        m.mima_batch(dv1, dv2, np.append(times, 1.0), 0.2, 3.0, workers=1025)
    empty = m.mima_batch(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0), NAN, NAN)
    assert [a.shape for a in empty] == [(0,), (0,)]
    with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
        m.mima_batch(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0), 0.2, 3.0, workers=1025)
    bad_times = times.copy()
    bad_times[[3, 7]] = [0.0, NAN]
    for workers in (0, 1, 8):
        with pytest.raises(ValueError, match="^invalid time: must be greater than zero$"):
            m.mima_batch(dv1, dv2, bad_times, 0.2, 3.0, workers)


def test_mima2_batch_equals_scalar_loop_and_checks_counts():
    states = np.array([t[0] for t in TRANSFERS] * 2)
    dv1 = np.array([t[1] for t in TRANSFERS] * 2)
    dv2 = np.array([t[2] for t in TRANSFERS] * 2)
    times = np.array([t[3] for t in TRANSFERS] * 2) * np.linspace(0.8, 1.2, 6)
    n = len(times)
    want = np.array([m.mima2(s, a, b, t, 0.05, 0.7, 1.0) for s, a, b, t in zip(states, dv1, dv2, times)])
    for workers in (0, 1, 8):
        masses, accs = m.mima2_batch(states, dv1, dv2, times, 0.05, 0.7, 1.0, workers)
        assert np.array_equal(masses, want[:, 0]) and np.array_equal(accs, want[:, 1])

    with pytest.raises(ValueError, match="^dimension mismatch: expected 6, got 5$"):
        m.mima2_batch(states[:, :5], dv1[:, :2], dv2, times, 0.05, 0.7, 1.0)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 3, got 2$"):
        m.mima2_batch(states, dv1[:, :2], dv2, times, 0.05, 0.7, 1.0)
    with pytest.raises(ValueError, match=f"^dimension mismatch: expected {n}, got {n - 1}$"):
        m.mima2_batch(states, dv1[1:], dv2[2:], times[3:], 0.05, 0.7, 1.0)
    with pytest.raises(ValueError, match=f"^dimension mismatch: expected {n}, got {n - 2}$"):
        m.mima2_batch(states, dv1, dv2[2:], times[3:], 0.05, 0.7, 1.0)
    with pytest.raises(ValueError, match=f"^dimension mismatch: expected {n}, got {n - 3}$"):
        m.mima2_batch(states, dv1, dv2, times[3:], 0.05, 0.7, 1.0, 1025)
    empty = m.mima2_batch(np.zeros((0, 6)), np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0), NAN, NAN, NAN)
    assert [a.shape for a in empty] == [(0,), (0,)]
    with pytest.raises(ValueError, match="^mu must be finite$"):
        m.mima2_batch(states, dv1, dv2, times, 0.05, 0.7, NAN)
    bad = states.copy()
    bad[4, 2] = NAN
    bad_dv = dv1.copy()
    bad_dv[2, 0] = NAN
    for workers in (0, 1, 8):
        with pytest.raises(ValueError, match="^vector must be finite$"):
            m.mima2_batch(bad, bad_dv, dv2, times, 0.05, 0.7, 1.0, workers)


def test_a_subnormal_mass_that_keeps_its_digits_is_returned():
    # The mass, 6.4e-309, lies below the normal range but far above 2^-1050: its rounding there is
    # below 1e-15 of it, and it is returned, as the closed formula gives it.
    dv1, dv2, t, thrust, c = [-87.24963396686678, -1352.1148592467246, 577.0766279823978], \
        [-1149.636819434047, -2042.7012870733035, 845.3892125860971], 1e-300, 2.8419293779104935e-05, 15617.963009202374
    mass, acceleration = m.mima(dv1, dv2, t, thrust, c)
    s = np.add(dv1, dv2)
    d = np.subtract(dv2, dv1)
    speed = math.sqrt(s @ s + 2 * (d @ d) + 2 * math.hypot(d @ d, d @ s))
    assert acceleration == pytest.approx(speed / t, rel=1e-14)
    want = 2 * thrust / (speed / t) / (math.exp(-speed / c) + 1)
    assert 0 < mass < 2.0**-1022 and mass == pytest.approx(want, rel=1e-12)
