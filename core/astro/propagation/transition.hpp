// The measures both forms of the transition matrix are judged by: the units of their estimates (the
// initial radius and speed), the sizes of a matrix's blocks, and the test that a matrix keeps the
// closed forms' promise in those units and as returned. Not part of the interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "../../math/linalg.hpp"
#include "closed_forms.hpp"

namespace orvik::transition {

// The unit of the rounding bounds: 2^-52, twice the unit roundoff (the states' EPS).
constexpr double ROUNDING = closed_form::EPS;

// The largest row sum of |I - 3 u u^T| over unit vectors u, the gravity gradient
// mu / r^3 (I - 3 u u^T) per unit of mu / r^3: row i is |1 - 3 u_i^2| + 3 |u_i| (|u_j| + |u_k|), at
// most h(c) = |1 - 3 c^2| + 3 c sqrt(2 (1 - c^2)) for |u_i| = c. With c = sin s, h is
// 0.5 - 1.5 cos 2s + (3 / sqrt 2) sin 2s where 3 c^2 >= 1, whose largest value is
// 0.5 + sqrt(2.25 + 4.5) = (1 + 3 sqrt 3) / 2 = 3.0981 (at c^2 = 0.789); where 3 c^2 < 1 it reaches
// (3 sqrt 3 - 1) / 2 = 2.098. An entry of G x is at most this times mu / r^3 times the largest of x;
// the constant lies above the maximum by far more than the rounding of the products it multiplies.
constexpr double GRAVITY_GRADIENT_ROW_SUM = 3.1;

// A matrix is returned only when its estimated error, times this margin, stays below the
// closed forms' promised 1e-6 of its size. The estimates bound the error relative to the largest
// entry in units of the initial length |r0| and speed |v0|, which is the promise, and `resolved`
// judges them there: those units follow the orbit, not the caller's, so the same orbit gets the
// same verdict in any units. (The matrix as returned in the caller's units has entry (i, j) the
// scaled one times d_i / d_j, d the length for position rows and columns, the speed for velocity
// ones; its largest entry depends on the caller's units, and no verdict is taken from it.)
constexpr double ERROR_MARGIN = 10.0;
using closed_form::PROMISED_ACCURACY;

inline bool resolved(double error) { return error * ERROR_MARGIN < PROMISED_ACCURACY; }

// The largest magnitudes of phi's four 3x3 blocks: [0] position-position, [1] position-velocity,
// [2] velocity-position, [3] velocity-velocity.
struct BlockSizes {
    double b[4];
};

inline BlockSizes block_sizes(const Mat6& phi) {
    BlockSizes out{{0.0, 0.0, 0.0, 0.0}};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            out.b[0] = std::max(out.b[0], std::fabs(phi[i][j]));
            out.b[1] = std::max(out.b[1], std::fabs(phi[i][j + 3]));
            out.b[2] = std::max(out.b[2], std::fabs(phi[i + 3][j]));
            out.b[3] = std::max(out.b[3], std::fabs(phi[i + 3][j + 3]));
        }
    return out;
}

// The largest entry of phi in units of the initial length and speed: phi[i][j] d_j / d_i.
// Rounding is monotone, so the largest of |phi_ij| * c over a block is the block's largest
// magnitude times c, bit for bit: each block is scaled once.
inline double scaled_size(const BlockSizes& blocks, double length, double speed) {
    const double ratio = speed / length;  // d_j / d_i for a velocity column and a position row
    const double inverse = length / speed;
    return std::max(std::max(blocks.b[0], blocks.b[1] * ratio), std::max(blocks.b[2] * inverse, blocks.b[3]));
}

// The speed unit of the comparison: |v0|, or the circular speed at r0 for a state at rest.
inline double speed_unit(const Vec6& state, double length, double mu) {
    const double speed = std::sqrt((state[3] * state[3] + state[4] * state[4]) + state[5] * state[5]);
    return speed > 0.0 ? speed : std::sqrt(mu / length);
}

