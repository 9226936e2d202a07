/*
 * Checks integration options before a propagation and stops at the first failing check, through
 * ORVIK_CHECK. Tolerances come first, then the optional steps, then the two counts.
 */
#include "problem.hpp"

#include <cmath>

namespace orvik {

namespace {

Status check_positive(double value, const char* name) {
    // The finiteness test comes first, so NaN and infinities report NonFinite rather than the
    // greater-than-zero error.
    if (!std::isfinite(value)) return CoreError::non_finite(name);
    if (!(value > 0.0)) return CoreError::invalid_argument(name, "must be greater than zero");
    return ok_status();
}

}  // namespace

Status validate_integration_options(const IntegrationOptions& options) {
    ORVIK_CHECK(check_positive(options.relative_tolerance, "relative_tolerance"));
    ORVIK_CHECK(check_positive(options.absolute_tolerance, "absolute_tolerance"));
    // Steps are checked only when set. An unset step is left to the integrator or taken as
    // unbounded.
    if (options.initial_step) ORVIK_CHECK(check_positive(*options.initial_step, "initial_step"));
    if (options.maximum_step) ORVIK_CHECK(check_positive(*options.maximum_step, "maximum_step"));
    if (options.maximum_steps == 0) {
        return CoreError::invalid_argument("maximum_steps", "must be greater than zero");
    }
    if (options.maximum_rejections == 0) {
        return CoreError::invalid_argument("maximum_rejections", "must be greater than zero");
    }
    return ok_status();
}

}  // namespace orvik
