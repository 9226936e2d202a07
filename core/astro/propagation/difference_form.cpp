// The Lagrangian difference form of Kepler's equation: its solution, screens and rounding bound,
// its route and hand-over, and the Lagrangian propagation built on it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "../kepler.hpp"
#include "../../math/constants.hpp"
#include "../../math/finite.hpp"
#include "propagation.hpp"
#include "closed_forms.hpp"

namespace orvik {

using namespace closed_form;

namespace {

// A hyperbolic Newton loop that returns to one of its last STALL_HISTORY iterates with a step
// of at most STALL_TOLERANCE (relative, as STEP_TOLERANCE) has stalled at the rounding level.
constexpr double STALL_TOLERANCE = 0x1p-46;
constexpr std::size_t STALL_HISTORY = 8;
constexpr double HYPERBOLIC_ANOMALY_LIMIT = 50.0;

// The near-parabolic band, inside which the difference form hands the propagation over to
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

// What the error estimate of the difference form takes besides its record.
struct DifferenceTerms {
    bool safeguarded = false;       // input: where the hyperbolic iteration gives up, the bracketed solve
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
// (Its velocity rate, rate r0 + weight v root, counts the move of r with the anomaly a second time:
// it lies above the estimate's rate r0, and the test stays an upper bound of the estimate.)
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
    const double vel_r = (rate * r0 + weight * v_up * root) * r * k +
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
//   vel_r root / a^2 <= (rate tau q0 + w u) q k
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

// The root of the hyperbolic difference equation e_c sinh x + e_s (cosh x - 1) - x = dN by Newton's
// method kept inside a bracket (the middle wherever its step leaves it): the residual's derivative,
// e_s sinh x + e_c cosh x - 1 = r / |a|, is positive, so the residual increases, and as it is -dN at
// zero its one root has the sign of dN. A pure number, as the equation is: the same in any units.
// Where the iteration of propagate_lagrangian hops among neighbouring iterates for ever (exactly or
// nearly radial arcs), this ends; the estimate then judges the state as any other.
Result<double> bracketed_hyperbolic_root(double e_s, double e_c, double dn) {
    constexpr int LIMIT = 2000;
    auto residual = [&](double x) { return e_c * std::sinh(x) + ((-dn - x) + e_s * (std::cosh(x) - 1.0)); };
    // The bracket [lo, hi], residual(lo) < 0 <= residual(hi), by doubling from one away from zero
    // (the anomaly stays within sinh's range: |x| <= 2^9).
    double lo = 0.0, hi = 0.0;
    if (dn > 0.0) {
        hi = 1.0;
        while (!(residual(hi) >= 0.0)) {
            lo = hi;
            hi = hi * 2.0;
            if (hi > 512.0) return CoreError::no_convergence(LIMIT, "propagate_lagrangian_hyperbolic");
        }
    } else {
        lo = -1.0;
        while (!(residual(lo) < 0.0)) {
            hi = lo;
            lo = lo * 2.0;
            if (lo < -512.0) return CoreError::no_convergence(LIMIT, "propagate_lagrangian_hyperbolic");
        }
    }
    double x = dn > 0.0 ? hi : lo;
    for (int it = 0; it < LIMIT; ++it) {
        const double f = residual(x);
        if (f < 0.0)
            lo = x;
        else
            hi = x;
        const double derivative = (e_s * std::sinh(x) - 1.0) + e_c * std::cosh(x);
        const double candidate = x - f / derivative;
        const double next = (std::isfinite(candidate) && lo < candidate && candidate < hi) ? candidate : (lo + hi) * 0.5;
        if (std::fabs(next - x) <= STEP_TOLERANCE * std::max(std::fabs(next), 1.0) || !(lo < next && next < hi))
            return next;
        x = next;
    }
    return CoreError::no_convergence(LIMIT, "propagate_lagrangian_hyperbolic");
}

// The difference form into `out` (a default record), with what its estimate takes in `terms`, on
// validated inputs. Where an intermediate that would pass unnoticed out of double's normal range
// leaves it (mu / |a|^3, mu |a|, r0 r), an overflow: the arc is then taken in its own units.
Status lagrangian_difference_form(const Vec6& state, double time, double mu, LagrangianPropagation& out,
                                  DifferenceTerms& terms) {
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

    // The test of in_lagrangian_band, written out: through the helper the compiler schedules this
    // hot path some 10% slower.
    if (energy == 0.0 || std::fabs(energy) * r0 / mu < LAGRANGIAN_PARABOLIC_BAND) {
        // propagate_universal's state, with the bound it carries (that of the route that resolved it).
        ORVIK_TRY(const Settled settled, universal_settled(state, time, mu));
        const Vec6& propagated = settled.state;
        out.state = propagated;
        out.state_error = settled.error;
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
    double trig_cos = 0.0;   // cos dE or cosh dH
    double one_minus_cos = 0.0;  // 1 - cos dE or 1 - cosh dH
    double e_s = 0.0;
    double e_c = 0.0;
    // The mean motion's square, where it stays in double's range; where it leaves it (|a|^3 or the
    // quotient), the arc is taken in other units.
    const double n_squared = mean_motion_squared(mu, a);
    if (std::isnan(n_squared)) [[unlikely]] return CoreError::overflow("propagate_lagrangian");

    if (a > 0.0) {
        const double n = std::sqrt(n_squared);
        const double m_raw = time * n;
        const double s = std::sin(m_raw);
        const double c = std::cos(m_raw);
        double dm = std::atan2(s, c);
        if (dm < 0.0) dm = dm + TWO_PI;
        if (!std::isfinite(dm)) return CoreError::overflow("propagate_lagrangian");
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
        trig_sin = std::sin(delta);
        trig_cos = std::cos(delta);
        terms.target = dm;
        terms.unreduced_target = m_raw;
        terms.sqrt_abs_a = sqrt_a;
        terms.root = std::sqrt(a / mu);
        terms.speed_scale = n * a;
    } else {
        const double n = std::sqrt(n_squared);
        const double dn = time * n;
        if (!std::isfinite(dn)) return CoreError::overflow("propagate_lagrangian");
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
        if (!converged) {
            if (!terms.safeguarded) return CoreError::no_convergence(NEWTON_LIMIT, "propagate_lagrangian_hyperbolic");
            ORVIK_TRY(xk, bracketed_hyperbolic_root(e_s, e_c, dn));
        }

        delta = xk;
        trig_sin = std::sinh(delta);
        trig_cos = std::cosh(delta);
        terms.target = dn;
        terms.unreduced_target = dn;
        terms.sqrt_abs_a = q;
        terms.root = std::sqrt(-a / mu);
        terms.speed_scale = n * -a;
    }
    // The radius and the coefficients, alike on both branches (sqrt|a| and sqrt(|a| / mu) their own).
    one_minus_cos = 1.0 - trig_cos;
    r = a + (r0 - a) * trig_cos + sigma0 * terms.sqrt_abs_a * trig_sin;
    f = 1.0 - (a / r0) * one_minus_cos;
    g = r0 * terms.root * trig_sin + (sigma0 * a / sqrt_mu) * one_minus_cos;

    if (!(r > 0.0) || !std::isfinite(r)) return CoreError::overflow("propagate_lagrangian");
    const double mu_a = mu * std::fabs(a), r0_r = r0 * r;
    // Out of their normal range, mu |a| and r0 r stop or blur the rate.
    if (!(in_normal_range(mu_a) & in_normal_range(r0_r))) [[unlikely]]
        return CoreError::overflow("propagate_lagrangian");
    const double rate = std::sqrt(mu_a) / r0_r;
    const double f_dot = -rate * trig_sin;
    const double g_dot = 1.0 - (a / r) * one_minus_cos;

    const Vec6 propagated{f * x + g * vx,         f * y + g * vy,         f * z + g * vz,
                          f_dot * x + g_dot * vx, f_dot * y + g_dot * vy, f_dot * z + g_dot * vz};
    // An anomaly difference below the normal range has lost bits of sin x and 1 - cos x, and a rate
    // there those of f_dot: out of range where that shows in the state (closed_forms.hpp).
    {
        const bool blurred = !(std::fabs(delta) >= std::numeric_limits<double>::min() && in_normal_range(rate));
        const double v0[3] = {vx, vy, vz};
        if (coefficients_lost(blurred, f_dot, g, r0, v0, propagated)) [[unlikely]]
            return CoreError::overflow("propagate_lagrangian");
    }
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
    // (f's terms: |a| / r0 (1 - cos) against one). Per unit of the anomaly (a pure number; root =
    // sqrt(|a| / mu) in T/L, rate in 1/T) the state moves by lagrangian_position_rate, `along` =
    // |v| r root, a length, and the velocity by lagrangian_velocity_rate, rate r0, a speed (the
    // change of r with the anomaly is part of it). A rounding of r alone moves f_dot r0 + g_dot v0
    // at the rate -(v - v0) / r: `weight` bounds |v - v0| by |f_dot| r0 + |1 - g_dot| v0 and by
    // |v| + |v0|, a speed. Every term of the bound is so a length (position) or a speed
    // (velocity), and relative to |r| and |v| a pure number: the same in any units.
    auto bound = [&](double v0, double v) {
        const double along = lagrangian_position_rate(v, r, root);  // |d state / d delta|
        const double weight = std::min(rate * at * r0 + a_over_r * amc * v0, v + v0);
        const double per_x = lagrangian_velocity_rate(rate, r0);  // |d velocity / d delta|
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
        error.position[ENERGY] = rho * norm3(f_a * x + g_a * vx, f_a * y + g_a * vy, f_a * z + g_a * vz);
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

Status propagate_lagrangian_into(const Vec6& state, double time, double mu, LagrangianPropagation& out,
                                 bool safeguarded) {
    DifferenceTerms terms;
    terms.safeguarded = safeguarded;
    ORVIK_CHECK(lagrangian_difference_form(state, time, mu, out, terms));
    if (terms.estimated) [[unlikely]] {
        ORVIK_TRY(out, lagrangian_estimated(out, terms, state, time, mu));
    }
    return ok_status();
}

Result<LagrangianPropagation> propagate_lagrangian(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    LagrangianPropagation out;
    Status status = propagate_lagrangian_into(state, time, mu, out);
    if (!status.ok()) return std::move(status).error();
    return out;
}

namespace {

// propagate_lagrangian_state on validated inputs with a non-zero time, in the units given.
[[gnu::always_inline]] inline Result<Vec6> lagrangian_state(const Vec6& state, double time, double mu) {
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
    if (!status.ok()) [[unlikely]]
        return std::move(status).error();
    if (terms.estimated) [[unlikely]] {
        ORVIK_TRY(const LagrangianPropagation p, lagrangian_estimated(out, terms, state, time, mu));
        return p.state;
    }
    return out.state;
}

}  // namespace

// As propagate_lagrangian, without carrying the record out where the screen passes; across units
// (closed_forms.hpp) where the arc's numbers leave double's range in the caller's.
Result<Vec6> propagate_lagrangian_state(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;
    return state_across_units<&lagrangian_state>(state, time, mu, "propagate_lagrangian");
}

}  // namespace orvik
