/*
 * Propagates the two-body, circular restricted three-body and bicircular models, one state at a
 * time or in batches, with or without the 6 x 6 transition matrix. The model-specific functions
 * choose between the Taylor-series engine and the adaptive engine for one problem. The templated
 * helpers in the anonymous namespaces fill a problem from a single state and final time. Plain
 * rows go through integrate_plain with USE_TAYLOR, so they take the Taylor path, while rows with a
 * transition matrix go through propagate_variational. Batch entry points run these rows through
 * run_rows_paired with the caller's worker count, so all rows share the same parameters and
 * initial_time.
 */
#include "natural_propagation.hpp"

#include <cstddef>

#include "../batch.hpp"
#include "../integration/adaptive.hpp"
#include "natural_taylor.hpp"

namespace orvik {

// Both branches receive the same problem and options unchanged, so use_taylor decides only which
// engine runs. The Kepler problem carries one parameter.
Result<PropagationResult<6>> integrate_kepler_dynamics(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                                       const IntegrationOptions& options) {
    if (use_taylor) return taylor_propagate_kepler(problem, options);
    // KeplerDynamics{} is passed as a value so that propagate_adaptive can deduce the model type
    // from it.
    return propagate_adaptive(KeplerDynamics{}, problem, options);
}

Result<PropagationResult<6>> integrate_cr3bp(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                             const IntegrationOptions& options) {
    if (use_taylor) return taylor_propagate_cr3bp(problem, options);
    return propagate_adaptive(Cr3bpDynamics{}, problem, options);
}

// The bicircular problem carries four parameters rather than one, so its signature differs from
// the other two dispatchers.
Result<PropagationResult<6>> integrate_bcp(bool use_taylor, const PropagationProblem<6, 4>& problem,
                                           const IntegrationOptions& options) {
    if (use_taylor) return taylor_propagate_bcp(problem, options);
    return propagate_adaptive(BcpDynamics{}, problem, options);
}

namespace {

// From the identity with zero parameter seeds.
template <class Model>
Result<SensitivityResult<6, 6>> natural_with_sensitivities(const std::array<double, 6>& initial_state,
                                                           const typename Model::Parameters& parameters,
                                                           const IntegrationOptions& options, double initial_time,
                                                           double final_time) {
    // ModelProblem<Model> takes its parameter count from the model, so one template serves the
    // one-parameter and four-parameter models.
    ModelProblem<Model> problem;
    problem.initial_time = initial_time;
    problem.final_time = final_time;
    problem.initial_state = initial_state;
    problem.parameters = parameters;
    // Value-initialization zeros all 36 entries. The loop then sets the diagonal in row-major
    // order, e.g. i = 2 writes index 2 * 6 + 2 = 14.
    std::array<double, 36> identity{};
    for (std::size_t i = 0; i < 6; ++i) identity[i * 6 + i] = 1.0;
    // Holds parameter_size * 6 entries, 1 * 6 = 6 for the Kepler and three-body models and 4 * 6 =
    // 24 for the bicircular one. The empty braces leave every seed at zero.
    const std::array<double, Model::parameter_size * 6> seeds{};
    // Both seed arrays are passed by reference, together with the problem filled above.
    return propagate_variational<Model, 6>(Model{}, problem, options, identity, seeds);
}

}  // namespace

// A thin entry point that fixes the model type of the shared template. The other two models follow
// the same pattern.
Result<SensitivityResult<6, 6>> integrate_kepler_dynamics_with_sensitivities(
    const std::array<double, 6>& initial_state, const std::array<double, 1>& parameters,
    const IntegrationOptions& options, double initial_time, double final_time) {
    return natural_with_sensitivities<KeplerDynamics>(initial_state, parameters, options, initial_time, final_time);
}

Result<SensitivityResult<6, 6>> integrate_cr3bp_with_sensitivities(const std::array<double, 6>& initial_state,
                                                                   const std::array<double, 1>& parameters,
                                                                   const IntegrationOptions& options,
                                                                   double initial_time, double final_time) {
    return natural_with_sensitivities<Cr3bpDynamics>(initial_state, parameters, options, initial_time, final_time);
}

Result<SensitivityResult<6, 6>> integrate_bcp_with_sensitivities(const std::array<double, 6>& initial_state,
                                                                 const std::array<double, 4>& parameters,
                                                                 const IntegrationOptions& options,
                                                                 double initial_time, double final_time) {
    return natural_with_sensitivities<BcpDynamics>(initial_state, parameters, options, initial_time, final_time);
}

// ---------------------------------------------------------------------------
// Rows and batches

namespace {

// The plain propagation of each model: the Taylor-series propagation.
constexpr bool USE_TAYLOR = true;

// These overloads are selected by the type of their unused first argument. That lets plain_row
// call integrate_plain(Model{}, ...) and resolve the model at compile time. To switch plain rows
// to the adaptive engine, change USE_TAYLOR.
Result<PropagationResult<6>> integrate_plain(const KeplerDynamics&, const PropagationProblem<6, 1>& problem,
                                             const IntegrationOptions& options) {
    return integrate_kepler_dynamics(USE_TAYLOR, problem, options);
}
Result<PropagationResult<6>> integrate_plain(const Cr3bpDynamics&, const PropagationProblem<6, 1>& problem,
                                             const IntegrationOptions& options) {
    return integrate_cr3bp(USE_TAYLOR, problem, options);
}
Result<PropagationResult<6>> integrate_plain(const BcpDynamics&, const PropagationProblem<6, 4>& problem,
                                             const IntegrationOptions& options) {
    return integrate_bcp(USE_TAYLOR, problem, options);
}

// These overloads are selected the same way as integrate_plain, here to reach the sensitivity
// entry point of each model.
Result<SensitivityResult<6, 6>> integrate_sensitivities(const KeplerDynamics&, const Vec6& state,
                                                        const KeplerParameters& parameters,
                                                        const IntegrationOptions& options, double initial_time,
                                                        double final_time) {
    return integrate_kepler_dynamics_with_sensitivities(state, parameters, options, initial_time, final_time);
}
Result<SensitivityResult<6, 6>> integrate_sensitivities(const Cr3bpDynamics&, const Vec6& state,
                                                        const Cr3bpParameters& parameters,
                                                        const IntegrationOptions& options, double initial_time,
                                                        double final_time) {
    return integrate_cr3bp_with_sensitivities(state, parameters, options, initial_time, final_time);
}
Result<SensitivityResult<6, 6>> integrate_sensitivities(const BcpDynamics&, const Vec6& state,
                                                        const BcpParameters& parameters,
                                                        const IntegrationOptions& options, double initial_time,
                                                        double final_time) {
    return integrate_bcp_with_sensitivities(state, parameters, options, initial_time, final_time);
}

// Builds a one-row problem and returns only the final state. ORVIK_TRY passes any propagation
// error straight back to the caller, and the rest of PropagationResult is dropped.
template <class Model>
Result<Vec6> plain_row(const Vec6& state, double final_time, const typename Model::Parameters& parameters,
                       double initial_time, const IntegrationOptions& options) {
    // Model::parameter_size fixes the problem's parameter count, so the Parameters type passed in
    // must match the model.
    PropagationProblem<6, Model::parameter_size> problem;
    problem.initial_time = initial_time;
    problem.final_time = final_time;
    problem.initial_state = state;
    problem.parameters = parameters;
    ORVIK_TRY(PropagationResult<6> result, integrate_plain(Model{}, problem, options));
    return result.final_state;
}

// Any error from the sensitivity propagation is returned before out is built.
template <class Model>
Result<NaturalStateWithStm> with_stm_row(const Vec6& state, double final_time,
                                         const typename Model::Parameters& parameters, double initial_time,
                                         const IntegrationOptions& options) {
    ORVIK_TRY(auto result, integrate_sensitivities(Model{}, state, parameters, options, initial_time, final_time));
    NaturalStateWithStm out;
    out.state = result.final_state.state;
    for (std::size_t i = 0; i < 6; ++i) {
        // The flat sensitivities are read row-major at index i * 6 + j, e.g. stm[1][2] comes from
        // entry 8, matching the identity seed layout used above.
        for (std::size_t j = 0; j < 6; ++j) out.stm[i][j] = result.final_state.sensitivities[i * 6 + j];
    }
    return out;
}

// Every row shares parameters, initial_time and options; only the state and the final time vary by
// row.
template <class Model>
Result<Rows<Vec6>> plain_batch(std::span<const Vec6> states, std::span<const double> final_times,
                               const typename Model::Parameters& parameters, double initial_time,
                               const IntegrationOptions& options, std::uint64_t workers) {
    // The lambda captures the spans by reference, so the caller's buffers must stay alive until
    // run_rows_paired returns. The header states that unequal lengths are rejected as
    // DimensionMismatch, which is what makes indexing both spans with the same i consistent.
    return run_rows_paired<Vec6>(states.size(), final_times.size(), workers, [&](std::size_t i) {
        return plain_row<Model>(states[i], final_times[i], parameters, initial_time, options);
    });
}

// The rows are split into the two buffers after the batch, on the calling thread.
template <class Model>
Result<NaturalStmRows> with_stm_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                      const typename Model::Parameters& parameters, double initial_time,
                                      const IntegrationOptions& options, std::uint64_t workers) {
    // When any row fails, ORVIK_TRY returns that row's error here, and no split buffers are
    // produced.
    ORVIK_TRY(Rows<NaturalStateWithStm> results,
              run_rows_paired<NaturalStateWithStm>(states.size(), final_times.size(), workers, [&](std::size_t i) {
                  return with_stm_row<Model>(states[i], final_times[i], parameters, initial_time, options);
              }));
    // Both buffers are created with results.size() rows through for_copy, and the loop then writes
    // each index exactly once. Keeping the two buffers' row order identical to the batch's row
    // order is what pairs states[i] with stms[i].
    NaturalStmRows out{Rows<Vec6>::for_copy(results.size()), Rows<Mat6>::for_copy(results.size())};
    for (std::size_t i = 0; i < results.size(); ++i) {
        out.states[i] = results[i].state;
        out.stms[i] = results[i].stm;
    }
    return out;
}

}  // namespace

