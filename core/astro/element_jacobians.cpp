#include "element_jacobians.hpp"

#include <cmath>

#include "../batch.hpp"

namespace orvik {

namespace {

// A value carried together with its partials with respect to the six inputs
// of the Jacobian being formed.
struct ValueGradient {
    double value = 0.0;
    Vec6 grad{};

    static ValueGradient constant(double c) { return ValueGradient{c, Vec6{}}; }
    static ValueGradient seed(double v, std::size_t index) {
        ValueGradient out{v, Vec6{}};
        out.grad[index] = 1.0;
        return out;
    }
};

ValueGradient operator+(const ValueGradient& u, const ValueGradient& w) {
    ValueGradient out{u.value + w.value, {}};
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = u.grad[j] + w.grad[j];
    return out;
}

ValueGradient operator-(const ValueGradient& u, const ValueGradient& w) {
    ValueGradient out{u.value - w.value, {}};
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = u.grad[j] - w.grad[j];
    return out;
}

// A literal enters as a constant record (zero partials).
ValueGradient operator+(double c, const ValueGradient& u) { return ValueGradient::constant(c) + u; }
ValueGradient operator+(const ValueGradient& u, double c) { return u + ValueGradient::constant(c); }
ValueGradient operator-(double c, const ValueGradient& u) { return ValueGradient::constant(c) - u; }

// Scaling by a constant.
ValueGradient operator*(double c, const ValueGradient& u) {
    ValueGradient out{c * u.value, {}};
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = c * u.grad[j];
    return out;
}

// Division by a constant (the quotient rule with a constant denominator).
ValueGradient operator/(const ValueGradient& u, double c) {
    ValueGradient out{u.value / c, {}};
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = u.grad[j] / c;
    return out;
}

ValueGradient product_gradient(const ValueGradient& u, const ValueGradient& w) {
    ValueGradient out{u.value * w.value, {}};
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = u.grad[j] * w.value + w.grad[j] * u.value;
    return out;
}

ValueGradient quotient_gradient(const ValueGradient& u, const ValueGradient& w) {
    ValueGradient out{u.value / w.value, {}};
    const double ww = w.value * w.value;
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = (u.grad[j] * w.value - w.grad[j] * u.value) / ww;
    return out;
}

ValueGradient operator*(const ValueGradient& u, const ValueGradient& w) { return product_gradient(u, w); }
ValueGradient operator/(const ValueGradient& u, const ValueGradient& w) { return quotient_gradient(u, w); }
ValueGradient operator/(double c, const ValueGradient& w) {
    return quotient_gradient(ValueGradient::constant(c), w);
}

ValueGradient sqrt_gradient(const ValueGradient& u) {
    const double root = std::sqrt(u.value);
    ValueGradient out{root, {}};
    const double scale = 0.5 / root;
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = u.grad[j] * scale;
    return out;
}

ValueGradient atan2_gradient(const ValueGradient& y, const ValueGradient& x) {
    ValueGradient out{std::atan2(y.value, x.value), {}};
    const double d = x.value * x.value + y.value * y.value;
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = (y.grad[j] * x.value - x.grad[j] * y.value) / d;
    return out;
}

ValueGradient cos_gradient(const ValueGradient& u) {
    ValueGradient out{std::cos(u.value), {}};
    const double minus_sin = -std::sin(u.value);
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = minus_sin * u.grad[j];
    return out;
}

ValueGradient sin_gradient(const ValueGradient& u) {
    ValueGradient out{std::sin(u.value), {}};
    const double c = std::cos(u.value);
    for (std::size_t j = 0; j < 6; ++j) out.grad[j] = c * u.grad[j];
    return out;
}

// Row i of the result is the partial vector of record i; every value and
// partial must be finite.
Result<Mat6> ensure_finite_jacobian(const ValueGradient (&records)[6], const char* context) {
    Mat6 out{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (!std::isfinite(records[i].value) || !all_finite(records[i].grad))
            return CoreError::overflow(context);
        out[i] = records[i].grad;
    }
    return out;
}

Status check_mu(double mu) {
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu > 0.0)) return CoreError::invalid_argument("mu", "must be greater than zero");
    return ok_status();
}

}  // namespace

