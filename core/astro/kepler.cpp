/*
 * Evaluates the Stumpff functions C and S and, for several forms of Kepler's equation, the
 * residual with its first and second derivatives, the three values a Newton or Halley step uses.
 * Each public function checks its inputs for finiteness and range, computes the expression on raw
 * doubles, then passes the result through finite_or_overflow, so an infinite or NaN outcome
 * becomes an overflow error. The universal-variable functions get both Stumpff values from
 * universal_stumpff at z = alpha x^2. The elliptic, hyperbolic and difference forms use sin, cos,
 * sinh and cosh directly. No state is shared, and the Stumpff batches call the scalar functions
 * once per element.
 */
#include "kepler.hpp"

#include <cmath>

#include "../batch.hpp"

namespace orvik {

namespace {

// Arguments with |x| below this use the power series and the rest use closed forms. The closed
// form of S subtracts nearly equal s and sin s when s is small.
constexpr double kSeriesLimit = 0.5;
// A series stops once a term is at most 2^-52 of the running sum, about the relative spacing of
// doubles near 1, so later terms would barely change it.
constexpr double kSeriesStop = 0x1p-52;

// Raw Stumpff values for a finite argument; the caller tests the result.
// Series: C = sum (-x)^j / (2j + 2)!, S = sum (-x)^j / (2j + 3)!, each term obtained from
// the previous one by the exact divisor k (k - 1).
double stumpff_c_value(double x) {
    if (std::fabs(x) < kSeriesLimit) {
        double sum = 0.5;
        double term = 0.5;
        // Even k up to 66 caps the series at 32 added terms; for |x| < 0.5 the tolerance test ends
        // it far sooner. Example: x = 0.25 sums 0.5 - 0.25/24 + 0.0625/720 - ... ≈ 0.4896698,
        // matching (1 - cos 0.5)/0.25.
        for (int k = 4; k <= 66; k += 2) {
            // Dividing by k(k-1) turns 1/(k-2)! into 1/k!, and k*(k-1) is at most 66*65, well
            // inside int.
            term = term * ((-x) / static_cast<double>(k * (k - 1)));
            sum = sum + term;
            if (std::fabs(term) <= std::fabs(sum) * kSeriesStop) break;
        }
        return sum;
    }
    // Half-angle forms of (1 - cos sqrt x) / x and (cosh sqrt(-x) - 1) / (-x): no cancellation.
    if (x > 0.0) {
        // Uses 1 - cos y = 2 sin^2(y/2) with y = sqrt(x).
        const double s = std::sin(std::sqrt(x) * 0.5);
        return (2.0 * (s * s)) / x;
    }
    // Uses cosh y - 1 = 2 sinh^2(y/2). For large negative x, sinh overflows to infinity, which the
    // callers test.
    const double s = std::sinh(std::sqrt(-x) * 0.5);
    return (2.0 * (s * s)) / (-x);
}

double stumpff_s_value(double x) {
    if (std::fabs(x) < kSeriesLimit) {
        double sum = 1.0 / 6.0;
        double term = 1.0 / 6.0;
        // Same recurrence starting from 1/3!; odd k makes the first step give -x/5!.
        for (int k = 5; k <= 67; k += 2) {
            term = term * ((-x) / static_cast<double>(k * (k - 1)));
            sum = sum + term;
            if (std::fabs(term) <= std::fabs(sum) * kSeriesStop) break;
        }
        return sum;
    }
    if (x > 0.0) {
        // Here x >= 0.5, so s is at least about 0.707 and S = (s - sin s)/s^3.
        const double s = std::sqrt(x);
        return (s - std::sin(s)) / (s * (s * s));
    }
    // Hyperbolic counterpart (sinh s - s)/s^3, which overflows to infinity for large negative x.
    const double s = std::sqrt(-x);
    return (std::sinh(s) - s) / (s * (s * s));
}

// Maps any infinite or NaN value to an overflow error tagged with context; finite values pass
// unchanged.
Result<double> finite_or_overflow(double value, const char* context) {
    if (!std::isfinite(value)) return CoreError::overflow(context);
    return value;
}

// S(z) and C(z) of the universal forms, S first.
struct StumpffPair {
    double s;
    double c;
};

// z is tested first, so an infinite alpha x^2 is reported against x. S and C are then tested
// separately, so an overflow names the function that produced it.
Result<StumpffPair> universal_stumpff(double x, double alpha) {
    // z has the sign of alpha. When x or alpha is zero the series gives S = 1/6 and C = 1/2.
    const double z = x * (x * alpha);
    if (!std::isfinite(z)) return CoreError::non_finite("x");
    const double s = stumpff_s_value(z);
    if (!std::isfinite(s)) return CoreError::overflow("stumpff_s");
    const double c = stumpff_c_value(z);
    if (!std::isfinite(c)) return CoreError::overflow("stumpff_c");
    return StumpffPair{s, c};
}

// The anomaly is checked before the eccentricity. The range is half-open: e = 0 is accepted and e
// = 1 is rejected.
Status validate_elliptic(double anomaly, const char* name, double eccentricity) {
    if (!std::isfinite(anomaly)) return CoreError::non_finite(name);
    if (!std::isfinite(eccentricity)) return CoreError::non_finite("eccentricity");
    if (!(eccentricity >= 0.0 && eccentricity < 1.0))
        return CoreError::invalid_argument("eccentricity", "elliptic eccentricity must satisfy 0 <= e < 1");
    return ok_status();
}

// Only e strictly above 1 passes, so e = 1 is rejected here as well as by the elliptic check.
Status validate_hyperbolic(double anomaly, const char* name, double eccentricity) {
    if (!std::isfinite(anomaly)) return CoreError::non_finite(name);
    if (!std::isfinite(eccentricity)) return CoreError::non_finite("eccentricity");
    if (!(eccentricity > 1.0))
        return CoreError::invalid_argument("eccentricity", "hyperbolic eccentricity must satisfy e > 1");
    return ok_status();
}

}  // namespace

// Non-finite x is rejected before evaluation, so any non-finite output is reported as overflow.
Result<double> stumpff_c(double x) {
    if (!std::isfinite(x)) return CoreError::non_finite("x");
    return finite_or_overflow(stumpff_c_value(x), "stumpff_c");
}

Result<double> stumpff_s(double x) {
    if (!std::isfinite(x)) return CoreError::non_finite("x");
    return finite_or_overflow(stumpff_s_value(x), "stumpff_s");
}

Result<std::vector<double>> stumpff_c_batch(std::span<const double> values, std::uint64_t workers) {
    // The lambda copies the span, which holds only a pointer and a length, so the elements must
    // stay alive for the call.
    return run_batch<double>(values.size(), workers, [values](std::size_t i) { return stumpff_c(values[i]); });
}

Result<std::vector<double>> stumpff_s_batch(std::span<const double> values, std::uint64_t workers) {
    return run_batch<double>(values.size(), workers, [values](std::size_t i) { return stumpff_s(values[i]); });
}

// ---- Elliptic and hyperbolic Kepler equation ----------------------------------------------------

Result<double> elliptic_kepler_residual(double eccentric_anomaly, double mean_anomaly, double eccentricity) {
    if (!std::isfinite(eccentric_anomaly)) return CoreError::non_finite("eccentric_anomaly");
    // validate_elliptic checks one anomaly with e, here the mean anomaly, so the eccentric anomaly
    // is tested on the line above.
    ORVIK_CHECK(validate_elliptic(mean_anomaly, "mean_anomaly", eccentricity));
    const double E = eccentric_anomaly;
    // Computes E - e sin E - M, which is zero at the solution; with e = 0 the root is E = M.
    return finite_or_overflow((E - std::sin(E) * eccentricity) - mean_anomaly, "elliptic_kepler_residual");
}

Result<double> elliptic_kepler_derivative(double eccentric_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_elliptic(eccentric_anomaly, "eccentric_anomaly", eccentricity));
    // 1 - e cos E is at least 1 - e, which is positive for every accepted e, so this derivative
    // never vanishes.
    return finite_or_overflow(1.0 - std::cos(eccentric_anomaly) * eccentricity, "elliptic_kepler_derivative");
}

