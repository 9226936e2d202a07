#include "elements.hpp"

#include <cfloat>
#include <cmath>

#include "../batch.hpp"
#include "../math/constants.hpp"

namespace orvik {

namespace {

double clamp_unit(double value) {
    if (value < -1.0) return -1.0;
    if (value > 1.0) return 1.0;
    return value;
}

CoreError mu_not_positive() { return CoreError::invalid_argument("mu", "must be greater than zero"); }

Status check_mu(double mu) {
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu > 0.0)) return mu_not_positive();
    return ok_status();
}

// The equinoctial frame vectors f-hat and g-hat for node components h, k,
// retrograde factor I and s2 = 1 + h^2 + k^2 (each caller sums it in its own order).
struct EquinoctialFrame {
    Vec3 f;
    Vec3 g;
};

EquinoctialFrame equinoctial_frame(double h, double k, double I, double s2) {
    const double hh = h * h;
    const double kk = k * k;
    const double hk2 = (2.0 * h) * k;
    EquinoctialFrame frame;
    frame.f = Vec3{((1.0 - kk) + hh) / s2, hk2 / s2, ((-2.0 * I) * k) / s2};
    frame.g = Vec3{(((2.0 * I) * h) * k) / s2, (I * ((1.0 + kk) - hh)) / s2, (2.0 * h) / s2};
    return frame;
}

}  // namespace

Result<Vec6> ensure_finite_elements(const char* context, const Vec6& values) {
    if (!all_finite(values)) return CoreError::overflow(context);
    return values;
}

std::optional<std::size_t> argmax_abs(std::span<const double> values) {
    if (values.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i)
        if (std::fabs(values[i]) >= std::fabs(values[best])) best = i;
    return best;
}

Status validate_classical_elements(const ClassicalElements& elements) {
    if (!all_finite(elements)) return CoreError::non_finite("elements");
    const double a = elements[0];
    const double e = elements[1];
    if (e < 0.0) return CoreError::invalid_argument("eccentricity", "must be non-negative");
    if (a == 0.0 || e == 1.0)
        return CoreError::invalid_argument("elements",
                                           "parabolic classical elements require a different representation");
    if ((a < 0.0 && e < 1.0) || (a > 0.0 && e > 1.0))
        return CoreError::invalid_argument("elements",
                                           "the convention requires a > 0 for e < 1 and a < 0 for e > 1");
    return ok_status();
}

Status check_inclination(double inclination) {
    if (inclination < 0.0 || inclination > PI)
        return CoreError::invalid_argument("inclination", "must lie in 0..=pi");
    return ok_status();
}

