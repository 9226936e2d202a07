// The difference form's matrix (difference_matrix.cpp), with the hand-over to Reynolds' form where
// it does not pass (matrix_hand_over.cpp).
#include "stm.hpp"

#include <utility>

#include "../../batch.hpp"
#include "closed_forms.hpp"
#include "matrix_hand_over.hpp"
#include "transition.hpp"
#include "propagation.hpp"

namespace orvik {

namespace {

// state_transition_matrix_lagrangian on validated inputs with a non-zero time, in the units given,
// into `out`.
Status lagrangian_matrix_into(const Vec6& state, const Vec6*, double time, double mu, StatePropagationWithStm& out) {
    LagrangianPropagation p;
    ORVIK_CHECK(transition::lagrangian_matrix(state, time, mu, p, out.stm));
    out.state = p.state;
    return ok_status();
}

}  // namespace

Result<StatePropagationWithStm> state_transition_matrix_lagrangian(const Vec6& state, double time, double mu) {
    // The record is filled where it is returned (one return of one variable).
    Result<StatePropagationWithStm> result{StatePropagationWithStm{}};
    Status status = validate_two_body_inputs(state, time, mu);
    if (status.ok() && time == 0.0) {
        // At time zero the state given and the identity, exactly.
        result->state = state;
        result->stm = identity6();
    } else if (status.ok()) {
        status = closed_form::across_units(
            &lagrangian_matrix_into,
            [](const StatePropagationWithStm& out, const Vec6& initial, double m) {
                return closed_form::state_carried(out.state) && transition::matrix_carried(out.stm, initial, m, 0);
            },
            [](StatePropagationWithStm& out, const closed_form::ArcInUnits& arc, const char* context) -> Status {
                ORVIK_CHECK(closed_form::state_to_callers(out.state, arc.units, context));
                return transition::matrix_to_callers(out.stm, arc, context);
            },
            state, nullptr, time, mu, "state_transition_matrix_lagrangian", *result);
    }
    if (!status.ok()) result = Result<StatePropagationWithStm>(std::move(status).error());
    return result;
}

Result<Rows<StatePropagationWithStm>> propagate_lagrangian_with_stm_batch(std::span<const Vec6> states,
                                                                          std::span<const double> times,
                                                                          std::uint64_t workers, double mu) {
    return run_rows_paired<StatePropagationWithStm>(
        states.size(), times.size(), workers,
        [&](std::size_t i) { return state_transition_matrix_lagrangian(states[i], times[i], mu); });
}

}  // namespace orvik
