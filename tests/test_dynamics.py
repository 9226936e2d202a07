"""Natural dynamics evaluation: two-body, CR3BP and bicircular right-hand sides
and the three-body integrals.

The right-hand sides are checked against the equations written out here in
NumPy, the integrals against their definitions, the Jacobi constant along a
trajectory integrated here with a classical Runge-Kutta scheme, and the
effective potential at the five Lagrange points found here by bisection.
"""

import math

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import point_mass

NAN = math.nan
INF = math.inf
MU_EM = 0.01215058439470971
BCP = (MU_EM, 328900.55970856483, 388.811143, -0.925195985)  # mu, mu_sun, rho_sun, omega_sun


# --- independent references ----------------------------------------------------------------------

def ref_kepler(state, mu):
    s = np.asarray(state, dtype=float)
    return np.concatenate([s[3:], point_mass(s[:3], mu)])


def ref_cr3bp(state, mu):
    x, y, z, vx, vy, vz = np.asarray(state, dtype=float)
    a = point_mass([x + mu, y, z], 1 - mu) + point_mass([x + mu - 1, y, z], mu)
    return np.array([vx, vy, vz, x + 2 * vy + a[0], y - 2 * vx + a[1], a[2]])


def ref_bcp(t, state, mu, mu_sun, rho_sun, omega_sun):
    f = ref_cr3bp(state, mu)
    u = np.array([math.cos(omega_sun * t), math.sin(omega_sun * t), 0.0])
    sun = point_mass(np.asarray(state[:3], dtype=float) - rho_sun * u, mu_sun) - mu_sun * u / rho_sun**2
    f[3:] += sun
    return f


def ref_potential(state, mu):
    x, y, z = state[:3]
    r1 = math.sqrt((x + mu) ** 2 + y * y + z * z)
    r2 = math.sqrt((x + mu - 1) ** 2 + y * y + z * z)
    return 0.5 * (x * x + y * y) + (1 - mu) / r1 + mu / r2


def ref_jacobi(state, mu):
    return 2 * ref_potential(state, mu) - float(np.dot(state[3:], state[3:]))


def random_states(rng, n, scale=1.5):
    """Synodic states well away from both primaries."""
    out = []
    while len(out) < n:
        s = np.concatenate([rng.uniform(-scale, scale, 3), rng.normal(size=3)])
        if min(np.linalg.norm(s[:3] - [-MU_EM, 0, 0]), np.linalg.norm(s[:3] - [1 - MU_EM, 0, 0])) > 0.05:
            out.append(s)
    return np.array(out)


def collinear_point(mu, lo, hi):
    """Root of dOmega/dx on the x axis by bisection (the sign change is bracketed)."""
    def g(x):
        return x - (1 - mu) * (x + mu) / abs(x + mu) ** 3 - mu * (x + mu - 1) / abs(x + mu - 1) ** 3

    glo = g(lo)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if (g(mid) > 0) == (glo > 0):
            lo, glo = mid, g(mid)
        else:
            hi = mid
    return 0.5 * (lo + hi)


def potential_gradient(state, mu, h=1e-4):
    """Fourth-order central differences of the module's effective potential."""
    grad = []
    for axis in range(3):
        def at(k):
            shifted = list(state)
            shifted[axis] += k * h
            return m.cr3bp_effective_potential(shifted, mu)

        grad.append((8 * (at(1) - at(-1)) - (at(2) - at(-2))) / (12 * h))
    return np.array(grad)


def lagrange_points(mu):
    eps = 1e-9
    return [
        (collinear_point(mu, -mu + eps, 1 - mu - eps), 0.0),
        (collinear_point(mu, 1 - mu + eps, 3.0), 0.0),
        (collinear_point(mu, -3.0, -mu - eps), 0.0),
        (0.5 - mu, math.sqrt(3) / 2),
        (0.5 - mu, -math.sqrt(3) / 2),
    ]


# --- right-hand sides against the equations ------------------------------------------------------

def test_right_hand_sides_match_the_equations():
    rng = np.random.default_rng(11)
    for s in random_states(rng, 30):
        mu = rng.uniform(0.0, 0.5)
        np.testing.assert_allclose(m.cr3bp_rhs(s, mu), ref_cr3bp(s, mu), rtol=1e-14, atol=1e-14)
        np.testing.assert_allclose(m.kepler_rhs(s, 398600.4418), ref_kepler(s, 398600.4418), rtol=1e-14)
        t = rng.uniform(-20, 20)
        np.testing.assert_allclose(m.bcp_rhs(t, s, *BCP), ref_bcp(t, s, *BCP), rtol=1e-13, atol=1e-12)


