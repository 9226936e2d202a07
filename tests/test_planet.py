"""Planet: the JPL low-precision and Keplerian ephemerides and the batch queries.

The low-precision states are checked against the published element table
evaluated here (linear elements, Kepler's equation by Newton, perifocal frame
rotated by the three angles); the Keplerian states against propagate_lagrangian
and against a mean-anomaly advance written here; periods against 2 pi sqrt(a^3/mu).
"""

import inspect
import math
import os
import threading

import numpy as np
import pytest

from orvik_native import _orvik_native as on

Planet = on.Planet
AU = 149597870700.0
DEG = 0.017453292519943295
MU_SUN = 1.3271244004127942e20
MU_EARTH = 3.986004418e14
TWO_PI = 2.0 * math.pi

# The published table: J2000 a (AU), e, i, L, varpi, Omega (degrees), their rates
# per Julian century, then body mu, radius and the safe-radius factor.
JPL_TABLE = {
    "mercury": ((0.38709927, 0.20563593, 7.00497902, 252.2503235, 77.45779628, 48.33076593),
                (3.7e-7, 1.906e-5, -0.00594749, 149472.67411175, 0.16047689, -0.12534081),
                2.2032e13, 2440000.0, 1.1),
    "venus": ((0.72333566, 0.00677672, 3.39467605, 181.9790995, 131.60246718, 76.67984255),
              (3.9e-6, -4.107e-5, -0.0007889, 58517.81538729, 0.00268329, -0.27769418),
              3.24859e14, 6052000.0, 1.1),
    "earth": ((1.00000261, 0.01671123, -1.531e-5, 100.46457166, 102.93768193, 0.0),
              (5.62e-6, -4.392e-5, -0.01294668, 35999.37244981, 0.32327364, 0.0),
              3.986004418e14, 6378000.0, 1.1),
    "mars": ((1.52371034, 0.0933941, 1.84969142, -4.55343205, -23.94362959, 49.55953891),
             (1.847e-5, 7.882e-5, -0.00813131, 19140.30268499, 0.44441088, -0.29257343),
             4.2828e13, 3397000.0, 1.1),
    "jupiter": ((5.202887, 0.04838624, 1.30439695, 34.39644051, 14.72847983, 100.47390909),
                (-0.00011607, -0.00013253, -0.00183714, 3034.74612775, 0.21252668, 0.20469106),
                1.26686534e17, 71492000.0, 9.0),
    "saturn": ((9.53667594, 0.05386179, 2.48599187, 49.95424423, 92.59887831, 113.66242448),
               (-0.0012506, -0.00050991, 0.00193609, 1222.49362201, -0.41897216, -0.28867794),
               3.7931187e16, 60330000.0, 1.1),
    "uranus": ((19.18916464, 0.04725744, 0.77263783, 313.23810451, 170.9542763, 74.01692503),
               (-0.00196176, -4.397e-5, -0.00242939, 428.48202785, 0.40805281, 0.04240589),
               5.793939e15, 25362000.0, 1.1),
    "neptune": ((30.06992276, 0.00859048, 1.77004347, -55.12002969, 44.96476227, 131.78422574),
                (0.00026291, 5.105e-5, 0.00035372, 218.45945325, -0.32241464, -0.00508664),
                6.836529e15, 24622000.0, 1.1),
}
JPL_EPOCHS = [-73047.5, -36524.25, -7000.0, 0.5, 3652.0, 9131.75, 18262.9]


# --- independent references ---------------------------------------------------

def wrap(angle):
    """Angle reduced to (-pi, pi]."""
    r = math.fmod(angle, TWO_PI)
    if r > math.pi:
        r -= TWO_PI
    elif r <= -math.pi:
        r += TWO_PI
    return r


def kepler_eccentric(mean, e):
    """Eccentric anomaly of an elliptic mean anomaly by Newton's method."""
    m = wrap(mean)
    big_e = m if e < 0.8 else math.pi
    for _ in range(50):
        step = (big_e - e * math.sin(big_e) - m) / (1.0 - e * math.cos(big_e))
        big_e -= step
        if abs(step) < 1e-15:
            break
    return big_e


def rotate(vector, node, inclination, argument):
    """Perifocal (x, y) to the reference frame: Rz(node) Rx(inclination) Rz(argument)."""
    x, y = vector
    co, so = math.cos(argument), math.sin(argument)
    ci, si = math.cos(inclination), math.sin(inclination)
    cn, sn = math.cos(node), math.sin(node)
    x1, y1 = co * x - so * y, so * x + co * y
    y2, z2 = ci * y1, si * y1
    return [cn * x1 - sn * y2, sn * x1 + cn * y2, z2]


