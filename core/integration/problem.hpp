// The records shared by every integrator: the options, one propagation
// request and its result, and the interface a dynamics model presents to the
// integrators.
//
// Models are plain stateless types checked by the `DynamicsModel` concept; the
// engines are templates instantiated per model, so every stage calls the model
// directly on fixed-size arrays.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "../error.hpp"
#include "../math/finite.hpp"

namespace orvik {

// ---------------------------------------------------------------------------
// Options, requests and results
// ---------------------------------------------------------------------------

struct IntegrationOptions {
    double relative_tolerance = 1e-12;
    double absolute_tolerance = 1e-12;
    std::optional<double> initial_step;  // unset: the integrator chooses
    std::optional<double> maximum_step;  // unset: unbounded
    std::uint64_t maximum_steps = 100000;
    std::uint64_t maximum_rejections = 100;
};

// Checks the tolerances, the optional steps and the two counts, in that order.
// Errors: NonFinite / InvalidArgument ("must be greater than zero") named
// "relative_tolerance", "absolute_tolerance", "initial_step", "maximum_step";
// InvalidArgument "maximum_steps" / "maximum_rejections".
Status validate_integration_options(const IntegrationOptions& options);

// One interval of a model with N state values and P parameters. The final time
// may precede the initial time (backward propagation) or equal it.
template <std::size_t N, std::size_t P>
struct PropagationProblem {
    double initial_time = 0.0;
    double final_time = 0.0;
    std::array<double, N> initial_state{};
    std::array<double, P> parameters{};
};

template <std::size_t N>
struct PropagationResult {
    double final_time = 0.0;
    std::array<double, N> final_state{};
    std::uint64_t evaluations = 0;
    std::uint64_t accepted_steps = 0;
    std::uint64_t rejected_steps = 0;
};

// ---------------------------------------------------------------------------
// The model interface
// ---------------------------------------------------------------------------

// A = df/dx (N x N) and B = df/dp (N x P), both row-major.
template <std::size_t N, std::size_t P>
struct ModelJacobians {
    std::array<double, N * N> a{};
    std::array<double, N * P> b{};
};

// A model fixes `state_size` (N) and `parameter_size` (P) and provides, as
// const member (or static) functions:
//   name()                 -> const char*, a text of static storage duration
//   validate(t, x, p)      -> Status
//   rhs(t, x, p)           -> Result<std::array<double, N>>  (validates first;
//                             Overflow on a non-finite derivative)
// A differentiable model adds
//   jacobians(t, x, p)     -> Result<ModelJacobians<N, P>>   (validates first)
// with x a std::array<double, N> and p a std::array<double, P>.
template <class M>
concept DynamicsModel = requires(const M& model, double t, const std::array<double, M::state_size>& x,
                                 const std::array<double, M::parameter_size>& p) {
    { M::state_size } -> std::convertible_to<std::size_t>;
    { M::parameter_size } -> std::convertible_to<std::size_t>;
    { model.name() } -> std::convertible_to<const char*>;
    { model.validate(t, x, p) } -> std::same_as<Status>;
    { model.rhs(t, x, p) } -> std::same_as<Result<std::array<double, M::state_size>>>;
};

template <class M>
concept DifferentiableDynamicsModel =
    DynamicsModel<M> && requires(const M& model, double t, const std::array<double, M::state_size>& x,
                                 const std::array<double, M::parameter_size>& p) {
        { model.jacobians(t, x, p) } -> std::same_as<Result<ModelJacobians<M::state_size, M::parameter_size>>>;
    };

// A model may also say when an error-controlled propagation has reached one of
// its bodies (the state lies so near a singular point that the requested
// accuracy can no longer be met there), or will reach one before the final
// time of the run:
//   encounter(t, x, p, options, final_time) -> Status  (the model's own error,
//                                     such as SingularGeometry naming the distance)
// The Runge-Kutta drivers run it at the initial point and after every accepted
// step, and end the propagation with its error. It only reads the state, so a
// run it never refuses takes exactly the steps it would take without it.
template <class M>
concept EncounterCheckingModel =
    DynamicsModel<M> && requires(const M& model, double t, const std::array<double, M::state_size>& x,
                                 const std::array<double, M::parameter_size>& p, const IntegrationOptions& options) {
        { model.encounter(t, x, p, options, t) } -> std::same_as<Status>;
    };

template <DynamicsModel M>
using ModelProblem = PropagationProblem<M::state_size, M::parameter_size>;

template <DynamicsModel M>
using ModelResult = PropagationResult<M::state_size>;

// Finite times, state and parameters (NonFinite "initial_time", "final_time",
// "initial_state", "parameters"), then the options, then the model's own check
// at the initial time and state, whose error is returned unchanged.
template <DynamicsModel M>
Status validate_propagation_problem(const M& model, const ModelProblem<M>& problem,
                                    const IntegrationOptions& options);

// ---------------------------------------------------------------------------
// Implementation of the templates
// ---------------------------------------------------------------------------

template <DynamicsModel M>
Status validate_propagation_problem(const M& model, const ModelProblem<M>& problem,
                                    const IntegrationOptions& options) {
    ORVIK_CHECK(require_finite(problem.initial_time, "initial_time"));
    ORVIK_CHECK(require_finite(problem.final_time, "final_time"));
    ORVIK_CHECK(require_finite(problem.initial_state, "initial_state"));
    ORVIK_CHECK(require_finite(problem.parameters, "parameters"));
    ORVIK_CHECK(validate_integration_options(options));
    return model.validate(problem.initial_time, problem.initial_state, problem.parameters);
}

}  // namespace orvik
