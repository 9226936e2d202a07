"""Stumpff functions, Kepler-equation residuals and the elliptic / hyperbolic anomaly conversions.

Reference values come from independent formulas written here: exact rational series for the
Stumpff functions, Kepler's equation evaluated in the test, the half-angle-free (cos, sin)
forms of the true anomaly, and finite differences for the derivatives.
"""

import inspect
import math
import struct
from fractions import Fraction

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import raises_exactly

PI = math.pi
NAN = float("nan")
INF = float("inf")
ELLIPTIC_E = "invalid eccentricity: elliptic eccentricity must satisfy 0 <= e < 1"
HYPERBOLIC_E = "invalid eccentricity: hyperbolic eccentricity must satisfy e > 1"
ASYMPTOTE = "invalid true_anomaly: lies outside the physical hyperbolic asymptote"
STUMPFF_S_OVERFLOW = "floating-point overflow in stumpff_s"


def bits(x):
    return struct.pack("<d", x)


def wrap(angle):
    """Principal value of an angle, computed the way the test needs it (not via the module)."""
    return math.atan2(math.sin(angle), math.cos(angle))


def angle_gap(a, b):
    return abs(wrap(a - b))


# ---- Stumpff functions ------------------------------------------------------------------------


def exact_stumpff(z, first_denominator_index):
    """sum_k (-z)^k / (2k + j)! in exact rational arithmetic (j = 2 for C, 3 for S)."""
    z = Fraction(z)
    total = Fraction(0)
    term = Fraction(1, math.factorial(first_denominator_index))
    k = 0
    while True:
        total += term
        k += 1
        n = 2 * k + first_denominator_index
        term = term * (-z) / ((n - 1) * n)
        if term == 0 or abs(term) < abs(total) * Fraction(1, 10**40):
            break
    return float(total)


STUMPFF_POINTS = [0.0, 1e-300, -1e-20, 0.1, -0.3, 0.4999999999999999, -0.4999999999999999, 0.5, -0.5,
                  1.0, -2.0, 10.0, -25.0, 39.0, 100.0, -400.0]


@pytest.mark.parametrize("z", STUMPFF_POINTS)
def test_stumpff_matches_exact_series(z):
    # C has a zero at z = 4 pi^2, where only an absolute accuracy is meaningful.
    assert m.stumpff_c(z) == pytest.approx(exact_stumpff(z, 2), rel=4e-15, abs=1e-17)
    assert m.stumpff_s(z) == pytest.approx(exact_stumpff(z, 3), rel=4e-15, abs=0)


def test_stumpff_exact_values_and_errors():
    assert m.stumpff_c(0.0) == 0.5
    assert m.stumpff_s(0.0) == 0.16666666666666666
    assert m.stumpff_c(value=0.0) == 0.5
    for bad in (NAN, INF, -INF):
        for fn in (m.stumpff_c, m.stumpff_s):
            with pytest.raises(ValueError, match="^x must be finite$"):
                fn(bad)
    with pytest.raises(OverflowError, match="^floating-point overflow in stumpff_c$"):
        m.stumpff_c(-1e6)
    with pytest.raises(OverflowError, match="^floating-point overflow in stumpff_s$"):
        m.stumpff_s(-1e6)
    # The cube in the denominator overflows to infinity, which is not an error.
    assert m.stumpff_s(1e300) == 0.0


@pytest.mark.parametrize("edge", [0.5, -0.5])
def test_stumpff_continuous_across_series_switch(edge):
    inside = math.nextafter(edge, 0.0)
    for fn in (m.stumpff_c, m.stumpff_s):
        outer, inner = fn(edge), fn(inside)
        # The true functions change by about |f'| * 1 ulp(z) here, far below one ulp of f.
        assert abs(outer - inner) <= 4 * math.ulp(outer)


def test_stumpff_batches():
    values = [0.3, -7.0, 0.0, 55.5, -0.5]
    for workers in (0, 1, 3):
        assert m.stumpff_c_batch(values, workers) == [m.stumpff_c(v) for v in values]
        assert m.stumpff_s_batch(values=tuple(values), workers=workers) == [m.stumpff_s(v) for v in values]
    assert m.stumpff_c_batch(np.array(values)) == [m.stumpff_c(v) for v in values]
    assert m.stumpff_c_batch([]) == []
    for workers in (0, 1, 4):
        with pytest.raises(ValueError, match="^x must be finite$"):
            m.stumpff_c_batch([0.0, NAN, -1e6], workers)
        with pytest.raises(OverflowError, match="stumpff_s$"):
            m.stumpff_s_batch([0.0, 1.0, -1e6, NAN], workers)
    with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
        m.stumpff_c_batch([], 1025)
    with pytest.raises(TypeError):
        m.stumpff_c_batch("123")


# ---- Kepler-equation residuals ----------------------------------------------------------------