Result<double> elliptic_kepler_second_derivative(double eccentric_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_elliptic(eccentric_anomaly, "eccentric_anomaly", eccentricity));
    return finite_or_overflow(std::sin(eccentric_anomaly) * eccentricity, "elliptic_kepler_second_derivative");
}

Result<double> hyperbolic_kepler_residual(double hyperbolic_anomaly, double mean_anomaly, double eccentricity) {
    if (!std::isfinite(hyperbolic_anomaly)) return CoreError::non_finite("hyperbolic_anomaly");
    ORVIK_CHECK(validate_hyperbolic(mean_anomaly, "mean_anomaly", eccentricity));
    const double H = hyperbolic_anomaly;
    // Computes e sinh H - H - M, which is zero at the solution.
    return finite_or_overflow((eccentricity * std::sinh(H) - H) - mean_anomaly, "hyperbolic_kepler_residual");
}

Result<double> hyperbolic_kepler_derivative(double hyperbolic_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_hyperbolic(hyperbolic_anomaly, "hyperbolic_anomaly", eccentricity));
    // e cosh H - 1 is at least e - 1, which is positive for accepted e. cosh overflows once |H|
    // exceeds about 710, and that is reported as overflow.
    const double f = eccentricity * std::cosh(hyperbolic_anomaly) - 1.0;
    return finite_or_overflow(f, "hyperbolic_kepler_derivative");
}

