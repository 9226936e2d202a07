"""Element conversions (Cartesian, classical, modified equinoctial) and their Jacobians."""

import math

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import elements_to_state, notes

NAN = math.nan
INF = math.inf
PI = math.pi
TWO_PI = 2.0 * math.pi
EPS = np.finfo(float).eps
MU = 3.986004418e14


# --- independent references written here --------------------------------------

def reference_elements(state, mu):
    """A state to classical elements by vis-viva and atan2 forms of every angle."""
    r, v = np.asarray(state[:3]), np.asarray(state[3:])
    rn = np.linalg.norm(r)
    h = np.cross(r, v)
    hn = np.linalg.norm(h)
    w = h / hn
    evec = np.cross(v, h) / mu - r / rn
    e = np.linalg.norm(evec)
    a = 1.0 / (2.0 / rn - v @ v / mu)
    i = math.atan2(math.hypot(h[0], h[1]), h[2])
    raan = math.atan2(h[0], -h[1]) % TWO_PI
    node = np.array([math.cos(raan), math.sin(raan), 0.0])
    argp = math.atan2(w @ np.cross(node, evec), node @ evec) % TWO_PI
    nu = math.atan2(w @ np.cross(evec, r), evec @ r) % TWO_PI
    return [a, e, i, raan, argp, nu]


def reference_equinoctial(k, retrograde):
    """The defining relations of the equinoctial set, from classical elements."""
    a, e, i, raan, argp, nu = k
    sign = -1.0 if retrograde else 1.0
    t = math.tan(i / 2) if not retrograde else 1.0 / math.tan(i / 2)
    return [a * (1 - e * e), e * math.cos(argp + sign * raan), e * math.sin(argp + sign * raan),
            t * math.cos(raan), t * math.sin(raan), sign * raan + argp + nu]


def angle_diff(x, y):
    return abs(math.remainder(x - y, TWO_PI))


def state_error(s, ref):
    """Largest error relative to the position and velocity magnitudes."""
    s, ref = np.asarray(s), np.asarray(ref)
    return max(np.abs(s[:3] - ref[:3]).max() / np.linalg.norm(ref[:3]),
               np.abs(s[3:] - ref[3:]).max() / np.linalg.norm(ref[3:]))


ROUND = 1e-13  # a few hundred ulps of the position and velocity magnitudes

# (name, classical elements, retrograde set, tolerance of the classical round trip)
# The classical angles are ill-conditioned near e = 0 and i = 0: their round
# trip is bounded by eps / e or eps / sin(i) there, the equinoctial one is not.
ORBITS = [
    ("leo", [7.0e6, 0.01, 0.9, 1.0, 2.0, 3.0], False, ROUND),
    ("e=1e-12", [7.0e6, 1e-12, 0.9, 1.0, 2.0, 3.0], False, 16 * EPS / 1e-12),
    ("near-circular", [7.0e6, 1e-7, 0.9, 1.0, 2.0, 3.0], False, 16 * EPS / 1e-7),
    ("near-equatorial", [7.0e6, 0.1, 1e-10, 1.0, 2.0, 3.0], False, 16 * EPS / 1e-10),
    ("polar", [7.0e6, 0.1, PI / 2, 4.0, 5.0, 6.0], False, ROUND),
    ("retrograde i near pi", [7.0e6, 0.1, PI - 1e-6, 4.0, 5.0, 6.0], True, 16 * EPS / 1e-6),
    ("retrograde", [7.0e6, 0.3, 2.5, 4.0, 0.5, 6.0], True, ROUND),
    ("highly elliptic", [4.0e7, 0.99, 1.1, 0.3, 0.2, 0.1], False, ROUND),
    ("highly elliptic apoapsis", [4.0e7, 0.99, 1.1, 0.3, 0.2, PI - 0.01], False, ROUND),
    ("parabolic-adjacent elliptic", [4.0e12, 1 - 1e-6, 1.1, 0.3, 0.2, 0.1], False, ROUND),
    ("parabolic-adjacent hyperbolic", [-4.0e12, 1 + 1e-6, 1.1, 0.3, 0.2, 0.1], False, ROUND),
    ("hyperbolic", [-2.0e7, 3.0, 0.4, 0.3, 0.2, 1.0], False, ROUND),
    ("hyperbolic retrograde", [-2.0e7, 3.0, 2.9, 0.3, 0.2, 5.5], True, ROUND),
]
ORBIT_IDS = [o[0] for o in ORBITS]


# --- conversions ---------------------------------------------------------------

@pytest.mark.parametrize("name, k, retro, tol", ORBITS, ids=ORBIT_IDS)
def test_round_trips_over_orbit_table(name, k, retro, tol):
    state = elements_to_state(*k, MU)
    assert state_error(m.classical_to_cartesian(k, MU), state) < ROUND

    elements = m.cartesian_to_classical(state, MU)
    assert state_error(m.classical_to_cartesian(elements, MU), state) < tol

    equinoctial = m.cartesian_to_modified_equinoctial(state, MU, retro)
    assert state_error(m.modified_equinoctial_to_cartesian(equinoctial, MU, retro), state) < ROUND
    assert -PI <= equinoctial[5] <= PI

    # The equinoctial elements match their defining relations.
    expected = reference_equinoctial(k, retro)
    assert equinoctial[0] == pytest.approx(expected[0], rel=1e-13)
    assert equinoctial[1:5] == pytest.approx(expected[1:5], rel=1e-10, abs=1e-13)
    assert angle_diff(equinoctial[5], expected[5]) < 1e-12

    # Classical -> equinoctial -> classical (the table's angles are already in [0, 2pi)).
    back = m.modified_equinoctial_to_classical(m.classical_to_modified_equinoctial(k, retro), retro)
    assert back[:2] == pytest.approx(k[:2], rel=1e-12)
    assert back[2] == pytest.approx(k[2], rel=1e-12, abs=1e-15)
    for j in (3, 4, 5):
        assert angle_diff(back[j], k[j]) < 1e-12


@pytest.mark.parametrize("name, k, retro, tol", [o for o in ORBITS if o[3] == ROUND],
                         ids=[o[0] for o in ORBITS if o[3] == ROUND])
def test_cartesian_to_classical_against_second_method(name, k, retro, tol):
    state = elements_to_state(*k, MU)
    got = m.cartesian_to_classical(state, MU)
    ref = reference_elements(state, MU)
    assert got[0] == pytest.approx(ref[0], rel=1e-9)  # vis-viva loses digits near e = 1
    assert got[1] == pytest.approx(ref[1], rel=1e-12)
    for j in range(2, 6):
        assert 0.0 <= got[j] <= TWO_PI
        assert angle_diff(got[j], ref[j]) < 1e-10
    for j in (2, 3, 4, 5):
        assert angle_diff(got[j], k[j]) < 1e-10


