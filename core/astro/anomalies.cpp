/*
 * Converts between the anomalies of elliptic and hyperbolic orbits. Each public function first
 * checks its anomaly, then the eccentricity, and only then calls an unchecked stage function.
 * Composite conversions chain stages, either a Kepler solver followed by a half-angle formula or
 * the reverse. Every stage passes its result through finite_or_overflow, so an infinite or NaN
 * result becomes an Overflow that names the stage. Each batch function runs the matching public
 * scalar function once per row through run_batch.
 */
#include "anomalies.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "../batch.hpp"
#include "../math/constants.hpp"

namespace orvik {

namespace {

// Iteration cap shared by both Kepler solvers; it is also the count reported in NoConvergence.
constexpr int kMaxSolverIterations = 100;
// Residual tolerance, scaled by (|M| + 1) in each solver; for M = 3 it allows a residual of 4 *
// 2^-50, about 3.6e-15.
constexpr double kResidualTolerance = 0x1p-50;
// Step tolerance, relative to max(|next|, 1), so steps near zero are judged in absolute terms.
constexpr double kStepTolerance = 0x1p-51;

// Argument names passed to non_finite and invalid_argument, so each error names the offending
// input.
const char* const kMeanAnomaly = "mean_anomaly";
const char* const kEccentricAnomaly = "eccentric_anomaly";
const char* const kTrueAnomaly = "true_anomaly";
const char* const kHyperbolicAnomaly = "hyperbolic_anomaly";
const char* const kGudermannianAnomaly = "gudermannian_anomaly";

// The isfinite test rejects NaN first, so the negated range test only sees finite values; e = 1
// (parabolic) is rejected here.
Status check_elliptic_eccentricity(double e) {
    if (!std::isfinite(e)) return CoreError::non_finite("eccentricity");
    if (!(e >= 0.0 && e < 1.0))
        return CoreError::invalid_argument("eccentricity", "elliptic eccentricity must satisfy 0 <= e < 1");
    return ok_status();
}

// Requiring e > 1 strictly keeps e - 1 nonzero in the hyperbolic half-angle factors and keeps the
// hyperbolic solver's derivative positive.
Status check_hyperbolic_eccentricity(double e) {
    if (!std::isfinite(e)) return CoreError::non_finite("eccentricity");
    if (!(e > 1.0))
        return CoreError::invalid_argument("eccentricity", "hyperbolic eccentricity must satisfy e > 1");
    return ok_status();
}

// Anomaly first, then the eccentricity.
Status validate_elliptic(double anomaly, const char* name, double e) {
    // When both inputs are bad, the anomaly error is reported, because it is checked first.
    if (!std::isfinite(anomaly)) return CoreError::non_finite(name);
    return check_elliptic_eccentricity(e);
}

// Same order as validate_elliptic, with the hyperbolic eccentricity rule.
Status validate_hyperbolic(double anomaly, const char* name, double e) {
    if (!std::isfinite(anomaly)) return CoreError::non_finite(name);
    return check_hyperbolic_eccentricity(e);
}

// Turns an infinite or NaN stage result into Overflow carrying the stage name; finite values pass
// through unchanged.
Result<double> finite_or_overflow(double value, const char* context) {
    if (!std::isfinite(value)) return CoreError::overflow(context);
    return value;
}

// Half-angle factors, each the square root of the quotient.
double elliptic_true_factor(double e) { return std::sqrt((1.0 + e) / (1.0 - e)); }
double elliptic_eccentric_factor(double e) { return std::sqrt((1.0 - e) / (1.0 + e)); }
// For e > 1 both hyperbolic factors are positive and are reciprocals of each other; e = 3 gives
// sqrt(2) here and sqrt(1/2) below.
double hyperbolic_true_factor(double e) { return std::sqrt((e + 1.0) / (e - 1.0)); }
double hyperbolic_anomaly_factor(double e) { return std::sqrt((e - 1.0) / (e + 1.0)); }

// ---- Conversion stages on validated inputs (finite anomaly, usable eccentricity) ----------------

// Safeguarded Newton iteration on E - e sin E = M' inside a shrinking bracket, started from
// the third-order series in e.
Result<double> solve_elliptic_kepler(double mean_anomaly, double e) {
    const double s = std::sin(mean_anomaly);
    const double c = std::cos(mean_anomaly);
    // atan2 reduces M to its principal value in [-pi, pi]; M = 7 becomes 7 - 2 pi, about 0.7168,
    // and s and c serve as its sine and cosine in the series below.
    const double m = std::atan2(s, c);
    const double e2 = e * e;
    // Starting guess m + e sin m + e^2 sin m cos m + e^3 sin m (1.5 cos^2 m - 0.5); m = 0 gives E
    // = 0 with a zero residual, so the loop stops at once.
    double E = ((m + e * s) + (e2 * s) * c) + ((e2 * e) * s) * (1.5 * (c * c) - 0.5);

    const double tolerance = (std::fabs(m) + 1.0) * kResidualTolerance;
    // Kepler's function maps -pi to -pi and pi to pi, so the root for any m in [-pi, pi] lies in
    // this starting bracket.
    double lo = -PI;
    double hi = PI;
    std::optional<double> answer;
    for (int pass = 0; pass < kMaxSolverIterations; ++pass) {
        const double r = (E - e * std::sin(E)) - m;
        if (std::fabs(r) <= tolerance) {
            answer = E;
            break;
        }
        // Kepler's function increases with E: a positive residual puts the root below E.
        if (r > 0.0)
            hi = E;
        else
            lo = E;
        // The derivative 1 - e cos E is at least 1 - e > 0, so the division is defined for every
        // valid eccentricity.
        const double newton = E - r / (1.0 - e * std::cos(E));
        // A Newton step that is not finite or falls outside the current bracket is replaced by
        // bisection, so the bracket shrinks on every pass.
        const double next = (std::isfinite(newton) && lo < newton && newton < hi) ? newton : (lo + hi) * 0.5;
        // Stops on a step that is negligible relative to max(|next|, 1), even when the residual
        // test has not yet passed.
        if (std::fabs(next - E) <= std::max(std::fabs(next), 1.0) * kStepTolerance) {
            answer = next;
            break;
        }
        E = next;
    }
    // answer stays empty only after every pass has run without meeting either stopping test.
    if (!answer) return CoreError::no_convergence(kMaxSolverIterations, "mean_to_eccentric_anomaly");
    return finite_or_overflow(*answer, "mean_to_eccentric_anomaly");
}

Result<double> eccentric_to_mean_stage(double E, double e) {
    // E is not reduced first, so E = 2 pi + 1 maps to a mean anomaly near 2 pi + 1 - e sin 1.
    return finite_or_overflow(E - e * std::sin(E), "eccentric_to_mean_anomaly");
}

Result<double> eccentric_to_true_stage(double E, double factor) {
    // atan keeps the result in (-pi, pi); for e = 0.6 and E = pi/2, tan(pi/4) = 1 and nu = 2 atan
    // 2, about 2.214.
    return finite_or_overflow(2.0 * std::atan(factor * std::tan(E * 0.5)), "eccentric_to_true_anomaly");
}

Result<double> true_to_eccentric_stage(double nu, double factor) {
    // The inverse of the stage above; pass the reciprocal factor, elliptic_eccentric_factor.
    return finite_or_overflow(2.0 * std::atan(factor * std::tan(nu * 0.5)), "true_to_eccentric_anomaly");
}

Result<double> mean_to_true_stage(double M, double e, double true_factor) {
    // ORVIK_TRY returns the solver's error unchanged; otherwise it binds E, which is principal.
    ORVIK_TRY(const double E, solve_elliptic_kepler(M, e));
    return eccentric_to_true_stage(E, true_factor);
}

Result<double> true_to_mean_stage(double nu, double e, double eccentric_factor) {
    // E from the half-angle form lies in (-pi, pi), so the mean anomaly computed from it is
    // principal as well.
    ORVIK_TRY(const double E, true_to_eccentric_stage(nu, eccentric_factor));
    return eccentric_to_mean_stage(E, e);
}

// Plain Newton iteration on e sinh H - H = M from asinh(M / e).
Result<double> solve_hyperbolic_kepler(double M, double e) {
    // Dividing by e is safe because e > 1 has already been checked; M = 0 starts at H = 0, where
    // the residual is zero.
    double H = std::asinh(M / e);
    const double tolerance = (std::fabs(M) + 1.0) * kResidualTolerance;
    for (int step_count = 0; step_count < kMaxSolverIterations; ++step_count) {
        const double f = e * std::sinh(H) - H;
        if (std::fabs(f - M) <= tolerance) return H;
        // The derivative e cosh H - 1 is at least e - 1 > 0, so no Newton step divides by zero.
        const double step = (f - M) / (e * std::cosh(H) - 1.0);
        const double next = H - step;
        // sinh and cosh overflow for very large |M|, so a non-finite iterate is reported as
        // Overflow rather than iterated on.
        if (!std::isfinite(next)) return CoreError::overflow("hyperbolic_mean_to_anomaly");
        if (std::fabs(step) <= std::max(std::fabs(next), 1.0) * kStepTolerance) return next;
        H = next;
    }
    return CoreError::no_convergence(kMaxSolverIterations, "hyperbolic_mean_to_anomaly");
}

Result<double> hyperbolic_anomaly_to_mean_stage(double H, double e) {
    return finite_or_overflow(e * std::sinh(H) - H, "hyperbolic_anomaly_to_mean");
}

Result<double> hyperbolic_anomaly_to_true_stage(double H, double factor) {
    // tanh stays in (-1, 1), so nu stays strictly between the asymptote angles plus and minus 2
    // atan(factor).
    return finite_or_overflow(2.0 * std::atan(factor * std::tanh(H * 0.5)), "hyperbolic_anomaly_to_true");
}

Result<double> true_to_hyperbolic_anomaly_stage(double nu, double factor) {
    const double d = factor * std::tan(nu * 0.5);
    // artanh needs |d| < 1; for e = 3 the factor is about 0.707, so any nu at or above 2 atan(sqrt
    // 2), about 1.911, is rejected.
    if (std::fabs(d) >= 1.0)
        return CoreError::invalid_argument(kTrueAnomaly, "lies outside the physical hyperbolic asymptote");
    // 2 artanh(d) = log((1 + d) / (1 - d)) = log1p(2d / (1 - d)).
    return finite_or_overflow(std::log1p((2.0 * d) / (1.0 - d)), "true_to_hyperbolic_anomaly");
}

Result<double> gudermannian_to_true_stage(double lambda, double factor) {
    // Same half-angle form as the elliptic stages but with the hyperbolic factor; there is no
    // asymptote test here or in the inverse stage.
    return finite_or_overflow(2.0 * std::atan(factor * std::tan(lambda * 0.5)), "gudermannian_to_true_anomaly");
}

Result<double> true_to_gudermannian_stage(double nu, double factor) {
    return finite_or_overflow(2.0 * std::atan(factor * std::tan(nu * 0.5)), "true_to_gudermannian_anomaly");
}

// ---- Batch drivers -------------------------------------------------------------------------------

// Every row runs the whole scalar conversion, so batches equal scalar calls bit for bit.
template <Result<double> (*Scalar)(double, double)>
Result<std::vector<double>> run_rows_scalar(std::span<const double> values, double e, std::uint64_t workers) {
    // Scalar is a public, validating function, so every row rechecks the anomaly and the
    // eccentricity; an empty span never calls Scalar, so the eccentricity is never examined.
    return run_batch<double>(values.size(), workers,
                             [values, e](std::size_t i) { return Scalar(values[i], e); });
}

}  // namespace

// ---- Elliptic conversions -----------------------------------------------------------------------

Result<double> mean_to_eccentric_anomaly(double mean_anomaly, double eccentricity) {
    // ORVIK_CHECK returns the validation error before any stage runs.
    ORVIK_CHECK(validate_elliptic(mean_anomaly, kMeanAnomaly, eccentricity));
    return solve_elliptic_kepler(mean_anomaly, eccentricity);
}

Result<double> eccentric_to_mean_anomaly(double eccentric_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_elliptic(eccentric_anomaly, kEccentricAnomaly, eccentricity));
    return eccentric_to_mean_stage(eccentric_anomaly, eccentricity);
}