Result<double> hyperbolic_kepler_second_derivative(double hyperbolic_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_hyperbolic(hyperbolic_anomaly, "hyperbolic_anomaly", eccentricity));
    const double f = eccentricity * std::sinh(hyperbolic_anomaly);
    return finite_or_overflow(f, "hyperbolic_kepler_second_derivative");
}

// ---- Universal-variable Kepler equation ---------------------------------------------------------

Status validate_universal_kepler_inputs(double delta_s, double initial_radius, double initial_radial_velocity,
                                        double alpha, double mu) {
    // Shared by the three universal-variable functions. alpha and the radial velocity may take any
    // finite sign; only the radius and mu must be positive.
    if (!std::isfinite(delta_s)) return CoreError::non_finite("delta_s");
    if (!std::isfinite(initial_radius)) return CoreError::non_finite("initial_radius");
    if (!std::isfinite(initial_radial_velocity)) return CoreError::non_finite("initial_radial_velocity");
    if (!std::isfinite(alpha)) return CoreError::non_finite("alpha");
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    // A radius or mu of zero (underflowed where they are formed) has left double's range.
    if (!(initial_radius > 0.0))
        return CoreError::invalid_argument("initial_radius", "must be positive").out_of_range();
    if (!(mu > 0.0)) return CoreError::invalid_argument("mu", "must be positive").out_of_range();
    return ok_status();
}

Result<double> universal_kepler_residual(double delta_s, double delta_time, double initial_radius,
                                         double initial_radial_velocity, double alpha, double mu) {
    // delta_time is checked before the shared validation, so its error is reported first.
    if (!std::isfinite(delta_time)) return CoreError::non_finite("delta_time");
    ORVIK_CHECK(validate_universal_kepler_inputs(delta_s, initial_radius, initial_radial_velocity, alpha, mu));
    // S and C are evaluated at z = alpha delta_s^2.
    ORVIK_TRY(const StumpffPair sc, universal_stumpff(delta_s, alpha));
    const double x = delta_s;
    const double r0 = initial_radius;
    const double sqrt_mu = std::sqrt(mu);
    // Subtracts sqrt(mu) delta_time from r0 x + (1 - r0 alpha) x^3 S + r0 vr0 x^2 C / sqrt(mu). At
    // x = 0 every Stumpff term vanishes and the residual is -delta_time sqrt(mu).
    const double f = x * r0 + (((x * (x * x)) * (1.0 - r0 * alpha)) * sc.s +
                               ((((x * x) * (r0 * initial_radial_velocity)) * sc.c) / sqrt_mu -
                                delta_time * sqrt_mu));
    return finite_or_overflow(f, "universal_kepler_residual");
}