def test_example_state():
    state = [7000000, 100000, 1200000, -500, 7300, 1000]
    k = m.cartesian_to_classical(state, 3.986e14)
    assert k == pytest.approx([6.908e6, 0.041, 0.222, 5.433, 3.232, 3.928], rel=2e-3)
    assert k == pytest.approx(reference_elements(np.array(state, float), 3.986e14), rel=1e-12)
    assert state_error(m.classical_to_cartesian(k, 3.986e14), state) < ROUND


def circular_state(r, normal, mu):
    """A position and the circular speed perpendicular to it, in the plane with the given normal."""
    r = np.asarray(r, float)
    t = np.cross(normal, r)
    return list(r) + list(t / np.linalg.norm(t) * math.sqrt(mu / np.linalg.norm(r)))


# Circular orbits built the usual ways carry an eccentricity vector of rounding
# noise; omega and nu must still add up to the argument of latitude.
NEAR_CIRCULAR = [
    ("mu=1 near-equatorial retrograde", [-1.9777541945026633, 1.1323308281979556, -2.651437312992291e-13,
                                         0.32912937272661424, 0.5748646784438639, -1.346088634514259e-13], 1.0),
    ("km near-equatorial", [2439.728461055775, -3128.6387949083614, -4.229770508116509e-09,
                            7.904186883206135, 6.163725173978289, -2.0921302130909587e-11], 398600.4418),
    ("circular speed SI", circular_state([6.9e6, -1.3e6, 2.1e6], [0.3, -0.4, 0.8], MU), MU),
    ("circular speed retrograde AU/day", circular_state([0.3, 1.1, -0.2], [0.2, 0.1, -1.0], 2.959122082855911e-4),
     2.959122082855911e-4),
    ("e = 0 elements", m.classical_to_cartesian([7.0e6, 0.0, 0.9, 1.0, 2.0, 3.0], MU), MU),
    ("e = 0 elements, i near pi", m.classical_to_cartesian([4.2e7, 0.0, PI - 1e-3, 5.0, 0.7, 1.9], MU), MU),
    ("e = 1e-9", list(elements_to_state(7.0e6, 1e-9, 0.9, 1.0, 2.0, 3.0, MU)), MU),
]


@pytest.mark.parametrize("name, state, mu", NEAR_CIRCULAR, ids=[c[0] for c in NEAR_CIRCULAR])
def test_near_circular_elements_reproduce_their_state(name, state, mu):
    k = m.cartesian_to_classical(state, mu)
    assert 0.0 <= k[5] <= TWO_PI
    r, v = np.asarray(state[:3]), np.asarray(state[3:])
    w = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
    node = np.array([math.cos(k[3]), math.sin(k[3]), 0.0])
    u = math.atan2(w @ np.cross(node, r), node @ r)
    assert angle_diff(k[4] + k[5], u) < 1e-13
    # The two near-equatorial cases lose their inclination of ~1e-13 and
    # ~1e-12 rad to the arccosine (i comes back as exactly pi or 0).
    tol = 4e-12 if "equatorial" in name else ROUND
    assert state_error(elements_to_state(*k, mu), state) < tol
    assert state_error(m.classical_to_cartesian(k, mu), state) < tol


def test_unreduced_angles_survive_equinoctial_conversions():
    assert m.classical_to_modified_equinoctial([1, 0.5, 0, 0, 0, 3 + TWO_PI]) == [0.75, 0.5, 0.0, 0.0, 0.0,
                                                                                    3 + TWO_PI]
    k = m.modified_equinoctial_to_classical([0.75, 0.5, 0, 0.001, 0, 3 + TWO_PI])
    assert k[3] == 0.0 and k[4] == 0.0 and k[5] == 3 + TWO_PI
    # Cartesian to equinoctial always gives the principal L.
    state = m.modified_equinoctial_to_cartesian([1, 0.1, 0.2, 0.3, 0.4, 3.0 + 2 * TWO_PI], 1.0)
    assert m.cartesian_to_modified_equinoctial(state, 1.0)[5] == pytest.approx(3.0, rel=1e-13)


@pytest.mark.parametrize("retro", [False, True])
def test_equinoctial_to_classical_closed_forms(retro):
    k = m.modified_equinoctial_to_classical([7e6, 0.1, 0.2, 0.3, 0.4, 1], retro)
    raan = math.atan2(0.4, 0.3)
    theta = -raan if retro else raan
    argp = math.atan2(0.2, 0.1) - theta
    assert k[0] == pytest.approx(7e6 / 0.95, rel=1e-15)
    assert k[1] == pytest.approx(math.sqrt(0.05), rel=1e-15)
    assert k[2] == pytest.approx(PI - 2 * math.atan(0.5) if retro else 2 * math.atan(0.5), rel=1e-15)
    assert k[3] == pytest.approx(raan, rel=1e-15)
    assert k[4] == pytest.approx(argp % TWO_PI, rel=1e-14)
    assert k[5] == pytest.approx(1 - theta - argp, rel=1e-13)
    assert k[5] < 0  # not reduced
    hyp = m.modified_equinoctial_to_classical([1, 1.2, 0, 0.3, 0, 1])
    assert hyp[0] == pytest.approx(1 / (1 - 1.44), rel=1e-15) and hyp[1] == 1.2


def test_equinoctial_singular_directions():
    # Direct set: normal along +z is fine, h carries the sign of -h_y / q.
    direct = m.cartesian_to_modified_equinoctial([1, 0, 0, 0, 1, 0], 1)
    assert direct == [1.0, 0.0, 0.0, 0.0, 0.0, 0.0]
    assert math.copysign(1.0, direct[3]) == -1.0
    assert m.cartesian_to_modified_equinoctial([1, 0, 0, 0, -1, 0], 1, retrograde=True)[:3] == [1.0, 0.0, 0.0]
    # Exactly parabolic states convert directly.
    assert m.cartesian_to_modified_equinoctial([1, 0, 0, 0, 0, 2], 2) == [2.0, 1.0, 0.0, 1.0, 0.0, 0.0]
    # A normal 1e-8 rad from the set's singular direction lies within the threshold, 1e-7 rad does not.
    for delta, singular in ((1e-8, True), (1e-7, False)):
        near_minus_z = [1, 0, 0, 0, -math.cos(delta), math.sin(delta)]
        near_plus_z = [1, 0, 0, 0, math.cos(delta), math.sin(delta)]
        for fn in (m.cartesian_to_modified_equinoctial, m.cartesian_to_modified_equinoctial_jacobian):
            for state, retro in ((near_minus_z, False), (near_plus_z, True)):
                if singular:
                    with pytest.raises(m.SingularGeometryError):
                        fn(state, 1.0, retro)
                else:
                    assert np.all(np.isfinite(fn(state, 1.0, retro)))