namespace {

// The conversion behind both overloads. With omega_allowance, the tolerance
// grows by the rounding that omega's arccosine takes from its argument (see
// below), so that a miss caused by omega alone keeps the usual nu.
Result<ClassicalElements> classical_from_state(const Vec6& state, double mu, double latitude_tolerance,
                                               bool omega_allowance) {
    constexpr const char* context = "cartesian_to_classical";
    if (!all_finite(state)) return CoreError::non_finite("state");
    ORVIK_CHECK(check_mu(mu));

    const double x = state[0], y = state[1], z = state[2];
    const double vx = state[3], vy = state[4], vz = state[5];

    const double r2 = (x * x + y * y) + z * z;
    if (r2 == 0.0) return CoreError::singular_geometry(context);

    const double hx = y * vz - z * vy;
    const double hy = z * vx - x * vz;
    const double hz = x * vy - y * vx;
    const double n2 = hx * hx + hy * hy;
    const double h2 = hz * hz + n2;
    if (h2 == 0.0 || n2 == 0.0) [[unlikely]] {
        // Singular as computed; where a product of non-zero components or a square of a non-zero
        // component of h fell below the normal range, a value left double's range on the way (the
        // same state in other units may have its geometry), and the error is marked so.
        auto underflowed = [](double a, double b) { return a != 0.0 && b != 0.0 && std::fabs(a * b) < DBL_MIN; };
        const bool range = underflowed(y, vz) || underflowed(z, vy) || underflowed(z, vx) || underflowed(x, vz) ||
                           underflowed(x, vy) || underflowed(y, vx) || underflowed(hx, hx) || underflowed(hy, hy) ||
                           underflowed(hz, hz);
        auto error = CoreError::singular_geometry(context);
        return range ? std::move(error).out_of_range() : error;
    }

    const double r = std::sqrt(r2);
    const double ex = (vy * hz - vz * hy) / mu - x / r;
    const double ey = (vz * hx - vx * hz) / mu - y / r;
    const double ez = (vx * hy - vy * hx) / mu - z / r;
    const double e2 = ez * ez + (ex * ex + ey * ey);
    if (e2 == 0.0) return CoreError::singular_geometry(context);

    const double e = std::sqrt(e2);
    if (1.0 - e * e == 0.0) [[unlikely]] {
        auto error = CoreError::invalid_argument("state", "exactly parabolic states have no finite semi-major axis");
        // Parabolic as computed from an angular momentum whose square lies below the normal range:
        // formed from values that left double's range on the way, and marked so.
        return h2 < DBL_MIN ? std::move(error).out_of_range() : error;
    }

    const double h = std::sqrt(h2);
    const double n = std::sqrt(n2);
    const double p = h * h / mu;
    const double a = p / (1.0 - e * e);

    const double cos_i = hz / h;
    const double node_x = -hy / n;
    const double node_y = hx / n;
    const double cos_omega = clamp_unit((node_x * ex + node_y * ey) / e);
    const double rv = (x * vx + y * vy) + z * vz;
    const double re = (x * ex + y * ey) + z * ez;
    const double nu_sin = (rv * h) / (mu * (r * e));
    const double nu_cos = re / (r * e);

    // The position in the orbit plane, on the node direction n-hat and on
    // m-hat = h-hat x n-hat = (-(hz/h) n_y, (hz/h) n_x, n/h): u = atan2(r_m, r_n).
    // Projected this way (not as z / sin i) u stays accurate for near-equatorial
    // orbits. The screen below takes both components times h (a common
    // positive factor, saving a division); the arctangent takes them as they are.
    const double node_cross_r = node_y * x - node_x * y;
    const double r_n_h = h * (node_x * x + node_y * y);
    const double r_m_h = n * z - hz * node_cross_r;

    // Screen without an arctangent: rotate (r_n, r_m) back by omega, whose
    // direction is (cos_omega, sin_omega) with the sign omega takes from e_z,
    // and compare with nu's direction (nu_cos, nu_sin). cross / dot is the
    // tangent of nu - (u - omega). This direction-level miss differs from the
    // miss of the rounded angles by their rounding (each within an ulp of 2pi,
    // 4 eps; the sum, difference and wrap about 10 eps) plus that of these
    // products (a few eps): under 40 eps, so 2^-46 (64 eps) of the tolerance is
    // set aside. Only a set that may miss by more than that (or whose products
    // overflow) takes the arctangent below. (Formed before the library calls,
    // so that only the verdict lives across them.)
    constexpr double screen_margin = 0x1p-46;
    double sin_omega = std::sqrt((1.0 - cos_omega) * (1.0 + cos_omega));
    // omega's arccosine takes an argument rounded by up to 4 eps (the node's
    // divisions, the dot product and the division by e) and turns it into
    // 4 eps / |sin omega| of angle, never more than sqrt(8 eps) (about 4.2e-8,
    // its limit at |cos omega| = 1). Near omega = 0 or pi this exceeds the
    // tolerance without nu being at fault, and u - omega would only move the
    // error from the direction of the position to its radius.
    const double allowance =
        omega_allowance ? std::fmin(0x1p-50 / sin_omega, 0x1.6a09e667f3bcdp-25) : 0.0;
    const double tolerance = latitude_tolerance + allowance;
    const double screen = tolerance - screen_margin;
    if (ez < 0.0) sin_omega = -sin_omega;
    const double rot_c = cos_omega * r_n_h + sin_omega * r_m_h;
    const double rot_s = cos_omega * r_m_h - sin_omega * r_n_h;
    const double cross = nu_sin * rot_c - nu_cos * rot_s;
    const double dot = nu_cos * rot_c + nu_sin * rot_s;
    const bool agrees = screen > 0.0 && dot > 0.0 && dot < INFINITY && std::fabs(cross) <= screen * dot;

    const double i = std::acos(clamp_unit(cos_i));

    double omega = std::acos(cos_omega);
    if (ez < 0.0) omega = TWO_PI - omega;

    double raan = std::acos(clamp_unit(node_x));
    if (node_y < 0.0) raan = TWO_PI - raan;

    double nu = std::atan2(nu_sin, nu_cos);
    if (nu < 0.0) nu = nu + TWO_PI;

    if (!agrees) {
        const double r_n = node_x * x + node_y * y;
        const double r_m = (n / h) * z - cos_i * node_cross_r;
        double u = std::atan2(r_m, r_n);
        if (u < 0.0) u = u + TWO_PI;
        const double miss = std::remainder((omega + nu) - u, TWO_PI);
        if (std::fabs(miss) > tolerance) {
            nu = u - omega;
            if (nu < 0.0) nu = nu + TWO_PI;
        }
    }

    return ensure_finite_elements(context, Vec6{a, e, i, raan, omega, nu});
}

}  // namespace

