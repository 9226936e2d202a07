#include "propagation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "../../batch.hpp"
#include "../anomalies.hpp"
#include "../elements.hpp"
#include "../kepler.hpp"
#include "../../math/constants.hpp"
#include "../../math/finite.hpp"
#include "closed_forms.hpp"

namespace orvik {

using namespace closed_form;

namespace {

constexpr int NEWTON_LIMIT = 100;
constexpr double STEP_TOLERANCE = 0x1p-50;  // 8.881784197001252e-16
// A hyperbolic Newton loop that returns to one of its last STALL_HISTORY iterates with a step
// of at most STALL_TOLERANCE (relative, as STEP_TOLERANCE) has stalled at the rounding level.
constexpr double STALL_TOLERANCE = 0x1p-46;
constexpr std::size_t STALL_HISTORY = 8;
constexpr double SERIES_TOLERANCE = 0x1p-52;
constexpr double HYPERBOLIC_ANOMALY_LIMIT = 50.0;

// Near-parabolic bands, inside which the two closed forms below hand the propagation over to
// universal variables, whose Stumpff series pass through zero energy without loss.
//
// The difference form of Kepler's equation scales its anomalies by sqrt|a| and its Lagrange
// coefficients by a / r0: F = 1 - (a / r0) (1 - cos dE) and its kin magnify the rounding of
// 1 - cos dE, of the mean-anomaly reduction and of the Newton solution by |a| / r0, and on a
// hyperbola crossing periapsis the Newton derivative falls to e - 1, so the iteration stalls at
// the rounding level and fails. The measure is therefore |energy| r0 / mu = r0 / (2 |a|): it is
// dimensionless (the same in SI, heliocentric and unit problems), needs no velocity (a state at
// rest is accepted) and stays away from zero on radial orbits that are not near zero energy.
// Measured against universal variables and a high-precision solution of the universal Kepler
// equation, periapsis 7000 km and 60 degrees past it, 10 min to 1 day either way: outside the
// band the state is within 1e-10 relative; the last failures (rounding stalls of the hyperbolic
// iteration) sit near 7e-4 and the first errors above 1e-9 near 4e-5.
constexpr double LAGRANGIAN_PARABOLIC_BAND = 1e-3;
// Whether a state lies in that band (energy, r0 and mu as the difference form forms them).
inline bool in_lagrangian_band(double energy, double r0, double mu) {
    return energy == 0.0 || std::fabs(energy) * r0 / mu < LAGRANGIAN_PARABOLIC_BAND;
}
// The element route loses accuracy in its anomaly conversions (E - e sin E, the half-angle
// tangent factor sqrt((1 - e) / (1 + e)) and their hyperbolic counterparts) as e nears one;
// 1 - e^2 is the quantity the exactly parabolic refusal already tests. It tracks that loss far
// better than the energy measure above: a near-parabolic hyperbola far out on its asymptote has
// r0 >> |a| but keeps e near one. Measured against a 40-digit universal-variable solution (error
// of position over its length scale and of velocity over its speed scale), unit and 7000 km
// periapsis SI problems, e = 1 -/+ 1e-14 ... 1e-2, inclined and retrograde, true anomaly 0, 1 and
// -2 rad, times +/-0.03 to 3 in units of sqrt(rp^3 / mu): the element route is off by up to
// 5e-9 at 1 - e^2 from 3e-5 to 1e-4, and its last error above 1e-9 lies at 1 - e^2 = 1.43e-4
// (short times near periapsis); over 6000 random states (any orientation, true anomaly within
// +/-2.5 rad, the same times) it lies at 2.2e-4. From the band edge on, the largest error is
// 2.7e-10 on the grid and 4.1e-10 on the random states; inside the band the universal route is
// within 4e-15.
constexpr double KEPLERIAN_PARABOLIC_BAND = 3e-4;

// The element route takes nu as u - omega (u the argument of latitude) where omega + nu misses u
// by more than this: near-circular states carry an eccentricity vector of rounding noise, from
// which omega and nu (its sine from r.v) disagree, and the state is then off by that miss all
// along the arc (relative to |r|, as an angle; by (r0 / r1)^2 of it at low eccentricity, where
// alone the miss grows beyond rounding, that is by the miss itself to within 4 e). A result
// within 1e-9 therefore had a miss below 1e-9 (1 - 4e) and keeps its elements, bit for bit, under
// 2^-28 = 3.7e-9; a miss kept below it is carried into the estimate.
constexpr double KEPLERIAN_LATITUDE_TOLERANCE = 0x1p-28;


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
    double probe = chi0_usable ? chi0 : 1.0;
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

Status validate_two_body_inputs(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(require_finite(state, "state"));
    if (!std::isfinite(time)) return CoreError::non_finite("time");
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu > 0.0)) return CoreError::invalid_argument("mu", "must be greater than zero");
    if (state[0] * state[0] + state[1] * state[1] + state[2] * state[2] == 0.0)
        return CoreError::singular_geometry("two_body_propagation");
    return ok_status();
}

Result<Vec6> ensure_finite_state(const char* context, const Vec6& values) {
    ORVIK_CHECK(require_finite(values, context, CoreError::overflow));
    return values;
}

namespace closed_form {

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
    const double f_dot = chi * (z * s_z - 1.0) * (sqrt_mu / (r0 * r));
    const double g_dot = 1.0 - c_z * (chi2 / r);
    double wx = f_dot * x + g_dot * vx;
    double wy = f_dot * y + g_dot * vy;
    double wz = f_dot * z0 + g_dot * vz;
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
    return ClosedForm{propagated, universal_estimate(end, EPS, true)};
}

template <class F>
ErrorEstimate universal_estimate(const UniversalEndOf<F>& u, double eps, bool sharp) {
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
    // with the energy below; here the rounding of S and C at the computed z, whose subtraction
    // cancels near |z| = 0.5 (absolute error of S about eps (1 + w) / w^3 <= 2.5 eps / |z|).
    const F v0 = sqrt_of(v0_squared);
    const F v = norm3_of(wx, wy, wz);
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
    F ds, dc;  // absolute rounding of S and C
    if (az < 0.5) {
        ds = 3.0 * EPS * s_z;
        dc = 3.0 * EPS * c_z;
    } else {
        const F inv_az = 1.0 / az;
        ds = EPS * (3.0 * s_z + 2.5 * inv_az);
        dc = EPS * (3.0 * c_z + 2.0 * inv_az);
    }
    // The residual at the solution and the rounding of its terms against sqrt(mu) T: |F(chi)| is
    // within their sum.
    const F residual = u.residual;
    const F t2 = oma * chi3 * s_z, t3 = asig * chi2 * c_z;
    // (The products to 4 ulps, oma and r0 vr0 / sqrt(mu) to 3 more, the sums to an ulp each.)
    const F noise = EPS * (3.0 * (r0 * chi + sqrt_mu * T) + 4.5 * t2 + 6.5 * t3) + (oma * chi3 * ds + asig * chi2 * dc);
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
    // A first bound takes |v - v0| <= |v| + |v0| (the rate of f r0 + g v0 in chi at fixed T is
    // (r / sqrt(mu)) (v - v0); f_dot r0 + g_dot v0 changes with |r| at the rate -(v - v0) / r)
    // and adds the magnitudes of the terms of the alpha derivative; where it does not pass (the
    // coefficients much larger than the state: r0 and v0 nearly parallel, far out on a
    // hyperbola) a second one takes the vectors.
    auto estimate = [&](F v_change, F pos_energy, F vel_energy) {
        const F along = v_change * r * inv_sqrt_mu;
        const F per_chi = sqrt_mu * inv_r + v_change * along * inv_r * inv_r;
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
    ErrorEstimate out = estimate(v + v0, d_alpha * (abs_of(f_a) * r0 + abs_of(g_a) * v0),
                                 d_alpha * (abs_of(fdot_a) * r0 + abs_of(gdot_a) * v0));
    if (sharp && !out.accepted()) {
        out = estimate(norm3_of(dwx, dwy, dwz),
                       d_alpha * norm3_of(f_a * x + g_a * vx, f_a * y + g_a * vy, f_a * z0 + g_a * vz),
                       d_alpha * norm3_of(fdot_a * x + gdot_a * vx, fdot_a * y + gdot_a * vy, fdot_a * z0 + gdot_a * vz));
    }
    return out;
}

template ErrorEstimate universal_estimate(const UniversalEndOf<double>&, double, bool);
template ErrorEstimate universal_estimate(const UniversalEndOf<quad>&, double, bool);

}  // namespace closed_form

