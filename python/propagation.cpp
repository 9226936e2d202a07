// Python functions of the analytic two-body propagation and the
// state-transition matrices.
#include "../core/astro/propagation/propagation.hpp"
#include "../core/astro/propagation/reynolds.hpp"
#include "../core/astro/propagation/stm.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

namespace {

// Bodies returning a Result use ORVIK_TRY and leave conversion to the binding, while those
// returning PyObject* use ORVIK_PY_TRY. Here a state of any length other than six stops before the
// core call.
Result<Vec6> propagate_keplerian_body(const FloatSeq& state, double time, double mu) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    return orvik::propagate_keplerian(s, time, mu);
}

Result<Vec6> propagate_universal_body(const FloatSeq& state, double time, double mu) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    return orvik::propagate_universal(s, time, mu);
}

// The Python name propagate_lagrangian maps to the core's propagate_lagrangian_state, not to a
// core function of the same name.
Result<Vec6> propagate_lagrangian_body(const FloatSeq& state, double time, double mu) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    return orvik::propagate_lagrangian_state(s, time, mu);
}

// A single core call yields both outputs. They go back as one Python pair, with the state first
// and the matrix second.
PyObject* propagate_lagrangian_with_stm_body(const FloatSeq& state, double time, double mu) {
    ORVIK_PY_TRY(Vec6 s, fixed<6>(state));
    ORVIK_PY_TRY(StatePropagationWithStm result, orvik::state_transition_matrix_lagrangian(s, time, mu));
    return pair(to_py(result.state), to_py(result.stm));
}

// This runs the same core routine as the pair variant and discards the propagated state, so it
// costs as much as propagate_lagrangian_with_stm.
Result<Mat6> state_transition_matrix_lagrangian_body(const FloatSeq& state, double time, double mu) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    ORVIK_TRY(StatePropagationWithStm result, orvik::state_transition_matrix_lagrangian(s, time, mu));
    return result.stm;
}

// The initial state is checked before the final state, so when both have the wrong length the
// initial one's error is what is returned.
Result<Mat6> state_transition_matrix_reynolds_body(const FloatSeq& initial_state, const FloatSeq& final_state,
                                                   double time, double mu) {
    ORVIK_TRY(Vec6 initial, fixed<6>(initial_state));
    ORVIK_TRY(Vec6 final_, fixed<6>(final_state));
    return orvik::state_transition_matrix_reynolds(initial, final_, time, mu);
}

using PropagationBatch = Result<Rows<Vec6>> (*)(std::span<const Vec6>, std::span<const double>,
                                                       std::uint64_t, double);

// This helper is shared by the three plain batch functions. It reads N×6 states and N durations,
// uses times[i] for row i, then makes one driver call with the lock released. The core drivers
// take mu after workers, the reverse of the Python order (states, times, mu, workers).
PyObject* run_propagation_batch(const Array2& states, const Array1& times, double mu, std::uint64_t workers,
                                PropagationBatch batch) {
    ORVIK_PY_TRY(const Rows<Vec6> rows, read_rows<6>(states));
    ORVIK_PY_TRY(const Rows<double> values, read_values(times, rows.size()));
    return to_array(without_gil([&] { return batch(rows, values, workers, mu); }));
}

PyObject* propagate_keplerian_batch_body(const Array2& states, const Array1& times, double mu,
                                         std::uint64_t workers) {
    return run_propagation_batch(states, times, mu, workers, &orvik::propagate_keplerian_batch);
}

PyObject* propagate_universal_batch_body(const Array2& states, const Array1& times, double mu,
                                         std::uint64_t workers) {
    return run_propagation_batch(states, times, mu, workers, &orvik::propagate_universal_batch);
}

PyObject* propagate_lagrangian_batch_body(const Array2& states, const Array1& times, double mu,
                                          std::uint64_t workers) {
    return run_propagation_batch(states, times, mu, workers, &orvik::propagate_lagrangian_batch);
}