def universal_reference(x, dt, r0, vr0, alpha, mu):
    """F(x) from the trigonometric / hyperbolic closed forms of x^2 C and x^3 S."""
    if alpha > 0:
        w = math.sqrt(alpha)
        x3s = (x - math.sin(w * x) / w) / alpha
        x2c = (1 - math.cos(w * x)) / alpha
    elif alpha < 0:
        w = math.sqrt(-alpha)
        x3s = (math.sinh(w * x) / w - x) / -alpha
        x2c = (math.cosh(w * x) - 1) / -alpha
    else:
        x3s, x2c = x**3 / 6, x**2 / 2
    return r0 * x + (1 - alpha * r0) * x3s + r0 * vr0 / math.sqrt(mu) * x2c - math.sqrt(mu) * dt


@pytest.mark.parametrize(
    "x, dt, r0, vr0, alpha, mu",
    [(2.0, 3.0, 1.3, 0.4, 0.5, 1.0),      # ellipse, |z| >= 0.5
     (0.3, -1.0, 2.0, -0.2, 0.9, 4.0),    # ellipse, series branch
     (1.7, 0.5, 0.8, 0.1, -0.6, 2.5),     # hyperbola
     (-0.9, 2.0, 1.1, 0.7, 0.0, 1.0),     # parabola
     (25.0, 100.0, 7000.0, 1.5, 1 / 8000.0, 398600.0)],
)
def test_universal_residual_against_closed_form(x, dt, r0, vr0, alpha, mu):
    expected = universal_reference(x, dt, r0, vr0, alpha, mu)
    scale = abs(r0 * x) + abs(math.sqrt(mu) * dt) + 1.0
    assert abs(m.universal_kepler_residual(x, dt, r0, vr0, alpha, mu) - expected) <= 1e-13 * scale


def central(fn, x, h):
    return (fn(x + h) - fn(x - h)) / (2 * h)


# (name, residual(x), derivative(x), second derivative(x)) for each family at a sample point.
FAMILIES = [
    ("elliptic", lambda E: m.elliptic_kepler_residual(E, 0.4, 0.7),
     lambda E: m.elliptic_kepler_derivative(E, 0.7), lambda E: m.elliptic_kepler_second_derivative(E, 0.7), 1.1),
    ("hyperbolic", lambda H: m.hyperbolic_kepler_residual(H, 2.0, 1.8),
     lambda H: m.hyperbolic_kepler_derivative(H, 1.8), lambda H: m.hyperbolic_kepler_second_derivative(H, 1.8),
     -1.3),
    ("universal ellipse", lambda x: m.universal_kepler_residual(x, 2.0, 1.2, 0.3, 0.7, 1.5),
     lambda x: m.universal_kepler_derivative(x, 1.2, 0.3, 0.7, 1.5),
     lambda x: m.universal_kepler_second_derivative(x, 1.2, 0.3, 0.7, 1.5), 1.9),
    ("universal hyperbola", lambda x: m.universal_kepler_residual(x, 2.0, 1.2, -0.3, -0.4, 1.5),
     lambda x: m.universal_kepler_derivative(x, 1.2, -0.3, -0.4, 1.5),
     lambda x: m.universal_kepler_second_derivative(x, 1.2, -0.3, -0.4, 1.5), 1.3),
    ("universal series", lambda x: m.universal_kepler_residual(x, 2.0, 1.2, 0.3, 0.7, 1.5),
     lambda x: m.universal_kepler_derivative(x, 1.2, 0.3, 0.7, 1.5),
     lambda x: m.universal_kepler_second_derivative(x, 1.2, 0.3, 0.7, 1.5), 0.4),
    ("elliptic difference", lambda d: m.elliptic_difference_residual(d, 0.5, 0.3, 1.4, 2.0, 1.7),
     lambda d: m.elliptic_difference_derivative(d, 0.3, 1.4, 2.0, 1.7),
     lambda d: m.elliptic_difference_second_derivative(d, 0.3, 1.4, 2.0, 1.7), 0.8),
    ("hyperbolic difference", lambda d: m.hyperbolic_difference_residual(d, 0.5, 0.3, 1.4, -2.0, 1.7),
     lambda d: m.hyperbolic_difference_derivative(d, 0.3, 1.4, -2.0, 1.7),
     lambda d: m.hyperbolic_difference_second_derivative(d, 0.3, 1.4, -2.0, 1.7), 0.6),
]


