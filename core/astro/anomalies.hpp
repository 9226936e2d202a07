// Conversions between the anomalies of elliptic orbits (mean M, eccentric E, true nu;
// 0 <= e < 1) and of hyperbolic orbits (mean M, hyperbolic H, true nu, Gudermannian
// lambda; e > 1), with the two Kepler solvers and one batch driver per conversion.
//
// Every conversion validates its anomaly (NonFinite naming it), then the eccentricity
// (NonFinite "eccentricity", then InvalidArgument "eccentricity"), and fails with
// Overflow naming the stage whose result is not finite.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"

namespace orvik {

// ---- Elliptic orbits ----------------------------------------------------------------------------

// Principal E in [-pi, pi] solving E - e sin E = M', M' the principal value of M.
// Also NoConvergence (100 iterations) and Overflow "mean_to_eccentric_anomaly".
Result<double> mean_to_eccentric_anomaly(double mean_anomaly, double eccentricity);
// M = E - e sin E, not reduced.
Result<double> eccentric_to_mean_anomaly(double eccentric_anomaly, double eccentricity);
// Principal nu = 2 atan(sqrt((1 + e) / (1 - e)) tan(E / 2)).
Result<double> eccentric_to_true_anomaly(double eccentric_anomaly, double eccentricity);
// Principal E = 2 atan(sqrt((1 - e) / (1 + e)) tan(nu / 2)).
Result<double> true_to_eccentric_anomaly(double true_anomaly, double eccentricity);
// Solver, then eccentric_to_true_anomaly.
Result<double> mean_to_true_anomaly(double mean_anomaly, double eccentricity);
// true_to_eccentric_anomaly, then eccentric_to_mean_anomaly; principal M.
Result<double> true_to_mean_anomaly(double true_anomaly, double eccentricity);

// Row i is the scalar conversion of (values[i], eccentricity), bit for bit; the error is that
// of the lowest failing row. An empty list succeeds without looking at the eccentricity.
Result<std::vector<double>> mean_to_eccentric_anomaly_batch(std::span<const double> values,
                                                            double eccentricity, std::uint64_t workers);
Result<std::vector<double>> eccentric_to_mean_anomaly_batch(std::span<const double> values,
                                                            double eccentricity, std::uint64_t workers);
Result<std::vector<double>> eccentric_to_true_anomaly_batch(std::span<const double> values,
                                                            double eccentricity, std::uint64_t workers);
Result<std::vector<double>> true_to_eccentric_anomaly_batch(std::span<const double> values,
                                                            double eccentricity, std::uint64_t workers);
Result<std::vector<double>> mean_to_true_anomaly_batch(std::span<const double> values,
                                                       double eccentricity, std::uint64_t workers);
Result<std::vector<double>> true_to_mean_anomaly_batch(std::span<const double> values,
                                                       double eccentricity, std::uint64_t workers);

// ---- Hyperbolic orbits --------------------------------------------------------------------------

// H with e sinh H - H = M (Newton from asinh(M / e)).
// Also Overflow and NoConvergence (100 iterations) "hyperbolic_mean_to_anomaly".
Result<double> hyperbolic_mean_to_anomaly(double mean_anomaly, double eccentricity);
// M = e sinh H - H.
Result<double> hyperbolic_anomaly_to_mean(double hyperbolic_anomaly, double eccentricity);
// nu = 2 atan(sqrt((e + 1) / (e - 1)) tanh(H / 2)).
Result<double> hyperbolic_anomaly_to_true(double hyperbolic_anomaly, double eccentricity);
// H = 2 artanh(d), d = sqrt((e - 1) / (e + 1)) tan(nu / 2); InvalidArgument "true_anomaly"
// when |d| >= 1 (at or beyond the asymptotes).
Result<double> true_to_hyperbolic_anomaly(double true_anomaly, double eccentricity);
// Solver, then hyperbolic_anomaly_to_true.
Result<double> hyperbolic_mean_to_true(double mean_anomaly, double eccentricity);
// true_to_hyperbolic_anomaly, then hyperbolic_anomaly_to_mean.
Result<double> true_to_hyperbolic_mean(double true_anomaly, double eccentricity);
// nu = 2 atan(sqrt((e + 1) / (e - 1)) tan(lambda / 2)).
Result<double> gudermannian_to_true_anomaly(double gudermannian_anomaly, double eccentricity);
// lambda = 2 atan(sqrt((e - 1) / (e + 1)) tan(nu / 2)); no asymptote test.
Result<double> true_to_gudermannian_anomaly(double true_anomaly, double eccentricity);

Result<std::vector<double>> hyperbolic_mean_to_anomaly_batch(std::span<const double> values,
                                                             double eccentricity, std::uint64_t workers);
Result<std::vector<double>> hyperbolic_anomaly_to_mean_batch(std::span<const double> values,
                                                             double eccentricity, std::uint64_t workers);
Result<std::vector<double>> hyperbolic_anomaly_to_true_batch(std::span<const double> values,
                                                             double eccentricity, std::uint64_t workers);
Result<std::vector<double>> true_to_hyperbolic_anomaly_batch(std::span<const double> values,
                                                             double eccentricity, std::uint64_t workers);
Result<std::vector<double>> hyperbolic_mean_to_true_batch(std::span<const double> values,
                                                          double eccentricity, std::uint64_t workers);
Result<std::vector<double>> true_to_hyperbolic_mean_batch(std::span<const double> values,
                                                          double eccentricity, std::uint64_t workers);
Result<std::vector<double>> gudermannian_to_true_anomaly_batch(std::span<const double> values,
                                                               double eccentricity, std::uint64_t workers);
Result<std::vector<double>> true_to_gudermannian_anomaly_batch(std::span<const double> values,
                                                               double eccentricity, std::uint64_t workers);

}  // namespace orvik
