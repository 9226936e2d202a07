// Python functions over the Stumpff functions, the Kepler-equation residuals and the
// elliptic and hyperbolic anomaly conversions. Scalar functions call the core routine
// directly (the binding converts the arguments and raises a CoreError); batch functions copy
// the sequence, release the interpreter lock around the core driver and return a list.
#include <span>

#include "../core/astro/anomalies.hpp"
#include "../core/astro/kepler.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

namespace {

using StumpffBatch = Result<std::vector<double>> (*)(std::span<const double>, std::uint64_t);
using AnomalyBatch = Result<std::vector<double>> (*)(std::span<const double>, double, std::uint64_t);

// The core driver is a non-type template argument, so each instantiation, such as
// stumpff_batch<&orvik::stumpff_c_batch>, is a distinct plain function with its driver fixed at
// compile time. That is what ORVIK_DEF binds below, and one template serves both Stumpff batches.
template <StumpffBatch Batch>
PyObject* stumpff_batch(const FloatSeq& values, std::uint64_t workers) {
    // The span views the FloatSeq's buffer, which outlives this call, so it stays valid while the
    // lock is released.
    const std::span<const double> rows(values.data(), values.size());
    // Only the span and workers are read inside the lambda, both captured by reference. An empty
    // sequence gives an empty span, and what that yields is up to the core driver.
    return to_py(without_gil([&] { return Batch(rows, workers); }));
}

// This has the same shape as stumpff_batch, but the driver also gets one eccentricity that applies
// to every value in the sequence. Values with different eccentricities need one call per
// eccentricity.
template <AnomalyBatch Batch>
PyObject* anomaly_batch(const FloatSeq& values, double eccentricity, std::uint64_t workers) {
    const std::span<const double> rows(values.data(), values.size());
    // Arguments reach the driver as values, eccentricity, workers, the same order as in the Python
    // signature of each anomaly batch.
    return to_py(without_gil([&] { return Batch(rows, eccentricity, workers); }));
}

}  // namespace

// ---- Stumpff functions and Kepler-equation residuals --------------------------------------------

ORVIK_DEF(stumpff_c, ::orvik::stumpff_c,
          "stumpff_c(value)\n--\n\n"
          "Evaluate the dimensionless Stumpff C function.");

// The leading :: makes the second argument name the core function in orvik. It cannot resolve to
// anything declared in orvik::py, even something spelled like the Python name.
ORVIK_DEF(stumpff_s, ::orvik::stumpff_s,
          "stumpff_s(value)\n--\n\n"
          "Evaluate the dimensionless Stumpff S function.");

// This binds the Stumpff C driver through stumpff_batch; stumpff_s_batch below differs only in the
// driver pointer.
ORVIK_DEF(stumpff_c_batch, stumpff_batch<&orvik::stumpff_c_batch>,
          "stumpff_c_batch(values, workers=0)\n--\n\n"
          "Evaluate the Stumpff C function for a sequence, preserving input order.");

ORVIK_DEF(stumpff_s_batch, stumpff_batch<&orvik::stumpff_s_batch>,
          "stumpff_s_batch(values, workers=0)\n--\n\n"
          "Evaluate the Stumpff S function for a sequence, preserving input order.");

// The scalar residual functions are bound straight to the core with no wrapper. Their argument
// count and order follow the core signatures, which each text signature must mirror.
ORVIK_DEF(elliptic_kepler_residual, ::orvik::elliptic_kepler_residual,
          "elliptic_kepler_residual(eccentric_anomaly, mean_anomaly, eccentricity)\n--\n\n"
          "Evaluate the elliptic Kepler residual in radians.");

// The derivative takes no mean anomaly. In Kepler's equation the mean anomaly is a constant term,
// so it drops out when differentiating with respect to the eccentric anomaly.
ORVIK_DEF(elliptic_kepler_derivative, ::orvik::elliptic_kepler_derivative,
          "elliptic_kepler_derivative(eccentric_anomaly, eccentricity)\n--\n\n"
          "Evaluate the first derivative of the elliptic Kepler residual.");

ORVIK_DEF(elliptic_kepler_second_derivative, ::orvik::elliptic_kepler_second_derivative,
          "elliptic_kepler_second_derivative(eccentric_anomaly, eccentricity)\n--\n\n"
          "Evaluate the second derivative of the elliptic Kepler residual.");

