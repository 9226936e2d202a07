"""Orbits whose numbers lie at the ends of double's range.

An ordinary orbit given in units far from its own (lengths times 2^k, times times 2^m) has every
number of the problem scaled by a power of two: mu / a^3, |r|^2 or mu^2 may leave double's range in
those units while the orbit itself is unremarkable. Each closed form must still return within its
promise, or refuse as it would in any other units; a component too small to be carried into the arc's
own units is rounded there, far below every bound. References are solved once in the orbit's own units
and results are carried back to them exactly (by powers of two) before they are compared.
"""

import math

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import universal_stm_mp, universal_two_body_mp

mpmath = pytest.importorskip("mpmath")

PROMISE = 1e-6

# Orbits in their own units (mu = 1, |r0| of order one): an ellipse, a hyperbola, an orbit next to
# zero energy and an ellipse over many revolutions.
FAMILIES = [
    ("ellipse", [1.0, 0.2, 0.3, 0.1, 0.8, 0.6], 3.0),
    ("hyperbola", [1.0, -0.4, 0.2, 0.3, 1.6, -0.2], -5.0),
    ("nearly_parabolic", [0.9, 0.5, -0.1, -0.32897097396805575, 1.2778329198832514, 0.4386279652907411], 7.0),
    ("many_revolutions", [-0.7, 0.8, 0.1, -0.75, -0.5, 0.2], 613.0),
]
# (k, m) spread over double's range: every input, the final state and the matrix's blocks stay normal
# doubles in each system.
SCALINGS = [(0, 0), (900, 1000), (-900, -1000), (0, 500), (0, -500), (500, 250), (-500, -250), (170, -150),
            (-330, 17)]


def to_own(values, k, m_):
    """A state (six values) given in units (k, m) back in the orbit's own units, exactly."""
    return [math.ldexp(v, -k if i < 3 else m_ - k) for i, v in enumerate(values)]


def in_units(values, k, m_):
    return [math.ldexp(v, k if i < 3 else k - m_) for i, v in enumerate(values)]


def matrix_to_own(phi, m_):
    """A matrix in units (k, m) in the orbit's own: the position-velocity block over 2^m, the
    velocity-position block times 2^m."""
    return [[math.ldexp(phi[i][j], (-m_ if i < 3 <= j else m_ if j < 3 <= i else 0)) for j in range(6)]
            for i in range(6)]


def norm(v):
    """|v| without overflow or underflow of the squares."""
    big = max(abs(x) for x in v)
    return 0.0 if big == 0 else big * math.sqrt(sum((x / big) ** 2 for x in v))


def state_error(got, want):
    return max(norm([a - b for a, b in zip(got[:3], want[:3])]) / norm(want[:3]),
               norm([a - b for a, b in zip(got[3:], want[3:])]) / norm(want[3:]))


def matrix_error(phi, want, state):
    """Relative to the largest entry, both in units of |r0| and |v0|."""
    d = [norm(state[:3])] * 3 + [norm(state[3:])] * 3
    a = np.array([[phi[i][j] * (d[j] / d[i]) for j in range(6)] for i in range(6)])
    b = np.array([[want[i][j] * (d[j] / d[i]) for j in range(6)] for i in range(6)])
    return np.abs(a - b).max() / np.abs(b).max()


def own_units(state, mu):
    """(k, m) of the arc's own units: lengths in 2^k (k the exponent of the largest position
    component), times in 2^m (|r0| and mu of order one there)."""
    k = math.frexp(max(abs(x) for x in state[:3]))[1] - 1
    return k, (3 * k - (math.frexp(mu)[1] - 1)) // 2


def reference(state, t, mu, matrix=True):
    """The final state and the matrix, solved in the arc's own units (the references' tolerances are
    absolute below one) and carried back to the caller's exactly."""
    k, m_ = own_units(state, mu)
    s, time, mu_ = to_own(state, k, m_), math.ldexp(t, -m_), math.ldexp(mu, 2 * m_ - 3 * k)
    final = universal_two_body_mp(s, time, mu_, dps=80)
    if not matrix:
        return in_units(final, k, m_), None
    phi = universal_stm_mp(s, time, mu_, dps=120, step_digits=40)
    return in_units(final, k, m_), matrix_to_own(phi, -m_)


