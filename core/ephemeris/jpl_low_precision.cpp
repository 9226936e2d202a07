/*
 * Builds heliocentric providers for eight planets from a fixed table in which each of six elements
 * is its J2000 value plus a linear rate per Julian century. new_jpl_low_precision picks a table
 * row by name and wraps it in a JplLowPrecisionProvider, whose constructor derives the physical
 * parameters from that row. jpl_lp_elements evaluates the row at an epoch and turns mean
 * longitude, longitude of perihelion and node into classical angles with a true anomaly. state
 * converts those elements to Cartesian form with the Sun's parameter, elements re-expresses them,
 * and period reuses the shared energy-based helper on the resulting state.
 */
#include "jpl_low_precision.hpp"

#include <cmath>

#include "../astro/anomalies.hpp"
#include "../astro/elements.hpp"
#include "../math/constants.hpp"

namespace orvik {

namespace {

// Divisor that turns days since J2000 into the centuries in which the table's rates are given.
constexpr double DAYS_PER_JULIAN_CENTURY = 36525.0;
// J2000.0 on the MJD2000 day scale; t is measured from here, so epoch 0.5 gives t = 0 and epoch
// 36525.5 gives t = 1.
constexpr double J2000_MJD2000 = 0.5;
// Both bounds are exclusive: jpl_lp_elements rejects these two epochs themselves as well as
// anything beyond them.
constexpr double FIRST_EPOCH = -73048.0;  // exclusive, about 1800
constexpr double LAST_EPOCH = 18263.0;    // exclusive, about 2050

// Columns: a, e, i, L, varpi, Omega (J2000) then the same rates per century.
constexpr JplPlanetRow PLANETS[] = {
    {"mercury",
     {0.38709927, 0.20563593, 7.00497902, 252.2503235, 77.45779628, 48.33076593},
     {3.7e-7, 1.906e-5, -0.00594749, 149472.67411175, 0.16047689, -0.12534081},
     2.2032e13, 2440000.0, 1.1},
    {"venus",
     {0.72333566, 0.00677672, 3.39467605, 181.9790995, 131.60246718, 76.67984255},
     {3.9e-6, -4.107e-5, -0.0007889, 58517.81538729, 0.00268329, -0.27769418},
     3.24859e14, 6052000.0, 1.1},
    {"earth",
     {1.00000261, 0.01671123, -1.531e-5, 100.46457166, 102.93768193, 0.0},
     {5.62e-6, -4.392e-5, -0.01294668, 35999.37244981, 0.32327364, 0.0},
     3.986004418e14, 6378000.0, 1.1},
    {"mars",
     {1.52371034, 0.0933941, 1.84969142, -4.55343205, -23.94362959, 49.55953891},
     {1.847e-5, 7.882e-5, -0.00813131, 19140.30268499, 0.44441088, -0.29257343},
     4.2828e13, 3397000.0, 1.1},
    {"jupiter",
     {5.202887, 0.04838624, 1.30439695, 34.39644051, 14.72847983, 100.47390909},
     {-0.00011607, -0.00013253, -0.00183714, 3034.74612775, 0.21252668, 0.20469106},
     1.26686534e17, 71492000.0, 9.0},
    {"saturn",
     {9.53667594, 0.05386179, 2.48599187, 49.95424423, 92.59887831, 113.66242448},
     {-0.0012506, -0.00050991, 0.00193609, 1222.49362201, -0.41897216, -0.28867794},
     3.7931187e16, 60330000.0, 1.1},
    {"uranus",
     {19.18916464, 0.04725744, 0.77263783, 313.23810451, 170.9542763, 74.01692503},
     {-0.00196176, -4.397e-5, -0.00242939, 428.48202785, 0.40805281, 0.04240589},
     5.793939e15, 25362000.0, 1.1},
    {"neptune",
     {30.06992276, 0.00859048, 1.77004347, -55.12002969, 44.96476227, 131.78422574},
     {0.00026291, 5.105e-5, 0.00035372, 218.45945325, -0.32241464, -0.00508664},
     6.836529e15, 24622000.0, 1.1},
};

}  // namespace

// Only a pointer to the row is kept, so the row must outlive the provider; the factory always
// passes a row of the static table. Example: Mercury's safe radius is 2440000 m × 1.1 = 2684000 m.
JplLowPrecisionProvider::JplLowPrecisionProvider(const JplPlanetRow& row, std::string display)
    : row_(&row), display_(std::move(display)) {
    parameters_.central_mu = MU_SUN;
    parameters_.body_mu = row.body_mu;
    parameters_.radius = row.radius;
    parameters_.safe_radius = row.radius * row.safe_factor;
}

// The non-finite check comes first, so NaN reports NonFinite rather than failing the comparison; a
// value equal to the physical radius is accepted. Only parameters_ changes, and it does not affect
// state or elements.
Status JplLowPrecisionProvider::override_safe_radius(double safe_radius) {
    if (!std::isfinite(safe_radius)) return CoreError::non_finite("safe_radius");
    if (safe_radius < row_->radius)
        return CoreError::invalid_argument("safe_radius", "must be at least the physical radius");
    parameters_.safe_radius = safe_radius;
    return ok_status();
}

// The input is lower-cased once and compared with each row name in table order, so "Mars" matches
// and its display text becomes "mars(jpl_lp)".
Result<JplLowPrecisionProvider> new_jpl_low_precision(std::string_view name) {
    const std::string lower = lower_ascii(name);
    for (const JplPlanetRow& row : PLANETS)
        if (lower == row.name) return JplLowPrecisionProvider(row, lower + "(jpl_lp)");
    return CoreError::invalid_argument(
        "name", "supported names are mercury, venus, earth, mars, jupiter, saturn, uranus, and neptune");
}

Result<Vec6> jpl_lp_elements(const JplLowPrecisionProvider& provider, double epoch_mjd2000) {
    if (!std::isfinite(epoch_mjd2000)) return CoreError::non_finite("epoch_mjd2000");
    // Written as a negated conjunction so any value outside the open interval fails; NaN has
    // already been rejected on the line above.
    if (!(FIRST_EPOCH < epoch_mjd2000 && epoch_mjd2000 < LAST_EPOCH))
        return CoreError::invalid_argument(
            "epoch_mjd2000",
            "JPL low-precision ephemerides require -73048 < epoch < 18263 (approximately 1800-2050)");
    const JplPlanetRow& row = provider.row();
    // Julian centuries since J2000.0, negative before it; at the earliest allowed epochs t is
    // about −2.
    const double t = (epoch_mjd2000 - J2000_MJD2000) / DAYS_PER_JULIAN_CENTURY;
    double value[6];
    // Each element moves linearly in t: value = J2000 element + t × rate per century, in AU or
    // degrees.
    for (int k = 0; k < 6; ++k) value[k] = row.elements[k] + t * row.rates[k];
    const double a = value[0], e = value[1], i = value[2], mean_longitude = value[3];
    const double perihelion_longitude = value[4], node = value[5];
    // M = L − varpi, converted to radians but not reduced; for Earth at t = 0 this is 100.46457166
    // − 102.93768193 = −2.47311027 degrees.
    const double mean_anomaly = (mean_longitude - perihelion_longitude) * DEGREES_TO_RADIANS;
    // Any failure of the anomaly conversion, for example for the evaluated eccentricity, is
    // returned unchanged.
    ORVIK_TRY(const double nu, mean_to_true_anomaly(mean_anomaly, e));
    // The argument of perihelion is varpi − Omega and is not reduced either; for Mars at t = 0 it
    // is −23.94362959 − 49.55953891 = −73.5031685 degrees. The semi-major axis is scaled from AU
    // to metres.
    return Vec6{a * ASTRONOMICAL_UNIT,
                e,
                i * DEGREES_TO_RADIANS,
                node * DEGREES_TO_RADIANS,
                (perihelion_longitude - node) * DEGREES_TO_RADIANS,
                nu};
}

// The elements are validated before conversion, and the conversion always uses MU_SUN, never the
// body's own parameter.
Result<Vec6> JplLowPrecisionProvider::state(double epoch_mjd2000) const {
    ORVIK_TRY(const Vec6 elements, jpl_lp_elements(*this, epoch_mjd2000));
    ORVIK_CHECK(validate_classical_elements(elements));
    return classical_to_cartesian(elements, MU_SUN);
}

// The table has no acceleration model, so this always fails with UnsupportedCapability.
Result<Vec3> JplLowPrecisionProvider::acceleration(double) const { return unsupported(*this, "acceleration"); }

// Energy is taken from the Cartesian state, with the central parameter MU_SUN set in the
// constructor.
Result<std::optional<double>> JplLowPrecisionProvider::period(double epoch_mjd2000) const {
    return period_from_state(*this, epoch_mjd2000);
}

Result<Vec6> JplLowPrecisionProvider::elements(double epoch_mjd2000,
                                               ElementRepresentation representation) const {
    // The table elements are used directly, without a round trip through the Cartesian state.
    ORVIK_TRY(Vec6 elements, jpl_lp_elements(*this, epoch_mjd2000));
    switch (representation) {
        case ElementRepresentation::classical_true:
            return elements;
        case ElementRepresentation::classical_mean: {
            // Slot 5 holds the true anomaly; it is replaced in place by the mean anomaly, computed
            // with the eccentricity in slot 1.
            ORVIK_TRY(elements[5], true_to_mean_anomaly(elements[5], elements[1]));
            return elements;
        }
        case ElementRepresentation::modified_equinoctial:
            return classical_to_modified_equinoctial(elements, false);
        case ElementRepresentation::modified_equinoctial_retrograde:
            return classical_to_modified_equinoctial(elements, true);
    }
    // Reached only for a value outside the four named enumerators, for example one cast from an
    // integer.
    return CoreError::invalid_argument("representation", "unknown element representation");
}

}  // namespace orvik
