/*
 * Validates zero-order-hold schedules and propagates a state across them for four thrust and sail
 * models. check_schedule checks a boundary array and its control rows, and the two validators wrap
 * the result in the schedule type. propagate_schedule first converts the caller's variable-length
 * rows to fixed-size rows, then validates them. It then runs one integration per segment, writing
 * each segment's row into the front of a reused parameter vector whose tail holds the model
 * constants, and hands each final state to the next segment. The per-model wrappers bind these
 * pieces together, and the batch functions run one such schedule per row through run_rows.
 */
#include "zoh_schedule.hpp"

#include <cmath>

#include "../batch.hpp"
#include "../math/finite.hpp"
#include "../math/linalg.hpp"

namespace orvik {

namespace {

// Shared by both validators and generic over the row width K. Finiteness of the boundaries is
// checked before their order because any comparison with NaN is false, so a NaN boundary would
// pass the ordering loop unnoticed.
template <std::size_t K>
Status check_schedule(const std::vector<double>& boundaries,
                      const std::vector<std::array<double, K>>& controls) {
    // Tested first, so an empty control list reports this error whatever the boundary count is.
    if (controls.empty()) return CoreError::invalid_argument("controls", "must contain at least one segment");
    // Expected count first, then actual: two controls with two boundaries give
    // DimensionMismatch(3, 2).
    if (boundaries.size() != controls.size() + 1)
        return CoreError::dimension_mismatch(controls.size() + 1, boundaries.size());
    // ORVIK_CHECK returns the failing status at once, so later checks never run on non-finite
    // times.
    ORVIK_CHECK(require_finite(boundaries, "boundaries"));
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        // Equal neighbours are rejected too, so every segment has positive length: {0, 1, 1, 2}
        // fails at i = 2.
        if (boundaries[i - 1] >= boundaries[i])
            return CoreError::invalid_argument("boundaries", "must be strictly increasing");
    }
    // Control values are checked only after every boundary check has passed.
    return require_finite(controls, "controls");
}

// Propagates across a schedule of K-component rows with the model's
// one-interval propagation; the parameters of a segment are its row followed
// by `constants`.
template <class Model, std::size_t K, std::size_t C, class Validate, class Interval>
Result<typename Model::State> propagate_schedule(const Model& model, std::vector<double> boundaries,
                                                 const ZohControlRows& rows,
                                                 const typename Model::State& state, bool backward,
                                                 const IntegrationOptions& options,
                                                 const std::array<double, C>& constants, Validate validate,
                                                 Interval interval) {
    // Row components and constants must fill the parameter vector exactly, for example 4 + 2 = 6
    // for CR3BP and 2 + 1 = 3 for the sail.
    static_assert(K + C == Model::parameter_size);
    // Row lengths are checked here, before the schedule checks, so a wrong-length row is reported
    // ahead of any boundary error.
    ORVIK_TRY(auto controls, fixed_rows<K>(rows));
    // Both arrays are moved into the validated schedule and must not be used below.
    ORVIK_TRY(const auto schedule, validate(std::move(boundaries), std::move(controls)));
    // These references point into `schedule`, which lives until the function returns.
    const std::vector<double>& times = schedule.boundaries();
    const auto& segment_controls = schedule.controls();
    const std::size_t n = schedule.segment_count();

    // One problem object is reused for every segment; the loop rewrites only the first K
    // parameters, the state and the times.
    ModelProblem<Model> problem;
    // Constants occupy indices K to K + C - 1 and are written once, because no segment changes
    // them.
    for (std::size_t j = 0; j < C; ++j) problem.parameters[K + j] = constants[j];
    // Holds the running state carried from segment to segment.
    typename Model::State x = state;
    for (std::size_t step = 0; step < n; ++step) {
        // With n = 3, forward visits segments 0, 1, 2 and backward visits 2, 1, 0.
        const std::size_t i = backward ? n - 1 - step : step;
        // Copies the segment's row into the front of the parameter vector.
        for (std::size_t j = 0; j < K; ++j) problem.parameters[j] = segment_controls[i][j];
        problem.initial_state = x;
        // Backward runs each segment from its right boundary to its left; with boundaries {0, 1,
        // 3}, the first backward step integrates from 3 to 1.
        problem.initial_time = backward ? times[i + 1] : times[i];
        problem.final_time = backward ? times[i] : times[i + 1];
        // The first failing segment's error is returned as the interval function gave it, with no
        // segment index added.
        ORVIK_TRY(const auto result, interval(model, problem, options));
        // Only the final state is kept; the interval result's other fields are dropped.
        x = result.final_state;
    }
    // Returns the state at the last boundary when running forward, or at the first boundary when
    // running backward.
    return x;
}

}  // namespace

