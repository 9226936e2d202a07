// Python functions of the natural dynamics models: right-hand sides and the
// three-body integrals, for one state or a batch of states.
#include <utility>
#include <vector>

#include "../core/batch.hpp"
#include "../core/dynamics/natural.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

namespace {

// ---------------------------------------------------------------------------
// Single states

Result<Vec6> kepler_rhs_body(const FloatSeq& state, double mu) {
    // fixed<6> reads the Python sequence into a six-element Vec6. If it reports a failure,
    // ORVIK_TRY hands that failure back as this function's Result before any dynamics are
    // evaluated.
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    // The Python signature has no time argument, so 0.0 is passed as the time. The Kepler
    // parameters hold mu alone.
    return orvik::kepler_rhs(0.0, s, KeplerParameters{mu});
}

Result<Vec6> cr3bp_rhs_body(const FloatSeq& state, double mu) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    return orvik::cr3bp_rhs(0.0, s, Cr3bpParameters{mu});
}

Result<Vec6> bcp_rhs_body(double time, const FloatSeq& state, double mu, double mu_sun, double rho_sun,
                          double omega_sun) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    // Unlike the other single-state bodies, this one passes the caller's time through to bcp_rhs.
    // The four scalars fill BcpParameters in the order mu, mu_sun, rho_sun, omega_sun.
    return orvik::bcp_rhs(time, s, BcpParameters{mu, mu_sun, rho_sun, omega_sun});
}

Result<double> cr3bp_jacobi_constant_body(const FloatSeq& state, double mu) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    // Returns one scalar rather than a state, and mu is passed bare instead of being wrapped in a
    // parameters struct as it is for the right-hand sides.
    return orvik::cr3bp_jacobi_constant(s, mu);
}

Result<double> cr3bp_effective_potential_body(const FloatSeq& state, double mu) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    return orvik::cr3bp_effective_potential(s, mu);
}

// ---------------------------------------------------------------------------
// Batches: the rows are copied with the lock held, then evaluated without it.

template <class Out, class Op>
PyObject* run_state_batch(const Array2& states, std::uint64_t workers, Op op) {
    // The workers read only these copied rows and never touch the Python array. A failure from
    // read_rows returns here through ORVIK_PY_TRY before any work starts.
    ORVIK_PY_TRY(std::vector<Vec6> rows, read_rows<6>(states));
    // without_gil returns the lambda's result, so the lambda finishes before rows goes out of
    // scope, and capturing rows by reference is valid. to_array builds the output only after
    // without_gil has returned.
    return to_array(without_gil([&] {
        // run_batch calls op once per row index. Out is the element type of each result: Vec6 for
        // the right-hand sides and double for the scalar integrals.
        return run_batch<Out>(rows.size(), workers, [&](std::size_t i) { return op(rows[i]); });
    }));
}

PyObject* kepler_rhs_batch_body(const Array2& states, double mu, std::uint64_t workers) {
    // mu is captured by value, and KeplerParameters is rebuilt for every row. The time is again
    // fixed at 0.0.
    return run_state_batch<Vec6>(states, workers,
                                 [mu](const Vec6& s) { return orvik::kepler_rhs(0.0, s, KeplerParameters{mu}); });
}

PyObject* cr3bp_rhs_batch_body(const Array2& states, double mu, std::uint64_t workers) {
    return run_state_batch<Vec6>(states, workers,
                                 [mu](const Vec6& s) { return orvik::cr3bp_rhs(0.0, s, Cr3bpParameters{mu}); });
}

PyObject* cr3bp_jacobi_constant_batch_body(const Array2& states, double mu, std::uint64_t workers) {
    return run_state_batch<double>(states, workers,
                                   [mu](const Vec6& s) { return orvik::cr3bp_jacobi_constant(s, mu); });
}

PyObject* cr3bp_effective_potential_batch_body(const Array2& states, double mu, std::uint64_t workers) {
    return run_state_batch<double>(states, workers,
                                   [mu](const Vec6& s) { return orvik::cr3bp_effective_potential(s, mu); });
}

PyObject* bcp_rhs_batch_body(const Array1& times, const Array2& states, double mu, double mu_sun, double rho_sun,
                             double omega_sun, std::uint64_t workers) {
    // This body needs one time per state, so it reads both arrays itself instead of going through
    // run_state_batch.
    ORVIK_PY_TRY(const Rows<Vec6> rows, read_rows<6>(states));
    // read_values is given the row count so that the times pair one to one with the rows. For
    // example, with three states, values[0], values[1] and values[2] go with rows[0], rows[1] and
    // rows[2].
    ORVIK_PY_TRY(const Rows<double> values, read_values(times, rows.size()));
    // Built once, outside the lambda, and read by every worker.
    const BcpParameters parameters{mu, mu_sun, rho_sun, omega_sun};
    return to_array(without_gil([&] {
        return run_batch<Vec6>(rows.size(), workers,
                               [&](std::size_t i) { return orvik::bcp_rhs(values[i], rows[i], parameters); });
    }));
}

}  // namespace

// The docstring opens with the call signature and a -- line, the layout CPython reads as a
// function's text signature. The rest is the help text.
ORVIK_DEF(kepler_rhs, kepler_rhs_body,
          "kepler_rhs(state, mu)\n--\n\nEvaluate two-body Cartesian dynamics.");
ORVIK_DEF(cr3bp_rhs, cr3bp_rhs_body,
          "cr3bp_rhs(state, mu)\n--\n\n"
          "Evaluate circular restricted three-body dynamics in the synodic frame.");
ORVIK_DEF(bcp_rhs, bcp_rhs_body,
          "bcp_rhs(time, state, mu, mu_sun, rho_sun, omega_sun)\n--\n\n"
          "Evaluate bicircular dynamics in the Earth\u2013Moon synodic frame.");
ORVIK_DEF(cr3bp_jacobi_constant, cr3bp_jacobi_constant_body,
          "cr3bp_jacobi_constant(state, mu)\n--\n\nEvaluate the CR3BP Jacobi constant.");
ORVIK_DEF(cr3bp_effective_potential, cr3bp_effective_potential_body,
          "cr3bp_effective_potential(state, mu)\n--\n\nEvaluate the positive CR3BP effective potential.");
// The workers argument reaches run_batch unchanged. The signature line shows 0 as its default.
ORVIK_DEF(kepler_rhs_batch, kepler_rhs_batch_body,
          "kepler_rhs_batch(states, mu, workers=0)\n--\n\nBatch-evaluate two-body Cartesian dynamics.");
ORVIK_DEF(cr3bp_rhs_batch, cr3bp_rhs_batch_body,
          "cr3bp_rhs_batch(states, mu, workers=0)\n--\n\nBatch-evaluate CR3BP dynamics.");
ORVIK_DEF(bcp_rhs_batch, bcp_rhs_batch_body,
          "bcp_rhs_batch(times, states, mu, mu_sun, rho_sun, omega_sun, workers=0)\n--\n\n"
          "Batch-evaluate bicircular dynamics.");
ORVIK_DEF(cr3bp_jacobi_constant_batch, cr3bp_jacobi_constant_batch_body,
          "cr3bp_jacobi_constant_batch(states, mu, workers=0)\n--\n\nBatch-evaluate the CR3BP Jacobi constant.");
ORVIK_DEF(cr3bp_effective_potential_batch, cr3bp_effective_potential_batch_body,
          "cr3bp_effective_potential_batch(states, mu, workers=0)\n--\n\n"
          "Batch-evaluate the CR3BP effective potential.");

}  // namespace orvik::py
