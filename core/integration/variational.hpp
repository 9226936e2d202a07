// Propagation of a state together with its sensitivity matrix: the augmented
// state the integrator advances and the variational driver over any
// `DifferentiableDynamicsModel`.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "../error.hpp"
#include "../math/finite.hpp"
#include "adaptive.hpp"
#include "dop853.hpp"
#include "problem.hpp"

namespace orvik {

// A state of N values with its N x M sensitivity matrix (row-major). As an
// integrator vector its components are the state values, then the rows.
template <std::size_t N, std::size_t M>
struct AugmentedState {
    // With N = 6 and M = 7 the integrator sees 6 + 42 = 48 components: the state first, then the
    // sensitivity rows.
    static constexpr std::size_t state_size = N;
    static constexpr std::size_t columns = M;
    static constexpr std::size_t components = N + N * M;

    std::array<double, N> state{};
    std::array<double, N * M> sensitivities{};

    // Component c below N is state[c]; otherwise it is sensitivities[c - N]. With N = 6 and M = 7,
    // c = 9 is row 0, column 3 of the matrix. c must be below components.
    double& operator[](std::size_t c) noexcept { return c < N ? state[c] : sensitivities[c - N]; }
    double operator[](std::size_t c) const noexcept { return c < N ? state[c] : sensitivities[c - N]; }
};

// The counters stay zero when the initial and final times are equal, because no integration runs.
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

    // Only the addresses are kept, so the model, parameters, seeds and slot must outlive the
    // closure and every call made through it.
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

// M cannot be deduced from the arguments and is given explicitly, as in
// variational_rhs_closure<M>(...); Model is deduced.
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

// ---------------------------------------------------------------------------
// Implementation of the templates
// ---------------------------------------------------------------------------

template <std::size_t N, std::size_t M>
struct Dop853Vector<AugmentedState<N, M>> {
    using State = AugmentedState<N, M>;
    // Exposes the augmented state to the DOP853 engine as one flat vector of components, so the
    // engine needs no knowledge of the matrix layout.
    static constexpr std::size_t size = State::components;
    static std::string text(const State& y) { return augmented_state_debug(y); }
    static void axpy(State& y, const State& k, double h) { augmented_axpy(y, k, h); }
    static void scale(State& y, double h) { augmented_scale(y, h); }
    static double error_sum(const State& y, const State& y_new, const State& e, double atol, double rtol) {
        return augmented_error_sum(y, y_new, e, atol, rtol);
    }
    static double distance_sq(const State& a, const State& b) { return augmented_distance_sq(a, b); }
};

template <std::size_t N, std::size_t M>
std::string augmented_state_debug(const AugmentedState<N, M>& y) {
    std::string out = "AugmentedState { state: ";
    out += format_state_values(y.state);
    out += ", sensitivities: [";
    // Each of the N rows is the span of M values starting at i * M, written as its own list and
    // separated by commas.
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) out += ", ";
        out += format_state_values(std::span<const double>(y.sensitivities.data() + i * M, M));
    }
    out += "] }";
    return out;
}

template <std::size_t N, std::size_t M>
void augmented_axpy(AugmentedState<N, M>& y, const AugmentedState<N, M>& k, double h) {
    // The product is stored before the sum, following the order the declaration states, separately
    // for the state and then the sensitivities.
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
        // fmax returns the other operand when one is NaN. With atol = 1e-12, rtol = 1e-9, |y| = 2
        // and |y_new| = 3, scale = 1e-12 + 3e-9.
        const double scale = atol + rtol * std::fmax(std::fabs(y[c]), std::fabs(y_new[c]));
        const double q = e[c] / scale;
        sum += q * q;
    }
    return sum;
}