def ellipse_state(a, e, i, node, argument, big_e, mu):
    """Cartesian state on an ellipse from its eccentric anomaly."""
    root = math.sqrt(1.0 - e * e)
    n = math.sqrt(mu / a**3)
    denominator = 1.0 - e * math.cos(big_e)
    position = (a * (math.cos(big_e) - e), a * root * math.sin(big_e))
    velocity = (-a * n * math.sin(big_e) / denominator, a * n * root * math.cos(big_e) / denominator)
    return rotate(position, node, i, argument) + rotate(velocity, node, i, argument)


def jpl_elements(name, epoch):
    """The table's linear elements at an epoch: a (m), e, i, Omega, omega (rad), M (rad) and E."""
    values, rates = JPL_TABLE[name][:2]
    t = (epoch - 0.5) / 36525.0
    a, e, i, mean_longitude, varpi, node = (v + t * r for v, r in zip(values, rates))
    mean = (mean_longitude - varpi) * DEG
    return a * AU, e, i * DEG, node * DEG, (varpi - node) * DEG, mean, kepler_eccentric(mean, e)


def true_from_eccentric(big_e, e):
    return math.atan2(math.sqrt(1.0 - e * e) * math.sin(big_e), math.cos(big_e) - e)


def close_angle(actual, expected, tolerance=1e-12):
    return abs(wrap(actual - expected)) <= tolerance


def assert_state_close(actual, expected, rtol):
    actual, expected = np.asarray(actual), np.asarray(expected)
    r, v = np.linalg.norm(expected[:3]), np.linalg.norm(expected[3:])
    assert np.max(np.abs(actual[:3] - expected[:3])) <= rtol * r
    assert np.max(np.abs(actual[3:] - expected[3:])) <= rtol * v


def vis_viva_period(state, mu):
    r = math.sqrt(sum(x * x for x in state[:3]))
    v2 = sum(x * x for x in state[3:])
    a = 1.0 / (2.0 / r - v2 / mu)
    return TWO_PI * math.sqrt(a**3 / mu)


def raises(kind, text, call, *args, **kwargs):
    with pytest.raises(kind) as info:
        call(*args, **kwargs)
    assert str(info.value) == text
    return info


LEO = [7.0e6, 0.0, 0.0, 0.0, 7.5e3, 1.0e3]
HYPERBOLIC = [7.0e6, 0.0, 0.0, 0.0, 1.5e4, 1.0e3]
SOLAR_HYPERBOLA = [AU, 0.0, 0.0, 0.0, 4.5e4, 2.0e3]


# --- class -----------------------------------------------------------------------

ENTRIES = ["vsop2013", "vsop2013_available", "vsop2013_minimum_threshold", "vsop2013_supported_bodies",
           "jpl_low_precision", "jpl_supported_bodies", "keplerian_from_state", "keplerian_from_classical",
           "state", "states", "acceleration_batch", "elements_batch", "period_batch", "acceleration",
           "elements", "period", "name", "central_mu", "body_mu", "radius", "safe_radius", "has_acceleration"]

SIGNATURES = {
    "vsop2013": ("(name, threshold=1e-05)", "Construct a VSOP2013 analytical planetary ephemeris."),
    "vsop2013_available": ("()", "Return whether VSOP2013 coefficient data is compiled in."),
    "vsop2013_minimum_threshold": ("()", "Return the smallest embedded VSOP2013 coefficient threshold."),
    "vsop2013_supported_bodies": ("()", "Return the canonical names supported by VSOP2013."),
    "jpl_low_precision": ("(name, safe_radius=None)",
                          "Construct a JPL low-precision heliocentric planetary ephemeris."),
    "jpl_supported_bodies": ("()", "Return the canonical names supported by the JPL low-precision model."),
    "keplerian_from_state": ("(reference_epoch_mjd2000, state, central_mu, name='Unknown', body_mu=None, "
                             "radius=None, safe_radius=None)",
                             "Construct a Keplerian planet from a reference Cartesian state."),
    "keplerian_from_classical": ("(reference_epoch_mjd2000, elements, central_mu, name='Unknown', body_mu=None, "
                                 "radius=None, safe_radius=None)",
                                 "Construct a Keplerian planet from classical true-anomaly elements."),
    "state": ("(self, /, epoch_mjd2000)", "Evaluate `[x,y,z,vx,vy,vz]` at an MJD2000 epoch."),
    "states": ("(self, /, epochs_mjd2000, workers=0)",
               "Evaluate an epoch array in parallel while releasing the Python GIL."),
    "acceleration": ("(self, /, epoch_mjd2000)", "Evaluate optional Cartesian acceleration."),
    "acceleration_batch": ("(self, /, epochs_mjd2000, workers=0)",
                           "Evaluate an acceleration epoch batch while releasing the Python GIL."),
    "elements": ("(self, /, epoch_mjd2000, representation='classical_true')",
                 "Return osculating elements in the named representation."),
    "elements_batch": ("(self, /, epochs_mjd2000, representation='classical_true', workers=0)",
                       "Evaluate an orbital-element epoch batch while releasing the GIL."),
    "period": ("(self, /, epoch_mjd2000)", "Return orbital period in seconds, or `None` for a hyperbolic orbit."),
    "period_batch": ("(self, /, epochs_mjd2000, workers=0)",
                     "Evaluate an orbital-period epoch batch while releasing the GIL."),
    "has_acceleration": ("(self, /)", "Return whether this provider has native acceleration support."),
}
PROPERTIES = {
    "name": "Provider/body name.",
    "central_mu": "Central-body gravitational parameter when available.",
    "body_mu": "Provider-body gravitational parameter when available.",
    "radius": "Physical radius when available.",
    "safe_radius": "Safe encounter radius when available.",
}