// This cannot reuse run_propagation_batch, because the core returns one struct per row while
// Python receives two separate arrays.
PyObject* propagate_lagrangian_with_stm_batch_body(const Array2& states, const Array1& times, double mu,
                                                   std::uint64_t workers) {
    ORVIK_PY_TRY(const Rows<Vec6> rows, read_rows<6>(states));
    ORVIK_PY_TRY(const Rows<double> values, read_values(times, rows.size()));
    struct Columns {
        Rows<Vec6> states;
        Rows<Mat6> matrices;
    };
    // The results are split into the two output buffers before the lock is retaken.
    ORVIK_PY_TRY(Columns columns, without_gil([&]() -> Result<Columns> {
                     // A failure in the core driver leaves the lambda as an error Result, which
                     // ORVIK_PY_TRY reports once without_gil has returned.
                     ORVIK_TRY(Rows<StatePropagationWithStm> results,
                               orvik::propagate_lagrangian_with_stm_batch(rows, values, workers, mu));
                     // Both buffers take the length the core returned, so the state and matrix for
                     // input row i sit at index i in each.
                     Columns out{Rows<Vec6>(results.size()), Rows<Mat6>(results.size())};
                     for (std::size_t i = 0; i < results.size(); ++i) {
                         out.states[i] = results[i].state;
                         out.matrices[i] = results[i].stm;
                     }
                     return out;
                 }));
    // Moving the buffers avoids copying N matrices. As in the single-state version, the pair is
    // states first and matrices second.
    return pair(to_array(std::move(columns.states)), to_array(std::move(columns.matrices)));
}

PyObject* propagate_lagrangian_grid_body(const FloatSeq& state, const Array1& time_grid, double mu,
                                         std::uint64_t workers) {
    ORVIK_PY_TRY(Vec6 s, fixed<6>(state));
    // Unlike the batch readers, this read takes no expected count and is not wrapped in a TRY. A
    // grid of any length reaches the core unchanged, and the core decides what an empty or
    // one-point grid yields.
    Rows<double> grid = read_values(time_grid);
    return to_array(without_gil([&] { return orvik::propagate_lagrangian_grid(s, grid, workers, mu); }));
}

}  // namespace

ORVIK_DEF(propagate_keplerian, propagate_keplerian_body,
          "propagate_keplerian(state, time, mu)\n--\n\n"
          "Propagate by advancing the mean anomaly of classical elements.");
ORVIK_DEF(propagate_universal, propagate_universal_body,
          "propagate_universal(state, time, mu)\n--\n\n"
          "Propagate a Cartesian state with the universal-variable formulation.");
ORVIK_DEF(propagate_lagrangian, propagate_lagrangian_body,
          "propagate_lagrangian(state, time, mu)\n--\n\n"
          "Propagate a Cartesian state with elliptic/hyperbolic Lagrange coefficients.");
ORVIK_DEF(propagate_lagrangian_with_stm, propagate_lagrangian_with_stm_body,
          "propagate_lagrangian_with_stm(state, time, mu)\n--\n\n"
          "Propagate and return the row-major Lagrangian state-transition matrix.");
ORVIK_DEF(state_transition_matrix_lagrangian, state_transition_matrix_lagrangian_body,
          "state_transition_matrix_lagrangian(state, time, mu)\n--\n\n"
          "Return the row-major Lagrangian state-transition matrix.");
ORVIK_DEF(state_transition_matrix_reynolds, state_transition_matrix_reynolds_body,
          "state_transition_matrix_reynolds(initial_state, final_state, time, mu)\n--\n\n"
          "Return the row-major Reynolds state-transition matrix.");
// Every batch signature puts workers last with default 0, and the core drivers receive that value
// as given.
ORVIK_DEF(propagate_keplerian_batch, propagate_keplerian_batch_body,
          "propagate_keplerian_batch(states, times, mu, workers=0)\n--\n\n"
          "Keplerian-propagate `N x 6` states for `N` durations, releasing the GIL.");
ORVIK_DEF(propagate_universal_batch, propagate_universal_batch_body,
          "propagate_universal_batch(states, times, mu, workers=0)\n--\n\n"
          "Universally propagate `N x 6` states for `N` durations, releasing the GIL.");
ORVIK_DEF(propagate_lagrangian_batch, propagate_lagrangian_batch_body,
          "propagate_lagrangian_batch(states, times, mu, workers=0)\n--\n\n"
          "Propagate `N x 6` states for `N` durations, releasing the Python GIL.");
ORVIK_DEF(propagate_lagrangian_with_stm_batch, propagate_lagrangian_with_stm_batch_body,
          "propagate_lagrangian_with_stm_batch(states, times, mu, workers=0)\n--\n\n"
          "Propagate `N` states and analytic STMs, releasing the GIL.");
ORVIK_DEF(propagate_lagrangian_grid, propagate_lagrangian_grid_body,
          "propagate_lagrangian_grid(state, time_grid, mu, workers=0)\n--\n\n"
          "Propagate one state over a time grid relative to its first entry.");

}  // namespace orvik::py
