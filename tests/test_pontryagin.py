"""Indirect (Pontryagin) low-thrust models: state and costate rates, the minimizing
control, the minimized Hamiltonian, the order of the errors, and the batches.

The references are written here from the textbook equations: the thrusting
two-body dynamics in Cartesian and modified equinoctial coordinates, the
Hamiltonian H = l(u) + lambda . f(x, u, d), its gradient by central differences
and brute-force searches over throttles and directions."""

import decimal
import math

import numpy as np
import pytest

from orvik_native import _orvik_native as on

MASS, TIME = on.Optimality.Mass, on.Optimality.Time

CART = [1.05, 0.2, -0.1, -0.15, 0.95, 0.08, 0.85, 0.3, -0.2, 0.1, 0.4, -0.7, 0.25, 0.6]
EQ = [1.2, 0.08, -0.05, 0.03, -0.02, 0.9, 0.85, 0.3, -0.2, 0.5, 0.4, -0.7, 0.25, 0.6]
MASS_P = [1.0, 0.05, 0.7, 0.1, 1.3]  # mu, thrust, exhaust_velocity, barrier, lambda0
TIME_P = [1.0, 0.05, 0.7]

FUNCS = {
    "cartesian": (on.pontryagin_cartesian_rhs, on.pontryagin_cartesian_control, on.pontryagin_cartesian_hamiltonian),
    "equinoctial": (
        on.pontryagin_equinoctial_rhs,
        on.pontryagin_equinoctial_control,
        on.pontryagin_equinoctial_hamiltonian,
    ),
}
BASE = {"cartesian": CART, "equinoctial": EQ}
CASES = [(kind, opt, params) for kind in FUNCS for opt, params in ((MASS, MASS_P), (TIME, TIME_P))]


# ---------------------------------------------------------------------------
# Independent references


def cartesian_rates(x, mu, thrust, ve, u, d):
    r = x[:3]
    acc = -mu * r / np.linalg.norm(r) ** 3 + thrust * u / x[6] * np.asarray(d)
    return np.concatenate([x[3:6], acc, [-thrust * u / ve]])


def gauss_equations(x, mu, a_rtn):
    p, f, g, h, k, lon = x[:6]
    ar, at, an = a_rtn
    sq = math.sqrt(p / mu)
    s, c = math.sin(lon), math.cos(lon)
    w = 1.0 + f * c + g * s
    s2 = 1.0 + h * h + k * k
    z = h * s - k * c
    return np.array(
        [
            2.0 * p / w * sq * at,
            sq * (ar * s + ((w + 1.0) * c + f) * at / w - z * g * an / w),
            sq * (-ar * c + ((w + 1.0) * s + g) * at / w + z * f * an / w),
            sq * s2 * c * an / (2.0 * w),
            sq * s2 * s * an / (2.0 * w),
            math.sqrt(mu * p) * (w / p) ** 2 + sq * z * an / w,
        ]
    )


def equinoctial_rates(x, mu, thrust, ve, u, d):
    a_rtn = thrust * u / x[6] * np.asarray(d)
    # The mass flow of this model fades as exp(-1e-10 / m).
    mdot = -thrust * u / ve * math.exp(-1e-10 / x[6])
    return np.concatenate([gauss_equations(x, mu, a_rtn), [mdot]])


RATES = {"cartesian": cartesian_rates, "equinoctial": equinoctial_rates}


def running_cost(opt, params, u):
    mu, thrust, ve = params[:3]
    if opt is TIME:
        return thrust / ve
    eps, lam0 = params[3], params[4]
    return lam0 * thrust / ve * (u - eps * math.log(u * (1.0 - u)))


def hamiltonian(kind, opt, params, state, u, d):
    state = np.asarray(state, dtype=float)
    f = RATES[kind](state[:7], params[0], params[1], params[2], u, d)
    return running_cost(opt, params, u) + float(np.dot(state[7:], f))


def perturbed(base, seed, scale=0.02):
    rng = np.random.default_rng(seed)
    return (np.asarray(base) + scale * rng.standard_normal(14)).tolist()


def fibonacci_sphere(n):
    i = np.arange(n) + 0.5
    polar = np.arccos(1.0 - 2.0 * i / n)
    azimuth = math.pi * (1.0 + 5.0**0.5) * i
    return np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)