def stepwise_cartesian_to_equinoctial(state, mu, retrograde):
    """The direct conversion evaluated step by step in double precision, every sum left to right."""
    I = -1.0 if retrograde else 1.0
    x, y, z, vx, vy, vz = state
    r = math.sqrt((x * x + y * y) + z * z)
    hx, hy, hz = y * vz - z * vy, z * vx - x * vz, x * vy - y * vx
    hn = math.sqrt((hx * hx + hy * hy) + hz * hz)
    q = I * (hz / hn) + 1.0
    h, k = (-hy / hn) / q, (hx / hn) / q
    s2 = (h * h + k * k) + 1.0
    fh = (((1.0 - k * k) + h * h) / s2, 2.0 * h * k / s2, -2.0 * I * k / s2)
    gh = (2.0 * I * h * k / s2, I * ((1.0 + k * k) - h * h) / s2, 2.0 * h / s2)
    ev = ((vy * hz - vz * hy) / mu - x / r, (vz * hx - vx * hz) / mu - y / r, (vx * hy - vy * hx) / mu - z / r)
    f = (ev[0] * fh[0] + ev[1] * fh[1]) + ev[2] * fh[2]
    g = (ev[0] * gh[0] + ev[1] * gh[1]) + ev[2] * gh[2]
    # Cramer's rule on the pair of position rows with the largest determinant (the later one on a tie).
    pairs = ((0, 1), (0, 2), (1, 2))
    dets = [fh[a] * gh[b] - fh[b] * gh[a] for a, b in pairs]
    best = max(range(3), key=lambda n: (abs(dets[n]), n))
    a, b = pairs[best]
    X = (state[a] * gh[b] - state[b] * gh[a]) / dets[best]
    Y = (state[b] * fh[a] - state[a] * fh[b]) / dets[best]
    return [hn * hn / mu, f, g, h, k, math.atan2(Y, X)]


def test_cartesian_to_equinoctial_is_exact_stepwise():
    rng = np.random.default_rng(7)
    for _ in range(300):
        state = [float(v) for v in np.concatenate([rng.uniform(-1e7, 1e7, 3), rng.uniform(-9e3, 9e3, 3)])]
        for retro in (False, True):
            assert m.cartesian_to_modified_equinoctial(state, MU, retro) == \
                stepwise_cartesian_to_equinoctial(state, MU, retro)


def test_inclination_thresholds_of_classical_to_equinoctial():
    for i, retro in ((PI, False), (0.0, True), (PI - 1e-15, False)):
        with pytest.raises(m.SingularGeometryError) as info:
            m.classical_to_modified_equinoctial([1, 0.5, i, 0, 0, 1], retro)
        assert str(info.value) == "singular geometry in classical_to_modified_equinoctial"
    eq = m.classical_to_modified_equinoctial([1, 0.5, PI, 0.3, 0, 1], True)
    assert abs(eq[3]) < 1e-15 and abs(eq[4]) < 1e-15
    big = m.classical_to_modified_equinoctial([1, 0.5, PI - 4e-15, 0, 0, 1])
    assert big[3] > 1e14
    assert m.classical_to_modified_equinoctial([7e6, 0.1, -0.0, 0, 0, 1])[3] == 0.0


