#include "variational.hpp"

#include <cmath>

namespace orvik {

Status check_matrix_finite(const char* name, std::span<const double> values) {
    return require_finite(values, name);
}

Status check_parameter_seeds_finite(std::span<const double> seeds) {
    return check_matrix_finite("parameter_seeds", seeds);
}

CoreError missing_sensitivity_state_error(const char* name) {
    return CoreError::integration_failed(name, "backend returned no sensitivity state");
}

}  // namespace orvik
