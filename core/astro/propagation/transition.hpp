// The measures both forms of the transition matrix are judged by: the units of their estimates (the
// initial radius and speed), the sizes of a matrix's blocks, and the test that a matrix keeps the
// closed forms' promise in those units and as returned. Not part of the interface.
#pragma once

#include <algorithm>
#include <cmath>

#include "../../math/linalg.hpp"
#include "closed_forms.hpp"

namespace orvik::transition {

// The unit of the rounding bounds: 2^-52, twice the unit roundoff (the states' EPS).
constexpr double ROUNDING = closed_form::EPS;

// A matrix is returned only when its estimated error, times this margin, stays below the
// closed forms' promised 1e-6 of its size.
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

// The estimates bound the error relative to the largest entry in units of the initial length
// |r0| and speed |v0| (`scaled`). The matrix is returned in the caller's units, where entry
// (i, j) is the scaled one times d_i / d_j (d the length for position rows and columns, the
// speed for velocity ones): an entry's error bound grows by at most
// max(1, length / speed, speed / length), while the largest entry may be smaller than in the
// scaled units (a short arc from far out: the position-velocity block is |t| in seconds but
// |t| |v0| / |r0| scaled). The promise holds for the matrix as returned only where both bounds pass.
// The second bound of resolved_as_returned, for the units and the scaled size of phi already formed
// (length and speed as resolved_as_returned forms them from the initial state).
inline bool resolved_in_units(double scaled, const BlockSizes& blocks, double length, double speed,
                              double scaled_size_of_phi) {
    if (!resolved(scaled)) return false;
    const double size = std::max(std::max(blocks.b[0], blocks.b[1]), std::max(blocks.b[2], blocks.b[3]));
    const double stretch = std::max(1.0, std::max(length / speed, speed / length));
    return resolved(scaled * (scaled_size_of_phi * stretch) / size);
}

inline bool resolved_as_returned(double scaled, const Mat6& phi, const Vec6& state, double mu) {
    if (!resolved(scaled)) return false;
    const double length = std::sqrt((state[0] * state[0] + state[1] * state[1]) + state[2] * state[2]);
    const double speed = speed_unit(state, length, mu);
    const BlockSizes blocks = block_sizes(phi);
    return resolved_in_units(scaled, blocks, length, speed, scaled_size(blocks, length, speed));
}

// resolved_as_returned for an estimate by block: `error` bounds the entries of each block of phi in
// units of the initial length and speed (not relative to the size), indexed as block_sizes. The
// test in those units takes the largest of the four; the test as returned stretches each block's
// bound by that block's own d_i / d_j (1, length / speed, speed / length, 1) where
// resolved_in_units stretches every one by the largest. Both are the same promise, and this one
// follows the units where the blocks' errors differ (a block that a change of units magnifies is
// often one whose error is far below the others').
inline bool block_resolved(const BlockSizes& error, const Mat6& phi, const Vec6& state, double mu) {
    const double length = std::sqrt((state[0] * state[0] + state[1] * state[1]) + state[2] * state[2]);
    const double speed = speed_unit(state, length, mu);
    const BlockSizes blocks = block_sizes(phi);
    const double scaled = scaled_size(blocks, length, speed);
    const double worst = std::max(std::max(error.b[0], error.b[1]), std::max(error.b[2], error.b[3]));
    if (!(scaled > 0.0) || !resolved(worst / scaled)) return false;
    const double size = std::max(std::max(blocks.b[0], blocks.b[1]), std::max(blocks.b[2], blocks.b[3]));
    const double returned = std::max(std::max(error.b[0], error.b[1] * (length / speed)),
                                     std::max(error.b[2] * (speed / length), error.b[3]));
    return resolved(returned / size);
}

}  // namespace orvik::transition
