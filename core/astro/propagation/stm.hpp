// State-transition matrices of the two-body problem. Phi[i][j] is the partial
// derivative of component i of the propagated state with respect to component j
// of the initial state (row-major, rows and columns in [x, y, z, vx, vy, vz]).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../../error.hpp"
#include "../../math/linalg.hpp"

namespace orvik {

struct StatePropagationWithStm {
    Vec6 state{};
    Mat6 stm{};
};

// Propagates with propagate_lagrangian and differentiates that closed-form
// solution exactly with respect to the initial state. Time zero gives the
// identity; a non-zero time at exactly zero energy is refused (InvalidArgument
// "state", "the Lagrangian STM is undefined at the exact parabolic limit").
// Where the state was handed over to another closed form (the near-parabolic band
// of propagate_lagrangian, and arcs the difference form cannot resolve), no
// difference-form solution exists to differentiate and the matrix is Reynolds'
// (reynolds.hpp) of the initial and the handed-over final state.
// A matrix is returned only when the estimate of its error (the rounding of the
// partials and of their cancelling sums, or Reynolds' estimate), times a margin
// of 10, stays below 1e-6 of its largest entry in units of the initial length
// and speed and as returned. Where it does not, Reynolds' matrix of the final state
// from universal variables in quadruple precision serves, formed in double and then
// in quad, each with its own estimate. Where none of these passes, the difference-form
// matrix and Reynolds' matrix in quad are judged block by block (each block's bound
// stretched as returned by that block's own ratio of units), and Reynolds' matrix is
// formed of the final states that the closed forms resolve in double (the Lagrangian
// state, universal variables', the elements'), each with its bound; where none passes,
// ConvergenceError "state_transition_matrix_lagrangian: ..." says what could not be
// resolved, as before.
Result<StatePropagationWithStm> state_transition_matrix_lagrangian(const Vec6& state, double time, double mu);

// Row i = state_transition_matrix_lagrangian(states[i], times[i], mu).
Result<Rows<StatePropagationWithStm>> propagate_lagrangian_with_stm_batch(std::span<const Vec6> states,
                                                                          std::span<const double> times,
                                                                          std::uint64_t workers, double mu);

}  // namespace orvik
