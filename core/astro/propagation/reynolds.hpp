// Reynolds' form of the two-body state-transition matrix, Phi = Y(t) Y(0)^-1 from the fundamental
// matrix of the initial and the final state (rows and columns as in stm.hpp).
#pragma once

#include "../../error.hpp"
#include "../../math/linalg.hpp"

namespace orvik {

// Reynolds form Phi = Y(t) Y(0)^-1 from a fundamental matrix built from the
// initial and the final state. The pair must belong to one trajectory; that is
// not checked. Returned only when the estimate of its error (the cancellation in
// Y(t) Y(0)^-1 and the residual and conditioning of the inverse of Y(0)), times
// a margin of 10, stays below 1e-6 of its size for a final state rounded to
// double. Where it does not, the same formulas run in quadruple precision: with
// the arc's own final state from quad universal variables where the state given
// agrees with it to 1e-6 (as the closed forms' states do), else with the state
// given, whose rounding then reaches the matrix through its derivatives in that
// state (counted). Where neither passes and the state given is the arc's own, the
// difference form's matrix of the arc serves (matrix_hand_over.hpp); else
// ConvergenceError "state_transition_matrix_reynolds: ...". At time zero Y(0) and its inverse
// are formed as at any time (a singular Y(0) is refused alike) and the identity is returned,
// exactly. Where the arc's numbers leave double's range in the caller's units, the pair runs in
// the arc's own units (closed_forms.hpp).
Result<Mat6> state_transition_matrix_reynolds(const Vec6& initial_state, const Vec6& final_state, double time,
                                              double mu);

// Fundamental matrix of the two-body variational equations along (r, v), with
// the constant directions fixed by (r0, v0).
Result<Mat6> reynolds_fundamental_matrix(const Vec3& r0, const Vec3& v0, const Vec3& r, const Vec3& v, double t,
                                         double mu);

// Gauss-Jordan inverse with partial pivoting; a pivot of magnitude at most
// 2^-52 is SingularGeometry "state_transition_matrix_reynolds".
Result<Mat6> invert_matrix6(const Mat6& matrix);

}  // namespace orvik
