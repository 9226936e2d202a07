// Numerical propagation of one time interval: the options and request records
// shared by every integrator, the interface a dynamics model presents to them,
// the adaptive Dormand-Prince propagation engine and the propagation of a state
// together with its sensitivity matrix.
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
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "error.hpp"
#include "integration/dop853.hpp"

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

// The options of every propagation requested from Python: the caller's
// tolerances and maximum step, no initial step, 100000 steps, 100 rejections.
inline IntegrationOptions caller_propagation_options(double relative_tolerance, double absolute_tolerance,
                                                     std::optional<double> maximum_step) {
    IntegrationOptions options;
    options.relative_tolerance = relative_tolerance;
    options.absolute_tolerance = absolute_tolerance;
    options.initial_step.reset();
    options.maximum_step = maximum_step;
    options.maximum_steps = 100000;
    options.maximum_rejections = 100;
    return options;
}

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
// Adaptive propagation engine
// ---------------------------------------------------------------------------

// Keeps the first error raised by the model inside the integrator's right-hand
// side calls. Written at most once; `take` empties it.
class FirstErrorSlot {
public:
    bool has_error() const noexcept { return error_.has_value(); }
    // Stores `error` unless an error is already held.
    void store(CoreError error) {
        if (!error_) error_.emplace(std::move(error));
    }
    std::optional<CoreError> take() {
        std::optional<CoreError> out = std::move(error_);
        error_.reset();
        return out;
    }

private:
    std::optional<CoreError> error_;
};

// IntegrationFailed(name, "propagation produced a non-finite state") when any
// value of `state` is NaN or infinite.
template <std::size_t N>
Status check_final_state_finite(const char* name, const std::array<double, N>& state);

// IntegrationFailed(name, failure text), the text unchanged.
CoreError plain_solver_error(const char* name, const Dop853Failure& failure);

// IntegrationFailed(name, "backend returned no final state").
CoreError missing_final_state_error(const char* name);

// Checks sample times for a dense-output propagation from initial_time to
// final_time. Errors: InvalidArgument "evaluation_times", NonFinite
// "evaluation_time".
Status validate_evaluation_times(std::span<const double> times, double initial_time, double final_time);

// The integrator's right-hand side for a model: evaluates the model, keeping the
// first failure (a model error, or a non-finite derivative) in the slot and
// answering NaN from then on without evaluating the model.
template <DynamicsModel M>
class OdeRhsClosure {
public:
    static constexpr std::size_t N = M::state_size;
    using State = std::array<double, N>;
    using Parameters = std::array<double, M::parameter_size>;

    OdeRhsClosure(const M& model, const Parameters& parameters, FirstErrorSlot& slot)
        : model_(&model), parameters_(&parameters), slot_(&slot) {}

    void operator()(double t, const State& y, State& dy) const;

private:
    const M* model_;
    const Parameters* parameters_;
    FirstErrorSlot* slot_;
};

template <DynamicsModel M>
OdeRhsClosure<M> ode_rhs_closure(const M& model, const std::array<double, M::parameter_size>& parameters,
                                 FirstErrorSlot& slot) {
    return OdeRhsClosure<M>(model, parameters, slot);
}

// Propagates the request from its initial to its final time (either order) with
// the adaptive Dormand-Prince 8(5,3) integrator.
template <DynamicsModel M>
Result<ModelResult<M>> propagate_adaptive(const M& model, const ModelProblem<M>& problem,
                                          const IntegrationOptions& options);

// ---------------------------------------------------------------------------
// Variational propagation
// ---------------------------------------------------------------------------

// A state of N values with its N x M sensitivity matrix (row-major). As an
// integrator vector its components are the state values, then the rows.
template <std::size_t N, std::size_t M>
struct AugmentedState {
    static constexpr std::size_t state_size = N;
    static constexpr std::size_t columns = M;
    static constexpr std::size_t components = N + N * M;

    std::array<double, N> state{};
    std::array<double, N * M> sensitivities{};

    double& operator[](std::size_t c) noexcept { return c < N ? state[c] : sensitivities[c - N]; }
    double operator[](std::size_t c) const noexcept { return c < N ? state[c] : sensitivities[c - N]; }
};

template <std::size_t N, std::size_t M>
struct SensitivityResult {
    double final_time = 0.0;
    AugmentedState<N, M> final_state{};
    std::uint64_t evaluations = 0;
    std::uint64_t accepted_steps = 0;
    std::uint64_t rejected_steps = 0;
};

// "AugmentedState { state: [..], sensitivities: [[..], ..] }", numbers written
// as in the integrator's failure texts.
template <std::size_t N, std::size_t M>
std::string augmented_state_debug(const AugmentedState<N, M>& y);

