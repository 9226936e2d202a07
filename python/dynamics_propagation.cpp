// Python functions that propagate the natural dynamics models numerically: the
// plain propagations (Taylor-series integrator) and the propagations with the
// 6 x 6 state-transition matrix (variational Dormand-Prince propagation), for
// one state or a batch of states.
//
// Every function converts its arguments and tests the shapes with the
// interpreter lock held, then releases it for the whole numerical work; all
// validation of times, state, parameters and options happens in the core.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "../core/dynamics/natural.hpp"
#include "../core/dynamics/natural_propagation.hpp"
#include "binding/binding.hpp"
#include "binding/propagation_options.hpp"

namespace orvik::py {

namespace {

// The core propagations of a natural model with P parameters: one row, and a
// batch, without and with the transition matrix.
template <std::size_t P>
using Parameters = std::array<double, P>;
template <std::size_t P>
using StateRow = Result<Vec6> (*)(const Vec6&, double, const Parameters<P>&, double, const IntegrationOptions&);
template <std::size_t P>
using StmRow = Result<NaturalStateWithStm> (*)(const Vec6&, double, const Parameters<P>&, double,
                                               const IntegrationOptions&);
template <std::size_t P>
using StateBatch = Result<Rows<Vec6>> (*)(std::span<const Vec6>, std::span<const double>, const Parameters<P>&,
                                          double, const IntegrationOptions&, std::uint64_t);
template <std::size_t P>
using StmBatch = Result<NaturalStmRows> (*)(std::span<const Vec6>, std::span<const double>, const Parameters<P>&,
                                            double, const IntegrationOptions&, std::uint64_t);

// ---------------------------------------------------------------------------
// Single states

template <std::size_t P>
PyObject* propagate_single(StateRow<P> propagate, const FloatSeq& state, double final_time,
                           const Parameters<P>& parameters, double initial_time, double relative_tolerance,
                           double absolute_tolerance, const std::optional<double>& maximum_step) {
    ORVIK_PY_TRY(Vec6 s, fixed<6>(state));
    const IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    return to_py(without_gil([&] { return propagate(s, final_time, parameters, initial_time, options); }));
}

template <std::size_t P>
PyObject* propagate_single_with_stm(StmRow<P> propagate, const FloatSeq& state, double final_time,
                                    const Parameters<P>& parameters, double initial_time, double relative_tolerance,
                                    double absolute_tolerance, const std::optional<double>& maximum_step) {
    ORVIK_PY_TRY(Vec6 s, fixed<6>(state));
    const IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    ORVIK_PY_TRY(NaturalStateWithStm result,
                 without_gil([&] { return propagate(s, final_time, parameters, initial_time, options); }));
    return pair(to_py(result.state), to_py(result.stm));
}

PyObject* propagate_kepler_dynamics_body(const FloatSeq& state, double final_time, double mu, double initial_time,
                                         double relative_tolerance, double absolute_tolerance,
                                         const std::optional<double>& maximum_step) {
    return propagate_single<1>(&propagate_kepler_dynamics_row, state, final_time, {mu}, initial_time,
                               relative_tolerance, absolute_tolerance, maximum_step);
}

PyObject* propagate_cr3bp_body(const FloatSeq& state, double final_time, double mu, double initial_time,
                               double relative_tolerance, double absolute_tolerance,
                               const std::optional<double>& maximum_step) {
    return propagate_single<1>(&propagate_cr3bp_row, state, final_time, {mu}, initial_time, relative_tolerance,
                               absolute_tolerance, maximum_step);
}

PyObject* propagate_bcp_body(const FloatSeq& state, double final_time, double mu, double mu_sun, double rho_sun,
                             double omega_sun, double initial_time, double relative_tolerance,
                             double absolute_tolerance, const std::optional<double>& maximum_step) {
    return propagate_single<4>(&propagate_bcp_row, state, final_time, {mu, mu_sun, rho_sun, omega_sun},
                               initial_time, relative_tolerance, absolute_tolerance, maximum_step);
}

PyObject* propagate_kepler_dynamics_with_stm_body(const FloatSeq& state, double final_time, double mu,
                                                  double initial_time, double relative_tolerance,
                                                  double absolute_tolerance,
                                                  const std::optional<double>& maximum_step) {
    return propagate_single_with_stm<1>(&propagate_kepler_dynamics_with_stm_row, state, final_time, {mu},
                                        initial_time, relative_tolerance, absolute_tolerance, maximum_step);
}

PyObject* propagate_cr3bp_with_stm_body(const FloatSeq& state, double final_time, double mu, double initial_time,
                                        double relative_tolerance, double absolute_tolerance,
                                        const std::optional<double>& maximum_step) {
    return propagate_single_with_stm<1>(&propagate_cr3bp_with_stm_row, state, final_time, {mu}, initial_time,
                                        relative_tolerance, absolute_tolerance, maximum_step);
}

PyObject* propagate_bcp_with_stm_body(const FloatSeq& state, double final_time, double mu, double mu_sun,
                                      double rho_sun, double omega_sun, double initial_time,
                                      double relative_tolerance, double absolute_tolerance,
                                      const std::optional<double>& maximum_step) {
    return propagate_single_with_stm<4>(&propagate_bcp_with_stm_row, state, final_time,
                                        {mu, mu_sun, rho_sun, omega_sun}, initial_time, relative_tolerance,
                                        absolute_tolerance, maximum_step);
}

// ---------------------------------------------------------------------------
// Batches: the rows and their final times are copied with the lock held, then
// the core batch runs without it.

template <std::size_t P>
PyObject* propagate_batch(StateBatch<P> propagate, const Array2& states, const Array1& final_times,
                          const Parameters<P>& parameters, double initial_time, double relative_tolerance,
                          double absolute_tolerance, const std::optional<double>& maximum_step,
                          std::uint64_t workers) {
    ORVIK_PY_TRY(const Rows<Vec6> rows, read_rows<6>(states));
    ORVIK_PY_TRY(const Rows<double> times, read_values(final_times, rows.size()));
    const IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    return to_array(
        without_gil([&] { return propagate(rows, times, parameters, initial_time, options, workers); }));
}

template <std::size_t P>
PyObject* propagate_batch_with_stm(StmBatch<P> propagate, const Array2& states, const Array1& final_times,
                                   const Parameters<P>& parameters, double initial_time, double relative_tolerance,
                                   double absolute_tolerance, const std::optional<double>& maximum_step,
                                   std::uint64_t workers) {
    ORVIK_PY_TRY(const Rows<Vec6> rows, read_rows<6>(states));
    ORVIK_PY_TRY(const Rows<double> times, read_values(final_times, rows.size()));
    const IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    ORVIK_PY_TRY(NaturalStmRows columns, without_gil([&] {
                     return propagate(rows, times, parameters, initial_time, options, workers);
                 }));
    return pair(to_array(std::move(columns.states)), to_array(std::move(columns.stms)));
}

PyObject* propagate_kepler_dynamics_batch_body(const Array2& states, const Array1& final_times, double mu,
                                               double initial_time, double relative_tolerance,
                                               double absolute_tolerance, const std::optional<double>& maximum_step,
                                               std::uint64_t workers) {
    return propagate_batch<1>(&propagate_kepler_dynamics_batch, states, final_times, {mu}, initial_time,
                              relative_tolerance, absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_cr3bp_batch_body(const Array2& states, const Array1& final_times, double mu, double initial_time,
                                     double relative_tolerance, double absolute_tolerance,
                                     const std::optional<double>& maximum_step, std::uint64_t workers) {
    return propagate_batch<1>(&propagate_cr3bp_batch, states, final_times, {mu}, initial_time, relative_tolerance,
                              absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_bcp_batch_body(const Array2& states, const Array1& final_times, double mu, double mu_sun,
                                   double rho_sun, double omega_sun, double initial_time, double relative_tolerance,
                                   double absolute_tolerance, const std::optional<double>& maximum_step,
                                   std::uint64_t workers) {
    return propagate_batch<4>(&propagate_bcp_batch, states, final_times, {mu, mu_sun, rho_sun, omega_sun},
                              initial_time, relative_tolerance, absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_kepler_dynamics_with_stm_batch_body(const Array2& states, const Array1& final_times, double mu,
                                                        double initial_time, double relative_tolerance,
                                                        double absolute_tolerance,
                                                        const std::optional<double>& maximum_step,
                                                        std::uint64_t workers) {
    return propagate_batch_with_stm<1>(&propagate_kepler_dynamics_with_stm_batch, states, final_times, {mu},
                                       initial_time, relative_tolerance, absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_cr3bp_with_stm_batch_body(const Array2& states, const Array1& final_times, double mu,
                                              double initial_time, double relative_tolerance,
                                              double absolute_tolerance, const std::optional<double>& maximum_step,
                                              std::uint64_t workers) {
    return propagate_batch_with_stm<1>(&propagate_cr3bp_with_stm_batch, states, final_times, {mu}, initial_time,
                                       relative_tolerance, absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_bcp_with_stm_batch_body(const Array2& states, const Array1& final_times, double mu,
                                            double mu_sun, double rho_sun, double omega_sun, double initial_time,
                                            double relative_tolerance, double absolute_tolerance,
                                            const std::optional<double>& maximum_step, std::uint64_t workers) {
    return propagate_batch_with_stm<4>(&propagate_bcp_with_stm_batch, states, final_times,
                                       {mu, mu_sun, rho_sun, omega_sun}, initial_time, relative_tolerance,
                                       absolute_tolerance, maximum_step, workers);
}

}  // namespace

ORVIK_DEF(propagate_kepler_dynamics, propagate_kepler_dynamics_body,
          "propagate_kepler_dynamics(state, final_time, mu, initial_time=0.0, relative_tolerance=1e-12, "
          "absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Adaptively propagate evaluated two-body dynamics.");
ORVIK_DEF(propagate_cr3bp, propagate_cr3bp_body,
          "propagate_cr3bp(state, final_time, mu, initial_time=0.0, relative_tolerance=1e-12, "
          "absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Adaptively propagate CR3BP dynamics.");
ORVIK_DEF(propagate_bcp, propagate_bcp_body,
          "propagate_bcp(state, final_time, mu, mu_sun, rho_sun, omega_sun, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Adaptively propagate time-dependent bicircular dynamics.");
ORVIK_DEF(propagate_kepler_dynamics_batch, propagate_kepler_dynamics_batch_body,
          "propagate_kepler_dynamics_batch(states, final_times, mu, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, workers=0)\n--\n\n"
          "Batch-propagate evaluated two-body dynamics.");
ORVIK_DEF(propagate_cr3bp_batch, propagate_cr3bp_batch_body,
          "propagate_cr3bp_batch(states, final_times, mu, initial_time=0.0, relative_tolerance=1e-12, "
          "absolute_tolerance=1e-12, maximum_step=None, workers=0)\n--\n\n"
          "Batch-propagate CR3BP dynamics.");
ORVIK_DEF(propagate_bcp_batch, propagate_bcp_batch_body,
          "propagate_bcp_batch(states, final_times, mu, mu_sun, rho_sun, omega_sun, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, workers=0)\n--\n\n"
          "Batch-propagate bicircular dynamics.");

ORVIK_DEF(propagate_kepler_dynamics_with_stm, propagate_kepler_dynamics_with_stm_body,
          "propagate_kepler_dynamics_with_stm(state, final_time, mu, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Propagate evaluated two-body dynamics with a 6 \u00d7 6 STM.");
ORVIK_DEF(propagate_cr3bp_with_stm, propagate_cr3bp_with_stm_body,
          "propagate_cr3bp_with_stm(state, final_time, mu, initial_time=0.0, relative_tolerance=1e-12, "
          "absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Propagate CR3BP dynamics with a 6 \u00d7 6 STM.");
ORVIK_DEF(propagate_bcp_with_stm, propagate_bcp_with_stm_body,
          "propagate_bcp_with_stm(state, final_time, mu, mu_sun, rho_sun, omega_sun, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Propagate bicircular dynamics with a 6 \u00d7 6 STM.");
ORVIK_DEF(propagate_kepler_dynamics_with_stm_batch, propagate_kepler_dynamics_with_stm_batch_body,
          "propagate_kepler_dynamics_with_stm_batch(states, final_times, mu, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, workers=0)\n--\n\n"
          "Batch-propagate evaluated two-body dynamics and STMs.");
ORVIK_DEF(propagate_cr3bp_with_stm_batch, propagate_cr3bp_with_stm_batch_body,
          "propagate_cr3bp_with_stm_batch(states, final_times, mu, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, workers=0)\n--\n\n"
          "Batch-propagate CR3BP dynamics and STMs.");
ORVIK_DEF(propagate_bcp_with_stm_batch, propagate_bcp_with_stm_batch_body,
          "propagate_bcp_with_stm_batch(states, final_times, mu, mu_sun, rho_sun, omega_sun, "
          "initial_time=0.0, relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, "
          "workers=0)\n--\n\n"
          "Batch-propagate bicircular dynamics and STMs.");

}  // namespace orvik::py