def test_closed_form_values():
    assert m.kepler_rhs([1, 0, 0, 0, 1, 0], 1.0) == [0.0, 1.0, 0.0, -1.0, 0.0, 0.0]
    # At rest at the origin midway between equal primaries: Omega = 0.5/0.5 + 0.5/0.5.
    assert m.cr3bp_effective_potential([0, 0, 0, 0, 0, 0], 0.5) == 2.0
    assert m.cr3bp_jacobi_constant([0, 0, 0, 0, 0, 0], 0.5) == 4.0
    # Mass ratio 0 puts all the mass on primary one at the origin: centrifugal 2, Coriolis 1,
    # gravity -1/4.
    f = m.cr3bp_rhs([2, 0, 0, 0, 0.5, 0], 0.0)
    assert f == pytest.approx([0, 0.5, 0, 2 + 1.0 - 0.25, 0, 0], rel=1e-15)


def test_bicircular_sun_geometry():
    mu, mu_sun, rho, omega = BCP
    s = [0.3, -0.2, 0.1, 0.05, 0.4, -0.1]
    # Without the Sun's mass the bicircular model is the three-body model.
    for t, w in [(0.0, omega), (7.5, omega), (-3.0, 2.0)]:
        assert m.bcp_rhs(t, s, mu, 0.0, rho, w) == m.cr3bp_rhs(s, mu)
    # A Sun that does not rotate stays on the +x axis.
    assert m.bcp_rhs(0.0, s, mu, mu_sun, rho, 0.0) == m.bcp_rhs(123.0, s, mu, mu_sun, rho, 0.0)
    # The Sun's position at time t is rho (cos wt, sin wt, 0), even without mass.
    with pytest.raises(m.SingularGeometryError, match="^singular geometry in BCP Sun distance$"):
        m.bcp_rhs(0.0, [rho, 0, 0, 0, 0, 0], mu, 0.0, rho, omega)
    t = 2.5
    sun = [rho * math.cos(omega * t), rho * math.sin(omega * t), 0, 1, 2, 3]
    with pytest.raises(m.SingularGeometryError, match="^singular geometry in BCP Sun distance$"):
        m.bcp_rhs(t, sun, mu, mu_sun, rho, omega)
    assert all(map(math.isfinite, m.bcp_rhs(0.0, sun, mu, mu_sun, rho, omega)))


# --- integrals -------------------------------------------------------------------------------------

def test_integrals_match_their_definitions():
    rng = np.random.default_rng(3)
    for s in random_states(rng, 30):
        mu = rng.uniform(0.0, 1.0)
        assert m.cr3bp_effective_potential(s, mu) == pytest.approx(ref_potential(s, mu), rel=1e-14)
        assert m.cr3bp_jacobi_constant(s, mu) == pytest.approx(ref_jacobi(s, mu), rel=1e-13, abs=1e-13)


def test_jacobi_constant_is_conserved_along_a_trajectory():
    mu = MU_EM
    # A prograde orbit about the Earth, 0.3 from it, integrated with classical RK4.
    s = np.array([-mu + 0.3, 0.0, 0.05, 0.0, math.sqrt((1 - mu) / 0.3) - 0.3, 0.0])
    h = 2e-3
    values = [m.cr3bp_jacobi_constant(s, mu)]
    speeds = []
    for _ in range(2000):
        k1 = ref_cr3bp(s, mu)
        k2 = ref_cr3bp(s + 0.5 * h * k1, mu)
        k3 = ref_cr3bp(s + 0.5 * h * k2, mu)
        k4 = ref_cr3bp(s + h * k3, mu)
        s = s + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        values.append(m.cr3bp_jacobi_constant(s, mu))
        speeds.append(s[3])
    assert np.ptp(values) < 1e-9
    assert abs(values[0] - ref_jacobi(s, mu)) < 1e-9
    # The velocity turns around several times: the constant is not trivially so.
    assert np.ptp(speeds) > 2.0