Result<double> eccentric_to_true_anomaly(double eccentric_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_elliptic(eccentric_anomaly, kEccentricAnomaly, eccentricity));
    return eccentric_to_true_stage(eccentric_anomaly, elliptic_true_factor(eccentricity));
}

Result<double> true_to_eccentric_anomaly(double true_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_elliptic(true_anomaly, kTrueAnomaly, eccentricity));
    return true_to_eccentric_stage(true_anomaly, elliptic_eccentric_factor(eccentricity));
}

Result<double> mean_to_true_anomaly(double mean_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_elliptic(mean_anomaly, kMeanAnomaly, eccentricity));
    return mean_to_true_stage(mean_anomaly, eccentricity, elliptic_true_factor(eccentricity));
}

Result<double> true_to_mean_anomaly(double true_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_elliptic(true_anomaly, kTrueAnomaly, eccentricity));
    return true_to_mean_stage(true_anomaly, eccentricity, elliptic_eccentric_factor(eccentricity));
}

Result<std::vector<double>> mean_to_eccentric_anomaly_batch(std::span<const double> values,
                                                            double eccentricity, std::uint64_t workers) {
    // The template argument binds the scalar function at compile time, so each batch reuses
    // exactly the scalar path.
    return run_rows_scalar<mean_to_eccentric_anomaly>(values, eccentricity, workers);
}

