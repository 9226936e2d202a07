#include "propagation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "../../batch.hpp"
#include "../anomalies.hpp"
#include "../elements.hpp"
#include "../kepler.hpp"
#include "../../math/constants.hpp"
#include "../../math/finite.hpp"

namespace orvik {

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

Result<LagrangianPropagation> propagate_lagrangian(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    const double x = state[0], y = state[1], z = state[2];
    const double vx = state[3], vy = state[4], vz = state[5];
    const double r0 = std::sqrt((x * x + y * y) + z * z);
    const double v0_squared = (vx * vx + vy * vy) + vz * vz;
    const double energy = 0.5 * v0_squared - mu / r0;
    const double sqrt_mu = std::sqrt(mu);
    const double sigma0 = ((x * vx + y * vy) + z * vz) / sqrt_mu;

    LagrangianPropagation out;
    out.initial_radius = r0;
    out.energy = energy;
    out.sigma0 = sigma0;

    if (time == 0.0) {
        out.state = state;
        out.final_radius = r0;
        out.semi_major_axis = -mu / (2.0 * energy);
        out.f = 1.0;
        out.g_dot = 1.0;
        return out;
    }

    if (energy == 0.0 || std::fabs(energy) * r0 / mu < LAGRANGIAN_PARABOLIC_BAND) {
        ORVIK_TRY(const Vec6 propagated, propagate_universal(state, time, mu));
        out.state = propagated;
        out.final_radius =
            std::sqrt((propagated[0] * propagated[0] + propagated[1] * propagated[1]) + propagated[2] * propagated[2]);
        out.semi_major_axis = std::numeric_limits<double>::infinity();
        out.coefficients = false;
        return out;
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
        g = r0 * std::sqrt(a / mu) * sin_d + (sigma0 * a / sqrt_mu) * one_minus_cos;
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
        for (int it = 0; it < NEWTON_LIMIT; ++it) {
            ORVIK_TRY(const double residual, hyperbolic_difference_residual(xk, dn, sigma0, q, a, r0));
            ORVIK_TRY(const double derivative, hyperbolic_difference_derivative(xk, sigma0, q, a, r0));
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
        g = r0 * std::sqrt(-a / mu) * sinh_d + (sigma0 * a / sqrt_mu) * one_minus_cos;
    }

    if (!(r > 0.0) || !std::isfinite(r)) return CoreError::overflow("propagate_lagrangian");
    const double f_dot = -std::sqrt(mu * std::fabs(a)) / (r0 * r) * trig_sin;
    const double g_dot = 1.0 - (a / r) * one_minus_cos;

    const Vec6 propagated{f * x + g * vx,         f * y + g * vy,         f * z + g * vz,
                          f_dot * x + g_dot * vx, f_dot * y + g_dot * vy, f_dot * z + g_dot * vz};
    ORVIK_TRY(out.state, ensure_finite_state("propagate_lagrangian", propagated));
    out.final_radius = r;
    out.semi_major_axis = a;
    out.sigma0_over_sqrt_abs_a = e_s;
    out.one_minus_r0_over_a = e_c;
    out.delta_anomaly = delta;
    out.f = f;
    out.g = g;
    out.f_dot = f_dot;
    out.g_dot = g_dot;
    return out;
}

Result<Vec6> propagate_lagrangian_state(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const LagrangianPropagation p, propagate_lagrangian(state, time, mu));
    return p.state;
}

Result<Vec6> propagate_universal(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;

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
    for (int it = 0; it < NEWTON_LIMIT; ++it) {
        ORVIK_TRY(const double residual, universal_kepler_residual(chi, T, r0, vr0, alpha, mu));
        ORVIK_TRY(const double derivative, universal_kepler_derivative(chi, r0, vr0, alpha, mu));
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
    if (backward) {
        wx = -wx;
        wy = -wy;
        wz = -wz;
    }
    return ensure_finite_state("propagate_universal", Vec6{rx, ry, rz, wx, wy, wz});
}

Result<Vec6> propagate_keplerian(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;

    ORVIK_TRY(ClassicalElements elements, cartesian_to_classical(state, mu));
    const double a = elements[0];
    const double e = elements[1];
    const double nu = elements[5];
    if (std::fabs(1.0 - e * e) < KEPLERIAN_PARABOLIC_BAND) return propagate_universal(state, time, mu);
    double nu1;
    if (a > 0.0) {
        ORVIK_TRY(const double m0, true_to_mean_anomaly(nu, e));
        const double m = m0 + time * std::sqrt(mu / (a * (a * a)));
        ORVIK_TRY(nu1, mean_to_true_anomaly(m, e));
    } else {
        ORVIK_TRY(const double n0, true_to_hyperbolic_mean(nu, e));
        const double n = n0 + time * std::sqrt(-mu / (a * (a * a)));
        ORVIK_TRY(nu1, hyperbolic_mean_to_true(n, e));
    }
    elements[5] = nu1;
    return validated_classical_to_cartesian(elements, mu);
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
