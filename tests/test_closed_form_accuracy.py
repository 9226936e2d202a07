"""The promise of the closed-form propagators: each returned state lies within 1e-6 of the exact
two-body solution of its float inputs (position over |r|, velocity over |v|), or the call raises.

The reference solves the universal-variable Kepler equation in 50-digit arithmetic from the float
inputs taken as exact (reference.universal_two_body_mp). The cases are the examples of issue 32
(states that came back wrong without an error), a few states of each kind a user reaches (circular
orbits from a position and the circular speed or from e = 0 elements, low eccentricities,
near-equatorial, ordinary and highly eccentric ellipses, near-parabolic orbits, hyperbolas, and
hyperbolas that start far out or cross the pericentre from far out; SI, km, AU/day and mu = 1
units), and states that no closed form resolves in double precision.
"""

import math

import numpy as np
import pytest

from orvik_native import _orvik_native as m
from reference import raises_exactly, universal_two_body_bisected_mp, universal_two_body_mp

PROMISE = 1e-6
FORMS = [m.propagate_keplerian, m.propagate_universal, m.propagate_lagrangian]
MU_EARTH_KM = 398600.4418
MU_EARTH = 398600441800000.0
MU_SUN = 1.32712440018e20
MU_SUN_AU_DAY = 0.0002959122082855911


