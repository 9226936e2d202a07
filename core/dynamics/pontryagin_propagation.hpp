// Propagation of the indirect (Pontryagin) state-costate systems over one time
// interval with the adaptive propagation engine: one propagation per
// coordinate family and criterion, the row evaluations of the batches and the
// batch drivers.
//
// Each propagation checks, in order: finite initial_time, final_time,
// initial_state and parameters (NonFinite), the integration options, then the
// model's input check at the initial time and state. Equal times return the
// initial state unchanged; a final time before the initial time propagates
// backward. The first model failure inside the integration is returned
// unchanged; otherwise integrator failures, a missing final point and a
// non-finite final state are IntegrationFailed errors naming the model:
//   "Cartesian mass-optimal Pontryagin dynamics"
//   "Cartesian time-optimal Pontryagin dynamics"
//   "equinoctial mass-optimal Pontryagin dynamics"
//   "equinoctial time-optimal Pontryagin dynamics"
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../integration/problem.hpp"
#include "pontryagin.hpp"

namespace orvik {

using PontryaginMassProblem = PropagationProblem<14, 5>;
using PontryaginTimeProblem = PropagationProblem<14, 3>;
using PontryaginPropagation = PropagationResult<14>;

Result<PontryaginPropagation> propagate_pontryagin_cartesian_mass(const PontryaginMassProblem& problem,
                                                                  const IntegrationOptions& options);
Result<PontryaginPropagation> propagate_pontryagin_cartesian_time(const PontryaginTimeProblem& problem,
                                                                  const IntegrationOptions& options);
Result<PontryaginPropagation> propagate_pontryagin_equinoctial_mass(const PontryaginMassProblem& problem,
                                                                    const IntegrationOptions& options);
Result<PontryaginPropagation> propagate_pontryagin_equinoctial_time(const PontryaginTimeProblem& problem,
                                                                    const IntegrationOptions& options);

// One batch row: the 14-value initial state followed by the row's final time.
using PontryaginPropagationRow = std::array<double, 15>;

// The row's propagation from the shared initial time with the shared
// parameters (their variant selects the time- or mass-optimal propagation)
// and options; the final state or the error.
Result<PontryaginState> propagate_pontryagin_cartesian_batch_row(const PontryaginPropagationRow& row,
                                                                 const PontryaginParameters& parameters,
                                                                 double initial_time,
                                                                 const IntegrationOptions& options);
Result<PontryaginState> propagate_pontryagin_equinoctial_batch_row(const PontryaginPropagationRow& row,
                                                                   const PontryaginParameters& parameters,
                                                                   double initial_time,
                                                                   const IntegrationOptions& options);

// The rows above over all rows under the batch convention (workers checked
// first, every row evaluated, the lowest failing row's error).
Result<std::vector<PontryaginState>> propagate_pontryagin_cartesian_batch(
    std::span<const PontryaginPropagationRow> rows, const PontryaginParameters& parameters,
    double initial_time, const IntegrationOptions& options, std::uint64_t workers);
Result<std::vector<PontryaginState>> propagate_pontryagin_equinoctial_batch(
    std::span<const PontryaginPropagationRow> rows, const PontryaginParameters& parameters,
    double initial_time, const IntegrationOptions& options, std::uint64_t workers);

}  // namespace orvik