def test_class_interface():
    assert Planet.__name__ == "Planet" and Planet.__bases__ == (object,)
    assert "Planet" in on.__all__
    with pytest.raises(TypeError):
        Planet()
    with pytest.raises(TypeError):
        type("Sub", (Planet,), {})
    assert not hasattr(Planet.jpl_low_precision("earth"), "__dict__")
    # the methods come in their order, then the properties
    entries = [n for n in vars(Planet) if not n.startswith("__")]
    assert set(entries) == set(ENTRIES)
    methods = [n for n in ENTRIES if n not in PROPERTIES]
    assert entries == methods + list(PROPERTIES)
    for name, (signature, summary) in SIGNATURES.items():
        member = getattr(Planet, name)
        assert str(inspect.signature(member)) == signature, name
        assert member.__doc__.splitlines()[-1] == summary, name
    for name, doc in PROPERTIES.items():
        assert vars(Planet)[name].__doc__ == doc
        with pytest.raises(AttributeError):
            setattr(Planet.jpl_low_precision("earth"), name, 1.0)


# --- VSOP2013 planets ----------------------------------------------------------------------

VSOP_BODIES = ["mercury", "venus", "earth_moon", "mars", "jupiter", "saturn", "uranus", "neptune", "pluto"]


def test_vsop2013_factory_and_constants():
    assert Planet.vsop2013_available() is True
    assert Planet.vsop2013_minimum_threshold() == 1e-9
    assert Planet.vsop2013_supported_bodies() == VSOP_BODIES
    mars = Planet.vsop2013("Mars")
    assert mars.name == "vsop2013 mars, threshold=0.00001"
    assert (mars.central_mu, mars.body_mu, mars.radius, mars.safe_radius) == (None,) * 4
    assert Planet.vsop2013("EARTH_Moon").name == "vsop2013 earth_moon, threshold=0.00001"
    assert Planet.vsop2013("pluto", threshold=1e-3).name == "vsop2013 pluto, threshold=0.001"
    assert Planet.vsop2013("mercury", 1e-9).name == "vsop2013 mercury, threshold=0.000000001"
    raises(ValueError, "invalid name: supported names are mercury, venus, earth_moon, mars, jupiter, saturn, "
           "uranus, neptune, and pluto", Planet.vsop2013, "earth")
    raises(ValueError, "threshold must be finite", Planet.vsop2013, "mars", math.nan)
    raises(ValueError, "invalid threshold: must be at least 1e-9; lower-threshold coefficients are not embedded",
           Planet.vsop2013, "mars", 0.99e-9)
    with pytest.raises(TypeError) as info:
        Planet.vsop2013("mars", None)
    assert "threshold" in str(info.value.__notes__)
    with pytest.raises(TypeError) as info:
        Planet.vsop2013(None)
    assert "name" in str(info.value.__notes__)


def test_vsop2013_queries():
    mars = Planet.vsop2013("mars")
    unsupported = "vsop2013 mars, threshold=0.00001 does not support central_mu"
    for query in (mars.period, mars.elements, mars.state):
        raises(ValueError, "epoch_mjd2000 must be finite", query, math.nan)
    raises(on.UnsupportedCapabilityError, unsupported, mars.period, 0.5)
    raises(on.UnsupportedCapabilityError, unsupported, mars.elements, 0.5, "modified_equinoctial")
    raises(on.UnsupportedCapabilityError, "vsop2013 mars, threshold=0.00001 does not support acceleration",
           mars.acceleration, math.nan)
    assert mars.has_acceleration() is False
    epochs = np.array([-20000.0, 0.5, 7000.25, 40000.0])
    for workers in (0, 1, 2):
        assert mars.states(epochs, workers).tolist() == [mars.state(t) for t in epochs]
        raises(on.UnsupportedCapabilityError, unsupported, mars.period_batch, epochs, workers)
        raises(ValueError, "epoch_mjd2000 must be finite", mars.elements_batch,
               np.array([math.nan, 1.0]), "classical_true", workers)
        raises(on.UnsupportedCapabilityError, unsupported, mars.elements_batch,
               np.array([1.0, math.nan]), "classical_true", workers)
    assert mars.period_batch(np.array([])) == [] and mars.elements_batch(np.array([])).shape == (0, 6)