ERRORS = [
    # cartesian_to_classical: finiteness of state before mu, then mu, then geometry.
    (m.cartesian_to_classical, ([NAN, 0, 0, 0, 1, 0], NAN), ValueError, "state must be finite"),
    (m.cartesian_to_classical, ([1, 0, 0, 0, INF, 0], 1), ValueError, "state must be finite"),
    (m.cartesian_to_classical, ([1, 0, 0, 0, 1, 0], INF), ValueError, "mu must be finite"),
    (m.cartesian_to_classical, ([0, 0, 0, 0, 0, 0], 0.0), ValueError, "invalid mu: must be greater than zero"),
    (m.cartesian_to_classical, ([0, 0, 0, 0, 1, 0], -1.0), ValueError, "invalid mu: must be greater than zero"),
    (m.cartesian_to_classical, ([0, 0, 0, 1, 2, 3], 1), m.SingularGeometryError,
     "singular geometry in cartesian_to_classical"),
    (m.cartesian_to_classical, ([1, 2, 3, 2, 4, 6], 1), m.SingularGeometryError,
     "singular geometry in cartesian_to_classical"),
    (m.cartesian_to_classical, ([1e7, 0, 0, 0, 8000, 0], MU), m.SingularGeometryError,
     "singular geometry in cartesian_to_classical"),
    (m.cartesian_to_classical, ([1, 0, 0, 0, 0, 2], 4), m.SingularGeometryError,
     "singular geometry in cartesian_to_classical"),
    (m.cartesian_to_classical, ([1, 0, 0, 0, 0, 2], 2), ValueError,
     "invalid state: exactly parabolic states have no finite semi-major axis"),
    (m.cartesian_to_classical, ([1, 0, 0, 0, 0, 1e200], 1), OverflowError,
     "floating-point overflow in cartesian_to_classical"),
    # classical_to_cartesian: validation order, then inclination, then mu and the geometry.
    (m.classical_to_cartesian, ([7e6, 0.1, 0.5, 0, 0, NAN], NAN), ValueError, "elements must be finite"),
    (m.classical_to_cartesian, ([-7e6, -0.1, 4.0, 0, 0, 0], NAN), ValueError,
     "invalid eccentricity: must be non-negative"),
    (m.classical_to_cartesian, ([7e6, 1.0, 4.0, 0, 0, 0], NAN), ValueError,
     "invalid elements: parabolic classical elements require a different representation"),
    (m.classical_to_cartesian, ([-0.0, 0.5, 0.5, 0, 0, 0], 1), ValueError,
     "invalid elements: parabolic classical elements require a different representation"),
    (m.classical_to_cartesian, ([-7e6, 0.5, 4.0, 0, 0, 0], NAN), ValueError,
     "invalid elements: the convention requires a > 0 for e < 1 and a < 0 for e > 1"),
    (m.classical_to_cartesian, ([7e6, 1.5, 0.5, 0, 0, 0], 1), ValueError,
     "invalid elements: the convention requires a > 0 for e < 1 and a < 0 for e > 1"),
    (m.classical_to_cartesian, ([7e6, 0.1, 3.2, 0, 0, 0], NAN), ValueError,
     "invalid inclination: must lie in 0..=pi"),
    (m.classical_to_cartesian, ([7e6, 0.1, -1e-300, 0, 0, 0], 1), ValueError,
     "invalid inclination: must lie in 0..=pi"),
    (m.classical_to_cartesian, ([7e6, 0.1, 0.5, 0, 0, 0], NAN), ValueError, "mu must be finite"),
    (m.classical_to_cartesian, ([7e6, 0.1, 0.5, 0, 0, 0], 0.0), ValueError, "invalid mu: must be greater than zero"),
    (m.classical_to_cartesian, ([-7e6, 1.5, 0.5, 1, 2, 3], MU), ValueError,
     "invalid true_anomaly: lies at or beyond a hyperbolic asymptote"),
    (m.classical_to_cartesian, ([-1e308, 2, 0.5, 1, 2, 0], MU), ValueError,
     "invalid elements: must define a positive finite semilatus rectum"),
    (m.classical_to_cartesian, ([1e308, 0.9, 0.5, 1, 2, PI], 1), OverflowError,
     "floating-point overflow in classical_to_cartesian"),
    # classical_to_modified_equinoctial
    (m.classical_to_modified_equinoctial, ([7e6, -0.1, NAN, 0, 0, 0], False), ValueError, "elements must be finite"),
    (m.classical_to_modified_equinoctial, ([7e6, -0.1, 9, 0, 0, 0], False), ValueError,
     "invalid eccentricity: must be non-negative"),
    (m.classical_to_modified_equinoctial, ([7e6, 0.1, 3.2, 0, 0, 0], True), ValueError,
     "invalid inclination: must lie in 0..=pi"),
    (m.classical_to_modified_equinoctial, ([-1e308, 2, 0.5, 1, 2, 0], False), OverflowError,
     "floating-point overflow in classical_to_modified_equinoctial"),
    (m.classical_to_modified_equinoctial, ([5e-324, 0.9, 0.5, 1, 2, 0], False), ValueError,
     "invalid elements: must define a positive semilatus rectum"),
    # modified_equinoctial_to_classical
    (m.modified_equinoctial_to_classical, ([-1, 0, 0, 0, 0, NAN], False), ValueError, "elements must be finite"),
    (m.modified_equinoctial_to_classical, ([0, 0, 0, 0, 0, 0], False), ValueError,
     "invalid semilatus_rectum: must be greater than zero"),
    (m.modified_equinoctial_to_classical, ([1, 0, 0, 0, 0, 0], False), m.SingularGeometryError,
     "singular geometry in modified_equinoctial_to_classical"),
    (m.modified_equinoctial_to_classical, ([1, 0.1, 0, 0, 0, 0], True), m.SingularGeometryError,
     "singular geometry in modified_equinoctial_to_classical"),
    (m.modified_equinoctial_to_classical, ([1, 0.6, 0.8, 0, 0, 0], False), m.SingularGeometryError,
     "singular geometry in modified_equinoctial_to_classical"),
    (m.modified_equinoctial_to_classical, ([1, 0.6, 0.8, 0.1, 0, 0], False), ValueError,
     "invalid elements: exactly parabolic elements have no finite semi-major axis"),
    (m.modified_equinoctial_to_classical, ([1.7e308, 0.5, 0.5, 0.3, 0.4, 1], False), OverflowError,
     "floating-point overflow in modified_equinoctial_to_classical"),
    # cartesian_to_modified_equinoctial
    (m.cartesian_to_modified_equinoctial, ([0, 0, 0, 0, 0, NAN], NAN), ValueError, "state must be finite"),
    (m.cartesian_to_modified_equinoctial, ([0, 0, 0, 0, 0, 0], -INF), ValueError, "mu must be finite"),
    (m.cartesian_to_modified_equinoctial, ([0, 0, 0, 0, 0, 0], -0.0), ValueError,
     "invalid mu: must be greater than zero"),
    (m.cartesian_to_modified_equinoctial, ([0, 0, 0, 1, 0, 0], 1), m.SingularGeometryError,
     "singular geometry in cartesian_to_modified_equinoctial"),
    (m.cartesian_to_modified_equinoctial, ([1, 2, 3, 2, 4, 6], 1), m.SingularGeometryError,
     "singular geometry in cartesian_to_modified_equinoctial"),
    (m.cartesian_to_modified_equinoctial, ([1, 0, 0, 0, -1, 0], 1), m.SingularGeometryError,
     "singular geometry in cartesian_to_modified_equinoctial"),
    (m.cartesian_to_modified_equinoctial, ([1, 0, 0, 0, 1, 0], 1, True), m.SingularGeometryError,
     "singular geometry in cartesian_to_modified_equinoctial"),
    (m.cartesian_to_modified_equinoctial, ([1, 0, 0, 0, 1e200, 0], 1), OverflowError,
     "floating-point overflow in cartesian_to_modified_equinoctial"),
    # modified_equinoctial_to_cartesian: elements, then p, then mu, then the asymptote.
    (m.modified_equinoctial_to_cartesian, ([0, 0, 0, 0, 0, INF], NAN), ValueError, "elements must be finite"),
    (m.modified_equinoctial_to_cartesian, ([0, 2, 0, 0.3, 0.4, PI], NAN), ValueError,
     "invalid semilatus_rectum: must be greater than zero"),
    (m.modified_equinoctial_to_cartesian, ([-1, 2, 0, 0.3, 0.4, PI], NAN), ValueError,
     "invalid semilatus_rectum: must be greater than zero"),
    (m.modified_equinoctial_to_cartesian, ([7e6, 2, 0, 0.3, 0.4, PI], NAN), ValueError, "mu must be finite"),
    (m.modified_equinoctial_to_cartesian, ([7e6, 2, 0, 0.3, 0.4, PI], 0.0), ValueError,
     "invalid mu: must be greater than zero"),
    (m.modified_equinoctial_to_cartesian, ([7e6, 2, 0, 0.3, 0.4, PI], MU), ValueError,
     "invalid true_longitude: lies at or beyond an orbital asymptote"),
    (m.modified_equinoctial_to_cartesian, ([1e300, 0.1, 0.2, 1e200, 0.4, 1], MU), OverflowError,
     "floating-point overflow in modified_equinoctial_to_cartesian"),
    # Jacobians
    (m.cartesian_to_modified_equinoctial_jacobian, ([NAN, 0, 0, 0, 1, 0], NAN), ValueError, "state must be finite"),
    (m.cartesian_to_modified_equinoctial_jacobian, ([0, 0, 0, 0, 1, 0], NAN), ValueError, "mu must be finite"),
    (m.cartesian_to_modified_equinoctial_jacobian, ([0, 0, 0, 0, 1, 0], 0.0), ValueError,
     "invalid mu: must be greater than zero"),
    (m.cartesian_to_modified_equinoctial_jacobian, ([0, 0, 0, 0, 1, 0], 1), m.SingularGeometryError,
     "singular geometry in cartesian_to_modified_equinoctial_jacobian"),
    (m.cartesian_to_modified_equinoctial_jacobian, ([1, 2, 3, 2, 4, 6], 1), m.SingularGeometryError,
     "singular geometry in cartesian_to_modified_equinoctial_jacobian"),
    (m.cartesian_to_modified_equinoctial_jacobian, ([1e7, 0, 0, 0, -8000, 0], MU), m.SingularGeometryError,
     "singular geometry in cartesian_to_modified_equinoctial_jacobian"),
    (m.cartesian_to_modified_equinoctial_jacobian, ([1e7, 0, 0, 0, 8000, 0], MU, True), m.SingularGeometryError,
     "singular geometry in cartesian_to_modified_equinoctial_jacobian"),
    (m.cartesian_to_modified_equinoctial_jacobian, ([1, 0, 0, 0, 1, 0], 1e-320), OverflowError,
     "floating-point overflow in cartesian_to_modified_equinoctial_jacobian"),
    (m.modified_equinoctial_to_cartesian_jacobian, ([0, NAN, 0.2, 0.3, 0.4, 1], NAN), ValueError,
     "elements must be finite"),
    (m.modified_equinoctial_to_cartesian_jacobian, ([0, 0.1, 0.2, 0.3, 0.4, 1], NAN), ValueError,
     "mu must be finite"),
    (m.modified_equinoctial_to_cartesian_jacobian, ([0, 0.1, 0.2, 0.3, 0.4, 1], -1.0), ValueError,
     "invalid mu: must be greater than zero"),
    (m.modified_equinoctial_to_cartesian_jacobian, ([0, 2, 0, 0.3, 0.4, PI], 1.0), ValueError,
     "invalid semilatus_rectum: must be greater than zero"),
    (m.modified_equinoctial_to_cartesian_jacobian, ([7e6, 2, 0, 0.3, 0.4, PI], MU), ValueError,
     "invalid elements: true longitude is at or beyond an orbital asymptote"),
    (m.modified_equinoctial_to_cartesian_jacobian, ([1e300, 0.1, 0.2, 1e200, 0.4, 1], MU), OverflowError,
     "floating-point overflow in modified_equinoctial_to_cartesian_jacobian"),
    # Length is tested after all arguments were converted.
    (m.cartesian_to_classical, ([1, 2, 3, 4, 5], NAN), ValueError, "dimension mismatch: expected 6, got 5"),
    (m.modified_equinoctial_to_cartesian_jacobian, ([1] * 7, NAN), ValueError,
     "dimension mismatch: expected 6, got 7"),
]