namespace {

// Acos loses its argument's relative rounding (a few eps) to 1/sin of its result, and at most
// sqrt(2 * 4 eps) next to 0 and pi: a bound of the error of an angle at distance d from a
// multiple of pi (from 1e-3 on, the bound at 1e-3).
double acos_rounding(double distance) {
    constexpr double scale = 4.0 * EPS * HALF_PI;
    constexpr double cap = 4.2e-8;
    return distance >= 1e-3 ? scale * 1e3 : std::min(scale / distance, cap);
}

// The frame part of the element route's rotation error: acos of the inclination, node and
// periapsis arguments, and omega + nu against the argument of latitude.
double element_frame(const ClassicalElements& elements) {
    const double i = elements[2], raan = elements[3], argp = elements[4];
    return (acos_rounding(std::min(i, PI - i)) +
            acos_rounding(std::min(std::min(raan, std::fabs(PI - raan)), TWO_PI - raan))) +
           acos_rounding(std::min(std::min(argp, std::fabs(PI - argp)), TWO_PI - argp)) +
           KEPLERIAN_LATITUDE_TOLERANCE;
}

// The element route's error estimate (below), from its anomalies: M0, M = M0 + n t and the end's nu.
[[gnu::noinline]] Result<ClosedForm> element_estimated(const Vec6& state, double time, double mu, ClassicalElements elements,
                                                       double m0, double m, double n, double nu1);

// Classical elements on validated inputs with a non-zero time, no hand-over.
Result<ClosedForm> element_route(const Vec6& state, double time, double mu, ClassicalElements elements) {
    const double a = elements[0];
    const double e = elements[1];
    const double nu = elements[5];
    double m0, m, n, nu1;
    if (a > 0.0) {
        ORVIK_TRY(m0, true_to_mean_anomaly(nu, e));
        n = std::sqrt(mu / (a * (a * a)));
        m = m0 + time * n;
        ORVIK_TRY(nu1, mean_to_true_anomaly(m, e));
    } else {
        ORVIK_TRY(m0, true_to_hyperbolic_mean(nu, e));
        n = std::sqrt(-mu / (a * (a * a)));
        m = m0 + time * n;
        ORVIK_TRY(nu1, hyperbolic_mean_to_true(m, e));
    }
    return element_estimated(state, time, mu, elements, m0, m, n, nu1);
}

Result<ClosedForm> element_estimated(const Vec6& state, double time, double mu, ClassicalElements elements,
                                     double m0, double m, double n, double nu1) {
    const double a = elements[0];
    const double e = elements[1];
    const double nu = elements[5];

    // ---- Error estimate, in units of the mean anomaly M and of the eccentric (hyperbolic)
    // anomaly A, dM = (r / |a|) dA: an error dM at the end moves the state along the orbit by
    // |v| dM / n, and its velocity by mu dM / (n r^2). The elements come from h = r x v and the
    // eccentricity vector e = v x h / mu - r / r, each rounded to about eps of their terms: h to
    // eps r v (a relative kappa eps, kappa = r v / |h| >= 1), e to eps (1 + r v^2 / mu).
    const bool elliptic = a > 0.0;
    const double r0 = norm3(state[0], state[1], state[2]);
    const double v0_squared = (state[3] * state[3] + state[4] * state[4]) + state[5] * state[5];
    const double abs_a = std::fabs(a);
    const double one_minus_e2 = 1.0 - e * e;
    const double abs_ome2 = std::fabs(one_minus_e2);
    const double p = one_minus_e2 * a;
    const double inv_abs_a = 1.0 / abs_a;
    const double inv_ome2 = 1.0 / abs_ome2;
    const double inv_p = inv_ome2 * inv_abs_a;  // to rounding, enough for a bound
    const double inv_r0 = 1.0 / r0;
    const double inv_e = 1.0 / e;
    const double rv2 = r0 * v0_squared / mu;  // r v^2 / mu
    const double kappa2 = rv2 * r0 * inv_p;   // kappa^2 = r^2 v^2 / (mu p)
    const double d_e = EPS * (2.0 + 3.0 * rv2);
    // a = p / (1 - e^2): the energy of the state (to a few eps of its terms), and the rounding of
    // e^2 against one (a relative 2 e de / |1 - e^2|).
    const double rho_state = EPS * (3.0 + (rv2 + 2.0) * abs_a * inv_r0);
    // Bounds of |A|: |M| >= |1 - e| |A| (ellipse, |A| <= pi), >= (e - 1) |H| (hyperbola, |H| < 710).
    const double one_e = std::fabs(1.0 - e);
    const double inv_one_e = 1.0 / one_e;
    const double a_cap = elliptic ? PI : 710.0;
    const double m_end = elliptic ? PI : std::fabs(m);
    const double a0_bound = std::min(std::fabs(m0) * inv_one_e, a_cap);
    const double a1_bound = std::min(m_end * inv_one_e, a_cap);
    // The start: nu -> A (the rounding of the tangent factor and of the arctanh's 1 - d near the
    // asymptote: a few eps of nu times dA/dnu = sqrt|1 - e^2| r / p), A -> M (its terms), and
    // the error of e at fixed nu (|dA/de| = |sin A| / |1 - e^2|; |e sinh H| <= |N| + |H|).
    // Hyperbola: d = sqrt((e - 1) / (e + 1)) tan(nu / 2) to 4.5 ulp, nu to an ulp, and
    // dH = dd / (1 - d) with 1 / (1 - d) <= (e^2 - 1) r / (e p): eps (2.25 (e^2 - 1) / e + sqrt(e^2 - 1)) r / p.
    const double nu_conversion = (elliptic ? 4.0 : 2.5 * abs_ome2 * inv_e + 1.5 * e) * (r0 * inv_p) * EPS;
    const double da0_rounding = EPS * 4.0 * a0_bound + nu_conversion;
    const double sin_a0 = elliptic ? 1.0 : std::fabs(m0) + a0_bound;
    const double dm0_rounding = 2.0 * EPS * (1.0 + e) * a0_bound;
    // The end: M = M0 + n t, the solver's tolerances (residual 2^-50 (|M| + 1), step 2^-51 max(|A|, 1)),
    // the last in A and so times r / |a| in M.
    const double dm_end_fixed = EPS * std::fabs(m) + 0x1p-50 * (m_end + 1.0);
    const double dm_end_per_r = (0x1p-51 * std::max(a1_bound, 1.0) + EPS * 4.0 * a1_bound) * inv_abs_a;
    const double time_n = std::fabs(time * n);
    // The orientation: acos of the inclination, node and periapsis arguments; the plane, tilted by
    // kappa eps; omega + nu against the argument of latitude. The periapsis direction, rounded
    // to de / e, turns omega and nu0 apart; the state keeps its argument of latitude, and the end
    // misses it by |1 - (r0 / r1)^2| of the turn.
    const double frame = element_frame(elements);
    const double direction = d_e * inv_e;
    const double rho_prior = rho_state + 2.0 * e * d_e * inv_ome2;
    const double da0_prior = da0_rounding + sin_a0 * d_e * inv_ome2;
    // A screen from the orbit alone, before the state is formed: its radius within [rp, ra]
    // (ellipse) or [rp, |a| (e + |N| + |H|)] (hyperbola), its speed within the speeds there
    // (v^2 = mu (2 / r -/+ 1 / |a|), with c = n |a| = sqrt(mu / |a|); sqrt(x) <= x for x >= 1 and
    // >= x for x <= 1), sqrt(mu / p) = c / sqrt|1 - e^2| <= c max(1, 1 / |1 - e^2|).
    bool screened;
    ErrorEstimate screen;
    {
        const double c = n * abs_a;
        const double r_lo = abs_a * one_e;
        const double r_hi = elliptic ? abs_a * (1.0 + e) : abs_a * ((e + std::fabs(m)) + a1_bound);
        const double v_factor = elliptic ? (1.0 + e) * inv_one_e : 1.0 + 2.0 * inv_one_e;  // v_hi / c
        const double v_hi = c * v_factor;
        const double v_lo = elliptic ? 0.5 * c * one_e : c;
        const double q_lo = r0 / r_hi, q_hi = r0 * inv_abs_a * inv_one_e;
        const double q_miss = std::max(std::fabs(1.0 - q_lo * q_lo), std::fabs(1.0 - q_hi * q_hi));
        const double dm = (dm0_rounding + r0 * inv_abs_a * da0_prior) + (dm_end_fixed + r_hi * dm_end_per_r);
        const double dm_energy = time_n * 1.5 * rho_prior;
        const double rotation = (frame + direction * q_miss) + 2.0 * EPS * std::max(kappa2, 1.0);
        const double per_m_vel = c * inv_one_e * inv_one_e;  // mu / (n rp^2)
        screen.radius = r_lo;
        screen.speed = v_lo;
        screen.position[KEPLER] = abs_a * v_factor * (dm + dm_energy);
        screen.position[SUMS] = EPS * (8.0 * r_hi + (1.5 + 1.5 * e) * (r_hi * r_hi) * inv_p) + rotation * r_hi;
        screen.velocity[KEPLER] = per_m_vel * (dm + dm_energy);
        screen.velocity[SUMS] = EPS * (8.0 * v_hi + 4.0 * (1.0 + e) * c * std::max(1.0, inv_ome2)) + rotation * v_hi;
        screened = screen.accepted();
    }
    elements[5] = nu1;
    ORVIK_TRY(const Vec6 propagated, validated_classical_to_cartesian(elements, mu));
    if (screened) return ClosedForm{propagated, screen};

    const double r1 = norm3(propagated[0], propagated[1], propagated[2]);
    const double v1 = norm3(propagated[3], propagated[4], propagated[5]);
    const double dm_end = dm_end_fixed + r1 * dm_end_per_r;
    const double q = r0 / r1;
    const double q_miss = std::fabs(1.0 - q * q);
    // The conversion back: the radius p / (1 + e cos nu) to eps (1 + e) r / p, the rest to a few eps.
    // (1 + e cos nu: the product, the cosine and nu itself (three ulps) round it to eps (1 + 1.5 e).)
    const double pos_back = EPS * (8.0 * r1 + (1.5 + 1.5 * e) * (r1 * r1) * inv_p);
    const double vel_back = EPS * (8.0 * v1 + 4.0 * (1.0 + e) * std::sqrt(mu * inv_p));
    const double pos_per_m = v1 / n;
    const double vel_per_m = mu / (n * r1 * r1);
    auto estimate = [&](double da0, double rho, double turn, double kappa) {
        const double dm = (dm0_rounding + (r0 / abs_a) * da0) + dm_end;
        const double dm_energy = time_n * 1.5 * rho;
        const double rotation = frame + turn + 2.0 * EPS * kappa;
        ErrorEstimate out;
        out.radius = r1;
        out.speed = v1;
        out.position[KEPLER] = pos_per_m * dm;
        out.position[SUMS] = pos_back + rotation * r1;
        out.position[ENERGY] = pos_per_m * dm_energy;
        out.velocity[KEPLER] = vel_per_m * dm;
        out.velocity[SUMS] = vel_back + rotation * v1;
        out.velocity[ENERGY] = vel_per_m * dm_energy;
        return out;
    };
    // A first bound with kappa^2 >= kappa and the errors of e and of the periapsis direction
    // taken apart from nu0's.
    ErrorEstimate out = estimate(da0_prior, rho_prior, direction * q_miss, std::max(kappa2, 1.0));
    if (!out.accepted()) {
        // The rounding of h along r (which no perturbation of the state gives) reaches e through
        // v x h reduced by 1 / kappa, r and v being nearly parallel where kappa is large; the rest
        // of e's error is that of a perturbed state, whose elements agree with one another.
        const double kappa = std::sqrt(std::max(kappa2, 1.0));
        const double d_e_own = EPS * (2.0 + 3.0 * rv2 / kappa);
        const double rho = rho_state + 2.0 * e * d_e_own * inv_ome2;
        out = estimate(da0_prior, rho, direction * q_miss, kappa);
        if (!out.accepted()) {
            // e, the periapsis direction and nu0 all come from one eccentricity vector, so their
            // errors are far from independent. The radius the elements give the start,
            // p / (1 + e cos nu0), against |r0| measures what they leave of A0:
            // |dr/dA| = |r . v| sqrt(|a| / mu). The orientation keeps the direction's own error.
            const double rv0 = (state[0] * state[3] + state[1] * state[4]) + state[2] * state[5];
            const double c0 = std::cos(nu);
            const double w0 = e * c0 + 1.0;
            // (Its own rounding: e cos nu0 + 1 to eps (e |cos nu0| + 0.5), p and the quotient to 2 eps.)
            const double radius_miss = std::fabs(p / w0 - r0) + EPS * r0 * ((e * std::fabs(c0) + 0.5) / w0 + 2.5);
            const double da0_check = radius_miss / (std::fabs(rv0) * std::sqrt(abs_a / mu));
            const ErrorEstimate checked = estimate(da0_rounding + da0_check, rho, d_e_own / e, kappa);
            if (checked.relative() < out.relative()) out = checked;
        }
    }
    return ClosedForm{propagated, out};
}

}  // namespace