@pytest.mark.parametrize("name, f, df, d2f, x", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_derivatives_match_finite_differences(name, f, df, d2f, x):
    h = 1e-5
    assert central(f, x, h) == pytest.approx(df(x), rel=1e-8, abs=1e-9)
    assert central(df, x, h) == pytest.approx(d2f(x), rel=1e-8, abs=1e-9)


def test_universal_forms_at_zero_and_parabolic_value():
    r0, vr0, mu, dt = 3.0, 0.5, 4.0, 2.0
    assert m.universal_kepler_residual(0.0, dt, r0, vr0, 0.1, mu) == -dt * math.sqrt(mu)
    assert m.universal_kepler_derivative(0.0, r0, vr0, 0.1, mu) == r0
    assert m.universal_kepler_second_derivative(0.0, r0, vr0, 0.1, mu) == r0 * vr0 / math.sqrt(mu)
    # S = 1/6 and C = 1/2 at alpha = 0; x * r0 is added last.
    assert m.universal_kepler_residual(1.0, 1.0, 1.0, 0.0, 0.0, 1.0) == 1.0 + (1.0 / 6.0 - 1.0)


def test_difference_residuals_vanish_on_kepler_orbits():
    # Ellipse: r0 = a(1 - e cos E0), sigma0 = sqrt(a) e sin E0; the residual is
    # (E - e sin E) - (E0 - e sin E0) - dM.
    a, e, E0, D = 2.5, 0.6, 0.9, 1.3
    r0, sigma0 = a * (1 - e * math.cos(E0)), math.sqrt(a) * e * math.sin(E0)
    dM = (E0 + D - e * math.sin(E0 + D)) - (E0 - e * math.sin(E0))
    assert abs(m.elliptic_difference_residual(D, dM, sigma0, math.sqrt(a), a, r0)) < 1e-14
    # Hyperbola (a < 0): r0 = a(1 - e cosh H0), sigma0 = sqrt(|a|) e sinh H0.
    a, e, H0, D = -3.0, 1.7, -0.4, 1.1
    r0, sigma0 = a * (1 - e * math.cosh(H0)), math.sqrt(-a) * e * math.sinh(H0)
    dM = (e * math.sinh(H0 + D) - (H0 + D)) - (e * math.sinh(H0) - H0)
    assert abs(m.hyperbolic_difference_residual(D, dM, sigma0, math.sqrt(-a), a, r0)) < 1e-14


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: m.elliptic_kepler_residual(1.0, 0.5, 1.0), ValueError, ELLIPTIC_E),
        (lambda: m.elliptic_kepler_residual(NAN, NAN, 7.0), ValueError, "eccentric_anomaly must be finite"),
        (lambda: m.elliptic_kepler_residual(1.0, INF, 7.0), ValueError, "mean_anomaly must be finite"),
        (lambda: m.elliptic_kepler_derivative(1.0, NAN), ValueError, "eccentricity must be finite"),
        (lambda: m.elliptic_kepler_second_derivative(1.0, -0.1), ValueError, ELLIPTIC_E),
        (lambda: m.hyperbolic_kepler_residual(1.0, 1.0, 1.0), ValueError, HYPERBOLIC_E),
        (lambda: m.hyperbolic_kepler_residual(NAN, NAN, 1.0), ValueError, "hyperbolic_anomaly must be finite"),
        (lambda: m.hyperbolic_kepler_derivative(800.0, 2.0), OverflowError,
         "floating-point overflow in hyperbolic_kepler_derivative"),
        (lambda: m.hyperbolic_kepler_second_derivative(1.0, INF), ValueError, "eccentricity must be finite"),
        (lambda: m.universal_kepler_residual(NAN, NAN, 1, 0, 0, 1), ValueError, "delta_time must be finite"),
        (lambda: m.universal_kepler_residual(1, 1, 0, 0, 0, 1), ValueError,
         "invalid initial_radius: must be positive"),
        (lambda: m.universal_kepler_residual(1, 1, 1, 0, 0, -1), ValueError, "invalid mu: must be positive"),
        (lambda: m.universal_kepler_derivative(1, 1, NAN, NAN, 1), ValueError,
         "initial_radial_velocity must be finite"),
        (lambda: m.universal_kepler_second_derivative(1, 1, 0, 0, INF), ValueError, "mu must be finite"),
        (lambda: m.universal_kepler_residual(1e200, 1, 1, 0, 1, 1), ValueError, "x must be finite"),
        # Every finiteness test precedes the sign tests; the radius is tested before mu.
        (lambda: m.universal_kepler_derivative(1, -1, 0, NAN, 0), ValueError, "alpha must be finite"),
        (lambda: m.universal_kepler_residual(1, 1, 0, 0, 0, 0), ValueError,
         "invalid initial_radius: must be positive"),
        (lambda: m.elliptic_difference_derivative(0.1, 0, -1, 0, NAN), ValueError, "initial_radius must be finite"),
        (lambda: m.hyperbolic_difference_derivative(0.1, 0, -1, 0, -1), ValueError,
         "invalid sqrt_abs_semi_major_axis: must be positive"),
        (lambda: m.hyperbolic_difference_derivative(0.1, 0, 1, 0, -1), ValueError,
         "invalid semi_major_axis: must be non-zero"),
        (lambda: m.universal_kepler_residual(-3000, 1, 1, 0, -1, 1), OverflowError, STUMPFF_S_OVERFLOW),
        (lambda: m.universal_kepler_derivative(-3000, 1, 0, -1, 1), OverflowError, STUMPFF_S_OVERFLOW),
        (lambda: m.universal_kepler_second_derivative(-3000, 1, 0, -1, 1), OverflowError, STUMPFF_S_OVERFLOW),
        (lambda: m.universal_kepler_residual(1e6, -1e308, 1e300, 1e300, 0, 1e-300), OverflowError,
         "floating-point overflow in universal_kepler_residual"),
        (lambda: m.elliptic_difference_residual(NAN, NAN, 0, 1, 1, 1), ValueError,
         "delta_mean_anomaly must be finite"),
        (lambda: m.elliptic_difference_residual(NAN, 0, 0, 1, 1, 1), ValueError, "delta_anomaly must be finite"),
        (lambda: m.elliptic_difference_derivative(0.1, 0, 0, 1, 1), ValueError,
         "invalid sqrt_abs_semi_major_axis: must be positive"),
        (lambda: m.elliptic_difference_residual(0.1, 0.1, 0, 1, 0, 1), ValueError,
         "invalid semi_major_axis: must be non-zero"),
        (lambda: m.hyperbolic_difference_residual(0.1, 0.1, 0, 1, -1, -1), ValueError,
         "invalid initial_radius: must be positive"),
        (lambda: m.hyperbolic_difference_second_derivative(0.1, NAN, NAN, 1, 1), ValueError, "sigma0 must be finite"),
        (lambda: m.hyperbolic_difference_derivative(800.0, 0.1, 1, 1, 0.5), OverflowError,
         "floating-point overflow in hyperbolic_difference_derivative"),
        # delta_s is the validator's first finiteness test; sqrt_abs_semi_major_axis precedes semi_major_axis.
        (lambda: m.universal_kepler_derivative(NAN, -1, NAN, 0, 1), ValueError, "delta_s must be finite"),
        (lambda: m.hyperbolic_difference_residual(0.1, 0, 0, NAN, NAN, 1), ValueError,
         "sqrt_abs_semi_major_axis must be finite"),
        # Each routine reports its own overflow.
        (lambda: m.elliptic_kepler_residual(1e308, -1e308, 0.5), OverflowError,
         "floating-point overflow in elliptic_kepler_residual"),
        (lambda: m.hyperbolic_kepler_residual(800.0, 0.0, 2.0), OverflowError,
         "floating-point overflow in hyperbolic_kepler_residual"),
        (lambda: m.hyperbolic_kepler_second_derivative(-800.0, 2.0), OverflowError,
         "floating-point overflow in hyperbolic_kepler_second_derivative"),
        (lambda: m.universal_kepler_derivative(1e200, 1, 0, 0, 1), OverflowError,
         "floating-point overflow in universal_kepler_derivative"),
        (lambda: m.universal_kepler_second_derivative(1e200, 1, 1, 0, 1), OverflowError,
         "floating-point overflow in universal_kepler_second_derivative"),
        (lambda: m.elliptic_difference_residual(1e308, -1e308, 0, 1, 1, 1), OverflowError,
         "floating-point overflow in elliptic_difference_residual"),
        (lambda: m.elliptic_difference_derivative(1.0, 1e308, 1e-308, 1, 1), OverflowError,
         "floating-point overflow in elliptic_difference_derivative"),
        (lambda: m.elliptic_difference_second_derivative(1.0, 1e308, 1e-308, 1, 1), OverflowError,
         "floating-point overflow in elliptic_difference_second_derivative"),
        (lambda: m.hyperbolic_difference_residual(800.0, 0, 0, 1, -1, 1), OverflowError,
         "floating-point overflow in hyperbolic_difference_residual"),
        (lambda: m.hyperbolic_difference_second_derivative(800.0, 0.1, 1, -1, 1), OverflowError,
         "floating-point overflow in hyperbolic_difference_second_derivative"),
    ],
)
def test_residual_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