// y <- y + h k (a product, then a separate sum).
template <std::size_t N, std::size_t M>
void augmented_axpy(AugmentedState<N, M>& y, const AugmentedState<N, M>& k, double h);
// y <- h y.
template <std::size_t N, std::size_t M>
void augmented_scale(AugmentedState<N, M>& y, double h);
// Sum over the components of (a - b)^2.
template <std::size_t N, std::size_t M>
double augmented_distance_sq(const AugmentedState<N, M>& a, const AugmentedState<N, M>& b);
// Sum over the components of (e / (atol + rtol * max(|y|, |y_new|)))^2, the
// maximum ignoring a NaN operand.
template <std::size_t N, std::size_t M>
double augmented_error_sum(const AugmentedState<N, M>& y, const AugmentedState<N, M>& y_new,
                           const AugmentedState<N, M>& e, double atol, double rtol);

// NonFinite(name) when any of the values is NaN or infinite.
Status check_matrix_finite(const char* name, std::span<const double> values);
// NonFinite "parameter_seeds" when any seed is NaN or infinite.
Status check_parameter_seeds_finite(std::span<const double> seeds);
// IntegrationFailed(name, failure text), the text unchanged.
CoreError variational_solver_error(const char* name, const Dop853Failure& failure);
// IntegrationFailed(name, "backend returned no sensitivity state").
CoreError missing_sensitivity_state_error(const char* name);

// The integrator's right-hand side of the state and its variational equation
// dS/dt = A S + B P, keeping the first failure in the slot.
template <DifferentiableDynamicsModel Model, std::size_t M>
class VariationalRhsClosure {
public:
    static constexpr std::size_t N = Model::state_size;
    static constexpr std::size_t K = Model::parameter_size;
    using State = AugmentedState<N, M>;
    using Parameters = std::array<double, K>;
    using Seeds = std::array<double, K * M>;

    VariationalRhsClosure(const Model& model, const Parameters& parameters, const Seeds& seeds,
                          FirstErrorSlot& slot)
        : model_(&model), parameters_(&parameters), seeds_(&seeds), slot_(&slot) {}

    void operator()(double t, const State& y, State& dy) const;

private:
    const Model* model_;
    const Parameters* parameters_;
    const Seeds* seeds_;
    FirstErrorSlot* slot_;
};

template <std::size_t M, DifferentiableDynamicsModel Model>
VariationalRhsClosure<Model, M> variational_rhs_closure(
    const Model& model, const std::array<double, Model::parameter_size>& parameters,
    const std::array<double, Model::parameter_size * M>& seeds, FirstErrorSlot& slot) {
    return VariationalRhsClosure<Model, M>(model, parameters, seeds, slot);
}

// Propagates the state and its N x M sensitivities S0 under the parameter seeds
// P (k x M, row-major, k the model's parameter count).
template <DifferentiableDynamicsModel Model, std::size_t M>
Result<SensitivityResult<Model::state_size, M>> propagate_variational(
    const Model& model, const ModelProblem<Model>& problem, const IntegrationOptions& options,
    const std::array<double, Model::state_size * M>& initial_sensitivities,
    const std::array<double, Model::parameter_size * M>& parameter_seeds);

// The state and its transition matrix Phi(final_time, initial_time) under the
// natural models: the propagation above from the 6 x 6 identity with zero
// parameter seeds. Parameters: [mu] for the two-body and three-body models,
// [mu, mu_sun, rho_sun, omega_sun] for the bicircular model.
Result<SensitivityResult<6, 6>> integrate_kepler_dynamics_with_sensitivities(
    const std::array<double, 6>& initial_state, const std::array<double, 1>& parameters,
    const IntegrationOptions& options, double initial_time, double final_time);
Result<SensitivityResult<6, 6>> integrate_cr3bp_with_sensitivities(const std::array<double, 6>& initial_state,
                                                                   const std::array<double, 1>& parameters,
                                                                   const IntegrationOptions& options,
                                                                   double initial_time, double final_time);
Result<SensitivityResult<6, 6>> integrate_bcp_with_sensitivities(const std::array<double, 6>& initial_state,
                                                                 const std::array<double, 4>& parameters,
                                                                 const IntegrationOptions& options,
                                                                 double initial_time, double final_time);

// ---------------------------------------------------------------------------
// Implementation of the templates
// ---------------------------------------------------------------------------

template <std::size_t N, std::size_t M>
struct Dop853Vector<AugmentedState<N, M>> {
    using State = AugmentedState<N, M>;
    static constexpr std::size_t size = State::components;
    static std::string text(const State& y) { return augmented_state_debug(y); }
    static double error_sum(const State& y, const State& y_new, const State& e, double atol, double rtol) {
        return augmented_error_sum(y, y_new, e, atol, rtol);
    }
    static double distance_sq(const State& a, const State& b) { return augmented_distance_sq(a, b); }
};