# ---------------------------------------------------------------------------
# Dynamics


@pytest.mark.parametrize("kind, opt, params", CASES)
@pytest.mark.parametrize("seed", [0, 1])
def test_rates_match_thrust_dynamics_and_hamiltonian_gradient(kind, opt, params, seed):
    rhs, control, _ = FUNCS[kind]
    state = perturbed(BASE[kind], seed)
    rates = np.array(rhs(state, opt, params))
    u, d, _ = control(state, opt, params)

    # State rates: the thrusting dynamics at the minimizing control.
    want = RATES[kind](np.array(state[:7]), params[0], params[1], params[2], u, d)
    np.testing.assert_allclose(rates[:7], want, rtol=1e-13, atol=1e-15)

    # Costate rates: -dH/dx at the control held fixed, by central differences.
    for j in range(7):
        step = 1e-6 * max(1.0, abs(state[j]))
        plus, minus = list(state), list(state)
        plus[j] += step
        minus[j] -= step
        grad = (hamiltonian(kind, opt, params, plus, u, d) - hamiltonian(kind, opt, params, minus, u, d)) / (2 * step)
        assert rates[7 + j] == pytest.approx(-grad, rel=1e-7, abs=1e-9), j


@pytest.mark.parametrize("kind, opt, params", CASES)
def test_minimized_hamiltonian_is_the_generating_function(kind, opt, params):
    # At the minimizing control the gradient of the minimized Hamiltonian gives
    # the rates: dH/dlambda = f and dH/dx = -lambda_dot.
    rhs, control, ham = FUNCS[kind]
    state = BASE[kind]
    rates = rhs(state, opt, params)
    u, d, _ = control(state, opt, params)
    h = ham(state, opt, params)
    assert h == pytest.approx(hamiltonian(kind, opt, params, state, u, d), rel=1e-13, abs=1e-15)
    for j in range(14):
        step = 1e-6 * max(1.0, abs(state[j]))
        plus, minus = list(state), list(state)
        plus[j] += step
        minus[j] -= step
        grad = (ham(plus, opt, params) - ham(minus, opt, params)) / (2 * step)
        want = rates[j - 7] if j >= 7 else -rates[7 + j]
        assert grad == pytest.approx(want, rel=1e-6, abs=1e-8), j


@pytest.mark.parametrize("kind, opt, params", CASES)
def test_hamiltonian_is_conserved_along_the_flow(kind, opt, params):
    # The system is autonomous, so H stays constant along its trajectories
    # (classical RK4, error of order h^4).
    rhs, _, ham = FUNCS[kind]

    def f(y):
        return np.array(rhs(y.tolist(), opt, params))

    y = np.array(BASE[kind])
    h0, step = ham(BASE[kind], opt, params), 0.01
    for _ in range(200):
        k1 = f(y)
        k2 = f(y + step / 2 * k1)
        k3 = f(y + step / 2 * k2)
        k4 = f(y + step * k3)
        y = y + step / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    assert np.linalg.norm(y[:7] - np.array(BASE[kind][:7])) > 0.1
    assert ham(y.tolist(), opt, params) == pytest.approx(h0, abs=1e-9)


@pytest.mark.parametrize("kind", FUNCS)
def test_zero_thrust_is_keplerian_motion(kind):
    rhs, _, ham = FUNCS[kind]
    state = BASE[kind]
    rates = np.array(rhs(state, TIME, [1.0, 0.0, 0.7]))
    want = RATES[kind](np.array(state[:7]), 1.0, 0.0, 0.7, 1.0, [0.0, 0.0, 0.0])
    np.testing.assert_allclose(rates[:7], want, rtol=1e-13, atol=1e-15)
    assert rates[6] == 0.0 and rates[13] == 0.0
    # Time-optimal with no thrust: the running cost vanishes, H = lambda . f.
    assert ham(state, TIME, [1.0, 0.0, 0.7]) == pytest.approx(float(np.dot(state[7:], rates[:7])), rel=1e-14)