def test_kepler_residuals_vanish_at_their_roots():
    # M built from E (or H) with Kepler's equation in the test; a residual of the wrong sign or
    # with a misplaced eccentricity would be of the order of e sin E.
    for E, e in ((1.1, 0.7), (-2.9, 0.05), (0.3, 0.999)):
        M = E - e * math.sin(E)
        assert abs(m.elliptic_kepler_residual(E, M, e)) <= 4e-16
        assert m.elliptic_kepler_residual(E, 0.0, e) == pytest.approx(M, rel=1e-15)
    for H, e in ((1.3, 1.8), (-4.0, 1.01), (0.2, 25.0)):
        M = e * math.sinh(H) - H
        assert abs(m.hyperbolic_kepler_residual(H, M, e)) <= 4 * math.ulp(abs(M) + 1)
        assert m.hyperbolic_kepler_residual(H, 0.0, e) == pytest.approx(M, rel=1e-15)


def test_residual_edge_acceptance():
    assert m.elliptic_kepler_residual(1.0, 0.5, 0.0) == 0.5
    assert m.elliptic_kepler_residual(1.0, 0.5, -0.0) == 0.5
    assert math.isfinite(m.elliptic_difference_residual(0.1, 0.1, 0.0, 1.0, -1.0, 1.0))
    assert m.hyperbolic_kepler_residual(0.0, 0.0, math.nextafter(1.0, 2.0)) == 0.0


