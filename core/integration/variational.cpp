/*
 * Builds the error reported when the integrator produces no sensitivity state.
 */
#include "variational.hpp"

namespace orvik {

CoreError missing_sensitivity_state_error(const char* name) {
    return CoreError::integration_failed(name, "backend returned no sensitivity state");
}

}  // namespace orvik