def test_mass_rates_and_mass_costate_rates():
    state = list(CART)
    state[6] = 1.0
    thrust, ve = 0.05, 0.7
    # Time-optimal: throttle 1. Cartesian mass flow is exactly -T/ve.
    rates = on.pontryagin_cartesian_rhs(state, TIME, [1.0, thrust, ve])
    assert rates[6] == -thrust / ve
    n = math.hypot(*state[10:13])
    assert rates[13] == pytest.approx(-thrust * n / state[6] ** 2, rel=1e-14)
    # Equinoctial mass flow carries the factor exp(-1e-10) at unit mass.
    eq = list(EQ)
    eq[6] = 1.0
    rates = on.pontryagin_equinoctial_rhs(eq, TIME, [1.0, thrust, ve])
    assert rates[6] == pytest.approx(-thrust / ve * math.exp(-1e-10), rel=1e-15)
    assert rates[6] != -thrust / ve

    # At a small mass the fading factor's slope shows in the mass costate rate:
    # lm_dot = sum_i l_i f_thrust_i / m + lm (T / ve) exp(-1e-10 / m) 1e-10 / m^2.
    eq[6] = 1e-5
    rates = on.pontryagin_equinoctial_rhs(eq, TIME, [1.0, thrust, ve])
    _, d, _ = on.pontryagin_equinoctial_control(eq, TIME, [1.0, thrust, ve])
    x = np.array(eq[:7])
    f_thrust = gauss_equations(x, 1.0, thrust / eq[6] * np.array(d)) - gauss_equations(x, 1.0, [0.0, 0.0, 0.0])
    fading = math.exp(-1e-10 / eq[6])
    want = np.dot(eq[7:13], f_thrust) / eq[6] + eq[13] * thrust / ve * fading * 1e-10 / eq[6] ** 2
    assert rates[13] == pytest.approx(want, rel=1e-11)
    assert rates[6] == pytest.approx(-thrust / ve * fading, rel=1e-15)


# ---------------------------------------------------------------------------
# Control


@pytest.mark.parametrize("kind, opt, params", CASES)
def test_control_minimizes_the_hamiltonian(kind, opt, params):
    _, control, ham = FUNCS[kind]
    state = BASE[kind]
    u, d, s = control(state, opt, params)
    h = ham(state, opt, params)
    assert np.linalg.norm(d) == pytest.approx(1.0, abs=1e-15)

    # Directions, at the control's throttle.
    directions = fibonacci_sphere(20000)
    values = np.array([hamiltonian(kind, opt, params, state, u, v) for v in directions])
    assert values.min() >= h - 1e-14
    best = directions[values.argmin()]
    assert math.acos(min(1.0, float(np.dot(best, d)))) < 0.03

    if opt is TIME:
        assert u == 1.0
        lam0 = 1.0
    else:
        # Throttles, at the control's direction.
        throttles = np.linspace(1e-6, 1 - 1e-6, 20001)
        values = np.array([hamiltonian(kind, opt, params, state, t, d) for t in throttles])
        assert values.min() >= h - 1e-14
        assert abs(throttles[values.argmin()] - u) < 1e-4
        assert 0.0 < u < 1.0
        lam0 = params[4]

    # Joint random controls never do better.
    rng = np.random.default_rng(5)
    for _ in range(300):
        v = rng.standard_normal(3)
        t = 1.0 if opt is TIME else rng.uniform(1e-6, 1 - 1e-6)
        assert hamiltonian(kind, opt, params, state, t, v / np.linalg.norm(v)) >= h - 1e-14

    # The switching function: S = [l0 (1 if mass-optimal) - n ve / m - lm] / l0 with n the primer norm.
    if kind == "cartesian":
        n = math.hypot(*state[10:13])
    else:
        n = primer_norm(state, params[0])
    base = 0.0 if opt is TIME else 1.0
    assert s == pytest.approx(base - n * params[2] / state[6] / lam0 - state[13] / lam0, rel=1e-13)


def primer_norm(state, mu):
    # The primer B^T lambda: the thrust part of lambda . f per unit RTN acceleration.
    x = np.array(state[:7])
    columns = [gauss_equations(x, mu, e) - gauss_equations(x, mu, [0.0, 0.0, 0.0]) for e in np.eye(3)]
    primer = np.array([np.dot(state[7:13], c) for c in columns])
    return float(np.linalg.norm(primer))