namespace closed_form {

// The element route from the state, for a hand-over (the elements' own refusals included).
Result<ClosedForm> element_route_from_state(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const ClassicalElements elements, cartesian_to_classical(state, mu, KEPLERIAN_LATITUDE_TOLERANCE));
    return element_route(state, time, mu, elements);
}

}  // namespace closed_form

namespace {

// The first test of the element route on an ordinary ellipse, FIRST_TEST_MIN_E <= e <= 3/4: true,
// with the end's true anomaly, where it passes, which implies that the route's screen (in
// element_estimated) passes; false otherwise, and propagate_keplerian goes the whole way.
//
// The inequality. With s = 1 - e, A = a, c = n A, D = dm + dm_energy of the screen and rot its
// rotation, the screen's velocity test, times s^2 / c (v_hi = c (1 + e) / s, v_lo = c s / 2,
// per_m_vel = c / s^2), is D + EPS (8 (1 + e) s + 4 (1 + e) s^2 max(1, 1 / (1 - e^2))) + rot (1 + e) s
// <= ACC s^3 / 2, whose EPS term is at most 12 EPS ((1 + e) s = 1 - e^2 <= 1); its position test,
// times s / A (r_lo = A s, r_hi = A (1 + e)), is (1 + e) D + EPS (8 (1 - e^2) + 1.5 (1 + e)^2)
// + rot (1 - e^2) <= ACC s^2, whose left side is at most twice D + 12 EPS + rot (1 - e^2). Both pass
// where
//     U = D + 12 EPS + rot (1 - e^2) <= ACC s^3 / 2,   or, times s,   U s <= ACC s^4 / 2.
// The state is checked against the orbit, with g = 2^-44 for the rounding of a, e and of the check:
// A s (1 - g) <= r0 <= A (1 + e) (1 + g) (in squares, so R = r0 / A <= (1 + e)(1 + 2g) and
// A / r0 <= (1 + 2g) / s), and r0^2 v0^4 <= 4 mu^2 (so r v^2 / mu <= 2 + 2^-50, as on any ellipse;
// d_e = EPS (2 + 3 r v^2 / mu) <= 8.01 EPS). Then, term by term of D s (with 1 / (1 - e^2) <= 1 / s,
// a0_bound <= pi, a1_bound = pi, and (1 + e) s <= 1):
//     dm0_rounding s <= 2 pi EPS;   R da0_prior s = R (4 EPS a0 + 4 EPS R / (1 - e^2) + d_e / (1 - e^2)) s
//     <= (4 pi 1.01 + 8.02 + 8.02) EPS < 29 EPS;   dm_end_fixed s <= EPS |M| + 4 EPS (pi + 1) < EPS (|M| + 17);
//     r_hi dm_end_per_r s <= (1 + e) s (2^-51 + 4 EPS) pi < 19 EPS;
//     dm_energy s = 1.5 |n t| rho_prior s, rho_prior s <= EPS (3 + 4.01 (1 + 2g)) + 2 e d_e / (1 + e) < 16 EPS,
// so D s <= EPS (73 + |M| + 24 |n t|). In rot (1 - e^2) s: frame (1 - e^2) s as it stands;
// 2 EPS max(kappa^2, 1) (1 - e^2) s <= 2 EPS max(r v^2 / mu R, 1) < 8.1 EPS; and the turn
// d_e / e q_miss, where q = r0 / r_hi ... r0 / r_lo lies in [s (1 - 2g) / (1 + e), (1 + e)(1 + 2g) / s],
// so |1 - q^2| <= (4 e + 20 g) / s^2 exactly and, with the rounding of q and q^2 (q^2 <= 4.05 / s^2, to
// some twenty ulps), < (4 e + 20 g + 1e-14) / s^2 as computed: the turn times (1 - e^2) s is below
// d_e (1 + e) (4 + (20 g + 1e-14) / e) <= 8.01 EPS 2 (4 + 77) < 1300 EPS for e >= 2^-26. With 12 EPS s:
//     U s <= frame (1 - e^2) s + EPS (1400 + |M| + 24 |n t|),
// and the test asks this of ACC s^4 / 2 times 0.999, which leaves room for the rounding of both sides
// and of every term of the screen (a few tens of ulps). Outside its range of e, with the state off
// the orbit, or where a conversion fails, it does not pass.
constexpr double FIRST_TEST_MIN_E = 0x1p-26;
constexpr double FIRST_TEST_ORBIT_SLACK = 0x1p-44;
inline bool element_first_test(const Vec6& state, double time, double mu, const ClassicalElements& elements,
                               double& nu_end) {
    const double a = elements[0];
    const double e = elements[1];
    if (!(a > 0.0 && e >= FIRST_TEST_MIN_E && e <= 0.75)) return false;
    const double s = 1.0 - e;
    const double r0_squared = (state[0] * state[0] + state[1] * state[1]) + state[2] * state[2];
    const double v0_squared = (state[3] * state[3] + state[4] * state[4]) + state[5] * state[5];
    const double r_lo = a * s * (1.0 - FIRST_TEST_ORBIT_SLACK);
    const double r_hi = a * (1.0 + e) * (1.0 + FIRST_TEST_ORBIT_SLACK);
    if (!(r0_squared >= r_lo * r_lo && r0_squared <= r_hi * r_hi &&
          (r0_squared * v0_squared) * v0_squared <= 4.0 * (mu * mu)))
        return false;
    auto m0 = true_to_mean_anomaly(elements[5], e);
    if (!m0.ok()) return false;
    const double n = std::sqrt(mu / (a * (a * a)));
    const double m = m0.value() + time * n;
    auto nu1 = mean_to_true_anomaly(m, e);
    if (!nu1.ok()) return false;
    const double s2 = s * s;
    const double bound = element_frame(elements) * ((1.0 - e * e) * s) +
                         EPS * ((1400.0 + std::fabs(m)) + 24.0 * std::fabs(time * n));
    nu_end = nu1.value();
    return bound <= (0.5 * 0.999 * ACCEPTED_ESTIMATE) * (s2 * s2);
}

}  // namespace

