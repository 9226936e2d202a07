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

// The same on validated inputs, in the caller's units where the arc's numbers stay in range there
// (and at time zero: the identity and the state given), else in the arc's own units.
Status matrix_within_range(const Vec6& state, double time, double mu, StatePropagationWithStm& out) {
    using namespace closed_form;
    constexpr const char* CONTEXT = "state_transition_matrix_lagrangian";
    if (time == 0.0 || within_callers_range(state, mu)) [[likely]] {
        Status status = lagrangian_matrix_into(state, time, mu, out);
        if (status.ok() || !left_range(status.error())) return status;
    }
    const auto arc = in_arc_units(state, time, mu);
    if (!arc) {
        Status status = lagrangian_matrix_into(state, time, mu, out);
        if (!status.ok()) return as_callers_error(std::move(status).error(), CONTEXT);
        return status;
    }
    Status status = lagrangian_matrix_into(arc->state, arc->time, arc->mu, out);
    if (!status.ok()) return as_callers_error(std::move(status).error(), CONTEXT);
    ORVIK_CHECK(scale_back(&out.state[0], 3, arc->units.length, CONTEXT));
    ORVIK_CHECK(scale_back(&out.state[3], 3, arc->units.length - arc->units.time, CONTEXT));
    return scale_matrix_back(out.stm, arc->units, CONTEXT);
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