Result<double> universal_kepler_derivative(double delta_s, double initial_radius,
                                           double initial_radial_velocity, double alpha, double mu) {
    ORVIK_CHECK(validate_universal_kepler_inputs(delta_s, initial_radius, initial_radial_velocity, alpha, mu));
    ORVIK_TRY(const StumpffPair sc, universal_stumpff(delta_s, alpha));
    const double x = delta_s;
    const double r0 = initial_radius;
    // sigma = r0 vr0 / sqrt(mu), the coefficient of the C term in the residual.
    const double sigma = (r0 * initial_radial_velocity) / std::sqrt(mu);
    // Derivative of the residual in x; at x = 0 it reduces to r0.
    const double f =
        r0 + (((x * x) * (1.0 - r0 * alpha)) * sc.c + (x * sigma) * (1.0 - ((x * x) * alpha) * sc.s));
    return finite_or_overflow(f, "universal_kepler_derivative");
}

Result<double> universal_kepler_second_derivative(double delta_s, double initial_radius,
                                                  double initial_radial_velocity, double alpha, double mu) {
    ORVIK_CHECK(validate_universal_kepler_inputs(delta_s, initial_radius, initial_radial_velocity, alpha, mu));
    ORVIK_TRY(const StumpffPair sc, universal_stumpff(delta_s, alpha));
    const double x = delta_s;
    const double r0 = initial_radius;
    const double sigma = (r0 * initial_radial_velocity) / std::sqrt(mu);
    // Derivative of the previous expression in x; at x = 0 it reduces to sigma.
    const double f =
        (1.0 - r0 * alpha) * (x * (1.0 - ((x * x) * alpha) * sc.s)) + sigma * (1.0 - ((x * x) * alpha) * sc.c);
    return finite_or_overflow(f, "universal_kepler_second_derivative");
}

// ---- Anomaly-difference forms -------------------------------------------------------------------

Status validate_difference_inputs(double delta_anomaly, double sigma0, double sqrt_abs_semi_major_axis,
                                  double semi_major_axis, double initial_radius) {
    // Shared by the six difference functions. The anomaly difference and sigma0 may be any finite
    // value, semi_major_axis any non-zero value of either sign, and the square root and radius
    // must be positive. Non-finite inputs are reported before range errors, in argument order.
    if (!std::isfinite(delta_anomaly)) return CoreError::non_finite("delta_anomaly");
    if (!std::isfinite(sigma0)) return CoreError::non_finite("sigma0");
    if (!std::isfinite(sqrt_abs_semi_major_axis)) return CoreError::non_finite("sqrt_abs_semi_major_axis");
    if (!std::isfinite(semi_major_axis)) return CoreError::non_finite("semi_major_axis");
    if (!std::isfinite(initial_radius)) return CoreError::non_finite("initial_radius");
    // Zero values (underflowed where they are formed) have left double's range.
    if (!(sqrt_abs_semi_major_axis > 0.0))
        return CoreError::invalid_argument("sqrt_abs_semi_major_axis", "must be positive").out_of_range();
    if (semi_major_axis == 0.0)
        return CoreError::invalid_argument("semi_major_axis", "must be non-zero").out_of_range();
    if (!(initial_radius > 0.0))
        return CoreError::invalid_argument("initial_radius", "must be positive").out_of_range();
    return ok_status();
}

Result<double> elliptic_difference_residual(double delta_eccentric_anomaly, double delta_mean_anomaly,
                                            double sigma0, double sqrt_semi_major_axis, double semi_major_axis,
                                            double initial_radius) {
    if (!std::isfinite(delta_mean_anomaly)) return CoreError::non_finite("delta_mean_anomaly");
    ORVIK_CHECK(validate_difference_inputs(delta_eccentric_anomaly, sigma0, sqrt_semi_major_axis,
                                           semi_major_axis, initial_radius));
    const double D = delta_eccentric_anomaly;
    // Both ratios are recomputed from the same inputs in each of the three elliptic functions.
    const double sq = sigma0 / sqrt_semi_major_axis;
    const double ra = 1.0 - initial_radius / semi_major_axis;
    // Computes D - dM + (sigma0/sqrt a)(1 - cos D) - (1 - r0/a) sin D; at D = 0 it is -dM.
    const double f = ((D - delta_mean_anomaly) + (1.0 - std::cos(D)) * sq) - std::sin(D) * ra;
    return finite_or_overflow(f, "elliptic_difference_residual");
}

