"""The same orbit gets the same answer in any units.

Lengths times 2^k and times times 2^m (speeds by 2^(k - m), mu by 2^(3k - 2m)) change no bit of a
problem, only its units. Each closed form, given an arc in several such units, must either return a
result within its promise in every one of them, or refuse in every one. The references are solved
once, with the inputs taken as exact, and carried to each unit system exactly.
"""

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import universal_stm_mp, universal_two_body_mp

mpmath = pytest.importorskip("mpmath")

PROMISE = 1e-6
MU_AU_DAY = 0.0002959122082855911
MU_EARTH = 398600441800000.0
# (k, m): lengths times 2^k, times times 2^m; (0, 0) is the arc as given.
SCALINGS = [(0, 0), (4, 0), (-1, 0), (-60, -40), (60, 30), (-20, 25), (40, -60)]


def ellipse_to_pericentre(one_minus_e, anomaly):
    """a = mu = 1: the state at eccentric anomaly E (< 0) and the time to the pericentre, -(E - e sin E)."""
    e = 1.0 - one_minus_e
    b = np.sqrt(one_minus_e * (2.0 - one_minus_e))
    rate = 1.0 / (1.0 - e * np.cos(anomaly))
    state = [np.cos(anomaly) - e, b * np.sin(anomaly), 0.0, -np.sin(anomaly) * rate, b * np.cos(anomaly) * rate, 0.0]
    return state, -(anomaly - e * np.sin(anomaly))


def elements_state(a, e, nu, mu, tilt=0.4):
    p = a * (1.0 - e * e)
    r = p / (1.0 + e * np.cos(nu))
    w = np.sqrt(mu / p)
    c, s = np.cos(tilt), np.sin(tilt)
    x, y = r * np.cos(nu), r * np.sin(nu)
    vx, vy = -w * np.sin(nu), w * (e + np.cos(nu))
    return [x, y * c, y * s, vx, vy * c, vy * s]


# name, state, time, mu: small bodies in AU and days (nearly parabolic, far out), an arc to the
# pericentre of a nearly rectilinear ellipse, an exactly radial fall, a radial hyperbola ending next
# to the focus, and ordinary orbits.
ARCS = [
    ("small_body_au_day", [-5.881661222956783e-09, 4.13827894216839e-09, 3.5675769848746845e-09,
                           4.429204832008223e-09, -6.391185600916687e-09, 3.6231841481185086e-09],
     -0.1911967385670554, 2.953947463069074e-25),
    ("small_body_au_day_2", [8.981119367950931e-09, -1.635617834700852e-08, 3.241052537924657e-08,
                             2.2877006507091288e-08, -6.457266069133891e-09, -2.916408683841749e-08],
     0.7769630591665175, 2.6469779601696886e-23),
    ("far_small_body", [-125.23084326993373, 61.98020594554047, 110.80073405729928, 3.3779774086040906e-12,
                        -1.6718022006536761e-12, -2.988778746665427e-12], 24738700010869.715, 2.053303418154403e-21),
    ("to_the_pericentre", *ellipse_to_pericentre(1e-12, -2.0), 1.0),
    ("radial_fall_si", [0.0, 24995621.51930046, 0.0, -0.0, 4505.761806203014, -0.0], -3354.884085260772, MU_EARTH),
    ("nearly_parabolic_si", elements_state(-7e6 / 2e-5, 1.0 + 2e-5, 1.2, MU_EARTH), -5000.0, MU_EARTH),
    ("leo_si", elements_state(6.9e6, 0.01, 0.3, MU_EARTH), 5400.0, MU_EARTH),
    ("mars_arc_au_day", elements_state(1.3, 0.2, 2.0, MU_AU_DAY), -200.0, MU_AU_DAY),
]
# Reynolds' matrix of exactly radial hyperbolas, given the exact final state rounded: one ending 2.6e-9
# |r0| from the focus, and one in SI whose Lagrangian iteration, Reynolds' last resort, gives up in
# some units.
REYNOLDS_ARCS = [
    ("radial_to_the_focus", [-0.0014900518156384926, -0.7214511539256132, -0.2536515736304602, -2310.129223284974,
                             -1118514.3009469763, -393253.11702666624], -6.450084244161204e-07, 512.0),
    ("radial_si", [30627768523.09375, -45941652784.640625, 30627768523.09375, -74947.44258499146,
                   112421.16387748718, -74947.44258499146], 350279.0949828297, 1.32712440018e20),
]


