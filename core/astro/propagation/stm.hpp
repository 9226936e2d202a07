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
// identity. In the near-parabolic band of propagate_lagrangian, where no
// difference-form solution exists to differentiate, the matrix is Reynolds'
// (below) of the initial and the universal-variable final state; with a
// non-zero time it is refused (InvalidArgument "state") at zero energy, for
// |1 - e^2| = 2 |energy| h^2 / mu^2 below 7e-6, and where Reynolds' matrix
// cannot be formed.
Result<StatePropagationWithStm> state_transition_matrix_lagrangian(const Vec6& state, double time, double mu);

// Reynolds form Phi = Y(t) Y(0)^-1 from a fundamental matrix built from the
// initial and the final state. The pair must belong to one trajectory; that is
// not checked.
Result<Mat6> state_transition_matrix_reynolds(const Vec6& initial_state, const Vec6& final_state, double time,
                                              double mu);

// Fundamental matrix of the two-body variational equations along (r, v), with
// the constant directions fixed by (r0, v0).
Result<Mat6> reynolds_fundamental_matrix(const Vec3& r0, const Vec3& v0, const Vec3& r, const Vec3& v, double t,
                                         double mu);

// Gauss-Jordan inverse with partial pivoting; a pivot of magnitude at most
// 2^-52 is SingularGeometry "state_transition_matrix_reynolds".
Result<Mat6> invert_matrix6(const Mat6& matrix);

// Row i = state_transition_matrix_lagrangian(states[i], times[i], mu).
Result<Rows<StatePropagationWithStm>> propagate_lagrangian_with_stm_batch(std::span<const Vec6> states,
                                                                          std::span<const double> times,
                                                                          std::uint64_t workers, double mu);

}  // namespace orvik
