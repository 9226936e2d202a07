// The hand-over between the two forms of the transition matrix: where the difference form's
// matrix (difference_matrix.hpp) cannot be formed or does not pass, Reynolds' matrix of a final
// state of the arc serves; where Reynolds' matrix (reynolds.cpp) does not pass, the difference
// form's matrix of the same arc. Each form's public function calls these where its own matrix
// fails; the hand-over calls each form's own computation, and neither form calls the other. Not
// part of the interface.
#pragma once

#include <optional>

#include "../../error.hpp"
#include "../../math/linalg.hpp"
#include "propagation.hpp"

namespace orvik::transition {

// The matrix of state_transition_matrix_lagrangian: propagate_lagrangian's record into `p` (a
// default-constructed record; the final state is p.state) and the difference form's matrix into
// `stm` where it passes. Where it does not:
// - a state that propagate_lagrangian handed over to another closed form, of non-zero energy: no
//   difference-form solution exists to differentiate, so Reynolds' matrix of the initial and the
//   handed-over final state serves, then Reynolds' matrix of the arc's final state in quad, then of
//   each final state a closed form resolves; else ConvergenceError
//   "state_transition_matrix_lagrangian: Reynolds' matrix of the handed-over state ...";
// - partials that do not pass their estimate: Reynolds' matrix of the arc's final state in quad;
//   then the partials where they pass judged block by block; then Reynolds' matrix of each final
//   state a closed form resolves; else ConvergenceError "state_transition_matrix_lagrangian: the
//   partials of the difference-form solution ...".
// With `safeguarded`, the difference form's equation solved in a bracket where its iteration gives up.
Status lagrangian_matrix(const Vec6& state, double time, double mu, LagrangianPropagation& p, Mat6& stm,
                         bool safeguarded = false);

// Reynolds' last resort: the difference form's matrix of the arc (lagrangian_matrix, returned only
// where its own estimate passes), where the final state given is the arc's own:
// `agrees` (quad universal variables agree with it to 1e-6), or else it lies within 1e-6 of the
// difference form's final state.
std::optional<Mat6> lagrangian_matrix_of_arc(const Vec6& initial_state, const Vec6& final_state, double time,
                                             double mu, bool agrees);

}  // namespace orvik::transition
