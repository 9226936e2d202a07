// Taylor-series propagation of the natural models (two-body, circular
// restricted three-body, bicircular).
//
// Each step generates the Taylor coefficients of the trajectory through the
// current state by recurrences on the equations of motion, takes a step whose
// length comes from the last two coefficients, and sums the series by Horner's
// rule. The order is fixed for a whole propagation, from the tolerances, and no
// step is ever rejected.
//
// The coefficient table holds one row per state component (x, y, z, vx, vy,
// vz); entry k of a row is the coefficient of s^k, s the time since the start
// of the step. Everything lives on the stack; only error texts allocate.
#pragma once

#include <array>
#include <cstdint>

#include "../../dynamics/natural.hpp"
#include "../../integration.hpp"
#include "series.hpp"

namespace orvik {

using TaylorTable = std::array<std::array<double, TAYLOR_CAPACITY>, 6>;

// The expansion order for the tolerances: ceil(-ln(min(rtol, atol)) / 2) + 1,
// kept within [8, 24] (15 for tolerances of 1e-12).
std::uint64_t taylor_order(double relative_tolerance, double absolute_tolerance);

// Coefficients 0 ... order (at most 24) of the trajectory through (time, state).
// Each first runs the model's own check at (time, state) and returns its error
// unchanged; the table is zero-filled before it is written.
Status kepler_taylor_coefficients(const Vec6& state, const KeplerParameters& parameters, std::uint64_t order,
                                  TaylorTable& table, double time);
Status cr3bp_taylor_coefficients(const Vec6& state, const Cr3bpParameters& parameters, std::uint64_t order,
                                 TaylorTable& table, double time);
Status bcp_taylor_coefficients(const Vec6& state, const BcpParameters& parameters, std::uint64_t order,
                               TaylorTable& table, double time);

// The unsigned step length 0.75 min(A^(-1/(p-1)), B^(-1/p)), with A and B the
// largest weighted magnitudes of the coefficients of orders p - 1 and p
// (weights atol + rtol max(|x_j|, 1)); +inf when both are zero. NaN when a
// coefficient is NaN or the order is below 2.
double taylor_step_size(const TaylorTable& table, const Vec6& state, std::uint64_t order,
                        double relative_tolerance, double absolute_tolerance);

// Propagations from the problem's initial to its final time (either order).
// Request and model-check errors are returned unchanged; the integrator's own
// failures are IntegrationFailed with the model's display name and one of
// "maximum step count exceeded", "Taylor step size underflow",
// "propagation produced a non-finite state". The result carries the requested
// final time, `evaluations` = the order times the number of steps, and no
// rejected steps.
Result<PropagationResult<6>> taylor_propagate_kepler(const PropagationProblem<6, 1>& problem,
                                                     const IntegrationOptions& options);
Result<PropagationResult<6>> taylor_propagate_cr3bp(const PropagationProblem<6, 1>& problem,
                                                    const IntegrationOptions& options);
Result<PropagationResult<6>> taylor_propagate_bcp(const PropagationProblem<6, 4>& problem,
                                                  const IntegrationOptions& options);

// The model entry points: with `use_taylor` the Taylor driver above, otherwise
// the adaptive Dormand-Prince engine on the same problem and options.
Result<PropagationResult<6>> integrate_kepler_dynamics(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                                       const IntegrationOptions& options);
Result<PropagationResult<6>> integrate_cr3bp(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                             const IntegrationOptions& options);
Result<PropagationResult<6>> integrate_bcp(bool use_taylor, const PropagationProblem<6, 4>& problem,
                                           const IntegrationOptions& options);

}  // namespace orvik