@pytest.mark.parametrize("fn, args, exc, text", ERRORS,
                         ids=[f"{i}-{e[0].__name__}" for i, e in enumerate(ERRORS)])
def test_errors_in_order(fn, args, exc, text):
    with pytest.raises(exc) as info:
        fn(*args)
    assert str(info.value) == text
    assert notes(info) == []


VECTOR_FUNCTIONS = [
    # (function, name of its six-vector, the other arguments with mu first where taken)
    (m.cartesian_to_classical, "state", (1.0,)),
    (m.classical_to_cartesian, "elements", (1.0,)),
    (m.classical_to_modified_equinoctial, "elements", (False,)),
    (m.modified_equinoctial_to_classical, "elements", (True,)),
    (m.cartesian_to_modified_equinoctial, "state", (1.0, True)),
    (m.modified_equinoctial_to_cartesian, "elements", (1.0, False)),
    (m.cartesian_to_modified_equinoctial_jacobian, "state", (1.0, False)),
    (m.modified_equinoctial_to_cartesian_jacobian, "elements", (1.0, True)),
]


@pytest.mark.parametrize("fn, name, extra", VECTOR_FUNCTIONS, ids=[f[0].__name__ for f in VECTOR_FUNCTIONS])
def test_every_non_finite_component_is_refused(fn, name, extra):
    valid = [1.0, 0.1, 0.2, 0.3, 0.4, 0.5]
    for j in range(6):
        for bad in (NAN, INF, -INF):
            values = list(valid)
            values[j] = bad
            with pytest.raises(ValueError) as info:
                fn(values, *extra)
            assert str(info.value) == f"{name} must be finite"
    fn(valid, *extra)
    if isinstance(extra[0], float):
        for bad in (NAN, INF, -INF):
            with pytest.raises(ValueError) as info:
                fn(valid, bad, *extra[1:])
            assert str(info.value) == "mu must be finite"


@pytest.mark.parametrize("state, retro", [
    ([1e7, 0, 0, 0, 8000, 0], False),          # equatorial
    ([1e7, 0, 0, 0, -8000, 0], True),          # equatorial, retrograde
    ([1, 0, 0, 0, 0.6, 0.8], False),           # exactly circular with mu = 1
    ([1, 0, 0, 0, -0.6, 0.8], True),
])
def test_classical_singular_states_convert_through_equinoctial(state, retro):
    mu = 1.0 if state[0] == 1 else MU
    with pytest.raises(m.SingularGeometryError):
        m.cartesian_to_classical(state, mu)
    eq = m.cartesian_to_modified_equinoctial(state, mu, retro)
    assert state_error(m.modified_equinoctial_to_cartesian(eq, mu, retro), state) < ROUND
    jac = np.array(m.cartesian_to_modified_equinoctial_jacobian(state, mu, retro))
    inv = np.array(m.modified_equinoctial_to_cartesian_jacobian(eq, mu, retro))
    assert np.all(np.abs(inv @ jac - np.eye(6)) <= 256 * EPS * (np.abs(inv) @ np.abs(jac)))