// Public row entry points: each one fixes the model of plain_row. Results come from the Taylor
// path because of USE_TAYLOR.
Result<Vec6> propagate_kepler_dynamics_row(const Vec6& state, double final_time, const KeplerParameters& parameters,
                                           double initial_time, const IntegrationOptions& options) {
    return plain_row<KeplerDynamics>(state, final_time, parameters, initial_time, options);
}
Result<Vec6> propagate_cr3bp_row(const Vec6& state, double final_time, const Cr3bpParameters& parameters,
                                 double initial_time, const IntegrationOptions& options) {
    return plain_row<Cr3bpDynamics>(state, final_time, parameters, initial_time, options);
}
Result<Vec6> propagate_bcp_row(const Vec6& state, double final_time, const BcpParameters& parameters,
                               double initial_time, const IntegrationOptions& options) {
    return plain_row<BcpDynamics>(state, final_time, parameters, initial_time, options);
}

// Public row entry points with a transition matrix: each one fixes the model of with_stm_row.
Result<NaturalStateWithStm> propagate_kepler_dynamics_with_stm_row(const Vec6& state, double final_time,
                                                                   const KeplerParameters& parameters,
                                                                   double initial_time,
                                                                   const IntegrationOptions& options) {
    return with_stm_row<KeplerDynamics>(state, final_time, parameters, initial_time, options);
}
Result<NaturalStateWithStm> propagate_cr3bp_with_stm_row(const Vec6& state, double final_time,
                                                         const Cr3bpParameters& parameters, double initial_time,
                                                         const IntegrationOptions& options) {
    return with_stm_row<Cr3bpDynamics>(state, final_time, parameters, initial_time, options);
}
Result<NaturalStateWithStm> propagate_bcp_with_stm_row(const Vec6& state, double final_time,
                                                       const BcpParameters& parameters, double initial_time,
                                                       const IntegrationOptions& options) {
    return with_stm_row<BcpDynamics>(state, final_time, parameters, initial_time, options);
}