@pytest.mark.parametrize("mu", [MU_EM, 0.1, 0.5])
def test_lagrange_points_are_equilibria(mu):
    for index, (x, y) in enumerate(lagrange_points(mu)):
        state = [x, y, 0.0, 0.0, 0.0, 0.0]
        assert np.max(np.abs(m.cr3bp_rhs(state, mu))) < 1e-13, index
        # Central differences of the effective potential vanish there.
        assert np.max(np.abs(potential_gradient(state, mu))) < 1e-10, index
    # Triangular points: r1 = r2 = 1, so C = 3 - mu (1 - mu).
    x, y = lagrange_points(mu)[3]
    assert m.cr3bp_jacobi_constant([x, y, 0, 0, 0, 0], mu) == pytest.approx(3 - mu * (1 - mu), rel=1e-15)


def test_potential_gradient_is_the_acceleration_at_rest():
    rng = np.random.default_rng(8)
    for s in random_states(rng, 10, scale=1.2):
        s[3:] = 0.0
        np.testing.assert_allclose(m.cr3bp_rhs(s, 0.2)[3:], potential_gradient(s, 0.2), rtol=1e-7, atol=1e-8)


# --- errors ----------------------------------------------------------------------------------------

GOOD = [0.3, 0.2, 0.1, 0.0, 0.1, 0.0]
AT_P1 = [-0.25, 0.0, 0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "fn, args, exc, text",
    [
        # two-body
        (m.kepler_rhs, ([NAN, 0, 0, 0, 0, 0], -1.0), ValueError, "state must be finite"),
        (m.kepler_rhs, (GOOD, NAN), ValueError, "mu must be finite"),
        (m.kepler_rhs, (GOOD, 0.0), ValueError, "invalid mu: must be greater than zero"),
        (m.kepler_rhs, (GOOD, -1.0), ValueError, "invalid mu: must be greater than zero"),
        (m.kepler_rhs, ([0, 0, 0, 1, 2, 3], 1.0), m.SingularGeometryError, "singular geometry in Kepler dynamics radius"),
        (m.kepler_rhs, ([1e200, 0, 0, 1, 2, 3], 1.0), OverflowError, "floating-point overflow in Kepler dynamics radius"),
        # 1/|r|^5 overflows although the acceleration would be finite
        (m.kepler_rhs, ([1e-100, 0, 0, 0, 0, 0], 1.0), OverflowError, "floating-point overflow in Kepler dynamics radius"),
        # three-body
        (m.cr3bp_rhs, ([0, INF, 0, 0, 0, 0], 1.5), ValueError, "state must be finite"),
        (m.cr3bp_rhs, (GOOD, NAN), ValueError, "mu must be finite"),
        (m.cr3bp_rhs, (AT_P1, 1.5), ValueError, "invalid mu: must lie in the closed interval [0, 1]"),
        (m.cr3bp_rhs, (GOOD, -0.1), ValueError, "invalid mu: must lie in the closed interval [0, 1]"),
        (m.cr3bp_rhs, (AT_P1, 0.25), m.SingularGeometryError, "singular geometry in CR3BP primary-one distance"),
        (m.cr3bp_rhs, ([1, 0, 0, 0, 0, 0], 0.0), m.SingularGeometryError, "singular geometry in CR3BP primary-two distance"),
        (m.cr3bp_rhs, ([-1, 0, 0, 0, 0, 0], 1.0), m.SingularGeometryError, "singular geometry in CR3BP primary-one distance"),
        (m.cr3bp_rhs, ([1e200, 0, 0, 0, 0, 0], 0.1), OverflowError, "floating-point overflow in CR3BP primary-one distance"),
        (m.cr3bp_rhs, ([0.5, 0, 0, 0, 1e308, 0], 0.1), OverflowError, "floating-point overflow in CR3BP dynamics"),
        (m.cr3bp_jacobi_constant, ([0.5, 0, 0, 1e200, 0, 0], 0.1), OverflowError, "floating-point overflow in CR3BP dynamics"),
        (m.cr3bp_jacobi_constant, (AT_P1, 0.25), m.SingularGeometryError, "singular geometry in CR3BP primary-one distance"),
        (m.cr3bp_effective_potential, (GOOD, 2.0), ValueError, "invalid mu: must lie in the closed interval [0, 1]"),
        (m.cr3bp_effective_potential, ([0.75, 0, 0, 0, 0, 0], 0.25), m.SingularGeometryError,
         "singular geometry in CR3BP primary-two distance"),
        # bicircular: time, state, then the parameters in order, then the three distances
        (m.bcp_rhs, (NAN, [NAN] * 6, NAN, NAN, NAN, NAN), ValueError, "time must be finite"),
        (m.bcp_rhs, (0.0, [NAN] * 6, 2.0, NAN, 0.0, NAN), ValueError, "state must be finite"),
        (m.bcp_rhs, (0.0, AT_P1, 2.0, -1.0, 0.0, NAN), ValueError, "invalid mu: must lie in the closed interval [0, 1]"),
        (m.bcp_rhs, (0.0, AT_P1, 0.25, NAN, 0.0, NAN), ValueError, "mu_sun must be finite"),
        (m.bcp_rhs, (0.0, AT_P1, 0.25, -1.0, 0.0, NAN), ValueError, "invalid mu_sun: must be non-negative"),
        (m.bcp_rhs, (0.0, AT_P1, 0.25, 1.0, INF, NAN), ValueError, "rho_sun must be finite"),
        (m.bcp_rhs, (0.0, AT_P1, 0.25, 1.0, 0.0, NAN), ValueError, "invalid rho_sun: must be greater than zero"),
        (m.bcp_rhs, (0.0, AT_P1, 0.25, 1.0, -1.0, NAN), ValueError, "invalid rho_sun: must be greater than zero"),
        (m.bcp_rhs, (0.0, AT_P1, 0.25, 1.0, 5.0, -INF), ValueError, "omega_sun must be finite"),
        (m.bcp_rhs, (0.0, AT_P1, 0.25, 1.0, 5.0, 1.0), m.SingularGeometryError, "singular geometry in BCP primary-one distance"),
        (m.bcp_rhs, (0.0, [0.75, 0, 0, 0, 0, 0], 0.25, 1.0, 0.75, 1.0), m.SingularGeometryError,
         "singular geometry in BCP primary-two distance"),
        (m.bcp_rhs, (1e300, GOOD, 0.25, 1.0, 5.0, 1e300), OverflowError, "floating-point overflow in BCP Sun distance"),
        (m.bcp_rhs, (0.0, [0.5, 0, 0, 0, 1e308, 0], 0.25, 1.0, 5.0, 1.0), OverflowError,
         "floating-point overflow in BCP dynamics"),
    ],
)
def test_errors_in_order(fn, args, exc, text):
    with pytest.raises(exc) as info:
        fn(*args)
    assert str(info.value) == text