# ---- Elliptic anomaly conversions -------------------------------------------------------------

ELLIPTIC_ECCENTRICITIES = [0.0, 1e-12, 0.3, 0.9, 0.999, 0.999999]
MEAN_ANOMALIES = [0.0, 1e-300, -1e-300, 1e-9, 0.5, 2.0, PI, -PI, 2 * PI - 1e-9, 7.0, 1e6 * 2 * PI + 0.5,
                  4e15 + 0.25, 1e20, -2.5, -1e-3, -100.0]


@pytest.mark.parametrize("e", ELLIPTIC_ECCENTRICITIES)
def test_mean_to_eccentric_solves_kepler(e):
    for M in MEAN_ANOMALIES:
        E = m.mean_to_eccentric_anomaly(M, e)
        reduced = wrap(M)
        assert -PI <= E <= PI
        tolerance = (abs(reduced) + 1.0) * 2.0**-50
        # The solver may accept a step whose residual it did not re-evaluate: allow one more tolerance.
        assert abs((E - e * math.sin(E)) - reduced) <= 2 * tolerance, (M, e, E)


@pytest.mark.parametrize("e", ELLIPTIC_ECCENTRICITIES)
def test_true_anomaly_conversions_against_cos_sin_forms(e):
    for M in MEAN_ANOMALIES:
        E = m.mean_to_eccentric_anomaly(M, e)
        nu = m.mean_to_true_anomaly(M, e)
        assert -PI <= nu <= PI
        # cos nu = (cos E - e) / (1 - e cos E), sin nu = sqrt(1 - e^2) sin E / (1 - e cos E)
        expected = math.atan2(math.sqrt(1 - e * e) * math.sin(E), math.cos(E) - e)
        assert angle_gap(nu, expected) <= 1e-15 / (1 - e) + 1e-15
        assert nu == m.eccentric_to_true_anomaly(E, e)
        # And back: true to eccentric to mean lands on the principal mean anomaly.
        assert angle_gap(m.true_to_eccentric_anomaly(nu, e), E) <= 1e-15 / (1 - e) + 1e-15
        back = m.true_to_mean_anomaly(nu, e)
        assert -PI <= back <= PI
        if e <= 0.9:
            assert angle_gap(back, wrap(M)) <= 1e-13


def test_elliptic_documented_values():
    for e in (0.0, 0.5, 0.999999):
        assert m.mean_to_eccentric_anomaly(0.0, e) == 0.0
        assert m.mean_to_eccentric_anomaly(PI, e) == PI
        assert m.mean_to_eccentric_anomaly(-PI, e) == -PI
    for M in (7.0, -7.0, 1e20, 3.0):
        assert bits(m.mean_to_eccentric_anomaly(M, 0.0)) == bits(math.atan2(math.sin(M), math.cos(M)))
    # The third-order starting value 1.875e-300 already meets the residual tolerance.
    assert m.mean_to_eccentric_anomaly(1e-300, 0.5) == pytest.approx(1.875e-300, rel=1e-15)
    # Eccentric to mean is not reduced.
    expected = 2 * PI + 1 - 0.3 * math.sin(1.0)
    assert m.eccentric_to_mean_anomaly(2 * PI + 1, 0.3) == pytest.approx(expected, abs=2e-15)
    assert -PI < m.true_to_eccentric_anomaly(1.5 * PI, 0.3) < 0
    assert -PI < m.eccentric_to_true_anomaly(1.5 * PI, 0.3) < 0
    # -0.0 is a valid eccentricity and behaves as 0.
    assert m.mean_to_true_anomaly(2.0, -0.0) == m.mean_to_true_anomaly(2.0, 0.0)
    assert m.eccentric_to_mean_anomaly(eccentric_anomaly=1.0, eccentricity=0.25) == 1.0 - 0.25 * math.sin(1.0)


ELLIPTIC_FUNCTIONS = [
    (m.mean_to_eccentric_anomaly, "mean_anomaly"),
    (m.eccentric_to_mean_anomaly, "eccentric_anomaly"),
    (m.eccentric_to_true_anomaly, "eccentric_anomaly"),
    (m.true_to_eccentric_anomaly, "true_anomaly"),
    (m.mean_to_true_anomaly, "mean_anomaly"),
    (m.true_to_mean_anomaly, "true_anomaly"),
]