@pytest.mark.parametrize("name, jpl", [("mercury", "mercury"), ("earth_moon", "earth"), ("mars", "mars"),
                                       ("jupiter", "jupiter"), ("neptune", "neptune")])
def test_vsop2013_agrees_with_the_low_precision_table(name, jpl):
    # Two independent theories: the low-precision ecliptic states rotated to the
    # equator by the J2000 obliquity agree with VSOP2013 to the table's accuracy
    # (its elements are fitted to positions, so velocities agree less closely).
    obliquity = 84381.406 / 3600.0 * DEG
    c, s = math.cos(obliquity), math.sin(obliquity)
    vsop, low = Planet.vsop2013(name), Planet.jpl_low_precision(jpl)
    for epoch in (-30000.0, 0.5, 9000.0):
        x, y, z, vx, vy, vz = low.state(epoch)
        equatorial = [x, c * y - s * z, s * y + c * z, vx, c * vy - s * vz, s * vy + c * vz]
        actual = vsop.state(epoch)
        assert_state_close(actual[:3] + equatorial[3:], equatorial, 2e-3)
        assert_state_close(equatorial[:3] + actual[3:], equatorial, 1e-2)


# --- JPL low-precision provider -------------------------------------------------------

@pytest.mark.parametrize("name", list(JPL_TABLE))
def test_jpl_states_follow_the_element_table(name):
    planet = Planet.jpl_low_precision(name.upper())
    for epoch in JPL_EPOCHS:
        a, e, i, node, argument, mean, big_e = jpl_elements(name, epoch)
        expected = ellipse_state(a, e, i, node, argument, big_e, MU_SUN)
        assert_state_close(planet.state(epoch), expected, 1e-12)


@pytest.mark.parametrize("name", list(JPL_TABLE))
def test_jpl_elements_and_periods(name):
    planet = Planet.jpl_low_precision(name)
    for epoch in JPL_EPOCHS:
        a, e, i, node, argument, mean, big_e = jpl_elements(name, epoch)
        true = planet.elements(epoch)
        assert true[:5] == pytest.approx([a, e, i, node, argument], rel=1e-15, abs=1e-15)
        assert close_angle(true[5], true_from_eccentric(big_e, e))
        mean_row = planet.elements(epoch, "classical_mean")
        assert mean_row[:5] == true[:5]
        assert -math.pi <= mean_row[5] <= math.pi and close_angle(mean_row[5], mean, 1e-11)
        assert planet.period(epoch) == pytest.approx(TWO_PI * math.sqrt(a**3 / MU_SUN), rel=1e-12)


def test_jpl_j2000_column_and_parameters():
    earth = Planet.jpl_low_precision("Earth")
    row = earth.elements(0.5)
    assert row[0] == 1.00000261 * AU and row[1] == 0.01671123
    assert row[3] == 0.0 and row[4] == 102.93768193 * DEG
    assert earth.name == "earth(jpl_lp)"
    assert (earth.central_mu, earth.body_mu, earth.radius) == (MU_SUN, 3.986004418e14, 6378000.0)
    assert earth.safe_radius == 6378000.0 * 1.1 == 7015800.000000001
    for name, (_, _, body_mu, radius, factor) in JPL_TABLE.items():
        planet = Planet.jpl_low_precision(name)
        assert (planet.body_mu, planet.radius, planet.safe_radius) == (body_mu, radius, radius * factor)
    jupiter = Planet.jpl_low_precision("Jupiter")
    assert (jupiter.radius, jupiter.safe_radius) == (71492000.0, 643428000.0)
    assert Planet.jpl_supported_bodies() == list(JPL_TABLE)


def test_jpl_safe_radius_override():
    assert Planet.jpl_low_precision("mars", None).safe_radius == 3397000.0 * 1.1
    assert Planet.jpl_low_precision("mars", safe_radius=3397000.0).safe_radius == 3397000.0
    assert Planet.jpl_low_precision("mars", safe_radius=5e6).safe_radius == 5e6
    assert Planet.jpl_low_precision("mars", 5e6).radius == 3397000.0
    raises(ValueError, "invalid safe_radius: must be at least the physical radius",
           Planet.jpl_low_precision, "mars", safe_radius=3396999.9)
    raises(ValueError, "safe_radius must be finite", Planet.jpl_low_precision, "mars", safe_radius=math.inf)
    # the name is checked first
    raises(ValueError, "invalid name: supported names are mercury, venus, earth, mars, jupiter, saturn, uranus, "
           "and neptune", Planet.jpl_low_precision, "moon", safe_radius=math.nan)


