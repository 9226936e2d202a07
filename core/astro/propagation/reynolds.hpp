// What the Lagrangian transition matrix takes from Reynolds' form inside the core: the units and
// the test of the matrices' estimates, Reynolds' matrix with its estimate, and the matrix of an
// arc from its final state in quadruple precision. Not part of the interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

#include "../../error.hpp"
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

// Estimated error of Reynolds' matrix Phi = Y(t) X, X the computed inverse of Y(0), relative to
// its largest entry, both in units of the initial length and speed (diagonal D = diag(|r0| x3,
// |v0| x3); the scaled matrix is D^-1 Phi D). The bounds are taken row by row in the scaled
// units through vectors such as |X| d.
// - Y(t) is formed from rounded states and rounded products: its entries are off by about
//   2^-52 times their sizes before cancellation, |Y|~; so is the product with X, a sum of six
//   terms. Together |dPhi| <~ 8 * 2^-52 |Y(t)|~ |X|: where Y(t) X cancels (a final state far
//   from the initial one), this exceeds |Phi| by the factor the entries lose.
// - X: the residual R = Y(0) X - I gives X - Y(0)^-1 = Y(0)^-1 R ~ X R to first order, so
//   dPhi = Y(t) (X - Y(0)^-1) ~ Phi R. The residual shows what the elimination lost, which a
//   condition number of Y(0) alone does not: partial pivoting on the rows of Y(0), whose
//   position and velocity rows differ in scale by |r0| / |v0|, can spread rounding of the large
//   rows over the small ones. The residual is itself rounded by about 8 * 2^-52 |Y(0)| |X|, and
//   Y(0) is off from the exact one by 2^-52 |Y(0)|~ (componentwise conditioning, after Skeel):
//   |dPhi| <~ |Phi| (|R| + 8 * 2^-52 |Y(0)|~ |X|).
// The two parts of the estimate, each relative to the size of Phi: `cancellation` for a final
// state rounded to 2^-52 (it grows in proportion to a larger error of the final state) and
// `conditioning`.
struct ReynoldsError {
    double cancellation;
    double conditioning;
    // For a final state off by `state_error` relative (position over |r|, velocity over |v|).
    double total(double state_error) const {
        return cancellation * std::max(1.0, state_error / ROUNDING) + conditioning;
    }
};

// Reynolds' matrix Y(t) Y(0)^-1 and the estimate of its error (reynolds_error), after the
// validation of state_transition_matrix_reynolds.
struct ReynoldsMatrix {
    Mat6 phi;
    ReynoldsError error;
    // The units of the estimate (as resolved_as_returned forms them) and the scaled size of phi.
    double length;
    double speed;
    BlockSizes blocks;
    double size;
};

// Reynolds' matrix in units of the initial radius and the circular speed there, scaled back.
Result<ReynoldsMatrix> reynolds_in_initial_units(const Vec6& initial_state, double length, const Vec6& final_state,
                                                 double time, double mu);
// Reynolds' matrix of the arc from its final state in quad, into `stm`; unresolved with `reason`.
// With `kept`, universal variables' state in quad is kept there where it is resolved but neither
// matrix passes.
Status extended_matrix(const Vec6& state, double time, double mu, double length, Mat6& stm, const char* reason,
                       std::optional<closed_form::ExtendedState>* kept = nullptr);

// A final state of the arc that a closed form resolved, with the relative bound of its error
// (position over |r|, velocity over |v|).
struct ResolvedEnd {
    Vec6 state;
    double error;
};
// Reynolds' matrix of the arc from each resolved final state in turn, counting the bound that state
// carries: in double for every state, then in quad (universal variables' state in quad that
// extended_matrix kept, judged block by block, then the state of the smallest bound); into `stm`
// where an estimate passes. For the arcs that extended_matrix leaves unresolved (universal
// variables in quad fail, or their matrices do not pass).
bool resolved_end_matrix(const Vec6& state, double time, double mu, double length, const ResolvedEnd* ends,
                         std::size_t count, const closed_form::ExtendedState* extended, Mat6& stm);

}  // namespace orvik::transition
