// Piecewise-constant (zero-order-hold) control schedules and their
// propagation with the four zero-order-hold models.
//
// A schedule of n >= 1 segments holds n + 1 finite, strictly increasing
// boundary times and n finite control rows; segment i spans
// [boundaries[i], boundaries[i + 1]] and holds controls[i]. Rows are
// [thrust, d1, d2, d3] for the thrust models (direction used as given) and
// [alpha, beta] for the solar sail. The parameter vector of a segment is its
// control row followed by the model's constants:
//
//   model          constants                    parameters
//   CR3BP          mass_flow_coefficient, mu    thrust, ux, uy, uz, mass_flow_coefficient, mu
//   Kepler         mass_flow_coefficient        thrust, ux, uy, uz, mass_flow_coefficient
//   equinoctial    mass_flow_coefficient        thrust, ur, ut, un, mass_flow_coefficient
//   solar sail     lightness                    alpha, beta, lightness
//
// A schedule propagation runs one adaptive integration per segment, threading
// the state from segment to segment: forward from the first boundary to the
// last, or backward from the last to the first (controls visited in reverse
// order, same equations, integrator running toward decreasing time). The
// first error of any segment is returned unchanged, without segment context.
//
// Nothing here touches Python or shared state: callers may run any number of
// these concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../integration/adaptive.hpp"
#include "../integration/problem.hpp"
#include "../rows.hpp"
#include "zoh.hpp"

namespace orvik {

// ---------------------------------------------------------------------------
// Schedules
// ---------------------------------------------------------------------------

// Control rows of the thrust models and of the solar sail.
using ZohThrustControl = std::array<double, 4>;
using ZohSailControl = std::array<double, 2>;

// A validated schedule with rows of K components (4: thrust models, 2: solar
// sail). Made only by the two validators below; immutable afterwards.
template <std::size_t K>
class BasicZohSchedule {
public:
    using Control = std::array<double, K>;

    const std::vector<double>& boundaries() const& noexcept { return boundaries_; }
    const std::vector<Control>& controls() const& noexcept { return controls_; }
    // Moves the arrays out of a schedule that is no longer needed.
    std::vector<double> boundaries() && noexcept { return std::move(boundaries_); }
    std::vector<Control> controls() && noexcept { return std::move(controls_); }

    std::size_t segment_count() const noexcept { return controls_.size(); }

private:
    BasicZohSchedule(std::vector<double>&& boundaries, std::vector<Control>&& controls) noexcept
        : boundaries_(std::move(boundaries)), controls_(std::move(controls)) {}

    friend Result<BasicZohSchedule<4>> validate_zoh_schedule(std::vector<double> boundaries,
                                                             std::vector<std::array<double, 4>> controls);
    friend Result<BasicZohSchedule<2>> validate_zoh_schedule_two_controls(
        std::vector<double> boundaries, std::vector<std::array<double, 2>> controls);

