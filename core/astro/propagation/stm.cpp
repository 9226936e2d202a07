// The difference form's matrix (difference_matrix.cpp), with the hand-over to Reynolds' form where
// it does not pass (matrix_hand_over.cpp).
#include "stm.hpp"

#include <utility>

#include "../../batch.hpp"
#include "closed_forms.hpp"
#include "matrix_hand_over.hpp"
#include "propagation.hpp"

namespace orvik {

namespace {

// state_transition_matrix_lagrangian into `out`, which it fills where the status is ok.
Status lagrangian_matrix_into(const Vec6& state, double time, double mu, StatePropagationWithStm& out) {
    LagrangianPropagation p;
    ORVIK_CHECK(transition::lagrangian_matrix(state, time, mu, p, out.stm));
    out.state = p.state;
    return ok_status();
}

Result<StatePropagationWithStm> lagrangian_matrix_of(const Vec6& state, double time, double mu) {
    StatePropagationWithStm out;
    ORVIK_CHECK(lagrangian_matrix_into(state, time, mu, out));
    return out;
}

Status scale_record_back(StatePropagationWithStm& out, closed_form::ArcUnits units, const char* context) {
    ORVIK_CHECK(closed_form::scale_state_back(out.state, units, context));
    return closed_form::scale_matrix_back(out.stm, units, context);
}

// The same on validated inputs, in the caller's units where the arc's numbers stay in range there
// (and at time zero: the identity and the state given), else in the arc's own units.
Status matrix_within_range(const Vec6& state, double time, double mu, StatePropagationWithStm& out) {
    using namespace closed_form;
    if (time == 0.0 || within_callers_range(state, mu)) [[likely]] {
        Status status = lagrangian_matrix_into(state, time, mu, out);
        if (status.ok() || !left_range(status.error())) return status;
    }
    ORVIK_TRY(out, beyond_callers_range(&lagrangian_matrix_of, &scale_record_back, state, time, mu,
                                        "state_transition_matrix_lagrangian"));
    return ok_status();
}

}  // namespace

Result<StatePropagationWithStm> state_transition_matrix_lagrangian(const Vec6& state, double time, double mu) {
    // The record is filled where it is returned (one return of one variable).
    Result<StatePropagationWithStm> result{StatePropagationWithStm{}};
    Status status = validate_two_body_inputs(state, time, mu);
    if (status.ok()) status = matrix_within_range(state, time, mu, *result);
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