HYPERBOLIC_FUNCTIONS = [
    (m.gudermannian_to_true_anomaly, "gudermannian_anomaly"),
    (m.true_to_gudermannian_anomaly, "true_anomaly"),
    (m.hyperbolic_mean_to_anomaly, "mean_anomaly"),
    (m.hyperbolic_anomaly_to_mean, "hyperbolic_anomaly"),
    (m.hyperbolic_anomaly_to_true, "hyperbolic_anomaly"),
    (m.true_to_hyperbolic_anomaly, "true_anomaly"),
    (m.hyperbolic_mean_to_true, "mean_anomaly"),
    (m.true_to_hyperbolic_mean, "true_anomaly"),
]


@pytest.mark.parametrize("fn, name", ELLIPTIC_FUNCTIONS + HYPERBOLIC_FUNCTIONS,
                         ids=[f.__name__ for f, _ in ELLIPTIC_FUNCTIONS + HYPERBOLIC_FUNCTIONS])
def test_validation_order(fn, name):
    elliptic = (fn, name) in ELLIPTIC_FUNCTIONS
    good_e, bad_e = (0.5, 1.0) if elliptic else (2.0, 1.0)
    message = ELLIPTIC_E if elliptic else HYPERBOLIC_E
    # The anomaly is tested first, even when the eccentricity is also unusable.
    for anomaly in (NAN, INF, -INF):
        for e in (good_e, bad_e, NAN):
            with pytest.raises(ValueError, match=f"^{name} must be finite$"):
                fn(anomaly, e)
    for e in (NAN, INF, -INF):
        with pytest.raises(ValueError, match="^eccentricity must be finite$"):
            fn(0.1, e)
    outside = [1.0, -0.5, 1.5] if elliptic else [1.0, 0.5, -0.0, -3.0]
    for e in outside:
        with pytest.raises(ValueError) as info:
            fn(0.1, e)
        assert str(info.value) == message
    assert math.isfinite(fn(0.1, good_e))
    assert math.isfinite(fn(**{name: 0.1, "eccentricity": good_e}))
    if not elliptic:
        assert math.isfinite(fn(0.1, math.nextafter(1.0, 2.0)))


# ---- Hyperbolic anomaly conversions ----------------------------------------------------------

HYPERBOLIC_ECCENTRICITIES = [math.nextafter(1.0, 2.0), 1.001, 1.5, 2.0, 10.0, 1e3, 1e6]
HYPERBOLIC_MEANS = [0.0, 1e-300, -1e-300, 1.0, -2.5, 10.0, 100.0, 1e6, -1e10, 1e300]


@pytest.mark.parametrize("e", HYPERBOLIC_ECCENTRICITIES)
def test_hyperbolic_mean_to_anomaly_solves_kepler(e):
    for M in HYPERBOLIC_MEANS:
        H = m.hyperbolic_mean_to_anomaly(M, e)
        assert math.copysign(1.0, H) == math.copysign(1.0, M) or H == 0.0
        residual = (e * math.sinh(H) - H) - M
        tolerance = (abs(M) + 1.0) * 2.0**-50
        # Beyond the residual test the step test holds H to a few ulps, worth e cosh H per unit of H.
        slack = 4 * math.ulp(H) * e * math.cosh(H) + 4 * math.ulp(e * math.sinh(H))
        assert abs(residual) <= 2 * tolerance + slack, (M, e, H)


@pytest.mark.parametrize("e", HYPERBOLIC_ECCENTRICITIES[1:])
def test_hyperbolic_true_anomaly_conversions(e):
    asymptote = math.acos(-1.0 / e)
    for H in (-30.0, -3.0, -0.2, 0.0, 1e-8, 0.7, 5.0, 20.0):
        nu = m.hyperbolic_anomaly_to_true(H, e)
        # cos nu = (e - cosh H) / (e cosh H - 1), sin nu = sqrt(e^2 - 1) sinh H / (e cosh H - 1)
        expected = math.atan2(math.sqrt(e * e - 1) * math.sinh(H), e - math.cosh(H))
        assert nu == pytest.approx(expected, rel=1e-13, abs=1e-15)
        assert abs(nu) < asymptote
        # The Gudermannian angle of H (tan(lambda/2) = tanh(H/2)) leads to the same true anomaly.
        gd = 2 * math.atan(math.tanh(H / 2))
        assert m.gudermannian_to_true_anomaly(gd, e) == pytest.approx(nu, rel=1e-14, abs=1e-15)
        assert m.true_to_gudermannian_anomaly(nu, e) == pytest.approx(gd, rel=1e-13, abs=1e-15)
        if abs(H) <= 5:
            assert m.true_to_hyperbolic_anomaly(nu, e) == pytest.approx(H, rel=1e-9, abs=1e-12)
            M = e * math.sinh(H) - H
            assert m.hyperbolic_anomaly_to_mean(H, e) == pytest.approx(M, rel=1e-15, abs=1e-300)
            assert m.true_to_hyperbolic_mean(nu, e) == pytest.approx(M, rel=1e-9, abs=1e-12)
            solved = m.hyperbolic_mean_to_anomaly(M, e)
            assert m.hyperbolic_mean_to_true(M, e) == m.hyperbolic_anomaly_to_true(solved, e)
            # The solver's residual tolerance is absolute for small M: allow its image in nu.
            slope = e * math.cosh(H) - 1
            allowed = math.sqrt(e * e - 1) / slope * (2 * (abs(M) + 1) * 2.0**-50 / slope) + 1e-14
            assert abs(m.hyperbolic_mean_to_true(M, e) - nu) <= allowed