@pytest.mark.parametrize("bad", ["earth_moon", "pluto", "", "earth ", "\u00e9arth", "\udcff"])
def test_jpl_refuses_other_names(bad):
    raises(ValueError, "invalid name: supported names are mercury, venus, earth, mars, jupiter, saturn, uranus, "
           "and neptune", Planet.jpl_low_precision, bad)


def test_jpl_epoch_window():
    mars = Planet.jpl_low_precision("mars")
    window = ("invalid epoch_mjd2000: JPL low-precision ephemerides require -73048 < epoch < 18263 "
              "(approximately 1800-2050)")
    for epoch in (-73048.0, 18263.0, -1e300, 1e300):
        for query in (mars.state, mars.elements, mars.period):
            raises(ValueError, window, query, epoch)
    for epoch in (math.nan, math.inf, -math.inf):
        for query in (mars.state, mars.elements, mars.period):
            raises(ValueError, "epoch_mjd2000 must be finite", query, epoch)
    for epoch in (math.nextafter(-73048.0, 0.0), math.nextafter(18263.0, 0.0)):
        assert len(mars.state(epoch)) == 6 and mars.period(epoch) > 0.0


def test_jpl_equinoctial_rows_and_the_negative_earth_inclination():
    venus = Planet.jpl_low_precision("venus")
    for epoch in (-30000.0, 0.5, 12000.0):
        true = venus.elements(epoch)
        for retrograde, text in ((False, "modified_equinoctial"), (True, "modified_equinoctial_retrograde")):
            assert venus.elements(epoch, text) == on.classical_to_modified_equinoctial(true, retrograde)
    earth = Planet.jpl_low_precision("earth")
    before = earth.elements(-20000.0)
    assert before[2] > 0.0
    assert earth.elements(-20000.0, "modified_equinoctial") == on.classical_to_modified_equinoctial(before)
    for epoch in (-40.0, 0.5, 9000.0):
        assert earth.elements(epoch)[2] < 0.0 and earth.elements(epoch, "classical_mean")[2] < 0.0
        assert len(earth.state(epoch)) == 6
        for text in ("modified_equinoctial", "modified_equinoctial_retrograde"):
            raises(ValueError, "invalid inclination: must lie in 0..=pi", earth.elements, epoch, text)


# --- Keplerian provider ----------------------------------------------------------------

def test_keplerian_from_state_follows_lagrangian_propagation():
    planet = Planet.keplerian_from_state(0.25, LEO, MU_EARTH, name="Sat 1", body_mu=1.0, radius=2.0,
                                         safe_radius=3.0)
    assert (planet.name, planet.central_mu, planet.body_mu, planet.radius, planet.safe_radius) == \
        ("Sat 1", MU_EARTH, 1.0, 2.0, 3.0)
    assert planet.state(0.25) == LEO
    period = vis_viva_period(LEO, MU_EARTH)
    for epoch in (-3.0, 0.0, 0.2500001, 0.3, 7.75, 400.0):
        dt = (epoch - 0.25) * 86400.0
        state = planet.state(epoch)
        assert state == on.propagate_lagrangian(LEO, dt, MU_EARTH)
        assert planet.elements(epoch) == on.cartesian_to_classical(state, MU_EARTH)
        assert planet.elements(epoch, "modified_equinoctial_retrograde") == \
            on.cartesian_to_modified_equinoctial(state, MU_EARTH, True)
        assert planet.period(epoch) == pytest.approx(period, rel=1e-12)


def test_keplerian_from_classical_advances_the_mean_anomaly():
    elements = [2.4e7, 0.6, 0.9, 1.1, 2.3, 0.4]
    a, e, i, node, argument, nu = elements
    planet = Planet.keplerian_from_classical(10.0, elements, MU_EARTH)
    assert planet.name == "Unknown" and (planet.body_mu, planet.radius, planet.safe_radius) == (None,) * 3
    assert planet.state(10.0) == on.classical_to_cartesian(elements, MU_EARTH)
    big_e0 = 2.0 * math.atan(math.sqrt((1 - e) / (1 + e)) * math.tan(nu / 2))
    mean0 = big_e0 - e * math.sin(big_e0)
    n = math.sqrt(MU_EARTH / a**3)
    for epoch in (9.0, 10.3, 11.0, 30.5):
        mean = mean0 + n * (epoch - 10.0) * 86400.0
        big_e = kepler_eccentric(mean, e)
        assert_state_close(planet.state(epoch), ellipse_state(a, e, i, node, argument, big_e, MU_EARTH), 1e-10)
        row = planet.elements(epoch, "classical_mean")
        assert row[:5] == pytest.approx(elements[:5], rel=1e-11)
        assert close_angle(row[5], mean, 1e-10)
        assert planet.period(epoch) == pytest.approx(TWO_PI / n, rel=1e-12)


