// Numerical propagation of the natural models: the adaptive or Taylor-series
// propagation of a state, and the propagation of a state with its transition
// matrix.
#pragma once

#include <array>

#include "../error.hpp"
#include "../integration/problem.hpp"
#include "../integration/variational.hpp"
#include "natural.hpp"

namespace orvik {

// With `use_taylor` the Taylor-series propagation (natural_taylor.hpp),
// otherwise the adaptive Dormand-Prince engine on the same problem and options.
Result<PropagationResult<6>> integrate_kepler_dynamics(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                                       const IntegrationOptions& options);
Result<PropagationResult<6>> integrate_cr3bp(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                             const IntegrationOptions& options);
Result<PropagationResult<6>> integrate_bcp(bool use_taylor, const PropagationProblem<6, 4>& problem,
                                           const IntegrationOptions& options);

// The state and its transition matrix Phi(final_time, initial_time) under the
// natural models: the propagation above from the 6 x 6 identity with zero
// parameter seeds. Parameters: [mu] for the two-body and three-body models,
// [mu, mu_sun, rho_sun, omega_sun] for the bicircular model.
Result<SensitivityResult<6, 6>> integrate_kepler_dynamics_with_sensitivities(
    const std::array<double, 6>& initial_state, const std::array<double, 1>& parameters,
    const IntegrationOptions& options, double initial_time, double final_time);
Result<SensitivityResult<6, 6>> integrate_cr3bp_with_sensitivities(const std::array<double, 6>& initial_state,
                                                                   const std::array<double, 1>& parameters,
                                                                   const IntegrationOptions& options,
                                                                   double initial_time, double final_time);
Result<SensitivityResult<6, 6>> integrate_bcp_with_sensitivities(const std::array<double, 6>& initial_state,
                                                                 const std::array<double, 4>& parameters,
                                                                 const IntegrationOptions& options,
                                                                 double initial_time, double final_time);

}  // namespace orvik