// This is the hyperbolic counterpart of the elliptic trio, with the same argument layout: the
// residual takes the mean anomaly and its derivatives do not.
ORVIK_DEF(hyperbolic_kepler_residual, ::orvik::hyperbolic_kepler_residual,
          "hyperbolic_kepler_residual(hyperbolic_anomaly, mean_anomaly, eccentricity)\n--\n\n"
          "Evaluate the hyperbolic Kepler residual.");

ORVIK_DEF(hyperbolic_kepler_derivative, ::orvik::hyperbolic_kepler_derivative,
          "hyperbolic_kepler_derivative(hyperbolic_anomaly, eccentricity)\n--\n\n"
          "Evaluate the first derivative of the hyperbolic Kepler residual.");

ORVIK_DEF(hyperbolic_kepler_second_derivative, ::orvik::hyperbolic_kepler_second_derivative,
          "hyperbolic_kepler_second_derivative(hyperbolic_anomaly, eccentricity)\n--\n\n"
          "Evaluate the second derivative of the hyperbolic Kepler residual.");

// Besides the two increments, the difference forms take sigma0, the square root of the semi-major
// axis, the semi-major axis itself and the initial radius as separate arguments. The caller
// therefore supplies the root as well as the axis.
ORVIK_DEF(elliptic_difference_residual, ::orvik::elliptic_difference_residual,
          "elliptic_difference_residual(delta_eccentric_anomaly, delta_mean_anomaly, sigma0, "
          "sqrt_semi_major_axis, semi_major_axis, initial_radius)\n--\n\n"
          "Evaluate Kepler's equation in elliptic anomaly difference.");

// Compared with the residual's signature, only delta_mean_anomaly is missing here and in the
// second derivative.
ORVIK_DEF(elliptic_difference_derivative, ::orvik::elliptic_difference_derivative,
          "elliptic_difference_derivative(delta_eccentric_anomaly, sigma0, sqrt_semi_major_axis, "
          "semi_major_axis, initial_radius)\n--\n\n"
          "Evaluate the first derivative of the elliptic difference residual.");

ORVIK_DEF(elliptic_difference_second_derivative, ::orvik::elliptic_difference_second_derivative,
          "elliptic_difference_second_derivative(delta_eccentric_anomaly, sigma0, "
          "sqrt_semi_major_axis, semi_major_axis, initial_radius)\n--\n\n"
          "Evaluate the second derivative of the elliptic difference residual.");

// The hyperbolic difference forms take the square root of the absolute semi-major axis next to
// semi_major_axis, per their text signatures.
ORVIK_DEF(hyperbolic_difference_residual, ::orvik::hyperbolic_difference_residual,
          "hyperbolic_difference_residual(delta_hyperbolic_anomaly, delta_mean_anomaly, sigma0, "
          "sqrt_abs_semi_major_axis, semi_major_axis, initial_radius)\n--\n\n"
          "Evaluate Kepler's equation in hyperbolic anomaly difference.");

ORVIK_DEF(hyperbolic_difference_derivative, ::orvik::hyperbolic_difference_derivative,
          "hyperbolic_difference_derivative(delta_hyperbolic_anomaly, sigma0, "
          "sqrt_abs_semi_major_axis, semi_major_axis, initial_radius)\n--\n\n"
          "Evaluate the first derivative of the hyperbolic difference residual.");

ORVIK_DEF(hyperbolic_difference_second_derivative, ::orvik::hyperbolic_difference_second_derivative,
          "hyperbolic_difference_second_derivative(delta_hyperbolic_anomaly, sigma0, "
          "sqrt_abs_semi_major_axis, semi_major_axis, initial_radius)\n--\n\n"
          "Evaluate the second derivative of the hyperbolic difference residual.");

// In the universal-variable forms, delta_time plays the part of the mean anomaly: the residual
// takes it and the two derivatives do not. alpha and mu are passed explicitly on every call.
ORVIK_DEF(universal_kepler_residual, ::orvik::universal_kepler_residual,
          "universal_kepler_residual(delta_s, delta_time, initial_radius, initial_radial_velocity, "
          "alpha, mu)\n--\n\n"
          "Evaluate universal-variable Kepler's equation.");

ORVIK_DEF(universal_kepler_derivative, ::orvik::universal_kepler_derivative,
          "universal_kepler_derivative(delta_s, initial_radius, initial_radial_velocity, alpha, "
          "mu)\n--\n\n"
          "Evaluate the first derivative of universal-variable Kepler's equation.");