namespace detail {

// The integrator settings of a propagation.
Dop853Settings dop853_settings(const IntegrationOptions& options);

template <std::size_t K>
void fill_nan(std::array<double, K>& values) {
    values.fill(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace detail

template <DynamicsModel M>
Status validate_propagation_problem(const M& model, const ModelProblem<M>& problem,
                                    const IntegrationOptions& options) {
    if (!std::isfinite(problem.initial_time)) return CoreError::non_finite("initial_time");
    if (!std::isfinite(problem.final_time)) return CoreError::non_finite("final_time");
    for (double v : problem.initial_state) {
        if (!std::isfinite(v)) return CoreError::non_finite("initial_state");
    }
    for (double v : problem.parameters) {
        if (!std::isfinite(v)) return CoreError::non_finite("parameters");
    }
    ORVIK_CHECK(validate_integration_options(options));
    return model.validate(problem.initial_time, problem.initial_state, problem.parameters);
}

template <std::size_t N>
Status check_final_state_finite(const char* name, const std::array<double, N>& state) {
    for (double v : state) {
        if (!std::isfinite(v)) {
            return CoreError::integration_failed(name, "propagation produced a non-finite state");
        }
    }
    return ok_status();
}

template <DynamicsModel M>
void OdeRhsClosure<M>::operator()(double t, const State& y, State& dy) const {
    if (slot_->has_error()) {
        detail::fill_nan(dy);
        return;
    }
    auto derivative = model_->rhs(t, y, *parameters_);
    if (!derivative.ok()) {
        slot_->store(std::move(derivative).error());
        detail::fill_nan(dy);
        return;
    }
    dy = derivative.value();
    for (double v : dy) {
        if (!std::isfinite(v)) {
            slot_->store(CoreError::integration_failed(model_->name(),
                                                       "right-hand side returned a non-finite derivative"));
            detail::fill_nan(dy);
            return;
        }
    }
}

template <DynamicsModel M>
Result<ModelResult<M>> propagate_adaptive(const M& model, const ModelProblem<M>& problem,
                                          const IntegrationOptions& options) {
    constexpr std::size_t N = M::state_size;
    ORVIK_CHECK(validate_propagation_problem(model, problem, options));
    if (problem.initial_time == problem.final_time) {
        ModelResult<M> result;
        result.final_time = problem.initial_time;
        result.final_state = problem.initial_state;
        return result;
    }

    FirstErrorSlot slot;
    auto rhs = ode_rhs_closure(model, problem.parameters, slot);
    const Dop853Settings settings = detail::dop853_settings(options);
    std::optional<std::pair<double, std::array<double, N>>> last;
    auto keep_last = [&](double t, const std::array<double, N>& y, const Dop853Dense<std::array<double, N>>*) {
        last.emplace(t, y);
    };
    Dop853Counters counters;
    std::optional<Dop853Failure> failure =
        dop853_integrate(rhs, problem.initial_time, problem.initial_state, problem.final_time, settings,
                         keep_last, counters);

    if (std::optional<CoreError> stored = slot.take()) return std::move(*stored);
    if (failure) return plain_solver_error(model.name(), *failure);
    if (!last) return missing_final_state_error(model.name());
    ORVIK_CHECK(check_final_state_finite(model.name(), last->second));
    ModelResult<M> result;
    result.final_time = last->first;
    result.final_state = last->second;
    result.evaluations = counters.evaluations;
    result.accepted_steps = counters.accepted_steps;
    result.rejected_steps = counters.rejected_steps;
    return result;
}

template <std::size_t N, std::size_t M>
std::string augmented_state_debug(const AugmentedState<N, M>& y) {
    std::string out = "AugmentedState { state: ";
    out += format_state_values(y.state);
    out += ", sensitivities: [";
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) out += ", ";
        out += format_state_values(std::span<const double>(y.sensitivities.data() + i * M, M));
    }
    out += "] }";
    return out;
}

template <std::size_t N, std::size_t M>
void augmented_axpy(AugmentedState<N, M>& y, const AugmentedState<N, M>& k, double h) {
    for (std::size_t c = 0; c < N; ++c) {
        const double step = h * k.state[c];
        y.state[c] = y.state[c] + step;
    }
    for (std::size_t c = 0; c < N * M; ++c) {
        const double step = h * k.sensitivities[c];
        y.sensitivities[c] = y.sensitivities[c] + step;
    }
}

template <std::size_t N, std::size_t M>
void augmented_scale(AugmentedState<N, M>& y, double h) {
    for (double& v : y.state) v = h * v;
    for (double& v : y.sensitivities) v = h * v;
}

template <std::size_t N, std::size_t M>
double augmented_distance_sq(const AugmentedState<N, M>& a, const AugmentedState<N, M>& b) {
    double sum = 0.0;
    for (std::size_t c = 0; c < N; ++c) {
        const double d = a.state[c] - b.state[c];
        sum += d * d;
    }
    for (std::size_t c = 0; c < N * M; ++c) {
        const double d = a.sensitivities[c] - b.sensitivities[c];
        sum += d * d;
    }
    return sum;
}

template <std::size_t N, std::size_t M>
double augmented_error_sum(const AugmentedState<N, M>& y, const AugmentedState<N, M>& y_new,
                           const AugmentedState<N, M>& e, double atol, double rtol) {
    using State = AugmentedState<N, M>;
    // One running sum in component order: the state, then the sensitivity rows.
    double sum = 0.0;
    for (std::size_t c = 0; c < State::components; ++c) {
        const double scale = atol + rtol * std::fmax(std::fabs(y[c]), std::fabs(y_new[c]));
        const double q = e[c] / scale;
        sum += q * q;
    }
    return sum;
}

template <DifferentiableDynamicsModel Model, std::size_t M>
void VariationalRhsClosure<Model, M>::operator()(double t, const State& y, State& dy) const {
    auto fail = [&](CoreError error) {
        slot_->store(std::move(error));
        detail::fill_nan(dy.state);
        detail::fill_nan(dy.sensitivities);
    };
    if (slot_->has_error()) {
        detail::fill_nan(dy.state);
        detail::fill_nan(dy.sensitivities);
        return;
    }
    auto derivative = model_->rhs(t, y.state, *parameters_);
    if (!derivative.ok()) return fail(std::move(derivative).error());
    dy.state = derivative.value();
    auto jacobians = model_->jacobians(t, y.state, *parameters_);
    if (!jacobians.ok()) return fail(std::move(jacobians).error());
    const auto& a = jacobians.value().a;
    const auto& b = jacobians.value().b;
    const auto& seeds = *seeds_;
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < M; ++j) {
            double as = 0.0;
            for (std::size_t q = 0; q < N; ++q) as += a[i * N + q] * y.sensitivities[q * M + j];
            double bp = 0.0;
            for (std::size_t l = 0; l < K; ++l) bp += b[i * K + l] * seeds[l * M + j];
            dy.sensitivities[i * M + j] = as + bp;
        }
    }
    bool finite = true;
    for (double v : dy.state) finite = finite && std::isfinite(v);
    for (double v : dy.sensitivities) finite = finite && std::isfinite(v);
    if (!finite) {
        fail(CoreError::integration_failed(model_->name(),
                                           "variational right-hand side returned a non-finite derivative"));
    }
}