def test_keplerian_reference_epoch_is_kept_in_whole_microseconds():
    # 1e-10 days is 8.64 microseconds, kept as 8: the state at 8 microseconds is the
    # reference state, the one at 1e-10 days lies 0.64 microseconds further on.
    planet = Planet.keplerian_from_state(1e-10, LEO, MU_EARTH)
    assert planet.state(8 / 8.64e10) == LEO
    moved = planet.state(1e-10)
    assert moved == on.propagate_lagrangian(LEO, (1e-10 - 8 / 8.64e10) * 86400.0, MU_EARTH) != LEO
    assert Planet.keplerian_from_state(-1e-10, LEO, MU_EARTH).state(-8 / 8.64e10) == LEO
    assert Planet.keplerian_from_state(0.1, LEO, MU_EARTH).state(0.1) == LEO
    assert Planet.keplerian_from_state(1e8, LEO, MU_EARTH).state(1e8) == LEO


def test_keplerian_hyperbolic_orbit():
    planet = Planet.keplerian_from_state(0.0, HYPERBOLIC, MU_EARTH)
    assert planet.period(0.0) is None and planet.period(0.01) is None
    assert planet.period_batch(np.array([0.0, 0.01])) == [None, None]
    assert planet.elements(0.0)[0] < 0.0
    raises(ValueError, "invalid representation: mean anomaly elements require an elliptic orbit",
           planet.elements, 0.0, "classical_mean")


def test_keplerian_query_errors():
    planet = Planet.keplerian_from_state(0.0, LEO, MU_EARTH)
    for query in (planet.state, planet.elements, planet.period):
        raises(ValueError, "epoch_mjd2000 must be finite", query, math.nan)
    equatorial = Planet.keplerian_from_state(0.0, [7e6, 0.0, 0.0, 0.0, 8e3, 0.0], MU_EARTH)
    for representation in ("classical_true", "classical_mean"):
        raises(on.SingularGeometryError, "singular geometry in cartesian_to_classical",
               equatorial.elements, 1.0, representation)
    assert len(equatorial.elements(1.0, "modified_equinoctial")) == 6
    raises(on.SingularGeometryError, "singular geometry in cartesian_to_modified_equinoctial",
           equatorial.elements, 1.0, "modified_equinoctial_retrograde")
    raises(on.UnsupportedCapabilityError, "Unknown does not support acceleration", planet.acceleration, 0.0)
    raises(on.UnsupportedCapabilityError, "Unknown does not support acceleration", planet.acceleration, math.nan)


GOOD = [0.0, LEO, MU_EARTH]
FACTORY_ERRORS = [
    # (factory, arguments, keyword arguments, exception, message)
    ("state", [math.nan, LEO, -1.0], {}, ValueError, "mjd2000 must be finite"),
    ("classical", [math.inf, [1.0] * 5, -1.0], {}, ValueError, "mjd2000 must be finite"),
    ("state", [1.1e9, LEO[:5], -1.0], {}, ValueError,
     "invalid mjd2000: day count is outside the representable epoch range"),
    ("state", [0.0, LEO[:5], -1.0], {}, ValueError, "dimension mismatch: expected 6, got 5"),
    ("classical", [0.0, [1.0] * 7, MU_EARTH], {}, ValueError, "dimension mismatch: expected 6, got 7"),
    ("state", [0.0, LEO, 0.0], {"body_mu": -1.0}, ValueError, "invalid central_mu: must be greater than zero"),
    ("state", [0.0, LEO, math.nan], {}, ValueError, "central_mu must be finite"),
    ("state", GOOD, {"body_mu": -1.0, "radius": math.nan}, ValueError,
     "invalid body_mu: must be greater than zero when provided"),
    ("state", GOOD, {"radius": 0.0}, ValueError, "invalid radius: must be greater than zero when provided"),
    ("state", GOOD, {"radius": math.inf}, ValueError, "radius must be finite"),
    ("state", GOOD, {"safe_radius": math.nan}, ValueError, "safe_radius must be finite"),
    ("state", GOOD, {"radius": 10.0, "safe_radius": 9.9}, ValueError,
     "invalid safe_radius: must be at least the physical radius"),
    ("state", [0.0, [0.0, 0.0, 0.0, 1.0, 0.0, 0.0], MU_EARTH], {}, on.SingularGeometryError,
     "singular geometry in two_body_propagation"),
    ("state", [0.0, [7e6, 0.0, math.nan, 0.0, 7.5e3, 0.0], MU_EARTH], {}, ValueError, "state must be finite"),
    ("classical", [0.0, [7e6, 0.1, 3.2, 0.0, 0.0, 0.0], MU_EARTH], {}, ValueError,
     "invalid inclination: must lie in 0..=pi"),
    ("classical", [0.0, [7e6, 0.1, -0.1, 0.0, 0.0, 0.0], MU_EARTH], {}, ValueError,
     "invalid inclination: must lie in 0..=pi"),
    ("classical", [0.0, [7e6, 0.1, 4.0, 0.0, 0.0, math.nan], MU_EARTH], {}, ValueError, "elements must be finite"),
    ("classical", [0.0, [7e6, 1.0, 0.1, 0.0, 0.0, 0.0], MU_EARTH], {}, ValueError,
     "invalid elements: parabolic classical elements require a different representation"),
    ("classical", [0.0, [7e6, 0.1, 0.1, 0.0, 0.0, 0.0], -1.0], {}, ValueError,
     "invalid mu: must be greater than zero"),
    ("classical", [0.0, [7e6, 0.1, 0.1, 0.0, 0.0, 0.0], math.nan], {}, ValueError, "mu must be finite"),
    ("classical", [0.0, [7e6, 0.1, 0.1, 0.0, 0.0, 0.0], MU_EARTH], {"body_mu": 0.0}, ValueError,
     "invalid body_mu: must be greater than zero when provided"),
    ("classical", [0.0, [-7e6, 2.0, 0.1, 0.0, 0.0, 2.5], MU_EARTH], {}, ValueError,
     "invalid true_anomaly: lies at or beyond a hyperbolic asymptote"),
]