def reference_throttle(s, eps):
    # The root in (0, 1) of S u^2 - (S + 2 eps) u + eps = 0, where d/du [u S - eps ln(u (1 - u))]
    # vanishes, in 80-digit arithmetic (no cancellation concern there).
    with decimal.localcontext() as ctx:
        ctx.prec = 80
        S, e = decimal.Decimal(s), decimal.Decimal(eps)
        if S == 0:
            return 0.5
        u = ((S + 2 * e) - (S * S + 4 * e * e).sqrt()) / (2 * S)
        return float(u)


@pytest.mark.parametrize("s", [0.0, 1e-12, -1e-12, 0.3, -0.3, 5.0, -5.0, 1e3, -1e3, 1e8, -1e8])
@pytest.mark.parametrize("eps", [1e-3, 0.5])
def test_mass_optimal_throttle_is_the_barrier_minimizer(s, eps):
    # With n = ve = m = lambda0 = 1 the switching function is 1 - 1 - lm = -lm.
    state = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, -s]
    u, _, got = on.pontryagin_cartesian_control(state, MASS, [1.0, 0.1, 1.0, eps, 1.0])
    assert got == s
    want = reference_throttle(s, eps)
    assert abs(u - want) <= 4 * math.ulp(want)
    assert 0.0 < u < 1.0
    if s == 0.0:
        assert u == 0.5


def test_control_does_not_depend_on_thrust():
    a = on.pontryagin_cartesian_control(CART, MASS, [1.0, 0.0, 0.7, 0.1, 1.3])
    b = on.pontryagin_cartesian_control(CART, MASS, [1.0, 3.0, 0.7, 0.1, 1.3])
    assert a == b


def test_tiny_barrier_saturates_throttle_and_only_the_hamiltonian_overflows():
    state = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, -1e10]  # S = 1e10
    params = [1.0, 0.1, 1.0, 1e-320, 1.0]
    u, _, _ = on.pontryagin_cartesian_control(state, MASS, params)
    assert u == 0.0
    assert all(math.isfinite(v) for v in on.pontryagin_cartesian_rhs(state, MASS, params))
    with pytest.raises(OverflowError, match=r"^floating-point overflow in Cartesian Pontryagin Hamiltonian$"):
        on.pontryagin_cartesian_hamiltonian(state, MASS, params)


# ---------------------------------------------------------------------------
# Errors


def with_slots(base, **slots):
    out = list(base)
    for k, v in slots.items():
        out[int(k[1:])] = v
    return out