def test_asymptote_boundary_and_extreme_magnitudes():
    assert m.classical_to_cartesian([-7e6, 1.5, 0.5, 1, 2, 2.3], MU)
    # mu * p overflows although the state is representable: the velocity must not collapse to zero.
    k = [1e10, 0.1, 0.5, 1, 2, 0.3]
    assert state_error(m.classical_to_cartesian(k, 1e300), elements_to_state(*k, 1e300)) < ROUND
    # a positive subnormal p is still accepted by the Cartesian conversion
    tiny = m.classical_to_cartesian([1e-310, 0.5, 0.5, 1, 2, 0], 1.0)
    assert all(math.isfinite(x) for x in tiny)


# --- Jacobians -------------------------------------------------------------------

def central_jacobian(fn, x, steps, angle_row=None):
    """Fourth-order central differences."""
    jac = np.empty((6, 6))
    for j in range(6):
        values = {}
        for k in (-2, -1, 1, 2):
            shifted = list(x)
            shifted[j] += k * steps[j]
            values[k] = fn(shifted)
        for i in range(6):
            near, far = values[1][i] - values[-1][i], values[2][i] - values[-2][i]
            if i == angle_row:
                near, far = math.remainder(near, TWO_PI), math.remainder(far, TWO_PI)
            jac[i, j] = (8 * near - far) / (12 * steps[j])
    return jac


def assert_jacobian_close(analytic, numeric, scales, tol):
    # Compare columns scaled by the size of their input, relative to each row's size.
    a = np.asarray(analytic) * scales
    n = numeric * scales
    row_size = np.abs(a).max(axis=1, keepdims=True)
    assert np.all(np.abs(a - n) <= tol * row_size), np.abs(a - n) / row_size


JACOBIAN_CASES = [o for o in ORBITS if o[0] != "e=1e-12"]


@pytest.mark.parametrize("name, k, retro, tol", JACOBIAN_CASES, ids=[o[0] for o in JACOBIAN_CASES])
def test_jacobians_match_central_differences_and_invert_each_other(name, k, retro, tol):
    state = list(elements_to_state(*k, MU))
    elements = m.cartesian_to_modified_equinoctial(state, MU, retro)
    forward = np.array(m.cartesian_to_modified_equinoctial_jacobian(state, MU, retro))
    inverse = np.array(m.modified_equinoctial_to_cartesian_jacobian(elements, MU, retro))

    rn, vn = np.linalg.norm(state[:3]), np.linalg.norm(state[3:])
    s_scales = np.array([rn] * 3 + [vn] * 3)
    numeric = central_jacobian(lambda s: m.cartesian_to_modified_equinoctial(s, MU, retro), state, 1e-4 * s_scales, angle_row=5)
    assert_jacobian_close(forward, numeric, s_scales, 1e-7)

    e_scales = np.array([elements[0], 1e-2, 1e-2, 1e-2, 1e-2, 1.0])
    e_scales[1:5] = np.maximum(np.abs(elements[1:5]), 1e-2)
    numeric = central_jacobian(lambda e: m.modified_equinoctial_to_cartesian(e, MU, retro), elements,
                               1e-4 * e_scales)
    assert_jacobian_close(inverse, numeric, e_scales, 1e-7)

    # Each is the other's inverse; compare against the size of the summed terms.
    for left, right in ((inverse, forward), (forward, inverse)):
        product = left @ right
        size = np.abs(left) @ np.abs(right)
        assert np.all(np.abs(product - np.eye(6)) <= 256 * EPS * size)


def mp_equinoctial(state, mu, sign):
    """The conversion written from its definition, on mpmath numbers: e = (v x h)/mu - r/|r|,
    the frame f-hat, g-hat from h = -h_y/(|h| + I h_z), k = h_x/(|h| + I h_z) (I = sign), and
    L the angle of the position in that frame."""
    import mpmath

    mp = mpmath.mp
    x, y, z, vx, vy, vz = state
    hx, hy, hz = y * vz - z * vy, z * vx - x * vz, x * vy - y * vx
    hn = mp.sqrt(hx * hx + hy * hy + hz * hz)
    q = hn + sign * hz
    h, k = -hy / q, hx / q
    s2 = 1 + h * h + k * k
    fh = [(1 - k * k + h * h) / s2, 2 * h * k / s2, -2 * sign * k / s2]
    gh = [2 * sign * h * k / s2, sign * (1 + k * k - h * h) / s2, 2 * h / s2]
    r = mp.sqrt(x * x + y * y + z * z)
    e = [(vy * hz - vz * hy) / mu - x / r, (vz * hx - vx * hz) / mu - y / r, (vx * hy - vy * hx) / mu - z / r]
    pos = [x, y, z]
    return [hn * hn / mu, sum(a * b for a, b in zip(e, fh)), sum(a * b for a, b in zip(e, gh)), h, k,
            mp.atan2(sum(a * b for a, b in zip(pos, gh)), sum(a * b for a, b in zip(pos, fh)))]


def mp_equinoctial_jacobian(state, mu, retrograde, dps=50):
    """d(p, f, g, h, k, L)/d(state) by central differences of the conversion in `dps` digits,
    and the elements themselves rounded to floats.

    Steps of 1e-22 of the position or speed scale leave truncation and rounding far below
    double precision.
    """
    import mpmath

    with mpmath.workdps(dps):
        mp = mpmath.mp
        sign = -1 if retrograde else 1
        mu_ = mp.mpf(mu)

        def convert(s):
            return mp_equinoctial(s, mu_, sign)

        x0 = [mp.mpf(c) for c in state]
        scales = [mp.sqrt(sum(c * c for c in x0[:3]))] * 3 + [mp.sqrt(sum(c * c for c in x0[3:]))] * 3
        jac = np.empty((6, 6))
        for j in range(6):
            step = mp.mpf(10) ** -22 * scales[j]
            plus, minus = list(x0), list(x0)
            plus[j] += step
            minus[j] -= step
            ahead, behind = convert(plus), convert(minus)
            jac[:, j] = [float((a - b) / (2 * step)) for a, b in zip(ahead, behind)]
        return jac, [float(c) for c in convert(x0)]


def tilted(position, speed, angle, towards):
    """A velocity `angle` rad off the radial direction, tipped towards `towards`."""
    r = np.asarray(position, float) / np.linalg.norm(position)
    t = np.cross(np.cross(r, towards), r)
    t /= np.linalg.norm(t)
    return list(position) + list(speed * (math.cos(angle) * r + math.sin(angle) * t))


def normal_near(axis_sign, angle, radius, mu):
    """A circular state whose orbit normal lies `angle` rad from axis_sign * z."""
    n = np.array([math.sin(angle) * 0.6, math.sin(angle) * 0.8, axis_sign * math.cos(angle)])
    r = np.cross(n, [0.3, -0.9, 0.2])
    r *= radius / np.linalg.norm(r)
    return list(r) + list(np.cross(n, r) / radius * math.sqrt(mu / radius))