def test_hyperbolic_documented_values():
    for e in (1.5, 2.0, 1e6):
        assert m.hyperbolic_mean_to_anomaly(0.0, e) == 0.0
        assert m.true_to_hyperbolic_anomaly(0.0, e) == 0.0
    # Saturated tanh: the asymptote angle.
    assert m.hyperbolic_anomaly_to_true(50.0, 2.0) == pytest.approx(math.acos(-0.5), rel=1e-15)
    # Beyond the asymptote only the Gudermannian conversion answers.
    expected = 2 * math.atan(math.sqrt(1 / 3) * math.tan(1.5))
    assert m.true_to_gudermannian_anomaly(3.0, 2.0) == pytest.approx(expected, rel=1e-14)
    assert m.true_to_gudermannian_anomaly(3.0, 2.0) > PI / 2
    # True anomalies a full turn apart give the same hyperbolic anomaly.
    assert m.true_to_hyperbolic_anomaly(0.1 + 2 * PI, 2.0) == pytest.approx(
        m.true_to_hyperbolic_anomaly(0.1, 2.0), rel=1e-13)
    asymptote = math.acos(-1 / 2.0)
    assert math.isfinite(m.true_to_hyperbolic_anomaly(asymptote - 1e-6, 2.0))


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: m.true_to_hyperbolic_anomaly(PI, 2.0), ValueError, ASYMPTOTE),
        (lambda: m.true_to_hyperbolic_anomaly(3.0, 2.0), ValueError, ASYMPTOTE),
        (lambda: m.true_to_hyperbolic_anomaly(-2.1, 2.0), ValueError, ASYMPTOTE),
        (lambda: m.true_to_hyperbolic_mean(math.acos(-0.5) + 1e-9, 2.0), ValueError, ASYMPTOTE),
        (lambda: m.hyperbolic_anomaly_to_mean(720.0, 2.0), OverflowError,
         "floating-point overflow in hyperbolic_anomaly_to_mean"),
        (lambda: m.hyperbolic_anomaly_to_mean(-700.0, 1e300), OverflowError,
         "floating-point overflow in hyperbolic_anomaly_to_mean"),
        # Near-parabolic orbit: the first Newton step lands near H = 1667, where sinh overflows.
        (lambda: m.hyperbolic_mean_to_anomaly(0.001, 1.0000001), OverflowError,
         "floating-point overflow in hyperbolic_mean_to_anomaly"),
        (lambda: m.hyperbolic_mean_to_true(0.001, 1.0000001), OverflowError,
         "floating-point overflow in hyperbolic_mean_to_anomaly"),
        # The first step lands near H = 667 and Newton then descends by about one per step.
        (lambda: m.hyperbolic_mean_to_anomaly(0.001, 1.000001), m.ConvergenceError,
         "hyperbolic_mean_to_anomaly did not converge after 100 iterations"),
        (lambda: m.hyperbolic_mean_to_true(0.001, 1.000001), m.ConvergenceError,
         "hyperbolic_mean_to_anomaly did not converge after 100 iterations"),
    ],
)
def test_hyperbolic_errors(call, exc, text):
    raises_exactly(exc, text, call)


# ---- Batches ----------------------------------------------------------------------------------

BATCHES = [
    (m.mean_to_eccentric_anomaly_batch, m.mean_to_eccentric_anomaly, 0.7),
    (m.eccentric_to_mean_anomaly_batch, m.eccentric_to_mean_anomaly, 0.7),
    (m.eccentric_to_true_anomaly_batch, m.eccentric_to_true_anomaly, 0.7),
    (m.true_to_eccentric_anomaly_batch, m.true_to_eccentric_anomaly, 0.7),
    (m.mean_to_true_anomaly_batch, m.mean_to_true_anomaly, 0.7),
    (m.true_to_mean_anomaly_batch, m.true_to_mean_anomaly, 0.7),
    (m.gudermannian_to_true_anomaly_batch, m.gudermannian_to_true_anomaly, 1.4),
    (m.true_to_gudermannian_anomaly_batch, m.true_to_gudermannian_anomaly, 1.4),
    (m.hyperbolic_mean_to_anomaly_batch, m.hyperbolic_mean_to_anomaly, 1.4),
    (m.hyperbolic_anomaly_to_mean_batch, m.hyperbolic_anomaly_to_mean, 1.4),
    (m.hyperbolic_anomaly_to_true_batch, m.hyperbolic_anomaly_to_true, 1.4),
    (m.true_to_hyperbolic_anomaly_batch, m.true_to_hyperbolic_anomaly, 1.4),
    (m.hyperbolic_mean_to_true_batch, m.hyperbolic_mean_to_true, 1.4),
    (m.true_to_hyperbolic_mean_batch, m.true_to_hyperbolic_mean, 1.4),
]
BATCH_IDS = [b.__name__ for b, _, _ in BATCHES]