ORVIK_DEF(universal_kepler_second_derivative, ::orvik::universal_kepler_second_derivative,
          "universal_kepler_second_derivative(delta_s, initial_radius, initial_radial_velocity, alpha, "
          "mu)\n--\n\n"
          "Evaluate the second derivative of universal-variable Kepler's equation.");

// ---- Elliptic and hyperbolic anomaly conversions ------------------------------------------------

ORVIK_DEF(mean_to_eccentric_anomaly, ::orvik::mean_to_eccentric_anomaly,
          "mean_to_eccentric_anomaly(mean_anomaly, eccentricity)\n--\n\n"
          "Convert elliptic mean anomaly to principal eccentric anomaly, in radians.");

// Each scalar conversion takes the angle first and the eccentricity second. The batch forms
// further down keep that order and add workers.
ORVIK_DEF(eccentric_to_mean_anomaly, ::orvik::eccentric_to_mean_anomaly,
          "eccentric_to_mean_anomaly(eccentric_anomaly, eccentricity)\n--\n\n"
          "Convert eccentric anomaly to elliptic mean anomaly, in radians.");

ORVIK_DEF(eccentric_to_true_anomaly, ::orvik::eccentric_to_true_anomaly,
          "eccentric_to_true_anomaly(eccentric_anomaly, eccentricity)\n--\n\n"
          "Convert eccentric anomaly to principal true anomaly, in radians.");

ORVIK_DEF(true_to_eccentric_anomaly, ::orvik::true_to_eccentric_anomaly,
          "true_to_eccentric_anomaly(true_anomaly, eccentricity)\n--\n\n"
          "Convert true anomaly to principal eccentric anomaly, in radians.");

// This goes from mean to true anomaly in one call. Chaining mean_to_eccentric_anomaly and
// eccentric_to_true_anomaly from Python would cross the binding twice.
ORVIK_DEF(mean_to_true_anomaly, ::orvik::mean_to_true_anomaly,
          "mean_to_true_anomaly(mean_anomaly, eccentricity)\n--\n\n"
          "Convert elliptic mean anomaly to principal true anomaly, in radians.");

ORVIK_DEF(true_to_mean_anomaly, ::orvik::true_to_mean_anomaly,
          "true_to_mean_anomaly(true_anomaly, eccentricity)\n--\n\n"
          "Convert true anomaly to elliptic mean anomaly, in radians.");

// Although listed among the elliptic names, the Gudermannian pair works on hyperbolic true anomaly
// per its docstrings, with the same (angle, eccentricity) arguments.
ORVIK_DEF(gudermannian_to_true_anomaly, ::orvik::gudermannian_to_true_anomaly,
          "gudermannian_to_true_anomaly(gudermannian_anomaly, eccentricity)\n--\n\n"
          "Convert Gudermannian anomaly to hyperbolic true anomaly, in radians.");

ORVIK_DEF(true_to_gudermannian_anomaly, ::orvik::true_to_gudermannian_anomaly,
          "true_to_gudermannian_anomaly(true_anomaly, eccentricity)\n--\n\n"
          "Convert hyperbolic true anomaly to Gudermannian anomaly, in radians.");

// The hyperbolic group mirrors the elliptic one, with the hyperbolic anomaly in place of the
// eccentric anomaly, plus direct mean-to-true and true-to-mean conversions.
ORVIK_DEF(hyperbolic_mean_to_anomaly, ::orvik::hyperbolic_mean_to_anomaly,
          "hyperbolic_mean_to_anomaly(mean_anomaly, eccentricity)\n--\n\n"
          "Convert hyperbolic mean anomaly to hyperbolic anomaly, in radians.");

ORVIK_DEF(hyperbolic_anomaly_to_mean, ::orvik::hyperbolic_anomaly_to_mean,
          "hyperbolic_anomaly_to_mean(hyperbolic_anomaly, eccentricity)\n--\n\n"
          "Convert hyperbolic anomaly to hyperbolic mean anomaly, in radians.");

ORVIK_DEF(hyperbolic_anomaly_to_true, ::orvik::hyperbolic_anomaly_to_true,
          "hyperbolic_anomaly_to_true(hyperbolic_anomaly, eccentricity)\n--\n\n"
          "Convert hyperbolic anomaly to principal true anomaly, in radians.");

ORVIK_DEF(true_to_hyperbolic_anomaly, ::orvik::true_to_hyperbolic_anomaly,
          "true_to_hyperbolic_anomaly(true_anomaly, eccentricity)\n--\n\n"
          "Convert true anomaly to hyperbolic anomaly, in radians.");