Result<Vec6> propagate_universal(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;
    auto own = universal_route(state, time, mu);
    if (own.ok() && own.value().error.accepted()) return own.value().state;
    if (auto settled = handed_over(own, {&element_route_from_state, &lagrangian_route, &extended_route}, state, time, mu))
        return settled->state;
    if (!own.ok()) return std::move(own).error();
    return unresolved("propagate_universal", "universal", own.value().error);
}

Result<Vec6> propagate_keplerian(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;

    ORVIK_TRY(const ClassicalElements elements, cartesian_to_classical(state, mu, KEPLERIAN_LATITUDE_TOLERANCE));
    const double e = elements[1];
    if (double nu_end; element_first_test(state, time, mu, elements, nu_end)) {
        ClassicalElements end = elements;
        end[5] = nu_end;
        auto propagated = validated_classical_to_cartesian(end, mu);
        if (propagated.ok()) return propagated;
    }
    const bool near_parabolic = std::fabs(1.0 - e * e) < KEPLERIAN_PARABOLIC_BAND;
    auto own = near_parabolic ? universal_route(state, time, mu) : element_route(state, time, mu, elements);
    if (own.ok() && own.value().error.accepted()) return own.value().state;
    if (auto settled = handed_over(own, {near_parabolic ? &element_route_from_state : &universal_route, &lagrangian_route, &extended_route},
                                   state, time, mu))
        return settled->state;
    if (!own.ok()) return std::move(own).error();
    return unresolved("propagate_keplerian", near_parabolic ? "universal" : "elements", own.value().error);
}