Result<ClassicalElements> cartesian_to_classical(const Vec6& state, double mu, double latitude_tolerance) {
    return classical_from_state(state, mu, latitude_tolerance, false);
}

Result<ClassicalElements> cartesian_to_classical(const CartesianState& state, double mu) {
    return classical_from_state(state, mu, CLASSICAL_LATITUDE_TOLERANCE, true);
}

Result<CartesianState> classical_to_cartesian(const ClassicalElements& elements, double mu) {
    ORVIK_CHECK(check_mu(mu));
    const double a = elements[0], e = elements[1], i = elements[2];
    const double raan = elements[3], omega = elements[4], nu = elements[5];

    const double c = std::cos(nu);
    const double w = e * c + 1.0;
    if (e > 1.0 && w <= 0.0)
        return CoreError::invalid_argument("true_anomaly", "lies at or beyond a hyperbolic asymptote");

    const double p = (1.0 - e * e) * a;
    if (!(std::isfinite(p) && p > 0.0))
        return CoreError::invalid_argument("elements", "must define a positive finite semilatus rectum");

    const double r = p / w;
    const double m = std::sqrt(mu * p);
    // mu / m is the speed scale sqrt(mu / p); when mu * p overflows, m is
    // infinite and mu / m would silently give a zero velocity.
    const double speed = std::isinf(m) ? std::sqrt(mu) / std::sqrt(p) : mu / m;
    const double sn = std::sin(nu);
    const double px = c * r;
    const double py = sn * r;
    const double pvx = sn * (-speed);
    const double pvy = (e + c) * speed;

    const double cO = std::cos(raan), sO = std::sin(raan);
    const double co = std::cos(omega), so = std::sin(omega);
    const double ci = std::cos(i), si = std::sin(i);

    // Columns of the rotation perifocal -> inertial.
    const Vec3 P{cO * co - (ci * sO) * so, sO * co + (ci * cO) * so, si * so};
    const Vec3 Q{(-cO) * so - (ci * sO) * co, (ci * cO) * co - sO * so, si * co};
    const Vec3 W{si * sO, (-cO) * si, ci};

    CartesianState out{};
    for (int j = 0; j < 3; ++j) {
        out[j] = (P[j] * px + Q[j] * py) + W[j] * 0.0;
        out[j + 3] = (P[j] * pvx + Q[j] * pvy) + W[j] * 0.0;
    }
    if (!all_finite(out)) return CoreError::overflow("classical_to_cartesian");
    return out;
}

