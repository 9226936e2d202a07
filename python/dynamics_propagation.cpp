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
#include <vector>

#include "../core/batch.hpp"
#include "../core/dynamics/natural.hpp"
#include "../core/integration.hpp"
#include "../core/integration/taylor/systems.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

namespace {

// ---------------------------------------------------------------------------
// The two propagations of a natural model

template <class Model>
using NaturalProblem = PropagationProblem<6, Model::parameter_size>;

using Stm = std::array<std::array<double, 6>, 6>;

// Holds one propagation result, with the transition matrix reshaped from the flat sensitivity
// vector into rows. Both fields value-initialise to zero.
struct StateWithStm {
    Vec6 state{};
    Stm stm{};
};

// Plain propagation: the model's entry point with the Taylor switch set.
constexpr bool USE_TAYLOR = true;

// The first parameter is an unnamed tag: the templates call integrate_plain(Model{}, ...), and the
// model type picks the overload. A new model therefore needs its own integrate_plain and
// integrate_sensitivities overloads, and it must be default-constructible and expose
// parameter_size.
Result<PropagationResult<6>> integrate_plain(const KeplerDynamics&, const NaturalProblem<KeplerDynamics>& problem,
                                             const IntegrationOptions& options) {
    return integrate_kepler_dynamics(USE_TAYLOR, problem, options);
}
Result<PropagationResult<6>> integrate_plain(const Cr3bpDynamics&, const NaturalProblem<Cr3bpDynamics>& problem,
                                             const IntegrationOptions& options) {
    return integrate_cr3bp(USE_TAYLOR, problem, options);
}
Result<PropagationResult<6>> integrate_plain(const BcpDynamics&, const NaturalProblem<BcpDynamics>& problem,
                                             const IntegrationOptions& options) {
    return integrate_bcp(USE_TAYLOR, problem, options);
}

// Propagation of the state with its transition matrix: the model's variational
// entry point (from the identity with zero parameter seeds).
Result<SensitivityResult<6, 6>> integrate_sensitivities(const KeplerDynamics&,
                                                        const NaturalProblem<KeplerDynamics>& problem,
                                                        const IntegrationOptions& options) {
    // The variational entry points take the problem's fields separately, in an order different
    // from PropagationProblem: state, parameters, options, then initial and final time.
    return integrate_kepler_dynamics_with_sensitivities(problem.initial_state, problem.parameters, options,
                                                        problem.initial_time, problem.final_time);
}
Result<SensitivityResult<6, 6>> integrate_sensitivities(const Cr3bpDynamics&,
                                                        const NaturalProblem<Cr3bpDynamics>& problem,
                                                        const IntegrationOptions& options) {
    return integrate_cr3bp_with_sensitivities(problem.initial_state, problem.parameters, options,
                                              problem.initial_time, problem.final_time);
}
Result<SensitivityResult<6, 6>> integrate_sensitivities(const BcpDynamics&,
                                                        const NaturalProblem<BcpDynamics>& problem,
                                                        const IntegrationOptions& options) {
    return integrate_bcp_with_sensitivities(problem.initial_state, problem.parameters, options,
                                            problem.initial_time, problem.final_time);
}

template <class Model>
Result<StateWithStm> integrate_with_stm(const NaturalProblem<Model>& problem, const IntegrationOptions& options) {
    // The Model{} tag reaches the matching integrate_sensitivities overload. A failed propagation
    // is returned unchanged through ORVIK_TRY before any reshaping.
    ORVIK_TRY(auto result, integrate_sensitivities(Model{}, problem, options));
    StateWithStm out;
    out.state = result.final_state.state;
    // The flat sensitivities are read row by row: matrix entry (i, j) comes from index i * 6 + j.
    // For example, (1, 2) comes from index 8 and (5, 5) from index 35, the last of 36.
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 6; ++j) out.stm[i][j] = result.final_state.sensitivities[i * 6 + j];
    }
    return out;
}

template <class Model>
NaturalProblem<Model> make_problem(const Vec6& state, double initial_time, double final_time,
                                   const std::array<double, Model::parameter_size>& parameters) {
    // Only the four fields set below are filled in; any other field of PropagationProblem keeps
    // its default.
    NaturalProblem<Model> problem;
    problem.initial_time = initial_time;
    problem.final_time = final_time;
    problem.initial_state = state;
    // The array size comes from Model::parameter_size. The brace lists in the _body functions,
    // {mu} or {mu, mu_sun, rho_sun, omega_sun}, fill it in that order.
    problem.parameters = parameters;
    return problem;
}

