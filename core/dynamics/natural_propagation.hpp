// Numerical propagation of the natural models: the adaptive or Taylor-series
// propagation of a state, and the propagation of a state with its transition
// matrix.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "../error.hpp"
#include "../integration/problem.hpp"
#include "../integration/variational.hpp"
#include "../math/linalg.hpp"
#include "../rows.hpp"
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

// One state propagated from initial_time to final_time: the final state of
// the Taylor-series propagation, or the state with its transition matrix
// (row-major) from the propagations with sensitivities above.
struct NaturalStateWithStm {
    Vec6 state{};
    Mat6 stm{};
};

Result<Vec6> propagate_kepler_dynamics_row(const Vec6& state, double final_time, const KeplerParameters& parameters,
                                           double initial_time, const IntegrationOptions& options);
Result<Vec6> propagate_cr3bp_row(const Vec6& state, double final_time, const Cr3bpParameters& parameters,
                                 double initial_time, const IntegrationOptions& options);
Result<Vec6> propagate_bcp_row(const Vec6& state, double final_time, const BcpParameters& parameters,
                               double initial_time, const IntegrationOptions& options);

Result<NaturalStateWithStm> propagate_kepler_dynamics_with_stm_row(const Vec6& state, double final_time,
                                                                   const KeplerParameters& parameters,
                                                                   double initial_time,
                                                                   const IntegrationOptions& options);
Result<NaturalStateWithStm> propagate_cr3bp_with_stm_row(const Vec6& state, double final_time,
                                                         const Cr3bpParameters& parameters, double initial_time,
                                                         const IntegrationOptions& options);
Result<NaturalStateWithStm> propagate_bcp_with_stm_row(const Vec6& state, double final_time,
                                                       const BcpParameters& parameters, double initial_time,
                                                       const IntegrationOptions& options);

// Batches in row order (batch.hpp): row i propagates states[i] from
// initial_time to final_times[i] as the rows above do. DimensionMismatch
// (states, final_times) for unequal lengths, then the workers limit, then the
// error of the lowest failing row.
Result<Rows<Vec6>> propagate_kepler_dynamics_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                                   const KeplerParameters& parameters, double initial_time,
                                                   const IntegrationOptions& options, std::uint64_t workers);
Result<Rows<Vec6>> propagate_cr3bp_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                         const Cr3bpParameters& parameters, double initial_time,
                                         const IntegrationOptions& options, std::uint64_t workers);
Result<Rows<Vec6>> propagate_bcp_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                       const BcpParameters& parameters, double initial_time,
                                       const IntegrationOptions& options, std::uint64_t workers);

// The final states and the transition matrices of a batch, in two buffers.
struct NaturalStmRows {
    Rows<Vec6> states;
    Rows<Mat6> stms;
};

Result<NaturalStmRows> propagate_kepler_dynamics_with_stm_batch(std::span<const Vec6> states,
                                                                std::span<const double> final_times,
                                                                const KeplerParameters& parameters,
                                                                double initial_time, const IntegrationOptions& options,
                                                                std::uint64_t workers);
Result<NaturalStmRows> propagate_cr3bp_with_stm_batch(std::span<const Vec6> states,
                                                      std::span<const double> final_times,
                                                      const Cr3bpParameters& parameters, double initial_time,
                                                      const IntegrationOptions& options, std::uint64_t workers);
Result<NaturalStmRows> propagate_bcp_with_stm_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                                    const BcpParameters& parameters, double initial_time,
                                                    const IntegrationOptions& options, std::uint64_t workers);

}  // namespace orvik