// ---------------------------------------------------------------------------
// Schedules

Result<ZohSchedule> validate_zoh_schedule(std::vector<double> boundaries,
                                          std::vector<ZohThrustControl> controls) {
    // The checks read the arrays before they are moved into the schedule.
    ORVIK_CHECK(check_schedule(boundaries, controls));
    // Allowed because the schedule's constructor is private and this function is its friend.
    return ZohSchedule(std::move(boundaries), std::move(controls));
}

// Differs from the four-component validator only in row width.
Result<ZohSailSchedule> validate_zoh_schedule_two_controls(std::vector<double> boundaries,
                                                           std::vector<ZohSailControl> controls) {
    ORVIK_CHECK(check_schedule(boundaries, controls));
    return ZohSailSchedule(std::move(boundaries), std::move(controls));
}

// ---------------------------------------------------------------------------
// Request checks and one-interval propagations

Status validate_zoh_cr3bp_request(const ZohCr3bpDynamics& model, const ZohCr3bpProblem& problem,
                                  const IntegrationOptions& options) {
    // The four request checks are identical calls to the generic validator, resolved by model
    // type.
    return validate_propagation_problem(model, problem, options);
}
Status validate_zoh_kepler_request(const ZohKeplerDynamics& model, const ZohKeplerProblem& problem,
                                   const IntegrationOptions& options) {
    return validate_propagation_problem(model, problem, options);
}
Status validate_zoh_equinoctial_request(const ZohEquinoctialDynamics& model,
                                        const ZohEquinoctialProblem& problem,
                                        const IntegrationOptions& options) {
    return validate_propagation_problem(model, problem, options);
}
Status validate_zoh_solar_sail_request(const ZohSolarSailDynamics& model, const ZohSolarSailProblem& problem,
                                       const IntegrationOptions& options) {
    return validate_propagation_problem(model, problem, options);
}

// The adaptive engine runs exactly the steps of the one-interval propagation:
// the request check above, the equal-time shortcut, the model's forward
// adapter with its first-error slot, then the stored error, the solver error,
// the missing final state and the final-state check, in that order.
Result<ZohCr3bpResult> propagate_zoh_cr3bp_interval(const ZohCr3bpDynamics& model,
                                                    const ZohCr3bpProblem& problem,
                                                    const IntegrationOptions& options) {
    return propagate_adaptive(model, problem, options);
}
Result<ZohKeplerResult> propagate_zoh_kepler_interval(const ZohKeplerDynamics& model,
                                                      const ZohKeplerProblem& problem,
                                                      const IntegrationOptions& options) {
    return propagate_adaptive(model, problem, options);
}
Result<ZohEquinoctialResult> propagate_zoh_equinoctial_interval(const ZohEquinoctialDynamics& model,
                                                                const ZohEquinoctialProblem& problem,
                                                                const IntegrationOptions& options) {
    return propagate_adaptive(model, problem, options);
}
Result<ZohSolarSailResult> propagate_zoh_solar_sail_interval(const ZohSolarSailDynamics& model,
                                                             const ZohSolarSailProblem& problem,
                                                             const IntegrationOptions& options) {
    return propagate_adaptive(model, problem, options);
}

// Each mapper supplies its model's display name, so integrator failures name the model that
// failed.
CoreError plain_solver_error_zoh_cr3bp(const Dop853Failure& failure) {
    return plain_solver_error(ZohCr3bpDynamics::display_name, failure);
}
CoreError plain_solver_error_zoh_kepler(const Dop853Failure& failure) {
    return plain_solver_error(ZohKeplerDynamics::display_name, failure);
}
CoreError plain_solver_error_zoh_equinoctial(const Dop853Failure& failure) {
    return plain_solver_error(ZohEquinoctialDynamics::display_name, failure);
}
CoreError plain_solver_error_zoh_solar_sail(const Dop853Failure& failure) {
    return plain_solver_error(ZohSolarSailDynamics::display_name, failure);
}