    std::vector<double> boundaries_;
    std::vector<Control> controls_;
};

using ZohSchedule = BasicZohSchedule<4>;
using ZohSailSchedule = BasicZohSchedule<2>;

// Takes ownership of both arrays. Checks, stopping at the first failure:
//   no controls                          InvalidArgument "controls" ("must contain at least one segment")
//   boundaries != controls + 1           DimensionMismatch(controls + 1, boundaries)
//   any boundary non-finite              NonFinite "boundaries"
//   boundaries[i-1] >= boundaries[i]     InvalidArgument "boundaries" ("must be strictly increasing")
//   any control component non-finite     NonFinite "controls"
Result<ZohSchedule> validate_zoh_schedule(std::vector<double> boundaries,
                                          std::vector<ZohThrustControl> controls);
// The same checks for two-component rows.
Result<ZohSailSchedule> validate_zoh_schedule_two_controls(std::vector<double> boundaries,
                                                           std::vector<ZohSailControl> controls);

// ---------------------------------------------------------------------------
// One-interval propagation of each model
// ---------------------------------------------------------------------------

using ZohCr3bpProblem = ModelProblem<ZohCr3bpDynamics>;
using ZohKeplerProblem = ModelProblem<ZohKeplerDynamics>;
using ZohEquinoctialProblem = ModelProblem<ZohEquinoctialDynamics>;
using ZohSolarSailProblem = ModelProblem<ZohSolarSailDynamics>;

using ZohCr3bpResult = ModelResult<ZohCr3bpDynamics>;
using ZohKeplerResult = ModelResult<ZohKeplerDynamics>;
using ZohEquinoctialResult = ModelResult<ZohEquinoctialDynamics>;
using ZohSolarSailResult = ModelResult<ZohSolarSailDynamics>;

// Request checks, in order: NonFinite "initial_time", "final_time",
// "initial_state", "parameters"; the options (validate_integration_options);
// the model's input check at the initial time and state, unchanged.
Status validate_zoh_cr3bp_request(const ZohCr3bpDynamics& model, const ZohCr3bpProblem& problem,
                                  const IntegrationOptions& options);
Status validate_zoh_kepler_request(const ZohKeplerDynamics& model, const ZohKeplerProblem& problem,
                                   const IntegrationOptions& options);
Status validate_zoh_equinoctial_request(const ZohEquinoctialDynamics& model,
                                        const ZohEquinoctialProblem& problem,
                                        const IntegrationOptions& options);
Status validate_zoh_solar_sail_request(const ZohSolarSailDynamics& model, const ZohSolarSailProblem& problem,
                                       const IntegrationOptions& options);

// One interval with constant parameters, in either time direction. After the
// request check, equal times return the initial state with zero counters.
// Otherwise, after the integration: a failure kept by the model's forward
// adapter (unchanged), then an integrator failure (the model's solver-error
// mapper), then a missing final state, then a non-finite final state.
Result<ZohCr3bpResult> propagate_zoh_cr3bp_interval(const ZohCr3bpDynamics& model,
                                                    const ZohCr3bpProblem& problem,
                                                    const IntegrationOptions& options);
Result<ZohKeplerResult> propagate_zoh_kepler_interval(const ZohKeplerDynamics& model,
                                                      const ZohKeplerProblem& problem,
                                                      const IntegrationOptions& options);
Result<ZohEquinoctialResult> propagate_zoh_equinoctial_interval(const ZohEquinoctialDynamics& model,
                                                                const ZohEquinoctialProblem& problem,
                                                                const IntegrationOptions& options);
Result<ZohSolarSailResult> propagate_zoh_solar_sail_interval(const ZohSolarSailDynamics& model,
                                                             const ZohSolarSailProblem& problem,
                                                             const IntegrationOptions& options);

// IntegrationFailed(model_name, "propagation produced a non-finite state") when
// any value is NaN or infinite: the engine's final-state check.
inline constexpr auto& check_zoh_state_finite = check_final_state_finite<7>;
// The same for the six sail values, named "ZOH solar-sail dynamics".
inline Status check_zoh_solar_sail_state_finite(const std::array<double, 6>& state) {
    return check_final_state_finite(ZohSolarSailDynamics::display_name, state);
}

// IntegrationFailed(display name, the integrator's failure text unchanged).
CoreError plain_solver_error_zoh_cr3bp(const Dop853Failure& failure);
CoreError plain_solver_error_zoh_kepler(const Dop853Failure& failure);
CoreError plain_solver_error_zoh_equinoctial(const Dop853Failure& failure);
CoreError plain_solver_error_zoh_solar_sail(const Dop853Failure& failure);

// IntegrationFailed(display name, "backend returned no final state").
CoreError missing_final_state_error_zoh(const ZohCr3bpDynamics& model);
CoreError missing_final_state_error_zoh(const ZohKeplerDynamics& model);
CoreError missing_final_state_error_zoh(const ZohEquinoctialDynamics& model);
CoreError missing_final_state_error_zoh(const ZohSolarSailDynamics& model);

// ---------------------------------------------------------------------------
// Schedule propagation
// ---------------------------------------------------------------------------

// Control rows of any length as given by a caller; the schedule propagations
// check the row lengths themselves.
using ZohControlRows = std::vector<std::vector<double>>;

// Propagates `state` across the schedule (consuming both arrays) and returns
// the state at the other end. `state` is taken at the first boundary, or at the
// last one when `backward`. Order of checks: the row lengths (DimensionMismatch
// (4 or 2, length) for the first wrong row), the schedule, then each segment's
// request check and integration; `options` are checked by every segment.
Result<std::array<double, 7>> propagate_zoh_segments_cr3bp(
    const ZohCr3bpDynamics& model, std::vector<double> boundaries, ZohControlRows controls,
    const std::array<double, 7>& state, bool backward, const IntegrationOptions& options,
    double mass_flow_coefficient, double mu);
Result<std::array<double, 7>> propagate_zoh_segments_kepler(
    const ZohKeplerDynamics& model, std::vector<double> boundaries, ZohControlRows controls,
    const std::array<double, 7>& state, bool backward, const IntegrationOptions& options,
    double mass_flow_coefficient);
Result<std::array<double, 7>> propagate_zoh_segments_equinoctial(
    const ZohEquinoctialDynamics& model, std::vector<double> boundaries, ZohControlRows controls,
    const std::array<double, 7>& state, bool backward, const IntegrationOptions& options,
    double mass_flow_coefficient);
Result<std::array<double, 6>> propagate_zoh_segments_solar_sail(
    const ZohSolarSailDynamics& model, std::vector<double> boundaries, ZohControlRows controls,
    const std::array<double, 6>& state, bool backward, const IntegrationOptions& options, double lightness);

// ---------------------------------------------------------------------------
// Batch rows: one schedule per state, with shared constants, direction and
// options. Each row propagates copies of its boundaries and control rows.
// ---------------------------------------------------------------------------

template <std::size_t N>
struct ZohBatchRow {
    std::array<double, N> state{};
    std::vector<double> boundaries;
    ZohControlRows controls;
};

struct ZohBatchShared {
    bool backward = false;
    IntegrationOptions options;
};

Result<std::array<double, 7>> propagate_zoh_cr3bp_batch_row(const ZohBatchShared& shared,
                                                            double mass_flow_coefficient, double mu,
                                                            const ZohBatchRow<7>& row);
Result<std::array<double, 7>> propagate_zoh_kepler_batch_row(const ZohBatchShared& shared,
                                                             double mass_flow_coefficient,
                                                             const ZohBatchRow<7>& row);
Result<std::array<double, 7>> propagate_zoh_equinoctial_batch_row(const ZohBatchShared& shared,
                                                                  double mass_flow_coefficient,
                                                                  const ZohBatchRow<7>& row);
Result<std::array<double, 6>> propagate_zoh_solar_sail_batch_row(const ZohBatchShared& shared, double lightness,
                                                                 const ZohBatchRow<6>& row);

// The rows above over a batch, in row order (batch.hpp): the workers limit,
// then the lowest failing row's error.
Result<Rows<std::array<double, 7>>> propagate_zoh_cr3bp_batch(std::span<const ZohBatchRow<7>> rows,
                                                              const ZohBatchShared& shared,
                                                              double mass_flow_coefficient, double mu,
                                                              std::uint64_t workers);
Result<Rows<std::array<double, 7>>> propagate_zoh_kepler_batch(std::span<const ZohBatchRow<7>> rows,
                                                               const ZohBatchShared& shared,
                                                               double mass_flow_coefficient, std::uint64_t workers);
Result<Rows<std::array<double, 7>>> propagate_zoh_equinoctial_batch(std::span<const ZohBatchRow<7>> rows,
                                                                    const ZohBatchShared& shared,
                                                                    double mass_flow_coefficient,
                                                                    std::uint64_t workers);
Result<Rows<std::array<double, 6>>> propagate_zoh_solar_sail_batch(std::span<const ZohBatchRow<6>> rows,
                                                                   const ZohBatchShared& shared, double lightness,
                                                                   std::uint64_t workers);

}  // namespace orvik