template <DifferentiableDynamicsModel Model, std::size_t M>
Result<SensitivityResult<Model::state_size, M>> propagate_variational(
    const Model& model, const ModelProblem<Model>& problem, const IntegrationOptions& options,
    const std::array<double, Model::state_size * M>& initial_sensitivities,
    const std::array<double, Model::parameter_size * M>& parameter_seeds) {
    constexpr std::size_t N = Model::state_size;
    using State = AugmentedState<N, M>;
    ORVIK_CHECK(validate_propagation_problem(model, problem, options));
    ORVIK_CHECK(check_matrix_finite("initial_sensitivities", initial_sensitivities));
    ORVIK_CHECK(check_parameter_seeds_finite(parameter_seeds));

    State y0;
    y0.state = problem.initial_state;
    y0.sensitivities = initial_sensitivities;
    if (problem.initial_time == problem.final_time) {
        SensitivityResult<N, M> result;
        result.final_time = problem.initial_time;
        result.final_state = y0;
        return result;
    }

    FirstErrorSlot slot;
    auto rhs = variational_rhs_closure<M>(model, problem.parameters, parameter_seeds, slot);
    const Dop853Settings settings = detail::dop853_settings(options);
    std::optional<std::pair<double, State>> last;
    auto keep_last = [&](double t, const State& y, const Dop853Dense<State>*) { last.emplace(t, y); };
    Dop853Counters counters;
    std::optional<Dop853Failure> failure =
        dop853_integrate(rhs, problem.initial_time, y0, problem.final_time, settings, keep_last, counters);

    if (std::optional<CoreError> stored = slot.take()) return std::move(*stored);
    if (failure) return variational_solver_error(model.name(), *failure);
    if (!last) return missing_sensitivity_state_error(model.name());
    ORVIK_CHECK(check_final_state_finite(model.name(), last->second.state));
    ORVIK_CHECK(check_matrix_finite("sensitivities", last->second.sensitivities));
    SensitivityResult<N, M> result;
    result.final_time = last->first;
    result.final_state = last->second;
    result.evaluations = counters.evaluations;
    result.accepted_steps = counters.accepted_steps;
    result.rejected_steps = counters.rejected_steps;
    return result;
}

}  // namespace orvik