def scaled(state, time, mu, k, m_):
    d = np.array([2.0**k] * 3 + [2.0 ** (k - m_)] * 3)
    return list(np.asarray(state) * d), time * 2.0**m_, mu * 2.0 ** (3 * k - 2 * m_), d


def state_error(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return max(np.linalg.norm(got[:3] - want[:3]) / np.linalg.norm(want[:3]),
               np.linalg.norm(got[3:] - want[3:]) / np.linalg.norm(want[3:]))


def matrix_error(phi, want, state):
    """Relative to the largest entry, both in units of |r0| and |v0| (the same in any units)."""
    length, speed = np.linalg.norm(state[:3]), np.linalg.norm(state[3:])
    d = np.array([length] * 3 + [speed] * 3)
    a = np.asarray(phi) * d[None, :] / d[:, None]
    b = np.asarray(want) * d[None, :] / d[:, None]
    return np.abs(a - b).max() / np.abs(b).max()


def outcomes(call, check):
    """Per unit system: the error of the result, or the type of the refusal."""
    seen = []
    for k, m_ in SCALINGS:
        try:
            seen.append(check(call(k, m_), k, m_))
        except (m.ConvergenceError, OverflowError, m.SingularGeometryError) as error:
            # Reynolds' own pivot rule is absolute, in the caller's units, and stays so.
            pivot = str(error) == "singular geometry in state_transition_matrix_reynolds"
            seen.append("pivot" if pivot else type(error).__name__)
    return seen


def assert_alike(seen):
    seen = [s for s in seen if not (isinstance(s, str) and s == "pivot")]
    errors = [s for s in seen if not isinstance(s, str)]
    assert all(e < PROMISE for e in errors), seen
    assert len(errors) in (0, len(seen)) and len(set(s for s in seen if isinstance(s, str))) <= 1, seen


@pytest.mark.parametrize("name, state, time, mu", ARCS, ids=[a[0] for a in ARCS])
def test_states_alike_in_any_units(name, state, time, mu):
    want = np.array([float(x) for x in universal_two_body_mp(state, time, mu, dps=80)])
    for propagate in (m.propagate_universal, m.propagate_keplerian, m.propagate_lagrangian):
        def call(k, m_):
            return propagate(*scaled(state, time, mu, k, m_)[:3])

        def check(got, k, m_):
            return state_error(got, want * scaled(state, time, mu, k, m_)[3])

        seen = outcomes(call, check)
        if propagate is m.propagate_lagrangian and all(isinstance(s, str) for s in seen):
            continue  # its own iteration's give-up and overflow are kept in the caller's units
        assert_alike(seen)


@pytest.mark.parametrize("name, state, time, mu", ARCS, ids=[a[0] for a in ARCS])
def test_lagrangian_matrices_alike_in_any_units(name, state, time, mu):
    want = universal_stm_mp(state, time, mu, dps=120, step_digits=40)

    def call(k, m_):
        return m.state_transition_matrix_lagrangian(*scaled(state, time, mu, k, m_)[:3])

    def check(got, k, m_):
        s, _, _, d = scaled(state, time, mu, k, m_)
        return matrix_error(got, want * d[:, None] / d[None, :], s)

    assert_alike(outcomes(call, check))


@pytest.mark.parametrize("name, state, time, mu", REYNOLDS_ARCS, ids=[a[0] for a in REYNOLDS_ARCS])
def test_reynolds_matrix_alike_in_any_units(name, state, time, mu):
    final = np.array([float(x) for x in universal_two_body_mp(state, time, mu, dps=120)])
    want = universal_stm_mp(state, time, mu, dps=120, step_digits=40)

    def call(k, m_):
        s, t, mu_, d = scaled(state, time, mu, k, m_)
        return m.state_transition_matrix_reynolds(s, list(final * d), t, mu_)

    def check(got, k, m_):
        s, _, _, d = scaled(state, time, mu, k, m_)
        return matrix_error(got, want * d[:, None] / d[None, :], s)

    assert_alike(outcomes(call, check))