// ---------------------------------------------------------------------------
// Single states

template <class Model>
PyObject* propagate_single(const FloatSeq& state, double final_time,
                           const std::array<double, Model::parameter_size>& parameters, double initial_time,
                           double relative_tolerance, double absolute_tolerance,
                           const std::optional<double>& maximum_step) {
    // Converted while the lock is held. A failure returns from the function through ORVIK_PY_TRY
    // before the lock is ever released.
    ORVIK_PY_TRY(Vec6 s, fixed<6>(state));
    const auto problem = make_problem<Model>(s, initial_time, final_time, parameters);
    // caller_propagation_options keeps the caller's tolerances and maximum step. It leaves the
    // initial step unset and fixes the limits at 100000 steps and 100 rejections.
    const IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    // Only the integration runs without the lock. The problem and options are plain C++ values
    // built beforehand; they are captured by reference and stay alive until without_gil returns.
    ORVIK_PY_TRY(PropagationResult<6> result,
                 without_gil([&] { return integrate_plain(Model{}, problem, options); }));
    // Only the final state goes back to Python; the rest of the PropagationResult is dropped.
    return to_py(result.final_state);
}

// Shares every step with propagate_single except the integration call and the two-part result.
template <class Model>
PyObject* propagate_single_with_stm(const FloatSeq& state, double final_time,
                                    const std::array<double, Model::parameter_size>& parameters, double initial_time,
                                    double relative_tolerance, double absolute_tolerance,
                                    const std::optional<double>& maximum_step) {
    ORVIK_PY_TRY(Vec6 s, fixed<6>(state));
    const auto problem = make_problem<Model>(s, initial_time, final_time, parameters);
    const IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    // The reshape into StateWithStm also runs without the lock, because integrate_with_stm does it
    // before returning.
    ORVIK_PY_TRY(StateWithStm result, without_gil([&] { return integrate_with_stm<Model>(problem, options); }));
    // Returns a pair: the final state first, then the 6 x 6 matrix that to_py builds from the row
    // arrays.
    return pair(to_py(result.state), to_py(result.stm));
}

PyObject* propagate_kepler_dynamics_body(const FloatSeq& state, double final_time, double mu, double initial_time,
                                         double relative_tolerance, double absolute_tolerance,
                                         const std::optional<double>& maximum_step) {
    // The Kepler and CR3BP bodies wrap their single mu in a one-element brace list.
    return propagate_single<KeplerDynamics>(state, final_time, {mu}, initial_time, relative_tolerance,
                                            absolute_tolerance, maximum_step);
}

PyObject* propagate_cr3bp_body(const FloatSeq& state, double final_time, double mu, double initial_time,
                               double relative_tolerance, double absolute_tolerance,
                               const std::optional<double>& maximum_step) {
    return propagate_single<Cr3bpDynamics>(state, final_time, {mu}, initial_time, relative_tolerance,
                                           absolute_tolerance, maximum_step);
}

PyObject* propagate_bcp_body(const FloatSeq& state, double final_time, double mu, double mu_sun, double rho_sun,
                             double omega_sun, double initial_time, double relative_tolerance,
                             double absolute_tolerance, const std::optional<double>& maximum_step) {
    // The Python argument order puts mu_sun, rho_sun and omega_sun before initial_time. The brace
    // list keeps that order for the bicircular parameter array.
    return propagate_single<BcpDynamics>(state, final_time, {mu, mu_sun, rho_sun, omega_sun}, initial_time,
                                         relative_tolerance, absolute_tolerance, maximum_step);
}

PyObject* propagate_kepler_dynamics_with_stm_body(const FloatSeq& state, double final_time, double mu,
                                                  double initial_time, double relative_tolerance,
                                                  double absolute_tolerance,
                                                  const std::optional<double>& maximum_step) {
    // Same argument mapping as propagate_kepler_dynamics_body; only the template called differs.
    return propagate_single_with_stm<KeplerDynamics>(state, final_time, {mu}, initial_time, relative_tolerance,
                                                     absolute_tolerance, maximum_step);
}