def relative_error(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return max(np.linalg.norm(got[:3] - want[:3]) / np.linalg.norm(want[:3]),
               np.linalg.norm(got[3:] - want[3:]) / np.linalg.norm(want[3:]))


# --- the examples of the issue -------------------------------------------------------------------

# A circular orbit built from a position and the circular speed: the eccentricity vector is rounding
# noise, and the Keplerian state was off by 2.0 (omega + nu missed the argument of latitude).
CIRCULAR = ([-10141.010639175232, -3273.8908313287416, 1373.5872620977373,
             1.9195984961952477, -5.764120881159438, 0.4335845896334329], 191923.5758350705, MU_EARTH_KM)
# A hyperbola starting far out (mu = 1): the Keplerian state was off by 9.2e-2 (the start's
# anomaly conversion); universal variables resolve it.
FAR_START = ([63772818449.26262, 34244074885.022293, -44557501797.72933,
              0.7502684521359068, 0.40287146913709027, -0.5242059033513861], 14999999999.999987, 1.0)
# A hyperbola crossing the pericentre from far out: universal variables returned a position of
# 2.4e272 (their residual and sums cancel as eps M^2); the element route resolves it.
FAR_CROSSING_KM = ([159659115197.7601, 88671537568.50615, -219804623226.9236,
                    -18.67647946870529, -10.372550105731651, 25.712133443522433], 17827904565.964043, MU_EARTH_KM)
# The same kind in AU/day: the Lagrangian state was off by 10.8; no closed form resolves it to 1e-6.
FAR_CROSSING_AU = ([-2699301318.3787704, 3132380028.7306952, -39620450.57648031,
                    0.0050051680989229175, -0.005808202441368185, 7.346607104979238e-05], 805849663228.6106,
                   MU_SUN_AU_DAY)


@pytest.mark.parametrize("case", [CIRCULAR, FAR_START], ids=["circular", "far_start"])
def test_issue_examples_that_every_form_resolves(case):
    state, time, mu = case
    want = universal_two_body_mp(state, time, mu, dps=50)
    for propagate in FORMS:
        assert relative_error(propagate(state, time, mu), want) < 1e-12, propagate.__name__


def test_far_crossing_handed_over_to_the_element_route():
    state, time, mu = FAR_CROSSING_KM
    want = universal_two_body_mp(state, time, mu, dps=50)
    for propagate in (m.propagate_keplerian, m.propagate_universal):
        assert relative_error(propagate(state, time, mu), want) < 1e-7, propagate.__name__
    assert m.propagate_universal(state, time, mu) == m.propagate_keplerian(state, time, mu)
    # The Lagrangian difference form keeps its give-up rule: the anomaly lies beyond its limit.
    with pytest.raises(m.ConvergenceError, match="^propagate_lagrangian_hyperbolic did not converge after 100"):
        m.propagate_lagrangian(state, time, mu)


def test_far_crossing_resolved_in_quadruple_precision():
    # No closed form resolves it in double precision; universal variables in quad do, and every
    # form returns their state (or its own, where they vouch for it).
    state, time, mu = FAR_CROSSING_AU
    want = universal_two_body_mp(state, time, mu, dps=50)
    for propagate in FORMS:
        assert relative_error(propagate(state, time, mu), want) < PROMISE, propagate.__name__


def hyperbola_crossing(mean_anomaly):
    """mu = 1, a = -1, e = 2: a state inbound at hyperbolic mean anomaly -M, and the time to +M."""
    a, e = -1.0, 2.0
    h = -math.asinh(mean_anomaly / e)
    x, y = a * (math.cosh(h) - e), -a * math.sqrt(e * e - 1) * math.sinh(h)
    rate = 1.0 / (e * math.cosh(h) - 1)
    vx, vy = a * math.sinh(h) * rate, -a * math.sqrt(e * e - 1) * math.cosh(h) * rate
    c, s = math.cos(0.7), math.sin(0.7)
    return [x, y * c, y * s, vx, vy * c, vy * s], 2 * mean_anomaly


def test_crossing_from_far_out_that_no_closed_form_resolves():
    # From 1e18 pericentre distances through the pericentre: the rounding of Kepler's equation
    # against its target exceeds the promise in quad as well.
    state, time = hyperbola_crossing(1e18)
    for propagate in (m.propagate_universal, m.propagate_lagrangian):
        with pytest.raises(m.ConvergenceError) as info:
            propagate(state, time, 1.0)
        assert type(info.value) is m.ConvergenceError
        assert str(info.value) == (f"{propagate.__name__}: the anomaly is not resolved to 1e-6: the rounding of "
                                   "Kepler's equation against its target is too large; no other closed form "
                                   "resolves it, nor universal variables in quadruple precision")
    # From 1e10 out, quad resolves it where double precision does not.
    state, time = hyperbola_crossing(1e10)
    want = universal_two_body_mp(state, time, 1.0, dps=60)
    for propagate in (m.propagate_universal, m.propagate_keplerian):
        assert relative_error(propagate(state, time, 1.0), want) < PROMISE, propagate.__name__


# The universal and Keplerian forms once refused this state, claiming no other closed form
# resolved it, while the difference form did (within 7.2e-9).
FAST_NEAR_ORIGIN = ([-0.001529321777217017, -0.0014227790906706068, -0.001127155643579665,
                     -17.21405040636978, -17.95354917546526, -14.932390640493464], 5984.578657789331, 1.0)


def test_every_form_resolves_what_one_of_them_resolves():
    state, time, mu = FAST_NEAR_ORIGIN
    want = universal_two_body_mp(state, time, mu, dps=50)
    for propagate in FORMS:
        assert relative_error(propagate(state, time, mu), want) < PROMISE, propagate.__name__


# --- a few states of each kind -------------------------------------------------------------------
# (kind, mu, state, time): every form returns each of them within the promise; the comment gives
# the errors of the build before (Keplerian, universal, Lagrangian) where one was off.
KINDS = [
    ("circular_from_position", MU_EARTH, [20845899.137776103, 9308432.319994051, 5744184.342287668,
                                          268.3868328443408, 1704.2400634636028, -3735.703253319953],
     1956.103385961109),  # 1.1e-3, -, -
    ("circular_heliocentric", MU_SUN, [-127777683194.10219, 2536062537.1571074, -99463820327.69966,
                                       -10839.318262697603, 22181.516905974353, 14490.461801135922],
     11612013199.39718),  # 0.27, -, -
    ("circular_from_elements", MU_EARTH_KM, [-6070.704888374834, -3316.6998949061244, 23069.296565073906,
                                             3.2500564597201227, 2.1519866980122804, 1.1646487623437336],
     358.533079270468),  # 0.13, -, -
    ("low_eccentricity", MU_EARTH, [5963973.001640675, -10396197.862505984, 3014286.9974455675,
                                    4950.531925466562, 2773.5438114741332, -229.0851877807498],
     -53570.01617905822),  # 1.7e-5, -, -
    ("near_equatorial", 1.0, [1.3267758172911959, 0.10366200719392848, 2.2266954565876485e-14,
                              -0.15995964589314718, 1.025506175732619, 8.945671882407662e-15], -646.9259661367633),
    ("near_circular_equatorial", MU_SUN, [-894633422016.8539, 375654143639.4044, 9.288147660668058,
                                          -4527.76573442364, -10783.031737208705, 2.7217899377220326e-08],
     47871722738.95355),  # 1.6e-4, -, -
    ("ellipse", MU_SUN_AU_DAY, [-0.2721111812881492, -1.7979373772559053, -0.47777016549843004,
                                0.009263055056862039, -0.002126669763149688, -0.011101124638947421], 7.474024559845828),
    ("ellipse_over_decades", MU_SUN_AU_DAY, [1.7803889695918234, 1.3334323950923435, 5.057169825455061,
                                             -0.003140411345957907, -0.005773550534130729, 0.001347371931610659],
     5152601.90495942),
    ("highly_eccentric", MU_EARTH, [584345015.3789761, -564919406.0566007, 642090998.8894637,
                                    310.6411765848716, -128.276728391935, 213.58898837047496], -5267.893366811984),
    ("near_parabolic", 1.0, [2.4895308170974326, -3.7395159417844743, -5.976369019297491,
                             -0.4811495370713363, -0.005640212288796797, 0.18971215472858596], 1.1555525283745436),
    ("hyperbola", MU_SUN_AU_DAY, [-5.32708371454449, -0.38878358002688623, 2.8399906045660344,
                                  0.21393675034632875, -0.03395682801269122, -0.19004970958854905],
     -57.49942407583759),  # -, 2.4e272 (inf), -
    ("far_crossing", MU_EARTH_KM, [341313377.62783116, -397971243.28843397, -3037134968.986339,
                                   -1.1849856233766, 1.3814948498699773, 10.543596767408363], 1487320239.497692),
    # -, 5.1e-7, 1.9e-6
    ("far_start", MU_SUN, [-3.765391970386887e+19, -2.9811890154830602e+19, 6.864941737872166e+19,
                           12904.148272819059, 10216.653286441937, -23526.428389532357], 2861590785475537.5),
    # 5.5e-6, -, -
    ("nearly_radial", MU_EARTH, [11359084.214610677, -1217707.1586235275, -7753150.333359564,
                                 7478.2631113132475, -802.0020751058577, -5104.286764579787], 268447.6142884286),
]


@pytest.mark.parametrize("kind, mu, state, time", KINDS, ids=[k[0] for k in KINDS])
def test_states_of_each_kind(kind, mu, state, time):
    want = universal_two_body_mp(state, time, mu, dps=50)
    for propagate in FORMS:
        assert relative_error(propagate(state, time, mu), want) < 1e-9, propagate.__name__


# --- long arcs that double precision cannot resolve ---------------------------------------------

def test_nearly_parabolic_ellipse_over_many_revolutions():
    # e = 1 - 1e-6 over 1e4 revolutions: the energy rounds to a relative 1e-10 or so in double, which
    # the mean motion carries over 6e4 rad; in quad it is resolved. (The Lagrangian form is in its
    # near-parabolic band and returns the universal form's state.)
    mu, rp, e = MU_EARTH_KM, 7000.0, 1 - 1e-6
    a = rp / (1 - e)
    p = a * (1 - e * e)
    nu = 2.0
    r = p / (1 + e * math.cos(nu))
    speed = math.sqrt(mu / p)
    state = [r * math.cos(nu), r * math.sin(nu) * 0.6, r * math.sin(nu) * 0.8,
             -speed * math.sin(nu), speed * (e + math.cos(nu)) * 0.6, speed * (e + math.cos(nu)) * 0.8]
    time = 1e4 * 2 * math.pi * math.sqrt(a**3 / mu)
    want = universal_two_body_mp(state, time, mu, dps=60)
    for propagate in FORMS:
        assert relative_error(propagate(state, time, mu), want) < PROMISE, propagate.__name__


def test_batches_and_grid_follow_the_scalar_forms():
    rows = [CIRCULAR, FAR_START, FAR_CROSSING_KM]
    for batch, scalar in ((m.propagate_keplerian_batch, m.propagate_keplerian),
                          (m.propagate_universal_batch, m.propagate_universal)):
        for mu in {row[2] for row in rows}:
            chosen = [row for row in rows if row[2] == mu]
            states = np.array([row[0] for row in chosen])
            times = np.array([row[1] for row in chosen])
            got = batch(states, times, mu, workers=1)
            for k, (state, time, _) in enumerate(chosen):
                assert list(got[k]) == scalar(state, time, mu)
    # A refused row raises the scalar form's error; a row resolved in quad is the scalar state.
    state, time, mu = FAR_CROSSING_AU
    got = m.propagate_lagrangian_batch(np.array([state, state]), np.array([time, 0.5 * time]), mu, workers=2)
    assert [list(row) for row in got] == [m.propagate_lagrangian(state, t, mu) for t in (time, 0.5 * time)]
    state, time = hyperbola_crossing(1e18)
    mu = 1.0
    for batch, scalar in ((m.propagate_universal_batch, m.propagate_universal),
                          (m.propagate_lagrangian_batch, m.propagate_lagrangian)):
        with pytest.raises(m.ConvergenceError) as info:
            batch(np.array([state, state]), np.array([time, 0.5 * time]), mu)
        with pytest.raises(m.ConvergenceError) as scalar_info:
            scalar(state, time, mu)
        assert str(info.value) == str(scalar_info.value)
    # The grid's rows are the scalar Lagrangian states, handed over where the difference form is not
    # resolved (the far start reaches its pericentre near the middle of this grid).
    state, time, mu = FAR_START
    grid = np.linspace(0.0, 2 * time, 5)
    got = m.propagate_lagrangian_grid(state, grid, mu)
    for k, t in enumerate(grid):
        assert list(got[k]) == m.propagate_lagrangian(state, float(t), mu)


# --- very hyperbolic arcs: the safeguarded universal-variable solver in quad -----------------------
# Hyperbolas of e 1e5..1e11 over long arcs, where the residual's terms cancel up to 1e13 to one and
# beyond: Newton's step on the universal Kepler equation moves in rounding noise, in double and in
# quad. (form name, outcome): "ok" to return within the promise, else the refusal the form is built
# to make (exactly equatorial elements; the difference form's give-up on hyperbolas).
GIVES_UP = (m.ConvergenceError, "propagate_lagrangian_hyperbolic did not converge after 100 iterations")
EQUATORIAL = (m.SingularGeometryError, "singular geometry in cartesian_to_classical")
VERY_HYPERBOLIC = [
    # e 4e5 and 6e7, mean anomaly beyond 1e9 e: every form refused, the element route's bound too.
    ([-0.9050894473869253, 0.29086830133091535, -0.3101753109286715,
      -21.20745150274932, 328.78432012415874, 370.20218313335806], 9429797.870683962, 1.0, "ok", "ok", GIVES_UP),
    ([91.34743667406083, 0.0, -75.53941914428808, -522.7572849934683, 0.0, 439.77061133941214],
     82004724.19240844, 1.0, "ok", "ok", GIVES_UP),
    # An exactly equatorial small-body flyby (e about 3e9): no element route.
    ([509423350.52306575, 100949944.84529328, 0.0, -8548.167410465965, -1693.611816703513, 0.0],
     90726.49512117334, 561.8741316640155, "ok", EQUATORIAL, "ok"),
    # Backward from far out through the pericentre: an overflow in double, and a refusal of quad
    # whose iteration did not meet its step tolerance.
    ([-60225243079.82063, -65572258478.49739, -168384595170.26483,
      -112.60641930944762, -122.60402541753231, -314.837854679684], -534829572.37752473, 1.0, "ok", "ok", GIVES_UP),
    ([-42868720660.32364, 0.0, 36063083246.877, -522.7591602050643, 0.0, 439.7683630738254],
     -82004724.19240844, 1.0, "ok", "ok", GIVES_UP),
]


@pytest.mark.parametrize("state, time, mu, universal, keplerian, lagrangian", VERY_HYPERBOLIC)
def test_very_hyperbolic_arcs(state, time, mu, universal, keplerian, lagrangian):
    want = universal_two_body_bisected_mp(state, time, mu)
    for propagate, outcome in zip((m.propagate_universal, m.propagate_keplerian, m.propagate_lagrangian),
                                  (universal, keplerian, lagrangian)):
        if outcome == "ok":
            assert relative_error(propagate(state, time, mu), want) < PROMISE, propagate.__name__
        else:
            raises_exactly(*outcome, propagate, state, time, mu)


def hyperbola_at(e, nu, plane, rp=1.0, mu=1.0):
    """A state of pericentre distance rp and eccentricity e at true anomaly nu, in the x-y plane
    (exactly equatorial) or the x-z plane."""
    p = rp * (1 + e)
    r = p / (1 + e * math.cos(nu))
    h = math.sqrt(mu * p)
    x, y, vx, vy = r * math.cos(nu), r * math.sin(nu), -mu / h * math.sin(nu), mu / h * (e + math.cos(nu))
    return [x, y, 0.0, vx, vy, 0.0] if plane == "xy" else [x, 0.0, y, vx, 0.0, vy]


@pytest.mark.parametrize("e", [1e3, 1e6, 1e9, 1e12, 1e15])
@pytest.mark.parametrize("plane", ["xy", "xz"])
def test_hyperbolas_far_from_the_pericentre_in_both_directions(e, plane):
    # Halfway to the asymptote, over a mean anomaly of 1e8 e either way, in the units of the state.
    nu = 0.5 * math.acos(-1 / e)
    state = hyperbola_at(e, nu, plane)
    n = math.sqrt(1.0 / ((e - 1) ** -3))
    for time in (1e8 * e / n, -1e8 * e / n):
        want = universal_two_body_bisected_mp(state, time, 1.0)
        assert relative_error(m.propagate_universal(state, time, 1.0), want) < PROMISE


@pytest.mark.parametrize("length, unit_time", [(1e-4, 1e4), (1e10, 1.0), (1e6, 1e9), (1.0, 1e-15)])
def test_same_arc_in_other_units(length, unit_time):
    # mu from 1e-20 to 1e30: the quad route's starting value, bracket and stopping rules scale
    # with the problem, so each restatement is resolved.
    state, time, mu = VERY_HYPERBOLIC[0][:3]
    scaled = [c * length for c in state[:3]] + [c * length / unit_time for c in state[3:]]
    scaled_time, scaled_mu = time * unit_time, mu * length**3 / unit_time**2
    want = universal_two_body_bisected_mp(scaled, scaled_time, scaled_mu)
    assert relative_error(m.propagate_universal(scaled, scaled_time, scaled_mu), want) < PROMISE


@pytest.mark.parametrize("tilt", [1e-8, 1e-12, 1e-15])
@pytest.mark.parametrize("speed", [0.5, 2.0])  # of the escape speed: a nearly radial ellipse, a hyperbola
def test_nearly_rectilinear_arcs_through_the_pericentre(tilt, speed):
    # Falling from r = 1 with h / (|r| |v|) = tilt, out again past the pericentre.
    v = speed * math.sqrt(2.0)
    state = [1.0, 0.0, 0.0, -v * math.sqrt(1 - tilt * tilt), v * tilt, 0.0]
    for time in (1.0, -1.0, 0.3):
        want = universal_two_body_bisected_mp(state, time, 1.0)
        assert relative_error(m.propagate_universal(state, time, 1.0), want) < PROMISE


# --- refusals after every route: unresolved, saying what double precision could not do ----------

ENDING = "; no other closed form resolves it, nor universal variables in quadruple precision"
UNRESOLVED = [
    # Across the pericentre from 1e22 m out (Jupiter's mu): the anomaly conversions fail in double,
    # and quad's rounding exceeds the promise. It raised ValueError "invalid true_anomaly".
    (m.propagate_keplerian, [-1.8497511571696122e+22, -3.5880736494228655e+21, 1.1520416819152264e+22,
                             41670.39863931675, 8083.058023191401, -25952.69960959098], 4.539563636942475e+17,
     1.26686534e+17, "the elements do not carry the state in double precision: an anomaly conversion or the "
                     "conversion back leaves its range (far out on a hyperbola)"),
    # The same kind of arc in odd units (mu 2.7e-16): it raised OverflowError "floating-point overflow
    # in universal_kepler_derivative".
    (m.propagate_universal, [-2526960.803315148, 265538.833357143, 999819.6380031002,
                             5.163555566695945e-05, -5.425982545340021e-06, -2.043017149585311e-05],
     118334354841.76918, 2.6592244469801847e-16, "the universal-variable iteration overflows in double precision"),
    # An exactly equatorial crossing from 3.6e16 pericentre distances: the double-precision state
    # lost its radius to zero (it raised SingularGeometryError).
    (m.propagate_universal, [-2.7298162612060496e+16, -2.3154399097044364e+16, 0.0,
                             0.7626149456010651, 0.6468527226083881, 0.0], 1.715277860608262e+17, 1.0,
     "the universal-variable solution rounds the final radius to zero in double precision"),
]


@pytest.mark.parametrize("propagate, state, time, mu, reason", UNRESOLVED)
def test_unresolved_after_every_route(propagate, state, time, mu, reason):
    raises_exactly(m.ConvergenceError, f"{propagate.__name__}: {reason}{ENDING}", propagate, state, time, mu)
    # The batch raises the scalar form's error.
    batch = getattr(m, propagate.__name__ + "_batch")
    raises_exactly(m.ConvergenceError, f"{propagate.__name__}: {reason}{ENDING}", batch, np.array([state]),
                   np.array([time]), mu)


# ---- Reynolds' matrix: nearly rectilinear arcs, other units, a final state off the arc ------------------

from reference import universal_stm_mp  # noqa: E402


def scaled_matrix_error(phi, want, state):
    """Largest entry error relative to the largest entry, both in units of |r0| and |v0|."""
    d = np.array([np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3)
    got = np.array(phi) / d[:, None] * d[None, :]
    want = np.array(want) / d[:, None] * d[None, :]
    return np.abs(got - want).max() / np.abs(want).max()


REYNOLDS_CASES = {
    # h / (|r| |v|) ~ 1e-9: Y(t) Y(0)^-1 is not resolved in double or quad; the Lagrangian matrix of
    # the same arc is, and the final state given is the arc's.
    "nearly rectilinear": (
        [813897.490512528, -16390.996086264855, -11882140.142195905,
         -0.0012985931099192376, 2.615223013466517e-05, 0.018958241669047263],
        [1639613.3260956188, -33020.00048705485, -23936817.039241616,
         -0.0009156246484423652, 1.8439668519342414e-05, 0.01336726125408661],
        -776563559.9359077, 2147.135024942355),
    # Small-body flybys restated with mu = 1 and |r0| = 1 (|v0| ~ 1e7): resolved in SI units, and
    # now in these (the second exactly equatorial).
    "flyby, mu = 1": (
        [0.3639424718462842, 0.32662717075096237, -0.8722732189593113,
         -2671614.927779716, -2397594.7801540047, 6404394.526009957],
        [0.5678746030992353, 0.5096425478225761, -1.3611392645459652,
         -2671614.9277796983, -2397594.780153989, 6404394.526009914],
        -7.633290603838353e-08, 1.0),
    "equatorial flyby, mu = 1": (
        [-0.9963764135931843, 0.08505317416289351, 0.0, 74071948.31149842, 0.0, 0.0],
        [1.0608883527856907, 0.08505317416288899, 0.0, 74071948.31149842, -3.1637474455325436e-07, 0.0],
        2.7773871394976102e-08, 1.0),
}


@pytest.mark.parametrize("case", sorted(REYNOLDS_CASES))
def test_reynolds_matrix_resolved_by_another_route(case):
    initial, final, time, mu = REYNOLDS_CASES[case]
    want = universal_stm_mp(initial, time, mu, dps=50)
    assert scaled_matrix_error(m.state_transition_matrix_reynolds(initial, final, time, mu), want, initial) < PROMISE


def test_reynolds_matrix_the_same_in_other_units():
    # The nearly rectilinear arc in metres and seconds, in kilometres and hours or days, and in feet and
    # minutes: each returns, and the matrices agree once scaled back. (With mu = 1 and |r0| = 1 a pivot
    # of Y(0) falls below 2^-52: the absolute pivot rule refuses it.)
    initial, final, time, mu = REYNOLDS_CASES["nearly rectilinear"]
    reference = np.array(m.state_transition_matrix_reynolds(initial, final, time, mu))
    for length, duration in ((1e3, 3600.0), (1e3, 86400.0), (0.3048, 60.0)):
        d = np.array([length] * 3 + [length / duration] * 3)
        phi = m.state_transition_matrix_reynolds(list(np.array(initial) / d), list(np.array(final) / d),
                                                 time / duration, mu * duration**2 / length**3)
        assert scaled_matrix_error(np.array(phi) * d[:, None] / d[None, :], reference, initial) < PROMISE


def test_reynolds_matrix_of_a_final_state_near_the_arcs():
    # Near zero energy (mu ~ 1e6): the matrix is formed in quad and is very sensitive to its final
    # state (one 3e-6 off gives a matrix 1.3e3 off the arc's). The exact final state and one 1e-9 off,
    # as a closed form's may be, give the arc's matrix.
    initial = [734.2793490434701, -1092.988691925594, 0.0, 17.97628699139111, 33.73284515331121, 0.0]
    time, mu = -96.80008150863068, 961908.8090141551
    final = [-1284.2779974929774, -3078.116870788153, 0.0, 19.98636691237371, 13.317337233191983, 0.0]
    want = universal_stm_mp(initial, time, mu, dps=50)
    for departure in (0.0, 1e-9):
        moved = [x * (1 + departure) for x in final]
        phi = m.state_transition_matrix_reynolds(initial, moved, time, mu)
        assert scaled_matrix_error(phi, want, initial) < PROMISE


@pytest.mark.parametrize("initial, time, mu", [
    # A small-body flyby (mu ~ 16 m^3/s^2): the matrix moves with its final state a thousand times
    # faster than the state, and propagate_universal's state, right to its promise, is a few ulps off.
    ([-125835436.79958192, -149429194.4728898, -143346249.81864664,
      3099.007498932848, 3680.04238312089, 3530.215459648462], 133478.60094724482, 15.807051644254704),
    # A nearly radial fall onto a small body (mu = 0.1): its matrix from that state was 0.2 off.
    ([0.0, -996692.3117178433, 1850483.3233852945, 0.0, 1254.2826397552435, -2328.7317618437787],
     794.6313669403585, 0.1),
])
def test_reynolds_matrix_of_a_closed_form_final_state(initial, time, mu):
    # Reynolds' matrix measures the state given against the arc where the matrix is that sensitive to
    # it, and counts its departure: the matrix of propagate_universal's final state is the arc's.
    final = m.propagate_universal(initial, time, mu)
    phi = m.state_transition_matrix_reynolds(initial, final, time, mu)
    assert scaled_matrix_error(phi, universal_stm_mp(initial, time, mu, dps=50), initial) < PROMISE


def test_reynolds_matrix_of_a_state_off_a_nearly_parabolic_arc():
    # Energy zero as computed in double, from 1.2 km at 1.5e9 m/s out to 1e19 m: the matrix reaches
    # 1e41 in units of |r0| and |v0|, and the final state given lies 1.4e-7 off the arc. Neither its
    # own matrix (its departure counted) nor the arc's with the quad state's bound of magnitudes (an
    # estimate of 1.08e-7) is resolved; the arc's matrix is returned all the same. In units of 2^10 m
    # and 2^12 s (the same orbit, every input scaled exactly) too.
    initial = [654.2811778952561, -789.3466585601669, -594.251147481814,
               -753232095.6144141, 960034711.0090332, 865046204.5128856]
    final = [4.4720448545191e+18, -6.073163191139977e+18, -6.452179257883206e+18,
             -5.157997609399049, 7.004705768793671, 7.4418614964565295]
    time, mu = -5.0326981131430506e+26, 1.3256471239010822e+21
    want = universal_stm_mp(initial, time, mu, dps=150, step_digits=70)
    for length, duration in ((1.0, 1.0), (2.0**10, 2.0**12)):
        d = np.array([length] * 3 + [length / duration] * 3)
        phi = m.state_transition_matrix_reynolds(list(np.array(initial) / d), list(np.array(final) / d),
                                                 time / duration, mu * duration**2 / length**3)
        assert scaled_matrix_error(np.array(phi) * d[:, None] / d[None, :], want, initial) < PROMISE


def test_reynolds_matrix_of_a_closed_form_state_within_the_quad_bound():
    # A far departure (e = 2.6e10, out to 5e34 m): the final state of propagate_universal is 1e-8 off
    # the arc, inside the bound of the arc's state in quad, and the matrix (1e13 in units of |r0| and
    # |v0|) moves by over a hundred times its size with it. Taken as exact but for its rounding, its
    # pair's matrix came back 135 off; its departure from the arc is counted.
    initial = [1.1400122550175509e+23, -7.803725797086992e+22, -9.279182599863335e+22,
               -2405810212.7831054, 1646849245.4995863, 1958220375.8501487]
    time, mu = 1.3738301874069188e+25, 1.3271244004127942e+20
    phi = m.state_transition_matrix_reynolds(initial, m.propagate_universal(initial, time, mu), time, mu)
    want = universal_stm_mp(initial, time, mu, dps=120, step_digits=45, bisected=True)
    assert scaled_matrix_error(phi, want, initial) < PROMISE


# --- Lagrangian matrices from a final state that a closed form resolved --------------------------
# Where the difference form's partials are not resolved and universal variables in quad give no
# matrix that passes, Reynolds' matrix of a final state resolved in double (the Lagrangian state, or
# universal variables' or the elements' where their estimates pass) serves, with that state's bound.
# The reference differentiates the 60-digit universal-variable solution of the float inputs.

def scaled_matrix(phi, state):
    """phi in units of the initial length and speed, as the matrices' promise measures it."""
    state = np.asarray(state, dtype=float)
    d = np.array([np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3)
    return np.asarray(phi) / d[:, None] * d[None, :]


def matrix_error(phi, want, state):
    got, want = scaled_matrix(phi, state), scaled_matrix(want, state)
    return np.abs(got - want).max() / np.abs(want).max()


RESOLVED_END_MATRICES = [
    # A small-body flyby (mu = 14.6 m^3/s^2 at 3.3 km/s) through its pericentre: the partials cancel
    # there and quad's iteration gives up; the Lagrangian state itself is resolved.
    ("flyby", [-104025933.75035056, 170663596.58141255, -105861259.22407469,
               1521.482000268739, -2496.725544608753, 1549.0308213024914], 6411.005673513729, 14.631147327046834, 60, 25),
    # An arc of 2.9e-16 on a hyperbola of e ~ 1e13: quad's iteration cannot step that short.
    ("short_arc", [-0.9718596902463587, -0.23556048580831995, 0.0, 1235300.5116750249, -5096520.193181124, 0.0],
     -2.879407269603741e-16, 1.0, 60, 25),
    # At the pericentre of a nearly rectilinear ellipse (h / (|r| |v|) = 7e-9): the difference form's
    # estimate lies far above its error; Reynolds' matrix in quad passes block by block (its velocity
    # rows, largest in the scaled units, are far smaller as returned).
    ("rectilinear_pericentre", [-21.909462379178454, -8.335572390827744, 8.449899973384163,
                                0.21763139072650226, 0.08279903064814584, -0.08393467062617994],
     63.42564984986768, 1.0, 60, 25),
    # A fall through the pericentre of an ellipse with h / (|r| |v|) = 1.2e-12, its velocity 86 times its
    # position in these units: the difference-form matrix is resolved block by block (as returned, the
    # velocity rows' error is not stretched over the position rows).
    ("radial_fall", [0.18053384995269856, 0.0, 0.0, -15.534542063846336, 0.0, 1.821613153833364e-11],
     0.013135390918162035, 7.167815802155095, 60, 25),
    # A long ellipse (1.7e6 revolutions) in units of 8.6e-12 m and 4e-17 m^3/s^2: as returned, the
    # velocity-position block is stretched by |v0| / |r0| = 3.6e8, but its own error is far smaller.
    ("odd_units", [-3.716861616549556e-12, 2.055958267050468e-12, -7.4698627843732e-12,
                   -0.0006678133686529596, 0.0029199631151532865, -0.0007782962815996684],
     -1058820205050703.0, 4.1151807759127405e-17, 130, 60),
]


@pytest.mark.parametrize("name, state, time, mu, dps, step", RESOLVED_END_MATRICES,
                         ids=[c[0] for c in RESOLVED_END_MATRICES])
def test_lagrangian_matrix_from_a_resolved_final_state(name, state, time, mu, dps, step):
    from reference import universal_stm_mp

    phi = m.state_transition_matrix_lagrangian(state, time, mu)
    want = universal_stm_mp(state, time, mu, dps=dps, step_digits=step)
    assert matrix_error(phi, want, state) < PROMISE
    assert np.abs(np.asarray(phi) - want).max() < PROMISE * np.abs(want).max()  # as returned
    final, with_state = m.propagate_lagrangian_with_stm(state, time, mu)
    assert with_state == phi and final == m.propagate_lagrangian(state, time, mu)
    finals, stms = m.propagate_lagrangian_with_stm_batch(np.array([state, state]), np.array([0.0, time]), mu)
    assert stms[1].tolist() == phi and list(finals[1]) == final