Result<CartesianState> validated_classical_to_cartesian(const ClassicalElements& elements, double mu) {
    ORVIK_CHECK(validate_classical_elements(elements));
    ORVIK_CHECK(check_inclination(elements[2]));
    return classical_to_cartesian(elements, mu);
}

Result<ModifiedEquinoctialElements> classical_to_modified_equinoctial(const ClassicalElements& elements,
                                                                      bool retrograde) {
    constexpr const char* context = "classical_to_modified_equinoctial";
    ORVIK_CHECK(validate_classical_elements(elements));
    const double a = elements[0], e = elements[1], i = elements[2];
    const double raan = elements[3], omega = elements[4], nu = elements[5];
    ORVIK_CHECK(check_inclination(i));

    const double half = i * 0.5;
    double t = 0.0;
    double theta = 0.0;
    if (!retrograde) {
        const double d = std::cos(half);
        if (std::fabs(d) <= ELEMENT_SINGULARITY_THRESHOLD) return CoreError::singular_geometry(context);
        t = std::sin(half) / d;
        theta = raan;
    } else {
        const double d = std::sin(half);
        if (std::fabs(d) <= ELEMENT_SINGULARITY_THRESHOLD) return CoreError::singular_geometry(context);
        t = std::cos(half) / d;
        theta = -raan;
    }

    const double p = a * (1.0 - e * e);
    const double f = e * std::cos(omega + theta);
    const double g = e * std::sin(omega + theta);
    const double h = t * std::cos(raan);
    const double k = t * std::sin(raan);
    const double L = (omega + nu) + theta;

    ORVIK_TRY(Vec6 out, ensure_finite_elements(context, Vec6{p, f, g, h, k, L}));
    if (p <= 0.0) return CoreError::invalid_argument("elements", "must define a positive semilatus rectum");
    return out;
}

Result<ClassicalElements> modified_equinoctial_to_classical(const ModifiedEquinoctialElements& elements,
                                                            bool retrograde) {
    constexpr const char* context = "modified_equinoctial_to_classical";
    if (!all_finite(elements)) return CoreError::non_finite("elements");
    const double p = elements[0], f = elements[1], g = elements[2];
    const double h = elements[3], k = elements[4], L = elements[5];
    if (p <= 0.0) return CoreError::invalid_argument("semilatus_rectum", "must be greater than zero");

    const double e2 = f * f + g * g;
    if (e2 == 0.0) return CoreError::singular_geometry(context);
    const double t2 = h * h + k * k;
    if (t2 == 0.0) return CoreError::singular_geometry(context);

    const double e = std::sqrt(e2);
    if (1.0 - e * e == 0.0)
        return CoreError::invalid_argument("elements", "exactly parabolic elements have no finite semi-major axis");

    double varpi = std::atan2(g, f);
    if (varpi < 0.0) varpi = varpi + TWO_PI;

    const double half = 2.0 * std::atan(std::sqrt(t2));
    const double i = retrograde ? PI - half : half;

    double raan = std::atan2(k, h);
    if (raan < 0.0) raan = raan + TWO_PI;
    const double theta = retrograde ? -raan : raan;

    double omega = varpi - theta;
    if (omega < 0.0)
        omega = omega + TWO_PI;
    else if (omega > TWO_PI)
        omega = omega - TWO_PI;

    const double nu = (L - theta) - omega;
    const double a = p / (1.0 - e * e);

    const Vec6 out{a, e, i, raan, omega, nu};
    if (!all_finite(out)) return CoreError::overflow(context);
    return out;
}