NAN, INF = math.nan, math.inf
ERRORS = [
    # (kind, state, optimality, parameters, exception, message, functions: r=rhs c=control h=hamiltonian)
    ("cartesian", CART[:13], MASS, MASS_P[:4], ValueError, "dimension mismatch: expected 14, got 13", "rch"),
    ("cartesian", CART, TIME, MASS_P, ValueError, "dimension mismatch: expected 3, got 5", "rch"),
    ("cartesian", CART, MASS, TIME_P, ValueError, "dimension mismatch: expected 5, got 3", "rch"),
    ("cartesian", with_slots(CART, s3=NAN), MASS, [0.0, 0.05, 0.7, 0.1, 1.3], ValueError, "state must be finite", "r"),
    ("cartesian", with_slots(CART, s3=NAN), MASS, [0.0, 0.05, 0.7, 0.1, 1.3], ValueError, "invalid mu: must be greater than zero", "ch"),
    ("cartesian", CART, MASS, [INF, 0.05, 0.7, 0.1, 1.3], ValueError, "mu must be finite", "rch"),
    ("cartesian", CART, TIME, [1.0, NAN, 0.7], ValueError, "maximum_thrust must be finite", "rch"),
    ("cartesian", CART, TIME, [1.0, -0.1, 0.7], ValueError, "invalid maximum_thrust: must be greater than or equal to zero", "rch"),
    ("cartesian", CART, TIME, [1.0, 0.1, 0.0], ValueError, "invalid exhaust_velocity: must be greater than zero", "rch"),
    ("cartesian", CART, MASS, [1.0, 0.1, 0.7, 0.0, 0.0], ValueError, "invalid lambda0: must be greater than zero", "rch"),
    ("cartesian", CART, MASS, [1.0, 0.1, 0.7, 0.0, 1.0], ValueError, "invalid barrier: must be greater than zero", "rch"),
    ("cartesian", CART, MASS, [1.0, 0.1, 0.7, NAN, 1.0], ValueError, "barrier must be finite", "rch"),
    ("cartesian", with_slots(CART, s0=0.0, s1=0.0, s2=0.0, s6=0.0), MASS, MASS_P, ValueError, "invalid mass: must be greater than zero", "rch"),
    ("cartesian", with_slots(CART, s6=-1.0), TIME, TIME_P, ValueError, "invalid mass: must be greater than zero", "rch"),
    ("cartesian", with_slots(CART, s0=0.0, s1=0.0, s2=0.0, s10=0.0, s11=0.0, s12=0.0), MASS, MASS_P,
     on.SingularGeometryError, "singular geometry in Cartesian Pontryagin radius", "rch"),
    ("cartesian", with_slots(CART, s0=1e200), MASS, MASS_P, OverflowError, "floating-point overflow in Cartesian Pontryagin radius", "rch"),
    ("cartesian", with_slots(CART, s10=0.0, s11=0.0, s12=0.0), TIME, TIME_P,
     on.SingularGeometryError, "singular geometry in Cartesian Pontryagin primer norm", "rch"),
    ("cartesian", with_slots(CART, s10=1e200), TIME, TIME_P, OverflowError, "floating-point overflow in Pontryagin minimizing control", "rch"),
    ("cartesian", with_slots(CART, s0=1e-120, s1=0.0, s2=0.0), TIME, TIME_P, OverflowError, "floating-point overflow in Cartesian Pontryagin dynamics", "r"),
    ("cartesian", with_slots(CART, s0=1e-120, s1=0.0, s2=0.0), TIME, TIME_P, OverflowError, "floating-point overflow in Cartesian Pontryagin Hamiltonian", "h"),
    ("equinoctial", with_slots(EQ, s13=INF), TIME, TIME_P, ValueError, "state must be finite", "rch"),
    ("equinoctial", with_slots(EQ, s0=0.0), TIME, TIME_P, ValueError, "invalid semilatus_rectum: must be greater than zero", "rch"),
    ("equinoctial", with_slots(EQ, s0=0.0, s6=0.0), TIME, TIME_P, ValueError, "invalid mass: must be greater than zero", "rch"),
    ("equinoctial", with_slots(EQ, s1=-1.0, s2=0.0, s5=0.0), MASS, MASS_P,
     on.SingularGeometryError, "singular geometry in equinoctial Pontryagin radial denominator", "rch"),
    ("equinoctial", with_slots(EQ, s7=0.0, s8=0.0, s9=0.0, s10=0.0, s11=0.0, s12=0.0), MASS, MASS_P,
     on.SingularGeometryError, "singular geometry in equinoctial Pontryagin primer norm", "rch"),
]


@pytest.mark.parametrize("kind, state, opt, params, exc, message, which", ERRORS)
def test_errors_in_order(kind, state, opt, params, exc, message, which):
    for letter, fn in zip("rch", FUNCS[kind]):
        if letter in which:
            with pytest.raises(exc) as info:
                fn(state, opt, params)
            assert str(info.value) == message, fn.__name__


def test_equinoctial_denominator_is_tested_for_exact_zero_only():
    # w = 1 + f cos L + g sin L just above zero passes the geometry check.
    state = with_slots(EQ, s1=-1.0 + 1e-9, s2=0.0, s5=0.0)
    u, d, _ = on.pontryagin_equinoctial_control(state, TIME, TIME_P)
    assert u == 1.0 and np.linalg.norm(d) == pytest.approx(1.0)


def test_argument_conversion():
    with pytest.raises(TypeError) as info:
        on.pontryagin_cartesian_control(CART, 0, TIME_P)
    assert "'int'" in str(info.value) and "Optimality" in str(info.value)
    assert "while processing 'optimality'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        on.pontryagin_cartesian_hamiltonian_batch(np.array([CART], dtype=np.float32), TIME, TIME_P)
    assert "while processing 'states'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        on.pontryagin_equinoctial_rhs(EQ, TIME, "abc")
    assert "while processing 'parameters'" in info.value.__notes__
    # Keywords under the signature's names.
    assert on.pontryagin_equinoctial_hamiltonian(parameters=TIME_P, state=EQ, optimality=TIME) == (
        on.pontryagin_equinoctial_hamiltonian(EQ, TIME, TIME_P)
    )


