// The integration options of the propagations requested from Python.
#pragma once

#include <optional>

#include "../../core/integration/problem.hpp"

namespace orvik {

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

}  // namespace orvik