Result<Mat6> cartesian_to_modified_equinoctial_jacobian(const CartesianState& state, bool retrograde, double mu) {
    constexpr const char* context = "cartesian_to_modified_equinoctial_jacobian";
    if (!all_finite(state)) return CoreError::non_finite("state");
    ORVIK_CHECK(check_mu(mu));
    const double I = retrograde ? -1.0 : 1.0;

    const ValueGradient x = ValueGradient::seed(state[0], 0);
    const ValueGradient y = ValueGradient::seed(state[1], 1);
    const ValueGradient z = ValueGradient::seed(state[2], 2);
    const ValueGradient vx = ValueGradient::seed(state[3], 3);
    const ValueGradient vy = ValueGradient::seed(state[4], 4);
    const ValueGradient vz = ValueGradient::seed(state[5], 5);

    const ValueGradient r2 = (x * x + y * y) + z * z;
    const ValueGradient v2 = (vx * vx + vy * vy) + vz * vz;
    const ValueGradient sigma = (x * vx + y * vy) + z * vz;
    const ValueGradient r = sqrt_gradient(r2);

    const ValueGradient hx = y * vz - z * vy;
    const ValueGradient hy = z * vx - x * vz;
    const ValueGradient hz = x * vy - y * vx;
    const ValueGradient H2 = (hx * hx + hy * hy) + hz * hz;
    const ValueGradient H = sqrt_gradient(H2);

    if (r2.value == 0.0 || H2.value == 0.0) return CoreError::singular_geometry(context);

    const ValueGradient p = H2 / mu;

    ValueGradient q = H + I * hz;
    if (std::fabs(q.value) <= ELEMENT_SINGULARITY_THRESHOLD * H.value) return CoreError::singular_geometry(context);

    // Rounding estimates (eps = 2^-52). The components of h carry an absolute
    // rounding of about eps * r * v each (two products of size up to r v), so
    // H and h_z do too. (1) q = H + I h_z cancels when the normal points near
    // the set's singular direction; the sum then carries 2 eps r v / |q| of
    // relative error, though the exact q = (h_x^2 + h_y^2) / (H - I h_z) moves
    // only with h_x and h_y. (2) P = (r^2 v^2 - sigma^2) / mu cancels for nearly
    // radial states: its value and partials carry about eps r^2 v^2 / H^2 of
    // relative error, and so do the rows f and g built on it (the sums
    // v (P - r) + r sigma / r in W cancel the same way); over random samples
    // the rows stayed within twice that. Where either estimate
    // exceeds 2^-32 (the rows are to hold 1e-6, so a margin of more than 10^3),
    // the cancelling form is replaced by one without the cancellation;
    // elsewhere the formulas above are kept as they are.
    const double r2v2 = r2.value * v2.value;
    if (r2v2 > 0x1p38 * (q.value * q.value)) q = (hx * hx + hy * hy) / (H - I * hz);
    const bool nearly_radial = r2v2 > 0x1p20 * H2.value;

    const ValueGradient h = (-1.0 * hy) / q;
    const ValueGradient k = hx / q;
    const ValueGradient s2 = (1.0 + h * h) + k * k;

    const ValueGradient hh = h * h;
    const ValueGradient kk = k * k;
    const ValueGradient two_h = 2.0 * h;

    // (3) f = s^2 (e_x + I W_y) / 2 and g alike: near the singular direction
    // s^2 is large and the sum in brackets cancels down to about 2 |f| / s^2,
    // a relative rounding of about eps s^2; past 2^20 (the same 2^-32 bound)
    // the projection below is used as well.
    ValueGradient f;
    ValueGradient g;
    if (!nearly_radial && !(s2.value > 0x1p20)) {
        const ValueGradient radial = v2 / mu - 1.0 / r;
        const ValueGradient ex = x * radial - (vx * sigma) / mu;
        const ValueGradient ey = y * radial - (vy * sigma) / mu;

        const ValueGradient P = (r2 * v2 - sigma * sigma) / mu;
        const ValueGradient Wx = (vx * (P - r) + (x * sigma) / r) / H;
        const ValueGradient Wy = (vy * (P - r) + (y * sigma) / r) / H;

        f = 0.5 * (s2 * (ex + I * Wy));
        g = 0.5 * (s2 * (I * ey - Wx));
    } else {
        // The conversion's own form: e = (v x h) / mu - r / |r| projected on
        // f-hat and g-hat. Its partials follow those of h, which are exact
        // products of the inputs, with no difference of near-equal sizes.
        const ValueGradient ex = (vy * hz - vz * hy) / mu - x / r;
        const ValueGradient ey = (vz * hx - vx * hz) / mu - y / r;
        const ValueGradient ez = (vx * hy - vy * hx) / mu - z / r;
        const ValueGradient two_hk = two_h * k;
        const ValueGradient fx = ((1.0 - kk) + hh) / s2;
        const ValueGradient fy = two_hk / s2;
        const ValueGradient fz = ((-2.0 * I) * k) / s2;
        const ValueGradient gx = (I * two_hk) / s2;
        const ValueGradient gy = (I * ((1.0 + kk) - hh)) / s2;
        const ValueGradient gz = two_h / s2;
        f = (ex * fx + ey * fy) + ez * fz;
        g = (ex * gx + ey * gy) + ez * gz;
    }

    const ValueGradient ux = x / r;
    const ValueGradient uy = y / r;
    const ValueGradient uz = z / r;
    const ValueGradient cos_l =
        ((((1.0 + hh) - kk) * ux + (two_h * k) * uy) - ((2.0 * I) * k) * uz) / s2;
    const ValueGradient sin_l =
        ((((2.0 * I) * h) * k) * ux + (I * ((1.0 - hh) + kk)) * uy + two_h * uz) / s2;
    const ValueGradient L = atan2_gradient(sin_l, cos_l);

    const ValueGradient out[6] = {p, f, g, h, k, L};
    return ensure_finite_jacobian(out, context);
}

