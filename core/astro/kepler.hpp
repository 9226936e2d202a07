// Stumpff functions and the residuals of Kepler's equation (elliptic, hyperbolic,
// universal-variable and the two anomaly-difference forms) with their first and
// second derivatives. Every routine tests its inputs for finiteness and its
// result for overflow; nothing is reduced to a range first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"

namespace orvik {

// C(x) = (1 - cos sqrt(x)) / x and S(x) = (sqrt(x) - sin sqrt(x)) / sqrt(x)^3,
// continued to x <= 0 and evaluated by their series for |x| < 0.5.
// Errors: NonFinite "x"; Overflow "stumpff_c" / "stumpff_s".
Result<double> stumpff_c(double x);
Result<double> stumpff_s(double x);

// One row per value; a row's error names "x".
Result<std::vector<double>> stumpff_c_batch(std::span<const double> values, std::uint64_t workers);
Result<std::vector<double>> stumpff_s_batch(std::span<const double> values, std::uint64_t workers);

// Elliptic Kepler equation in E: (E - e sin E) - M, 0 <= e < 1.
Result<double> elliptic_kepler_residual(double eccentric_anomaly, double mean_anomaly, double eccentricity);
Result<double> elliptic_kepler_derivative(double eccentric_anomaly, double eccentricity);
Result<double> elliptic_kepler_second_derivative(double eccentric_anomaly, double eccentricity);

// Hyperbolic Kepler equation in H: (e sinh H - H) - M, e > 1.
Result<double> hyperbolic_kepler_residual(double hyperbolic_anomaly, double mean_anomaly, double eccentricity);
Result<double> hyperbolic_kepler_derivative(double hyperbolic_anomaly, double eccentricity);
Result<double> hyperbolic_kepler_second_derivative(double hyperbolic_anomaly, double eccentricity);

// Finiteness of the five inputs, then initial_radius > 0 and mu > 0.
Status validate_universal_kepler_inputs(double delta_s, double initial_radius, double initial_radial_velocity,
                                        double alpha, double mu);

// Universal-variable Kepler equation
//   F(x) = r0 x + (1 - alpha r0) x^3 S(z) + (r0 vr0 / sqrt(mu)) x^2 C(z) - sqrt(mu) dt,  z = alpha x^2,
// its derivative (the radius reached at x) and second derivative.
Result<double> universal_kepler_residual(double delta_s, double delta_time, double initial_radius,
                                         double initial_radial_velocity, double alpha, double mu);
Result<double> universal_kepler_derivative(double delta_s, double initial_radius,
                                           double initial_radial_velocity, double alpha, double mu);
Result<double> universal_kepler_second_derivative(double delta_s, double initial_radius,
                                                  double initial_radial_velocity, double alpha, double mu);

// Finiteness of the five inputs, then sqrt_abs_semi_major_axis > 0, semi_major_axis != 0 and
// initial_radius > 0. Cheap enough to call on every iteration of a solver.
Status validate_difference_inputs(double delta_anomaly, double sigma0, double sqrt_abs_semi_major_axis,
                                  double semi_major_axis, double initial_radius);

// Kepler's equation in the eccentric-anomaly difference D from an initial point:
//   (D - dM) + (1 - cos D) sigma0 / sqrt(a) - sin D (1 - r0 / a).
Result<double> elliptic_difference_residual(double delta_eccentric_anomaly, double delta_mean_anomaly,
                                            double sigma0, double sqrt_semi_major_axis, double semi_major_axis,
                                            double initial_radius);
Result<double> elliptic_difference_derivative(double delta_eccentric_anomaly, double sigma0,
                                              double sqrt_semi_major_axis, double semi_major_axis,
                                              double initial_radius);
Result<double> elliptic_difference_second_derivative(double delta_eccentric_anomaly, double sigma0,
                                                     double sqrt_semi_major_axis, double semi_major_axis,
                                                     double initial_radius);

// Kepler's equation in the hyperbolic-anomaly difference D from an initial point:
//   (1 - r0 / a) sinh D - dM - D + (sigma0 / sqrt|a|) (cosh D - 1).
Result<double> hyperbolic_difference_residual(double delta_hyperbolic_anomaly, double delta_mean_anomaly,
                                              double sigma0, double sqrt_abs_semi_major_axis,
                                              double semi_major_axis, double initial_radius);
Result<double> hyperbolic_difference_derivative(double delta_hyperbolic_anomaly, double sigma0,
                                                double sqrt_abs_semi_major_axis, double semi_major_axis,
                                                double initial_radius);
Result<double> hyperbolic_difference_second_derivative(double delta_hyperbolic_anomaly, double sigma0,
                                                       double sqrt_abs_semi_major_axis, double semi_major_axis,
                                                       double initial_radius);

}  // namespace orvik