PyObject* propagate_cr3bp_with_stm_body(const FloatSeq& state, double final_time, double mu, double initial_time,
                                        double relative_tolerance, double absolute_tolerance,
                                        const std::optional<double>& maximum_step) {
    return propagate_single_with_stm<Cr3bpDynamics>(state, final_time, {mu}, initial_time, relative_tolerance,
                                                    absolute_tolerance, maximum_step);
}

PyObject* propagate_bcp_with_stm_body(const FloatSeq& state, double final_time, double mu, double mu_sun,
                                      double rho_sun, double omega_sun, double initial_time,
                                      double relative_tolerance, double absolute_tolerance,
                                      const std::optional<double>& maximum_step) {
    return propagate_single_with_stm<BcpDynamics>(state, final_time, {mu, mu_sun, rho_sun, omega_sun},
                                                  initial_time, relative_tolerance, absolute_tolerance,
                                                  maximum_step);
}

// ---------------------------------------------------------------------------
// Batches: the rows and their final times are copied with the lock held, then
// every row is propagated without it.

template <class Model>
PyObject* propagate_batch(const Array2& states, const Array1& final_times,
                          const std::array<double, Model::parameter_size>& parameters, double initial_time,
                          double relative_tolerance, double absolute_tolerance,
                          const std::optional<double>& maximum_step, std::uint64_t workers) {
    // The rows are read first because read_values needs their count, so that final time i goes
    // with state row i. Every row shares the single initial_time.
    ORVIK_PY_TRY(const Rows<Vec6> rows, read_rows<6>(states));
    ORVIK_PY_TRY(const Rows<double> times, read_values(final_times, rows.size()));
    // Built once and read by every worker.
    const IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    return to_array(without_gil([&] {
        // The explicit Result<Vec6> return type lets the lambda's two exits, the failure passed
        // out by ORVIK_TRY and the plain final state, share one type.
        return run_batch<Vec6>(rows.size(), workers, [&](std::size_t i) -> Result<Vec6> {
            // Each row builds its own problem inside the worker call, so no problem object is
            // shared between rows.
            const auto problem = make_problem<Model>(rows[i], initial_time, times[i], parameters);
            // Only the final state is kept; each row's PropagationResult is dropped after this.
            ORVIK_TRY(PropagationResult<6> result, integrate_plain(Model{}, problem, options));
            return result.final_state;
        });
    }));
}

template <class Model>
PyObject* propagate_batch_with_stm(const Array2& states, const Array1& final_times,
                                   const std::array<double, Model::parameter_size>& parameters, double initial_time,
                                   double relative_tolerance, double absolute_tolerance,
                                   const std::optional<double>& maximum_step, std::uint64_t workers) {
    // Reads the rows and times with the same row-count pairing as propagate_batch.
    ORVIK_PY_TRY(const Rows<Vec6> rows, read_rows<6>(states));
    ORVIK_PY_TRY(const Rows<double> times, read_values(final_times, rows.size()));
    const IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    // Two separate vectors, so that the states and the matrices become two separate output arrays.
    struct Columns {
        std::vector<Vec6> states;
        std::vector<Stm> matrices;
    };
    // The results are split into the two output buffers before the lock is retaken.
    ORVIK_PY_TRY(Columns columns, without_gil([&]() -> Result<Columns> {
                     // run_batch's result is unwrapped inside the lambda. If it reports a failure,
                     // ORVIK_TRY returns it from the lambda and no columns are built.
                     ORVIK_TRY(std::vector<StateWithStm> results,
                               run_batch<StateWithStm>(rows.size(), workers, [&](std::size_t i) {
                                   const auto problem =
                                       make_problem<Model>(rows[i], initial_time, times[i], parameters);
                                   return integrate_with_stm<Model>(problem, options);
                               }));
                     // Both vectors are sized to the result count up front and filled by index, so
                     // position i in each column matches position i of results.
                     Columns out{std::vector<Vec6>(results.size()), std::vector<Stm>(results.size())};
                     for (std::size_t i = 0; i < results.size(); ++i) {
                         out.states[i] = results[i].state;
                         out.matrices[i] = results[i].stm;
                     }
                     return out;
                 }));
    // to_array runs only after without_gil has returned. The pair holds the states array first,
    // then the matrices array.
    return pair(to_array(std::move(columns.states)), to_array(std::move(columns.matrices)));
}