namespace {

// What the error estimate of the difference form takes besides its record.
struct DifferenceTerms {
    bool estimated = false;         // a difference-form solution whose screen did not pass
    bool screened = false;          // one whose screen passed
    double target = 0.0;            // dM in [0, 2pi) (ellipse) or dN
    double unreduced_target = 0.0;  // n t
    double sqrt_abs_a = 0.0;
    double root = 0.0;              // sqrt(|a| / mu)
    double speed_scale = 0.0;       // n |a| = sqrt(mu / |a|)
    double rate = 0.0;              // sqrt(mu |a|) / (r0 r), f_dot = -rate sin (sinh)
    double trig_sin = 0.0;          // sin dE or sinh dH
    double one_minus_cos = 0.0;     // 1 - cos dE or 1 - cosh dH
};

// The first test of a difference-form state: its error bound (lagrangian_estimate) with the
// energy and rounding terms merged (rho >= eps), both sides multiplied by r and by the lower bound
// of the residual's derivative (radius / |a|), and the speeds bounded by AM-GM,
// s <= (s^2 root + 1 / root) / 2 for any s (1 / root = sqrt(mu / |a|) = n |a|, the orbit's speed
// scale), |v| >= v^2 / that bound: no division and no square root. True where the bound passes.
[[gnu::noinline]] bool lagrangian_screen(bool elliptic, double r0, double v0_squared, double energy, double sigma0, double a,
                              double e_s, double e_c, double delta, double target, double unreduced_target,
                              double sqrt_abs_a, double root, double speed_scale, double trig_sin,
                              double one_minus_cos, double r, double f, double g, double rate, double f_dot,
                              double g_dot, const Vec6& final_state) {
    const double abs_a = std::fabs(a);
    const double as = std::fabs(e_s), ac = std::fabs(e_c), at = std::fabs(trig_sin), amc = std::fabs(one_minus_cos);
    const double residual = elliptic ? ((delta - target) + one_minus_cos * e_s) - trig_sin * e_c
                                     : e_c * trig_sin + ((-target - delta) + e_s * -one_minus_cos);
    const double terms_size = ((std::fabs(delta) + std::fabs(target)) + as * amc) + ac * at;
    const double as_sigma = std::fabs(sigma0) * sqrt_abs_a;
    const double radius_rounding = 2.0 * EPS * ((abs_a + std::fabs(r0 - a) * (1.0 + amc)) + as_sigma * (1.0 + at));
    const double kepler_rounding = std::fabs(residual) + EPS * (2.0 * terms_size + as + ac + 3.0 * std::fabs(unreduced_target) +
                                                                (3.0 * as * amc + (2.0 * ac + 3.0) * at));
    const double rho = EPS * (1.0 + 2.0 * (v0_squared + 2.0 * (0.5 * v0_squared - energy)) * (root * root));
    const double kepler_energy = rho * (1.5 * std::fabs(unreduced_target) + 0.5 * as * amc + (1.0 + ac) * at);
    const double radius_energy = rho * (abs_a * amc + 0.5 * as_sigma * at);
    const double radius = (r - radius_rounding) - radius_energy;
    const double v_squared = (final_state[3] * final_state[3] + final_state[4] * final_state[4]) + final_state[5] * final_state[5];
    const double g1 = r0 * root * at;
    const double g2 = as_sigma * root;
    const double v0_up = 0.5 * (v0_squared * root + speed_scale);
    const double v_up = 0.5 * (v_squared * root + speed_scale);
    const double k = (kepler_rounding + kepler_energy) * abs_a;  // radius * (dx_anomaly + dx_energy)
    const double e_r = EPS + rho;
    const double weight = v_up + v0_up;
    const double pos = v_up * r * root * k +
                       radius * (e_r * ((2.0 * std::fabs(f) * r0 + 2.0 * std::fabs(g) * v0_up + r0) +
                                        3.0 * (abs_a * (amc + 1.0) + v0_up * (g1 + g2 * (amc + 1.0)))));
    const double vel_r = (rate * r0 * r + weight * v_up * root) * k +
                         radius * (e_r * ((2.0 * std::fabs(f_dot) * r0 + 2.0 * std::fabs(g_dot) * v0_up) * r +
                                          r0 * rate * (4.0 * at + 1.0) * r + v0_up * (r + 3.0 * (amc + 1.0) * abs_a)) +
                                   weight * (radius_rounding + radius_energy));
    const double limit = ACCEPTED_ESTIMATE * radius * r;
    return radius > 0.0 && pos <= limit && vel_r * v_up <= limit * v_squared;
}

// A cheaper first test of an elliptic difference-form state, true only where lagrangian_screen
// passes (and so only where lagrangian_estimate accepts). On an ellipse |sin dE| <= 1 and
// 0 <= 1 - cos dE <= 2, which collapses the screen's sums into a few products. With
// T = |dE| + dM + |n t| and P = 1 + |e_s| + |e_c|:
//   kepler_rounding + kepler_energy <= k = |residual| + (eps + rho) (5 T + 11 P)
//     (terms_size <= |dE| + dM + 2 |e_s| + |e_c|; the screen's factors 2 + 3 on T, 4 + 1 + 6 on
//     |e_s|, 2 + 1 + 2 on |e_c|, 3 on one; 1.5, 1, 1 and 1 in the energy part),
//   radius_rounding + radius_energy <= RR = 2 (eps + rho) (a + 3 |r0 - a| + 2 |sigma0| sqrt(a))
//     = 2 (eps + rho) a (1 + 3 |e_c| + 2 |e_s|) <= 6 (eps + rho) a P,
//   g1 <= r0 root, 1 + amc <= 3, 4 at + 1 <= 5, and the screen's radius <= r.
// In units of a (length), tau = a root = 1 / n (time) and 1 / root (speed), with q0 = r0 / a,
// q = r / a, u0 and u the screen's speed bounds v0_up and v_up times root, and w = u + u0:
//   pos / (a r) <= u k + (eps + rho) ((2 |f| + 1) q0 + 9 + u0 (2 |g| / tau + 3 q0 + 9 |e_s|)),
//   vel_r root / a^2 <= (rate tau q0 q + w u) k
//     + q ((eps + rho) (q ((2 |f_dot| tau + 5 rate tau) q0 + 2 |g_dot| u0 + u0) + 9 u0) + w RR / a).
// Every factor there is at most B, the sum of 1, |e_s|, |e_c|, q0, q, u, u0, |f|, |g| / tau,
// |f_dot| tau, |g_dot| and rate tau (so B >= 1, P <= B, w <= B), which bounds the first by
// B k + 26 (eps + rho) B^2 and the second by 2 B^3 k + 25 (eps + rho) B^4, both by
// V = 2 B^3 (k + 13 (eps + rho) B). With RR <= r / 4 the screen's radius is at least 3 r / 4, so its
// position test holds where V <= 3/4 ACCEPTED_ESTIMATE q and its velocity test where
// V u <= 3/4 ACCEPTED_ESTIMATE q^2 v^2 root^2. The test asks for 1/2 in place of 3/4, which leaves
// room for the rounding of its own few operations and of the unit identities (tau / a = root,
// root n a = 1); in these units no product overflows or underflows unnoticed (q0 and q are held
// above 1e-20, and an overflow fails the test).
inline bool lagrangian_elliptic_quick_test(double r0, double v0_squared, double energy, double a, double e_s,
                                           double e_c, double delta, double target, double unreduced_target,
                                           double root, double speed_scale, double trig_sin,
                                           double one_minus_cos, double r, double f, double g, double rate,
                                           double f_dot, double g_dot, const Vec6& final_state) {
    const double root2 = root * root;
    const double e_r = EPS + EPS * (1.0 + 2.0 * (v0_squared + 2.0 * (0.5 * v0_squared - energy)) * root2);
    const double as = std::fabs(e_s), ac = std::fabs(e_c);
    const double coefficients = (1.0 + as) + ac;
    const double residual = ((delta - target) + one_minus_cos * e_s) - trig_sin * e_c;
    const double k = std::fabs(residual) + e_r * (5.0 * ((std::fabs(delta) + target) + std::fabs(unreduced_target)) +
                                                  11.0 * coefficients);
    const double inv_a = 1.0 / a;
    const double q0 = r0 * inv_a, q = r * inv_a;
    const double tau = a * root;
    const double c_root = speed_scale * root;
    const double v_squared =
        (final_state[3] * final_state[3] + final_state[4] * final_state[4]) + final_state[5] * final_state[5];
    const double vv = v_squared * root2;
    const double u = 0.5 * (vv + c_root);                          // v_up root
    const double u0 = 0.5 * (v0_squared * root2 + c_root);         // v0_up root
    const double b = ((((coefficients + q0) + q) + (u + u0)) + (std::fabs(f) + std::fabs(g) * (speed_scale * inv_a))) +
                     ((std::fabs(f_dot) * tau + std::fabs(g_dot)) + rate * tau);
    const double b3 = b * (b * b);
    const double bound = 2.0 * b3 * (k + 13.0 * e_r * b);
    constexpr double HALF_LIMIT = 0.5 * ACCEPTED_ESTIMATE;
    return q0 > 1e-20 && q > 1e-20 && 6.0 * e_r * b <= 0.25 * q && bound <= HALF_LIMIT * q &&
           bound * u <= HALF_LIMIT * (q * q) * vv;
}

// The difference form into `out` (a default record), with what its estimate takes in `terms`.
Status lagrangian_difference_form(const Vec6& state, double time, double mu, LagrangianPropagation& out,
                                  DifferenceTerms& terms) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    const double x = state[0], y = state[1], z = state[2];
    const double vx = state[3], vy = state[4], vz = state[5];
    const double r0 = std::sqrt((x * x + y * y) + z * z);
    const double v0_squared = (vx * vx + vy * vy) + vz * vz;
    const double energy = 0.5 * v0_squared - mu / r0;
    const double sqrt_mu = std::sqrt(mu);
    const double sigma0 = ((x * vx + y * vy) + z * vz) / sqrt_mu;

    out.initial_radius = r0;
    out.energy = energy;
    out.sigma0 = sigma0;

    if (time == 0.0) {
        out.state = state;
        out.final_radius = r0;
        out.semi_major_axis = -mu / (2.0 * energy);
        out.f = 1.0;
        out.g_dot = 1.0;
        return ok_status();
    }