def test_accepted_boundary_parameters():
    # mu = 0 and mu = 1 are valid mass ratios; mu_sun = -0.0 counts as non-negative.
    assert all(map(math.isfinite, m.cr3bp_rhs(GOOD, 0.0) + m.cr3bp_rhs(GOOD, 1.0)))
    assert m.bcp_rhs(1.0, GOOD, 0.25, -0.0, 5.0, 1.0) == m.cr3bp_rhs(GOOD, 0.25)
    # A huge speed leaves the effective potential finite.
    assert m.cr3bp_effective_potential([0.5, 0, 0, 1e200, 0, 0], 0.1) == pytest.approx(
        ref_potential([0.5, 0, 0], 0.1), rel=1e-15)


def test_arguments_are_converted_before_the_length_check():
    with pytest.raises(TypeError) as info:
        m.cr3bp_rhs([1.0] * 5, "x")
    assert info.value.__notes__ == ["while processing 'mu'"]
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 6, got 5$"):
        m.cr3bp_rhs([1.0] * 5, 0.01)
    with pytest.raises(TypeError) as info:
        m.bcp_rhs("t", "state", *BCP)
    assert info.value.__notes__ == ["while processing 'time'"]
    with pytest.raises(TypeError) as info:
        m.kepler_rhs("abcdef", 1.0)
    assert info.value.__notes__ == ["while processing 'state'"]
    # Tuples, lists and integers are sequences of numbers; keywords work too.
    assert m.kepler_rhs((1, 0, 0, 0, 1, 0), 1) == m.kepler_rhs([1.0, 0.0, 0.0, 0.0, 1.0, 0.0], mu=1.0)
    assert m.bcp_rhs(omega_sun=BCP[3], rho_sun=BCP[2], mu_sun=BCP[1], mu=BCP[0], state=GOOD, time=0.5) == \
        m.bcp_rhs(0.5, GOOD, *BCP)