// Public batch entry points: each one fixes the model of plain_batch, and workers is passed
// through to run_rows_paired.
Result<Rows<Vec6>> propagate_kepler_dynamics_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                                   const KeplerParameters& parameters, double initial_time,
                                                   const IntegrationOptions& options, std::uint64_t workers) {
    return plain_batch<KeplerDynamics>(states, final_times, parameters, initial_time, options, workers);
}
Result<Rows<Vec6>> propagate_cr3bp_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                         const Cr3bpParameters& parameters, double initial_time,
                                         const IntegrationOptions& options, std::uint64_t workers) {
    return plain_batch<Cr3bpDynamics>(states, final_times, parameters, initial_time, options, workers);
}
Result<Rows<Vec6>> propagate_bcp_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                       const BcpParameters& parameters, double initial_time,
                                       const IntegrationOptions& options, std::uint64_t workers) {
    return plain_batch<BcpDynamics>(states, final_times, parameters, initial_time, options, workers);
}

// Public batch entry points with transition matrices: each one fixes the model of with_stm_batch.
// All rows must succeed before either buffer is returned.
Result<NaturalStmRows> propagate_kepler_dynamics_with_stm_batch(std::span<const Vec6> states,
                                                                std::span<const double> final_times,
                                                                const KeplerParameters& parameters,
                                                                double initial_time, const IntegrationOptions& options,
                                                                std::uint64_t workers) {
    return with_stm_batch<KeplerDynamics>(states, final_times, parameters, initial_time, options, workers);
}
Result<NaturalStmRows> propagate_cr3bp_with_stm_batch(std::span<const Vec6> states,
                                                      std::span<const double> final_times,
                                                      const Cr3bpParameters& parameters, double initial_time,
                                                      const IntegrationOptions& options, std::uint64_t workers) {
    return with_stm_batch<Cr3bpDynamics>(states, final_times, parameters, initial_time, options, workers);
}
Result<NaturalStmRows> propagate_bcp_with_stm_batch(std::span<const Vec6> states, std::span<const double> final_times,
                                                    const BcpParameters& parameters, double initial_time,
                                                    const IntegrationOptions& options, std::uint64_t workers) {
    return with_stm_batch<BcpDynamics>(states, final_times, parameters, initial_time, options, workers);
}

}  // namespace orvik