    if (in_lagrangian_band(energy, r0, mu)) {
        ORVIK_TRY(const Vec6 propagated, propagate_universal(state, time, mu));
        out.state = propagated;
        out.final_radius =
            std::sqrt((propagated[0] * propagated[0] + propagated[1] * propagated[1]) + propagated[2] * propagated[2]);
        out.semi_major_axis = std::numeric_limits<double>::infinity();
        out.coefficients = false;
        return ok_status();
    }

    const double a = -mu / (2.0 * energy);
    double delta = 0.0;
    double r = 0.0;
    double f = 0.0;
    double g = 0.0;
    double trig_sin = 0.0;   // sin dE or sinh dH
    double one_minus_cos = 0.0;  // 1 - cos dE or 1 - cosh dH
    double e_s = 0.0;
    double e_c = 0.0;

    if (a > 0.0) {
        const double n = std::sqrt(mu / (a * (a * a)));
        const double m_raw = time * n;
        const double s = std::sin(m_raw);
        const double c = std::cos(m_raw);
        double dm = std::atan2(s, c);
        if (dm < 0.0) dm = dm + TWO_PI;
        if (!std::isfinite(dm)) return CoreError::non_finite("delta_mean_anomaly");
        const double sqrt_a = std::sqrt(a);
        e_s = sigma0 / sqrt_a;
        e_c = 1.0 - r0 / a;

        // Third-order expansion of the anomaly difference about E0 + dM.
        const double d = e_c * s - e_s * (1.0 - c);
        const double amp = e_c * s + e_s * c;
        const double p = e_c * c - e_s * s;
        double xk = dm + d + p * d + (p * p) * d - (0.5 * amp) * (d * d);

        // The residual is increasing (its derivative is at least 1 - e > 0) and differs from
        // x - dM + e_s by at most e < 1, so the root lies within dM - e_s +/- 2. Newton steps that
        // leave the shrinking bracket are replaced by bisection: from the expansion above, plain
        // Newton can wander off for eccentricities near one. A step small enough to end the
        // iteration is taken before the bracket is consulted: once Newton has converged, the step
        // is below rounding and lands on the bracket end that the current iterate has just become.
        double lo = dm - e_s - 2.0;
        double hi = dm - e_s + 2.0;
        bool converged = false;
        // elliptic_difference_residual and elliptic_difference_derivative, formed here as they
        // form them (bit for bit, with their failures; e_s and e_c are their sigma0 / sqrt(a) and
        // 1 - r0 / a) from one sine and cosine per iteration; their inputs other than the iterate
        // do not change, and the iterate stays finite.
        for (int it = 0; it < NEWTON_LIMIT; ++it) {
            ORVIK_TRY(const double residual, elliptic_difference_residual(xk, dm, sigma0, sqrt_a, a, r0));
            ORVIK_TRY(const double derivative, elliptic_difference_derivative(xk, sigma0, sqrt_a, a, r0));
            if (residual < 0.0)
                lo = std::max(lo, xk);
            else
                hi = std::min(hi, xk);
            const double step = residual / derivative;
            const double next = xk - step;
            if (!std::isfinite(next)) return CoreError::overflow("propagate_lagrangian");
            if (std::fabs(step) <= STEP_TOLERANCE * std::max(std::fabs(next), 1.0)) {
                xk = next;
                converged = true;
                break;
            }
            if (lo < next && next < hi) {
                xk = next;
                continue;
            }
            const double midpoint = (lo + hi) * 0.5;
            if (std::fabs(xk - midpoint) <= STEP_TOLERANCE * std::max(std::fabs(midpoint), 1.0)) {
                xk = midpoint;
                converged = true;
                break;
            }
            xk = midpoint;
        }
        if (!converged) return CoreError::no_convergence(NEWTON_LIMIT, "propagate_lagrangian_elliptic");

        delta = xk;
        const double sin_d = std::sin(delta);
        const double cos_d = std::cos(delta);
        trig_sin = sin_d;
        one_minus_cos = 1.0 - cos_d;
        r = a + (r0 - a) * cos_d + sigma0 * sqrt_a * sin_d;
        f = 1.0 - (a / r0) * one_minus_cos;
        const double root = std::sqrt(a / mu);
        g = r0 * root * sin_d + (sigma0 * a / sqrt_mu) * one_minus_cos;
        terms.target = dm;
        terms.unreduced_target = m_raw;
        terms.sqrt_abs_a = sqrt_a;
        terms.root = root;
        terms.speed_scale = n * a;
    } else {
        const double n = std::sqrt(-mu / (a * (a * a)));
        const double dn = time * n;
        if (!std::isfinite(dn)) return CoreError::non_finite("delta_mean_anomaly");
        const double q = std::sqrt(-a);
        e_s = sigma0 / q;
        e_c = 1.0 - r0 / a;

        // Where the derivative is small at the root, the rounding noise of the residual can keep
        // the Newton step just above the tolerance, and the iterates then hop among a few
        // neighbouring values for ever. Each iterate is a function of the one before alone, so an
        // iterate met again means the loop repeats itself and can never meet the step test: when
        // that happens with a step at the rounding level, the iterate is taken.
        double xk = time > 0.0 ? 1.0 : -1.0;
        std::array<double, STALL_HISTORY> seen{};
        std::size_t seen_count = 0;
        bool converged = false;
        // hyperbolic_difference_residual and hyperbolic_difference_derivative, formed here as
        // they form them (bit for bit, with their failures; e_s and e_c are their sigma0 / sqrt|a|
        // and 1 - r0 / a) from one sinh and cosh per iteration; their inputs other than the
        // iterate do not change, and the iterate stays finite.
        ORVIK_CHECK(validate_difference_inputs(xk, sigma0, q, a, r0));
        for (int it = 0; it < NEWTON_LIMIT; ++it) {
            const double sinh_k = std::sinh(xk), cosh_k = std::cosh(xk);
            const double residual = e_c * sinh_k + ((-dn - xk) + e_s * (cosh_k - 1.0));
            if (!std::isfinite(residual)) return CoreError::overflow("hyperbolic_difference_residual");
            const double derivative = (e_s * sinh_k - 1.0) + e_c * cosh_k;
            if (!std::isfinite(derivative)) return CoreError::overflow("hyperbolic_difference_derivative");
            seen[seen_count % STALL_HISTORY] = xk;
            ++seen_count;
            const double step = residual / derivative;
            const double next = xk - step;
            if (!std::isfinite(next) || std::fabs(next) > HYPERBOLIC_ANOMALY_LIMIT) {
                xk = xk * 0.5;
                continue;
            }
            const double scale = std::max(std::fabs(next), 1.0);
            if (std::fabs(step) <= STEP_TOLERANCE * scale) {
                xk = next;
                converged = true;
                break;
            }
            const auto seen_end = seen.begin() + std::min(seen_count, STALL_HISTORY);
            if (std::fabs(step) <= STALL_TOLERANCE * scale && std::find(seen.begin(), seen_end, next) != seen_end) {
                xk = next;
                converged = true;
                break;
            }
            xk = next;
        }
        if (!converged) return CoreError::no_convergence(NEWTON_LIMIT, "propagate_lagrangian_hyperbolic");

        delta = xk;
        const double sinh_d = std::sinh(delta);
        const double cosh_d = std::cosh(delta);
        trig_sin = sinh_d;
        one_minus_cos = 1.0 - cosh_d;
        r = a + (r0 - a) * cosh_d + sigma0 * q * sinh_d;
        f = 1.0 - (a / r0) * one_minus_cos;
        const double root = std::sqrt(-a / mu);
        g = r0 * root * sinh_d + (sigma0 * a / sqrt_mu) * one_minus_cos;
        terms.target = dn;
        terms.unreduced_target = dn;
        terms.sqrt_abs_a = q;
        terms.root = root;
        terms.speed_scale = n * -a;
    }

    if (!(r > 0.0) || !std::isfinite(r)) return CoreError::overflow("propagate_lagrangian");
    const double rate = std::sqrt(mu * std::fabs(a)) / (r0 * r);
    const double f_dot = -rate * trig_sin;
    const double g_dot = 1.0 - (a / r) * one_minus_cos;