Result<std::vector<double>> eccentric_to_mean_anomaly_batch(std::span<const double> values,
                                                            double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<eccentric_to_mean_anomaly>(values, eccentricity, workers);
}

Result<std::vector<double>> eccentric_to_true_anomaly_batch(std::span<const double> values,
                                                            double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<eccentric_to_true_anomaly>(values, eccentricity, workers);
}

Result<std::vector<double>> true_to_eccentric_anomaly_batch(std::span<const double> values,
                                                            double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<true_to_eccentric_anomaly>(values, eccentricity, workers);
}

Result<std::vector<double>> mean_to_true_anomaly_batch(std::span<const double> values,
                                                       double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<mean_to_true_anomaly>(values, eccentricity, workers);
}

Result<std::vector<double>> true_to_mean_anomaly_batch(std::span<const double> values,
                                                       double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<true_to_mean_anomaly>(values, eccentricity, workers);
}

// ---- Hyperbolic conversions ---------------------------------------------------------------------

Result<double> hyperbolic_mean_to_anomaly(double mean_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_hyperbolic(mean_anomaly, kMeanAnomaly, eccentricity));
    // The solver receives M unreduced, since hyperbolic mean anomaly is not periodic.
    return solve_hyperbolic_kepler(mean_anomaly, eccentricity);
}