Result<ModifiedEquinoctialElements> cartesian_to_modified_equinoctial(const CartesianState& state,
                                                                      bool retrograde, double mu) {
    constexpr const char* context = "cartesian_to_modified_equinoctial";
    if (!all_finite(state)) return CoreError::non_finite("state");
    ORVIK_CHECK(check_mu(mu));
    const double I = retrograde ? -1.0 : 1.0;

    const double x = state[0], y = state[1], z = state[2];
    const double vx = state[3], vy = state[4], vz = state[5];

    const double r2 = (x * x + y * y) + z * z;
    if (r2 == 0.0) return CoreError::singular_geometry(context);

    const double hx = y * vz - z * vy;
    const double hy = z * vx - x * vz;
    const double hz = x * vy - y * vx;
    const double h2 = (hx * hx + hy * hy) + hz * hz;
    if (h2 == 0.0) return CoreError::singular_geometry(context);

    const double hn = std::sqrt(h2);
    const double q = I * (hz / hn) + 1.0;
    if (std::fabs(q) <= ELEMENT_SINGULARITY_THRESHOLD) return CoreError::singular_geometry(context);

    const double r = std::sqrt(r2);
    double h = (-hy / hn) / q;
    double k = (hx / hn) / q;

    // Near the singular direction the sum q = 1 + I h_z/|h| cancels. I h_z/|h|
    // is then a double next to -1, on a grid of eps/2 (eps = 2^-52), and it
    // carries the rounding of |h|^2, of the root and of the quotient, so q and
    // with it h and k take a relative error of about eps / (2 |q|). Exactly,
    // q = (h_x^2 + h_y^2) / (|h| (|h| - I h_z)), where |h| - I h_z is about
    // 2 |h| and nothing cancels: h = -h_y (|h| - I h_z) / (h_x^2 + h_y^2) and
    // k alike carry only the rounding of h_x and h_y, about eps r v each, which
    // is eps r v / (|h| sin t) relative to their size |h| sin t, with
    // sin t = sqrt(2 |q|) the sine of the normal's angle t to the singular
    // direction. The sum's error exceeds that by the factor
    // |h| / (r v sqrt(2 |q|)); where it passes 2^5 (a margin that lets the
    // sum's error dominate whatever the roundings happen to be), that is
    // |h|^2 >= 2^11 |q| r^2 v^2 (which implies |q| <= 2^-11 as |h| <= r v),
    // h and k are formed without the sum. Elsewhere the sum costs less than
    // 2^5 times the rounding h and k carry anyway, and they are kept as they
    // were (so are they where h_x^2 + h_y^2 underflows to zero).
    if (std::fabs(q) <= 0x1p-11) {
        const double v2 = (vx * vx + vy * vy) + vz * vz;
        const double t2 = hx * hx + hy * hy;
        if (t2 > 0.0 && h2 >= 0x1p11 * std::fabs(q) * (r2 * v2)) {
            const double scale = (hn - I * hz) / t2;
            h = -hy * scale;
            k = hx * scale;
        }
    }
    const double s2 = (h * h + k * k) + 1.0;
    const EquinoctialFrame frame = equinoctial_frame(h, k, I, s2);
    const Vec3& fh = frame.f;
    const Vec3& gh = frame.g;

    const double ex = (vy * hz - vz * hy) / mu - x / r;
    const double ey = (vz * hx - vx * hz) / mu - y / r;
    const double ez = (vx * hy - vy * hx) / mu - z / r;
    const double f = (ex * fh[0] + ey * fh[1]) + ez * fh[2];
    const double g = (ex * gh[0] + ey * gh[1]) + ez * gh[2];
    const double p = hn * hn / mu;

    // Solve position = X f-hat + Y g-hat on the best-conditioned pair of rows.
    const double dets[3] = {fh[0] * gh[1] - fh[1] * gh[0], fh[0] * gh[2] - fh[2] * gh[0],
                            fh[1] * gh[2] - fh[2] * gh[1]};
    double X = 0.0;
    double Y = 0.0;
    switch (*argmax_abs(dets)) {
        case 0:
            X = (x * gh[1] - y * gh[0]) / dets[0];
            Y = (y * fh[0] - x * fh[1]) / dets[0];
            break;
        case 1:
            X = (x * gh[2] - z * gh[0]) / dets[1];
            Y = (z * fh[0] - x * fh[2]) / dets[1];
            break;
        default:
            X = (y * gh[2] - z * gh[1]) / dets[2];
            Y = (z * fh[1] - y * fh[2]) / dets[2];
            break;
    }
    const double L = std::atan2(Y, X);

    return ensure_finite_elements(context, Vec6{p, f, g, h, k, L});
}