// The parameter is unnamed because only its type selects the overload and the display name.
CoreError missing_final_state_error_zoh(const ZohCr3bpDynamics&) {
    return missing_final_state_error(ZohCr3bpDynamics::display_name);
}
CoreError missing_final_state_error_zoh(const ZohKeplerDynamics&) {
    return missing_final_state_error(ZohKeplerDynamics::display_name);
}
CoreError missing_final_state_error_zoh(const ZohEquinoctialDynamics&) {
    return missing_final_state_error(ZohEquinoctialDynamics::display_name);
}
CoreError missing_final_state_error_zoh(const ZohSolarSailDynamics&) {
    return missing_final_state_error(ZohSolarSailDynamics::display_name);
}

// ---------------------------------------------------------------------------
// Schedule propagations

Result<std::array<double, 7>> propagate_zoh_segments_cr3bp(
    const ZohCr3bpDynamics& model, std::vector<double> boundaries, ZohControlRows controls,
    const std::array<double, 7>& state, bool backward, const IntegrationOptions& options,
    double mass_flow_coefficient, double mu) {
    // K = 4, and C = 2 is deduced from the constants array, giving parameters [thrust, d1, d2, d3,
    // mass_flow_coefficient, mu].
    return propagate_schedule<ZohCr3bpDynamics, 4>(model, std::move(boundaries), controls, state, backward,
                                                   options, std::array<double, 2>{mass_flow_coefficient, mu},
                                                   validate_zoh_schedule, propagate_zoh_cr3bp_interval);
}

Result<std::array<double, 7>> propagate_zoh_segments_kepler(
    const ZohKeplerDynamics& model, std::vector<double> boundaries, ZohControlRows controls,
    const std::array<double, 7>& state, bool backward, const IntegrationOptions& options,
    double mass_flow_coefficient) {
    // Same thrust-row layout, with mass_flow_coefficient as the single constant.
    return propagate_schedule<ZohKeplerDynamics, 4>(model, std::move(boundaries), controls, state, backward,
                                                    options, std::array<double, 1>{mass_flow_coefficient},
                                                    validate_zoh_schedule, propagate_zoh_kepler_interval);
}

Result<std::array<double, 7>> propagate_zoh_segments_equinoctial(
    const ZohEquinoctialDynamics& model, std::vector<double> boundaries, ZohControlRows controls,
    const std::array<double, 7>& state, bool backward, const IntegrationOptions& options,
    double mass_flow_coefficient) {
    // Same layout as Kepler; only the model and its interval function differ.
    return propagate_schedule<ZohEquinoctialDynamics, 4>(model, std::move(boundaries), controls, state,
                                                         backward, options,
                                                         std::array<double, 1>{mass_flow_coefficient},
                                                         validate_zoh_schedule,
                                                         propagate_zoh_equinoctial_interval);
}

Result<std::array<double, 6>> propagate_zoh_segments_solar_sail(
    const ZohSolarSailDynamics& model, std::vector<double> boundaries, ZohControlRows controls,
    const std::array<double, 6>& state, bool backward, const IntegrationOptions& options, double lightness) {
    // K = 2 with the two-component validator, because sail rows hold only alpha and beta;
    // lightness follows them.
    return propagate_schedule<ZohSolarSailDynamics, 2>(model, std::move(boundaries), controls, state, backward,
                                                       options, std::array<double, 1>{lightness},
                                                       validate_zoh_schedule_two_controls,
                                                       propagate_zoh_solar_sail_interval);
}

// ---------------------------------------------------------------------------
// Batch rows