// The verdict for an estimate by block: `error` bounds the entries of each block of phi in
// units of the initial length and speed (not relative to the size), indexed as block_sizes; the
// largest of the four is taken against the size in those units.
inline bool block_resolved(const BlockSizes& error, const Mat6& phi, const Vec6& state, double mu) {
    const double length = std::sqrt((state[0] * state[0] + state[1] * state[1]) + state[2] * state[2]);
    const double speed = speed_unit(state, length, mu);
    const double scaled = scaled_size(block_sizes(phi), length, speed);
    const double worst = std::max(std::max(error.b[0], error.b[1]), std::max(error.b[2], error.b[3]));
    return scaled > 0.0 && resolved(worst / scaled);
}

// Whether a matrix formed in some units (`state` and `mu` the initial state and mu there) is carried
// when returned with its position-velocity block times 2^time_exponent and its velocity-position
// block times 2^-time_exponent (the caller's units of an arc formed in other units; 0 as formed):
// finite there, and each block's rounding into the subnormal range there (at most 2^-1075 an
// entry, and at most the entry itself) within 2^-25 of the largest entry in the promise's measure
// (units of the initial radius and speed). A block far below the largest entry may so fall into the
// subnormal range, or to zero, and the matrix still keeps the promise (closed_forms.hpp: the rule
// for vectors).
inline bool matrix_carried(const Mat6& phi, const Vec6& state, double mu, int time_exponent) {
    constexpr double largest = std::numeric_limits<double>::max();
    const BlockSizes blocks = block_sizes(phi);
    // As formed, a block whose largest entry is at least 2^-1000 rounds by at most 2^-75 of that
    // entry, and so of the matrix's largest in the measure: carried, whatever the measure.
    if (time_exponent == 0 &&
        std::min(std::min(blocks.b[0], blocks.b[1]), std::min(blocks.b[2], blocks.b[3])) >= 0x1p-1000 &&
        std::max(std::max(blocks.b[0], blocks.b[1]), std::max(blocks.b[2], blocks.b[3])) <= largest) [[likely]]
        return true;
    const double length = std::sqrt((state[0] * state[0] + state[1] * state[1]) + state[2] * state[2]);
    const double speed = speed_unit(state, length, mu);
    const double size = scaled_size(blocks, length, speed);
    if (!(size <= largest)) return false;
    const int exponents[4] = {0, time_exponent, -time_exponent, 0};
    const double measure[4] = {1.0, speed / length, length / speed, 1.0};  // d_j / d_i of each block
    for (int b = 0; b < 4; ++b) {
        // A block within 2^-25 of the largest entry in the measure is carried whatever its rounding
        // (an entry rounds by at most 2^-1075 there, and by at most itself; one that overflows there
        // is held at the largest double, below, which in the measure lies within that bound too,
        // the block's size there being above it). Any other block must stay finite and round within it.
        if (blocks.b[b] * measure[b] <= 0x1p-25 * size) continue;
        if (!(std::ldexp(blocks.b[b], exponents[b]) <= largest)) return false;
        if (!(std::ldexp(measure[b], -1050 - exponents[b]) <= size)) return false;
    }
    return true;
}

// A matrix formed in `arc`'s units in the caller's: an overflow of `context` where it is not carried
// there (matrix_carried), else its off-diagonal blocks scaled, an entry of a negligible block that
// overflows there held at the largest double of its sign.
inline Status matrix_to_callers(Mat6& phi, const closed_form::ArcInUnits& arc, const char* context) {
    if (!matrix_carried(phi, arc.state, arc.mu, arc.units.time)) return CoreError::overflow(context);
    constexpr double largest = std::numeric_limits<double>::max();
    auto scaled = [](double value, int exponent) {
        const double out = std::ldexp(value, exponent);
        return std::isfinite(out) ? out : std::copysign(largest, value);
    };
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            phi[i][j + 3] = scaled(phi[i][j + 3], arc.units.time);
            phi[i + 3][j] = scaled(phi[i + 3][j], -arc.units.time);
        }
    return ok_status();
}

}  // namespace orvik::transition
