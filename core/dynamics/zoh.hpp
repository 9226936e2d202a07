// Zero-order-hold low-thrust dynamics: four models whose control is held
// constant over a segment.
//
//   model                     state (n)                      parameters (p)
//   ZohKeplerDynamics         [x, y, z, vx, vy, vz, m]        [thrust, ux, uy, uz, mass_flow_coefficient]
//   ZohCr3bpDynamics          [x, y, z, vx, vy, vz, m]        [thrust, ux, uy, uz, mass_flow_coefficient, mu]
//   ZohEquinoctialDynamics    [p, f, g, h, k, L, m]           [thrust, ur, ut, un, mass_flow_coefficient]
//   ZohSolarSailDynamics      [x, y, z, vx, vy, vz]           [alpha, beta, lightness]
//
// The parameter vector is the segment's control followed by the model's
// constants. Units are normalised (gravitational parameter 1; the CR3BP in
// the rotating frame with the primaries at (-mu, 0, 0) and (1 - mu, 0, 0)).
// The thrust direction is used as given: its length scales the thrust.
//
// Every model is stateless. `rhs` runs `validate` first and fails with
// Overflow (context: the model's name) on a non-finite derivative;
// `jacobians` are central differences of `rhs` (relative step 3e-6), row-major
// A = df/dx (n x n) and B = df/dp (n x p).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "../error.hpp"
#include "../integration/adaptive.hpp"
#include "../integration/problem.hpp"
#include "../rows.hpp"