// The batch bodies mirror the single ones. They take an array of final times in place of one final
// time, and they add a workers count that is passed on to run_batch.
PyObject* propagate_kepler_dynamics_batch_body(const Array2& states, const Array1& final_times, double mu,
                                               double initial_time, double relative_tolerance,
                                               double absolute_tolerance, const std::optional<double>& maximum_step,
                                               std::uint64_t workers) {
    return propagate_batch<KeplerDynamics>(states, final_times, {mu}, initial_time, relative_tolerance,
                                           absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_cr3bp_batch_body(const Array2& states, const Array1& final_times, double mu, double initial_time,
                                     double relative_tolerance, double absolute_tolerance,
                                     const std::optional<double>& maximum_step, std::uint64_t workers) {
    return propagate_batch<Cr3bpDynamics>(states, final_times, {mu}, initial_time, relative_tolerance,
                                          absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_bcp_batch_body(const Array2& states, const Array1& final_times, double mu, double mu_sun,
                                   double rho_sun, double omega_sun, double initial_time, double relative_tolerance,
                                   double absolute_tolerance, const std::optional<double>& maximum_step,
                                   std::uint64_t workers) {
    // The four bicircular values go into the brace list in the same order as in
    // propagate_bcp_body.
    return propagate_batch<BcpDynamics>(states, final_times, {mu, mu_sun, rho_sun, omega_sun}, initial_time,
                                        relative_tolerance, absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_kepler_dynamics_with_stm_batch_body(const Array2& states, const Array1& final_times, double mu,
                                                        double initial_time, double relative_tolerance,
                                                        double absolute_tolerance,
                                                        const std::optional<double>& maximum_step,
                                                        std::uint64_t workers) {
    return propagate_batch_with_stm<KeplerDynamics>(states, final_times, {mu}, initial_time, relative_tolerance,
                                                    absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_cr3bp_with_stm_batch_body(const Array2& states, const Array1& final_times, double mu,
                                              double initial_time, double relative_tolerance,
                                              double absolute_tolerance, const std::optional<double>& maximum_step,
                                              std::uint64_t workers) {
    return propagate_batch_with_stm<Cr3bpDynamics>(states, final_times, {mu}, initial_time, relative_tolerance,
                                                   absolute_tolerance, maximum_step, workers);
}

PyObject* propagate_bcp_with_stm_batch_body(const Array2& states, const Array1& final_times, double mu,
                                            double mu_sun, double rho_sun, double omega_sun, double initial_time,
                                            double relative_tolerance, double absolute_tolerance,
                                            const std::optional<double>& maximum_step, std::uint64_t workers) {
    return propagate_batch_with_stm<BcpDynamics>(states, final_times, {mu, mu_sun, rho_sun, omega_sun},
                                                 initial_time, relative_tolerance, absolute_tolerance, maximum_step,
                                                 workers);
}

}  // namespace

// The signature line shows initial_time 0.0, both tolerances 1e-12 and maximum_step None. Whatever
// the maximum_step optional holds is stored unchanged in the options by
// caller_propagation_options.
ORVIK_DEF(propagate_kepler_dynamics, propagate_kepler_dynamics_body,
          "propagate_kepler_dynamics(state, final_time, mu, initial_time=0.0, relative_tolerance=1e-12, "
          "absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Adaptively propagate evaluated two-body dynamics.");
ORVIK_DEF(propagate_cr3bp, propagate_cr3bp_body,
          "propagate_cr3bp(state, final_time, mu, initial_time=0.0, relative_tolerance=1e-12, "
          "absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Adaptively propagate CR3BP dynamics.");
// The bicircular parameters sit between mu and initial_time here too, matching
// propagate_bcp_body's parameter order.
ORVIK_DEF(propagate_bcp, propagate_bcp_body,
          "propagate_bcp(state, final_time, mu, mu_sun, rho_sun, omega_sun, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Adaptively propagate time-dependent bicircular dynamics.");
// The batch forms take final_times as an array, one value per state row, and add workers=0 at the
// end.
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

// The _with_stm functions go through integrate_with_stm and return the final state and the 6 x 6
// matrix as a pair.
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
// The batch _with_stm functions return a pair of arrays: all final states, then all matrices, both
// in result order.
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

#undef ORVIK_PROPAGATION_OPTIONS

}  // namespace orvik::py