Result<CartesianState> modified_equinoctial_to_cartesian(const ModifiedEquinoctialElements& elements,
                                                         bool retrograde, double mu) {
    if (!all_finite(elements)) return CoreError::non_finite("elements");
    const double p = elements[0], f = elements[1], g = elements[2];
    const double h = elements[3], k = elements[4], L = elements[5];
    if (p <= 0.0) return CoreError::invalid_argument("semilatus_rectum", "must be greater than zero");
    ORVIK_CHECK(check_mu(mu));
    const double I = retrograde ? -1.0 : 1.0;

    const double cL = std::cos(L);
    const double sL = std::sin(L);
    const double w = f * cL + (g * sL + 1.0);
    if (w <= 0.0)
        return CoreError::invalid_argument("true_longitude", "lies at or beyond an orbital asymptote");

    const double r = p / w;
    const double X = cL * r;
    const double Y = sL * r;
    const double c = std::sqrt(mu / p);
    const double Xd = -c * (g + sL);
    const double Yd = c * (f + cL);

    const EquinoctialFrame frame = equinoctial_frame(h, k, I, (1.0 + h * h) + k * k);
    CartesianState out{};
    for (int j = 0; j < 3; ++j) {
        out[j] = X * frame.f[j] + Y * frame.g[j];
        out[j + 3] = Xd * frame.f[j] + Yd * frame.g[j];
    }
    if (!all_finite(out)) return CoreError::overflow("modified_equinoctial_to_cartesian");
    return out;
}

Result<Rows<ClassicalElements>> cartesian_to_classical_batch(std::span<const CartesianState> states,
                                                             double mu, std::uint64_t workers) {
    return run_rows<ClassicalElements>(states.size(), workers,
                                       [&](std::size_t n) { return cartesian_to_classical(states[n], mu); });
}

Result<Rows<CartesianState>> classical_to_cartesian_batch(std::span<const ClassicalElements> elements,
                                                          double mu, std::uint64_t workers) {
    return run_rows<CartesianState>(elements.size(), workers, [&](std::size_t n) {
        return validated_classical_to_cartesian(elements[n], mu);
    });
}

Result<Rows<ModifiedEquinoctialElements>> classical_to_modified_equinoctial_batch(
    std::span<const ClassicalElements> elements, bool retrograde, std::uint64_t workers) {
    return run_rows<ModifiedEquinoctialElements>(elements.size(), workers, [&](std::size_t n) {
        return classical_to_modified_equinoctial(elements[n], retrograde);
    });
}

Result<Rows<ClassicalElements>> modified_equinoctial_to_classical_batch(
    std::span<const ModifiedEquinoctialElements> elements, bool retrograde, std::uint64_t workers) {
    return run_rows<ClassicalElements>(elements.size(), workers, [&](std::size_t n) {
        return modified_equinoctial_to_classical(elements[n], retrograde);
    });
}

Result<Rows<ModifiedEquinoctialElements>> cartesian_to_modified_equinoctial_batch(
    std::span<const CartesianState> states, bool retrograde, double mu, std::uint64_t workers) {
    return run_rows<ModifiedEquinoctialElements>(states.size(), workers, [&](std::size_t n) {
        return cartesian_to_modified_equinoctial(states[n], retrograde, mu);
    });
}

Result<Rows<CartesianState>> modified_equinoctial_to_cartesian_batch(
    std::span<const ModifiedEquinoctialElements> elements, bool retrograde, double mu, std::uint64_t workers) {
    return run_rows<CartesianState>(elements.size(), workers, [&](std::size_t n) {
        return modified_equinoctial_to_cartesian(elements[n], retrograde, mu);
    });
}

}  // namespace orvik