Result<std::array<double, 7>> propagate_zoh_cr3bp_batch_row(const ZohBatchShared& shared,
                                                            double mass_flow_coefficient, double mu,
                                                            const ZohBatchRow<7>& row) {
    // Takes a local copy of the shared options for this row's call.
    const IntegrationOptions options = shared.options;
    // The segment function takes boundaries and controls by value, so this call copies the row's
    // arrays and the batch row itself stays unchanged. A default-constructed model is used for
    // each row.
    return propagate_zoh_segments_cr3bp(ZohCr3bpDynamics{}, row.boundaries, row.controls, row.state,
                                        shared.backward, options, mass_flow_coefficient, mu);
}

Result<std::array<double, 7>> propagate_zoh_kepler_batch_row(const ZohBatchShared& shared,
                                                             double mass_flow_coefficient,
                                                             const ZohBatchRow<7>& row) {
    // Same copy of the shared options as in the CR3BP row.
    const IntegrationOptions options = shared.options;
    return propagate_zoh_segments_kepler(ZohKeplerDynamics{}, row.boundaries, row.controls, row.state,
                                         shared.backward, options, mass_flow_coefficient);
}

Result<std::array<double, 7>> propagate_zoh_equinoctial_batch_row(const ZohBatchShared& shared,
                                                                  double mass_flow_coefficient,
                                                                  const ZohBatchRow<7>& row) {
    const IntegrationOptions options = shared.options;
    return propagate_zoh_segments_equinoctial(ZohEquinoctialDynamics{}, row.boundaries, row.controls, row.state,
                                              shared.backward, options, mass_flow_coefficient);
}

// Sail rows carry six-value states and use lightness as their only constant.
Result<std::array<double, 6>> propagate_zoh_solar_sail_batch_row(const ZohBatchShared& shared, double lightness,
                                                                 const ZohBatchRow<6>& row) {
    const IntegrationOptions options = shared.options;
    return propagate_zoh_segments_solar_sail(ZohSolarSailDynamics{}, row.boundaries, row.controls, row.state,
                                             shared.backward, options, lightness);
}

Result<Rows<std::array<double, 7>>> propagate_zoh_cr3bp_batch(std::span<const ZohBatchRow<7>> rows,
                                                              const ZohBatchShared& shared,
                                                              double mass_flow_coefficient, double mu,
                                                              std::uint64_t workers) {
    // run_rows is given the row count, the worker limit and a per-index callable. The lambda
    // captures the span, the shared settings and the constants by reference, so they must outlive
    // the call.
    return run_rows<std::array<double, 7>>(rows.size(), workers, [&](std::size_t i) {
        // Each index propagates only its own row; rows read the shared values but never write
        // them.
        return propagate_zoh_cr3bp_batch_row(shared, mass_flow_coefficient, mu, rows[i]);
    });
}

Result<Rows<std::array<double, 7>>> propagate_zoh_kepler_batch(std::span<const ZohBatchRow<7>> rows,
                                                               const ZohBatchShared& shared,
                                                               double mass_flow_coefficient, std::uint64_t workers) {
    // Same pattern as the CR3BP batch, without mu.
    return run_rows<std::array<double, 7>>(rows.size(), workers, [&](std::size_t i) {
        return propagate_zoh_kepler_batch_row(shared, mass_flow_coefficient, rows[i]);
    });
}

Result<Rows<std::array<double, 7>>> propagate_zoh_equinoctial_batch(std::span<const ZohBatchRow<7>> rows,
                                                                    const ZohBatchShared& shared,
                                                                    double mass_flow_coefficient,
                                                                    std::uint64_t workers) {
    // Same pattern, routed through the equinoctial row function.
    return run_rows<std::array<double, 7>>(rows.size(), workers, [&](std::size_t i) {
        return propagate_zoh_equinoctial_batch_row(shared, mass_flow_coefficient, rows[i]);
    });
}

Result<Rows<std::array<double, 6>>> propagate_zoh_solar_sail_batch(std::span<const ZohBatchRow<6>> rows,
                                                                   const ZohBatchShared& shared, double lightness,
                                                                   std::uint64_t workers) {
    // Six-value results, with lightness shared by every row.
    return run_rows<std::array<double, 6>>(rows.size(), workers, [&](std::size_t i) {
        return propagate_zoh_solar_sail_batch_row(shared, lightness, rows[i]);
    });
}

}  // namespace orvik