namespace orvik {

// The built-in zero-order-hold models, by their Python enumeration values.
enum class ZohModel : std::uint8_t { Kepler = 0, Cr3bp = 1, Equinoctial = 2, SolarSail = 3 };

// Relative step of the finite-difference Jacobians, and the largest fraction
// of a positive component (mass, semilatus rectum) that a step may take.
inline constexpr double kZohJacobianRelativeStep = 3e-6;
inline constexpr double kZohJacobianCapFraction = 0.25;

template <std::size_t N, std::size_t P>
struct ZohModelShape {
    static constexpr std::size_t state_size = N;
    static constexpr std::size_t parameter_size = P;
    using State = std::array<double, N>;
    using Parameters = std::array<double, P>;
    using StateJacobian = std::array<double, N * N>;      // A[i][j] at i * N + j
    using ParameterJacobian = std::array<double, N * P>;  // B[i][k] at i * P + k
    using Jacobians = ModelJacobians<N, P>;
};

struct ZohKeplerDynamics : ZohModelShape<7, 5> {
    static constexpr const char* display_name = "ZOH Kepler dynamics";
    static constexpr const char* name() { return display_name; }
    static Status validate(double time, const State& state, const Parameters& parameters);
    static Result<State> rhs(double time, const State& state, const Parameters& parameters);
    // Fills A and B (zeroed first); their contents are unspecified on failure.
    static Status fd_jacobian(double time, const State& state, const Parameters& parameters, StateJacobian& a,
                              ParameterJacobian& b);
    static Result<Jacobians> jacobians(double time, const State& state, const Parameters& parameters);
};

struct ZohCr3bpDynamics : ZohModelShape<7, 6> {
    static constexpr const char* display_name = "ZOH CR3BP dynamics";
    static constexpr const char* name() { return display_name; }
    static Status validate(double time, const State& state, const Parameters& parameters);
    static Result<State> rhs(double time, const State& state, const Parameters& parameters);
    // Fills A and B (zeroed first); their contents are unspecified on failure.
    static Status fd_jacobian(double time, const State& state, const Parameters& parameters, StateJacobian& a,
                              ParameterJacobian& b);
    static Result<Jacobians> jacobians(double time, const State& state, const Parameters& parameters);
};

struct ZohEquinoctialDynamics : ZohModelShape<7, 5> {
    static constexpr const char* display_name = "ZOH equinoctial dynamics";
    static constexpr const char* name() { return display_name; }
    static Status validate(double time, const State& state, const Parameters& parameters);
    static Result<State> rhs(double time, const State& state, const Parameters& parameters);
    // Fills A and B (zeroed first); their contents are unspecified on failure.
    static Status fd_jacobian(double time, const State& state, const Parameters& parameters, StateJacobian& a,
                              ParameterJacobian& b);
    static Result<Jacobians> jacobians(double time, const State& state, const Parameters& parameters);
};

struct ZohSolarSailDynamics : ZohModelShape<6, 3> {
    static constexpr const char* display_name = "ZOH solar-sail dynamics";
    static constexpr const char* name() { return display_name; }
    static Status validate(double time, const State& state, const Parameters& parameters);
    static Result<State> rhs(double time, const State& state, const Parameters& parameters);
    // Fills A and B (zeroed first); their contents are unspecified on failure.
    static Status fd_jacobian(double time, const State& state, const Parameters& parameters, StateJacobian& a,
                              ParameterJacobian& b);
    static Result<Jacobians> jacobians(double time, const State& state, const Parameters& parameters);
};

// The same operations under their free-function names.
inline constexpr auto& validate_zoh_kepler_inputs = ZohKeplerDynamics::validate;
inline constexpr auto& evaluate_zoh_kepler_rhs = ZohKeplerDynamics::rhs;
inline constexpr auto& zoh_kepler_fd_jacobian = ZohKeplerDynamics::fd_jacobian;

inline constexpr auto& validate_zoh_cr3bp_inputs = ZohCr3bpDynamics::validate;
inline constexpr auto& evaluate_zoh_cr3bp_rhs = ZohCr3bpDynamics::rhs;
inline constexpr auto& zoh_cr3bp_fd_jacobian = ZohCr3bpDynamics::fd_jacobian;

inline constexpr auto& validate_zoh_equinoctial_inputs = ZohEquinoctialDynamics::validate;
inline constexpr auto& evaluate_zoh_equinoctial_rhs = ZohEquinoctialDynamics::rhs;
inline constexpr auto& zoh_equinoctial_fd_jacobian = ZohEquinoctialDynamics::fd_jacobian;

inline constexpr auto& validate_zoh_solar_sail_inputs = ZohSolarSailDynamics::validate;
inline constexpr auto& evaluate_zoh_solar_sail_rhs = ZohSolarSailDynamics::rhs;
inline constexpr auto& zoh_solar_sail_fd_jacobian = ZohSolarSailDynamics::fd_jacobian;

// ---------------------------------------------------------------------------
// Integrator adapters (forward time): the engine's first-error right-hand side
// of each model. The first model failure is kept in `slot` unchanged and every
// later derivative of the integration is NaN; the propagation that owns the
// slot returns the stored error ahead of any integrator failure.

using ZohKeplerRhsForward = OdeRhsClosure<ZohKeplerDynamics>;
using ZohCr3bpRhsForward = OdeRhsClosure<ZohCr3bpDynamics>;
using ZohEquinoctialRhsForward = OdeRhsClosure<ZohEquinoctialDynamics>;
using ZohSolarSailRhsForward = OdeRhsClosure<ZohSolarSailDynamics>;

inline constexpr auto& zoh_kepler_rhs_forward = ode_rhs_closure<ZohKeplerDynamics>;
inline constexpr auto& zoh_cr3bp_rhs_forward = ode_rhs_closure<ZohCr3bpDynamics>;
inline constexpr auto& zoh_equinoctial_rhs_forward = ode_rhs_closure<ZohEquinoctialDynamics>;
inline constexpr auto& zoh_solar_sail_rhs_forward = ode_rhs_closure<ZohSolarSailDynamics>;

static_assert(DifferentiableDynamicsModel<ZohKeplerDynamics>);
static_assert(DifferentiableDynamicsModel<ZohCr3bpDynamics>);
static_assert(DifferentiableDynamicsModel<ZohEquinoctialDynamics>);
static_assert(DifferentiableDynamicsModel<ZohSolarSailDynamics>);

// ---------------------------------------------------------------------------
// Right-hand sides at time 0 over rows of states, in row order (batch.hpp).
// Row i of a thrust model takes thrust[i] along directions[i] (radial,
// transverse, normal for the equinoctial model) with the shared constants;
// row i of the solar sail takes alpha[i] and beta[i]. DimensionMismatch
// (states, length) unless every control array has one entry per state, in
// argument order; then the workers limit; then the lowest failing row's error.

using ZohDirection = std::array<double, 3>;

Result<Rows<std::array<double, 7>>> zoh_kepler_rhs_batch(std::span<const std::array<double, 7>> states,
                                                         std::span<const double> thrust,
                                                         std::span<const ZohDirection> directions,
                                                         double mass_flow_coefficient, std::uint64_t workers);
Result<Rows<std::array<double, 7>>> zoh_cr3bp_rhs_batch(std::span<const std::array<double, 7>> states,
                                                        std::span<const double> thrust,
                                                        std::span<const ZohDirection> directions,
                                                        double mass_flow_coefficient, double mu,
                                                        std::uint64_t workers);
Result<Rows<std::array<double, 7>>> zoh_equinoctial_rhs_batch(std::span<const std::array<double, 7>> states,
                                                              std::span<const double> thrust,
                                                              std::span<const ZohDirection> directions,
                                                              double mass_flow_coefficient, std::uint64_t workers);
Result<Rows<std::array<double, 6>>> zoh_solar_sail_rhs_batch(std::span<const std::array<double, 6>> states,
                                                             std::span<const double> alpha,
                                                             std::span<const double> beta, double lightness,
                                                             std::uint64_t workers);

}  // namespace orvik
