/*
 * Error records and input checks for the adaptive propagation, and the mapping of integration
 * options onto the Dormand-Prince integrator's settings.
 */
#include "adaptive.hpp"

#include <cmath>
#include <limits>

namespace orvik {

CoreError plain_solver_error(const char* name, const Dop853Failure& failure) {
    return CoreError::integration_failed(name, failure.text);
}

CoreError missing_final_state_error(const char* name) {
    return CoreError::integration_failed(name, "backend returned no final state");
}

Status validate_evaluation_times(std::span<const double> times, double initial_time, double final_time) {
    if (times.empty()) return CoreError::invalid_argument("evaluation_times", "must contain at least one time");
    // A zero-length interval admits only the one sample at its single time.
    if (initial_time == final_time) {
        if (times.size() == 1 && times[0] == initial_time) return ok_status();
        return CoreError::invalid_argument("evaluation_times",
                                           "a zero-duration propagation accepts only the initial time");
    }
    // Bounds and sign come from the pair, so backward runs check alike: initial 10, final 0 and
    // times {8, 3} give direction -1 and -(3 - 8) = 5 > 0, which passes, while {3, 8} fails.
    const double lo = std::fmin(initial_time, final_time);
    const double hi = std::fmax(initial_time, final_time);
    const double direction = final_time > initial_time ? 1.0 : -1.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        // Tested first because a NaN fails both comparisons below and would pass the interval
        // check.
        if (!std::isfinite(t)) return CoreError::non_finite("evaluation_time");
        if (t < lo || t > hi) {
            return CoreError::invalid_argument("evaluation_times",
                                               "all times must lie in the closed propagation interval");
        }
        // The non-strict test also rejects a repeated time.
        if (i > 0 && direction * (t - times[i - 1]) <= 0.0) {
            return CoreError::invalid_argument("evaluation_times",
                                               "times must be strictly monotone in the propagation direction");
        }
    }
    return ok_status();
}

namespace detail {

Dop853Settings dop853_settings(const IntegrationOptions& options) {
    Dop853Settings settings;
    settings.relative_tolerance = options.relative_tolerance;
    settings.absolute_tolerance = options.absolute_tolerance;
    settings.initial_step = options.initial_step.value_or(0.0);
    // The minimum step is zero whatever the options hold, and an unset maximum step becomes
    // infinity, leaving steps uncapped.
    settings.minimum_step = 0.0;
    settings.maximum_step = options.maximum_step.value_or(std::numeric_limits<double>::infinity());
    settings.maximum_steps = options.maximum_steps;
    settings.maximum_rejections = options.maximum_rejections;
    return settings;
}

}  // namespace detail

}  // namespace orvik