@pytest.fixture(scope="module")
def references():
    return {name: reference(state, t, 1.0) for name, state, t in FAMILIES}


@pytest.mark.parametrize("name, state, t", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_ordinary_orbits_across_the_range(name, state, t, references):
    final, phi_want = references[name]
    for k, m_ in SCALINGS:
        s, time, mu = in_units(state, k, m_), math.ldexp(t, m_), math.ldexp(1.0, 3 * k - 2 * m_)
        where = (name, k, m_)
        for propagate in (m.propagate_lagrangian, m.propagate_universal, m.propagate_keplerian):
            assert state_error(to_own(propagate(s, time, mu), k, m_), final) < PROMISE, (propagate.__name__, where)
        rows = m.propagate_lagrangian_batch(np.array([s]), np.array([time]), mu, workers=1)
        assert state_error(to_own(rows[0], k, m_), final) < PROMISE, where
        grid = m.propagate_lagrangian_grid(s, np.array([math.ldexp(1.0, m_), math.ldexp(1.0, m_) + time]), mu, workers=1)
        assert state_error(to_own(grid[1], k, m_), final) < PROMISE, where
        got_state, phi = m.propagate_lagrangian_with_stm(s, time, mu)
        assert state_error(to_own(got_state, k, m_), final) < PROMISE, where
        assert matrix_error(matrix_to_own(phi, m_), phi_want, state) < PROMISE, where
        phi = m.state_transition_matrix_reynolds(s, in_units(final, k, m_), time, mu)
        assert matrix_error(matrix_to_own(phi, m_), phi_want, state) < PROMISE, where


# Numbers too small to be carried into the arc's own units, where they lie below 2^-1022 of the
# largest component of their vector, and are rounded: a position component, and a velocity component.
TINY = [
    ([1e150, 2e149, 1.2345678901234e-161, 1e-76, 8e-76, 6e-76], 3e225, 1.0),
    ([1.0, 0.2, 0.3, 1e149, 8e149, -1.5e-170], -3e-150, 1e300),
]


@pytest.mark.parametrize("state, t, mu", TINY)
def test_components_too_small_to_carry(state, t, mu):
    final, phi_want = reference(state, t, mu)
    for propagate in (m.propagate_lagrangian, m.propagate_universal, m.propagate_keplerian):
        assert state_error(propagate(state, t, mu), final) < PROMISE, propagate.__name__
    assert matrix_error(m.state_transition_matrix_lagrangian(state, t, mu), phi_want, state) < PROMISE
    assert matrix_error(m.state_transition_matrix_reynolds(state, list(final), t, mu), phi_want, state) < PROMISE


# Ordinary orbits given at the ends of the range, as they were once answered wrongly or refused.
STATES = [
    (m.propagate_lagrangian, [1e150, 2e149, 3e149, 1e-76, 8e-76, 6e-76], 3e225, 1.0),
    (m.propagate_keplerian, [1e150, 2e149, 3e149, 1e-76, 8e-76, 6e-76], 3e225, 1.0),
    (m.propagate_keplerian, [1e30, 2e29, 3e29, 1e-135, 8e-135, 6e-135], 3e165, 1e-240),
    (m.propagate_lagrangian, [-6.63355690786092e-101, -2.3656144131286146e-100, -1.416546746242706e-100,
                              7.249746287991188e-101, -1.6002943345322068e-100, -5.752185872403394e-101],
     -77.02493719800215, 1e-300),
    (m.propagate_lagrangian, [1e-100, 2e-101, 3e-101, 1e-101, 8e-101, 6e-101], 3.0, 1e-300),
    (m.propagate_lagrangian, [1.0, 1.0, 0.0, 0.0, 0.0, 0.0], -1e20, 2.2e-308),
]
MATRICES = [
    ([1e130, 2e129, 3e129, 1e-66, 8e-66, 6e-66], 3e195, 1.0),
    ([1.0, 0.2, 0.3, 1e79, 8e79, 6e79], 3e-80, 1e160),
    ([1.1141846416579164, 0.27928330951201225, -1.046872154826274, 1.1257568682433186e+149,
      8.0145953242267285e+149, 6.637485570850118e+148], -2.177370325851674e-143, 1e300),
    # An e = 1.74 hyperbola whose energy underflows in these units.
    ([-2.8015086846402655e+29, -5.7759486757614506e+29, 9.936659877804377e+29, -9.287745977302734e-163,
      3.7827070076200886e-163, 1.8678165612423978e-162], 4.109334040404844e+192, 1.56575653125701e-294),
]


# Near-straight hyperbolas, mu = 1: speeds 2^369 and 2^450 times the circular speed. Reynolds' columns
# grow as powers of that ratio (up to its cube in the arc's own units, its square in units of the
# initial speed): they once overflowed in all but a narrow band of unit systems.
NEAR_STRAIGHT = [
    ("speed_ratio_2^369", [0.004644203304963091, 0.43992638795108785, 0.8980218285542793, -1.2886939764909987e+111,
                           1.3031947151555037e+111, -6.528203905610734e+110], 4.3768039786489735e-110),
    ("speed_ratio_2^450", [1.0, 0.2, 0.3, 3e134, 1.6e135, -2e134], 2e-134),
]
# (0, 0) the arc's own, (0, 150) inside the band that served, (0, 369) about the initial speed's units.
NEAR_STRAIGHT_SCALINGS = [(0, 0), (0, 150), (0, 369), (-200, 100), (100, 600), (300, 100), (-100, -300)]


@pytest.mark.parametrize("name, state, t", NEAR_STRAIGHT, ids=[a[0] for a in NEAR_STRAIGHT])
def test_reynolds_on_near_straight_hyperbolas_in_any_units(name, state, t):
    final, want = reference(state, t, 1.0)
    for k, m_ in NEAR_STRAIGHT_SCALINGS:
        s, time, mu = in_units(state, k, m_), math.ldexp(t, m_), math.ldexp(1.0, 3 * k - 2 * m_)
        phi = m.state_transition_matrix_reynolds(s, in_units(final, k, m_), time, mu)
        assert matrix_error(matrix_to_own(phi, m_), want, state) < PROMISE, (name, k, m_)


def test_lagrangian_matrix_where_the_energy_squared_overflows():
    # A hyperbola 2^200 times faster than circular: in units where its speed passes 2^256 (here 2^280,
    # all inputs in range) the energy's square overflows, and the partials, which move the semi-major
    # axis by mu / (2 energy^2), came back 75% off. Same outcome as in the arc's own units.
    state, t = [1.0, 0.2, 0.3, 4.8e59, 2.6e60, -3.2e59], 2e-59
    final, want = reference(state, t, 1.0)
    outcomes = []
    for k, m_ in [(0, 0), (200, 120)]:
        s, time, mu = in_units(state, k, m_), math.ldexp(t, m_), math.ldexp(1.0, 3 * k - 2 * m_)
        try:
            phi = m.state_transition_matrix_lagrangian(s, time, mu)
        except (m.ConvergenceError, OverflowError) as refusal:
            outcomes.append(type(refusal))
            continue
        assert matrix_error(matrix_to_own(phi, m_), want, state) < PROMISE, (k, m_)
        outcomes.append(None)
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("propagate, state, t, mu", STATES)
def test_states_at_the_range_ends(propagate, state, t, mu):
    assert state_error(propagate(state, t, mu), reference(state, t, mu, matrix=False)[0]) < PROMISE


# Lagrangian matrices of flybys at extreme speeds, once returned wrong (both functions share the path).
EXTREME_FLYBYS = [
    # Fast hyperbolas given with a large mu: the energy's square overflows in these units (2^1026 and
    # beyond), which took its part out of every column unseen (Phi[1][1] came back 0.586 for 1).
    ([1.0, 0.0, 0.0, 0.0, 2.0**257, 0.0], 2.0**-257, 2.0**300),
    ([0.75, -0.5, 0.25, 3.0 * 2.0**270, 2.0**271, -(2.0**269)], -(2.0**-271), 1.5 * 2.0**340),
    # At 7.4e27 times the circular speed, Reynolds' matrix in double inverted Y(0) so badly that the
    # residual Y(0) X - I reached one in the scaled units, and its first-order estimate, weighing that
    # residual by the computed matrix (whose vx column it had wiped out), passed: Phi[3][3] 2.3e-23 for 1.
    ([1.3, 0.0, 0.0, -2.2042700647375464e+16, 4.5896840905653595e+27, 0.0], 1e-30, 0.5),
]


@pytest.mark.parametrize("state, t, mu", MATRICES + EXTREME_FLYBYS)
def test_lagrangian_matrices_at_the_range_ends(state, t, mu):
    final, want = reference(state, t, mu)
    got_state, phi = m.propagate_lagrangian_with_stm(state, t, mu)
    assert state_error(got_state, final) < PROMISE
    assert matrix_error(phi, want, state) < PROMISE
    assert m.state_transition_matrix_lagrangian(state, t, mu) == phi


def test_a_fall_from_near_rest_through_the_pericentre_in_any_units():
    # |v0| is 1e-122 of the circular speed. In units of |v0| the velocity-position block is 1e122 times
    # its entries, and the estimate's backward term squared that: the arc was refused, but in units
    # where |v0|^2 underflows (the speed unit is then the circular speed), where it came back right.
    state = [0.007696084555173941, -0.1508136453289257, -0.9885322527187065, 8.735189706505644e-122,
             -3.132050121368996e-123, -2.2922601703734683e-122]
    t, mu = -1.3816743965582179, 1.0
    want = universal_stm_mp(state, t, mu, dps=80, circular_steps=True)
    for k, m_ in [(0, 0), (16, 160), (40, -90)]:
        phi = m.state_transition_matrix_lagrangian(in_units(state, k, m_), math.ldexp(t, m_), math.ldexp(mu, 3 * k - 2 * m_))
        assert matrix_error(matrix_to_own(phi, m_), want, state) < PROMISE, (k, m_)


def test_a_position_far_below_one_is_not_the_origin():
    # Its squares underflow; the arc is a radial fall from rest over some 1e86 periods, whose energy's
    # rounding leaves the state unresolved: refused as that, not as a position at the origin.
    state = [1e-170, 2e-171, 3e-171, 1e-86, 8e-86, 6e-86]
    with pytest.raises(m.ConvergenceError, match="not resolved"):
        m.propagate_universal(state, 3e-84, 1e-170)
    assert state_error(m.propagate_universal(state, 3e-170, 1e-170), reference(state, 3e-170, 1e-170, matrix=False)[0]) < PROMISE


@pytest.mark.parametrize("time", [0.0, -0.0])
def test_matrices_at_time_zero_are_the_identity(time):
    s = [-37998479558.864624, -675194506509.8845, -85691515774.89375, 20101.23826974171, -23683.69398468929,
         -116.82818421742941]
    identity = np.eye(6).tolist()
    assert m.state_transition_matrix_reynolds(s, s, time, 1.32712440018e20) == identity
    assert m.state_transition_matrix_lagrangian(s, time, 1.32712440018e20) == identity


# Arcs of extreme proportions: near-straight hyperbolas (speeds far above the circular speed, whose
# semi-major axis's cube leaves the range while mu / |a|^3 does not), a fall from near rest and a
# velocity that becomes subnormal. Each is given in units inside the window where the first run
# happens in the caller's units and outside it; every returned state keeps the promise, and every
# system gets the same outcome.
V1, V2 = 3.210415610611208e38, 4.5402132973806725e38
EXTREME = [
    ("straight_hyperbola", [1.0, 0.0, 0.0, 0.0, 0.8 * V1, 0.6 * V1], 3.114861504830576e-39, 2.0**-100),
    ("straighter_hyperbola", [1.0, 0.0, 0.0, 0.0, 0.8 * V2, 0.6 * V2], 2.202539692522634e-39, 2.0**-100),
    ("slow_with_a_tiny_component", [-0.9615659629200621, 0.6625449670445454, 0.571336210647948, 1.2040737735482917e-292,
                                    724937.1042744841, 97533.33904248766], -1.1692717633407953e-30, 1.6069380442589903e60),
    ("subnormal_final_velocity", [1.0, 0.0, 0.0, 0.0, 0.0, 0.0], 1.37 * 2.0**-700, 1.1 * 2.0**-340),
    # Slow enough that the angular momentum's square underflows in some units (not a radial state).
    ("slow_ellipse", [1.0551160264503447, 0.3892820523559956, 1.2230469021412187, -3.6830961561663544e-138,
                      -1.5370037981470655e-137, -1.5078992474423675e-137], 0.9482638642390199, 0.7081458855821672),
    # A fall from rest whose equation's target sqrt(mu) t is subnormal in the units given.
    ("subnormal_target", [1.3237800006799467e-44, -9.0827753755983e-45, -1.9921478665906944e-44, 0.0, 0.0, 0.0],
     1.177960961226928e-264, 1.5616959404488588e-110),
]
# (k, m): the arc as given (inside the window), and moved by 2^120 in length with and without the
# window's time scale, then far outside it where every number stays normal.
EXTREME_SCALINGS = [(0, 0), (120, 0), (-60, 40), (-177, -66), (400, 0), (-500, -300), (300, 700)]


def outcome(call):
    try:
        return call()
    except (OverflowError, ValueError, m.OrvikError) as error:
        return type(error)


def normal(x, e=0):
    """Whether x times 2^e is a normal double."""
    return x != 0.0 and -1022 <= math.frexp(x)[1] - 1 + e <= 1023


@pytest.mark.parametrize("name, state, t, mu", EXTREME, ids=[e[0] for e in EXTREME])
def test_extreme_proportions_in_any_units(name, state, t, mu):
    # propagate_keplerian may refuse the falls from near rest as the exact geometry they compute to
    # (parabolic, or radial), the same in every system; the rest return.
    refused = {m.propagate_keplerian}
    final = reference(state, t, mu, matrix=False)[0]
    outcomes = {}
    for k, m_ in EXTREME_SCALINGS:
        if not (normal(mu, 3 * k - 2 * m_) and normal(t, m_) and
                all(x == 0.0 or normal(x, k if i % 6 < 3 else k - m_) for i, x in enumerate(state + final))):
            continue
        s, time, mu_ = in_units(state, k, m_), math.ldexp(t, m_), math.ldexp(mu, 3 * k - 2 * m_)
        for key, propagate in ((m.propagate_lagrangian,) * 2, (m.propagate_universal,) * 2, (m.propagate_keplerian,) * 2,
                               ("matrix", lambda *a: m.propagate_lagrangian_with_stm(*a)[0])):
            got = outcome(lambda: propagate(s, time, mu_))
            outcomes.setdefault(key, set()).add(got if isinstance(got, type) else "returned")
            if not isinstance(got, type):
                assert state_error(to_own(got, k, m_), final) < PROMISE, (propagate, k, m_)
    assert all(len(kinds) == 1 for kinds in outcomes.values()), outcomes
    assert all(kinds == {"returned"} for f, kinds in outcomes.items() if f not in refused), outcomes


def test_subnormal_blocks_of_a_matrix_are_carried():
    # The velocity-position block, t mu / r^3 = 2^-1030 here, falls below the normal range in these
    # units; in the promise's measure (units of |r0| and |v0|) it is 2^-30 of the identity's entries,
    # and its rounding there is far below the promise.
    state, t, mu = [1.0, 0.0, 0.0, 0.0, 2.0**-500, 0.0], 2.0**-30, 2.0**-1000
    final, want = reference(state, t, mu)
    got = m.state_transition_matrix_lagrangian(state, t, mu)
    assert matrix_error(got, want, state) < PROMISE
    assert 0.0 < abs(got[3][0]) < 2.0**-1022


@pytest.mark.parametrize("time", [5e-324, -5e-324, 1e-310, -1e-300])
def test_an_arc_too_short_to_move_its_state_keeps_it(time):
    # Every coefficient's intermediate lies below the normal range, but the state does not move to
    # within its rounding: it is returned as given, not refused.
    s = [0.5342218482469319, -0.18326837443573382, -0.023758417012707665, -0.0035692881885342354,
         -0.016162406157990607, 0.027816718876886793]
    for propagate in (m.propagate_lagrangian, m.propagate_universal):
        assert state_error(propagate(s, time, 2.959122082855911e-4), s) < 1e-15, propagate.__name__
