// Analytic two-body propagation of a Cartesian state [x, y, z, vx, vy, vz]
// over an elapsed time (any sign), by three closed-form methods:
//
//   propagate_lagrangian  Lagrange coefficients from Kepler's equation in
//                         difference form (elliptic and hyperbolic branches,
//                         universal variables in a near-parabolic band of energy);
//   propagate_universal   universal variables, bracketed safeguarded Newton;
//   propagate_keplerian   classical elements, mean-anomaly advance, back
//                         (universal variables for eccentricities near one;
//                         exactly parabolic states are refused).
//
// All three share one validation (finite state, time and mu, mu > 0, position
// off the origin) and return the input state unchanged for a zero time.
// Units are the caller's; nothing is normalised.
//
// The promise: each returned state is within 1e-6 of the exact two-body solution
// of the float inputs (position over |r|, velocity over |v|), or the call fails.
// Each method bounds its own rounding from its formulas; where the bound (times a
// margin) exceeds the promise, the state is handed over to the other closed forms in
// turn (keplerian -> universal or elements, then the difference form; universal ->
// elements, then the difference form; lagrangian -> universal, then elements), and
// last to universal variables in quadruple precision, bounded by the same formulas at
// quad's rounding unit. The method keeps its own state where an accepted route vouches
// for it (their difference and the other's bound within the margin). Where none passes
// the call fails with an unresolved-result NoConvergence ("<function>: <what could not
// be resolved>; no other closed form resolves it, nor universal variables in quadruple
// precision").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../../error.hpp"
#include "../../math/linalg.hpp"

namespace orvik {

// The full result of propagate_lagrangian. Invariant on the elliptic and
// hyperbolic branches: state = [f r0 + g v0, f_dot r0 + g_dot v0]. In the
// near-parabolic band (|energy| r0 / mu below 1e-3, exactly zero energy
// included) the state comes from propagate_universal, and where the difference
// form's estimate does not pass the state was handed over to another route
// (universal variables, the element route, quad universal variables); in both cases the fields from
// sigma0_over_sqrt_abs_a on are zero and coefficients is false. semi_major_axis is
// +inf in the band only: a handed-over state keeps its finite -mu / (2 energy).
struct LagrangianPropagation {
    Vec6 state{};                         // propagated [r, v]
    double initial_radius = 0.0;          // |r0|
    double final_radius = 0.0;            // |r|
    double energy = 0.0;                  // |v0|^2 / 2 - mu / r0
    double sigma0 = 0.0;                  // (r0 . v0) / sqrt(mu)
    double semi_major_axis = 0.0;         // -mu / (2 energy); +inf in the near-parabolic band
    double sigma0_over_sqrt_abs_a = 0.0;  // e sin E0 (ellipse), e sinh H0 (hyperbola)
    double one_minus_r0_over_a = 0.0;     // e cos E0, e cosh H0
    double delta_anomaly = 0.0;           // solved difference of eccentric / hyperbolic anomaly
    double f = 0.0;
    double g = 0.0;
    double f_dot = 0.0;
    double g_dot = 0.0;
    // False where the state was handed over to another closed form (the near-parabolic band,
    // and arcs the difference form cannot resolve): no difference-form solution stands behind
    // it, and the fields from sigma0_over_sqrt_abs_a on do not describe one.
    bool coefficients = true;
    // The relative error bound (position over |r|, velocity over |v|) of a state handed over (in
    // the band, that of the route that resolved it); zero where the state carries only its rounding.
    double state_error = 0.0;
};

// Shared input checks of the analytic propagators, first failure wins:
// NonFinite "state" (x..vz in order), NonFinite "time", NonFinite "mu",
// InvalidArgument "mu" ("must be greater than zero"), and
// SingularGeometry "two_body_propagation" for a position at the origin.
Status validate_two_body_inputs(const Vec6& state, double time, double mu);
// Whether a position (the first three components of a state) is the origin: component by
// component, as a sum of squares underflows to zero for positions far from it.
inline bool position_at_origin(const Vec6& state) { return state[0] == 0.0 && state[1] == 0.0 && state[2] == 0.0; }

// The six values if all are finite (tested x through vz), else Overflow(context).
Result<Vec6> ensure_finite_state(const char* context, const Vec6& values);

Result<LagrangianPropagation> propagate_lagrangian(const Vec6& state, double time, double mu);
// propagate_lagrangian into `out`, a default-constructed record (valid where the status is ok),
// on inputs that validate_two_body_inputs has passed: for callers that keep the record where it is. With `safeguarded`, where the hyperbolic iteration
// gives up its equation is solved in a bracket instead (for the transition matrices' last resort;
// propagate_lagrangian keeps its give-up).
Status propagate_lagrangian_into(const Vec6& state, double time, double mu, LagrangianPropagation& out,
                                 bool safeguarded = false);

// The `state` field of propagate_lagrangian.
Result<Vec6> propagate_lagrangian_state(const Vec6& state, double time, double mu);

Result<Vec6> propagate_universal(const Vec6& state, double time, double mu);

Result<Vec6> propagate_keplerian(const Vec6& state, double time, double mu);

using TwoBodyRowOperation = Result<Vec6> (*)(const Vec6& state, double time, double mu);

// Row i = op(states[i], times[i], mu). DimensionMismatch(N, M) for unequal
// lengths, then the workers limit, then the lowest failing row's error.
Result<Rows<Vec6>> propagate_two_body_batch(std::span<const Vec6> states, std::span<const double> times,
                                            std::uint64_t workers, TwoBodyRowOperation op, double mu);

Result<Rows<Vec6>> propagate_lagrangian_batch(std::span<const Vec6> states, std::span<const double> times,
                                              std::uint64_t workers, double mu);
Result<Rows<Vec6>> propagate_universal_batch(std::span<const Vec6> states, std::span<const double> times,
                                             std::uint64_t workers, double mu);
Result<Rows<Vec6>> propagate_keplerian_batch(std::span<const Vec6> states, std::span<const double> times,
                                             std::uint64_t workers, double mu);

// Row i = propagate_lagrangian_state(state, grid[i] - grid[0], mu). An empty
// grid gives an empty result before `workers` is tested.
Result<Rows<Vec6>> propagate_lagrangian_grid(const Vec6& state, std::span<const double> grid,
                                             std::uint64_t workers, double mu);

}  // namespace orvik
