// Universal variables in quadruple precision: the last route of the closed forms' hand-over, for
// the arcs whose double-precision routes cannot bound their rounding within the promise (the
// energy cancelling over many revolutions, far crossings of the pericentre, nearly parabolic
// orbits). The inputs are doubles and exact; every operation below rounds at quad's unit, and the
// bound of the result comes from the same formulas as the double route's (universal_estimate) at
// that unit. Quad's exponent range also carries the Stumpff functions far beyond double's
// overflow of sinh.
#include <cmath>

#include "closed_forms.hpp"
#include "propagation.hpp"

namespace orvik::closed_form {

namespace {

constexpr int EXTENDED_NEWTON_LIMIT = 400;
constexpr int EXTENDED_PROBE_LIMIT = 40000;
// Newton has converged when its step is below this, relative (as the double route's 2^-50).
constexpr double EXTENDED_STEP_TOLERANCE = 0x1p-108;
constexpr double EXTENDED_SERIES_TOLERANCE = 0x1p-113;

struct StumpffValues {
    quad s;
    quad c;
};

// S(z) and C(z) as the double route forms them: their series below |z| = 1/2 (to quad's rounding),
// else (w - sin w) / w^3 and the half-angle form 2 sin^2(w / 2) / z, hyperbolic for z < 0.
StumpffValues stumpff(quad z) {
    if (qabs(z) < 0.5) {
        quad s = quad(1) / 6, term_s = s;
        quad c = quad(0.5), term_c = c;
        for (int k = 4; k <= 120; k += 2) {
            term_c = term_c * (-z / quad(k * (k - 1)));
            term_s = term_s * (-z / quad((k + 1) * k));
            c = c + term_c;
            s = s + term_s;
            if (qabs(term_c) <= qabs(c) * EXTENDED_SERIES_TOLERANCE &&
                qabs(term_s) <= qabs(s) * EXTENDED_SERIES_TOLERANCE)
                break;
        }
        return {s, c};
    }
    if (z > 0) {
        const quad w = qsqrt(z);
        const quad h = qsin(w * 0.5);
        return {(w - qsin(w)) / (w * (w * w)), (2 * (h * h)) / z};
    }
    const quad w = qsqrt(-z);
    const quad h = qsinh(w * 0.5);
    return {(qsinh(w) - w) / (w * (w * w)), (2 * (h * h)) / (-z)};
}

// The universal Kepler residual F(chi) = r0 chi + (1 - alpha r0) chi^3 S + sigma chi^2 C - sqrt(mu) T,
// sigma = r0 v_r0 / sqrt(mu), in the double route's order of terms, and its derivative (the radius).
struct Residual {
    quad value;
    quad derivative;
};

// k: S and C at z = alpha chi^2.
Residual universal_residual(quad chi, const StumpffValues& k, quad T, quad r0, quad sigma, quad alpha, quad sqrt_mu) {
    const quad oma = 1 - r0 * alpha;
    const quad value = chi * r0 + (((chi * (chi * chi)) * oma) * k.s + (((chi * chi) * sigma) * k.c - T * sqrt_mu));
    const quad derivative = r0 + (((chi * chi) * oma) * k.c + (chi * sigma) * (1 - ((chi * chi) * alpha) * k.s));
    return {value, derivative};
}

double to_double(quad x) { return static_cast<double>(x); }

}  // namespace

Result<ExtendedState> extended_universal(const Vec6& state, double time, double mu) {
    const bool backward = time < 0.0;
    const quad T = std::fabs(time);
    const quad x = state[0], y = state[1], z0 = state[2];
    const quad vx = backward ? -state[3] : state[3];
    const quad vy = backward ? -state[4] : state[4];
    const quad vz = backward ? -state[5] : state[5];
    const quad m = mu;
    const quad r0 = qsqrt((x * x + y * y) + z0 * z0);
    const quad v0_squared = (vx * vx + vy * vy) + vz * vz;
    const quad alpha = 2 / r0 - v0_squared / m;
    const quad rv = (x * vx + y * vy) + z0 * vz;
    const quad vr0 = rv / r0;
    const quad sqrt_mu = qsqrt(m);
    const quad sigma = (r0 * vr0) / sqrt_mu;

    // A bracket [lo, hi] with F(lo) < 0 <= F(hi): F is increasing and F(0) = -sqrt(mu) T < 0, so
    // probes double from the double route's starting value until F turns non-negative (a probe
    // beyond quad's range counts as past the root).
    const quad chi0 = alpha > 0 ? T * sqrt_mu * alpha : quad(3);
    quad lo = 0, hi = chi0 > 0 && qfinite(chi0) ? chi0 : quad(1);
    for (int k = 0;; ++k) {
        if (k == EXTENDED_PROBE_LIMIT) return CoreError::no_convergence(EXTENDED_PROBE_LIMIT, "propagate_universal");
        const quad f = universal_residual(hi, stumpff(hi * (hi * alpha)), T, r0, sigma, alpha, sqrt_mu).value;
        if (!(f < 0)) break;
        lo = hi;
        hi = hi * 2;
        if (!qfinite(hi)) return CoreError::overflow("propagate_universal");
    }
    quad chi = (lo + hi) * 0.5;
    bool converged = false;
    for (int it = 0; it < EXTENDED_NEWTON_LIMIT; ++it) {
        const Residual f = universal_residual(chi, stumpff(chi * (chi * alpha)), T, r0, sigma, alpha, sqrt_mu);
        if (qfinite(f.value) && f.value < 0)
            lo = chi;
        else
            hi = chi;
        const quad candidate = chi - f.value / f.derivative;
        const quad next = (qfinite(candidate) && lo < candidate && candidate < hi) ? candidate : (lo + hi) * 0.5;
        const bool done = qabs(next - chi) <= EXTENDED_STEP_TOLERANCE * qmax(qabs(next), quad(1));
        chi = next;
        if (done) {
            converged = true;
            break;
        }
    }
    if (!converged) return CoreError::no_convergence(EXTENDED_NEWTON_LIMIT, "propagate_universal");

    const quad z = chi * (alpha * chi);
    const StumpffValues k = stumpff(z);
    const quad chi2 = chi * chi;
    const quad f = 1 - (chi2 / r0) * k.c;
    const quad g = T - (chi * chi2 / sqrt_mu) * k.s;
    const quad rx = f * x + g * vx, ry = f * y + g * vy, rz = f * z0 + g * vz;
    const quad r = qsqrt((rx * rx + ry * ry) + rz * rz);
    if (!(r > 0) || !qfinite(r)) return CoreError::overflow("propagate_universal");
    const quad f_dot = chi * (z * k.s - 1) * (sqrt_mu / (r0 * r));
    const quad g_dot = 1 - k.c * (chi2 / r);
    const quad wx = f_dot * x + g_dot * vx, wy = f_dot * y + g_dot * vy, wz = f_dot * z0 + g_dot * vz;
    const Residual at_root = universal_residual(chi, k, T, r0, sigma, alpha, sqrt_mu);

    ExtendedState out{{rx, ry, rz, backward ? -wx : wx, backward ? -wy : wy, backward ? -wz : wz}, ErrorEstimate{}};
    for (const quad c : out.state)
        if (!qfinite(c)) return CoreError::overflow("propagate_universal");
    const UniversalEndOf<quad> end{x,   y,   z0,  vx,    vy,    vz,      T,       r0,      v0_squared, alpha,
                                   vr0, sqrt_mu, chi, z,  k.s,   k.c,   f,       g,       r,       f_dot,
                                   g_dot, wx, wy,  wz,  wx - vx, wy - vy, wz - vz, at_root.value, at_root.derivative};
    out.error = universal_estimate(end, QUAD_EPS, true);
    return out;
}

Result<ClosedForm> extended_route(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const ExtendedState extended, extended_universal(state, time, mu));
    Vec6 rounded{};
    for (std::size_t i = 0; i < 6; ++i) rounded[i] = to_double(extended.state[i]);
    ORVIK_TRY(const Vec6 propagated, ensure_finite_state("propagate_universal", rounded));
    // Rounding to double moves each component by at most half an ulp: the vectors by 2^-53 of
    // their lengths.
    ErrorEstimate error = extended.error;
    error.position[SUMS] += 0.5 * EPS * error.radius;
    error.velocity[SUMS] += 0.5 * EPS * error.speed;
    return ClosedForm{propagated, error};
}

}  // namespace orvik::closed_form