Result<Mat6> modified_equinoctial_to_cartesian_jacobian(const ModifiedEquinoctialElements& elements,
                                                        bool retrograde, double mu) {
    constexpr const char* context = "modified_equinoctial_to_cartesian_jacobian";
    if (!all_finite(elements)) return CoreError::non_finite("elements");
    ORVIK_CHECK(check_mu(mu));
    if (elements[0] <= 0.0) return CoreError::invalid_argument("semilatus_rectum", "must be greater than zero");
    {
        const double w = elements[1] * std::cos(elements[5]) + (elements[2] * std::sin(elements[5]) + 1.0);
        if (w <= 0.0)
            return CoreError::invalid_argument("elements", "true longitude is at or beyond an orbital asymptote");
    }
    const double I = retrograde ? -1.0 : 1.0;

    const ValueGradient p = ValueGradient::seed(elements[0], 0);
    const ValueGradient f = ValueGradient::seed(elements[1], 1);
    const ValueGradient g = ValueGradient::seed(elements[2], 2);
    const ValueGradient h = ValueGradient::seed(elements[3], 3);
    const ValueGradient k = ValueGradient::seed(elements[4], 4);
    const ValueGradient L = ValueGradient::seed(elements[5], 5);

    const ValueGradient cos_l = cos_gradient(L);
    const ValueGradient sin_l = sin_gradient(L);
    const ValueGradient w = f * cos_l + (g * sin_l + 1.0);
    const ValueGradient r = p / w;
    const ValueGradient X = r * cos_l;
    const ValueGradient Y = r * sin_l;
    const ValueGradient c = sqrt_gradient(mu / p);
    const ValueGradient Xd = (-1.0 * c) * (g + sin_l);
    const ValueGradient Yd = c * (f + cos_l);

    const ValueGradient hh = h * h;
    const ValueGradient kk = k * k;
    const ValueGradient s2 = (1.0 + hh) + kk;
    const ValueGradient fh[3] = {((1.0 - kk) + hh) / s2, ((2.0 * h) * k) / s2, ((-2.0 * I) * k) / s2};
    const ValueGradient gh[3] = {(((2.0 * I) * h) * k) / s2, (I * ((1.0 + kk) - hh)) / s2, (2.0 * h) / s2};

    ValueGradient out[6];
    for (std::size_t j = 0; j < 3; ++j) {
        out[j] = X * fh[j] + Y * gh[j];
        out[j + 3] = Xd * fh[j] + Yd * gh[j];
    }
    return ensure_finite_jacobian(out, context);
}

Result<Rows<Mat6>> cartesian_to_modified_equinoctial_jacobian_batch(
    std::span<const CartesianState> states, bool retrograde, double mu, std::uint64_t workers) {
    return run_rows<Mat6>(states.size(), workers, [&](std::size_t n) {
        return cartesian_to_modified_equinoctial_jacobian(states[n], retrograde, mu);
    });
}

Result<Rows<Mat6>> modified_equinoctial_to_cartesian_jacobian_batch(
    std::span<const ModifiedEquinoctialElements> elements, bool retrograde, double mu, std::uint64_t workers) {
    return run_rows<Mat6>(elements.size(), workers, [&](std::size_t n) {
        return modified_equinoctial_to_cartesian_jacobian(elements[n], retrograde, mu);
    });
}

}  // namespace orvik