def scalar_outcome(fn, value, e):
    try:
        return ("ok", bits(fn(value, e)))
    except Exception as exc:  # noqa: BLE001 - the outcome is compared as a whole
        return (type(exc), str(exc))


def batch_outcome(batch, values, e, workers):
    try:
        return ("ok", [bits(x) for x in batch(values, e, workers)])
    except Exception as exc:  # noqa: BLE001
        return (type(exc), str(exc))


@pytest.mark.parametrize("batch, scalar, e", BATCHES, ids=BATCH_IDS)
def test_batch_rows_equal_scalar(batch, scalar, e):
    inside = [0.13 * k - 1.95 for k in range(31)] + [0.0, -0.0, 1e-300]
    wide = [0.3 * k - 4.1 for k in range(29)] + [1e15, -7.0]
    for values in (inside, wide):
        expected = [scalar_outcome(scalar, v, e) for v in values]
        first_error = next((o for o in expected if o[0] != "ok"), None)
        for workers in (0, 1, 3):
            got = batch_outcome(batch, values, e, workers)
            if first_error is None:
                assert got == ("ok", [o[1] for o in expected])
            else:
                assert got == first_error
    assert all(scalar_outcome(scalar, v, e)[0] == "ok" for v in inside)
    values = inside
    # A tuple works like a list; a single row runs on the calling thread whatever `workers` is.
    assert batch_outcome(batch, (values[3],), e, 8) == batch_outcome(batch, [values[3]], e, 1)


@pytest.mark.parametrize("batch, scalar, e", BATCHES, ids=BATCH_IDS)
def test_batch_errors(batch, scalar, e):
    bad_e = 1.0
    name = next(iter(inspect.signature(scalar).parameters))
    for workers in (0, 1, 2):
        # Empty lists succeed whatever the eccentricity.
        assert batch([], NAN, workers) == []
        assert batch(values=[], eccentricity=bad_e, workers=workers) == []
        # The lowest failing row wins; later rows are evaluated but dropped.
        with pytest.raises(ValueError, match=f"^{name} must be finite$"):
            batch([0.1, NAN, INF], e, workers)
        # An unusable eccentricity is row 0's error, unless row 0's value is not finite.
        with pytest.raises(ValueError, match="^invalid eccentricity"):
            batch([0.1, NAN], bad_e, workers)
        with pytest.raises(ValueError, match=f"^{name} must be finite$"):
            batch([NAN, 0.1], NAN, workers)
        with pytest.raises(ValueError, match="^eccentricity must be finite$"):
            batch([0.2], NAN, workers)
    with pytest.raises(ValueError, match="^invalid workers: must not exceed 1024$"):
        batch([], NAN, 1025)
    with pytest.raises(TypeError):
        batch("0.1", e)
    with pytest.raises(OverflowError):
        batch([0.1], e, -1)


def test_batch_last_row_error_and_documented_cases():
    with pytest.raises(ValueError, match="^eccentric_anomaly must be finite$"):
        m.eccentric_to_true_anomaly_batch([0.1, NAN, INF], 0.5)
    with pytest.raises(ValueError, match="^invalid eccentricity"):
        m.mean_to_eccentric_anomaly_batch([0.1, 0.2], 1.5)
    with pytest.raises(ValueError, match="^true_anomaly must be finite$"):
        m.true_to_mean_anomaly_batch([NAN], NAN)
    with pytest.raises(ValueError, match="^mean_anomaly must be finite$"):
        m.hyperbolic_mean_to_true_batch([NAN, 1.0], 1.0)
    with pytest.raises(ValueError) as info:
        m.hyperbolic_mean_to_true_batch([1.0, NAN], 1.0)
    assert str(info.value) == HYPERBOLIC_E
    for workers in (0, 1, 3):
        with pytest.raises(ValueError) as info:
            m.true_to_hyperbolic_anomaly_batch([0.1, 0.2, 0.3, 3.0], 2.0, workers)
        assert str(info.value) == ASYMPTOTE
        with pytest.raises(m.ConvergenceError):
            m.hyperbolic_mean_to_anomaly_batch([1.0, 0.001], 1.000001, workers)