Result<double> elliptic_difference_derivative(double delta_eccentric_anomaly, double sigma0,
                                              double sqrt_semi_major_axis, double semi_major_axis,
                                              double initial_radius) {
    ORVIK_CHECK(validate_difference_inputs(delta_eccentric_anomaly, sigma0, sqrt_semi_major_axis,
                                           semi_major_axis, initial_radius));
    const double D = delta_eccentric_anomaly;
    const double sq = sigma0 / sqrt_semi_major_axis;
    const double ra = 1.0 - initial_radius / semi_major_axis;
    // Derivative of the residual in D; at D = 0 it is 1 - ra = r0/a.
    const double f = (1.0 + std::sin(D) * sq) - std::cos(D) * ra;
    return finite_or_overflow(f, "elliptic_difference_derivative");
}

Result<double> elliptic_difference_second_derivative(double delta_eccentric_anomaly, double sigma0,
                                                     double sqrt_semi_major_axis, double semi_major_axis,
                                                     double initial_radius) {
    ORVIK_CHECK(validate_difference_inputs(delta_eccentric_anomaly, sigma0, sqrt_semi_major_axis,
                                           semi_major_axis, initial_radius));
    const double D = delta_eccentric_anomaly;
    const double sq = sigma0 / sqrt_semi_major_axis;
    const double ra = 1.0 - initial_radius / semi_major_axis;
    // Derivative of the previous expression in D; at D = 0 it is sq.
    const double f = std::cos(D) * sq + std::sin(D) * ra;
    return finite_or_overflow(f, "elliptic_difference_second_derivative");
}

Result<double> hyperbolic_difference_residual(double delta_hyperbolic_anomaly, double delta_mean_anomaly,
                                              double sigma0, double sqrt_abs_semi_major_axis,
                                              double semi_major_axis, double initial_radius) {
    if (!std::isfinite(delta_mean_anomaly)) return CoreError::non_finite("delta_mean_anomaly");
    ORVIK_CHECK(validate_difference_inputs(delta_hyperbolic_anomaly, sigma0, sqrt_abs_semi_major_axis,
                                           semi_major_axis, initial_radius));
    const double D = delta_hyperbolic_anomaly;
    const double sq = sigma0 / sqrt_abs_semi_major_axis;
    const double ra = 1.0 - initial_radius / semi_major_axis;
    // Computes ra sinh D + sq (cosh D - 1) - D - dM; at D = 0 it is again -dM.
    const double f = ra * std::sinh(D) + ((-delta_mean_anomaly - D) + sq * (std::cosh(D) - 1.0));
    return finite_or_overflow(f, "hyperbolic_difference_residual");
}

Result<double> hyperbolic_difference_derivative(double delta_hyperbolic_anomaly, double sigma0,
                                                double sqrt_abs_semi_major_axis, double semi_major_axis,
                                                double initial_radius) {
    ORVIK_CHECK(validate_difference_inputs(delta_hyperbolic_anomaly, sigma0, sqrt_abs_semi_major_axis,
                                           semi_major_axis, initial_radius));
    const double D = delta_hyperbolic_anomaly;
    const double sq = sigma0 / sqrt_abs_semi_major_axis;
    const double ra = 1.0 - initial_radius / semi_major_axis;
    // At D = 0 this is ra - 1 = -r0/a.
    const double f = (sq * std::sinh(D) - 1.0) + ra * std::cosh(D);
    return finite_or_overflow(f, "hyperbolic_difference_derivative");
}

Result<double> hyperbolic_difference_second_derivative(double delta_hyperbolic_anomaly, double sigma0,
                                                       double sqrt_abs_semi_major_axis, double semi_major_axis,
                                                       double initial_radius) {
    ORVIK_CHECK(validate_difference_inputs(delta_hyperbolic_anomaly, sigma0, sqrt_abs_semi_major_axis,
                                           semi_major_axis, initial_radius));
    const double D = delta_hyperbolic_anomaly;
    const double sq = sigma0 / sqrt_abs_semi_major_axis;
    const double ra = 1.0 - initial_radius / semi_major_axis;
    // At D = 0 this is sq. sinh and cosh overflow for large |D|, and that is reported as overflow.
    const double f = sq * std::cosh(D) + ra * std::sinh(D);
    return finite_or_overflow(f, "hyperbolic_difference_second_derivative");
}

}  // namespace orvik