# Nearly radial states (r^2 v^2 - sigma^2 cancels) and normals near the set's
# singular direction (|h| + I h_z cancels): rows f, g, h and k must still
# follow the conversion.
DEGENERATE_JACOBIAN_CASES = [
    ("far hyperbolic, km", [-4923633660498.139, 967918628997.9983, 19701696.5778853, 8.639615239032292,
                            -1.6984293795418457, -3.4571027300530494e-05], 398600.4418, False),
    ("7000 km at 11 km/s, 1e-9 rad off radial", tilted([6.1e6, 2.9e6, -1.9e6], 11e3, 1e-9, [0.2, 0.5, 0.9]), MU,
     False),
    ("falling ellipse, 1e-9 rad off radial, retrograde set", tilted([0.8, -1.1, 0.4], -0.7, 1e-9, [1, 0, 0]), 1.0,
     True),
    ("normal 1e-6 rad from -z, direct set", normal_near(-1, 1e-6, 7.2e6, MU), MU, False),
    ("normal 1e-6 rad from +z, retrograde set", normal_near(1, 1e-6, 7.2e6, MU), MU, True),
]


@pytest.mark.parametrize("name, state, mu, retro", DEGENERATE_JACOBIAN_CASES,
                         ids=[c[0] for c in DEGENERATE_JACOBIAN_CASES])
def test_jacobian_rows_of_nearly_radial_and_nearly_singular_states(name, state, mu, retro):
    forward = np.array(m.cartesian_to_modified_equinoctial_jacobian(state, mu, retro))
    exact, elements = mp_equinoctial_jacobian(state, mu, retro)
    row_size = np.abs(exact).max(axis=1, keepdims=True)
    assert np.all(np.abs(forward - exact) <= 1e-6 * row_size), np.abs(forward - exact) / row_size

    # The inverse at the exact elements: the converted h and k of the last two
    # cases carry the conversion's own rounding, which is not at issue here.
    # (Where 1 + f cos L + g sin L = p / r lies below the elements' rounding,
    # the rounded elements may fall beyond the asymptote: no product there.)
    p, f, g, _, _, lon = elements
    if f * math.cos(lon) + g * math.sin(lon) + 1 < 1e-9:
        return
    inverse = np.array(m.modified_equinoctial_to_cartesian_jacobian(elements, mu, retro))
    product = inverse @ forward
    assert np.all(np.abs(product - np.eye(6)) <= 1e-6 * (np.abs(inverse) @ np.abs(forward)))


# Normals close to the set's singular direction (-z for the direct set, +z for the
# retrograde one): 1 + I h_z/|h| cancels there, and h and k must still come out
# to the rounding of h_x and h_y, about eps/angle of their size.
NEAR_SINGULAR_CASES = [
    ("1e-4 rad from -z, direct, SI", -1, 1e-4, 7.2e6, MU, 1.0, False),
    ("1e-6 rad from +z, retrograde, SI", 1, 1e-6, 7.2e6, MU, 1.0, True),
    ("1e-7 rad from -z, direct, hyperbola, mu=1", -1, 1e-7, 1.3, 1.0, 1.7, False),
    ("1e-3 rad from +z, retrograde, ellipse, km", 1, 1e-3, 9000.0, 398600.4418, 0.8, True),
]


@pytest.mark.parametrize("name, axis, angle, radius, mu, speed, retro", NEAR_SINGULAR_CASES,
                         ids=[c[0] for c in NEAR_SINGULAR_CASES])
def test_equinoctial_conversion_next_to_the_singular_direction(name, axis, angle, radius, mu, speed, retro):
    import mpmath

    state = normal_near(axis, angle, radius, mu)
    state = state[:3] + [speed * c for c in state[3:]]
    got = m.cartesian_to_modified_equinoctial(state, mu, retro)
    with mpmath.workdps(50):
        exact = [float(c) for c in mp_equinoctial([mpmath.mpf(c) for c in state], mpmath.mpf(mu), -1 if retro else 1)]

    size = math.hypot(exact[3], exact[4])
    assert max(abs(got[3] - exact[3]), abs(got[4] - exact[4])) <= 16 * EPS / angle * size
    assert got[0] == pytest.approx(exact[0], rel=4 * EPS)
    # e carries an absolute rounding of a few eps (v x h / mu and r/|r| are of size about 1).
    assert max(abs(got[1] - exact[1]), abs(got[2] - exact[2])) <= 64 * EPS * (1 + math.hypot(exact[1], exact[2]))
    assert abs(math.remainder(got[5] - exact[5], TWO_PI)) <= 64 * EPS
    # The inverse conversion brings the state back.
    back = m.modified_equinoctial_to_cartesian(got, mu, retro)
    assert np.allclose(back[:3], state[:3], rtol=0, atol=64 * EPS * radius)
    assert np.allclose(back[3:], state[3:], rtol=0, atol=64 * EPS * np.linalg.norm(state[3:]))


def test_jacobians_of_the_unit_circular_orbit():
    direct = m.modified_equinoctial_to_cartesian_jacobian([1, 0, 0, 0, 0, 0], 1)
    assert direct == [[1, -1, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1], [0, 0, 0, 0, -2, 0],
                      [0, 0, -1, 0, 0, -1], [-0.5, 1, 0, 0, 0, 0], [0, 0, 0, 2, 0, 0]]
    retro = m.modified_equinoctial_to_cartesian_jacobian([1, 0, 0, 0, 0, 0], 1, True)
    assert retro == [[1, -1, 0, 0, 0, 0], [0, 0, 0, 0, 0, -1], [0, 0, 0, 0, 2, 0],
                     [0, 0, -1, 0, 0, -1], [0.5, -1, 0, 0, 0, 0], [0, 0, 0, 2, 0, 0]]
    forward = m.cartesian_to_modified_equinoctial_jacobian([1, 0, 0, 0, 1, 0], 1)
    assert forward == [[2, 0, 0, 0, 2, 0], [1, 0, 0, 0, 2, 0], [0, -1, 0, -1, 0, 0],
                       [0, 0, 0, 0, 0, 0.5], [0, 0, -0.5, 0, 0, 0], [0, 1, 0, 0, 0, 0]]
    forward = m.cartesian_to_modified_equinoctial_jacobian([1, 0, 0, 0, -1, 0], 1, True)
    assert forward == [[2, 0, 0, 0, -2, 0], [1, 0, 0, 0, -2, 0], [0, 1, 0, -1, 0, 0],
                       [0, 0, 0, 0, 0, 0.5], [0, 0, 0.5, 0, 0, 0], [0, -1, 0, 0, 0, 0]]
    assert all(type(row) is list and len(row) == 6 for row in forward)