@pytest.mark.parametrize("factory, args, kwargs, kind, text", FACTORY_ERRORS)
def test_keplerian_factory_errors(factory, args, kwargs, kind, text):
    call = Planet.keplerian_from_state if factory == "state" else Planet.keplerian_from_classical
    raises(kind, text, call, *args, **kwargs)


def test_keplerian_optional_constants():
    assert Planet.keplerian_from_state(0.0, LEO, MU_EARTH, radius=10.0, safe_radius=10.0).safe_radius == 10.0
    assert Planet.keplerian_from_state(0.0, LEO, MU_EARTH, safe_radius=1e-3).safe_radius == 1e-3
    assert Planet.keplerian_from_state(0.0, LEO, MU_EARTH, radius=5.0).safe_radius is None
    planet = Planet.keplerian_from_state(0.0, tuple(LEO), MU_EARTH, "  Probe X  ", None, None)
    assert planet.name == "  Probe X  " and planet.body_mu is None
    assert Planet.keplerian_from_state(0.0, LEO, MU_EARTH, "\udcff").name == "\udcff"
    with pytest.raises(TypeError):
        Planet.keplerian_from_state(0.0, LEO, MU_EARTH, name=None)
    with pytest.raises(TypeError):
        Planet.keplerian_from_state(0.0, "abcdef", MU_EARTH)


# --- queries and batches ------------------------------------------------------------

def planets():
    return [Planet.jpl_low_precision("mercury"), Planet.keplerian_from_state(3.0, LEO, MU_EARTH, "sat"),
            Planet.keplerian_from_state(0.0, SOLAR_HYPERBOLA, MU_SUN, "hyp")]


REPRESENTATIONS = ["classical_true", "classical_mean", "modified_equinoctial", "modified_equinoctial_retrograde"]


@pytest.mark.parametrize("workers", [0, 1, 2, 3])
def test_batches_equal_scalar_calls(workers):
    epochs = np.linspace(-500.0, 900.0, 41)[::2]  # strided view
    for planet in planets():
        states = planet.states(epochs, workers=workers)
        assert states.shape == (21, 6) and states.dtype == np.float64 and states.flags.c_contiguous
        assert states.tolist() == [planet.state(t) for t in epochs]
        assert planet.period_batch(epochs, workers) == [planet.period(t) for t in epochs]
        for representation in REPRESENTATIONS:
            try:
                expected = [planet.elements(t, representation) for t in epochs]
            except ValueError:
                continue
            assert planet.elements_batch(epochs, representation, workers).tolist() == expected