template <DifferentiableDynamicsModel Model, std::size_t M>
void VariationalRhsClosure<Model, M>::operator()(double t, const State& y, State& dy) const {
    // On failure the derivative is made entirely NaN after the error is stored, so the integrator
    // sees a non-finite step and the caller finds the error in the slot.
    auto fail = [&](CoreError error) {
        slot_->store(std::move(error));
        detail::fill_nan(dy.state);
        detail::fill_nan(dy.sensitivities);
    };
    // Once any call has failed, later calls skip the model and return NaN, so the slot keeps the
    // first error.
    if (slot_->has_error()) {
        detail::fill_nan(dy.state);
        detail::fill_nan(dy.sensitivities);
        return;
    }
    // The Jacobians are requested only after the state derivative succeeds. Their a block is N x N
    // and their b block is N x K, both row-major.
    auto derivative = model_->rhs(t, y.state, *parameters_);
    if (!derivative.ok()) return fail(std::move(derivative).error());
    dy.state = derivative.value();
    auto jacobians = model_->jacobians(t, y.state, *parameters_);
    if (!jacobians.ok()) return fail(std::move(jacobians).error());
    const auto& a = jacobians.value().a;
    const auto& b = jacobians.value().b;
    const auto& seeds = *seeds_;
    // Entry (i, j) of dS/dt is row i of A times column j of S, plus row i of B times column j of
    // the seeds P. The seeds are constant over the whole propagation.
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < M; ++j) {
            double as = 0.0;
            for (std::size_t q = 0; q < N; ++q) as += a[i * N + q] * y.sensitivities[q * M + j];
            double bp = 0.0;
            for (std::size_t l = 0; l < K; ++l) bp += b[i * K + l] * seeds[l * M + j];
            dy.sensitivities[i * M + j] = as + bp;
        }
    }
    // The check runs after every entry is written. A NaN or infinity anywhere replaces the whole
    // derivative with NaN and records this error.
    if (!all_finite(dy.state) || !all_finite(dy.sensitivities)) {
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
    // The checks run in this order and the first failure is returned as it stands: problem and
    // options, then initial sensitivities, then seeds.
    ORVIK_CHECK(validate_propagation_problem(model, problem, options));
    ORVIK_CHECK(require_finite(initial_sensitivities, "initial_sensitivities"));
    ORVIK_CHECK(require_finite(parameter_seeds, "parameter_seeds"));

    State y0;
    y0.state = problem.initial_state;
    y0.sensitivities = initial_sensitivities;
    // When the times are equal the input is returned unchanged with zero counters. Neither the
    // integrator nor the model is called.
    if (problem.initial_time == problem.final_time) {
        SensitivityResult<N, M> result;
        result.final_time = problem.initial_time;
        result.final_state = y0;
        return result;
    }

    // The right-hand side and the point callback share this slot. A model error from either is
    // reported ahead of the integrator's own failure.
    FirstErrorSlot slot;
    auto rhs = variational_rhs_closure<M>(model, problem.parameters, parameter_seeds, slot);
    const Dop853Settings settings = detail::dop853_settings(options);
    std::optional<std::pair<double, State>> last;
    // Each accepted point overwrites `last`, so after the run it holds the latest point. The
    // callback's answer comes from accept_point on the state part only.
    auto keep_last = [&](double t, const State& y, const Dop853Dense<State>*) {
        last.emplace(t, y);
        return detail::accept_point(model, t, y.state, problem.parameters, options, problem.final_time, slot);
    };
    Dop853Counters counters;
    std::optional<Dop853Failure> failure =
        dop853_integrate(rhs, problem.initial_time, y0, problem.final_time, settings, keep_last, counters);

    // Errors take precedence in this order: a stored model error, then an integrator failure, then
    // no accepted point at all.
    if (std::optional<CoreError> stored = slot.take()) return std::move(*stored);
    if (failure) return plain_solver_error(model.name(), *failure);
    if (!last) return missing_sensitivity_state_error(model.name());
    // Both parts of the final augmented state must be finite. A non-finite sensitivity is reported
    // under the name "sensitivities".
    ORVIK_CHECK(check_final_state_finite(model.name(), last->second.state));
    ORVIK_CHECK(require_finite(last->second.sensitivities, "sensitivities"));
    SensitivityResult<N, M> result;
    // The final time is the time of the last accepted point, not the requested final time.
    result.final_time = last->first;
    result.final_state = last->second;
    result.evaluations = counters.evaluations;
    result.accepted_steps = counters.accepted_steps;
    result.rejected_steps = counters.rejected_steps;
    return result;
}

}  // namespace orvik
