// Generic zero-order-hold low-thrust legs over the built-in models of
// dynamics/zoh.hpp. A time grid t_0 < ... < t_N cuts the leg into N segments,
// segment i holding control row i on [t_i, t_(i+1)]. The first
// `forward_segment_count` (k) segments are integrated forward from the initial
// state, the others backward in time from the final state; the two halves meet
// at t_k, where the mismatch (forward minus backward) is taken.
//
//   model         state (n)                   control row (c)        constants
//   Kepler        x, y, z, vx, vy, vz, m      thrust, ux, uy, uz     mass_flow_coefficient
//   Cr3bp         x, y, z, vx, vy, vz, m      thrust, ux, uy, uz     mass_flow_coefficient, mu
//   Equinoctial   p, f, g, h, k, L, m         thrust, ur, ut, un     mass_flow_coefficient
//   SolarSail     x, y, z, vx, vy, vz         alpha, beta            lightness
//
// The model parameters of segment i are control row i followed by the
// constants. Every failure inside a segment is reported as IntegrationFailed
// naming the direction, the segment and its bounds in integration order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "../dynamics/zoh.hpp"
#include "../error.hpp"
#include "../integration/problem.hpp"

namespace orvik {

// The record of a leg of one model with control rows of C values.
template <class Model, std::size_t C>
struct ZohLegOf {
    using ModelType = Model;
    static constexpr std::size_t n = Model::state_size;
    static constexpr std::size_t c = C;
    static constexpr std::size_t p = Model::parameter_size;
    static constexpr std::size_t k = p - C;
    using State = std::array<double, n>;
    using Control = std::array<double, C>;
    using Constants = std::array<double, k>;
    using Parameters = std::array<double, p>;

    IntegrationOptions options;
    std::vector<double> time_grid;  // N + 1 finite, strictly increasing nodes
    std::vector<Control> controls;  // N rows of finite values
    State initial_state{};
    State final_state{};
    Constants constants{};
    double cut = 0.5;
    std::uint64_t forward_segment_count = 0;

    std::size_t segment_count() const noexcept { return controls.size(); }
    // Control row i followed by the constants.
    Parameters segment_parameters(std::size_t i) const noexcept {
        Parameters out{};
        for (std::size_t j = 0; j < C; ++j) out[j] = controls[i][j];
        for (std::size_t j = 0; j < k; ++j) out[C + j] = constants[j];
        return out;
    }
};

using ZohKeplerLeg = ZohLegOf<ZohKeplerDynamics, 4>;
using ZohCr3bpLeg = ZohLegOf<ZohCr3bpDynamics, 4>;
using ZohEquinoctialLeg = ZohLegOf<ZohEquinoctialDynamics, 4>;
using ZohSolarSailLeg = ZohLegOf<ZohSolarSailDynamics, 2>;

// An immutable leg of one of the four models; the alternative index is the
// ZohModel value.
struct ZohLeg {
    std::variant<ZohKeplerLeg, ZohCr3bpLeg, ZohEquinoctialLeg, ZohSolarSailLeg> data;