# ---------------------------------------------------------------------------
# Batches


BATCHES = [
    ("cartesian", on.pontryagin_cartesian_rhs_batch, on.pontryagin_cartesian_rhs),
    ("cartesian", on.pontryagin_cartesian_control_batch, on.pontryagin_cartesian_control),
    ("cartesian", on.pontryagin_cartesian_hamiltonian_batch, on.pontryagin_cartesian_hamiltonian),
    ("equinoctial", on.pontryagin_equinoctial_rhs_batch, on.pontryagin_equinoctial_rhs),
    ("equinoctial", on.pontryagin_equinoctial_control_batch, on.pontryagin_equinoctial_control),
    ("equinoctial", on.pontryagin_equinoctial_hamiltonian_batch, on.pontryagin_equinoctial_hamiltonian),
]


@pytest.mark.parametrize("kind, batch, single", BATCHES)
@pytest.mark.parametrize("opt, params", [(MASS, MASS_P), (TIME, TIME_P)])
def test_batch_equals_single_calls(kind, batch, single, opt, params):
    states = np.array([perturbed(BASE[kind], seed) for seed in range(13)])
    want = [single(list(s), opt, params) for s in states]
    # A non-contiguous view is read by strides.
    wide = np.zeros((13, 28))
    wide[:, ::2] = states
    for workers in (0, 1, 2, 7):
        for rows in (states, wide[:, ::2]):
            got = batch(rows, opt, params, workers)
            if isinstance(got, np.ndarray):
                assert got.dtype == np.float64 and got.shape == np.shape(want)
                assert np.array_equal(got, np.array(want))
            else:
                assert got == want


@pytest.mark.parametrize("kind, batch, single", BATCHES)
def test_batch_shapes_and_errors(kind, batch, single):
    # Empty batch: nothing is validated beyond the count.
    empty = batch(np.zeros((0, 14)), MASS, [0.0, -1.0, 0.0, 0.0, 0.0])
    assert len(empty) == 0
    if isinstance(empty, np.ndarray):
        assert empty.shape in ((0, 14), (0,))
    else:
        assert empty == []
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 5, got 3$"):
        batch(np.zeros((0, 14)), MASS, TIME_P)
    # Column count before parameter count.
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 14, got 13$"):
        batch(np.zeros((2, 13)), MASS, TIME_P)
    # Workers after the shapes, also for zero rows.
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 5$"):
        batch(np.zeros((0, 14)), TIME, MASS_P, 2000)
    with pytest.raises(ValueError, match=r"^invalid workers: must not exceed 1024$"):
        batch(np.zeros((0, 14)), TIME, TIME_P, 1025)
    # One row runs whatever the count (up to 1024).
    assert len(batch(np.array([BASE[kind]]), TIME, TIME_P, 1024)) == 1

    # Rows 3 and 7 fail: row 3's error is raised.
    states = np.array([BASE[kind]] * 10)
    states[3, 13] = math.nan
    states[7, 6] = 0.0
    for workers in (0, 1, 4):
        with pytest.raises(ValueError, match=r"^state must be finite$"):
            batch(states, TIME, TIME_P, workers)
    states[3, 13] = 0.0
    with pytest.raises(ValueError, match=r"^invalid mass: must be greater than zero$"):
        batch(states, TIME, TIME_P, 3)


def test_batch_constants_are_validated_per_row_in_the_row_order():
    states = np.array([CART, CART])
    states[0, 0] = math.nan
    bad = [0.0, 0.05, 0.7, 0.1, 1.3]
    with pytest.raises(ValueError, match=r"^state must be finite$"):
        on.pontryagin_cartesian_rhs_batch(states, MASS, bad)
    for batch in (on.pontryagin_cartesian_control_batch, on.pontryagin_cartesian_hamiltonian_batch):
        with pytest.raises(ValueError, match=r"^invalid mu: must be greater than zero$"):
            batch(states, MASS, bad)


def test_batches_release_the_interpreter_lock(assert_releases_lock):
    n = 200_000
    states = np.array([perturbed(CART, seed) for seed in range(8)] * (n // 8))
    for batch in (on.pontryagin_cartesian_rhs_batch, on.pontryagin_cartesian_hamiltonian_batch):
        assert_releases_lock(lambda: batch(states, MASS, MASS_P, 1))
