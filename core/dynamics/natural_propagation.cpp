#include "natural_propagation.hpp"

#include <cstddef>

#include "../integration/adaptive.hpp"
#include "natural_taylor.hpp"

namespace orvik {

Result<PropagationResult<6>> integrate_kepler_dynamics(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                                       const IntegrationOptions& options) {
    if (use_taylor) return taylor_propagate_kepler(problem, options);
    return propagate_adaptive(KeplerDynamics{}, problem, options);
}

Result<PropagationResult<6>> integrate_cr3bp(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                             const IntegrationOptions& options) {
    if (use_taylor) return taylor_propagate_cr3bp(problem, options);
    return propagate_adaptive(Cr3bpDynamics{}, problem, options);
}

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
    ModelProblem<Model> problem;
    problem.initial_time = initial_time;
    problem.final_time = final_time;
    problem.initial_state = initial_state;
    problem.parameters = parameters;
    std::array<double, 36> identity{};
    for (std::size_t i = 0; i < 6; ++i) identity[i * 6 + i] = 1.0;
    const std::array<double, Model::parameter_size * 6> seeds{};
    return propagate_variational<Model, 6>(Model{}, problem, options, identity, seeds);
}

}  // namespace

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

}  // namespace orvik
