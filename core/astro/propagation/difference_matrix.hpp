// The difference form of the transition matrix inside the core: propagate_lagrangian's solution
// differentiated exactly with respect to the initial state, and the verdict of its estimate. Where
// it does not pass, it leaves the arc to the hand-over (matrix_hand_over.hpp), which it does not
// call. Not part of the interface.
#pragma once

#include "../../error.hpp"
#include "../../math/linalg.hpp"
#include "propagation.hpp"

namespace orvik::transition {

// What the difference form leaves of the arc's matrix.
enum class DifferenceVerdict {
    passed,           // the partials pass their estimate (the identity at time zero)
    passed_by_block,  // they do not, but pass judged block by block
    not_passed,       // they pass neither way
    handed_over,      // propagate_lagrangian handed the state over to another closed form: no partials
};

// On validated inputs (validate_two_body_inputs): propagate_lagrangian into `p` (a
// default-constructed record) and, unless the state was handed
// over, the partials of its solution into `stm`, with the verdict of their estimate (the rounding
// of the partials and of their cancelling sums, judged as stm.hpp says). Errors: those of
// propagate_lagrangian; InvalidArgument "state", "the Lagrangian STM is undefined at the exact
// parabolic limit" for a non-zero time at exactly zero energy; Overflow
// "state_transition_matrix_lagrangian" for a non-finite entry, or for an energy whose square leaves
// double's normal range (the arc then leaves the caller's range).
// `safeguarded` as propagate_lagrangian_into takes it.
Result<DifferenceVerdict> difference_form_matrix(const Vec6& state, double time, double mu, LagrangianPropagation& p,
                                                 Mat6& stm, bool safeguarded = false);

}  // namespace orvik::transition