    const Vec6 propagated{f * x + g * vx,         f * y + g * vy,         f * z + g * vz,
                          f_dot * x + g_dot * vx, f_dot * y + g_dot * vy, f_dot * z + g_dot * vz};
    ORVIK_TRY(out.state, ensure_finite_state("propagate_lagrangian", propagated));
    terms.trig_sin = trig_sin;
    terms.one_minus_cos = one_minus_cos;
    terms.rate = rate;
    terms.estimated = !(a > 0.0 && lagrangian_elliptic_quick_test(r0, v0_squared, energy, a, e_s, e_c, delta, terms.target,
                                                                  terms.unreduced_target, terms.root, terms.speed_scale,
                                                                  trig_sin, one_minus_cos, r, f, g, rate, f_dot, g_dot,
                                                                  out.state)) &&
                      !lagrangian_screen(a > 0.0, r0, v0_squared, energy, sigma0, a, e_s, e_c, delta, terms.target,
                                         terms.unreduced_target, terms.sqrt_abs_a, terms.root, terms.speed_scale,
                                         trig_sin, one_minus_cos, r, f, g, rate, f_dot, g_dot, out.state);
    terms.screened = !terms.estimated;
    out.final_radius = r;
    out.semi_major_axis = a;
    out.sigma0_over_sqrt_abs_a = e_s;
    out.one_minus_r0_over_a = e_c;
    out.delta_anomaly = delta;
    out.f = f;
    out.g = g;
    out.f_dot = f_dot;
    out.g_dot = g_dot;
    return ok_status();
}


// The error estimate of a difference-form state (relative, position over |r|, velocity over
// |v|). a = -mu / (2 energy) rounds to a relative rho, which the energy's cancellation magnifies
// (1 / |energy| = 2 |a| / mu = 2 root^2); it reaches the anomaly's target n t (1.5 rho), e_s and
// e_c (|r0 / a| = |1 - e_c| <= 1 + |e_c|) and the radius formula. The Kepler residual at the
// solution and the rounding of its terms bound the anomaly's error, over the residual's derivative
// r / |a|; an anomaly error d moves the state along the orbit by dt = r root d.
ErrorEstimate lagrangian_estimate(const LagrangianPropagation& p, const DifferenceTerms& t,
                                                    const Vec6& state, double mu) {
    const double x = state[0], y = state[1], z = state[2];
    const double vx = state[3], vy = state[4], vz = state[5];
    const double v0_squared = (vx * vx + vy * vy) + vz * vz;
    const double r0 = p.initial_radius, r = p.final_radius, a = p.semi_major_axis, sigma0 = p.sigma0;
    const double e_s = p.sigma0_over_sqrt_abs_a, e_c = p.one_minus_r0_over_a, delta = p.delta_anomaly;
    const double f = p.f, g = p.g, f_dot = p.f_dot, g_dot = p.g_dot;
    const double trig_sin = t.trig_sin, one_minus_cos = t.one_minus_cos;
    const double sqrt_abs_a = t.sqrt_abs_a, root = t.root, rate = t.rate;
    const bool elliptic = a > 0.0;
    const double abs_a = std::fabs(a);
    const double as = std::fabs(e_s), ac = std::fabs(e_c), at = std::fabs(trig_sin), amc = std::fabs(one_minus_cos);
    // The residual as the solver's residual function forms it, bit for bit, and the rounding of
    // its terms.
    double residual, terms_size, radius_rounding;
    if (elliptic) {
        residual = ((delta - t.target) + one_minus_cos * e_s) - trig_sin * e_c;
        terms_size = ((std::fabs(delta) + t.target) + as * amc) + ac * at;
        radius_rounding = 2.0 * EPS * ((a + std::fabs(r0 - a)) + std::fabs(sigma0) * sqrt_abs_a);
    } else {
        residual = e_c * trig_sin + ((-t.target - delta) + e_s * -one_minus_cos);
        terms_size = ((ac * at + std::fabs(t.target)) + std::fabs(delta)) + as * amc;
        radius_rounding = 2.0 * EPS * ((-a + std::fabs(r0 - a) * (1.0 - one_minus_cos)) + std::fabs(sigma0) * sqrt_abs_a * at);
    }
    const double kepler_rounding =
        std::fabs(residual) + EPS * (2.0 * terms_size + as + ac + 3.0 * std::fabs(t.unreduced_target) +
                                     (3.0 * as * amc + (2.0 * ac + 3.0) * at));
    const double mu_over_r0 = 0.5 * v0_squared - p.energy;  // to rounding, enough for a bound
    const double rho = EPS * (1.0 + 2.0 * (v0_squared + 2.0 * mu_over_r0) * (root * root));
    const double kepler_energy = rho * (1.5 * std::fabs(t.unreduced_target) + 0.5 * as * amc + (1.0 + ac) * at);
    const double radius_energy = rho * (abs_a * amc + 0.5 * std::fabs(sigma0) * sqrt_abs_a * at);
    const double radius = (r - radius_rounding) - radius_energy;
    if (!(radius > 0.0)) return unbounded_estimate();
    const Vec6& s1 = p.state;
    const double v_squared = (s1[3] * s1[3] + s1[4] * s1[4]) + s1[5] * s1[5];
    const double g1 = r0 * root * at;
    const double g2 = std::fabs(sigma0) * sqrt_abs_a * root;  // |sigma0| |a| / sqrt(mu)
    const double inv_r = 1.0 / r;
    const double scale = abs_a / radius;  // d delta / d residual, at least
    const double dx_anomaly = kepler_rounding * scale;
    const double dx_energy = kepler_energy * scale;
    const double a_over_r = abs_a * inv_r;
    // For speeds v0 and v (upper bounds of |v0| and |v|): the rounding of f, g and their sums
    // (f's terms: |a| / r0 (1 - cos) against one); f_dot r0 + g_dot v0 changes with r at the
    // rate -(v - v0) / r, |v - v0| <= |v| + |v0| and <= |f_dot| r0 + |1 - g_dot| v0.
    auto bound = [&](double v0, double v) {
        const double along = v * r * root;  // |d state / d delta|
        const double weight = std::min(rate * at * r0 + a_over_r * amc * v0, v + v0);
        const double per_x = rate * r0 + weight * v * root * inv_r;  // |d velocity / d delta|
        ErrorEstimate out;
        out.radius = r;
        out.speed = v;
        out.position[KEPLER] = along * dx_anomaly;
        out.position[SUMS] = 2.0 * EPS * (std::fabs(f) * r0 + std::fabs(g) * v0) +
                             EPS * ((r0 + abs_a * (3.0 * amc + 1.0)) + v0 * (3.0 * (g1 + g2 * amc) + g2));
        out.position[ENERGY] = rho * (abs_a * amc + v0 * (0.5 * g1 + g2 * amc)) + along * dx_energy;
        out.velocity[KEPLER] = per_x * dx_anomaly;
        out.velocity[SUMS] = 2.0 * EPS * (std::fabs(f_dot) * r0 + std::fabs(g_dot) * v0) +
                             EPS * (r0 * rate * (4.0 * at + 1.0) + v0 * (1.0 + (3.0 * amc + 1.0) * a_over_r)) +
                             weight * radius_rounding * inv_r;
        out.velocity[ENERGY] =
            rho * (0.5 * r0 * rate * at + v0 * a_over_r * amc) + weight * radius_energy * inv_r + per_x * dx_energy;
        return out;
    };
    const double v0 = std::sqrt(v0_squared);
    const double v = std::sqrt(v_squared);
    ErrorEstimate error = bound(v0, v);
    if (!error.accepted()) {
        // A second bound, where the first does not pass (the coefficients much larger than the
        // state, as far out on a hyperbola): the vectors, and the state's total derivative in
        // ln a, through the anomaly (dR/dln a over dR/dx = r / |a|) and through the coefficients
        // at fixed anomaly, in place of the magnitudes of its terms.
        const double sqrt_mu = std::sqrt(mu);
        const double ctrig = 1.0 - one_minus_cos;             // cos or cosh
        const double domc = elliptic ? trig_sin : -trig_sin;  // d(one_minus_cos)/dx
        const double r_lna = elliptic ? (1.5 * t.unreduced_target - 0.5 * e_s * one_minus_cos) - (r0 / a) * trig_sin
                                      : ((r0 / a) * trig_sin + 1.5 * t.unreduced_target) + 0.5 * e_s * one_minus_cos;
        const double x_a = -r_lna * abs_a * inv_r;
        const double f_a = -(a / r0) * (domc * x_a + one_minus_cos);
        const double g_a = (r0 * root * ctrig + (sigma0 * a / sqrt_mu) * domc) * x_a +
                           (0.5 * r0 * root * trig_sin + (sigma0 * a / sqrt_mu) * one_minus_cos);
        const double r_a = (-(r0 - a) * domc + sigma0 * sqrt_abs_a * ctrig) * x_a +
                           (a * one_minus_cos + 0.5 * sigma0 * sqrt_abs_a * trig_sin);
        const double fdot_a = f_dot * (0.5 - r_a * inv_r) - rate * ctrig * x_a;
        const double gdot_a = -(a * inv_r) * (one_minus_cos * (1.0 - r_a * inv_r) + domc * x_a);
        const double v_change = norm3(s1[3] - vx, s1[4] - vy, s1[5] - vz);
        const double weight = std::min(rate * at * r0 + a_over_r * amc * v0, v + v0);
        const double per_x_total = rate * r0 + v_change * v * root * inv_r;
        error.position[ENERGY] = rho * norm3(f_a * x + g_a * vx, f_a * y + g_a * vy, f_a * z + g_a * vz);
        error.velocity[KEPLER] = per_x_total * dx_anomaly;
        error.velocity[SUMS] += (v_change - weight) * radius_rounding * inv_r;
        error.velocity[ENERGY] =
            rho * norm3(fdot_a * x + gdot_a * vx, fdot_a * y + gdot_a * vy, fdot_a * z + gdot_a * vz);
    }
    return error;
}

}  // namespace

