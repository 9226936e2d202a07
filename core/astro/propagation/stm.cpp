// The difference form's matrix (difference_matrix.cpp), with the hand-over to Reynolds' form where
// it does not pass (matrix_hand_over.cpp).
#include "stm.hpp"

#include <utility>

#include "../../batch.hpp"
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

}  // namespace

Result<StatePropagationWithStm> state_transition_matrix_lagrangian(const Vec6& state, double time, double mu) {
    // The record is filled where it is returned (one return of one variable).
    Result<StatePropagationWithStm> result{StatePropagationWithStm{}};
    Status status = lagrangian_matrix_into(state, time, mu, *result);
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
