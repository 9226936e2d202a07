// Taylor coefficient generators of the natural models and their Taylor-series
// propagations (integration/taylor/driver.hpp).
#pragma once

#include <cstdint>

#include "../error.hpp"
#include "../integration/problem.hpp"
#include "../integration/taylor/driver.hpp"
#include "natural.hpp"

namespace orvik {

// Coefficients 0 ... order (at most 24) of the trajectory through (time, state).
// Each first runs the model's own check at (time, state) and returns its error
// unchanged; the table is zero-filled before it is written.
Status kepler_taylor_coefficients(const Vec6& state, const KeplerParameters& parameters, std::uint64_t order,
                                  TaylorTable& table, double time);
Status cr3bp_taylor_coefficients(const Vec6& state, const Cr3bpParameters& parameters, std::uint64_t order,
                                 TaylorTable& table, double time);
Status bcp_taylor_coefficients(const Vec6& state, const BcpParameters& parameters, std::uint64_t order,
                               TaylorTable& table, double time);

// The Taylor-series propagations of the three models (taylor_propagate with
// the generators above).
Result<PropagationResult<6>> taylor_propagate_kepler(const PropagationProblem<6, 1>& problem,
                                                     const IntegrationOptions& options);
Result<PropagationResult<6>> taylor_propagate_cr3bp(const PropagationProblem<6, 1>& problem,
                                                    const IntegrationOptions& options);
Result<PropagationResult<6>> taylor_propagate_bcp(const PropagationProblem<6, 4>& problem,
                                                  const IntegrationOptions& options);

}  // namespace orvik