    ZohModel model() const noexcept { return static_cast<ZohModel>(data.index()); }
    std::size_t state_dimension() const noexcept { return model() == ZohModel::SolarSail ? 6 : 7; }
    std::size_t control_dimension() const noexcept { return model() == ZohModel::SolarSail ? 2 : 4; }
    std::size_t segment_count() const noexcept {
        return std::visit([](const auto& leg) { return leg.segment_count(); }, data);
    }
    std::uint64_t forward_segment_count() const noexcept {
        return std::visit([](const auto& leg) { return leg.forward_segment_count; }, data);
    }
    std::uint64_t backward_segment_count() const noexcept { return segment_count() - forward_segment_count(); }
};

// ---------------------------------------------------------------------------
// Construction. Errors, first failure first: NonFinite "cut"; InvalidArgument
// "cut" ("must lie in 0..=1"); the options; the schedule (InvalidArgument
// "controls", DimensionMismatch(N + 1, grid length), NonFinite "boundaries",
// InvalidArgument "boundaries", NonFinite "controls"); the model's validation
// at (t_0, initial state, parameters of segment 0), then at (t_N, final state,
// parameters of segment N - 1).

Result<ZohLeg> new_zoh_leg_kepler(const std::array<double, 7>& initial_state,
                                  std::vector<std::array<double, 4>> controls,
                                  const std::array<double, 7>& final_state, std::vector<double> time_grid,
                                  const std::array<double, 1>& constants, double cut,
                                  const IntegrationOptions& options);
Result<ZohLeg> new_zoh_leg_cr3bp(const std::array<double, 7>& initial_state,
                                 std::vector<std::array<double, 4>> controls,
                                 const std::array<double, 7>& final_state, std::vector<double> time_grid,
                                 const std::array<double, 2>& constants, double cut,
                                 const IntegrationOptions& options);
Result<ZohLeg> new_zoh_leg_equinoctial(const std::array<double, 7>& initial_state,
                                       std::vector<std::array<double, 4>> controls,
                                       const std::array<double, 7>& final_state, std::vector<double> time_grid,
                                       const std::array<double, 1>& constants, double cut,
                                       const IntegrationOptions& options);
Result<ZohLeg> new_zoh_leg_solar_sail(const std::array<double, 6>& initial_state,
                                      std::vector<std::array<double, 2>> controls,
                                      const std::array<double, 6>& final_state, std::vector<double> time_grid,
                                      const std::array<double, 1>& constants, double cut,
                                      const IntegrationOptions& options);

// A deep copy sharing nothing with its source.
ZohLeg zoh_leg_clone(const ZohLeg& leg);

// ---------------------------------------------------------------------------
// Segment error context: IntegrationFailed(model, "{forward|backward} segment
// {i} [{start}, {end}]: {inner error text}"), the times written in the
// shortest positional decimal form that reads back to the same double.

template <class Model>
CoreError segment_error(bool forward, std::size_t segment, CoreError inner, double start, double end);

inline constexpr auto& segment_error_kepler = segment_error<ZohKeplerDynamics>;
inline constexpr auto& segment_error_cr3bp = segment_error<ZohCr3bpDynamics>;
inline constexpr auto& segment_error_equinoctial = segment_error<ZohEquinoctialDynamics>;
inline constexpr auto& segment_error_solar_sail = segment_error<ZohSolarSailDynamics>;

// ---------------------------------------------------------------------------
// Mismatch, state history and Jacobian of a leg.

// The n values forward state minus backward state at the cut node.
Result<std::vector<double>> zoh_leg_mismatch_constraints(const ZohLeg& leg);

// One entry per segment of a half, each the segment's samples in sample order,
// each sample a state of n values.
using ZohHalfHistory = std::vector<std::vector<std::vector<double>>>;
struct ZohLegHistory {
    ZohHalfHistory forward;   // segments 0 .. k-1
    ZohHalfHistory backward;  // segments N-1 .. k
};

// Samples every segment at samples_per_segment equally spaced times (both ends
// included). InvalidArgument "samples_per_segment" below two.
Result<ZohLegHistory> zoh_leg_state_history(const ZohLeg& leg, std::uint64_t samples_per_segment);

// Derivatives of the mismatch, each block held as n rows.
struct ZohLegJacobian {
    std::vector<std::vector<double>> initial_block;    // n x n
    std::vector<std::vector<double>> final_block;      // n x n
    std::vector<std::vector<double>> control_block;    // n x (c N)
    std::vector<std::vector<double>> time_grid_block;  // n x (N + 1)
};

// Assembled from the segments' variational equations. Overflow "ZOH leg
// control Jacobian" / "ZOH leg time-grid Jacobian" on a non-finite entry.
Result<ZohLegJacobian> zoh_leg_mismatch_jacobian(const ZohLeg& leg);

// The three evaluations above over a list of legs, in input order
// (batch.hpp): the workers limit, then the lowest failing leg's error.
Result<std::vector<std::vector<double>>> zoh_leg_mismatch_constraints_batch(std::span<const ZohLeg> legs,
                                                                            std::uint64_t workers);
Result<std::vector<ZohLegHistory>> zoh_leg_state_history_batch(std::span<const ZohLeg> legs,
                                                               std::uint64_t samples_per_segment,
                                                               std::uint64_t workers);
Result<std::vector<ZohLegJacobian>> zoh_leg_mismatch_jacobian_batch(std::span<const ZohLeg> legs,
                                                                    std::uint64_t workers);

// What the Jacobian is built from, one record per segment of a half in
// integration order: the state-transition matrix and the control sensitivity
// of the segment's end state, and the model's right-hand side there.
template <std::size_t N, std::size_t C>
struct ZohSegmentSensitivity {
    std::array<double, N * N> state_transition{};
    std::array<double, N * C> control_sensitivity{};
    std::array<double, N> end_rhs{};
};

template <class Leg>
Result<std::vector<ZohSegmentSensitivity<Leg::n, Leg::c>>> zoh_leg_sensitivities(const Leg& leg, bool forward);

inline constexpr auto& zoh_leg_sensitivities_kepler = zoh_leg_sensitivities<ZohKeplerLeg>;
inline constexpr auto& zoh_leg_sensitivities_cr3bp = zoh_leg_sensitivities<ZohCr3bpLeg>;
inline constexpr auto& zoh_leg_sensitivities_equinoctial = zoh_leg_sensitivities<ZohEquinoctialLeg>;
inline constexpr auto& zoh_leg_sensitivities_solar_sail = zoh_leg_sensitivities<ZohSolarSailLeg>;

}  // namespace orvik
