// Analytic Jacobians between Cartesian states and modified equinoctial
// elements, formed by forward-mode differentiation of the conversions.
// Element [i][j] is the partial of output component i with respect to input j.
#pragma once

#include <cstdint>
#include <vector>

#include "../error.hpp"
#include "../math/linalg.hpp"
#include "elements.hpp"

namespace orvik {

// d(p, f, g, h, k, L) / d(x, y, z, vx, vy, vz).
Result<Mat6> cartesian_to_modified_equinoctial_jacobian(const CartesianState& state, bool retrograde, double mu);

// d(x, y, z, vx, vy, vz) / d(p, f, g, h, k, L).
Result<Mat6> modified_equinoctial_to_cartesian_jacobian(const ModifiedEquinoctialElements& elements,
                                                        bool retrograde, double mu);

Result<Rows<Mat6>> cartesian_to_modified_equinoctial_jacobian_batch(
    std::span<const CartesianState> states, bool retrograde, double mu, std::uint64_t workers);

Result<Rows<Mat6>> modified_equinoctial_to_cartesian_jacobian_batch(
    std::span<const ModifiedEquinoctialElements> elements, bool retrograde, double mu, std::uint64_t workers);

}  // namespace orvik
