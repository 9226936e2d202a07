// Universal variables: the Stumpff functions, the bracket of the universal Kepler equation, the
// route and the rounding bound of its state (in double and, for the last route, in quad).
#include <algorithm>
#include <cmath>
#include <limits>

#include "../kepler.hpp"
#include "../../math/constants.hpp"
#include "../../math/finite.hpp"
#include "propagation.hpp"
#include "closed_forms.hpp"

namespace orvik {

using namespace closed_form;

namespace {

constexpr double SERIES_TOLERANCE = 0x1p-52;


// Stumpff S(z) = (sqrt z - sin sqrt z) / sqrt(z)^3, continued to z <= 0; z is finite.
Result<double> universal_stumpff_s(double z) {
    double s;
    if (std::fabs(z) < 0.5) {
        double sum = 0.16666666666666666;
        double term = 0.16666666666666666;
        for (int k = 5; k <= 67; k += 2) {
            term = term * ((-z) / static_cast<double>((k - 1) * k));
            sum = sum + term;
            if (std::fabs(term) <= std::fabs(sum) * SERIES_TOLERANCE) break;
        }
        s = sum;
    } else if (z > 0.0) {
        const double w = std::sqrt(z);
        s = (w - std::sin(w)) / (w * (w * w));
    } else {
        const double w = std::sqrt(-z);
        s = (std::sinh(w) - w) / (w * (w * w));
    }
    if (!std::isfinite(s)) return CoreError::overflow("stumpff_s");
    return s;
}

struct UniversalBracket {
    double lo;
    double hi;
    double start;
};

// A bracket [lo, hi] with F(lo) < 0 <= F(hi) around the root of the universal
// Kepler residual F for an elapsed time T > 0. F is increasing (its derivative
// is the radius) and F(0) = -sqrt(mu) T < 0, so the root is positive: probes
// double from chi0 until the residual turns non-negative. A probe whose residual
// cannot be evaluated (Stumpff overflow far out on a hyperbola) is approached
// from below by halving the gap instead. The search scales with the units of
// the problem, so no fixed width around chi0 is assumed.
Result<UniversalBracket> bracket_universal_root(double chi0, double T, double r0, double vr0, double alpha,
                                                double mu) {
    constexpr int PROBE_LIMIT = 8192;  // doubling and gap halving each end within ~2100 probes
    double lo = 0.0;
    double failed_at = std::numeric_limits<double>::infinity();
    std::optional<CoreError> failure;
    const bool chi0_usable = std::isfinite(chi0) && chi0 > 0.0;
    bool chi0_evaluated = false;
    // Else from sqrt(mu) T / r0, the anomaly of a straight line at the circular speed: a value in
    // the units of chi, so that the search is the same in any units.
    const double fallback = std::sqrt(mu) * T / r0;
    double probe = chi0_usable ? chi0 : (std::isfinite(fallback) && fallback > 0.0 ? fallback : 1.0);
    for (int k = 0; k < PROBE_LIMIT; ++k) {
        auto f = universal_kepler_residual(probe, T, r0, vr0, alpha, mu);
        if (!f.ok()) {
            failed_at = probe;
            failure.emplace(std::move(f).error());
            const double next = lo + (failed_at - lo) * 0.5;
            if (!(next > lo && next < failed_at)) return std::move(*failure);
            probe = next;
            continue;
        }
        if (chi0_usable && probe == chi0) chi0_evaluated = true;
        if (*f >= 0.0) {
            const double start = chi0_evaluated ? chi0 : (lo + probe) * 0.5;
            return UniversalBracket{lo, probe, start};
        }
        lo = probe;
        const double next = std::isinf(failed_at) ? probe * 2.0 : lo + (failed_at - lo) * 0.5;
        if (!(next > lo && next < failed_at)) {
            if (failure) return std::move(*failure);
            return CoreError::overflow("propagate_universal");
        }
        probe = next;
    }
    return CoreError::no_convergence(NEWTON_LIMIT, "propagate_universal");
}

}  // namespace

namespace closed_form {

// The body of universal_estimate, inlined into the double route (its record then stays in registers).
template <class F>
[[gnu::always_inline]] inline ErrorEstimate estimate_of(const UniversalEndOf<F>& u, double eps, bool sharp,
                                                        bool vectors = false);

// Universal variables on validated inputs with a non-zero time, without hand-over.
[[gnu::noinline]] Result<ClosedForm> universal_route(const Vec6& state, double time, double mu) {
    // Backward propagation runs forward on the velocity-reversed state.
    const bool backward = time < 0.0;
    const double T = std::fabs(time);
    const double x = state[0], y = state[1], z0 = state[2];
    const double vx = backward ? -state[3] : state[3];
    const double vy = backward ? -state[4] : state[4];
    const double vz = backward ? -state[5] : state[5];

    const double r0 = std::sqrt((x * x + y * y) + z0 * z0);
    const double v0_squared = (vx * vx + vy * vy) + vz * vz;
    const double alpha = 2.0 / r0 - v0_squared / mu;
    const double vr0 = ((x * vx + y * vy) + z0 * vz) / r0;
    const double sqrt_mu = std::sqrt(mu);
    const double chi0 = alpha > 0.0 ? T * sqrt_mu * alpha : 3.0;
    // The equation's target sqrt(mu) T (L^(3/2)) below the normal range is solved to the few bits
    // it keeps there (an arc far shorter than its time scale, in these units): see below.
    const bool target_blurred = !in_normal_range(T * sqrt_mu);

    ORVIK_TRY(const UniversalBracket bracket, bracket_universal_root(chi0, T, r0, vr0, alpha, mu));
    double lo = bracket.lo;
    double hi = bracket.hi;
    double chi = bracket.start;
    bool converged = false;
    // universal_kepler_residual and universal_kepler_derivative, formed here as they form them
    // (bit for bit, with their failures) from one pair of Stumpff values per iteration; their
    // inputs other than chi do not change, and chi stays finite.
    ORVIK_CHECK(validate_universal_kepler_inputs(chi, r0, vr0, alpha, mu));
    const double residual_oma = 1.0 - r0 * alpha;
    const double derivative_sigma = (r0 * vr0) / sqrt_mu;
    for (int it = 0; it < NEWTON_LIMIT; ++it) {
        const double zk = chi * (chi * alpha);
        if (!std::isfinite(zk)) return CoreError::non_finite("x");
        ORVIK_TRY(const double sk, stumpff_s(zk));
        ORVIK_TRY(const double ck, stumpff_c(zk));
        const double residual =
            chi * r0 + (((chi * (chi * chi)) * residual_oma) * sk + ((((chi * chi) * (r0 * vr0)) * ck) / sqrt_mu - T * sqrt_mu));
        if (!std::isfinite(residual)) return CoreError::overflow("universal_kepler_residual");
        const double derivative =
            r0 + (((chi * chi) * residual_oma) * ck + (chi * derivative_sigma) * (1.0 - ((chi * chi) * alpha) * sk));
        if (!std::isfinite(derivative)) return CoreError::overflow("universal_kepler_derivative");
        if (residual < 0.0)
            lo = chi;
        else
            hi = chi;
        const double candidate = chi - residual / derivative;
        const double next =
            (std::isfinite(candidate) && lo < candidate && candidate < hi) ? candidate : (lo + hi) * 0.5;
        if (std::fabs(next - chi) <= STEP_TOLERANCE * std::max(std::fabs(next), 1.0)) {
            chi = next;
            converged = true;
            break;
        }
        chi = next;
    }
    if (!converged) return CoreError::no_convergence(NEWTON_LIMIT, "propagate_universal");

    const double z = chi * (alpha * chi);
    if (!std::isfinite(z)) return CoreError::non_finite("x");
    ORVIK_TRY(const double s_z, universal_stumpff_s(z));
    ORVIK_TRY(const double c_z, stumpff_c(z));

    const double chi2 = chi * chi;
    const double f = 1.0 - (chi2 / r0) * c_z;
    const double g = T - (chi * chi2 / sqrt_mu) * s_z;
    const double rx = f * x + g * vx;
    const double ry = f * y + g * vy;
    const double rz = f * z0 + g * vz;
    const double r_squared = (rx * rx + ry * ry) + rz * rz;
    if (r_squared == 0.0) return CoreError::singular_geometry("propagate_universal");
    const double r = std::sqrt(r_squared);
    // Below their normal range, the target, chi and the rate sqrt(mu) / (r0 r) blur the coefficients.
    const double rate = sqrt_mu / (r0 * r);
    const bool blurred = target_blurred || !in_normal_range(chi) ||
                         (rate != 0.0 && rate < std::numeric_limits<double>::min());
    const double f_dot = chi * (z * s_z - 1.0) * rate;
    const double g_dot = 1.0 - c_z * (chi2 / r);
    double wx = f_dot * x + g_dot * vx;
    double wy = f_dot * y + g_dot * vy;
    double wz = f_dot * z0 + g_dot * vz;
    {
        const double v0[3] = {vx, vy, vz};
        if (coefficients_lost(blurred, f_dot, g, r0, v0, Vec6{rx, ry, rz, wx, wy, wz})) [[unlikely]]
            return CoreError::overflow("propagate_universal");
    }
    // v - v0 of the forward problem, for the estimate.
    const double dwx = wx - vx, dwy = wy - vy, dwz = wz - vz;
    if (backward) {
        wx = -wx;
        wy = -wy;
        wz = -wz;
    }
    ORVIK_TRY(const Vec6 propagated, ensure_finite_state("propagate_universal", Vec6{rx, ry, rz, wx, wy, wz}));
    // The residual at the solution, formed as universal_kepler_residual forms it, bit for bit.
    const double residual = chi * r0 + (((chi * (chi * chi)) * (1.0 - r0 * alpha)) * s_z +
                                        ((((chi * chi) * (r0 * vr0)) * c_z) / sqrt_mu - T * sqrt_mu));
    // Its derivative, the radius, from the same terms (U1 = chi (1 - z S) of the universal functions).
    const double radius_formula =
        (r0 + ((r0 * vr0) * (1.0 / sqrt_mu)) * (chi * (1.0 - z * s_z))) + (1.0 - r0 * alpha) * chi2 * c_z;
    const UniversalEnd end{x,   y,  z0,  vx,  vy,     vz,  T,  r0, v0_squared, alpha, vr0, sqrt_mu, chi, z,  s_z,
                           c_z, f,  g,   r,   f_dot,  g_dot, wx, wy, wz,        dwx,   dwy, dwz,     residual,
                           radius_formula};
    return ClosedForm{propagated, estimate_of(end, EPS, true)};
}

template <class F>
ErrorEstimate estimate_of(const UniversalEndOf<F>& u, double eps, bool sharp, bool vectors) {
    using std::max;
    using std::min;
    const F EPS = eps;
    const F x = u.x, y = u.y, z0 = u.z0, vx = u.vx, vy = u.vy, vz = u.vz;
    const F T = u.T, r0 = u.r0, v0_squared = u.v0_squared, alpha = u.alpha, vr0 = u.vr0, sqrt_mu = u.sqrt_mu;
    const F chi = u.chi, z = u.z, s_z = u.s_z, c_z = u.c_z, f = u.f, g = u.g, r = u.r, f_dot = u.f_dot,
                 g_dot = u.g_dot;
    const F wx = u.wx, wy = u.wy, wz = u.wz, dwx = u.dwx, dwy = u.dwy, dwz = u.dwz;
    const F chi2 = chi * chi;

    // ---- Error estimate. chi > 0 (T > 0). The rounding of z = alpha chi^2 (and of w = sqrt|z|,
    // shared by S and C) acts as a relative perturbation of alpha of about eps and is counted
    // with the energy below; here the rounding of S and C at the computed z (kepler_rounding).
    const F v0 = sqrt_of(v0_squared);
    const F v = norm3(wx, wy, wz);
    const F inv_r = 1.0 / r;
    const F inv_r0 = 1.0 / r0;
    const F inv_sqrt_mu = 1.0 / sqrt_mu;
    const F chi3 = chi * chi2;
    const F chi4 = chi2 * chi2;
    const F one_minus_ar0 = 1.0 - r0 * alpha;
    const F oma = abs_of(one_minus_ar0);
    const F sigma = (r0 * vr0) * inv_sqrt_mu;
    const F asig = abs_of(sigma);
    const F az = abs_of(z);
    // The absolute rounding of S and C, and the residual at the solution with the rounding of its
    // terms against sqrt(mu) T: |F(chi)| is within their sum.
    const KeplerRounding<F> rounding = kepler_rounding(EPS, r0, sqrt_mu, T, oma, asig, chi, chi2, chi3, az, s_z, c_z);
    const F ds = rounding.ds, dc = rounding.dc, noise = rounding.noise;
    const F residual = u.residual;
    // The derivative of the residual is the radius; less its rounding, and no more than |r|.
    const F u1 = chi * (1.0 - z * s_z);  // U1 of the universal functions
    const F radius_formula = u.radius_formula;
    const F radius_noise = EPS * 3.0 * (r0 + oma * chi2 * c_z + asig * chi * (1.0 + az * s_z)) +
                                oma * chi2 * dc + asig * chi * az * ds;
    const F radius = min(radius_formula, r) - radius_noise;
    if (!(radius > 0.0)) return unbounded_estimate();
    const F d_chi = (abs_of(residual) + noise) / radius;
    // Rounding of f and g, and of the sums (position), f_dot and g_dot (velocity).
    const F df = EPS * (1.0 + 3.0 * chi2 * c_z * inv_r0) + chi2 * dc * inv_r0;
    const F dg = EPS * (T + 4.0 * chi3 * s_z * inv_sqrt_mu) + chi3 * ds * inv_sqrt_mu;
    const F pos_sums = 2.0 * EPS * (abs_of(f) * r0 + abs_of(g) * v0) + (r0 * df + v0 * dg);
    const F dfdot = 4.0 * EPS * abs_of(f_dot) + chi * sqrt_mu * inv_r0 * inv_r * (EPS * (2.0 * az * s_z + 1.0) + az * ds);
    const F dgdot = EPS * (1.0 + 3.0 * chi2 * c_z * inv_r) + chi2 * dc * inv_r;
    const F vel_rounding = 2.0 * EPS * (abs_of(f_dot) * r0 + abs_of(g_dot) * v0) + (r0 * dfdot + v0 * dgdot);
    // alpha = 2 / r0 - |v0|^2 / mu rounds to d_alpha, which cancels near zero energy. The state's
    // total derivative in alpha at fixed T, through chi (dchi/dalpha = -F_alpha / r, F_alpha the
    // residual's derivative at fixed chi) and through z = alpha chi^2 in S and C (S', C').
    // (|v0|^2 / mu = 2 / r0 - alpha <= 2 / r0 + |alpha|.)
    const F d_alpha = EPS * (12.0 * inv_r0 + 3.0 * abs_of(alpha));
    F sp, cp;
    if (az < 0.5) {
        sp = -1.0 / 120.0 + z / 2520.0;  // the series to their second terms
        cp = -1.0 / 24.0 + z / 360.0;
    } else {
        const F half_inv_z = 0.5 / z;
        sp = (c_z - 3.0 * s_z) * half_inv_z;
        cp = ((1.0 - z * s_z) - 2.0 * c_z) * half_inv_z;
    }
    const F f_alpha_chi = (-r0 * chi3 * s_z + one_minus_ar0 * chi3 * chi2 * sp) + sigma * chi4 * cp;
    const F chi_alpha = -f_alpha_chi / radius_formula;
    const F f_a = (-u1 * chi_alpha - chi4 * cp) * inv_r0;
    const F g_a = (-chi2 * c_z * chi_alpha - chi3 * chi2 * sp) * inv_sqrt_mu;
    const F u1_a = (1.0 - z * c_z) * chi_alpha - chi3 * (s_z + z * sp);
    const F u2_a = u1 * chi_alpha + chi4 * cp;
    const F r_a = (sigma * u1_a + one_minus_ar0 * u2_a) - r0 * chi2 * c_z;
    const F fdot_a = sqrt_mu * inv_r0 * inv_r * (u1_a - u1 * r_a * inv_r);
    const F gdot_a = (u2_a - chi2 * c_z * r_a * inv_r) * inv_r;
    // A first bound takes |v - v0| <= |v| + |v0| and |r_hat . v0| <= |v0| and adds the magnitudes of
    // the terms of the alpha derivative; where it does not pass (the coefficients much larger than
    // the state: r0 and v0 nearly parallel, far out on a hyperbola) a second one takes the vectors.
    // Per unit of chi at fixed T the position moves at universal_position_rate (in L^(1/2)) and the
    // velocity at universal_velocity_rate (in L^(1/2)/T); times d_chi (L^(1/2)) a length and a speed.
    auto estimate = [&](F v_change, F radial, F pos_energy, F vel_energy) {
        const F along = universal_position_rate(v_change, r, inv_sqrt_mu);
        const F per_chi = universal_velocity_rate(sqrt_mu, inv_r, inv_sqrt_mu, v_change, radial);
        ErrorEstimate out;
        out.radius = static_cast<double>(r);
        out.speed = static_cast<double>(v);
        out.position[KEPLER] = static_cast<double>(along * d_chi);
        out.position[SUMS] = static_cast<double>(pos_sums);
        out.position[ENERGY] = static_cast<double>(pos_energy);
        out.velocity[KEPLER] = static_cast<double>(per_chi * d_chi);
        out.velocity[SUMS] = static_cast<double>(vel_rounding + v_change * pos_sums * inv_r);
        out.velocity[ENERGY] = static_cast<double>(vel_energy);
        return out;
    };
    ErrorEstimate out = estimate(v + v0, v0, d_alpha * (abs_of(f_a) * r0 + abs_of(g_a) * v0),
                                 d_alpha * (abs_of(fdot_a) * r0 + abs_of(gdot_a) * v0));
    if (vectors || (sharp && !out.accepted())) {
        // |r_hat . v0|, from R . v0 = f (r0 . v0) + g |v0|^2.
        const F radial_v0 = abs_of(f * (r0 * vr0) + g * v0_squared) * inv_r;
        out = estimate(norm3(dwx, dwy, dwz), radial_v0,
                       d_alpha * norm3(f_a * x + g_a * vx, f_a * y + g_a * vy, f_a * z0 + g_a * vz),
                       d_alpha * norm3(fdot_a * x + gdot_a * vx, fdot_a * y + gdot_a * vy, fdot_a * z0 + gdot_a * vz));
    }
    return out;
}

template <class F>
ErrorEstimate universal_estimate(const UniversalEndOf<F>& u, double eps, bool sharp, bool vectors) {
    return estimate_of(u, eps, sharp, vectors);
}

template ErrorEstimate universal_estimate(const UniversalEndOf<double>&, double, bool, bool);
template ErrorEstimate universal_estimate(const UniversalEndOf<quad>&, double, bool, bool);

}  // namespace closed_form

}  // namespace orvik