ORVIK_DEF(hyperbolic_mean_to_true, ::orvik::hyperbolic_mean_to_true,
          "hyperbolic_mean_to_true(mean_anomaly, eccentricity)\n--\n\n"
          "Convert hyperbolic mean anomaly to principal true anomaly, in radians.");

ORVIK_DEF(true_to_hyperbolic_mean, ::orvik::true_to_hyperbolic_mean,
          "true_to_hyperbolic_mean(true_anomaly, eccentricity)\n--\n\n"
          "Convert true anomaly to hyperbolic mean anomaly, in radians.");

// Each batch conversion is a separate anomaly_batch instantiation over its matching core driver.
// They all share the same lock release and list return, and only the driver differs.
ORVIK_DEF(mean_to_eccentric_anomaly_batch, anomaly_batch<&orvik::mean_to_eccentric_anomaly_batch>,
          "mean_to_eccentric_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert elliptic mean anomalies.");

ORVIK_DEF(eccentric_to_mean_anomaly_batch, anomaly_batch<&orvik::eccentric_to_mean_anomaly_batch>,
          "eccentric_to_mean_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert elliptic eccentric anomalies to mean anomalies.");

ORVIK_DEF(eccentric_to_true_anomaly_batch, anomaly_batch<&orvik::eccentric_to_true_anomaly_batch>,
          "eccentric_to_true_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert elliptic eccentric anomalies to true anomalies.");

ORVIK_DEF(true_to_eccentric_anomaly_batch, anomaly_batch<&orvik::true_to_eccentric_anomaly_batch>,
          "true_to_eccentric_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert elliptic true anomalies to eccentric anomalies.");

ORVIK_DEF(mean_to_true_anomaly_batch, anomaly_batch<&orvik::mean_to_true_anomaly_batch>,
          "mean_to_true_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert elliptic mean anomalies to true anomalies.");

ORVIK_DEF(true_to_mean_anomaly_batch, anomaly_batch<&orvik::true_to_mean_anomaly_batch>,
          "true_to_mean_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert elliptic true anomalies to mean anomalies.");

// The Gudermannian and hyperbolic batches use the same template as the elliptic ones, each Python
// name binding exactly one driver.
ORVIK_DEF(gudermannian_to_true_anomaly_batch, anomaly_batch<&orvik::gudermannian_to_true_anomaly_batch>,
          "gudermannian_to_true_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert hyperbolic Gudermannian anomalies.");

ORVIK_DEF(true_to_gudermannian_anomaly_batch, anomaly_batch<&orvik::true_to_gudermannian_anomaly_batch>,
          "true_to_gudermannian_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert hyperbolic true anomalies to Gudermannian anomalies.");

ORVIK_DEF(hyperbolic_mean_to_anomaly_batch, anomaly_batch<&orvik::hyperbolic_mean_to_anomaly_batch>,
          "hyperbolic_mean_to_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert hyperbolic mean anomalies.");

ORVIK_DEF(hyperbolic_anomaly_to_mean_batch, anomaly_batch<&orvik::hyperbolic_anomaly_to_mean_batch>,
          "hyperbolic_anomaly_to_mean_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert hyperbolic anomalies to mean anomalies.");

ORVIK_DEF(hyperbolic_anomaly_to_true_batch, anomaly_batch<&orvik::hyperbolic_anomaly_to_true_batch>,
          "hyperbolic_anomaly_to_true_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert hyperbolic anomalies to true anomalies.");

ORVIK_DEF(true_to_hyperbolic_anomaly_batch, anomaly_batch<&orvik::true_to_hyperbolic_anomaly_batch>,
          "true_to_hyperbolic_anomaly_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert hyperbolic true anomalies.");

ORVIK_DEF(hyperbolic_mean_to_true_batch, anomaly_batch<&orvik::hyperbolic_mean_to_true_batch>,
          "hyperbolic_mean_to_true_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert hyperbolic mean anomalies to true anomalies.");

// This is the last of the fourteen batch conversions. registration.cpp lists the same fourteen
// batch names after their scalar forms.
ORVIK_DEF(true_to_hyperbolic_mean_batch, anomaly_batch<&orvik::true_to_hyperbolic_mean_batch>,
          "true_to_hyperbolic_mean_batch(values, eccentricity, workers=0)\n--\n\n"
          "Batch-convert hyperbolic true anomalies to mean anomalies.");

}  // namespace orvik::py
