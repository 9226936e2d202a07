// Conversions of a two-body orbit between Cartesian states, classical
// (Keplerian) elements and modified equinoctial elements.
//
// CartesianState              [x, y, z, vx, vy, vz]
// ClassicalElements           [a, e, i, Omega, omega, nu]   (a < 0 for e > 1)
// ModifiedEquinoctialElements [p, f, g, h, k, L]
//
// The retrograde flag of the equinoctial elements travels beside them: false
// selects the direct set (I = +1), true the retrograde set (I = -1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../math/linalg.hpp"

namespace orvik {

using CartesianState = Vec6;
using ClassicalElements = Vec6;
using ModifiedEquinoctialElements = Vec6;

// Below this magnitude a denominator of the equinoctial node components is
// treated as zero (2^-49).
inline constexpr double ELEMENT_SINGULARITY_THRESHOLD = 0x1p-49;

// Default latitude tolerance of cartesian_to_classical, 2^-45 (about 2.8e-14
// rad, 128 eps). omega, nu and u lie in [0, 2pi]: each is rounded to within
// an ulp of 2pi (4 eps) after its own rounding of a few eps, and the sum
// omega + nu, its difference with u and the wrap by the double 2pi add up to
// 10 eps more, under 32 eps all told. Four times that leaves room for the few
// eps that the sine and cosine of nu carry from their dot products; a larger
// miss means omega and nu were taken from inconsistent sources (an
// eccentricity vector of noise level against r.v), and u - omega then
// describes the state where nu did not.
inline constexpr double CLASSICAL_LATITUDE_TOLERANCE = 0x1p-45;

// The six values unchanged when all are finite, else Overflow(context).
Result<Vec6> ensure_finite_elements(const char* context, const Vec6& values);

// Index of the component of largest magnitude (the later one on a tie);
// nothing for an empty slice.
std::optional<std::size_t> argmax_abs(std::span<const double> values);

// Finite values, e >= 0, not parabolic (a != 0, e != 1), and the sign
// convention a > 0 for e < 1, a < 0 for e > 1. Angles are not tested.
Status validate_classical_elements(const ClassicalElements& elements);

// Inclination within [0, pi].
Status check_inclination(double inclination);

// Classical elements of a state. Near-circular states carry an eccentricity
// vector that is mostly rounding noise; omega (taken from that vector) and
// nu (sine from r.v, cosine from the vector) may then fail to add up to the
// argument of latitude u. Where the wrapped difference (omega + nu) - u exceeds
// latitude_tolerance radians, nu is re-derived as u - omega (in [0, 2pi]), so
// that the set still describes the state; elsewhere the elements are the
// usual ones, bit for bit. u is measured from the same node direction as omega.
// (A NaN tolerance never re-derives; a negative one always does.)
Result<ClassicalElements> cartesian_to_classical(const Vec6& state, double mu, double latitude_tolerance);

// The above with CLASSICAL_LATITUDE_TOLERANCE (the rounding of u and of the
// sum) widened by the rounding omega takes from its arccosine, 4 eps / |sin
// omega| and at most sqrt(8 eps): a miss that omega's own rounding explains
// near omega = 0 or pi keeps the usual nu.
Result<ClassicalElements> cartesian_to_classical(const CartesianState& state, double mu);

// Checks only mu, the hyperbolic asymptote and the semilatus rectum: callers
// validate the elements first (validate_classical_elements).
Result<CartesianState> classical_to_cartesian(const ClassicalElements& elements, double mu);

// validate_classical_elements, the inclination check, then classical_to_cartesian.
Result<CartesianState> validated_classical_to_cartesian(const ClassicalElements& elements, double mu);

Result<ModifiedEquinoctialElements> classical_to_modified_equinoctial(const ClassicalElements& elements,
                                                                      bool retrograde);

Result<ClassicalElements> modified_equinoctial_to_classical(const ModifiedEquinoctialElements& elements,
                                                            bool retrograde);

Result<ModifiedEquinoctialElements> cartesian_to_modified_equinoctial(const CartesianState& state,
                                                                      bool retrograde, double mu);

Result<CartesianState> modified_equinoctial_to_cartesian(const ModifiedEquinoctialElements& elements,
                                                         bool retrograde, double mu);

// Batch drivers: one row operation per input row (the scalar conversion with
// the shared mu and flag), results in row order or the lowest failing row's error.
Result<Rows<ClassicalElements>> cartesian_to_classical_batch(std::span<const CartesianState> states,
                                                             double mu, std::uint64_t workers);
Result<Rows<CartesianState>> classical_to_cartesian_batch(std::span<const ClassicalElements> elements,
                                                          double mu, std::uint64_t workers);
Result<Rows<ModifiedEquinoctialElements>> classical_to_modified_equinoctial_batch(
    std::span<const ClassicalElements> elements, bool retrograde, std::uint64_t workers);
Result<Rows<ClassicalElements>> modified_equinoctial_to_classical_batch(
    std::span<const ModifiedEquinoctialElements> elements, bool retrograde, std::uint64_t workers);
Result<Rows<ModifiedEquinoctialElements>> cartesian_to_modified_equinoctial_batch(
    std::span<const CartesianState> states, bool retrograde, double mu, std::uint64_t workers);
Result<Rows<CartesianState>> modified_equinoctial_to_cartesian_batch(
    std::span<const ModifiedEquinoctialElements> elements, bool retrograde, double mu, std::uint64_t workers);

}  // namespace orvik