# --- batches ---------------------------------------------------------------------------------------

BATCHES = [
    (m.kepler_rhs_batch, m.kepler_rhs, 2.5),
    (m.cr3bp_rhs_batch, m.cr3bp_rhs, MU_EM),
    (m.cr3bp_jacobi_constant_batch, m.cr3bp_jacobi_constant, MU_EM),
    (m.cr3bp_effective_potential_batch, m.cr3bp_effective_potential, MU_EM),
]


@pytest.mark.parametrize("batch, scalar, mu", BATCHES)
def test_batches_equal_scalar_calls(batch, scalar, mu):
    states = random_states(np.random.default_rng(21), 37)
    want = np.array([scalar(s, mu) for s in states])
    for workers in (0, 1, 4, 1024):
        got = batch(states, mu, workers)
        assert got.dtype == np.float64 and got.shape == want.shape
        assert np.array_equal(got, want)
    # Any strides: every other row of a larger Fortran-ordered array.
    wide = np.asfortranarray(np.repeat(states, 2, axis=0))
    assert np.array_equal(batch(wide[::2], mu, workers=3), want)


def test_bicircular_batch_uses_each_rows_time():
    rng = np.random.default_rng(4)
    states = random_states(rng, 25)
    times = rng.uniform(-10, 10, 25)
    want = np.array([m.bcp_rhs(t, s, *BCP) for t, s in zip(times, states)])
    for workers in (0, 1, 4):
        assert np.array_equal(m.bcp_rhs_batch(times, states, *BCP, workers), want)
    assert np.array_equal(m.bcp_rhs_batch(np.repeat(times, 3)[::3], states, *BCP), want)


@pytest.mark.parametrize("batch, scalar, mu", BATCHES)
def test_batch_shapes_and_errors(batch, scalar, mu):
    empty = batch(np.zeros((0, 6)), mu)
    assert empty.shape == ((0, 6) if scalar in (m.kepler_rhs, m.cr3bp_rhs) else (0,))
    with pytest.raises(ValueError, match=r"^invalid workers: must not exceed 1024$"):
        batch(np.zeros((0, 6)), mu, workers=2000)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 6, got 5$"):
        batch(np.zeros((3, 5)), mu, workers=2000)
    with pytest.raises(OverflowError):
        batch(np.zeros((3, 6)), mu, workers=-1)
    for bad in (np.ones((3, 6), dtype=np.float32), np.ones((3, 6, 1)), [[1.0] * 6]):
        with pytest.raises(TypeError) as info:
            batch(bad, mu)
        assert info.value.__notes__ == ["while processing 'states'"]
    # Rows 2 and 5 are invalid: the error of row 2 wins on every pool.
    states = random_states(np.random.default_rng(1), 8)
    states[2, :3] = 0.0 if scalar is m.kepler_rhs else [-mu, 0.0, 0.0]
    states[5, 4] = NAN
    for workers in (0, 1, 4):
        with pytest.raises(m.SingularGeometryError):
            batch(states, mu, workers)
    with pytest.raises(ValueError, match=r"^invalid mu: "):
        batch(random_states(np.random.default_rng(1), 3), -1.0 if mu > 1 else 1.5)


def test_bicircular_batch_errors():
    states = random_states(np.random.default_rng(2), 3)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 4$"):
        m.bcp_rhs_batch(np.zeros(4), states, *BCP, workers=2000)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 6, got 7$"):
        m.bcp_rhs_batch(np.zeros(4), np.zeros((3, 7)), *BCP)
    with pytest.raises(TypeError) as info:
        m.bcp_rhs_batch(np.zeros((3, 1)), states, *BCP)
    assert info.value.__notes__ == ["while processing 'times'"]
    assert m.bcp_rhs_batch(np.zeros(0), np.zeros((0, 6)), *BCP).shape == (0, 6)
    with pytest.raises(ValueError, match=r"^invalid workers: must not exceed 1024$"):
        m.bcp_rhs_batch(np.zeros(0), np.zeros((0, 6)), *BCP, workers=2000)
    # A bad time in row 1 and a bad state in row 2: row 1 is reported.
    times = np.array([0.0, NAN, 1.0])
    states[2, 0] = INF
    for workers in (0, 1, 4):
        with pytest.raises(ValueError, match=r"^time must be finite$"):
            m.bcp_rhs_batch(times, states, *BCP, workers=workers)