def test_batches_report_the_lowest_failing_epoch():
    mars = Planet.jpl_low_precision("mars")
    epochs = np.array([0.0, 20000.0, math.nan, 30000.0])
    window = ("invalid epoch_mjd2000: JPL low-precision ephemerides require -73048 < epoch < 18263 "
              "(approximately 1800-2050)")
    hyperbolic = Planet.keplerian_from_state(0.0, HYPERBOLIC, MU_EARTH)
    for workers in (0, 1, 2):
        raises(ValueError, window, mars.states, epochs, workers)
        raises(ValueError, window, mars.period_batch, epochs, workers)
        raises(ValueError, window, mars.elements_batch, epochs, "classical_mean", workers)
        raises(ValueError, "epoch_mjd2000 must be finite", mars.states, epochs[::2], workers=workers)
        raises(ValueError, "invalid representation: mean anomaly elements require an elliptic orbit",
               hyperbolic.elements_batch, np.array([0.0, 1.0, math.nan]), "classical_mean", workers)
        raises(on.UnsupportedCapabilityError, "mars(jpl_lp) does not support acceleration",
               mars.acceleration_batch, epochs, workers)


def test_empty_batches_and_the_workers_limit():
    limit = "invalid workers: must not exceed 1024"
    for planet in planets():
        empty = np.array([])
        assert planet.states(empty).shape == (0, 6)
        assert planet.acceleration_batch(empty).shape == (0, 3)
        assert planet.elements_batch(empty, "modified_equinoctial").shape == (0, 6)
        assert planet.period_batch(empty) == []
        for batch in (planet.states, planet.acceleration_batch, planet.period_batch, planet.elements_batch):
            raises(ValueError, limit, batch, empty, workers=1025)
            raises(ValueError, limit, batch, np.array([math.nan, 1.0]), workers=1025)
        one = np.array([3.0])
        assert planet.states(one, workers=1024).tolist() == [planet.state(3.0)]
        assert planet.period_batch(one, workers=8) == [planet.period(3.0)]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs the process's thread list")
def test_a_single_epoch_builds_no_pool():
    planet = Planet.jpl_low_precision("venus")
    before = len(os.listdir("/proc/self/task"))
    assert planet.states(np.array([1.0]), workers=1021).tolist() == [planet.state(1.0)]
    assert planet.elements_batch(np.array([1.0]), "classical_mean", 1019).tolist() == \
        [planet.elements(1.0, "classical_mean")]
    assert len(os.listdir("/proc/self/task")) == before


def test_acceleration_is_unsupported():
    for planet in planets():
        assert planet.has_acceleration() is False
        text = f"{planet.name} does not support acceleration"
        raises(on.UnsupportedCapabilityError, text, planet.acceleration, 0.0)
        raises(on.UnsupportedCapabilityError, text, planet.acceleration_batch, np.array([0.0]))
        raises(on.UnsupportedCapabilityError, text, planet.acceleration_batch, np.array([0.0, 1.0]), 2)


def test_argument_conversion():
    earth = Planet.jpl_low_precision("earth")
    representation = ("representation must be classical_true, classical_mean, modified_equinoctial, or "
                      "modified_equinoctial_retrograde")
    raises(ValueError, representation, earth.elements, 0.5, "Classical_True")
    raises(ValueError, representation, earth.elements_batch, np.array([]), "bad")
    raises(ValueError, representation, earth.elements_batch, np.array([1e9]), "bad", 1025)
    for bad in (np.zeros((2, 1)), np.array([1, 2]), [0.5, 1.0], np.zeros(3, dtype=np.float32)):
        for batch in (earth.states, earth.period_batch, earth.acceleration_batch):
            with pytest.raises(TypeError) as info:
                batch(bad)
            assert "epochs_mjd2000" in str(info.value.__notes__)
        with pytest.raises(TypeError) as info:
            earth.elements_batch(bad, "bad")
        assert "epochs_mjd2000" in str(info.value.__notes__)
    with pytest.raises(TypeError) as info:
        earth.elements("0.5", "bad")
    assert "epoch_mjd2000" in str(info.value.__notes__)
    with pytest.raises(OverflowError):
        earth.states(np.array([0.5]), workers=-1)
    with pytest.raises(TypeError):
        Planet.jpl_low_precision(b"earth")
    assert earth.state(np.float64(0.5)) == earth.state(0.5) and earth.state(1) == earth.state(1.0)
    assert earth.elements(epoch_mjd2000=0.5, representation="classical_mean") == \
        earth.elements(0.5, "classical_mean")


def test_batches_release_the_interpreter_lock(assert_releases_lock):
    # A Python thread runs while a single-worker batch is still in progress.
    epochs = np.linspace(-70000.0, 18000.0, 200_000)
    saturn = Planet.jpl_low_precision("saturn")
    expected = saturn.states(epochs[:1000], workers=1)
    states = assert_releases_lock(lambda: saturn.states(epochs, workers=1))
    assert np.array_equal(states[:1000], expected)


def test_planets_are_shared_between_threads():
    planet = Planet.jpl_low_precision("neptune")
    epochs = np.linspace(-1000.0, 1000.0, 257)
    expected = planet.states(epochs, workers=1)
    results = [None] * 4

    def work(k):
        results[k] = planet.states(epochs, workers=k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)