# --- Python layer: signatures, batches ----------------------------------------------

SIGNATURES = {
    "cartesian_to_classical": "(state, mu)",
    "classical_to_cartesian": "(elements, mu)",
    "classical_to_modified_equinoctial": "(elements, retrograde=False)",
    "modified_equinoctial_to_classical": "(elements, retrograde=False)",
    "cartesian_to_modified_equinoctial": "(state, mu, retrograde=False)",
    "modified_equinoctial_to_cartesian": "(elements, mu, retrograde=False)",
    "cartesian_to_modified_equinoctial_jacobian": "(state, mu, retrograde=False)",
    "modified_equinoctial_to_cartesian_jacobian": "(elements, mu, retrograde=False)",
    "cartesian_to_classical_batch": "(states, mu, workers=0)",
    "classical_to_cartesian_batch": "(elements, mu, workers=0)",
    "classical_to_modified_equinoctial_batch": "(elements, retrograde=False, workers=0)",
    "modified_equinoctial_to_classical_batch": "(elements, retrograde=False, workers=0)",
    "cartesian_to_modified_equinoctial_batch": "(states, mu, retrograde=False, workers=0)",
    "modified_equinoctial_to_cartesian_batch": "(elements, mu, retrograde=False, workers=0)",
    "cartesian_to_modified_equinoctial_jacobian_batch": "(states, mu, retrograde=False, workers=0)",
    "modified_equinoctial_to_cartesian_jacobian_batch": "(elements, mu, retrograde=False, workers=0)",
}


def test_registered_in_order_with_signatures():
    names = list(SIGNATURES)
    listed = [n for n in m.__all__ if n in SIGNATURES]
    assert listed == names
    start = m.__all__.index(names[0])
    assert m.__all__[start:start + 16] == names


def test_keywords_and_flag_conversion():
    state = [7e6, 1e5, 1.2e6, -500, 7300, 1000]
    assert m.cartesian_to_modified_equinoctial(retrograde=True, mu=MU, state=state) == \
        m.cartesian_to_modified_equinoctial(state, MU, True)
    with pytest.raises(TypeError) as info:
        m.cartesian_to_modified_equinoctial(state, MU, 1)
    assert notes(info) == ["while processing 'retrograde'"]
    with pytest.raises(TypeError):
        m.cartesian_to_classical("abcdef", MU)


def batch_rows():
    rows = [elements_to_state(*k, MU) for _, k, _, _ in ORBITS]
    return np.array(rows)


BATCHES = [
    (m.cartesian_to_classical_batch, m.cartesian_to_classical, "state", (MU,)),
    (m.cartesian_to_modified_equinoctial_batch, m.cartesian_to_modified_equinoctial, "state", (MU, False)),
    (m.cartesian_to_modified_equinoctial_jacobian_batch, m.cartesian_to_modified_equinoctial_jacobian, "state",
     (MU, False)),
    (m.classical_to_cartesian_batch, m.classical_to_cartesian, "classical", (MU,)),
    (m.classical_to_modified_equinoctial_batch, m.classical_to_modified_equinoctial, "classical", (False,)),
    (m.modified_equinoctial_to_classical_batch, m.modified_equinoctial_to_classical, "equinoctial", (False,)),
    (m.modified_equinoctial_to_cartesian_batch, m.modified_equinoctial_to_cartesian, "equinoctial", (MU, False)),
    (m.modified_equinoctial_to_cartesian_jacobian_batch, m.modified_equinoctial_to_cartesian_jacobian,
     "equinoctial", (MU, True)),
]


def batch_input(kind):
    states = batch_rows()
    if kind == "state":
        return states
    if kind == "classical":
        return np.array([m.cartesian_to_classical(s, MU) for s in states])
    return np.array([m.cartesian_to_modified_equinoctial(s, MU) for s in states])


@pytest.mark.parametrize("workers", [0, 1, 3])
@pytest.mark.parametrize("batch, scalar, kind, extra", BATCHES, ids=[b[0].__name__ for b in BATCHES])
def test_batches_equal_scalar_rows(batch, scalar, kind, extra, workers):
    rows = batch_input(kind)
    got = batch(rows, *extra, workers=workers)
    expected = np.array([scalar(list(r), *extra) for r in rows])
    assert got.dtype == np.float64 and got.shape == expected.shape
    assert np.array_equal(got, expected)
    # Column-major input reads the same rows.
    assert np.array_equal(batch(np.asfortranarray(rows), *extra, workers=workers), got)
    empty = batch(np.zeros((0, 6)), *[NAN if isinstance(x, float) else x for x in extra])
    assert empty.shape == (0,) + expected.shape[1:]
    with pytest.raises(ValueError) as info:
        batch(np.zeros((2, 5)), *extra)
    assert str(info.value) == "dimension mismatch: expected 6, got 5"


@pytest.mark.parametrize("workers", [0, 1, 4])
def test_batch_reports_lowest_failing_row(workers):
    states = np.tile([7e6, 1e5, 1.2e6, -500, 7300, 1000], (6, 1))
    states[3] = [0, 0, 0, 1, 2, 3]          # singular geometry
    states[1, 2] = NAN                      # non-finite
    with pytest.raises(ValueError) as info:
        m.cartesian_to_classical_batch(states, MU, workers)
    assert str(info.value) == "state must be finite"
    # A shared unusable mu fails as row 0's error.
    with pytest.raises(ValueError) as info:
        m.cartesian_to_modified_equinoctial_jacobian_batch(states[2:], -1.0, workers=workers)
    assert str(info.value) == "invalid mu: must be greater than zero"
    elements = np.tile([7e6, 0.1, 0.2, 0.3, 0.4, 1.0], (5, 1))
    elements[2, 0] = 0.0
    elements[4, 1] = 2.0
    elements[4, 5] = PI
    with pytest.raises(ValueError) as info:
        m.modified_equinoctial_to_cartesian_batch(elements, MU, workers=workers)
    assert str(info.value) == "invalid semilatus_rectum: must be greater than zero"


@pytest.mark.parametrize("batch, scalar, kind, extra", BATCHES, ids=[b[0].__name__ for b in BATCHES])
def test_batches_release_the_interpreter_lock(batch, scalar, kind, extra, assert_releases_lock):
    rows = np.tile(batch_input(kind), (20_000, 1))
    assert_releases_lock(lambda: batch(rows, *extra, workers=1))