// The difference form as a route of the hand-over, with its full estimate; outside the near-parabolic
// band only (inside it the difference form is not formed: it hands its states to universal variables).
Result<ClosedForm> closed_form::lagrangian_route(const Vec6& state, double time, double mu) {
    const double r0 = std::sqrt((state[0] * state[0] + state[1] * state[1]) + state[2] * state[2]);
    const double v0_squared = (state[3] * state[3] + state[4] * state[4]) + state[5] * state[5];
    if (in_lagrangian_band(0.5 * v0_squared - mu / r0, r0, mu))
        return CoreError::unresolved("propagate_lagrangian", "the state lies in the near-parabolic band");
    LagrangianPropagation out;
    DifferenceTerms terms;
    ORVIK_CHECK(lagrangian_difference_form(state, time, mu, out, terms));
    return ClosedForm{out.state, lagrangian_estimate(out, terms, state, mu)};
}

namespace {

// The Lagrangian state whose estimate did not pass: kept where an accepted closed form vouches
// for it, else handed over (the record then marks that no difference-form solution stands behind
// it, as in the near-parabolic band), else unresolved.
[[gnu::noinline]] Result<LagrangianPropagation> lagrangian_hand_over(LagrangianPropagation out, const ErrorEstimate& error,
                                                                     const Vec6& state, double time, double mu) {
    const Result<ClosedForm> own = ClosedForm{out.state, error};
    auto settled = handed_over(own, {&universal_route, &element_route_from_state, &extended_route}, state, time, mu);
    if (!settled) return unresolved("propagate_lagrangian", "lagrangian", error);
    if (settled->state == out.state) return out;
    out.state = settled->state;
    out.state_error = settled->error;
    out.final_radius = norm3(out.state[0], out.state[1], out.state[2]);
    out.sigma0_over_sqrt_abs_a = 0.0;
    out.one_minus_r0_over_a = 0.0;
    out.delta_anomaly = 0.0;
    out.f = 0.0;
    out.g = 0.0;
    out.f_dot = 0.0;
    out.g_dot = 0.0;
    out.coefficients = false;
    return out;
}

// A difference-form record whose screen did not pass: its full estimate, and where that does not
// pass either, the hand-over.
[[gnu::noinline]] Result<LagrangianPropagation> lagrangian_estimated(const LagrangianPropagation& out,
                                                                     const DifferenceTerms& terms, const Vec6& state,
                                                                     double time, double mu) {
    const ErrorEstimate error = lagrangian_estimate(out, terms, state, mu);
    if (error.accepted()) return out;
    return lagrangian_hand_over(out, error, state, time, mu);
}

}  // namespace

Status propagate_lagrangian_into(const Vec6& state, double time, double mu, LagrangianPropagation& out) {
    DifferenceTerms terms;
    ORVIK_CHECK(lagrangian_difference_form(state, time, mu, out, terms));
    if (terms.estimated) [[unlikely]] {
        ORVIK_TRY(out, lagrangian_estimated(out, terms, state, time, mu));
    }
    return ok_status();
}

Result<LagrangianPropagation> propagate_lagrangian(const Vec6& state, double time, double mu) {
    LagrangianPropagation out;
    Status status = propagate_lagrangian_into(state, time, mu, out);
    if (!status.ok()) return std::move(status).error();
    return out;
}

// As propagate_lagrangian, without carrying the record out where the screen passes.
Result<Vec6> propagate_lagrangian_state(const Vec6& state, double time, double mu) {
    // The record as a work space, without clearing it field by field: an array of bytes implicitly
    // creates the record (an aggregate of doubles and a flag, an implicit-lifetime type), and the
    // difference form writes every field that is read after it (the state and radii on every
    // path; the coefficients and anomaly wherever the estimate may read them); the two fields it
    // leaves to their defaults are set here.
    alignas(LagrangianPropagation) unsigned char storage[sizeof(LagrangianPropagation)];
    LagrangianPropagation& out = *std::launder(reinterpret_cast<LagrangianPropagation*>(storage));
    out.coefficients = true;
    out.state_error = 0.0;
    DifferenceTerms terms;
    Status status = lagrangian_difference_form(state, time, mu, out, terms);
    if (!status.ok()) return std::move(status).error();
    if (terms.estimated) [[unlikely]] {
        ORVIK_TRY(const LagrangianPropagation p, lagrangian_estimated(out, terms, state, time, mu));
        return p.state;
    }
    return out.state;
}

Result<Rows<Vec6>> propagate_two_body_batch(std::span<const Vec6> states, std::span<const double> times,
                                            std::uint64_t workers, TwoBodyRowOperation op, double mu) {
    return run_rows_paired<Vec6>(states.size(), times.size(), workers,
                                 [&](std::size_t i) { return op(states[i], times[i], mu); });
}

Result<Rows<Vec6>> propagate_lagrangian_batch(std::span<const Vec6> states, std::span<const double> times,
                                              std::uint64_t workers, double mu) {
    return propagate_two_body_batch(states, times, workers, &propagate_lagrangian_state, mu);
}

Result<Rows<Vec6>> propagate_universal_batch(std::span<const Vec6> states, std::span<const double> times,
                                             std::uint64_t workers, double mu) {
    return propagate_two_body_batch(states, times, workers, &propagate_universal, mu);
}

Result<Rows<Vec6>> propagate_keplerian_batch(std::span<const Vec6> states, std::span<const double> times,
                                             std::uint64_t workers, double mu) {
    return propagate_two_body_batch(states, times, workers, &propagate_keplerian, mu);
}

Result<Rows<Vec6>> propagate_lagrangian_grid(const Vec6& state, std::span<const double> grid,
                                             std::uint64_t workers, double mu) {
    if (grid.empty()) return Rows<Vec6>{};
    const double t0 = grid[0];
    return run_rows<Vec6>(grid.size(), workers, [&](std::size_t i) {
        return propagate_lagrangian_state(state, grid[i] - t0, mu);
    });
}


}  // namespace orvik
