/*
 * Connects the four indirect state-costate models to the adaptive propagation engine and builds
 * batch evaluation on top of them. Each single propagation passes a value-constructed dynamics
 * object, together with the caller's problem and options, to propagate_adaptive; the dynamics type
 * alone selects the model. For a batch, row_problem turns one row into a propagation problem, and
 * run_row picks the time- or mass-optimal propagation from the parameters' variant and keeps only
 * the final state. The two batch drivers hand one such row evaluation per index to run_batch. The
 * Cartesian and equinoctial paths differ only in the pair of function pointers given to run_row.
 */
#include "pontryagin_propagation.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "../batch.hpp"
#include "../integration/adaptive.hpp"

namespace orvik {

Result<PontryaginPropagation> propagate_pontryagin_cartesian_mass(const PontryaginMassProblem& problem,
                                                                  const IntegrationOptions& options) {
    return propagate_adaptive(CartesianMassPontryaginDynamics{}, problem, options);
}

Result<PontryaginPropagation> propagate_pontryagin_cartesian_time(const PontryaginTimeProblem& problem,
                                                                  const IntegrationOptions& options) {
    return propagate_adaptive(CartesianTimePontryaginDynamics{}, problem, options);
}

Result<PontryaginPropagation> propagate_pontryagin_equinoctial_mass(const PontryaginMassProblem& problem,
                                                                    const IntegrationOptions& options) {
    return propagate_adaptive(EquinoctialMassPontryaginDynamics{}, problem, options);
}

Result<PontryaginPropagation> propagate_pontryagin_equinoctial_time(const PontryaginTimeProblem& problem,
                                                                    const IntegrationOptions& options) {
    return propagate_adaptive(EquinoctialTimePontryaginDynamics{}, problem, options);
}

namespace {

// P is the parameter count, deduced from the array passed in: 5 for the mass-optimal problem and 3
// for the time-optimal one. Entries 0..13 of the row become the initial state and entry 14 the
// final time. For example, a row {s0, ..., s13, 2.5} with initial_time 0 propagates from 0 to 2.5.
template <std::size_t P>
PropagationProblem<14, P> row_problem(const PontryaginPropagationRow& row,
                                      const std::array<double, P>& values, double initial_time) {
    PropagationProblem<14, P> problem;
    problem.initial_time = initial_time;
    problem.final_time = row[14];
    std::copy_n(row.begin(), 14, problem.initial_state.begin());
    // The array assignment copies the shared values into this row's problem, so each row's problem
    // stands on its own.
    problem.parameters = values;
    return problem;
}

using MassPropagation = Result<PontryaginPropagation> (*)(const PontryaginMassProblem&,
                                                          const IntegrationOptions&);
using TimePropagation = Result<PontryaginPropagation> (*)(const PontryaginTimeProblem&,
                                                          const IntegrationOptions&);

// The two function pointers let the Cartesian and equinoctial row entry points share this
// dispatch. An error from the chosen propagation is moved out unchanged. On success only
// final_state is returned, and the rest of the propagation result is dropped.
Result<PontryaginState> run_row(const PontryaginPropagationRow& row, const PontryaginParameters& parameters,
                                double initial_time, const IntegrationOptions& options, MassPropagation mass,
                                TimePropagation time) {
    // The alternative held by the variant decides which propagation runs. It also fixes the
    // parameter count P that row_problem is instantiated with.
    Result<PontryaginPropagation> result =
        std::holds_alternative<PontryaginTimeParameters>(parameters)
            ? time(row_problem(row, std::get<PontryaginTimeParameters>(parameters).values, initial_time),
                   options)
            : mass(row_problem(row, std::get<PontryaginMassParameters>(parameters).values, initial_time),
                   options);
    if (!result.ok()) return std::move(result).error();
    return result.value().final_state;
}

}  // namespace

Result<PontryaginState> propagate_pontryagin_cartesian_batch_row(const PontryaginPropagationRow& row,
                                                                 const PontryaginParameters& parameters,
                                                                 double initial_time,
                                                                 const IntegrationOptions& options) {
    return run_row(row, parameters, initial_time, options, &propagate_pontryagin_cartesian_mass,
                   &propagate_pontryagin_cartesian_time);
}

Result<PontryaginState> propagate_pontryagin_equinoctial_batch_row(const PontryaginPropagationRow& row,
                                                                   const PontryaginParameters& parameters,
                                                                   double initial_time,
                                                                   const IntegrationOptions& options) {
    return run_row(row, parameters, initial_time, options, &propagate_pontryagin_equinoctial_mass,
                   &propagate_pontryagin_equinoctial_time);
}

Result<std::vector<PontryaginState>> propagate_pontryagin_cartesian_batch(
    std::span<const PontryaginPropagationRow> rows, const PontryaginParameters& parameters,
    double initial_time, const IntegrationOptions& options, std::uint64_t workers) {
    // The lambda captures rows, parameters, initial_time and options by reference, so all of them
    // must stay alive while run_batch evaluates the row indices. Each index i reads only rows[i]
    // and the shared read-only inputs.
    return run_batch<PontryaginState>(rows.size(), workers, [&](std::size_t i) {
        return propagate_pontryagin_cartesian_batch_row(rows[i], parameters, initial_time, options);
    });
}

Result<std::vector<PontryaginState>> propagate_pontryagin_equinoctial_batch(
    std::span<const PontryaginPropagationRow> rows, const PontryaginParameters& parameters,
    double initial_time, const IntegrationOptions& options, std::uint64_t workers) {
    return run_batch<PontryaginState>(rows.size(), workers, [&](std::size_t i) {
        return propagate_pontryagin_equinoctial_batch_row(rows[i], parameters, initial_time, options);
    });
}

}  // namespace orvik