Result<double> hyperbolic_anomaly_to_mean(double hyperbolic_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_hyperbolic(hyperbolic_anomaly, kHyperbolicAnomaly, eccentricity));
    return hyperbolic_anomaly_to_mean_stage(hyperbolic_anomaly, eccentricity);
}

Result<double> hyperbolic_anomaly_to_true(double hyperbolic_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_hyperbolic(hyperbolic_anomaly, kHyperbolicAnomaly, eccentricity));
    return hyperbolic_anomaly_to_true_stage(hyperbolic_anomaly, hyperbolic_true_factor(eccentricity));
}

Result<double> true_to_hyperbolic_anomaly(double true_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_hyperbolic(true_anomaly, kTrueAnomaly, eccentricity));
    return true_to_hyperbolic_anomaly_stage(true_anomaly, hyperbolic_anomaly_factor(eccentricity));
}

Result<double> hyperbolic_mean_to_true(double mean_anomaly, double eccentricity) {
    // The public solver has already validated both inputs, so the stage runs directly with the
    // true factor.
    ORVIK_TRY(const double H, hyperbolic_mean_to_anomaly(mean_anomaly, eccentricity));
    return hyperbolic_anomaly_to_true_stage(H, hyperbolic_true_factor(eccentricity));
}

Result<double> true_to_hyperbolic_mean(double true_anomaly, double eccentricity) {
    // Going through the public function applies validation and the asymptote check before the mean
    // anomaly is formed.
    ORVIK_TRY(const double H, true_to_hyperbolic_anomaly(true_anomaly, eccentricity));
    return hyperbolic_anomaly_to_mean_stage(H, eccentricity);
}

Result<double> gudermannian_to_true_anomaly(double gudermannian_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_hyperbolic(gudermannian_anomaly, kGudermannianAnomaly, eccentricity));
    return gudermannian_to_true_stage(gudermannian_anomaly, hyperbolic_true_factor(eccentricity));
}

Result<double> true_to_gudermannian_anomaly(double true_anomaly, double eccentricity) {
    ORVIK_CHECK(validate_hyperbolic(true_anomaly, kTrueAnomaly, eccentricity));
    // With no asymptote test, a true anomaly beyond the asymptotes still returns a Gudermannian
    // value.
    return true_to_gudermannian_stage(true_anomaly, hyperbolic_anomaly_factor(eccentricity));
}

Result<std::vector<double>> hyperbolic_mean_to_anomaly_batch(std::span<const double> values,
                                                             double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<hyperbolic_mean_to_anomaly>(values, eccentricity, workers);
}

Result<std::vector<double>> hyperbolic_anomaly_to_mean_batch(std::span<const double> values,
                                                             double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<hyperbolic_anomaly_to_mean>(values, eccentricity, workers);
}

Result<std::vector<double>> hyperbolic_anomaly_to_true_batch(std::span<const double> values,
                                                             double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<hyperbolic_anomaly_to_true>(values, eccentricity, workers);
}

Result<std::vector<double>> true_to_hyperbolic_anomaly_batch(std::span<const double> values,
                                                             double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<true_to_hyperbolic_anomaly>(values, eccentricity, workers);
}

Result<std::vector<double>> hyperbolic_mean_to_true_batch(std::span<const double> values,
                                                          double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<hyperbolic_mean_to_true>(values, eccentricity, workers);
}

Result<std::vector<double>> true_to_hyperbolic_mean_batch(std::span<const double> values,
                                                          double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<true_to_hyperbolic_mean>(values, eccentricity, workers);
}

Result<std::vector<double>> gudermannian_to_true_anomaly_batch(std::span<const double> values,
                                                               double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<gudermannian_to_true_anomaly>(values, eccentricity, workers);
}

Result<std::vector<double>> true_to_gudermannian_anomaly_batch(std::span<const double> values,
                                                               double eccentricity, std::uint64_t workers) {
    return run_rows_scalar<true_to_gudermannian_anomaly>(values, eccentricity, workers);
}

}  // namespace orvik
