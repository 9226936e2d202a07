// The adaptive Dormand-Prince propagation engine: one interval of any
// `DynamicsModel`, the first-error right-hand side it integrates, and the
// error records of its failures.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "../error.hpp"
#include "../math/finite.hpp"
#include "dop853.hpp"
#include "problem.hpp"

namespace orvik {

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
// Implementation of the templates
// ---------------------------------------------------------------------------

namespace detail {

// The integrator settings of a propagation.
Dop853Settings dop853_settings(const IntegrationOptions& options);

template <std::size_t K>
void fill_nan(std::array<double, K>& values) {
    values.fill(std::numeric_limits<double>::quiet_NaN());
}

// The model's encounter check at an accepted point (EncounterCheckingModel):
// false, with its error in the slot, when the state has reached a body. Always
// true for a model without the check.
template <DynamicsModel M>
bool accept_point(const M& model, double t, const std::array<double, M::state_size>& state,
                  const std::array<double, M::parameter_size>& parameters, const IntegrationOptions& options,
                  double final_time, FirstErrorSlot& slot) {
    if constexpr (EncounterCheckingModel<M>) {
        Status reached = model.encounter(t, state, parameters, options, final_time);
        if (!reached.ok()) {
            slot.store(std::move(reached).error());
            return false;
        }
    } else {
        (void)model, (void)t, (void)state, (void)parameters, (void)options, (void)final_time, (void)slot;
    }
    return true;
}

}  // namespace detail

template <std::size_t N>
Status check_final_state_finite(const char* name, const std::array<double, N>& state) {
    if (!all_finite(state)) return CoreError::integration_failed(name, "propagation produced a non-finite state");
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
    if (!all_finite(dy)) {
        slot_->store(
            CoreError::integration_failed(model_->name(), "right-hand side returned a non-finite derivative"));
        detail::fill_nan(dy);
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
        return detail::accept_point(model, t, y, problem.parameters, options, problem.final_time, slot);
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
}  // namespace orvik
